#include "applications/gc/garbage_collection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "adapters/api/storage_credentials.h"
#include "domain/encryption.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kGarbageCollectionLog = "vaultmere_core::applications::gc::application";

struct StorageGroup {
  Uuid storage_id;
  std::vector<const api::OrphanedChunkInfo*> chunks;  // in the order of the collect reply
};

std::vector<StorageGroup> group_by_storage(const std::vector<api::OrphanedChunkInfo>& orphaned) {
  std::vector<StorageGroup> groups;
  for (const auto& chunk : orphaned) {
    auto group = std::ranges::find(groups, chunk.storage_id, &StorageGroup::storage_id);
    if (group == groups.end()) group = groups.insert(groups.end(), StorageGroup{chunk.storage_id, {}});
    group->chunks.push_back(&chunk);
  }
  return groups;
}

// Deletes the group's objects; the ids of those that are gone are appended to `confirmed`.
StorageResult<void> delete_group(const StorageGroup& group, const CoreServices& services, const Encryptor& dek,
                                 const StorageFactory& storages, std::vector<Uuid>& confirmed) {
  auto credentials = fetch_storage_credentials(services.remote_storage_api, group.storage_id, dek);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto adaptor = storages(*credentials, group.storage_id, false);
  if (!adaptor) return std::unexpected(std::move(adaptor.error()));
  for (const auto* chunk : group.chunks) {
    std::string chunk_id = chunk->chunk_id.to_string();
    auto deleted = (*adaptor)->remove(chunk->storage_meta.object_store.key);
    if (deleted) {
      log::info(kGarbageCollectionLog, "Deleted orphaned chunk from storage", {{"chunk_id", chunk_id}});
    } else if (deleted.error().kind() == StorageError::Kind::NotFound) {
      // Gone already (an earlier run deleted it but could not confirm): confirming it is
      // what lets the service forget the chunk.
      log::info(kGarbageCollectionLog, "Orphaned chunk was already gone from storage", {{"chunk_id", chunk_id}});
    } else {
      log::warn(kGarbageCollectionLog, "Failed to delete orphaned chunk from storage, will retry next GC",
                {{"chunk_id", chunk_id}, {"error", deleted.error().to_string()}});
      continue;
    }
    confirmed.push_back(chunk->chunk_id);
  }
  return {};
}

}  // namespace

StorageResult<GcSummary> run_garbage_collection_core(const CoreServices& services, const SecretKey& key,
                                                     const WaitForBackups& wait_for_backups,
                                                     const StorageFactory& storages) {
  auto lease = wait_for_backups();
  if (!lease) return std::unexpected(std::move(lease.error()));

  log::info(kGarbageCollectionLog, "Starting GC: calling server collect");
  auto collected = services.gc_api.collect();
  if (!collected) return std::unexpected(storage_error_from_api(collected.error()));
  GcSummary summary{collected->gc_run_id, collected->versions_deleted, 0, 0};
  const auto& orphaned = collected->orphaned_chunks;
  log::info(kGarbageCollectionLog, "GC collect complete",
            {{"gc_run_id", summary.gc_run_id.to_string()},
             {"versions_deleted", std::to_string(summary.versions_deleted)},
             {"orphaned_chunks", std::to_string(orphaned.size())}});
  if (orphaned.empty()) return summary;

  auto dek = Encryptor::create(key.span());
  if (!dek) return std::unexpected(std::move(dek.error()));
  std::vector<Uuid> confirmed;
  for (const auto& group : group_by_storage(orphaned))
    if (auto done = delete_group(group, services, *dek, storages, confirmed); !done)
      return std::unexpected(std::move(done.error()));

  if (!confirmed.empty()) {
    log::info(kGarbageCollectionLog, "Confirming chunk deletions with server",
              {{"count", std::to_string(confirmed.size())}});
    auto reply = services.gc_api.confirm_chunk_deletions({summary.gc_run_id, std::move(confirmed)});
    if (!reply) return std::unexpected(storage_error_from_api(reply.error()));
    summary.chunks_deleted = reply->chunks_deleted;
    summary.storage_freed_bytes = reply->storage_freed_bytes;
  }
  auto failed = static_cast<std::int64_t>(orphaned.size()) - static_cast<std::int64_t>(summary.chunks_deleted);
  if (failed != 0)
    log::error(kGarbageCollectionLog, "Some orphaned chunks could not be deleted from storage",
               {{"failed", std::to_string(failed)}});
  log::info(kGarbageCollectionLog, "GC complete",
            {{"gc_run_id", summary.gc_run_id.to_string()},
             {"versions_deleted", std::to_string(summary.versions_deleted)},
             {"chunks_deleted", std::to_string(summary.chunks_deleted)},
             {"storage_freed_bytes", std::to_string(summary.storage_freed_bytes)}});
  return summary;
}

VM_JSON_COMPILE(GcSummary)

}  // namespace vm
