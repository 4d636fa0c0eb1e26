// Restores and their reports through the dispatcher, and the whole road of a file from its
// folder to a storage and back, by command only.
#include <gtest/gtest.h>

#include <future>

#include "api_types/job_requests.h"
#include "api_types/restore.h"
#include "domain/hash.h"
#include "log/log.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"
#include "support/desktop/stored_storage.h"
#include "support/storages/s3_peer.h"

namespace vm::test {
namespace {

using api::RestoreResult;

// Runs restores through the command dispatcher and checks their events, their job records at the
// service double and the restored bytes. start_restore_command answers null before the outcome is
// known, so a test waits for the job and then reads progress() or jobs(). Each event is written as
// an object with a single key, and kinds takes the text from the third character to the next
// quote: {"Completed":{}} gives Completed. The round trip uses the same helpers and feeds the ids
// from each reply into the next command, once with a local folder and once with an S3 server.
std::vector<std::string> kinds(const std::vector<RestoreResult>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    auto text = json::to_json(r);
    out.push_back(text.substr(2, text.find('"', 2) - 2));
  }
  return out;
}

class RestoreCommandsTest : public JobCommandsTest {
 protected:
  // Selections and destination are pasted in as ready JSON, so the caller brings the quotes:
  // "DownloadFolder" is a quoted string, while a picked folder is an object with the key
  // CustomPath. Only the overwrite behaviour is quoted here.
  static std::string start_args(const Uuid& config_id, const std::string& selections, const std::string& destination,
                                const std::string& overwrite = "Overwrite") {
    return R"({"request":{"config_id":")" + config_id.to_string() + R"(","file_selections":)" + selections +
           R"(,"destination":)" + destination + R"(,"overwrite_behavior":")" + overwrite + "\"}}";
  }
  std::vector<RestoreResult> progress() { return events_of<RestoreResult>("restore-progress"); }
  // Read from the service double and not through a command, so it works with locked keys too.
  std::vector<RestoreJobRecord> jobs() { return service.restore_jobs(user_id); }
  // False while there is no job at all, so a wait that begins before the job is registered does
  // not end too early. Any status but running counts as finished, so the caller still has to check
  // which one it was.
  bool restore_finished() {
    auto all = jobs();
    return !all.empty() && all.back().status != "running";
  }
};

TEST_F(RestoreCommandsTest, ALockedKeyIsRefusedAfterTheStartLineAndStartsNothing) {
  ready();
  // Everything else is in place after ready(), so the missing key is the only reason left for a
  // refusal.
  app().state.keys->clear();
  log::ScopedCapture log;
  expect_rejected(shell->invoke("start_restore_command", start_args(config, "[]", R"("DownloadFolder")")), "internal",
                  "Encryption not unlocked. Please enter your encryption password first.");
  // The start line is logged although the command is refused, which shows that it is written
  // before the key is checked.
  EXPECT_TRUE(log.contains("[desktop_lib::commands][INFO] Starting restore for config: " + config.to_string() +
                           " span=start_restore_command{config_id=" + config.to_string() + "}"));
  // Gives a job started by mistake the time to show itself before the two checks for nothing.
  wait_for_jobs();
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(shell->events().events().empty());
}

TEST_F(RestoreCommandsTest, OnlyTheKeyItselfIsNeeded) {
  ready();
  // The device and the derived keys are the job's business: it derives what it needs.
  app().state.device_id->set(std::nullopt);
  // The selection is empty, yet the restore still makes one job record and ends with Completed.
  EXPECT_EQ(shell
                ->invoke("start_restore_command",
                         start_args(config, "[]", R"({"CustomPath":")" + (src / "out").string() + "\"}"))
                .json,
            "null");
  wait_for_jobs();
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(kinds(progress()).back(), "Completed");
}

TEST_F(RestoreCommandsTest, ARestoreOfAConfigurationThatDoesNotExistFailsThroughItsEvents) {
  ready();
  log::ScopedCapture log;
  // The reply is null even for an unknown configuration, so the caller learns of the failure only
  // through the event.
  EXPECT_EQ(shell->invoke("start_restore_command", start_args(Uuid::new_v4(), "[]", R"("OriginalPath")")).json, "null");
  wait_for_jobs();
  // Exactly one event: the restore fails before it reports any start or progress.
  EXPECT_EQ(kinds(progress()), std::vector<std::string>{"Failed"});
  // The file path is None because the failure concerns the restore as a whole; the reason's
  // wording is left open.
  EXPECT_TRUE(log.contains("[desktop_lib::commands][ERROR] Restore failed file_path=None reason="));
}

