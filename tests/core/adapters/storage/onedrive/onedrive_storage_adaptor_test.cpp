// The OneDrive adaptor over real HTTP against the loopback Microsoft double: construction
// and its token request, token rotation, the five operations and their request counts, the
// one refresh after a 401, paging, download redirects, the web link of a restored file, and
// streamed puts as upload sessions.
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "doubles/common/http_forms.h"
#include "log/log.h"
#include "support/storages/get_limit.h"
#include "support/storages/onedrive_double.h"

namespace vm {
namespace {

using test::Fault;
using test::MicrosoftDouble;

const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
// Faults for token requests are registered under this path, so they reach only adaptors whose
// tenant resolves to common.
constexpr std::string_view kTokenPath = "/common/oauth2/v2.0/token";
// The item path follows directly. A further colon after the item starts an action on it, as in
// :/content or :/children.
const std::string kApproot = "/v1.0/me/drive/special/approot:/";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::size_t count_messages(const log::CaptureSink& sink, std::string_view message) {
  // Held in a local so that begin and end belong to the same vector.
  auto records = sink.records();
  return std::count_if(records.begin(), records.end(), [&](const log::Record& r) { return r.message == message; });
}

class OneDriveStorage : public ::testing::Test {
 protected:
  void SetUp() override { ms.start(); }

  MicrosoftEndpoints options() const { return test::microsoft_endpoints(ms); }
  OneDriveCredentials credentials() { return test::onedrive_config(ms); }

  // Clearing the log drops the token request of the construction, so later counts hold only what
  // the test itself caused. The error text is read only when the expectation fails, which matters
  // because a successful result has no error to read. A failed construction gives null.
  std::unique_ptr<OneDriveStorageAdaptor> make(bool restored = false) {
    auto made = restored ? OneDriveStorageAdaptor::new_for_restored_files(credentials(), kStorage, options())
                         : OneDriveStorageAdaptor::create(credentials(), kStorage, options());
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    ms.server().clear_log();
    return made ? std::move(*made) : nullptr;
  }

  // Graph requests logged since the adaptor was made (token requests left out).
  std::vector<test::LoggedRequest> graph_requests() {
    auto all = ms.server().requests();
    // Upload sessions also live below /v1.0/, so their fragments and deletions count as Graph
    // requests here.
    std::erase_if(all, [](const test::LoggedRequest& r) { return !r.path.starts_with("/v1.0/"); });
    return all;
  }

