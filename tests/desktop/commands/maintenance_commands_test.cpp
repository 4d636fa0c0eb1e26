// The clean-up commands by name against the service double and a local-folder storage:
// garbage collection with the unlocked key, its history, and the bin retention.
#include "commands/maintenance_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "applications/backup/backup_job.h"
#include "domain/hash.h"
#include "log/log.h"
#include "support/desktop/headless_app.h"
#include "support/files/bytes.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
using test::Fault;

class MaintenanceCommandsTest : public test::HeadlessAppTest {
 protected:
  // An orphaned chunk at the service whose object lies in the storage folder; its key.
  std::string orphan(const Uuid& storage_id, int seed) {
    // The seed sets both the content and the size: seed 1 gives 101 bytes and seed 2 gives 102.
    // Different seeds therefore give different hashes, and the freed sizes in the summaries can be
    // worked out from them.
    auto content = test::counting_bytes(100 + seed, static_cast<std::uint8_t>(seed));
    auto hash = sha256(content);
    // The object's name is the user's id and the hex form of the content's hash. The service is
    // given the hash and the storage id, and the collection has to arrive at this same key to
    // delete the object.
    std::string key = user_id + "/" + hex_encode(hash);
    EXPECT_TRUE(LocalFsStorageAdaptor(storage.path()).put(key, content));
    service.seed_orphaned_chunk(user_id, {storage_id.to_string(), test::ServiceBytes(hash.begin(), hash.end()),
                                          content.size(), std::nullopt, std::nullopt});
    return key;
  }
  bool stored(const std::string& key) { return LocalFsStorageAdaptor(storage.path()).exists(key).value(); }
  // The bodies come in the order in which they were sent, and refused requests count too as long
  // as they reached the service.
  std::vector<std::string> bodies(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : service.http().requests_to("POST", path)) out.push_back(r.body);
    return out;
  }

  test::TempDir storage;
};

TEST_F(MaintenanceCommandsTest, CollectionWithoutTheKeySendsNothing) {
  // Signed in but not unlocked, so the missing key is what stops the command. It is an expected
  // state, hence DEBUG and not ERROR.
  sign_in();
  log::ScopedCapture capture;
  auto out = shell->invoke("run_garbage_collection");
  EXPECT_EQ(out.json, R"({"code":"internal","message":"Encryption not unlocked."})");
  EXPECT_TRUE(capture.contains("[desktop_lib::error][DEBUG] Command skipped (expected state)"));
  EXPECT_EQ(service.http().count("POST", "/api/gc/collect"), 0u);
}

TEST_F(MaintenanceCommandsTest, CollectionDeletesTheOrphansFromTheStorageAndRepliesTheSummary) {
  sign_in();
  unlock();
  Uuid storage_id = add_local_storage(storage.path());
  auto first = orphan(storage_id, 1), second = orphan(storage_id, 2);
  log::ScopedCapture capture;
  auto out = shell->invoke("run_garbage_collection");
  ASSERT_TRUE(out.ok) << out.json;
  auto runs = service.gc_runs(user_id);
  ASSERT_EQ(runs.size(), 1u);
  // The freed size is the sum of both orphans, 101 + 102 = 203 bytes. No file version was
  // involved, so versions_deleted stays 0.
  EXPECT_EQ(out.json, R"({"gc_run_id":")" + runs[0].id +
                          R"(","versions_deleted":0,"chunks_deleted":2,"storage_freed_bytes":203})");
  EXPECT_FALSE(stored(first));
  EXPECT_FALSE(stored(second));
  // The service's records must be gone as well as the objects. A record left behind would be
  // collected again in the next run, which is expected to find nothing.
  EXPECT_TRUE(service.chunks(user_id).empty());
  // The core run logs inside the command's span.
  EXPECT_TRUE(capture.contains("Starting GC: calling server collect span=run_garbage_collection"));

  // Nothing left: the run's id and zeros.
  out = shell->invoke("run_garbage_collection");
  // Fetched again because the earlier list was taken before the second run. A run without work is
  // still recorded and has its own id.
  runs = service.gc_runs(user_id);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(out.json,
            R"({"gc_run_id":")" + runs[1].id + R"(","versions_deleted":0,"chunks_deleted":0,"storage_freed_bytes":0})");
}

