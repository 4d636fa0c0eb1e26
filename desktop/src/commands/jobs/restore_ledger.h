#pragma once
// The restore jobs this program holds open at the service, kept in the data folder in
// "restore-jobs.json" (0600, as every file there) from the moment the service names a job
// until it has taken the job's last status. A program killed in between leaves the job's id
// there, and the next sign-in of that account ends the job at the service as failed, as the
// service ends stale backup jobs: a restore it believes running would show so for good.
#include <string_view>

#include "api_types/uuid.h"
#include "models/app.h"

namespace vm::desktop {

inline constexpr std::string_view kRestoreJobsStore = "restore-jobs.json";
inline constexpr std::string_view kRestoreInterruptedText = "Interrupted: the program ended during the restore";

// A failure to write the file is logged; the restore goes on.
void restore_job_opened(const Shell& shell, const Uuid& job_id, const Uuid& user_id);
void restore_job_closed(const Shell& shell, const Uuid& job_id);

// Completes as failed each job of `user_id` left in the file, and leaves in it only those
// the service could not be told about (they are tried again at the next sign-in). Jobs of
// other accounts stay.
void end_interrupted_restores(const App& app, const Uuid& user_id);

}  // namespace vm::desktop
