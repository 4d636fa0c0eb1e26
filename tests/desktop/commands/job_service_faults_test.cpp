// How every job command that calls the service answers its failures: the code, the message
// and the one log line of its road (the core's "Command failed" or the client's "API client
// error"), and the damaged names that fail a whole listing.
#include <gtest/gtest.h>

#include "log/log.h"
#include "shell/machine_id.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

enum class Road { Core, Api };

// The method and path name the request the command makes, and the fault is planted on exactly that
// route. A row with the wrong path would leave the fault unused and the command would not meet it.
struct Call {
  std::string command;
  std::string args;
  std::string method;
  std::string path;
  Road road;
};

// One failure of the service and what the window should read of it. The code is expected to be the
// same on both roads; the message has a field for each road.
struct ServiceFault {
  const char* name;
  Fault fault;
  std::string code;
  std::string core_message;  // empty: any text
  // Differs from the core's text in one row, the dropped connection: the client's road says
  // "transport error" there, while the core's wording is left open.
  std::string api_message;
};

class JobServiceFaultsTest : public JobCommandsTest {
 protected:
  // Reads the fixture's config when it is called, so a test must have set config first, through
  // ready() or by hand. The rows hold finished strings and do not follow a later change of config.
  std::vector<Call> calls() {
    const std::string config_id = config.to_string();
    // A fresh id that names no record. That is enough here, since the tests either plant a fault
    // on the route or expect that nothing is sent.
    const std::string some_id = Uuid::new_v4().to_string();
    // The raw string stops right after the opening quote of the id, so the plain literal adds the
    // closing quote and both braces: {"request":{"id":"..."}}. The other rows that end in an id
    // are put together the same way.
    const std::string request_id = R"({"request":{"id":")" + some_id + "\"}}";
    return {
        {"list_all_backup_configs", "{}", "GET", "/api/backup_config/list_all", Road::Core},
        {"list_backup_configs", R"({"physical_device_id":"x"})", "POST", "/api/backup_config/list_config_with_storage",
         Road::Core},
        {"rename_backup_config", R"({"request":{"id":")" + config_id + R"(","display_name":"n"}})", "POST",
         "/api/backup_config/rename", Road::Core},
        {"toggle_backup_config", R"({"request":{"id":")" + config_id + R"(","is_active":true}})", "POST",
         "/api/backup_config/toggle-active", Road::Core},
        {"update_cleanup_type", R"({"request":{"id":")" + config_id + R"(","cleanup_type":"NoCleanup"}})", "POST",
         "/api/backup_config/update-cleanup-type", Road::Core},
        {"update_backup_exclusions", R"({"id":")" + config_id + R"(","exclusion_config":{"entries":[]}})", "POST",
         "/api/backup_config/update-exclusions", Road::Core},
        {"get_dashboard_stats", "{}", "GET", "/api/dashboard/stats", Road::Core},
        {"list_backed_up_files", R"({"backup_config_id":")" + config_id + "\"}", "POST",
         "/api/remote_file_version/list_backed_up_files", Road::Core},
        {"list_bin_versions", R"({"backup_config_id":")" + config_id + "\"}", "POST",
         "/api/remote_file_version/list_bin", Road::Core},
        {"list_backup_jobs", R"({"request":{"page":1,"page_size":10}})", "POST", "/api/backup_job/list", Road::Api},
        {"get_backup_job_detail", request_id, "POST", "/api/backup_job/detail", Road::Api},
        {"get_latest_backup_job", "{}", "GET", "/api/backup_job/latest", Road::Api},
        {"get_resumable_job_for_config", R"({"request":{"backup_config_id":")" + config_id + "\"}}", "POST",
         "/api/backup_job/resumable", Road::Api},
        {"abandon_stale_backup_jobs", "{}", "POST", "/api/backup_job/abandon_stale", Road::Api},
        {"list_restore_jobs", R"({"request":{"page":1,"page_size":10}})", "POST", "/api/restore_job/list", Road::Api},
        {"get_restore_job_detail", request_id, "POST", "/api/restore_job/detail", Road::Api},
        {"get_latest_restore_job", "{}", "GET", "/api/restore_job/latest", Road::Api},
        {"move_version_to_bin", R"({"version_id":")" + some_id + "\"}", "POST", "/api/remote_file_version/move_to_bin",
         Road::Api},
        {"restore_version_from_bin", R"({"version_id":")" + some_id + "\"}", "POST",
         "/api/remote_file_version/restore_from_bin", Road::Api},
        {"move_all_versions_to_bin", R"({"backup_config_id":")" + config_id + R"(","name_blind_index":[1,2]})", "POST",
         "/api/remote_file_version/move_all_to_bin", Road::Api},
    };
  }

  // Needs nothing from the fixture, so it is static. The list is built anew for each command, and
  // the bodies are the service's own error format: a type, with data where the type carries some.
  static std::vector<ServiceFault> faults() {
    auto reply = [](int status, std::string body) {
      return Fault{.kind = Fault::Kind::Reply, .status = status, .body = std::move(body)};
    };
    // The status does not map one to one to the code. A 403 becomes "unauthorized", and a 409
    // becomes "internal" but keeps the service's own text, unlike a 500, which gets a general
    // sentence. In the 404 row the resource from the body is put into the sentence: "backup job"
    // gives "The requested backup job was not found.", whichever command asked.
    return {
        {"not found", reply(404, R"({"type":"NotFound","data":{"resource":"backup job"}})"), "not_found",
         "The requested backup job was not found.", "The requested backup job was not found."},
        {"forbidden", reply(403, R"({"type":"Forbidden"})"), "unauthorized",
         "You don't have permission to perform this action.", "You don't have permission to perform this action."},
        {"validation", reply(400, R"({"type":"Validation","data":{"message":"page must be positive"}})"), "validation",
         "page must be positive", "page must be positive"},
        {"conflict", reply(409, R"({"type":"Conflict","data":{"message":"changed meanwhile"}})"), "internal",
         "changed meanwhile", "changed meanwhile"},
        {"internal", reply(500, R"({"type":"Internal"})"), "internal", "Something went wrong. Please try again.",
         "Something went wrong. Please try again."},
        {"connection dropped", Fault{.kind = Fault::Kind::Drop, .status = 200}, "internal", "", "transport error"},
    };
  }
};