// With the window gone the forwarder logs once and stops; the job still finishes at the
// service.
TEST_F(RestoreCommandsTest, C10WithTheWindowGoneTheRestoreStillCompletes) {
  ready();
  // Six files of 50 bytes, each filled with its own letter: f0 holds a, f3 holds d. A mix-up
  // between files would show in the content.
  for (int i = 0; i < 6; ++i) src.write("f" + std::to_string(i), std::string(50, 'a' + i));
  EXPECT_EQ(shell->invoke("start_backup_command", R"({"request":{"config_id":")" + config.to_string() + "\"}}").json,
            "null");
  wait_for_jobs();
  std::string selections = "[";
  for (const auto& v : service.file_versions(user_id)) {
    // The service holds only encrypted names, so the path for the selection has to be decrypted
    // with the metadata key.
    auto path = decrypt_to_string(v.encrypted_name, v.name_nonce, keys().metadata_key).value();
    // The text has length 1 while it holds just the bracket, so the comma is left out before the
    // first entry. Size 50 and version 1 fit every file, as each was written and backed up once.
    selections += std::string(selections.size() > 1 ? "," : "") + R"({"version_id":")" + v.id + R"(","file_path":")" +
                  path + R"(","size":50,"version":1})";
  }
  selections += "]";
  TempDir out;
  // Removes the events of the backup, so that the empty list further down speaks of the restore
  // alone.
  shell->events().clear();
  // One failure is enough to show that the forwarder stops: if it went on, the next event would be
  // emitted normally and appear in the list.
  shell->events().failures().fail_next("the window is gone");
  log::ScopedCapture log;
  EXPECT_EQ(shell
                ->invoke("start_restore_command",
                         start_args(config, selections, R"({"CustomPath":")" + out.path().string() + "\"}"))
                .json,
            "null");
  // With no events to go by, the end of the restore is read from the job's status at the service.
  ASSERT_TRUE(wait_until([&] { return restore_finished(); }));
  EXPECT_EQ(jobs().back().status, "completed");
  EXPECT_TRUE(shell->events().events().empty());
  const std::string line = "[desktop_lib::commands][ERROR] Failed to emit restore event: the window is gone";
  auto text = log.text();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so the line was logged exactly once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_EQ(read_file(out / "f3"), std::string(50, 'd'));
}

TEST_F(RestoreCommandsTest, TheDetailAsksTheServiceBeforeItLooksAtTheKeys) {
  ready();
  // The job is made at the service without running a restore, so it has no files and is never
  // completed.
  auto job = app().state.services->restore_job_api.create({.backup_config_id = config,
                                                           .overwrite_behavior = api::OverwriteBehavior::KeepBoth,
                                                           .destination_type = "download_folder",
                                                           .destination_storage_id = std::nullopt,
                                                           .destination_prefix = std::nullopt,
                                                           .started_at = DateTime::now()});
  ASSERT_TRUE(job);
  app().state.keys->clear();
  // Leaves only the requests of the commands below to be counted.
  service.http().clear_log();
  expect_rejected(shell->invoke("get_restore_job_detail", R"({"request":{"id":")" + job->id.to_string() + "\"}}"),
                  "internal", "Encryption not unlocked.");
  // The command was refused for its locked keys, and still the service was asked once: the request
  // comes first.
  EXPECT_EQ(service.http().count("POST", "/api/restore_job/detail"), 1u);
  // The keys are still locked, but an unknown job answers not_found, which confirms the same order
  // from the other side.
  auto unknown = shell->invoke("get_restore_job_detail", R"({"request":{"id":")" + Uuid::new_v4().to_string() + "\"}}");
  ASSERT_TRUE(unknown.command_error());
  EXPECT_EQ(unknown.command_error()->code(), "not_found");

  unlock();
  auto detail = shell->invoke("get_restore_job_detail", R"({"request":{"id":")" + job->id.to_string() + "\"}}");
  // Absent values are written as null and an empty file list as [], not left out of the reply.
  EXPECT_NE(detail.json.find(R"("completed_at":null,"files":[])"), std::string::npos) << detail.json;
  EXPECT_NE(detail.json.find(R"("error_message":null)"), std::string::npos) << detail.json;
  // A find result of 0 means that the reply begins with this text, so the latest job is the one
  // made above.
  EXPECT_EQ(shell->invoke("get_latest_restore_job").json.find(R"({"job":{"id":")" + job->id.to_string()), 0u);
}