  MicrosoftDouble ms;
};

// ---- construction and tokens

TEST_F(OneDriveStorage, ConstructionSendsOneFormRefreshAndKeepsItsToken) {
  auto creds = credentials();
  // Copied out first, because creds is moved into create and must not be read afterwards.
  std::string refresh(creds.refresh_token.view());
  auto adaptor = OneDriveStorageAdaptor::create(std::move(creds), kStorage, options());
  ASSERT_TRUE(adaptor.has_value()) << adaptor.error().to_string();
  EXPECT_FALSE((*adaptor)->restored_mode());
  EXPECT_EQ((*adaptor)->access_token().view(), ms.access_tokens_issued().back());

  auto sent = ms.token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, kTokenPath);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(test::parse_form(sent[0].body),
            (test::FormPairs{{"client_id", ms.client_id()},
                             {"refresh_token", refresh},
                             {"grant_type", "refresh_token"},
                             {"scope", "openid profile email offline_access Files.ReadWrite.AppFolder"}}));
}

TEST_F(OneDriveStorage, TenantIsTrimmedAndEncodedIntoTheTokenPath) {
  struct Case {
    std::string tenant;
    std::string segment;
  };
  // A slash in the tenant becomes %2F, so a tenant cannot add a segment to the token path.
  const Case cases[] = {{"   ", "common"}, {"", "common"},   {" contoso ", "contoso"},
                        {"a b", "a%20b"},  {"a/b", "a%2Fb"}, {"a:b", "a%3Ab"}};
  for (const auto& c : cases) {
    ms.server().clear_log();
    auto creds = credentials();
    creds.tenant = c.tenant;
    auto opts = options();
    // The extra slashes have to vanish from the target, which is compared from its first
    // character.
    opts.login_base_url += "///";
    (void)OneDriveStorageAdaptor::create(std::move(creds), kStorage, opts);
    // Only the request that was sent counts here, so the outcome of create is discarded.
    auto sent = ms.token_requests();
    ASSERT_EQ(sent.size(), 1u) << c.tenant;
    EXPECT_EQ(sent[0].target, "/" + c.segment + "/oauth2/v2.0/token") << c.tenant;
  }
}

TEST_F(OneDriveStorage, ConstructionOutcomeFollowsTheTokenEndpoint) {
  struct Case {
    const char* name;
    Fault fault;
    StorageError expected;
    bool exact = true;  // else the message only starts with the expected one
  };
  const std::string body = R"({"error":"x","error_description":"why"})";
  // A 400 or 401 means that the refresh token is no longer accepted, so the error names the
  // storage and leaves the body out. 429 and 503 become network errors, and other statuses keep
  // the general text. A 200 is still refused when its JSON lacks the access token or has text
  // after the object.
  const Case cases[] = {
      {"400", {.status = 400, .body = body}, StorageError::auth_token_expired(kStorage)},
      {"401", {.status = 401, .body = body}, StorageError::auth_token_expired(kStorage)},
      {"403",
       {.status = 403, .body = body},
       StorageError::internal("Microsoft OneDrive error: Microsoft OneDrive token refresh failed (403 Forbidden): " +
                              body)},
      {"404",
       {.status = 404, .body = ""},
       StorageError::internal("Microsoft OneDrive error: Microsoft OneDrive token refresh failed (404 Not Found).")},
      {"429",
       {.status = 429, .body = body},
       StorageError::network("Microsoft OneDrive is rate limiting requests. Try again in a few minutes.")},
      {"503",
       {.status = 503, .body = body},
       StorageError::network("Microsoft OneDrive is temporarily unavailable. Try again in a few minutes.")},
      {"not JSON",
       {.status = 200, .body = "<html>"},
       StorageError::internal("Microsoft OneDrive error: error decoding response body: "),
       false},
      {"no access token",
       {.status = 200, .body = R"({"refresh_token":"r"})"},
       StorageError::internal("Microsoft OneDrive error: error decoding response body: "),
       false},
      {"trailing text",
       {.status = 200, .body = R"({"access_token":"a"} x)"},
       StorageError::internal("Microsoft OneDrive error: error decoding response body: "),
       false},
      {"body broken off",
       {.kind = Fault::Kind::Drop, .status = 200},
       StorageError::internal("Microsoft OneDrive error: "),
       false},
  };
  for (const auto& c : cases) {
    // A fault answers one request unless times says otherwise, so this one is used up by the token
    // request of the construction below.
    ms.server().add_fault("POST", std::string(kTokenPath), c.fault);
    auto made = OneDriveStorageAdaptor::create(credentials(), kStorage, options());
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().kind(), c.expected.kind()) << c.name << ": " << made.error().debug();
    // For an unreadable reply only the start of the message is fixed; what follows is the detail
    // of the reading error.
    if (c.exact)
      EXPECT_EQ(made.error(), c.expected) << c.name;
    else
      EXPECT_TRUE(made.error().message().starts_with(c.expected.message())) << c.name << ": " << made.error().message();
  }

  // The capture begins after the cases above, whose refusals would otherwise be in it. Without a
  // reply there is no status or body to log, and the detail travels as the source of the error.
  log::ScopedCapture capture;
  auto nobody = options();
  nobody.login_base_url = "http://127.0.0.1:1";  // nothing listens: no answer at all
  auto unreachable = OneDriveStorageAdaptor::create(credentials(), kStorage, nobody);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), StorageError::network("temporary Microsoft OneDrive network failure"));
  ASSERT_NE(unreachable.error().source(), nullptr);
  EXPECT_FALSE(capture.contains("token refresh failed"));
}

TEST_F(OneDriveStorage, RefusedRefreshTokenLogsStatusAndBodyThenTheStorage) {
  auto creds = credentials();
  // Revoking the token lets the double refuse it by its own rule, with a 400 and invalid_grant,
  // instead of through a fault.
  ms.revoke_refresh_token(creds.refresh_token.view());
  log::ScopedCapture capture;
  auto made = OneDriveStorageAdaptor::create(std::move(creds), kStorage, options());
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), StorageError::auth_token_expired(kStorage));

  auto records = capture.sink().records();
  // Drops the levels that compare greater than Warn, so this filter depends on the order of the
  // enumerators.
  std::erase_if(records, [](const log::Record& r) { return r.level > log::Level::Warn; });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Microsoft OneDrive OAuth token refresh failed");
  EXPECT_EQ(records[0].fields[0].value, "400 Bad Request");
  EXPECT_NE(records[0].fields[1].value.find("invalid_grant"), std::string::npos);
  EXPECT_EQ(records[1].level, log::Level::Warn);
  EXPECT_EQ(records[1].message, "Microsoft OneDrive refresh token expired or revoked");
  EXPECT_EQ(records[1].fields[0].value, kStorage.to_string());

  // An empty refresh token is still sent, and refused the same way.
  auto empty = credentials();
  empty.refresh_token = SecretString("");
  auto refused = OneDriveStorageAdaptor::create(std::move(empty), kStorage, options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StorageError::auth_token_expired(kStorage));
  EXPECT_EQ(test::form_value(*test::parse_form(ms.token_requests().back().body), "refresh_token"), "");
}

