#pragma once
// What a restore checks before it touches anything: each chosen file's chunk list from the
// service, asked for side by side and taken in the order chosen, then every chunk's object
// looked for in the storage. The plan comes back only when none is missing; the first failure
// in the order chosen, or the job's stop, ends the run as one list after another would.
#include <stop_token>
#include <vector>

#include "adapters/api/core_services.h"
#include "api_types/restore.h"
#include "applications/restore/restore_job.h"
#include "base/result.h"
#include "ports/storage.h"
#include "runtime/channel.h"

namespace vm {

struct PlannedFile {
  const RestoreFileSelection* selection;
  std::vector<api::RestoreChunkInfo> chunks;  // in file order
};

// Sends VerifyingChunks, a ChunkVerified for each chunk and IntegrityCheckComplete to
// `progress`. The plan's entries point into `selections`.
StorageResult<std::vector<PlannedFile>> plan_restore(const CoreServices& services,
                                                     const std::vector<RestoreFileSelection>& selections,
                                                     const StoragePort& source, Sender<api::RestoreResult>& progress,
                                                     std::stop_token stop);

}  // namespace vm
