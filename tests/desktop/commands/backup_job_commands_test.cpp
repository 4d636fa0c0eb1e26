// Starting backups and reading their reports through the dispatcher, against the service
// double and a real local-folder storage.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "api_types/backup.h"
#include "api_types/backup_job.h"
#include "api_types/exclusion_preview.h"
#include "log/log.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

using api::BackupResult;

// Gives the tests two views of a backup: the progress events sent to the window, and the job
// records kept by the service. Most checks need both, since a start command answers before its job
// has done anything.
class BackupJobCommandsTest : public JobCommandsTest {
 protected:
  std::string start_args(const Uuid& id) { return R"({"request":{"config_id":")" + id.to_string() + "\"}}"; }
  std::vector<BackupResult> progress() { return events_of<BackupResult>("backup-progress"); }
  // The service's jobs of the configuration, oldest first.
  std::vector<BackupJobRecord> jobs() { return service.backup_jobs(user_id); }
};

TEST_F(BackupJobCommandsTest, GuardsRefuseInOrderAfterTheStartLineAndStartNothing) {
  struct Case {
    const char* name;
    std::function<void()> state;
    std::string message;
  };
  // The cases build on each other in the same shell: the second adds unlocked keys to the state
  // left by the first. Reordering them would change which guard answers.
  const std::vector<Case> cases = {
      {"nothing unlocked", [] {}, "Encryption not unlocked. Please enter your encryption password first."},
      {"unlocked, no device", [this] { unlock(); }, "Device not registered. Please complete setup first."},
  };
  // Signing in alone leaves the keys locked and no device registered, which is the state the first
  // case needs.
  sign_in();
  const Uuid id = Uuid::new_v4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.state();
    // A new capture for each case, so the positions compared below come from a single command's
    // output.
    log::ScopedCapture log;
    expect_rejected(shell->invoke("start_backup_command", start_args(id)), "internal", c.message);
    auto text = log.text();
    // The start line is expected with its span, which carries the configuration id. Its position
    // must come before that of the skip message, so even a refused start leaves a trace of what
    // was asked.
    auto start = text.find("[desktop_lib::commands][INFO] Starting backup for config: " + id.to_string() +
                           " span=start_backup_command{config_id=" + id.to_string() + "}");
    auto skipped = text.find("Command skipped (expected state) message=" + c.message);
    ASSERT_NE(start, std::string::npos) << text;
    ASSERT_NE(skipped, std::string::npos) << text;
    EXPECT_LT(start, skipped);
  }
  // Waits first, so that a job started by mistake would have had time to emit an event or ask for
  // its configuration before the two checks.
  wait_for_jobs();
  EXPECT_TRUE(shell->events().events().empty());
  EXPECT_EQ(service.http().count("POST", "/api/backup_config/get"), 0u);
}

TEST_F(BackupJobCommandsTest, AnArgumentThatDoesNotReadIsRefusedBeforeTheStartLine) {
  ready();
  log::ScopedCapture log;
  // An id that is not a UUID, a request without config_id, and no request at all.
  for (std::string args : {R"({"request":{"config_id":"documents"}})", R"({"request":{"id":"x"}})", "{}"}) {
    auto out = shell->invoke("start_backup_command", args);
    ASSERT_TRUE(out.rejection_text()) << out.json;
  }
  EXPECT_FALSE(log.contains("Starting backup"));
}

TEST_F(BackupJobCommandsTest, ABackupAnswersNullAtOnceAndReportsToCompletedThroughEvents) {
  ready();
  src.write("a.txt", "alpha");
  src.write("sub/b.txt", "bravo!");
  auto out = shell->invoke("start_backup_command", start_args(config));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.json, "null");
  // The null reply says no more than that the job was started. Events, job records and file
  // versions can be checked only after it has ended.
  wait_for_jobs();

  auto records = progress();
  auto names = kinds(records);
  ASSERT_FALSE(names.empty());
  // The ends of the sequence are fixed: loading the configuration comes first, and cleanup comes
  // last, after the Completed record checked below.
  EXPECT_EQ(names.front(), "ConfigLoaded");
  EXPECT_EQ(names.back(), "CleanupCompleted");
  auto done = records_of<BackupResult::Completed>(records);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].total_files, 2u);
  // The 5 bytes of alpha and the 6 of bravo! make 11.
  EXPECT_EQ(done[0].total_bytes, 11u);

  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].status, "completed");
  for (const auto& v : service.file_versions(user_id)) EXPECT_EQ(v.status.name, "VerifiedOnRemoteStorage");
  // Gives the loop above its meaning, as a loop over no versions would pass without checking
  // anything.
  EXPECT_EQ(service.file_versions(user_id).size(), 2u);
}

