// The two progress forwarders on their own: what they emit, what they log, and where they
// stop.
#include <gtest/gtest.h>

#include <thread>

#include "commands/jobs/progress_forwarders.h"
#include "log/log.h"
#include "program/headless/headless_shell.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

using api::BackupResult;
using api::RestoreResult;

// The folder is declared before the shell because the shell is built with its path. Members are
// destroyed in reverse order, so the folder also outlasts the shell.
class ProgressForwardersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(shell.set_up()); }
  test::TempDir dir;
  HeadlessShell shell{{.data_dir = dir.path()}};
};

// Builds the records anew on each call, so a test can send one set and compare the events with
// another. Failed stands before Completed to show that the forwarder treats neither as the end.
std::vector<RestoreResult> five_restore_records() {
  return {{RestoreResult::ConfigLoaded{}},
          {RestoreResult::FileStarted{"/a", 3, 1}},
          {RestoreResult::FileCompleted{"/a", 1, 3}},
          {RestoreResult::Failed{"disk full", std::nullopt}},
          {RestoreResult::Completed{3, 1024}}};
}

std::vector<BackupResult> five_backup_records() {
  return {{BackupResult::ConfigLoaded{}},
          {BackupResult::CandidatesFound{1, 3}},
          {BackupResult::FileStarted{"/a", 3, 1}},
          {BackupResult::FileCompleted{"/a", 1, 3, 0}},
          {BackupResult::Completed{1, 3, 3, 0}}};
}

