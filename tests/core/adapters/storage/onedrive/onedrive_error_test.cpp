// Failed Graph replies: the user texts built from status, body and context, which replies
// are logged, and what each error becomes at the storage port.
#include "adapters/storage/onedrive/onedrive_error.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace vm {
namespace {

// One call with the context "file list". The name becomes part of the test name, so it must be
// unique and hold only letters, digits and underscores.
struct MessageCase {
  const char* name;
  long status;
  std::string body;
  std::string message;
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class OneDriveFailureMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(OneDriveFailureMessage, FollowsTheStatusAndTheBody) {
  EXPECT_EQ(onedrive_failure_message(GetParam().status, GetParam().body, "file list"), GetParam().message);
}

// Common start of the expected texts. The status follows in brackets, then either a full stop or a
// colon and the body.
const std::string kList = "Microsoft OneDrive file list failed ";
// The longest body that is shown whole; one more character brings the cut and the three dots.
const std::string k240(240, 'x');
// Counts copies, not bytes: 300 copies of a two-byte character are 600 bytes but 300 code points,
// which tells a cut by code points from a cut by bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The fixed texts for 429 and 503 ignore the body. Otherwise a body is left out when it is blank,
// starts with an angle bracket or holds an html tag in any letter case; what remains is trimmed
// and then cut. The body "a < b" stays, because its bracket neither opens the body nor begins such
// a tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneDriveFailureMessage,
    ::testing::Values(MessageCase{"RateLimited", 429, "{\"a\":1}",
                                  "Microsoft OneDrive is rate limiting requests. Try again in a few minutes."},
                      MessageCase{"Unavailable", 503, "x",
                                  "Microsoft OneDrive is temporarily unavailable. Try again in a few minutes."},
                      MessageCase{"Status600IsNotServerTrouble", 600, "", kList + "(600 <unknown status code>)."},
                      MessageCase{"BlankBody", 400, " \r\n\t ", kList + "(400 Bad Request)."},
                      MessageCase{"StartsWithAngle", 403, "  <!doctype x>", kList + "(403 Forbidden)."},
                      MessageCase{"HtmlAnywhere", 403, "oops <HTML><body>", kList + "(403 Forbidden)."},
                      MessageCase{"MixedCaseHtml", 403, "oops <Html>", kList + "(403 Forbidden)."},
                      MessageCase{"AngleElsewhereStays", 403, "a < b", kList + "(403 Forbidden): a < b"},
                      MessageCase{"Trimmed", 409, "\n  {\"error\":\"x\"}  \n",
                                  kList + "(409 Conflict): {\"error\":\"x\"}"},
                      MessageCase{"Exactly240", 400, k240, kList + "(400 Bad Request): " + k240},
                      MessageCase{"Cut241", 400, k240 + "y", kList + "(400 Bad Request): " + k240 + "..."},
                      MessageCase{"CountsCodePoints", 400, repeat("\xC3\xA9", 300),
                                  kList + "(400 Bad Request): " + repeat("\xC3\xA9", 240) + "..."},
                      MessageCase{"UnknownPhrase", 499, "no", kList + "(499 <unknown status code>): no"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

OneDriveReply reply(long status, std::string body) {
  OneDriveReply r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

TEST(OneDriveRequestFailure, UnauthorizedAndNotFoundAreNeitherReadNorLogged) {
  // One capture covers both calls. A 404 is an ordinary answer for an absent object and a 401
  // leads to a token refresh, so neither writes a warning.
  log::ScopedCapture capture;
  EXPECT_EQ(onedrive_request_failure(reply(401, "secret-ish"), "file download").kind(),
            OneDriveError::Kind::Unauthorized);
  EXPECT_EQ(onedrive_request_failure(reply(404, "x"), "file download").kind(), OneDriveError::Kind::NotFound);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(OneDriveRequestFailure, OtherStatusesAreLoggedWithTheWholeBody) {
  log::ScopedCapture capture;
  // The outer blanks tell the two uses of the body apart: the user text shows it trimmed, while
  // the third log field keeps it as received.
  auto e = onedrive_request_failure(reply(403, "  denied \n"), "file upload");
  EXPECT_EQ(e.kind(), OneDriveError::Kind::Other);
  auto mapped = map_onedrive_error(e);
  EXPECT_EQ(mapped.kind(), StorageError::Kind::Internal);
  EXPECT_EQ(mapped.message(),
            "Microsoft OneDrive error: Microsoft OneDrive file upload failed (403 Forbidden): denied");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "Microsoft OneDrive request failed");
  // The fields are read by position: status with phrase, context, body. A changed order in the
  // logging call breaks these checks.
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[0].value, "403 Forbidden");
  EXPECT_EQ(records[0].fields[1].value, "file upload");
  EXPECT_EQ(records[0].fields[2].value, "  denied \n");

  // A 500 is Transient, which the port reports as Network. It has no source, because the error was
  // built from a reply and not from a failed transport.
  auto transient = onedrive_request_failure(reply(500, "x"), "file upload");
  EXPECT_EQ(transient.kind(), OneDriveError::Kind::Transient);
  auto network = map_onedrive_error(transient);
  EXPECT_EQ(network.kind(), StorageError::Kind::Network);
  EXPECT_EQ(network.source(), nullptr);
}

TEST(OneDriveRequestFailure, ABrokenBodyCountsAsEmpty) {
  OneDriveReply broken = reply(400, "");
  // Marks a body that could not be read to its end. The text then stops after the status, and "cut
  // short" does not appear in it.
  broken.body_error = make_cause("Transport", "cut short");
  EXPECT_EQ(map_onedrive_error(onedrive_request_failure(broken, "file list")).message(),
            "Microsoft OneDrive error: Microsoft OneDrive file list failed (400 Bad Request).");
}

TEST(MapOneDriveError, GivesTheStorageErrorOfEachKind) {
  auto cause = make_cause("Http", "connection refused");
  // The source is compared with the cause itself, so the mapping has to hand on the same cause.
  // Only the text of other shows what the cause says; transport and unauthorized give a fixed text
  // and leave the detail to the source.
  struct Case {
    OneDriveError error;
    StorageError::Kind kind;
    std::string message;
    bool keeps_source;
  };
  const Case cases[] = {
      {OneDriveError::transport(cause), StorageError::Kind::Network, "temporary Microsoft OneDrive network failure",
       true},
      {OneDriveError::not_found(), StorageError::Kind::NotFound, "Microsoft OneDrive object not found", false},
      {OneDriveError::unauthorized(cause), StorageError::Kind::PermissionDenied,
       "Microsoft OneDrive authentication failed", true},
      {OneDriveError::unauthorized(), StorageError::Kind::PermissionDenied, "Microsoft OneDrive authentication failed",
       false},
      {OneDriveError::transient("later"), StorageError::Kind::Network, "later", false},
      {OneDriveError::other(cause), StorageError::Kind::Internal, "Microsoft OneDrive error: connection refused", true},
  };
  for (const auto& c : cases) {
    auto e = map_onedrive_error(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.source() == cause, c.keeps_source) << c.message;
  }
}

}  // namespace
}  // namespace vm
