// The failure texts of refused Drive requests and the mapping of the adaptor's errors to
// StorageError.
#include "adapters/storage/google_drive/google_drive_error.h"

#include <gtest/gtest.h>

#include "adapters/http/request_failure.h"
#include "log/log.h"

namespace vm {
namespace {

// Both texts stand alone: they name neither the request, the status nor the reply body, so one
// constant serves 429 and the other serves 500, 503 and 599 alike.
const std::string kRateLimited = "Google Drive is rate limiting requests. Try again in a few minutes.";
const std::string kUnavailable = "Google Drive is temporarily unavailable. Try again in a few minutes.";

// The text a failure maps to, with its StorageError kind.
StorageError mapped_failure(long status, std::string_view body, std::string_view context = "folder search") {
  // The failure goes through both steps, classification by status and body and then the mapping,
  // so each case checks their joined result.
  return map_google_drive_error(google_drive_request_failure(status, body, context));
}

// The fill constructor of std::string repeats a single char, so characters of several UTF-8 bytes
// need this loop. With n at 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(GoogleDriveFailure, StatusesAndBodiesGiveTheirExactTexts) {
  const std::string json403 = R"({"error":{"code":403,"message":"The user does not have sufficient permissions"}})";
  struct Case {
    long status;
    std::string body;
    StorageError::Kind kind;
    std::string message;
  };
  // Two layers make this prefix. The mapping puts "Google Drive error: " in front, and the failure
  // text supplies the rest from the service name and the context "folder search".
  const std::string prefix = "Google Drive error: Google Drive folder search failed ";
  // The values 499 and 600 sit just outside the 5xx range and turn Internal, while 500 and 599 are
  // its ends and stay Network. A blank body adds nothing after the status, even when its blanks
  // are no-break or ideographic spaces. A body holding an html tag in whatever letter case is
  // dropped, but one with only a b tag is quoted.
  std::vector<Case> cases = {
      {429, "", StorageError::Kind::Network, kRateLimited},
      {429, "<html>busy</html>", StorageError::Kind::Network, kRateLimited},
      {500, "{}", StorageError::Kind::Network, kUnavailable},
      {503, "", StorageError::Kind::Network, kUnavailable},
      {599, "x", StorageError::Kind::Network, kUnavailable},
      {499, "", StorageError::Kind::Internal, prefix + "(499 <unknown status code>)."},
      {600, "", StorageError::Kind::Internal, prefix + "(600 <unknown status code>)."},
      {404, "", StorageError::Kind::Internal, prefix + "(404 Not Found)."},
      {404, " \t\r\n\u00a0\u3000", StorageError::Kind::Internal, prefix + "(404 Not Found)."},
      {404, "<!DOCTYPE html><html><body>Not Found</body></html>", StorageError::Kind::Internal,
       prefix + "(404 Not Found)."},
      {404, "  <HTML><BODY>gone</BODY></HTML>", StorageError::Kind::Internal, prefix + "(404 Not Found)."},
      {400, R"({"message":"see <HtMl> page"})", StorageError::Kind::Internal, prefix + "(400 Bad Request)."},
      {400, R"({"message":"a <b>tag</b>"})", StorageError::Kind::Internal,
       prefix + R"((400 Bad Request): {"message":"a <b>tag</b>"})"},
      {403, "\n  " + json403 + "\n\n", StorageError::Kind::Internal, prefix + "(403 Forbidden): " + json403},
      {418, "short", StorageError::Kind::Internal, prefix + "(418 I'm a teapot): short"},
  };
  for (const auto& c : cases) {
    StorageError e = mapped_failure(c.status, c.body);
    // Kind and text are checked apart, and status and body are printed because the table rows have
    // no names.
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

TEST(GoogleDriveFailure, ExcerptKeepsAtMost240CharactersNeverCuttingOne) {
  struct Case {
    std::string body;
    std::string excerpt;
  };
  // The limit counts characters after trimming. 240 letters stay whole, 241 become 240 and "...",
  // and 240 letters between two blanks on either side fit without an ellipsis. The last row has
  // four bytes a character, so its kept part is 960 bytes long and must not end inside one.
  std::vector<Case> cases = {
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::string(240, 'a') + "..."},
      {"  " + std::string(240, 'b') + "  ", std::string(240, 'b')},
      // Two bytes each: 240 characters are 480 bytes.
      {repeat("\u00e9", 300), repeat("\u00e9", 240) + "..."},
      {repeat("\u00e9", 240), repeat("\u00e9", 240)},
      {repeat("\U0001F600", 241), repeat("\U0001F600", 240) + "..."},
  };
  for (const auto& c : cases) {
    // This calls the shared HTTP helper directly, without the mapping, so the text lacks the
    // "Google Drive error: " layer. On failure the body's size is printed, which tells the rows
    // apart without long output.
    EXPECT_EQ(http::request_failure_text("Google Drive", "file list", 400, c.body),
              "Google Drive file list failed (400 Bad Request): " + c.excerpt)
        << c.body.size();
  }
}

TEST(GoogleDriveFailure, EveryRefusalIsLoggedWithTheWholeBody) {
  // The capture has to exist before the requests are classified, because it is what collects their
  // log records.
  log::ScopedCapture capture;
  // With its blanks the body is 304 characters long, so it would be both trimmed and cut in a
  // failure text. Finding it unchanged in the record shows that the log takes the raw body.
  std::string body = "  " + std::string(300, 'z') + "  ";
  // The returned errors are dropped, as only the logging side effect matters here. The three
  // statuses take the rate limit, unavailable and plain failure paths.
  for (long status : {429L, 503L, 404L}) google_drive_request_failure(status, body, "file delete");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 3u);
  std::vector<std::string> statuses;
  for (const auto& r : records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.target, "vaultmere_core::adapters::google_drive_storage_adaptor");
    EXPECT_EQ(r.message, "Google Drive request failed");
    // This has to be an ASSERT, since the lines below index the fields up to 2.
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].key, "status");
    statuses.push_back(r.fields[0].value);
    EXPECT_EQ(r.fields[1].key, "context");
    EXPECT_EQ(r.fields[1].value, "file delete");
    EXPECT_EQ(r.fields[2].key, "body");
    EXPECT_EQ(r.fields[2].value, body);
  }
  // Comparing the whole list after the loop also checks that the records come in the order of the
  // calls.
  EXPECT_EQ(statuses, (std::vector<std::string>{"429 Too Many Requests", "503 Service Unavailable", "404 Not Found"}));
}