TEST_F(OneDriveStorage, RotatedRefreshTokenIsUsedNextAndKeptWhenNoneComes) {
  // With a cleared log, index 0 is the request of the construction and index 1 that of the
  // explicit refresh.
  auto sent_refresh = [&](std::size_t i) {
    return test::form_value(*test::parse_form(ms.token_requests().at(i).body), "refresh_token").value_or("?");
  };
  // A successful refresh alone would not prove that the new token was used, since an old one may
  // still be accepted; therefore the token actually sent is compared.
  for (auto rotation :
       {MicrosoftDouble::RefreshRotation::Rotate, MicrosoftDouble::RefreshRotation::RotateAndRevokeOld}) {
    ms.set_refresh_rotation(rotation);
    ms.server().clear_log();
    auto adaptor = OneDriveStorageAdaptor::create(credentials(), kStorage, options()).value();
    std::string rotated = ms.refresh_tokens_issued().back();
    ASSERT_TRUE(adaptor->refresh_access_token().has_value());
    EXPECT_EQ(sent_refresh(1), rotated);
    EXPECT_EQ(adaptor->access_token().view(), ms.access_tokens_issued().back());
  }

  // Now the replies bring no new refresh token. The adaptor must keep the one it was given, or the
  // next refresh would have nothing to send.
  ms.set_refresh_rotation(MicrosoftDouble::RefreshRotation::None);
  ms.server().clear_log();
  auto creds = credentials();
  std::string original(creds.refresh_token.view());
  auto adaptor = OneDriveStorageAdaptor::create(std::move(creds), kStorage, options()).value();
  ASSERT_TRUE(adaptor->refresh_access_token().has_value());
  EXPECT_EQ(sent_refresh(1), original);
}

TEST_F(OneDriveStorage, FailedRefreshLeavesBothTokensAsTheyWere) {
  auto adaptor = make();
  std::string before(adaptor->access_token().view());
  // The refresh token issued last is the one the adaptor holds after its construction, and it must
  // be sent again after the failure.
  std::string refresh = ms.refresh_tokens_issued().back();
  // Answers one request only, so the second refresh below reaches the double and succeeds.
  ms.server().add_fault("POST", std::string(kTokenPath), {.status = 503});
  auto failed = adaptor->refresh_access_token();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OneDriveError::Kind::Transient);
  EXPECT_EQ(adaptor->access_token().view(), before);
  ASSERT_TRUE(adaptor->refresh_access_token().has_value());
  EXPECT_EQ(test::form_value(*test::parse_form(ms.token_requests().back().body), "refresh_token"), refresh);
}

// ---- operations

TEST_F(OneDriveStorage, EachOperationIsOneGraphRequestOnTheItemPath) {
  auto adaptor = make();
  // The blank and the colon show both forms of a key: the double stores the item under the plain
  // name, while the targets below carry %20 and %3A. A bare colon would end the item path in a
  // Graph address.
  ASSERT_TRUE(adaptor->put("u 1/a:b", bytes("payload")).has_value());
  EXPECT_EQ(ms.item("vaultmere/u 1/a:b")->content, "payload");
  EXPECT_EQ(adaptor->get("u 1/a:b").value(), bytes("payload"));
  EXPECT_TRUE(adaptor->exists("u 1/a:b").value());
  ASSERT_TRUE(adaptor->remove("u 1/a:b").has_value());
  EXPECT_FALSE(ms.item("vaultmere/u 1/a:b"));

  auto sent = graph_requests();
  ASSERT_EQ(sent.size(), 4u);
  const std::string item = kApproot + "vaultmere/u%201/a%3Ab";
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "PUT " + item + ":/content");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "GET " + item + ":/content");
  // An existence check asks for the item itself without :/content, so the file's bytes are not
  // transferred.
  EXPECT_EQ(sent[2].method + " " + sent[2].target, "GET " + item);
  EXPECT_EQ(sent[3].method + " " + sent[3].target, "DELETE " + item);
  for (const auto& r : sent)
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(adaptor->access_token().view()));
  // The token from the construction serves all four operations.
  EXPECT_TRUE(ms.token_requests().empty());
}

