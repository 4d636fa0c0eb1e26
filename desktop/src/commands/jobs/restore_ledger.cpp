/*
 * Keeps a list of open restore jobs under one key of a store file. Each change goes through
 * change_ledger, which takes the turn, opens the store, reads the list, lets the given function
 * edit it and saves only when that function returns true. Opening a job adds an entry, closing
 * removes it by job id, and the pass at sign-in removes the entries the service has ended or
 * already settled.
 */
#include "commands/jobs/restore_ledger.h"

#include <mutex>
#include <vector>

#include "api_types/restore_job.h"
#include "log/log.h"

namespace vm::desktop {

struct OpenRestoreJob {
  Uuid job_id;
  Uuid user_id;
  bool operator==(const OpenRestoreJob&) const = default;
};
VM_JSON_RECORD(OpenRestoreJob, field("job_id", &Self::job_id), field("user_id", &Self::user_id))

namespace {

constexpr std::string_view kRestoreLedgerLog = "desktop_lib::commands";
constexpr std::string_view kOpenJobsKey = "open";

// One change of the file at a time: a read, the change, the save.
std::mutex& ledger_turn() {
  static std::mutex turn;
  return turn;
}

std::vector<OpenRestoreJob> read_open(KeyValueStore& store) {
  auto value = store.get(kOpenJobsKey);
  if (!value) return {};
  // A value that does not read as a list of these records counts as an empty list, so the next
  // change that saves writes a new list over it.
  return json::from_value<std::vector<OpenRestoreJob>>(*value).value_or(std::vector<OpenRestoreJob>{});
}

void write_open(KeyValueStore& store, const std::vector<OpenRestoreJob>& jobs) {
  store.set(kOpenJobsKey, json::to_value(jobs));
  if (auto saved = store.save(); !saved)
    log::error(kRestoreLedgerLog, "Failed to save the open restore jobs: " + saved.error());
}

template <class Change>
void change_ledger(const Shell& shell, Change change) {
  // Held until the change is saved, so the service calls made by end_interrupted_restores run
  // inside the turn too, and a job opened or closed meanwhile waits for them.
  std::lock_guard turn(ledger_turn());
  auto store = shell.stores->open(kRestoreJobsStore);
  if (!store) {
    log::error(kRestoreLedgerLog, "Failed to open the open restore jobs: " + store.error());
    return;
  }
  auto jobs = read_open(**store);
  if (change(jobs)) write_open(**store, jobs);
}

}  // namespace

void restore_job_opened(const Shell& shell, const Uuid& job_id, const Uuid& user_id) {
  change_ledger(shell, [&](std::vector<OpenRestoreJob>& jobs) {
    jobs.push_back({job_id, user_id});
    return true;
  });
}

void restore_job_closed(const Shell& shell, const Uuid& job_id) {
  change_ledger(shell, [&](std::vector<OpenRestoreJob>& jobs) {
    // An id that is not in the list erases nothing, which gives false and leaves the file
    // unwritten.
    return std::erase_if(jobs, [&](const OpenRestoreJob& j) { return j.job_id == job_id; }) > 0;
  });
}

void end_interrupted_restores(const App& app, const Uuid& user_id) {
  change_ledger(app.shell, [&](std::vector<OpenRestoreJob>& jobs) {
    const auto before = jobs.size();
    // The test has an effect of its own: erase_if runs it once per entry, so each job of the user
    // gets one completion call per pass.
    std::erase_if(jobs, [&](const OpenRestoreJob& j) {
      if (j.user_id != user_id) return false;
      auto ended = app.state.services->restore_job_api.complete(
          {j.job_id, std::string(api::restore_status::kFailed), std::string(kRestoreInterruptedText)});
      if (ended) {
        log::info(kRestoreLedgerLog, "Ended an interrupted restore job", {{"job_id", j.job_id.to_string()}});
        return true;
      }
      // A job the service has already closed, or no longer knows, is not open any more.
      const auto& why = ended.error();
      // A transport failure or another kind of answer keeps the entry, since the job may still be
      // open at the service.
      bool settled =
          why.kind() == ApiClientError::Kind::Api && (why.api_error().kind == api::ApiError::Kind::Validation ||
                                                      why.api_error().kind == api::ApiError::Kind::NotFound);
      if (!settled)
        log::warn(kRestoreLedgerLog, "Failed to end an interrupted restore job: " + why.to_string(),
                  {{"job_id", j.job_id.to_string()}});
      return settled;
    });
    return jobs.size() != before;
  });
}

}  // namespace vm::desktop