TEST(GoogleDriveFailure, MappingToStorageErrorKeepsTheCause) {
  auto text_cause = make_cause("Message", "why");
  struct Case {
    GoogleDriveError error;
    StorageError::Kind kind;
    std::string message;
    bool has_source;
  };
  // A transient error's text is passed on unchanged, while an error with a cause of the other kind
  // gets the prefix and the cause's own text. Without a cause that kind falls back to a fixed
  // sentence.
  std::vector<Case> cases = {
      {GoogleDriveError::transport(text_cause), StorageError::Kind::Network, "temporary Google Drive network failure",
       true},
      {GoogleDriveError::not_found(), StorageError::Kind::NotFound, "Google Drive object not found", false},
      {GoogleDriveError::unauthorized(text_cause), StorageError::Kind::PermissionDenied,
       "Google Drive authentication failed (token expired or revoked)", true},
      {GoogleDriveError::transient(kUnavailable), StorageError::Kind::Network, kUnavailable, false},
      {GoogleDriveError::other(text_cause), StorageError::Kind::Internal, "Google Drive error: why", true},
      {GoogleDriveError::other(), StorageError::Kind::Internal, "unexpected Google Drive error", false},
  };
  for (const auto& c : cases) {
    StorageError e = map_google_drive_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.source() != nullptr, c.has_source) << c.message;
    if (c.has_source) {
      // A source that is merely present is not enough; it must equal the cause given to the error.
      EXPECT_EQ(e.source(), text_cause);
    }
  }

  // A refused folder creation keeps its whole failure text as the source.
  auto refused = google_drive_request_failure(403, R"({"error":"forbidden"})", "folder create");
  // The mapped message is the prefix plus the failure text, and the source displays that text
  // without the prefix.
  auto e = map_google_drive_error(refused);
  EXPECT_EQ(e.message(),
            R"(Google Drive error: Google Drive folder create failed (403 Forbidden): {"error":"forbidden"})");
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source()->display(), R"(Google Drive folder create failed (403 Forbidden): {"error":"forbidden"})");
}

TEST(GoogleDriveFailure, ClientErrorsWithoutAReplyAreNetworkFailures) {
  for (auto kind :
       {http::TransportErrorKind::Timeout, http::TransportErrorKind::Connect, http::TransportErrorKind::Receive}) {
    // The message is the same for all three kinds, so the kind alone varies between the rounds.
    auto e = map_google_drive_error(google_drive_transport_error({kind, "Timeout was reached", 28}));
    EXPECT_EQ(e.kind(), StorageError::Kind::Network);
    EXPECT_EQ(e.message(), "temporary Google Drive network failure");
    ASSERT_TRUE(e.source());
    // The client's own words do not appear in the message, so the source is the one place where
    // they can be found. A substring is enough because the display may hold more.
    EXPECT_NE(e.source()->display().find("Timeout was reached"), std::string::npos);
  }
}

}  // namespace
}  // namespace vm