TEST_F(OneDriveStorage, NotFoundPerOperation) {
  auto adaptor = make();
  log::ScopedCapture capture;
  auto got = adaptor->get("u1/missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), StorageError::not_found("Microsoft OneDrive object not found"));
  // The result of a 404 depends on the operation: removing an absent object counts as done, exists
  // answers false and list gives no keys, while get and put report NotFound.
  EXPECT_TRUE(adaptor->remove("u1/missing").has_value());
  EXPECT_FALSE(adaptor->exists("u1/missing").value());
  EXPECT_TRUE(adaptor->list("nobody/x").value().empty());
  // A put to a new key normally creates the item, so the 404 has to come from a fault.
  ms.server().add_fault("PUT", kApproot + "vaultmere/u1/h:/content", {.status = 404, .body = "{}"});
  EXPECT_EQ(adaptor->put("u1/h", bytes("x")).error(), StorageError::not_found("Microsoft OneDrive object not found"));
  // Get, remove, exists, list and put make one request each, so a 404 is not tried again.
  EXPECT_EQ(graph_requests().size(), 5u);
  EXPECT_EQ(count_messages(capture.sink(), "Microsoft OneDrive request failed"), 0u);
}

TEST_F(OneDriveStorage, ARefusedKeySendsNothing) {
  auto adaptor = make();
  const std::string message = "Microsoft OneDrive error: invalid OneDrive object key `a/b/c`: too many path segments";
  EXPECT_EQ(adaptor->put("a/b/c", bytes("x")).error(), StorageError::internal(message));
  EXPECT_EQ(adaptor->get("a/b/c").error(), StorageError::internal(message));
  EXPECT_EQ(adaptor->remove("a/b/c").error(), StorageError::internal(message));
  EXPECT_EQ(adaptor->exists("a/b/c").error(), StorageError::internal(message));
  // A prefix needs a user and the slash after it. It may end right there, as "u 1/" does in the
  // paging test, although a key may not.
  EXPECT_EQ(
      adaptor->list("u1").error(),
      StorageError::internal("Microsoft OneDrive error: invalid OneDrive object key `u1`: expected {user_id}/{hash}"));
  EXPECT_EQ(adaptor->list("/x").error(),
            StorageError::internal("Microsoft OneDrive error: invalid OneDrive object key `/x`: empty path segment"));
  EXPECT_EQ(
      adaptor->list("u1/a/").error(),
      StorageError::internal("Microsoft OneDrive error: invalid OneDrive object key `u1/a/`: too many path segments"));
  // The unfiltered log is checked, so a refused key causes no token request either.
  EXPECT_TRUE(ms.server().requests().empty());
}

TEST_F(OneDriveStorage, AdaptorsOfOneStorageShareAFreshTokenAndWithdrawARefusedOne) {
  // All adaptors of this test start from these same credentials, so sharing does not come from
  // differing refresh tokens.
  auto creds = test::onedrive_credentials(ms);
  // Unlike make, this keeps the log, so the token requests add up over the whole test: 1, still 1,
  // 2, still 2, then 3.
  auto build = [&](const Uuid& storage) {
    auto made = OneDriveStorageAdaptor::create(onedrive_config_from(creds), storage, options());
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return made ? std::move(*made) : nullptr;
  };
  ms.put_file("vaultmere/u1/h", "x");
  auto first = build(kStorage);
  auto second = build(kStorage);
  EXPECT_EQ(ms.token_requests().size(), 1u) << "the second adaptor takes the first one's token";
  EXPECT_EQ(second->access_token().view(), first->access_token().view());

  // Both adaptors still hold the token that is now refused. The get below meets a 401, refreshes,
  // and its new token takes the place of the shared one.
  ms.revoke_all_access_tokens();
  EXPECT_EQ(second->get("u1/h").value(), bytes("x"));
  EXPECT_EQ(ms.token_requests().size(), 2u);
  // Were the refused token still handed out, this adaptor would start with it and its first get
  // would need another refresh.
  auto third = build(kStorage);
  EXPECT_EQ(ms.token_requests().size(), 2u) << "the refreshed token is handed on, the refused one is not";
  EXPECT_EQ(third->get("u1/h").value(), bytes("x"));

  // Only the last digit of the id differs and the credentials are the same, so it is the storage
  // id that keeps the tokens apart.
  build(Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c").value());
  EXPECT_EQ(ms.token_requests().size(), 3u) << "another storage refreshes for itself";
}

TEST_F(OneDriveStorage, UnauthorizedRefreshesOnceAndRepeatsOnce) {
  auto adaptor = make();
  ms.put_file("vaultmere/u1/h", "x");
  const std::string content = kApproot + "vaultmere/u1/h:/content";

  {  // an expired token: one refresh, one repetition
    log::ScopedCapture capture;
    // The get then runs as a GET answered with 401, a token request and a second GET, which gives
    // the one token request and two Graph requests counted below.
    ms.revoke_all_access_tokens();
    EXPECT_EQ(adaptor->get("u1/h").value(), bytes("x"));
    EXPECT_EQ(count_messages(capture.sink(), "Microsoft OneDrive 401 — refreshing access token"), 1u);
    EXPECT_EQ(ms.token_requests().size(), 1u);
    EXPECT_EQ(graph_requests().size(), 2u);
  }
  {  // 401 again after the refresh: no third request
    ms.server().clear_log();
    // Twice, so that the fault meets the first request and also its repetition with the new token.
    ms.server().add_fault("GET", content, {.status = 401, .body = "{}", .times = 2});
    log::ScopedCapture capture;
    EXPECT_EQ(adaptor->get("u1/h").error(),
              StorageError::permission_denied("Microsoft OneDrive authentication failed"));
    EXPECT_EQ(count_messages(capture.sink(), "Microsoft OneDrive 401 — refreshing access token"), 1u);
    EXPECT_EQ(ms.token_requests().size(), 1u);
    EXPECT_EQ(graph_requests().size(), 2u);
  }
  {  // the refresh is refused: the request is not repeated
    ms.server().clear_log();
    ms.server().add_fault("GET", content, {.status = 401, .body = "{}"});
    ms.server().add_fault("POST", std::string(kTokenPath), {.status = 400, .body = "invalid_grant"});
    // A repetition would carry the token that was just refused, so the get ends after its first
    // request.
    auto refused = adaptor->get("u1/h");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), StorageError::permission_denied("Microsoft OneDrive authentication failed"));
    // The general message hides why the refresh was refused; the body of the token reply stays
    // readable as the source.
    ASSERT_NE(refused.error().source(), nullptr);
    EXPECT_EQ(refused.error().source()->display(), "invalid_grant");
    EXPECT_EQ(graph_requests().size(), 1u);
  }
}

