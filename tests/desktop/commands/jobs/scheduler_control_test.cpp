/*
 * Starts and stops the auto-backup scheduler through its control functions and watches it from
 * outside, by its running flag, its log lines and the events that reach the window. A start needs
 * a registered device, a readable machine id and derived keys that belong to the key it is given;
 * a refused start also ends the loop that ran before. The loop and the event forwarder work on
 * other threads, so the tests wait for an event or a log count before they judge what was
 * announced.
 */
#include "commands/jobs/scheduler_control.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/log.h"
#include "support/desktop/headless_app.h"

namespace vm::desktop {
namespace {

// Compares target and message in full. The command layer and the loop both write "Auto-backup
// scheduler stopped", and the target is what tells them apart.
std::size_t count(const log::CaptureSink& sink, std::string_view target, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.target == target && r.message == message) ++n;
  return n;
}

constexpr std::string_view kCommands = "desktop_lib::commands";
constexpr std::string_view kLoop = "vaultmere_core::applications::backup::scheduler";

class SchedulerControlTest : public test::HeadlessAppTest {};

TEST_F(SchedulerControlTest, StartsAndAnnouncesTheNextRunThroughTheWindowEvent) {
  sign_in();
  SecretKey dek = unlock();
  register_device();
  log::ScopedCapture capture;
  ASSERT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 240}));
  EXPECT_TRUE(app().state.scheduler->running());
  ASSERT_TRUE(shell->events().wait_for("scheduler-event", 1));
  auto first = shell->events().events("scheduler-event")[0].payload_json;
  // Just the start is compared, because the timestamp depends on when the test runs.
  EXPECT_TRUE(first.starts_with(R"({"type":"NextBackupAt","timestamp":")")) << first;
  EXPECT_TRUE(capture.contains("[desktop_lib::commands][INFO] Auto-backup scheduler started (interval: 240 min)"));

  stop_auto_backup_scheduler(app());
  EXPECT_FALSE(app().state.scheduler->running());
  EXPECT_EQ(count(capture.sink(), kCommands, "Auto-backup scheduler stopped"), 1u);
  // The loop's own line is there as soon as the stop has returned, so the stop waits for the loop
  // to end and does not merely ask it to.
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), 1u);
  // A second stop has nothing to stop and says nothing.
  stop_auto_backup_scheduler(app());
  EXPECT_EQ(count(capture.sink(), kCommands, "Auto-backup scheduler stopped"), 1u);
}

TEST_F(SchedulerControlTest, ARefusedStartLeavesNoLoopRunning) {
  sign_in();
  struct Case {
    std::string what;
    bool device;
    bool machine_id;
    bool other_key;
    std::string refusal;
  };
  std::vector<Case> cases = {
      {"no device", false, true, false, "Device not registered for scheduler."},
      {"no machine id", true, false, false, "Failed to read machine id: unreadable"},
      {"another key unlocked since", true, true, true, "Derived keys not available for scheduler."},
  };
  Uuid device = register_device();
  for (const auto& c : cases) {
    SecretKey dek = unlock();
    // Puts the device back, since the first case takes it away and the later ones need it for
    // their successful start.
    app().state.device_id->set(device);
    // Each case starts a loop that works before the refused start. Without it, the check that
    // nothing runs afterwards would hold even if a refusal left the old loop alone.
    ASSERT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 60})) << c.what;
    if (!c.device) app().state.device_id->set(std::nullopt);
    if (!c.machine_id) shell->machine_id().failures().fail_next("Failed to read machine id: unreadable");
    // Unlocks a new key after dek was taken, so the derived keys in the state no longer belong to
    // the key passed to the start.
    if (c.other_key) unlock();
    auto started = start_auto_backup_scheduler(app(), dek, {true, 60});
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), CommandError::internal(c.refusal)) << c.what;
    EXPECT_FALSE(app().state.scheduler->running()) << c.what;
  }
  // With no keys at all the refusal has the same text as with another key, and it is logged at
  // DEBUG as an expected state.
  app().state.keys->clear();
  log::ScopedCapture capture;
  auto started = start_auto_backup_scheduler(app(), generate_key(), {true, 60});
  EXPECT_EQ(started.error(), CommandError::internal("Derived keys not available for scheduler."));
  EXPECT_TRUE(capture.contains("[DEBUG] Command skipped (expected state)"));
}

TEST_F(SchedulerControlTest, OverlappingStartsLeaveExactlyOneLoop) {
  sign_in();
  SecretKey dek = unlock();
  register_device();
  log::ScopedCapture capture;
  constexpr int kStarts = 6;
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarts; ++i)
    starters.emplace_back([&] { EXPECT_TRUE(start_auto_backup_scheduler(app(), dek, {true, 60})); });
  for (auto& t : starters) t.join();
  // The last loop announces itself on its own thread, maybe after its start returned.
  for (int i = 0; i < 2000 && count(capture.sink(), kLoop, "Auto-backup scheduler started") < kStarts; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // All six starts run a loop, one after the other: each later one stops the loop before it, which
  // gives five stops. The stop at the end brings them to six.
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler started"), kStarts);
  EXPECT_TRUE(app().state.scheduler->running());
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), kStarts - 1);
  stop_auto_backup_scheduler(app());
  EXPECT_EQ(count(capture.sink(), kLoop, "Auto-backup scheduler stopped"), kStarts);
}

TEST_F(SchedulerControlTest, AFailedEmitEndsTheForwarder) {
  // Armed before the forwarder runs, so the very first of the three queued events fails. The other
  // two must not be emitted after it, and the window's event list stays empty.
  shell->events().failures().fail_next("window gone");
  Channel<api::SchedulerEvent> queue(4);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue.sender.send({api::SchedulerEvent::NextBackupAt{"2025-01-01T00:00:00+00:00"}}));
  log::ScopedCapture capture;
  std::thread forwarder([&] { forward_scheduler_events(app().shell, std::move(queue.receiver)); });
  forwarder.join();  // ends at the failure, with the queue still open
  EXPECT_TRUE(capture.contains("[desktop_lib::commands][ERROR] Failed to emit scheduler event: window gone"));
  EXPECT_TRUE(shell->events().events().empty());
  // The forwarder took the receiver with it when it ended, so a sender finds the queue closed
  // instead of filling it.
  EXPECT_FALSE(queue.sender.send({api::SchedulerEvent::NextBackupAt{"later"}}));
}

}  // namespace
}  // namespace vm::desktop
