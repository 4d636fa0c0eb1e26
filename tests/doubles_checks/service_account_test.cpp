// Devices, wrapped keys, policies and the dashboard totals of the service double.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using ServiceAccount = ServiceDoubleCheck;

// Looks at one device through four routes that share a JSON shape. The physical id is the
// identity: get-or-create returns the existing record for a known id, while plain create refuses
// it.
TEST_F(ServiceAccount, DevicesAreFoundAgainByTheirPhysicalId) {
  const std::string request = R"({"physical_device_id":"machine-1","display_name":"Laptop","platform":"linux"})";
  auto created = post("api/local_device/get-or-create", request);
  ASSERT_EQ(created.status, 200) << created.body;
  // The service chooses id and created_at, so both are read back from the reply and spliced into
  // the expected text. Everything else, including field order, is then compared exactly.
  auto id = field(created.body, "id");
  auto device = service.devices(user).at(0);
  // Left without its closing brace on purpose. Later checks append either the was_created field, a
  // bare brace for the get reply, or the end of a list, so one string serves all of them.
  auto expected = R"({"id":")" + id +
                  R"(","physical_device_id":"machine-1","display_name":"Laptop","platform":"linux","created_at":")" +
                  field(created.body, "created_at") + "\"";
  EXPECT_EQ(created.body, expected + R"(,"was_created":true})");
  EXPECT_TRUE(field(created.body, "created_at").ends_with("Z"));

  auto again = post("api/local_device/get-or-create", request);
  EXPECT_EQ(again.body, expected + R"(,"was_created":false})");
  EXPECT_EQ(post("api/local_device/get", R"({"physical_device_id":"machine-1"})").body, expected + "}");
  // The same request that get-or-create accepted twice is a conflict here, because create never
  // falls back to the existing device.
  EXPECT_EQ(post("api/local_device/create", request).status, 409);

  auto missing = post("api/local_device/get", R"({"physical_device_id":"machine-2"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"type":"NotFound","data":{"resource":"device"}})");
  // The empty physical id is what gets refused, not the null display name: the next create also
  // sends null and succeeds.
  auto empty_id =
      post("api/local_device/create", R"({"physical_device_id":"","display_name":null,"platform":"linux"})");
  EXPECT_EQ(empty_id.status, 400) << empty_id.body;

  auto other =
      post("api/local_device/create", R"({"physical_device_id":"phone","display_name":null,"platform":"android"})");
  ASSERT_EQ(other.status, 200);
  EXPECT_NE(other.body.find(R"("display_name":null)"), std::string::npos) << other.body;
  // By now an android device exists too. Comparing the whole body shows that the platform filter
  // leaves it out.
  EXPECT_EQ(post("api/local_device/list-by-platform", R"({"platform":"linux"})").body,
            R"({"devices":[)" + expected + "}]}");
  auto all = post_empty("api/local_device/list-all");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("phone"), std::string::npos);
  // Two devices remain after all the calls: the repeated get-or-create, the conflicting create and
  // the one with an empty id added nothing.
  EXPECT_EQ(service.devices(user).size(), 2u);
}