TEST_F(RestoreCommandsTest, ReportsWithoutAJobAnswerNullAndTheListPassesItsPageOn) {
  ready();
  EXPECT_EQ(shell->invoke("get_latest_restore_job").json, R"({"job":null})");
  // Neither number is a usable page, which is the point: the command neither corrects nor refuses
  // them, and the service receives them as they came. The reply itself is not looked at.
  shell->invoke("list_restore_jobs", R"({"request":{"page":-2,"page_size":0}})");
  EXPECT_EQ(service.http().requests_to("POST", "/api/restore_job/list").at(0).body, R"({"page":-2,"page_size":0})");
  // A page of 1.5 is no integer, so the arguments are rejected as text and not as a command error.
  auto refused = shell->invoke("list_restore_jobs", R"({"request":{"page":1.5,"page_size":10}})");
  EXPECT_TRUE(refused.rejection_text());
}

enum class RoundTripStorage { LocalFolder, S3 };

// The main road, by command only: add a storage, make a configuration of a folder, back it
// up, find its files, restore them into a folder the user picks, and read both reports.
class RoundTripTest : public RestoreCommandsTest, public testing::WithParamInterface<RoundTripStorage> {
 protected:
  // Without an S3 peer the route stays as it was, so the local folder variant runs on a machine
  // that has no such server.
  void before_set_up(desktop::HeadlessShell& s) override {
    if (const S3Peer* peer = s3_peer()) s.peer_routes().s3 = s3_route(*peer);
  }

  Uuid add_storage_by_command() {
    if (GetParam() == RoundTripStorage::LocalFolder)
      return Uuid::parse_hyphenated(
                 reply_id(shell->invoke("add_local_storage", R"({"request":{"storage_name":"USB","root_path":)" +
                                                                 json_text(store.path().string()) + "}}")))
          .value();
    // Dereferenced without a check: the test body asserts that the peer exists before it comes
    // here.
    const S3Peer& peer = *s3_peer();
    // A bucket of its own for each run, so objects left from an earlier run cannot mix with this
    // one's.
    std::string bucket = fresh_s3_bucket_name();
    if (!create_s3_bucket(peer, bucket)) throw std::runtime_error("the S3 peer refused " + bucket);
    return Uuid::parse_hyphenated(
               reply_id(shell->invoke("add_remote_storage", R"({"request":{"storage_name":"Offsite","s3_access_key":)" +
                                                                json_text(peer.access_key) + R"(,"s3_secret":)" +
                                                                json_text(peer.secret) + R"(,"s3_region":)" +
                                                                json_text(peer.region) + R"(,"s3_bucket":)" +
                                                                json_text(bucket) + "}}")))
        .value();
  }

