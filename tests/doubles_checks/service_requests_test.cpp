// How the service double reads request bodies, answers without content, and lets faults
// and the request log of its HTTP base apply to its routes.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using ServiceRequests = ServiceDoubleCheck;

// Each body carries one fault that should be reported, and the table is posted in one loop so that
// a single check afterwards can show that none of the refused bodies was stored.
TEST_F(ServiceRequests, MalformedBodiesAreRefusedWithAValidationErrorNamingTheFault) {
  struct Case {
    std::string body;
    // Searched for in the raw reply, so quotes inside it must be written as they are escaped in
    // JSON, with a backslash.
    std::string message;
  };
  // Starts with a comma, does not close the object and leaves out `version`, so that a case can
  // omit, mistype or repeat that field.
  const std::string ok_tail = R"(,"size":1,"status":"Uploading","local_file_updated_at":"2024-05-01T08:00:00Z")";
  auto s = add_setup();
  // Opens the object and leaves it open. The ids come from the setup, so the same records also
  // serve the body accepted at the end.
  auto head = R"({"backup_config_id":")" + s.config + R"(","device_id":")" + s.device + R"(","storage_id":")" +
              s.storage + "\"";
  auto names =
      R"(,"encrypted_name":[1],"name_nonce":)" + byte_array(12, 0) + R"(,"name_blind_index":)" + byte_array(32, 0);
  // Numbers sit just past their limits: 4294967296 is one more than 32 unsigned bits hold, 256 one
  // more than a byte. 1.0 is refused although it is whole. Some bodies also show which fault is
  // reported first: with [256] the empty nonce goes unmentioned, and the bad UUID is named
  // although the other fields are missing.
  const Case cases[] = {
      {"{", "Failed to parse the request body as JSON"},
      {"[1]", "invalid type: sequence, expected a JSON object for the request body"},
      {head + ok_tail + names + "}", "missing field `version` in CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":1.0)" + names + "}",
       "invalid type: floating point, expected an unsigned integer for `version` of CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":"1")" + names + "}",
       "invalid type: string, expected an unsigned integer for `version` of CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":4294967296)" + names + "}",
       "invalid value: integer `4294967296` out of range for `version` of CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":1,"encrypted_name":[256],"name_nonce":[],"name_blind_index":[]})",
       "invalid value: integer `256` out of range for an element of `encrypted_name` of CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":1,"encrypted_name":"AQ==","name_nonce":[],"name_blind_index":[]})",
       "invalid type: string, expected a sequence of bytes for `encrypted_name` of CreateFileVersionRequest"},
      {head + ok_tail + R"(,"version":1)" + names + R"(,"version":2})", "duplicate field `version`"},
      {head + ok_tail + R"(,"version":1,"encrypted_name":[1],"name_nonce":[0],"name_blind_index":)" +
           byte_array(32, 0) + "}",
       "`name_nonce` of CreateFileVersionRequest must be 12 bytes, not 1"},
      {R"({"backup_config_id":"not-a-uuid"})",
       R"(UUID parsing failed for `backup_config_id` of CreateFileVersionRequest: \"not-a-uuid\")"},
      {head + R"(,"size":1,"status":"Uploading","local_file_updated_at":"2024-05-01 08:00:00","version":1)" + names +
           "}",
       R"(invalid RFC 3339 date and time for `local_file_updated_at` of CreateFileVersionRequest: \"2024-05-01 08:00:00\")"},
      {head + R"(,"size":1,"status":"uploading","local_file_updated_at":"2024-05-01T08:00:00Z","version":1)" + names +
           "}",
       "unknown variant `uploading` for `status` of CreateFileVersionRequest"},
  };
  for (const auto& c : cases) {
    auto r = post("api/remote_file_version/create", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.body.starts_with(R"({"type":"Validation","data":{"message":")")) << r.body;
    // A substring is enough here, so the reply may add text around the message.
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.body << "\n" << r.body;
  }
  // Also makes the count of one further down meaningful: that version can only come from the
  // accepted body.
  EXPECT_TRUE(service.file_versions(user).empty());

  // An unknown key is ignored, an upper-case UUID read as the same identifier, an offset
  // time converted to UTC.
  auto upper = s.config;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first. Digits
  // and hyphens stay as they are.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The status is given here as an object with a null value, which is read like the plain string.
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, that is 1714550400 seconds and 500 milliseconds since
  // the epoch.
  auto accepted = post(
      "api/remote_file_version/create",
      R"({"extra":{"a":[1,{"b":null}]},"backup_config_id":")" + upper + R"(","device_id":")" + s.device +
          R"(","storage_id":")" + s.storage +
          R"(","size":1,"status":{"Uploading":null},"local_file_updated_at":"2024-05-01T10:00:00.5+02:00","version":1)" +
          names + "}");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto versions = service.file_versions(user);
  // Stops the test here, since indexing an empty list below would be undefined.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].backup_config_id, s.config);
  EXPECT_EQ(versions[0].local_file_updated_at,
            ServiceTime{} + std::chrono::seconds(1714550400) + std::chrono::milliseconds(500));
}