TEST_F(MaintenanceCommandsTest, ACollectionWaitsForARunningBackup) {
  sign_in();
  SecretKey dek = unlock();
  Uuid device = register_device();
  Uuid storage_id = add_local_storage(storage.path());
  test::TempDir source;
  test::write_file(source / "a.txt", "while collecting");
  Uuid config = add_config(source.path(), storage_id);
  auto key = orphan(storage_id, 3);

  std::promise<void> release;
  // Holds the backup's first step at the service until the promise is fulfilled, so the backup
  // stays under way for as long as the test needs it.
  service.http().add_fault("POST", "/api/backup_job/create",
                           {.kind = Fault::Kind::Hold, .release = release.get_future().share()});
  auto keys = app().state.keys->get();
  auto progress = start_backup_job(*app().state.services, dek, keys->derived_keys, device, config);
  // The backup works on its own thread, so the test waits up to 30 seconds, 3000 times 10 ms, for
  // its request to arrive. A collection started earlier could get ahead of the backup, and there
  // would be nothing to wait for.
  for (int i = 0; i < 3000 && service.http().count("POST", "/api/backup_job/create") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(service.http().count("POST", "/api/backup_job/create"), 1u);

  auto collected = shell->invoke_async("run_garbage_collection");
  // A timeout is the wanted result: the command is still waiting. The count of requests below
  // shows that it waits before it asks the service, and not in the middle of a collection.
  EXPECT_EQ(collected.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(service.http().count("POST", "/api/gc/collect"), 0u);
  release.set_value();
  // Reads until the queue closes, which happens when the backup has ended. The records themselves
  // do not matter here.
  while (progress.receive()) {
  }
  auto out = collected.get();
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_FALSE(stored(key));
  // The collection asked the service only after the backup had ended.
  auto log = service.http().requests();
  // Gives the place of the first request to a path, or the length of the log if there was none. A
  // backup that never completed would thus get the highest possible value and fail the comparison
  // below.
  auto at = [&](std::string_view path) {
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].path == path) return i;
    return log.size();
  };
  EXPECT_LT(at("/api/backup_job/complete"), at("/api/gc/collect"));
}

TEST_F(MaintenanceCommandsTest, ACollectionTheServiceRefusesEndsWithItsUserText) {
  sign_in();
  unlock();
  service.http().add_fault("POST", "/api/gc/collect",
                           {.kind = Fault::Kind::Reply, .status = 500, .body = R"({"type":"Internal"})"});
  log::ScopedCapture capture;
  auto out = shell->invoke("run_garbage_collection");
  EXPECT_EQ(out.command_error(), CommandError::internal("Something went wrong. Please try again."));
  EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed"));
  // A refused collection takes the core's road, so the client's log line must not appear beside
  // the core's.
  EXPECT_FALSE(capture.contains("API client error"));
}

TEST_F(MaintenanceCommandsTest, TheRunLimitGoesToTheServiceAsGivenAndOnlyIntegersOf32BitsPass) {
  sign_in();
  struct Case {
    std::string args;
    std::optional<std::string> body;  // none: refused before anything is sent
  };
  // A missing limit and null both go out as null. Range is checked for the type alone: -5 is
  // passed on and left to the service, while 2147483648 is one above the largest signed 32-bit
  // number and is refused before anything is sent.
  std::vector<Case> cases = {
      {R"({})", R"({"limit":null})"},
      {R"({"limit":null})", R"({"limit":null})"},
      {R"({"limit":0})", R"({"limit":0})"},
      {R"({"limit":-5})", R"({"limit":-5})"},
      {R"({"limit":2147483647})", R"({"limit":2147483647})"},
      {R"({"limit":2147483648})", std::nullopt},
      {R"({"limit":1.5})", std::nullopt},
      {R"({"limit":"10"})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the comparison below sees exactly the one body this call has sent.
    service.http().clear_log();
    auto out = shell->invoke("list_gc_runs", c.args);
    if (!c.body) {
      // Arguments that do not fit are answered with a plain text that names the argument and the
      // command, and not with a command error, which has a code and a message.
      ASSERT_TRUE(out.rejection_text()) << c.args;
      EXPECT_TRUE(out.rejection_text()->starts_with("invalid args `limit` for command `list_gc_runs`: ")) << c.args;
      EXPECT_EQ(service.http().count("POST", "/api/gc/list_runs"), 0u) << c.args;
      continue;
    }
    EXPECT_EQ(bodies("/api/gc/list_runs"), std::vector<std::string>{*c.body}) << c.args;
  }
  // The double refuses a negative limit; the command passes its answer on.
  EXPECT_EQ(shell->invoke("list_gc_runs", R"({"limit":-5})").command_error(),
            CommandError::validation("limit must not be negative"));
}

TEST_F(MaintenanceCommandsTest, HistoryAndDetailPassTheServiceRecordsOn) {
  sign_in();
  unlock();
  Uuid storage_id = add_local_storage(storage.path());
  orphan(storage_id, 4);
  ASSERT_TRUE(shell->invoke("run_garbage_collection").ok);
  auto run = service.gc_runs(user_id).at(0);

  auto listed = shell->invoke("list_gc_runs", R"({"limit":10})");
  ASSERT_TRUE(listed.ok) << listed.json;
  // Compared up to the start time, which differs from run to run. The 104 bytes are the one orphan
  // of seed 4, 100 + 4.
  EXPECT_TRUE(listed.json.starts_with(
      R"({"runs":[{"id":")" + run.id +
      R"(","status":"Completed","versions_deleted":0,"chunks_deleted":1,"storage_freed_bytes":104,"error_message":null,"started_at":")"))
      << listed.json;
  auto detail = shell->invoke("get_gc_run_detail", R"({"gc_run_id":")" + run.id + R"("})");
  ASSERT_TRUE(detail.ok) << detail.json;
  EXPECT_NE(detail.json.find(R"("chunks":[{"chunk_id":")" + run.chunks.at(0).chunk_id + R"(","storage_id":")" +
                             storage_id.to_string() + R"(","size":104,"deleted_from_storage":true}])"),
            std::string::npos)
      << detail.json;
  EXPECT_EQ(bodies("/api/gc/run_detail"), std::vector<std::string>{R"({"gc_run_id":")" + run.id + R"("})"});

  // A well-formed id that no run has. It passes the argument check and is looked up by the
  // service, so the answer is a command error, unlike the malformed ids below, which are rejected
  // as arguments.
  auto unknown = shell->invoke("get_gc_run_detail", R"({"gc_run_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})");
  ASSERT_TRUE(unknown.command_error());
  EXPECT_EQ(unknown.command_error()->kind(), CommandError::Kind::NotFound);
  EXPECT_TRUE(unknown.command_error()->message().starts_with("The requested ")) << unknown.json;
  for (std::string args : {R"({})", R"({"gc_run_id":"nope"})", R"({"gc_run_id":null})"})
    EXPECT_TRUE(shell->invoke("get_gc_run_detail", args).rejection_text()) << args;
}

