#pragma once
// The jobs of the signed-in session: the backups and restores the window started (with how
// far each has come, for a page loaded while they run) and whatever else runs jobs with the
// session's tokens (the tray's passes). Each is entered when it starts and left when its
// progress queue has closed. The session's stop token is handed to every one of them:
// ending the session stops them all and waits until they have ended, so that each has
// recorded its end at the service before the tokens go. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

#include "api_types/backup.h"
#include "api_types/restore.h"
#include "api_types/session.h"
#include "api_types/uuid.h"

namespace vm::desktop {

class SessionJobs {
 public:
  // Held by a job for as long as it runs; leaving it ends the entry.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    ~Entry();
    std::stop_token stop_token() const { return stop_; }
    bool entered() const { return jobs_ != nullptr; }
    void follow(const api::BackupResult& record);
    void follow(const api::RestoreResult& record);

   private:
    friend class SessionJobs;
    Entry(SessionJobs* jobs, std::uint64_t id, std::stop_token stop) : jobs_(jobs), id_(id), stop_(std::move(stop)) {}
    SessionJobs* jobs_ = nullptr;
    std::uint64_t id_ = 0;
    std::stop_token stop_;
  };

  // The session's stop token, for jobs that outlive no entry of their own (the scheduler's).
  std::stop_token stop_token() const;

  Entry begin_backup(const Uuid& config_id);
  Entry begin_restore(const Uuid& config_id);
  // A pass over several jobs that shows no progress of its own (the tray's).
  Entry begin_other();

  // The window's backup and restore under way (the latest started of each kind).
  std::optional<api::RunningBackup> running_backup() const;
  std::optional<api::RunningRestore> running_restore() const;
  std::size_t running() const;

  // Stops every job of the session. Then `wait_ended` returns once they have all ended,
  // and a new session begins with a new stop token.
  void stop_all();
  void wait_ended();

 private:
  struct Job {
    std::optional<api::RunningBackup> backup;
    std::optional<api::RunningRestore> restore;
  };
  Entry begin(Job job);
  void end(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::stop_source stop_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Job> jobs_;
};

}  // namespace vm::desktop