TEST_F(ServiceRequests, ABodyWithoutTheJsonContentTypeIsRefused) {
  // The JSON is well formed and the token is sent, which leaves the content type as the reason for
  // refusal.
  auto r = send("POST", "api/local_device/get", R"({"physical_device_id":"m"})", token, "text/plain");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body,
            R"({"type":"Validation","data":{"message":"Expected request with `Content-Type: application/json`"}})");
}

TEST_F(ServiceRequests, UnknownIdsAndOtherUsersRecordsAreNotFound) {
  auto mine = add_storage();
  auto other = service.create_verified_account("other@example.com", "pw");
  auto other_token = service.issue_tokens(other).access_token;
  // The storage exists but belongs to the fixture's user; the other user's token gets the same
  // kind of answer as an id that does not exist.
  auto theirs = send("POST", "api/remote_storage/get", R"({"id":")" + mine + "\"}", other_token);
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.body, R"({"type":"NotFound","data":{"resource":"remote storage"}})");
  // A well-formed UUID, so that the request gets past parsing and fails at the lookup.
  auto unknown = post("api/backup_config/get", R"({"id":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(unknown.body, R"({"type":"NotFound","data":{"resource":"backup config"}})");
}

TEST_F(ServiceRequests, NoContentRepliesAre204WithAnEmptyBody) {
  auto r = post("api/gc/update_retention_settings", R"({"bin_retention_days":7})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The reply carries nothing to check, so the stored setting is read from the double itself.
  EXPECT_EQ(service.bin_retention_days(user), 7);
}

TEST_F(ServiceRequests, ScriptedFaultsAnswerFirstAndTheLogKeepsEveryBodyExactly) {
  // The fault answers one request only: the same call made again below reaches the route and gets
  // the real settings.
  service.http().add_fault("POST", "/api/gc/retention_settings",
                           {.kind = Fault::Kind::Reply, .status = 500, .body = R"({"type":"Internal"})"});
  auto faulted = post_empty("api/gc/retention_settings");
  EXPECT_EQ(faulted.status, 500);
  EXPECT_EQ(faulted.body, R"({"type":"Internal"})");
  auto normal = post_empty("api/gc/retention_settings");
  EXPECT_EQ(normal.status, 200);
  EXPECT_EQ(normal.body, R"({"bin_retention_days":30})");

  const std::string body = R"({"physical_device_id":"m\u00e9","display_name":"Jo's PC","platform":"linux"})";
  post("api/local_device/create", body);
  auto logged = service.http().requests_to("POST", "/api/local_device/create");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(service.devices(user).at(0).physical_device_id, "m\xc3\xa9");
}

}  // namespace
}  // namespace vm::test
