// The session and the jobs that run in it, by command against the service double: automatic
// backup follows the session whichever step comes last; Sign Out ends the running jobs at the
// service while the tokens still work; a restore left open by a killed program is ended at
// the next sign-in; a page loaded again finds the running job as far as it came; a
// configuration switched off elsewhere is not backed up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "account_test_support.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "api_types/session.h"
#include "applications/restore/restore_job.h"
#include "applications/storage_lock.h"
#include "commands/jobs/auto_backup_settings.h"
#include "commands/jobs/restore_ledger.h"
#include "domain/encrypted_name.h"
#include "program/headless/headless_shell.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"
#include "support/processes/child_process.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = R"({"request":{"password":"enc-pw"}})";

std::string login_args(const std::string& email) {
  return R"({"request":{"email":")" + email + R"(","password":"secret-pw"}})";
}

// A signed-in account whose key the service keeps under the password "enc-pw", with this
// computer registered, a folder storage and a configuration of `src` with `files` in it,
// backed up once.
class SessionJobsTest : public JobCommandsTest {
 protected:
  void ready_with_password(int files = 3, std::size_t size = 50) {
    sign_in();
    ASSERT_TRUE(shell->invoke("login", login_args("owner@example.com")).ok);
    ASSERT_TRUE(shell->invoke("setup_encryption", kPassword).ok);
    dek = app().state.keys->dek().value();
    keys_ = app().state.keys->derived_keys().value();
    device = register_device();
    storage = add_local_storage(store.path());
    config = add_config(src.path(), storage);
    for (int i = 0; i < files; ++i) src.write("f" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
  }
  void back_up() {
    ASSERT_EQ(shell->invoke("start_backup_command", start_backup()).json, "null");
    wait_for_jobs();
  }
  std::string start_backup() const { return R"({"request":{"config_id":")" + config.to_string() + "\"}}"; }
  // Every version of the configuration, to a fresh folder.
  std::string start_restore(const std::filesystem::path& out) {
    std::string selections = "[";
    for (const auto& v : service.file_versions(user_id)) {
      auto path = decrypt_to_string(v.encrypted_name, v.name_nonce, keys().metadata_key).value();
      selections += std::string(selections.size() > 1 ? "," : "") + R"({"version_id":")" + v.id + R"(","file_path":")" +
                    path + R"(","size":)" + std::to_string(v.size) + R"(,"version":1})";
    }
    return R"({"request":{"config_id":")" + config.to_string() + R"(","file_selections":)" + selections +
           R"(],"destination":{"CustomPath":")" + out.string() + R"("},"overwrite_behavior":"Overwrite"}})";
  }
  api::SchedulerStatus status() { return reply_as<api::SchedulerStatus>(shell->invoke("get_scheduler_status")); }
};