  void round_trip() {
    Uuid on_storage = add_storage_by_command();
    // Replaces the fixture's config with the one made by command; the backup, the file list and
    // the restore below all use it.
    config = Uuid::parse_hyphenated(reply_id(shell->invoke("create_backup_config",
                                                           R"({"request":{"storage_id":")" + on_storage.to_string() +
                                                               R"(","display_name":"Round trip","local_device_id":")" +
                                                               device.to_string() + R"(","source_directory":)" +
                                                               json_text(src.path().string()) + "}}")))
                 .value();
    src.write("notes.txt", "first words");
    // The size is 5 MiB and 17 bytes, 5,242,897 in all. As it is no whole number of MiB, a lost or
    // padded tail would change the hash compared at the end.
    src.write("deep/er/data.bin", std::string(5 * 1024 * 1024 + 17, '\x5a'));

    ASSERT_EQ(shell->invoke("start_backup_command", R"({"request":{"config_id":")" + config.to_string() + "\"}}").json,
              "null");
    wait_for_jobs();
    auto backup_events = events_of<api::BackupResult>("backup-progress");
    ASSERT_FALSE(backup_events.empty());
    // Completed has only to be among the events; their number and order are not fixed.
    ASSERT_TRUE(std::any_of(backup_events.begin(), backup_events.end(),
                            [](const auto& r) { return r.template is<api::BackupResult::Completed>(); }));

    auto page = reply_as<api::ListBackedUpFilesResponse>(
        shell->invoke("list_backed_up_files", R"({"backup_config_id":")" + config.to_string() + "\"}"));
    ASSERT_EQ(page.files.size(), 2u);
    std::string selections = "[";
    std::vector<std::string> paths;
    for (const auto& f : page.files) {
      paths.push_back(f.path);
      // After a single backup each file has one version; at() throws if the list is empty, where
      // an index would read past its end.
      const auto& v = f.versions.at(0);
      // The id, size and version are passed on just as the listing gave them, the way a user's
      // selection would be.
      selections += std::string(selections.size() > 1 ? "," : "") + R"({"version_id":")" + v.version_id.to_string() +
                    R"(","file_path":")" + f.path + R"(","size":)" + std::to_string(v.size) + R"(,"version":)" +
                    std::to_string(v.version) + "}";
    }
    selections += "]";
    // The order of the listing is not part of the check. Once sorted it must match want, which is
    // written in sorted order, deep before notes.txt.
    std::sort(paths.begin(), paths.end());
    const std::vector<std::string> want = {(src / "deep/er/data.bin").string(), (src / "notes.txt").string()};
    EXPECT_EQ(paths, want);

    TempDir target;
    // The answer has to be waiting before the command opens the dialog.
    shell->folder_dialog().answer(target.path());
    auto picked = shell->invoke("pick_directory");
    // The reply is already a quoted JSON string, so it is pasted below as the value of CustomPath
    // without further quoting.
    ASSERT_EQ(picked.json, "\"" + target.path().string() + "\"");
    shell->events().clear();
    ASSERT_EQ(
        shell->invoke("start_restore_command", start_args(config, selections, R"({"CustomPath":)" + picked.json + "}"))
            .json,
        "null");
    wait_for_jobs();
    EXPECT_EQ(kinds(progress()).back(), "Completed");
    // The files lie in the target under their paths relative to the source folder. Comparing
    // hashes keeps a failure from printing five megabytes.
    for (const char* rel : {"notes.txt", "deep/er/data.bin"})
      EXPECT_EQ(sha256(as_bytes(read_file(target / rel))), sha256(as_bytes(read_file(src / rel)))) << rel;

    // Starting a job answers null and gives no id, so the id is taken from the service's newest
    // record.
    auto backup_job = service.backup_jobs(user_id).back().id;
    auto backup_detail = reply_as<api::DecryptedBackupJobDetailResponse>(
        shell->invoke("get_backup_job_detail", R"({"request":{"id":")" + backup_job + "\"}}"));
    std::vector<std::string> backed;
    for (const auto& f : backup_detail.job.files) backed.push_back(f.file_path);
    std::sort(backed.begin(), backed.end());
    // The report must give back the full source paths in clear, the same ones that the listing
    // showed.
    EXPECT_EQ(backed, want);

    auto restore_job = jobs().back().id;
    auto restore_detail = reply_as<api::DecryptedRestoreJobDetailResponse>(
        shell->invoke("get_restore_job_detail", R"({"request":{"id":")" + restore_job + "\"}}"));
    EXPECT_EQ(restore_detail.job.status, "completed");
    std::vector<std::string> restored;
    for (const auto& f : restore_detail.job.files) {
      // The report keeps both ends of each file: file_path is still the source path, while
      // destination_path is where it was written.
      restored.push_back(f.file_path);
      ASSERT_TRUE(f.destination_path);
      // rfind with position 0 tries the beginning only, so a result of 0 means that the
      // destination starts with the picked folder.
      EXPECT_EQ(f.destination_path->rfind(target.path().string(), 0), 0u) << *f.destination_path;
    }
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ(restored, want);
  }
};

TEST_P(RoundTripTest, ByCommandOnly) {
  if (GetParam() == RoundTripStorage::S3) {
    // Without a peer the S3 variant fails with an explanation and is not skipped.
    ASSERT_TRUE(s3_peer()) << missing_s3_peer_message;
  }
  // These steps stand in for ready(), since the storage and the configuration must come from
  // commands here. The order is fixed: the derived keys are read after unlock() has set them, and
  // the device has to be registered before round_trip() names it in the new configuration.
  sign_in();
  dek = unlock();
  keys_ = app().state.keys->derived_keys().value();
  device = register_device();
  round_trip();
}

// The function gives each variant a readable ending, as in
// Storages/RoundTripTest.ByCommandOnly/S3, in place of a bare index. GoogleTest requires these
// names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Storages, RoundTripTest, testing::Values(RoundTripStorage::LocalFolder, RoundTripStorage::S3),
                         [](const testing::TestParamInfo<RoundTripStorage>& kind) {
                           return kind.param == RoundTripStorage::LocalFolder ? "LocalFolder" : "S3";
                         });

}  // namespace
}  // namespace vm::test