// Runs the full product of 20 commands and 6 faults, 120 rounds on one signed-in app. A round must
// therefore leave nothing behind that the next one could trip over.
TEST_F(JobServiceFaultsTest, EachCommandAnswersAServiceFaultOnItsOwnRoad) {
  ready();
  for (const auto& call : calls()) {
    for (const auto& f : faults()) {
      SCOPED_TRACE(call.command + " / " + f.name);
      // The fault must stand before the command runs, and on the command's own method and path, so
      // that other requests of the app are not hit by it.
      service.http().add_fault(call.method, call.path, f.fault);
      // Opened anew in each round. With one capture for the whole test, a log line of an earlier
      // round could satisfy the check for this one, or break the check for the other road's line.
      log::ScopedCapture log;
      auto out = shell->invoke(call.command, call.args);
      ASSERT_FALSE(out.ok) << out.json;
      auto error = out.command_error();
      // Checks that the reply parses as a command error before it is dereferenced below. Failed
      // arguments would give a rejection text instead, which would mean that the row's JSON is
      // wrong and not that the fault was met.
      ASSERT_TRUE(error) << out.json;
      EXPECT_EQ(error->code(), f.code);
      // The road picks the expected text. For the dropped connection a Core command gets the empty
      // string, which skips the exact comparison, and an Api command gets "transport error".
      const std::string& message = call.road == Road::Core ? f.core_message : f.api_message;
      if (!message.empty()) {
        EXPECT_EQ(error->message(), message);
      }
      // For a dropped connection on the core's road this is the one check of the message: the
      // wording is free, but the window must have something to show.
      EXPECT_FALSE(error->message().empty());
      const char* own = call.road == Road::Core ? "[desktop_lib::error][ERROR] Command failed"
                                                : "[desktop_lib::error][ERROR] API client error";
      // The other road's line must be absent as well. This catches a command that logs its failure
      // twice, once on each road, which the check for its own line alone would let through.
      const char* other = call.road == Road::Core ? "API client error" : "Command failed";
      EXPECT_TRUE(log.contains(own)) << log.text();
      EXPECT_FALSE(log.contains(other)) << log.text();
      // The next fault goes to the same method and path, so one that was not used up would still
      // stand there beside it.
      service.http().clear_faults();
    }
  }
}