TEST_F(MaintenanceCommandsTest, TheRemovedVersionsKeepTheirEncryptedNamesAsSent) {
  sign_in();
  unlock();
  Uuid device = register_device();
  Uuid storage_id = add_local_storage(storage.path());
  test::TempDir source;
  test::write_file(source / "old.txt", "binned long ago");
  Uuid config = add_config(source.path(), storage_id);
  auto keys = app().state.keys->get();
  auto progress = start_backup_job(*app().state.services, keys->dek, keys->derived_keys, device, config);
  // Waits for the backup to end, because its single file version is read from the service next.
  while (progress.receive()) {
  }
  auto versions = service.file_versions(user_id);
  ASSERT_EQ(versions.size(), 1u);
  ASSERT_TRUE(app().state.services->remote_file_version_api.move_to_bin(*Uuid::parse_hyphenated(versions[0].id)));
  // With zero days of retention a binned version is due at once, so the collection can remove it
  // without a month having to pass.
  ASSERT_EQ(shell->invoke("update_retention_settings", R"({"bin_retention_days":0})").json, "null");
  // Moves the service's clock on, so that the version was binned in the past when the collection
  // runs and not at that same moment.
  service.advance(std::chrono::minutes(1));
  auto collected = shell->invoke("run_garbage_collection");
  ASSERT_TRUE(collected.ok) << collected.json;
  EXPECT_NE(collected.json.find(R"("versions_deleted":1,)"), std::string::npos) << collected.json;
  auto run = service.gc_runs(user_id).at(0);
  auto detail = shell->invoke("get_gc_run_detail", R"({"gc_run_id":")" + run.id + R"("})");
  ASSERT_TRUE(detail.ok) << detail.json;
  // The reply is read back into a record so that the bytes of the name and the nonce can be
  // compared as such, whatever form they have in the JSON.
  auto record = json::from_json_text<api::GcRunDetailResponse>(detail.json);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->versions.size(), 1u);
  // The service double keeps its bytes in another type, so they are copied into a ByteString for
  // the comparison. The detail must still have the encrypted name after the version itself is
  // gone.
  EXPECT_EQ(record->versions[0].encrypted_name,
            api::ByteString(versions[0].encrypted_name.begin(), versions[0].encrypted_name.end()));
  EXPECT_EQ(record->versions[0].name_nonce,
            api::ByteString(versions[0].name_nonce.begin(), versions[0].name_nonce.end()));
}