// Automatic backup starts as soon as it is on, the key is unlocked and the device is known,
// whichever of the three comes last, on every road to the key and to the device; until then
// the scheduler's status says what it waits for, never that it runs.
TEST_F(SessionJobsTest, AutomaticBackupFollowsTheSessionWhicheverStepComesLast) {
  struct KeyRoad {
    std::string name;
    std::function<void()> unlock;
  };
  struct DeviceStep {
    std::string name;
    std::function<void()> find;
  };
  std::string recovery;
  const std::vector<KeyRoad> roads = {
      {"password", [&] { ASSERT_TRUE(shell->invoke("unlock_encryption", kPassword).ok); }},
      {"recovery key",
       [&] {
         ASSERT_TRUE(
             shell->invoke("unlock_with_recovery_key", R"({"request":{"recovery_key":")" + recovery + "\"}}").ok);
       }},
      {"biometric", [&] { ASSERT_TRUE(shell->invoke("biometric_unlock").ok); }},
  };
  const std::vector<DeviceStep> steps = {
      {"get_or_create_device",
       [&] { ASSERT_TRUE(shell->invoke("get_or_create_device", R"({"display_name":"Laptop"})").ok); }},
      {"resolve_mobile_device", [&] { ASSERT_TRUE(shell->invoke("resolve_mobile_device").ok); }},
  };
  ready_with_password();
  recovery =
      std::string(reply_as<api::ExportRecoveryKeyResponse>(shell->invoke("export_recovery_key")).recovery_key.view());
  shell->vault().set_status({true, "Auto"});
  ASSERT_TRUE(shell->invoke("enable_biometric_unlock").ok);
  ASSERT_TRUE(shell->invoke("enable_auto_backup", R"({"interval_minutes":60})").ok);
  EXPECT_TRUE(status().running);

  for (const auto& road : roads)
    for (const auto& step : steps)
      for (bool key_first : {true, false}) {
        SCOPED_TRACE(road.name + ", " + step.name + (key_first ? ", key first" : ", device first"));
        // A new session: signed out and in again, nothing of the last one kept.
        ASSERT_TRUE(shell->invoke("sign_out").ok);
        EXPECT_EQ(status().reason, std::string(api::scheduler_status::kSignedOut));
        ASSERT_TRUE(shell->invoke("login", login_args("owner@example.com")).ok);
        EXPECT_FALSE(status().running);
        EXPECT_EQ(status().reason, std::string(api::scheduler_status::kLocked));
        if (key_first) {
          road.unlock();
          EXPECT_FALSE(status().running);
          EXPECT_EQ(status().reason, std::string(api::scheduler_status::kNoDevice));
          step.find();
        } else {
          step.find();
          EXPECT_EQ(status().reason, std::string(api::scheduler_status::kLocked));
          road.unlock();
        }
        auto now = status();
        EXPECT_TRUE(now.running);
        EXPECT_EQ(now.reason, std::nullopt);
        EXPECT_TRUE(now.enabled);
        // Its next run, once the loop has announced it.
        EXPECT_TRUE(wait_until([&] { return status().next_backup_at.has_value(); }, 10s));
      }

  // Switched off, it says so; the stored setting alone never reads as running.
  ASSERT_TRUE(shell->invoke("disable_auto_backup").ok);
  EXPECT_EQ(status().reason, std::string(api::scheduler_status::kSwitchedOff));
  ASSERT_TRUE(desktop::save_auto_backup_settings(app().shell, {true, 60}));
  EXPECT_FALSE(status().running);
  EXPECT_TRUE(status().enabled);
}

// Sign Out while a job runs: the job stops at its next step and ends at the service as
// failed, with the files it finished counted, before the session's tokens go; the reply
// comes only after.
TEST_F(SessionJobsTest, SignOutEndsTheRunningJobAtTheServiceFirst) {
  struct Case {
    std::string name;
    std::string held_path;  // held once a file of the job is under way
    std::function<std::string(const std::filesystem::path&)> start;
    std::string stopped;
  };
  const std::vector<Case> cases = {
      {"a backup", "/api/backup_job/file/complete",
       [this](const std::filesystem::path&) { return shell->invoke("start_backup_command", start_backup()).json; },
       "Internal error: " + std::string(kBackupStopped)},
      {"a restore", "/api/restore_job/file/complete",
       [this](const std::filesystem::path& out) {
         return shell->invoke("start_restore_command", start_restore(out)).json;
       },
       "Internal error: " + std::string(kRestoreStopped)},
  };
  ready_with_password();
  back_up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    src.write("f-new", "changed since: " + c.name);
    ASSERT_TRUE(shell->invoke("login", login_args("owner@example.com")).ok);
    ASSERT_TRUE(shell->invoke("unlock_encryption", kPassword).ok);
    ASSERT_TRUE(shell->invoke("get_or_create_device", R"({"display_name":"Laptop"})").ok);
    TempDir out;
    HeldRequests held;
    service.http().add_fault("POST", c.held_path, held.fault());
    const auto before = service.http().count("POST", c.held_path);
    ASSERT_EQ(c.start(out.path()), "null");
    ASSERT_TRUE(wait_for_requests(service, "POST", c.held_path, before + 1));
    if (c.name == "a restore") {
      auto running = reply_as<api::SessionState>(shell->invoke("get_session_state")).restore;
      ASSERT_TRUE(running) << "the session does not show the running restore";
      EXPECT_EQ(running->config_id, config);
    }

    auto signed_out = shell->invoke_async("sign_out");
    EXPECT_EQ(signed_out.wait_for(300ms), std::future_status::timeout) << "the tokens went before the job ended";
    // A restore has its files in flight: those begun before the session ended.
    const std::size_t restore_files =
        c.name == "a restore" ? service.restore_jobs(user_id).back().files.size() : std::size_t{0};
    EXPECT_FALSE(app().state.services->user_api.connection().tokens()->empty());
    EXPECT_FALSE(app().state.keys->unlocked()) << "the window kept the key while the session ended";
    held.release();
    ASSERT_TRUE(signed_out.get().ok);
    EXPECT_TRUE(app().state.services->user_api.connection().tokens()->empty());
    service.http().clear_faults();

    std::string status, error;
    if (c.name == "a backup") {
      auto job = service.backup_jobs(user_id).back();
      status = job.status;
      error = job.error_message.value_or("");
      EXPECT_EQ(job.files.at(0).status, "completed") << "the file under way when the session ended";
    } else {
      auto job = service.restore_jobs(user_id).back();
      status = job.status;
      error = job.error_message.value_or("");
      // The file whose end was held finished; each other one finished before the stop or
      // ended with it.
      EXPECT_TRUE(std::ranges::any_of(job.files, [](const auto& f) { return f.status == "completed"; }));
      for (const auto& f : job.files)
        EXPECT_TRUE(f.status == "completed" || (f.status == "failed" && f.error_message == c.stopped))
            << f.status << ": " << f.error_message.value_or("");
      EXPECT_EQ(job.files.size(), restore_files) << "a file was started after the session ended";
    }
    EXPECT_EQ(status, "failed");
    EXPECT_EQ(error, c.stopped);
    EXPECT_EQ(app().state.jobs->running(), 0u);
  }
  // Nothing of the ended restore stays in the data folder.
  auto ledger = app().shell.stores->open(desktop::kRestoreJobsStore).value()->get("open");
  EXPECT_EQ(json::to_json(ledger.value_or(json::Value())), "[]");
}

