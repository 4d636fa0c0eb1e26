#pragma once
// Garbage collection: the service deletes the file versions that stayed in the bin past the
// retention and names the chunks that no version references any more; the run deletes
// those chunk objects from the storages that hold them and confirms the deletions, so the
// service forgets the chunks. A chunk that could not be deleted is not confirmed and comes
// back in a later run's list. An object that is already gone counts as deleted.
//
// Storages are taken one at a time in the order they first appear in the service's list,
// each with one record fetch, one decryption of its credentials (under the data-encryption
// key itself) and one adaptor; chunks are deleted one after another. The run sends no
// progress and opens no span; it logs under vaultmere_core::applications::gc::application.
#include <cstdint>
#include <functional>
#include <memory>

#include "adapters/api/core_services.h"
#include "adapters/storage/storage_factory.h"
#include "api_types/json/json.h"
#include "applications/storage_lock.h"
#include "domain/secret_key.h"

namespace vm {

struct GcSummary {
  Uuid gc_run_id;
  std::uint64_t versions_deleted = 0;
  std::uint64_t chunks_deleted = 0;      // as the service recorded them; 0 when nothing was confirmed
  std::int64_t storage_freed_bytes = 0;  // likewise
  bool operator==(const GcSummary&) const = default;
};
VM_JSON_RECORD(GcSummary, field("gc_run_id", &Self::gc_run_id), field("versions_deleted", &Self::versions_deleted),
               field("chunks_deleted", &Self::chunks_deleted), field("storage_freed_bytes", &Self::storage_freed_bytes))
VM_JSON_COMPILED(GcSummary)

// Held for the whole run; dropping it lets backups start again.
using BackupPause = std::shared_ptr<void>;
// Called once before the service is asked to collect: it returns when no backup of this
// process is running and keeps new ones from starting until its lease is dropped, so that
// no chunk a running backup is about to reference is deleted under it (the process-wide job
// coordination provides it). An error ends the run before anything is collected.
using WaitForBackups = std::function<StorageResult<BackupPause>()>;

// Before the service is asked to collect, every storage of the account is fetched and takes
// the run's exclusive lock (storage_lock.h), held until the run ends: a live lock of another
// holder ends the run with Validation kStorageBusyForCollection, before anything is collected.
// One whole run. Only a failed deletion of a single chunk is tolerated; any other failure
// ends the run with its StorageError (the service's as storage_error_from_api makes it, the
// credentials' or the adaptor's), leaving deleted objects deleted and nothing confirmed.
StorageResult<GcSummary> run_garbage_collection_core(const CoreServices& services, const SecretKey& key,
                                                     const WaitForBackups& wait_for_backups,
                                                     const StorageFactory& storages = default_storage_factory(),
                                                     const StorageLockSettings& locks = {});

}  // namespace vm
