#pragma once
// How the tasks of backup and restore jobs run (a job, and each file of one): detached, on
// threads the process counts (runtime/detached.h), feeding a queue that is the only sign of
// their end. Whoever sees that end may rely on the task holding nothing any more: its keys
// wiped, its services, storages and lease released. And how a job that failed says so.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/api/http_remote_storage_api.h"
#include "api_types/uuid.h"
#include "base/storage_error.h"
#include "domain/crypto_thread.h"
#include "runtime/channel.h"
#include "runtime/detached.h"

namespace vm {

// Starts `task` on a detached thread and returns at once. The task is called with the
// sending end of its queue; once it returns, the task and everything it captured go, then
// the queue closes, and last the thread's crypto state ends.
template <class Report, class Task>
void start_job_task(Sender<Report> reports, Task task) {
  spawn_detached([reports = std::move(reports), task = std::optional<Task>(std::move(task))]() mutable {
    (*task)(reports);
    task.reset();
    { Sender<Report> last = std::move(reports); }
    end_thread_crypto_state();
  });
}

// What a job's failure is logged as: the job's log target, the failure's own line and the
// line for a Failed record that nobody took.
struct JobFailureLog {
  std::string_view target;
  std::string_view failed;
  std::string_view channel_closed;
};

// The end of a job that failed with `error`: the failure logged with the configuration; a
// storage whose sign-in lapsed marked AuthTokenExpired at the service (before the Failed
// record goes, so that whoever sees it finds the storage marked); then `send_failed` with
// the error's text, logged when the record was not taken.
void report_job_failure(const JobFailureLog& lines, const Uuid& config_id, const StorageError& error,
                        const HttpRemoteStorageApi& storages,
                        const std::function<bool(std::string reason)>& send_failed);

}  // namespace vm