// A get holds at most 16 MiB: a larger download is refused, declared or not, and the adaptor
// stops reading soon after the limit (the double's count of bytes taken shows it).
TEST_F(OneDriveStorage, AFileAboveTheGetLimitIsRefusedWithoutReadingItWhole) {
  auto adaptor = make();
  ms.put_file("vaultmere/u1/h", "x");
  std::size_t sent_before = graph_requests().size();
  // The first function prepares the flood as the answer of the content request, the second runs
  // the download, and the last argument is the provider's name.
  test::expect_get_limit(
      [&](const test::Flood& flood) {
        ms.server().add_fault("GET", kApproot + "vaultmere/u1/h:/content",
                              {.kind = Fault::Kind::Flood, .content_type = "application/octet-stream", .flood = flood});
      },
      [&] { return adaptor->get("u1/h"); }, "Microsoft OneDrive");
  // The 4 has to match the number of gets that expect_get_limit makes, at one request each.
  EXPECT_EQ(graph_requests().size(), sent_before + 4) << "a refused download is not tried again";
}

TEST_F(OneDriveStorage, OtherFailuresAreNotRetried) {
  auto adaptor = make();
  // The fault answers one request only. A silent retry would reach the double, find no file there
  // and return NotFound instead of this error.
  ms.server().add_fault("GET", kApproot + "vaultmere/u1/h:/content", {.status = 503, .body = "busy"});
  EXPECT_EQ(adaptor->get("u1/h").error(),
            StorageError::network("Microsoft OneDrive is temporarily unavailable. Try again in a few minutes."));
  ms.put_file("vaultmere/u1/h", "x");
  ms.server().add_fault("PUT", kApproot + "vaultmere/u1/h:/content",
                        {.status = 409, .body = R"({"error":{"code":"nameAlreadyExists"}})"});
  auto conflict = adaptor->put("u1/h", bytes("y"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), StorageError::internal("Microsoft OneDrive error: Microsoft OneDrive file upload failed "
                                                     "(409 Conflict): {\"error\":{\"code\":\"nameAlreadyExists\"}}"));
  EXPECT_EQ(graph_requests().size(), 2u);
  EXPECT_TRUE(ms.token_requests().empty());
}