TEST_F(MaintenanceCommandsTest, RetentionIsTheServicesValueEveryTime) {
  sign_in();
  // The 30 days come from the service, as nothing has been set for this user yet.
  EXPECT_EQ(shell->invoke("get_retention_settings").json, R"({"bin_retention_days":30})");
  EXPECT_EQ(shell->invoke("update_retention_settings", R"({"bin_retention_days":45})").json, "null");
  EXPECT_EQ(shell->invoke("update_retention_settings", R"({"bin_retention_days":0})").json, "null");
  EXPECT_EQ(shell->invoke("update_retention_settings", R"({"bin_retention_days":-1})").command_error(),
            CommandError::validation("bin_retention_days must not be negative"));
  // The refused -1 is among the bodies: the command leaves the range to the service and does not
  // check it itself.
  EXPECT_EQ(bodies("/api/gc/update_retention_settings"),
            (std::vector<std::string>{R"({"bin_retention_days":45})", R"({"bin_retention_days":0})",
                                      R"({"bin_retention_days":-1})"}));
  // The last accepted value was 0, so the refused -1 has changed nothing.
  EXPECT_EQ(shell->invoke("get_retention_settings").json, R"({"bin_retention_days":0})");
  EXPECT_EQ(service.http().count("POST", "/api/gc/retention_settings"), 2u);  // nothing cached
  for (std::string args : {R"({"bin_retention_days":1.5})", R"({"bin_retention_days":"30"})", R"({})",
                           R"({"bin_retention_days":2147483648})"})
    EXPECT_TRUE(shell->invoke("update_retention_settings", args).rejection_text()) << args;
  // Still the three requests from above: none of the four unfit arguments was sent. 2147483648 is
  // among them because it exceeds a signed 32-bit number.
  EXPECT_EQ(service.http().count("POST", "/api/gc/update_retention_settings"), 3u);
}

TEST_F(MaintenanceCommandsTest, ServiceFaultsOfTheHistoryAndRetentionCommandsReachTheWindowAsTheCoreSeesThem) {
  sign_in();
  struct Route {
    std::string command, args, path;
  };
  // The arguments are valid for every route, so the command gets as far as the request and meets
  // the fault. The run id need not exist, since the fault answers in place of the lookup.
  std::vector<Route> routes = {
      {"list_gc_runs", "{}", "/api/gc/list_runs"},
      {"get_gc_run_detail", R"({"gc_run_id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"})", "/api/gc/run_detail"},
      {"get_retention_settings", "{}", "/api/gc/retention_settings"},
      {"update_retention_settings", R"({"bin_retention_days":7})", "/api/gc/update_retention_settings"},
  };
  struct Case {
    std::string what;
    Fault fault;
    CommandError::Kind kind;
    std::string message;  // exact, or the start when it ends in "…"
  };
  auto reply = [](int status, std::string body) {
    return Fault{.kind = Fault::Kind::Reply, .status = status, .body = std::move(body), .times = 0};
  };
  // The kind and the text do not always go together. A 403 shares the kind Unauthorized with a 401
  // but has its own sentence, and a 409 becomes Internal yet keeps the service's text. The dropped
  // connection has "…" for its message, which stands for any text that is not empty.
  std::vector<Case> cases = {
      {"not found", reply(404, R"({"type":"NotFound","data":{"resource":"GC run"}})"), CommandError::Kind::NotFound,
       "The requested GC run was not found."},
      {"unauthorized after the refresh", reply(401, R"({"type":"Unauthorized"})"), CommandError::Kind::Unauthorized,
       "Your session has expired. Please sign in again."},
      {"forbidden", reply(403, R"({"type":"Forbidden"})"), CommandError::Kind::Unauthorized,
       "You don't have permission to perform this action."},
      {"validation", reply(400, R"({"type":"Validation","data":{"message":"days out of range"}})"),
       CommandError::Kind::Validation, "days out of range"},
      {"conflict", reply(409, R"({"type":"Conflict","data":{"message":"a run is in progress"}})"),
       CommandError::Kind::Internal, "a run is in progress"},
      {"internal", reply(500, R"({"type":"Internal"})"), CommandError::Kind::Internal,
       "Something went wrong. Please try again."},
      {"a dropped connection", Fault{.kind = Fault::Kind::Drop, .times = 0}, CommandError::Kind::Internal, "…"},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.command + ": " + c.what);
      // Cleared at the start of each round, before the new fault is planted, so the fault of the
      // case before cannot answer in its place.
      service.http().clear_faults();
      service.http().add_fault("POST", route.path, c.fault);
      log::ScopedCapture capture;
      auto out = shell->invoke(route.command, route.args);
      auto error = out.command_error();
      ASSERT_TRUE(error) << out.json;
      EXPECT_EQ(error->kind(), c.kind);
      if (c.message == "…")
        EXPECT_FALSE(error->message().empty());
      else
        EXPECT_EQ(error->message(), c.message);
      // "transport error" is how the client's road words a dropped connection. These commands
      // report through the core, which has to put it in words of its own.
      EXPECT_NE(error->message(), "transport error");
      EXPECT_TRUE(capture.contains("[desktop_lib::error][ERROR] Command failed"));
      EXPECT_FALSE(capture.contains("API client error"));
    }
  }
}

}  // namespace
}  // namespace vm::desktop