TEST_F(BackupJobCommandsTest, AConfigurationThatDoesNotExistAnswersNullThenFails) {
  ready();
  // The id is well formed but unknown. The command does not look it up before answering, so the
  // job itself finds out and sends Failed as its one event.
  EXPECT_EQ(shell->invoke("start_backup_command", start_args(Uuid::new_v4())).json, "null");
  wait_for_jobs();
  auto names = kinds(progress());
  EXPECT_EQ(names, std::vector<std::string>{"Failed"});
}

TEST_F(BackupJobCommandsTest, B6ASecondStartOfARunningConfigurationAnswersNullAndThatJobFails) {
  ready();
  src.write("a.txt", "alpha");
  // Holds the first job at its request for the configuration, so it is certainly still running
  // when the second start arrives.
  std::promise<void> release;
  service.http().add_fault("POST", "/api/backup_config/get",
                           {.kind = Fault::Kind::Hold, .release = release.get_future().share()});
  EXPECT_EQ(shell->invoke("start_backup_command", start_args(config)).json, "null");
  // Waits up to 5 seconds, 500 rounds of 10 ms, for the first job to reach the held request.
  // Starting the second one sooner would leave open which of the two counts as running.
  for (int i = 0; i < 500 && service.http().count("POST", "/api/backup_config/get") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shell->invoke("start_backup_command", start_args(config)).json, "null");
  // The first job cannot report while it is held, so the one event here must come from the second
  // job.
  ASSERT_TRUE(shell->events().wait_for("backup-progress", 1));
  auto first = progress();
  ASSERT_EQ(kinds(first), std::vector<std::string>{"Failed"});
  EXPECT_NE(first[0].as<BackupResult::Failed>().reason.find("A backup of this configuration is already running"),
            std::string::npos);
  release.set_value();
  wait_for_jobs();
  EXPECT_EQ(kinds(progress()).back(), "CleanupCompleted");
  // One record at the service shows that the refused start never created a job there and left the
  // running one undisturbed.
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].status, "completed");
}

// With the window gone nothing can be emitted: the forwarder says so once and stops, and
// the job still runs to its end at the service.
TEST_F(BackupJobCommandsTest, WithTheWindowGoneTheJobStillCompletes) {
  ready();
  // Forty files give the job plenty to report, so a forwarder that kept trying would log its error
  // many times. The lengths run from 100 to 139 bytes, so no two files have the same content.
  for (int i = 0; i < 40; ++i) src.write("f" + std::to_string(i) + ".txt", std::string(100 + i, 'x'));
  shell->events().failures().fail_always("the window is gone");
  log::ScopedCapture log;
  EXPECT_EQ(shell->invoke("start_backup_command", start_args(config)).json, "null");
  wait_for_jobs();
  EXPECT_TRUE(shell->events().events().empty());
  auto text = log.text();
  const std::string line = "[desktop_lib::commands][ERROR] Failed to emit backup event: the window is gone";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and the last occurrence are at the same position, so the line was logged exactly
  // once.
  EXPECT_EQ(text.find(line), text.rfind(line));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].status, "completed");
  EXPECT_EQ(service.file_versions(user_id).size(), 40u);
}

TEST_F(BackupJobCommandsTest, TheDetailDecryptsEveryFilePathOfABackup) {
  ready();
  src.write("a.txt", "alpha");
  src.write("sub/b.txt", "bravo!");
  shell->invoke("start_backup_command", start_args(config));
  wait_for_jobs();
  const std::string id = jobs().at(0).id;
  auto detail = reply_as<api::DecryptedBackupJobDetailResponse>(
      shell->invoke("get_backup_job_detail", R"({"request":{"id":")" + id + "\"}}"));
  std::vector<std::string> paths;
  for (const auto& f : detail.job.files) {
    paths.push_back(f.file_path);
    EXPECT_EQ(f.status, "completed");
  }
  // The order of files in the reply is not part of what is tested, so the paths are sorted before
  // comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(src / "a.txt").string(), (src / "sub/b.txt").string()}));
  EXPECT_EQ(detail.job.status, "completed");
  EXPECT_EQ(detail.job.original_bytes, 11);
}