TEST_F(OneDriveStorage, ListFollowsGraphPagesInOrder) {
  auto adaptor = make();
  for (const char* name : {"h1", "h2", "h3"}) ms.put_file(std::string("vaultmere/u 1/") + name, name);
  // Folders are listed like files, so this one comes back as "u 1/sub".
  ms.add_folder("vaultmere/u 1/sub");
  // Four children at two a page make exactly two requests, so a full last page must not lead to a
  // third.
  ms.set_children_page_size(2);

  EXPECT_EQ(adaptor->list("u 1/").value(), (std::vector<std::string>{"u 1/h1", "u 1/h2", "u 1/h3", "u 1/sub"}));
  auto sent = graph_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, kApproot + "vaultmere/u%201:/children");
  EXPECT_TRUE(sent[1].path.ends_with("/children")) << sent[1].target;
  EXPECT_EQ(sent[1].header("Authorization"), sent[0].header("Authorization"));

  // The second page has a path of its own, so the faults below leave the first page alone and
  // strike in the middle of a list.
  const std::string second_page = sent[1].path;
  ms.server().add_fault("GET", second_page, {.status = 404, .body = "{}"});
  // A 404 on a later page ends the list with the keys gathered so far. Other failures there give
  // an error instead of a shortened list.
  EXPECT_EQ(adaptor->list("u 1/").value(), (std::vector<std::string>{"u 1/h1", "u 1/h2"}));
  ms.server().add_fault("GET", second_page, {.status = 500, .body = "{}"});
  // The x after the slash does not change the folder that is asked for, so the same two pages are
  // fetched and the fault is met.
  EXPECT_EQ(adaptor->list("u 1/x").error().kind(), StorageError::Kind::Network);
  // A body that breaks off after a 200 is reported as Internal, while the 500 above is Network.
  ms.server().add_fault("GET", second_page, {.kind = Fault::Kind::CutBody, .status = 200, .body = R"({"value":[]})"});
  auto cut = adaptor->list("u 1/x");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), StorageError::Kind::Internal) << cut.error().debug();
}

TEST_F(OneDriveStorage, NextLinkToAnotherHostIsNotFollowed) {
  auto adaptor = make();
  for (const char* name : {"h1", "h2", "h3"}) ms.put_file(std::string("vaultmere/u1/") + name, name);
  ms.set_children_page_size(2);
  // Three files at two a page force a next link, which now points to the foreign server. Following
  // it would send the bearer token to another host, so the whole list fails instead of returning
  // its first page.
  ms.set_next_link_origin(MicrosoftDouble::NextLinkOrigin::Foreign);
  auto listed = adaptor->list("u1/x");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(),
            StorageError::internal("Microsoft OneDrive error: next-page link leads outside Microsoft Graph"));
  EXPECT_TRUE(ms.foreign_server().requests().empty());
}

TEST_F(OneDriveStorage, DownloadRedirectIsFollowedWithoutTheBearerToken) {
  auto adaptor = make();
  ms.put_file("vaultmere/u1/h", "redirected bytes");
  // The content request is now answered with a redirect to a second server. The bearer token is
  // meant for Graph, so the request to the new address has to go without it.
  ms.set_content_redirect(true);
  EXPECT_EQ(adaptor->get("u1/h").value(), bytes("redirected bytes"));
  auto downloads = ms.download_server().requests();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_FALSE(downloads[0].header("Authorization"));
}

TEST_F(OneDriveStorage, StalledTransferFailsAsNetwork) {
  auto opts = options();
  // Must stay below the 4 second delay of the fault, or the transfer would go on before the
  // adaptor gives up.
  opts.stall_timeout = std::chrono::seconds(1);
  auto adaptor = OneDriveStorageAdaptor::create(credentials(), kStorage, opts).value();
  ms.put_file("vaultmere/u1/h", "x");
  ms.server().add_fault(
      "GET", kApproot + "vaultmere/u1/h:/content",
      {.kind = Fault::Kind::Stall, .status = 200, .body = std::string(1000, 'x'), .delay = std::chrono::seconds(4)});
  EXPECT_EQ(adaptor->get("u1/h").error(), StorageError::network("temporary Microsoft OneDrive network failure"));
}

// ---- web link of a restored file

TEST_F(OneDriveStorage, WebLinkOfARestoredFile) {
  auto adaptor = make(/*restored=*/true);
  ASSERT_TRUE(adaptor->restored_mode());
  const std::string key = "vaultmere-restored/u1/Docs/My File.txt";
  ASSERT_TRUE(adaptor->put(key, bytes("restored")).has_value());
  auto item = ms.item("vaultmere-restored/u1/Docs/My File.txt");
  ASSERT_TRUE(item);

  auto link = adaptor->item_web_url(key);
  ASSERT_TRUE(link.has_value()) << link.error().to_string();
  // The adaptor returns the webUrl of the reply as it stands, which the double forms from the
  // item's id.
  EXPECT_EQ(*link, ms.graph_origin() + "/personal/items/" + item->id);
  EXPECT_EQ(graph_requests().back().target, kApproot + "vaultmere-restored/u1/Docs/My%20File.txt?%24select=webUrl");

  EXPECT_EQ(adaptor->item_web_url("vaultmere-restored/u1/gone").error(),
            StorageError::not_found("Microsoft OneDrive object not found"));
  // Faults match the decoded path without its query, hence the plain blank here, while the target
  // checked above has %20 and the select parameter. A null webUrl counts as none at all.
  ms.server().add_fault("GET", kApproot + "vaultmere-restored/u1/Docs/My File.txt",
                        {.status = 200, .body = R"({"name":"My File.txt","webUrl":null})"});
  EXPECT_EQ(adaptor->item_web_url(key).error(),
            StorageError::internal("Microsoft OneDrive error: OneDrive did not return a webUrl"));

  // The same key is judged by the mode of the adaptor, so here it has too many segments. Since
  // make clears the log, the last check covers this refused call alone.
  auto chunk_mode = make();
  EXPECT_EQ(chunk_mode->item_web_url(key).error(),
            StorageError::internal("Microsoft OneDrive error: invalid OneDrive object key `" + key +
                                   "`: too many path segments"));
  EXPECT_TRUE(ms.server().requests().empty());
}