// No session is a matter of signing in on both roads: nothing is sent, and the window is
// told "unauthorized", not "internal".
TEST_F(JobServiceFaultsTest, K4WithoutASessionEveryRoadAnswersUnauthorized) {
  // With the keys unlocked, the missing session is what stops the commands. Otherwise a command
  // that needs the keys could fail for their lack and never show how it treats the session.
  unlock();  // never signed in
  // Set by hand because ready() is not called here, and calls() writes this id into the arguments.
  // It has to be a well-formed id, so that the arguments pass and the command gets as far as the
  // session.
  config = Uuid::new_v4();
  for (const auto& call : calls()) {
    SCOPED_TRACE(call.command);
    auto out = shell->invoke(call.command, call.args);
    ASSERT_TRUE(out.command_error()) << out.json;
    EXPECT_EQ(out.command_error()->code(), "unauthorized");
    EXPECT_NE(out.command_error()->message().find("Not authenticated"), std::string::npos) << out.json;
  }
  // Checked once after all twenty commands, so a single request from one of them fails the test.
  // The trace no longer names the command at this point; the request log does.
  EXPECT_TRUE(service.http().requests().empty());
}

// One name of twenty that does not decrypt fails the command whole: nothing partial comes
// back, and the program goes on.
TEST_F(JobServiceFaultsTest, OneDamagedNameAmongTwentyFailsTheWholeListing) {
  ready();
  const auto& services = *app().state.services;
  std::vector<Uuid> versions;
  // The ids are kept because they are needed twice more: the restore job's files point at these
  // versions, and the bin listing moves them to the bin.
  for (int i = 0; i < 20; ++i) versions.push_back(seed_version(config, "/docs/file-" + std::to_string(i) + ".txt"));
  // Starts at 1 because ready() has already registered one config. With these 19 the listings of
  // configs hold 20 entries, the number checked before one of them is damaged.
  for (int i = 1; i < 20; ++i)
    register_config_for_test(services, keys(), device, src / ("c" + std::to_string(i)), storage, {}, {},
                             "Config " + std::to_string(i));

  auto backup_job = services.backup_job_api.create({.backup_config_id = config, .started_at = DateTime::now()});
  ASSERT_TRUE(backup_job);
  auto restore_job = services.restore_job_api.create({.backup_config_id = config,
                                                      .overwrite_behavior = api::OverwriteBehavior::Overwrite,
                                                      .destination_type = "custom_path",
                                                      .destination_storage_id = std::nullopt,
                                                      .destination_prefix = "/restored",
                                                      .started_at = DateTime::now()});
  ASSERT_TRUE(restore_job);
  // Gives both jobs the same twenty names, encrypted with the app's own keys, so that the honest
  // replies decrypt and the damage applied later is the one thing wrong with a reply.
  for (int i = 0; i < 20; ++i) {
    auto name = encrypt_name("/docs/file-" + std::to_string(i) + ".txt", keys().metadata_key, keys().index_key).value();
    ASSERT_TRUE(services.backup_job_api.create_file({.job_id = backup_job->id,
                                                     .encrypted_name = name.ciphertext,
                                                     .name_nonce = name.nonce,
                                                     .blind_index = name.blind_index,
                                                     .original_size = 10}));
    ASSERT_TRUE(services.restore_job_api.create_file({.job_id = restore_job->id,
                                                      .remote_file_version_id = versions[i],
                                                      .encrypted_name = name.ciphertext,
                                                      .name_nonce = name.nonce,
                                                      .blind_index = name.blind_index,
                                                      .original_size = 10}));
  }
  // Read through the app's own shell, so that the request asks for the device this app runs on and
  // gets the twenty configs registered for it.
  const std::string physical = desktop::read_machine_id(*app().shell.machine_id).value();

  // The reply is a function and not a finished string, because the damage changes the record in
  // place. Each kind of damage has to start from a fresh honest reply, or the damages would pile
  // up.
  struct Listing {
    std::string command, args, method, path;
    // The honest reply with the damage applied to its eighth name.
    std::function<std::string(const NameDamage&)> damaged_reply;
  };
  // Adds the keys to the call, since a damage may have to encrypt something itself: a plaintext
  // that is not UTF-8 has to decrypt correctly before it can fail as text.
  auto damage = [&](api::ByteString& c, api::ByteString& n, const NameDamage& d) { d.apply(c, n, keys()); };
  // The functions capture the test's locals by reference, so the list must not outlive them. The
  // bin listing stands last because building its reply changes the service's state by binning the
  // twenty versions, while the functions before it just read.
  const std::vector<Listing> listings = {
      {"list_backed_up_files", R"({"backup_config_id":")" + config.to_string() + "\"}", "POST",
       "/api/remote_file_version/list_backed_up_files",
       [&](const NameDamage& d) {
         auto page = services.remote_file_version_api.list_backed_up_files({config, std::nullopt, 50}).value();
         // An EXPECT and not an ASSERT, as in the functions below: a fatal assertion may stand
         // only in a function that returns void, and this one returns the reply.
         EXPECT_EQ(page.files.size(), 20u);
         damage(page.files[7].encrypted_name, page.files[7].name_nonce, d);
         return json::to_json(page);
       }},
      {"get_backup_job_detail", R"({"request":{"id":")" + backup_job->id.to_string() + "\"}}", "POST",
       "/api/backup_job/detail",
       [&](const NameDamage& d) {
         auto detail = services.backup_job_api.detail({backup_job->id}).value();
         EXPECT_EQ(detail.job.files.size(), 20u);
         damage(detail.job.files[7].encrypted_name, detail.job.files[7].name_nonce, d);
         return json::to_json(detail);
       }},
      {"get_restore_job_detail", R"({"request":{"id":")" + restore_job->id.to_string() + "\"}}", "POST",
       "/api/restore_job/detail",
       [&](const NameDamage& d) {
         auto detail = services.restore_job_api.detail({restore_job->id}).value();
         EXPECT_EQ(detail.job.files.size(), 20u);
         damage(detail.job.files[7].encrypted_name, detail.job.files[7].name_nonce, d);
         return json::to_json(detail);
       }},
      {"list_all_backup_configs", "{}", "GET", "/api/backup_config/list_all",
       [&](const NameDamage& d) {
         auto all = services.backup_config_api.list_all().value();
         EXPECT_EQ(all.list.size(), 20u);
         // The encrypted text of a config is its source folder, so the damage goes there and not
         // to a file name.
         damage(all.list[7].encrypted_source_dir, all.list[7].source_dir_nonce, d);
         return json::to_json(all);
       }},
      {"list_backup_configs", R"({"physical_device_id":")" + physical + "\"}", "POST",
       "/api/backup_config/list_config_with_storage",
       [&](const NameDamage& d) {
         auto mine = services.backup_config_api.list_config_with_storage({physical}).value();
         EXPECT_EQ(mine.list.size(), 20u);
         damage(mine.list[7].encrypted_source_dir, mine.list[7].source_dir_nonce, d);
         return json::to_json(mine);
       }},
      {"list_bin_versions", R"({"backup_config_id":")" + config.to_string() + "\"}", "POST",
       "/api/remote_file_version/list_bin",
       [&](const NameDamage& d) {
         // Later rounds find them binned already; the service refuses that, which is fine here.
         for (const auto& v : versions) (void)services.remote_file_version_api.move_to_bin(v);
         auto bin = services.remote_file_version_api.list_bin(config).value();
         EXPECT_EQ(bin.files.size(), 20u);
         damage(bin.files[7].encrypted_name, bin.files[7].name_nonce, d);
         return json::to_json(bin);
       }},
  };
  for (const auto& listing : listings) {
    for (const auto& d : name_damages()) {
      SCOPED_TRACE(listing.command + " / " + d.name);
      // The argument is evaluated before the call, so the honest record is fetched first and the
      // damaged reply is planted afterwards. Planted earlier, it would be served to this fetch
      // instead of to the command.
      serve_once(listing.method, listing.path, listing.damaged_reply(d));
      log::ScopedCapture log;
      if (listing.command == "get_backup_job_detail" && std::string_view(d.name) == "a plaintext that is not UTF-8") {
        // A backup records the names its scan skipped as the disk has them: the report
        // carries their bytes.
        auto read = shell->invoke(listing.command, listing.args);
        EXPECT_TRUE(read.ok) << read.json;
        // The bytes come as an array of numbers because JSON text must be valid Unicode: 255 and
        // 254 do not occur in UTF-8 at all and could not stand in a string unchanged.
        EXPECT_NE(read.json.find(R"("file_path_bytes":[47,100,97,116,97,47,255,254,46,116,120,116])"),
                  std::string::npos)
            << read.json;
        // This pair has succeeded, so the checks for a rejection below do not apply to it. The
        // other damages of the same command still go through them.
        continue;
      }
      expect_rejected(shell->invoke(listing.command, listing.args), "internal", d.message);
      // The core's line is expected for the two job details too, although their service failures
      // are logged as "API client error". The service has answered here, and the failure arises
      // afterwards, when the reply is decrypted.
      EXPECT_TRUE(log.contains("Command failed"));
    }
    // The honest listing still reads afterwards.
    EXPECT_TRUE(shell->invoke(listing.command, listing.args).ok) << listing.command;
  }
}

}  // namespace
}  // namespace vm::test
