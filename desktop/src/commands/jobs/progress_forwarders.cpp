/*
 * Drains a job's queue on the calling thread and turns its records into window events. The plain
 * forwarders are the session ones called with an empty entry, so both kinds share one loop for
 * backups and one for restores: receive, follow, log the outcome of a restore, emit. A loop ends
 * when the queue closes or an emit fails; after a failure the records of a session's job are still
 * followed, but no longer logged or emitted.
 */
#include "commands/jobs/progress_forwarders.h"

#include <string>

#include "api_types/debug_quoted.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kProgressForwardersLog = "desktop_lib::commands";

// Some("...") or None, as the failed record's path appears in the log.
std::string debug_path(const std::optional<std::string>& path) {
  if (!path) return "None";
  return "Some(" + debug_quoted(*path) + ")";
}

// A record that is neither completed nor failed matches no branch and leaves no log line.
void log_restore_outcome(const api::RestoreResult& record) {
  if (const auto* done = record.as<api::RestoreResult::Completed>()) {
    log::info(kProgressForwardersLog, "Restore completed",
              {{"total_files", std::to_string(done->total_files)}, {"total_bytes", std::to_string(done->total_bytes)}});
  } else if (const auto* failed = record.as<api::RestoreResult::Failed>()) {
    log::error(kProgressForwardersLog, "Restore failed",
               {{"file_path", debug_path(failed->file_path)}, {"reason", failed->reason}});
  }
}

}  // namespace

// After a failed emit the job's records are still followed to its end: the session waits
// for it, and a page loaded later asks how far it has come.
template <class Record>
void follow_to_end(Receiver<Record>& progress, SessionJobs::Entry& job) {
  // An empty entry has nothing to follow, so the forwarder returns at once and drops its receiver.
  if (!job.entered()) return;
  while (auto record = progress.receive()) job.follow(*record);
}

void forward_backup_progress(const Shell& shell, Receiver<api::BackupResult> progress) {
  forward_session_backup(shell, std::move(progress), {});
}

void forward_restore_progress(const Shell& shell, Receiver<api::RestoreResult> progress) {
  forward_session_restore(shell, std::move(progress), {});
}

void forward_session_backup(const Shell& shell, Receiver<api::BackupResult> progress, SessionJobs::Entry job) {
  while (auto record = progress.receive()) {
    // Followed before the emit, so that the record whose emit fails still counts for the session.
    job.follow(*record);
    if (auto sent = emit_event(*shell.events, "backup-progress", *record); !sent) {
      log::error(kProgressForwardersLog, "Failed to emit backup event: " + sent.error());
      return follow_to_end(progress, job);
    }
  }
}

void forward_session_restore(const Shell& shell, Receiver<api::RestoreResult> progress, SessionJobs::Entry job) {
  while (auto record = progress.receive()) {
    job.follow(*record);
    log_restore_outcome(*record);
    if (auto sent = emit_event(*shell.events, "restore-progress", *record); !sent) {
      log::error(kProgressForwardersLog, "Failed to emit restore event: " + sent.error());
      return follow_to_end(progress, job);
    }
  }
}

}  // namespace vm::desktop