TEST_F(ProgressForwardersTest, EveryQueuedRecordIsEmittedInOrderBeforeTheForwarderEnds) {
  {
    Channel<RestoreResult> queue(32);
    // Nobody receives yet, so the queue must have room for all five records; with 32 places no
    // send has to wait for a receiver.
    for (auto& r : five_restore_records()) ASSERT_TRUE(queue.sender.send(r));
    // Dropping the sender closes the queue. The forwarder runs on this same thread, so without
    // this step it would wait for a sixth record and the test would hang.
    queue.sender = {};  // the job ends with its records still queued
    forward_restore_progress(shell.shell(), std::move(queue.receiver));
  }
  {
    Channel<BackupResult> queue(32);
    for (auto& r : five_backup_records()) ASSERT_TRUE(queue.sender.send(r));
    queue.sender = {};
    forward_backup_progress(shell.shell(), std::move(queue.receiver));
  }
  auto restores = shell.events().events("restore-progress");
  ASSERT_EQ(restores.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(restores[i].payload_json, json::to_json(five_restore_records()[i]));
  auto backups = shell.events().events("backup-progress");
  ASSERT_EQ(backups.size(), 5u);
  // Spelled out as text, where the restore records are compared through the same serializer that
  // made them. This pins the field names the window reads.
  EXPECT_EQ(backups[4].payload_json,
            R"({"Completed":{"total_files":1,"total_bytes":3,"uploaded_bytes":3,"deduplicated_bytes":0}})");
}

TEST_F(ProgressForwardersTest, AJobThatSendsNothingEmitsNothing) {
  Channel<BackupResult> queue(32);
  queue.sender = {};
  forward_backup_progress(shell.shell(), std::move(queue.receiver));
  EXPECT_TRUE(shell.events().events().empty());
}

TEST_F(ProgressForwardersTest, TheRestoreForwarderLogsTheOutcomeBeforeItsEventAndKeepsReceiving) {
  Channel<RestoreResult> queue(32);
  log::ScopedCapture log;
  // Runs on its own thread because the queue stays open while the test looks at what has been
  // emitted so far.
  std::thread forwarder([&] { forward_restore_progress(shell.shell(), std::move(queue.receiver)); });
  ASSERT_TRUE(queue.sender.send({RestoreResult::Completed{3, 1024}}));
  ASSERT_TRUE(shell.events().wait_for("restore-progress", 1));
  // Checked as soon as the event has arrived, without waiting for the log. It can hold reliably
  // because the forwarder writes the line before it emits the event.
  EXPECT_TRUE(log.contains("[desktop_lib::commands][INFO] Restore completed total_files=3 total_bytes=1024"));
  // Not the end: the forwarder waits for the queue to close.
  ASSERT_TRUE(queue.sender.send({RestoreResult::Failed{"gone", std::nullopt}}));
  ASSERT_TRUE(queue.sender.send({RestoreResult::Failed{"bad \"chunk\"", std::string("/a/b.txt")}}));
  // The count covers the whole test: one Completed and two Failed.
  ASSERT_TRUE(shell.events().wait_for("restore-progress", 3));
  // Has to come before the join, since the forwarder ends when the queue closes and the join would
  // otherwise never return.
  queue.sender = {};
  forwarder.join();
  EXPECT_TRUE(log.contains("[desktop_lib::commands][ERROR] Restore failed file_path=None reason=gone"));
  EXPECT_TRUE(log.contains(R"(Restore failed file_path=Some("/a/b.txt") reason=bad "chunk")"));
}

// The path is logged in quotes with its line feed and tab written as \n and \t, so a file name
// cannot split the entry or start a line that looks like another one.
TEST_F(ProgressForwardersTest, AFailedPathWithALineFeedIsLoggedOnOneLine) {
  Channel<RestoreResult> queue(32);
  log::ScopedCapture log;
  ASSERT_TRUE(queue.sender.send({RestoreResult::Failed{"x", std::string("/a/new\nline\t.txt")}}));
  queue.sender = {};
  forward_restore_progress(shell.shell(), std::move(queue.receiver));
  EXPECT_TRUE(log.contains(R"(Restore failed file_path=Some("/a/new\nline\t.txt") reason=x)"));
}

// An emit that fails ends the forwarder at once: the job's later sends fail, nothing more
// reaches the window, and the failure is logged once.
template <class Record, class Forward>
void expect_first_failed_emit_ends(HeadlessShell& shell, const std::string& event, const std::string& word,
                                   const std::vector<Record>& records, Forward forward) {
  // The records must hold at least three entries: the first is emitted, the second meets the
  // failure, and the third shows that the queue is closed to the job.
  SCOPED_TRACE(event);
  log::ScopedCapture log;
  Channel<Record> queue(32);
  ASSERT_TRUE(queue.sender.send(records[0]));
  std::thread forwarder([&] { forward(shell.shell(), std::move(queue.receiver)); });
  // The failure may be armed only after the first event is out. Armed earlier, it could hit the
  // first record, and the count of one event below would fail.
  ASSERT_TRUE(shell.events().wait_for(event, 1));
  shell.events().failures().fail_next("webview closed");
  ASSERT_TRUE(queue.sender.send(records[1]));
  // Returns although the sender is still alive, which proves that the failed emit ended the
  // forwarder and not a closed queue.
  forwarder.join();
  // The receiver was moved into the forwarder and is gone with it, so the send fails and the job
  // can tell that nobody listens.
  EXPECT_FALSE(queue.sender.send(records[2]));
  EXPECT_EQ(shell.events().events(event).size(), 1u);
  const std::string line = "[desktop_lib::commands][ERROR] Failed to emit " + word + " event: webview closed";
  EXPECT_TRUE(log.contains(line));
  // The first and the last place of the line are the same, so it stands in the log once. The check
  // above is needed too: with no line at all both searches would return npos and be equal.
  EXPECT_EQ(log.text().find(line), log.text().rfind(line));
}

TEST_F(ProgressForwardersTest, C10TheFirstFailedEmitEndsEitherForwarder) {
  expect_first_failed_emit_ends(shell, "backup-progress", "backup", five_backup_records(), forward_backup_progress);
  expect_first_failed_emit_ends(shell, "restore-progress", "restore", five_restore_records(), forward_restore_progress);
}

}  // namespace
}  // namespace vm::desktop