// There is one slot per key type. A second store of the same type replaces the blob and the salt
// together, and leaves other types alone.
TEST_F(ServiceAccount, AFetchReturnsTheCopyOfItsKeyTypeStoredLast) {
  auto none = post("api/encrypted_dek/get", R"({"key_type":"Recovery"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"type":"NotFound","data":{"resource":"encrypted DEK"}})");

  // The blob is inserted without quotes because it is already a JSON object, whereas type and salt
  // are plain text and get their quotes here.
  auto store = [&](const char* type, const std::string& blob, const char* salt) {
    return post("api/encrypted_dek/store", std::string(R"({"key_type":")") + type + R"(","encrypted_key":)" + blob +
                                               R"(,"salt":")" + salt + "\"}");
  };
  EXPECT_EQ(store("Password", std::string(kBlob), "c2IjcOAjeHHiFNp5").status, 200);
  // Differs from kBlob, and is stored with a different salt, so a fetch that mixed old and new
  // parts would not match.
  const std::string second =
      R"({"nonce":"DAsKCQgHBgUEAwIB","ciphertext":"Hx4dHBsaGRgXFhUUExIREA==","algorithm":"Aes256Gcm"})";
  EXPECT_EQ(store("Password", second, "bmX6i6ThxC8cf6BhdSI").status, 200);
  EXPECT_EQ(store("Recovery", std::string(kBlob), "recovery").status, 200);

  EXPECT_EQ(post("api/encrypted_dek/get", R"({"key_type":"Password"})").body,
            R"({"encrypted_key":)" + second + R"(,"salt":"bmV3c2FsdG5ld3NhbHQ"})");
  EXPECT_EQ(post("api/encrypted_dek/get", R"({"key_type":"Recovery"})").body,
            R"({"encrypted_key":)" + std::string(kBlob) + R"(,"salt":"recovery"})");
  // Three stores gave two entries: Password was written twice into one slot, which times_stored
  // counts, and Recovery once. Entries keep the order in which their type was first stored.
  auto keys = service.wrapped_keys(user);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key_type, "Password");
  EXPECT_EQ(keys[0].times_stored, 2);

  // Each entry spoils one field and keeps the others valid, so a 400 can be traced to that field.
  // The last one differs only in the letter case of the algorithm name.
  const std::string refused[] = {
      R"({"nonce":"AAEC","ciphertext":"EBESExQVFhcYGRobHB0eHw==","algorithm":"Aes256Gcm"})",  // 3-byte nonce
      R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"EBES","algorithm":"Aes256Gcm"})",          // no room for a tag
      R"({"nonce":"AAECAwQFBgcICQo*","ciphertext":"EBESExQVFhcYGRobHB0eHw==","algorithm":"Aes256Gcm"})",  // not Base64
      R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"EBESExQVFhcYGRobHB0eHw==","algorithm":"aes256gcm"})",
  };
  for (const auto& blob : refused) EXPECT_EQ(store("Password", blob, "s").status, 400) << blob;
  // Key types are case-sensitive. An unknown type is a bad request (400), unlike a known type with
  // nothing stored, which gave 404 at the start.
  EXPECT_EQ(post("api/encrypted_dek/get", R"({"key_type":"password"})").status, 400);
  // The refused stores must not have touched the slot, so it still holds the nonce of the second
  // blob.
  EXPECT_EQ(service.wrapped_keys(user)[0].encrypted_key.nonce, "DAsKCQgHBgUEAwIB");

  // With wrapped keys stored, sign-in no longer asks for encryption setup. A newly signed-up
  // account without keys gets true, as the sign-in test in service_auth_test.cpp shows.
  auto signin = send("POST", "auth/login", R"({"email":"owner@example.com","password":"secret-pw"})", std::nullopt);
  EXPECT_NE(signin.body.find(R"("encryption_setup_required":false)"), std::string::npos) << signin.body;
}