TEST_F(BackupJobCommandsTest, TheDetailAsksTheServiceBeforeItLooksAtTheKeys) {
  ready();
  // Seeded directly at the service, so the job exists without a backup having run and has no
  // files.
  const std::string job = service.seed_backup_job(
      user_id, {.backup_config_id = config.to_string(), .status = "completed", .started_at = service.now()});
  app().state.keys->clear();
  expect_rejected(shell->invoke("get_backup_job_detail", R"({"request":{"id":")" + job + "\"}}"), "internal",
                  "Encryption not unlocked.");
  // One request in spite of the locked keys shows that the service was asked first and the keys
  // were checked afterwards.
  EXPECT_EQ(service.http().count("POST", "/api/backup_job/detail"), 1u);
  // The keys are still locked here, yet an unknown job answers not_found and not the unlock
  // message, because the service's error comes back before the keys matter.
  auto unknown = shell->invoke("get_backup_job_detail", R"({"request":{"id":")" + Uuid::new_v4().to_string() + "\"}}");
  ASSERT_TRUE(unknown.command_error()) << unknown.json;
  EXPECT_EQ(unknown.command_error()->code(), "not_found");
  EXPECT_TRUE(unknown.command_error()->message().starts_with("The requested ")) << unknown.json;

  unlock();
  // With the keys back, the same job reads, and having no files gives an empty list, not null.
  auto empty = shell->invoke("get_backup_job_detail", R"({"request":{"id":")" + job + "\"}}");
  EXPECT_NE(empty.json.find(R"("files":[])"), std::string::npos) << empty.json;
}

TEST_F(BackupJobCommandsTest, ReportsWithoutAJobAnswerNullJobs) {
  ready();
  // Having no job is a normal answer with a null field, not a not_found error.
  EXPECT_EQ(shell->invoke("get_latest_backup_job").json, R"({"job":null})");
  EXPECT_EQ(
      shell->invoke("get_resumable_job_for_config", R"({"request":{"backup_config_id":")" + config.to_string() + "\"}}")
          .json,
      R"({"job":null})");
  auto page = reply_as<api::ListBackupJobsResponse>(
      shell->invoke("list_backup_jobs", R"({"request":{"page":1,"page_size":10}})"));
  EXPECT_TRUE(page.jobs.empty());
  EXPECT_EQ(page.total_count, 0);
}

TEST_F(BackupJobCommandsTest, ThePageGoesToTheServiceUnchanged) {
  ready();
  // The numbers are kept as text so that the expected body can be compared character by character.
  // Zero and negative values must arrive as given, without being raised to a valid page or size.
  for (auto [page, size] : std::vector<std::pair<std::string, std::string>>{{"-1", "0"}, {"0", "-5"}, {"3", "10"}}) {
    SCOPED_TRACE(page + "/" + size);
    service.http().clear_log();
    auto out = shell->invoke("list_backup_jobs", R"({"request":{"page":)" + page + R"(,"page_size":)" + size + "}}");
    auto sent = service.http().requests_to("POST", "/api/backup_job/list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"page":)" + page + R"(,"page_size":)" + size + "}");
    // What the service makes of it comes back: a page or its validation error.
    if (!out.ok) {
      EXPECT_EQ(out.command_error().value().code(), "validation") << out.json;
    }
  }
}

TEST_F(BackupJobCommandsTest, StaleJobsAreAbandonedAndTheCountIsLoggedEvenWhenZero) {
  ready();
  log::ScopedCapture log;
  // Nothing has been seeded yet, so this run finds no job and must still log its count.
  EXPECT_EQ(shell->invoke("abandon_stale_backup_jobs").json, R"({"count":0})");
  EXPECT_TRUE(log.contains("[desktop_lib::commands][INFO] Abandoned 0 stale backup job(s)"));

  // The limit is 60 seconds and the job below started two hours ago, so it is stale by a wide
  // margin.
  service.set_stale_job_after(std::chrono::seconds(60));
  service.seed_backup_job(
      user_id, {.backup_config_id = config.to_string(), .started_at = service.now() - std::chrono::hours(2)});
  auto resumable = reply_as<api::GetResumableBackupJobResponse>(shell->invoke(
      "get_resumable_job_for_config", R"({"request":{"backup_config_id":")" + config.to_string() + "\"}}"));
  // Being past the limit does not change a job by itself: until the command below runs, the
  // service still reports it as running and offers it for resuming.
  ASSERT_TRUE(resumable.job);
  EXPECT_EQ(resumable.job->job.status, "running");
  EXPECT_EQ(shell->invoke("abandon_stale_backup_jobs").json, R"({"count":1})");
  EXPECT_TRUE(log.contains("Abandoned 1 stale backup job(s)"));
  EXPECT_EQ(jobs().at(0).status, "abandoned");
}