// A page loaded while a backup runs finds it as far as it came, from the session.
TEST_F(SessionJobsTest, APageLoadedDuringABackupFindsItAsFarAsItCame) {
  ready_with_password(4);
  HeldRequests held;
  service.http().add_fault("POST", "/api/backup_job/file/complete", held.fault(1));
  ASSERT_EQ(shell->invoke("start_backup_command", start_backup()).json, "null");
  ASSERT_TRUE(wait_for_requests(service, "POST", "/api/backup_job/file/complete", 1));
  shell->window().load_page();
  auto state = reply_as<api::SessionState>(shell->invoke("get_session_state"));
  EXPECT_TRUE(state.signed_in);
  EXPECT_TRUE(state.unlocked);
  ASSERT_TRUE(state.backup);
  EXPECT_EQ(state.backup->config_id, config);
  // Several files are in flight; the one held is the one the figures wait at.
  EXPECT_EQ(state.backup->total_files, 4u);
  EXPECT_EQ(state.backup->total_bytes, 200u);
  EXPECT_LT(state.backup->files_completed, 4u);
  EXPECT_TRUE(state.backup->current_file.starts_with((src.path() / "f").string())) << state.backup->current_file;
  held.release();
  wait_for_jobs();
  EXPECT_EQ(service.backup_jobs(user_id).back().status, "completed") << "a new page ended the backup";
  EXPECT_FALSE(reply_as<api::SessionState>(shell->invoke("get_session_state")).backup);
}

// A backup waiting for another computer's collection: a new page finds it waiting, with the
// lock's last renewal on this computer's clock, and Sign Out ends the wait like any run.
TEST_F(SessionJobsTest, APageLoadedWhileABackupWaitsForACollectionFindsItWaitingAndSignOutEndsTheWait) {
  ready_with_password(2);
  auto collection = acquire_collection_lock(std::make_shared<LocalFsStorageAdaptor>(store.path()),
                                            Uuid::parse_hyphenated(user_id).value());
  ASSERT_TRUE(collection) << collection.error().to_string();
  const auto renewed = std::chrono::system_clock::now();
  ASSERT_EQ(shell->invoke("start_backup_command", start_backup()).json, "null");
  std::optional<api::RunningBackup> waiting;
  ASSERT_TRUE(wait_until([&] {
    shell->window().load_page();
    waiting = reply_as<api::SessionState>(shell->invoke("get_session_state")).backup;
    return waiting && waiting->collection_lock_renewed_at;
  })) << "the session does not show the wait";
  EXPECT_LT(std::chrono::abs(waiting->collection_lock_renewed_at->to_time_point() - renewed), 5s);
  EXPECT_EQ(waiting->files_completed, 0u);

  ASSERT_TRUE(shell->invoke("sign_out").ok);
  wait_for_jobs();
  EXPECT_TRUE(service.backup_jobs(user_id).empty()) << "no job was opened while it waited";
  auto ended = events_of<api::BackupResult>("backup-progress");
  ASSERT_FALSE(ended.empty());
  ASSERT_TRUE(ended.back().is<api::BackupResult::Failed>());
  EXPECT_EQ(ended.back().as<api::BackupResult::Failed>().reason, "Internal error: Backup cancelled before it started");
}