// ---- streamed puts

Bytes numbered(std::size_t n) {
  Bytes b(n);
  // The product alone would repeat every 256 bytes; the quotient shifts the pattern, so byte 0 is
  // 0 and byte 256 is 1. Fragments that are swapped or sent twice therefore change the content.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Written in pieces that cross the fragment boundaries.
StorageResult<void> write_in_pieces(StreamedPut& upload, const Bytes& data) {
  // 3145745 bytes, so the fourth piece starts at 9437235 and runs across the first fragment end at
  // 10485760.
  constexpr std::size_t kPiece = (3u << 20) + 17;
  // Stops at the first failed write and returns its error. Empty data leads to no write at all.
  for (std::size_t at = 0; at < data.size(); at += kPiece)
    if (auto w = upload.write(std::span(data).subspan(at, std::min(kPiece, data.size() - at))); !w) return w;
  return {};
}

TEST_F(OneDriveStorage, AStreamedPutOfKnownSizeIsAnUploadSessionWhoseFragmentsCarryNoToken) {
  auto adaptor = make();
  ms.put_file("vaultmere/u1/h", "old");
  // Two whole fragments and five bytes more, 20971525 in all, so that the last fragment is a short
  // one.
  Bytes data = numbered(2 * kOneDriveUploadFragmentBytes + 5);
  auto upload = adaptor->begin_put("u1/h", data.size());
  ASSERT_TRUE(upload.has_value()) << upload.error().to_string();
  ASSERT_TRUE(write_in_pieces(**upload, data).has_value());
  // All bytes have been handed over, but the last five wait for finish, and until they arrive the
  // old file stays in place.
  EXPECT_EQ(ms.item("vaultmere/u1/h")->content, "old") << "the file changed before the last fragment";
  ASSERT_TRUE((*upload)->finish().has_value());
  EXPECT_TRUE(ms.item("vaultmere/u1/h")->content == std::string(data.begin(), data.end()));
  EXPECT_TRUE(ms.upload_session_paths().empty());

  auto sent = graph_requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST " + kApproot + "vaultmere/u1/h:/createUploadSession");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(adaptor->access_token().view()));
  EXPECT_NE(sent[0].body.find(R"("@microsoft.graph.conflictBehavior":"replace")"), std::string::npos);
  const std::string total = "/" + std::to_string(data.size());
  // Both ends of a range are included, so the first 10485760 bytes are 0 to 10485759, and the
  // total stands after the slash.
  const std::vector<std::string> ranges{"bytes 0-10485759" + total, "bytes 10485760-20971519" + total,
                                        "bytes 20971520-20971524" + total};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(sent[i + 1].method, "PUT");
    EXPECT_TRUE(sent[i + 1].path.starts_with("/v1.0/upload/sessions/"));
    EXPECT_EQ(sent[i + 1].header("Content-Range"), ranges[i]);
    EXPECT_FALSE(sent[i + 1].header("Authorization")) << "the bearer token went to the upload address";
  }
}

TEST_F(OneDriveStorage, AStreamedPutWithoutASizeIsOnePutAtFinish) {
  auto adaptor = make();
  // No size and a size of zero take the same way. An empty file could not go in fragments, since a
  // Content-Range cannot describe zero bytes.
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}}) {
    ms.server().clear_log();
    // For a size of zero nothing is written, so finish alone has to create the empty file.
    Bytes data = total ? Bytes{} : numbered(70000);
    auto upload = adaptor->begin_put("u1/h", total);
    ASSERT_TRUE(upload.has_value());
    ASSERT_TRUE(write_in_pieces(**upload, data).has_value());
    EXPECT_TRUE(graph_requests().empty()) << "sent before finish";
    ASSERT_TRUE((*upload)->finish().has_value());
    auto sent = graph_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method + " " + sent[0].target, "PUT " + kApproot + "vaultmere/u1/h:/content");
    EXPECT_TRUE(ms.item("vaultmere/u1/h")->content == std::string(data.begin(), data.end()));
  }
}