// Follows two policies, one that may be skipped twice and one that may not be skipped. Skipping
// keeps a policy pending and uses up its allowance; accepting removes it from the list.
TEST_F(ServiceAccount, PoliciesStayPendingUntilAcceptedAndSkipsRunOut) {
  // Version 1 is added only to be superseded. The exact comparison of the pending list below shows
  // that just the highest version of a policy type is offered.
  service.add_policy(
      {.policy_type = "privacy_policy", .title = "Privacy", .version = 1, .content = "old", .max_skips = 2});
  auto privacy = service.add_policy(
      {.policy_type = "privacy_policy", .title = "Privacy", .version = 2, .content = "P", .max_skips = 2});
  // No max_skips is given, and the pending list reports it as 0, which means the policy can only
  // be accepted.
  auto terms = service.add_policy({.policy_type = "terms_of_service", .title = "Terms", .version = 1, .content = "T"});

  auto pending = get("api/policy/pending");
  EXPECT_EQ(
      pending.body,
      R"({"list":[{"policy_version_id":")" + privacy +
          R"(","policy_type":"privacy_policy","policy_title":"Privacy","version":2,"content":"P","max_skips":2,"times_skipped":0},{"policy_version_id":")" +
          terms +
          R"(","policy_type":"terms_of_service","policy_title":"Terms","version":1,"content":"T","max_skips":0,"times_skipped":0}]})");

  // Skip and accept take the same body, so one helper serves both and only the path changes.
  auto decision = [&](const char* path, const std::string& id) {
    return post(
        path, R"({"policy_version_id":")" + id + R"(","ip_address":null,"user_agent":"ua","physical_device_id":null})");
  };
  auto skip1 = decision("api/policy/skip", privacy);
  // Two skips are allowed and one is now used, so 2 - 1 = 1 remains. The next skip brings it to 0,
  // and the one after that is refused.
  EXPECT_EQ(skip1.body, R"({"id":")" + field(skip1.body, "id") + R"(","remaining_skips":1})");
  EXPECT_EQ(field(decision("api/policy/skip", privacy).body, "remaining_skips"), "0");
  auto exhausted = decision("api/policy/skip", privacy);
  EXPECT_EQ(exhausted.status, 400) << exhausted.body;
  // The refused third skip was not counted, and the policy is still pending with its allowance
  // spent.
  EXPECT_NE(get("api/policy/pending").body.find(R"("times_skipped":2)"), std::string::npos);

  EXPECT_EQ(decision("api/policy/skip", terms).status, 400) << "max_skips 0 allows no skip";
  auto accepted = decision("api/policy/accept", terms);
  EXPECT_EQ(accepted.body, R"({"id":")" + field(accepted.body, "id") + "\"}");
  // Accepting twice is a bad request, while a well-formed id that matches no policy is a 404.
  EXPECT_EQ(decision("api/policy/accept", terms).status, 400);
  EXPECT_EQ(decision("api/policy/accept", "00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(get("api/policy/pending").body.find(terms), std::string::npos);

  // Only successful decisions are recorded, in order: two skips of the privacy policy, then the
  // acceptance of the terms. The refused requests left no entry.
  auto decisions = service.policy_decisions(user);
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[2].decision, "accepted");
  EXPECT_EQ(decisions[2].user_agent, "ua");
}

// Compares the totals of an empty account with those after a known mix of versions, one job and a
// deactivated configuration.
TEST_F(ServiceAccount, DashboardTotalsFollowTheState) {
  EXPECT_EQ(
      get("api/dashboard/stats").body,
      R"({"total_files_protected":0,"total_original_bytes":0,"total_uploaded_bytes":0,"total_deduplicated_bytes":0,"active_backup_configs":0,"total_backup_jobs":0,"total_restore_jobs":0})");
  auto s = add_setup();
  add_config(s.storage, s.device);
  // File 1 gets two versions of 100 and 150 bytes and file 2 one of 40, so that counting versions
  // and counting files give different results.
  add_backed_up_version(s, 1, 0xA1, 100, 1);
  add_backed_up_version(s, 1, 0xA2, 150, 2);
  add_backed_up_version(s, 2, 0xA3, 40);
  add_version(s, 3, 999);  // still uploading: not protected
  auto job = create("api/backup_job/create",
                    R"({"backup_config_id":")" + s.config + R"(","started_at":"2024-05-01T08:00:00Z"})");
  auto file = create("api/backup_job/file/create", R"({"job_id":")" + job + R"(","encrypted_name":[1],"name_nonce":)" +
                                                       byte_array(12, 0) + R"(,"blind_index":)" + byte_array(32, 1) +
                                                       R"(,"original_size":150})");
  // The uploaded and deduplicated totals come from this job file, not from the versions added
  // above. Its 90 and 60 bytes add up to the original size of 150.
  post(
      "api/backup_job/file/complete",
      R"({"id":")" + file +
          R"(","uploaded_size":90,"deduplicated_size":60,"total_chunks":2,"deduplicated_chunks":1,"status":"completed","error_message":null})");
  // Deactivates one of the two configurations, so the active count must drop to 1.
  post("api/backup_config/toggle-active", R"({"id":")" + s.config + R"(","is_active":false})");

  // Two files are protected. Original bytes count the newest version of each, 150 + 40 = 190;
  // adding the older version would give 290, and the unfinished 999 bytes are left out.
  EXPECT_EQ(
      get("api/dashboard/stats").body,
      R"({"total_files_protected":2,"total_original_bytes":190,"total_uploaded_bytes":90,"total_deduplicated_bytes":60,"active_backup_configs":1,"total_backup_jobs":1,"total_restore_jobs":0})");
}

}  // namespace
}  // namespace vm::test