TEST_F(BackupJobCommandsTest, DashboardStatsAnswerEveryCounterAndLogTheMainFigures) {
  ready();
  log::ScopedCapture log;
  // The fixture's own configuration is the one active entry. Every other counter must appear as an
  // explicit zero.
  EXPECT_EQ(shell->invoke("get_dashboard_stats").json,
            R"({"total_files_protected":0,"total_original_bytes":0,"total_uploaded_bytes":0,)"
            R"("total_deduplicated_bytes":0,"active_backup_configs":1,"total_backup_jobs":0,"total_restore_jobs":0})");
  EXPECT_TRUE(
      log.contains("[vaultmere_core::applications::dashboard::application][DEBUG] Dashboard stats fetched "
                   "files_protected=0 uploaded_bytes=0 backup_jobs=0 restore_jobs=0"));
}

// The preview is the forecast of the next backup: what it counts as included is what the
// backup then finds to do, links to folders and files included.
TEST_F(BackupJobCommandsTest, ThePreviewPredictsTheFirstBackupsCandidates) {
  ready();
  TempDir outside;
  // These files are outside the source folder and can be reached only through the link made below,
  // so they count only if links to folders are followed.
  outside.write("photos/p1.jpg", std::string(1000, 'p'));
  outside.write("photos/2024/p2.jpg", std::string(2000, 'q'));
  std::filesystem::create_symlink(outside.path() / "photos", src.path() / "photos");
  // The link is made before its target is written, which is allowed; notes.md exists by the time
  // anything walks the folder.
  std::filesystem::create_symlink(src.path() / "notes.md", src.path() / "notes-link.md");
  src.write("keep/a.txt", "alpha");
  src.write("keep/build.txt", "not the folder");
  src.write("build/out.o", std::string(300, 'o'));
  src.write("sub/build/deep/x.o", std::string(70, 'x'));
  src.write("notes.md", "notes!");
  // The rule matches a whole name at any depth. It excludes everything below build and sub/build,
  // while keep/build.txt stays because its name is longer.
  const std::string rules =
      R"({"entries":[{"kind":"Custom","data":{"id":"r","enabled":true,"kind":"FileOrFolderName","value":"build"}}]})";
  auto preview = reply_as<api::PreviewBackupExclusionsResponse>(
      shell->invoke("preview_backup_exclusions", R"({"request":{"source_directory":")" + src.path().string() +
                                                     R"(","exclusions":)" + rules + R"(,"sample_limit":10}})"));
  // The excluded files are build/out.o and sub/build/deep/x.o.
  EXPECT_EQ(preview.excluded_files, 2u);
  // The backup takes its rules from the stored configuration, not from the preview's request.
  // Without this step it would also find the two build files and the figures would differ.
  ASSERT_TRUE(shell
                  ->invoke("update_backup_exclusions",
                           R"({"id":")" + config.to_string() + R"(","exclusion_config":)" + rules + "}")
                  .ok);
  ASSERT_EQ(shell->invoke("start_backup_command", start_args(config)).json, "null");
  wait_for_jobs();
  auto found = records_of<BackupResult::CandidatesFound>(progress());
  ASSERT_EQ(found.size(), 1u);
  // Compared with the preview's own figures, since the agreement of the two walks is what the test
  // is for.
  EXPECT_EQ(found[0].total_files, preview.included_files);
  EXPECT_EQ(found[0].total_bytes, preview.included_bytes);
  // The six are keep/a.txt, keep/build.txt, notes.md, notes-link.md and the two photos behind the
  // folder link. A fixed number is needed as well, because two walks that both missed the links
  // would still agree.
  EXPECT_EQ(preview.included_files, 6u);
}

}  // namespace
}  // namespace vm::test