TEST_F(OneDriveStorage, AStreamedPutThatFailsOrIsDroppedDeletesItsSessionAndLeavesNoFile) {
  auto adaptor = make();
  const std::uint64_t total = kOneDriveUploadFragmentBytes + 10;
  struct Case {
    std::string name;
    std::size_t written;
    bool finish;  // whether finish is asked for (else the put is dropped)
  };
  // The first case hands over 10485771 bytes, one more than announced, so a write fails. In the
  // second the writes succeed and finish misses a byte. In the third one whole fragment and three
  // bytes are written when the put is dropped.
  const Case cases[] = {
      {"longer than its size", total + 1, false},
      {"shorter than its size at finish", total - 1, true},
      {"dropped before finish", kOneDriveUploadFragmentBytes + 3, false},
  };
  for (const auto& c : cases) {
    // Removes what an earlier case may have left, so the check for an absent file speaks for this
    // case alone.
    ms.remove("vaultmere");
    ms.server().clear_log();
    {
      // Lives in an inner scope because in the dropped case only its destruction can delete the
      // session, and that has to happen before the checks below.
      auto upload = adaptor->begin_put("u1/h", total);
      ASSERT_TRUE(upload.has_value()) << c.name;
      auto written = write_in_pieces(**upload, numbered(c.written));
      if (c.written > total) {
        EXPECT_FALSE(written.has_value()) << c.name;
      }
      if (c.finish) {
        EXPECT_FALSE((*upload)->finish().has_value()) << c.name;
      }
      // Entered after a failed write as well as after a failed finish: once failed, a put must not
      // report success later.
      if (!written || c.finish) {
        EXPECT_FALSE((*upload)->finish().has_value()) << c.name << ": finished after failing";
      }
    }
    EXPECT_FALSE(ms.item("vaultmere/u1/h")) << c.name;
    EXPECT_TRUE(ms.upload_session_paths().empty()) << c.name << ": the session was not deleted";
    auto sent = graph_requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "DELETE") << c.name;
    // Like the fragments, the deletion goes to the session's own address and so carries no bearer
    // token.
    EXPECT_FALSE(sent.back().header("Authorization")) << c.name;
  }
}

TEST_F(OneDriveStorage, AFragmentTheSessionDidNotKeepFailsTheUpload) {
  auto adaptor = make();
  // A 202 alone does not count as progress. In the first case the reply asks for byte 0 again
  // although a whole fragment was sent, and in the second it does not say where to go on.
  const struct {
    std::string name;
    Fault fault;
  } cases[] = {
      {"expects the start again", {.status = 202, .body = R"({"nextExpectedRanges":["0-"]})"}},
      {"names no next range", {.status = 202, .body = "{}"}},
      {"refused", {.status = 416, .body = "{}"}},
  };
  for (const auto& c : cases) {
    auto upload = adaptor->begin_put("u1/h", 2 * kOneDriveUploadFragmentBytes);
    ASSERT_TRUE(upload.has_value());
    // The session's path exists only after begin_put, so the fault is set between that and the
    // first write. Index 0 relies on no session being left from the case before.
    ms.server().add_fault("PUT", ms.upload_session_paths().at(0), c.fault);
    // One byte more than a fragment, so the fragment goes out during the writes and its answer
    // already fails them.
    EXPECT_FALSE(write_in_pieces(**upload, numbered(kOneDriveUploadFragmentBytes + 1)).has_value()) << c.name;
    EXPECT_FALSE((*upload)->finish().has_value()) << c.name;
    // Destroys the put here, so that its session is gone before the next case looks up its own.
    upload->reset();
    ms.server().clear_faults();
    EXPECT_FALSE(ms.item("vaultmere/u1/h")) << c.name;
  }
}

TEST_F(OneDriveStorage, AnUploadAddressOutsideMicrosoftIsRefusedBeforeAnyByteGoes) {
  auto adaptor = make();
  const std::string session_path = kApproot + "vaultmere/u1/h:/createUploadSession";
  // In turn: no address, a foreign origin, plain http, and two hosts that merely contain the known
  // name. A search anywhere in the host would accept sharepoint.com.example.net, and a match on
  // the ending without its leading dot would accept evilsharepoint.com.
  const std::string addresses[] = {
      R"({})",
      R"({"uploadUrl":")" + ms.foreign_origin() + R"(/up"})",
      R"({"uploadUrl":"http://tenant-my.sharepoint.com/up"})",
      R"({"uploadUrl":"https://sharepoint.com.example.net/up"})",
      R"({"uploadUrl":"https://evilsharepoint.com/up"})",
  };
  for (const auto& body : addresses) {
    ms.server().add_fault("POST", session_path, {.status = 200, .body = body});
    auto upload = adaptor->begin_put("u1/h", 100);
    EXPECT_FALSE(upload.has_value()) << body;
    ms.server().clear_faults();
  }
  EXPECT_TRUE(ms.foreign_server().requests().empty());
}

}  // namespace
}  // namespace vm
