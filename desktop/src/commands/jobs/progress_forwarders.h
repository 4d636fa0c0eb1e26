#pragma once
// The forwarders of a job's progress to the window: every record the job sends is emitted,
// in order, as "backup-progress" or "restore-progress" until the job's queue closes. The
// first emit that fails ends the forwarder (logged once at Error); the job's later records
// are then dropped as for any closed queue, and the job still runs to its end.
#include "api_types/backup.h"
#include "api_types/restore.h"
#include "models/session_jobs.h"
#include "runtime/channel.h"
#include "shell/shell.h"

namespace vm::desktop {

void forward_backup_progress(const Shell& shell, Receiver<api::BackupResult> progress);

// Also logs "Restore completed" (total_files, total_bytes) at Info and "Restore failed"
// (file_path, reason) at Error before emitting those records.
void forward_restore_progress(const Shell& shell, Receiver<api::RestoreResult> progress);

// The same for a job of the session: its entry follows every record (after a failed emit
// too) and ends once the queue has closed.
void forward_session_backup(const Shell& shell, Receiver<api::BackupResult> progress, SessionJobs::Entry job);
void forward_session_restore(const Shell& shell, Receiver<api::RestoreResult> progress, SessionJobs::Entry job);

}  // namespace vm::desktop