TEST_F(SessionJobsTest, AConfigurationSwitchedOffElsewhereIsNotBackedUp) {
  ready_with_password();
  auto toggled = app().state.services->backup_config_api.toggle_active({.id = config, .is_active = false});
  ASSERT_TRUE(toggled);
  expect_rejected(shell->invoke("start_backup_command", start_backup()), "validation",
                  "This backup configuration is switched off.");
  wait_for_jobs();
  EXPECT_TRUE(service.backup_jobs(user_id).empty());
  ASSERT_TRUE(app().state.services->backup_config_api.toggle_active({.id = config, .is_active = true}));
  back_up();
  EXPECT_EQ(service.backup_jobs(user_id).size(), 1u);
}

// The child: this program signed in and unlocked on its own data folder, restoring every
// version to a folder; it says "restoring" once the restore has started and then waits to be
// killed. Input lines: the service's address, the data folder, the e-mail, the request.
int restore_child(const std::string& input) {
  std::istringstream in(input);
  std::string base_url, data_dir, email, request;
  std::getline(in, base_url);
  std::getline(in, data_dir);
  std::getline(in, email);
  std::getline(in, request);
  desktop::HeadlessShell shell({.data_dir = data_dir, .base_url = base_url});
  if (!shell.set_up()) return 2;
  if (!shell.invoke("login", login_args(email)).ok) return 3;
  if (!shell.invoke("unlock_encryption", kPassword).ok) return 4;
  if (shell.invoke("start_restore_command", request).json != "null") return 5;
  std::cout << "restoring" << std::endl;
  for (;;) std::this_thread::sleep_for(1s);
}
const ChildRole kRestoreChild("restore", restore_child);

// A program killed (SIGKILL) during a restore leaves the job running at the service; its
// id stays in the data folder (0600), and the next start ends the job there at its sign-in.
TEST_F(SessionJobsTest, ARestoreOfAKilledProgramIsEndedAtTheNextStart) {
  ready_with_password();
  back_up();
  TempDir other_computer_folder;
  TempDir out;
  HeldRequests held;
  service.http().add_fault("POST", "/api/restore_job/file/complete", held.fault(0));
  auto child = ChildProcess::start("restore", service.base_url() + "\n" + other_computer_folder.path().string() +
                                                  "\nowner@example.com\n" + start_restore(out.path()) + "\n");
  ASSERT_EQ(child.read_line(), "restoring");
  ASSERT_TRUE(wait_for_requests(service, "POST", "/api/restore_job/file/complete", 1));
  child.kill();
  ASSERT_EQ(child.wait(), 128 + SIGKILL);
  held.release();
  service.http().clear_faults();
  auto job = service.restore_jobs(user_id).back();
  EXPECT_EQ(job.status, "running") << "the killed program ended its job";

  auto ledger = other_computer_folder.path() / std::string(desktop::kRestoreJobsStore);
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0) << "no record of the open job";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(ledger).find(job.id), std::string::npos);

  desktop::HeadlessShell next({.data_dir = other_computer_folder.path(), .base_url = service.base_url()});
  ASSERT_TRUE(next.set_up());
  ASSERT_TRUE(next.invoke("login", login_args("owner@example.com")).ok);
  job = service.restore_jobs(user_id).back();
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, std::string(desktop::kRestoreInterruptedText));
  EXPECT_EQ(read_file(ledger).find(job.id), std::string::npos) << "the ended job is still listed";
}

}  // namespace
}  // namespace vm::test
