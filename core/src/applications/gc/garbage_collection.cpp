#include "applications/gc/garbage_collection.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "adapters/api/storage_credentials.h"
#include "applications/storage_lock.h"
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

// A storage of the account as the run holds it: locked, or what kept it from being locked.
struct HeldStorage {
  std::shared_ptr<const StoragePort> adaptor;
  std::unique_ptr<StorageLock> lock;
  std::optional<StorageError> unreachable;
};
using HeldStorages = std::unordered_map<Uuid, HeldStorage>;

// What killed puts left on the storage more than a day ago by the storage's own clock (the
// time of the collection's lock just written) goes: it is no object and nothing else
// removes it. A younger one may belong to a put still under way.
void remove_unfinished_puts(const StoragePort& storage, const Uuid& user_id, const StorageLock& lock) {
  auto now = lock.storage_time();
  if (!now) return;
  for (const std::string& prefix : {user_id.to_string() + "/", "vaultmere-restored/" + user_id.to_string() + "/"}) {
    auto removed = storage.remove_unfinished_puts(prefix, *now - std::chrono::hours(24));
    if (!removed)
      log::warn(kGarbageCollectionLog, "Could not remove what unfinished uploads left on the storage",
                {{"prefix", prefix}, {"error", removed.error().to_string()}});
    else if (*removed > 0)
      log::info(kGarbageCollectionLog, "Removed what unfinished uploads left on the storage",
                {{"prefix", prefix}, {"count", std::to_string(*removed)}});
  }
}

StorageResult<HeldStorage> lock_storage(const Uuid& storage_id, const CoreServices& services, const Encryptor& dek,
                                        const StorageFactory& storages, const StorageLockSettings& settings) {
  auto fetched = services.remote_storage_api.get(storage_id);
  if (!fetched) return HeldStorage{.unreachable = storage_error_from_api(fetched.error())};
  auto credentials = decrypt_storage_credentials(fetched->storage.config, dek);
  if (!credentials) return HeldStorage{.unreachable = std::move(credentials.error())};
  auto adaptor = storages(*credentials, storage_id, false);
  if (!adaptor) return HeldStorage{.unreachable = std::move(adaptor.error())};
  HeldStorage held{.adaptor = std::shared_ptr<const StoragePort>(std::move(*adaptor))};
  auto lock = acquire_collection_lock(held.adaptor, fetched->storage.user_id, settings);
  if (!lock) return std::unexpected(std::move(lock.error()));
  held.lock = std::move(*lock);
  remove_unfinished_puts(*held.adaptor, fetched->storage.user_id, *held.lock);
  return held;
}

// Every storage of the account locked before the service is asked what is garbage: a backup
// elsewhere that registers a chunk after that answer would otherwise lose its object. A
// storage that cannot be reached is left as it is and fails the run only when it holds
// garbage (as it did before locks); another holder's lock ends the run at once.
StorageResult<HeldStorages> lock_storages(const CoreServices& services, const Encryptor& dek,
                                          const StorageFactory& storages, const StorageLockSettings& settings) {
  auto listed = services.remote_storage_api.list();
  if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
  HeldStorages held;
  for (const auto& storage : listed->list) {
    auto one = lock_storage(storage.id, services, dek, storages, settings);
    if (!one) return std::unexpected(std::move(one.error()));
    if (one->unreachable)
      log::warn(kGarbageCollectionLog, "Storage could not be locked for the collection",
                {{"storage_id", storage.id.to_string()}, {"error", one->unreachable->to_string()}});
    held.emplace(storage.id, std::move(*one));
  }
  return held;
}

// Deletes the group's objects; the ids of those that are gone are appended to `confirmed`.
StorageResult<void> delete_group(const StorageGroup& group, const CoreServices& services, const Encryptor& dek,
                                 const StorageFactory& storages, const StorageLockSettings& settings,
                                 HeldStorages& held, std::vector<Uuid>& confirmed) {
  auto entry = held.find(group.storage_id);
  if (entry == held.end()) {
    // Not among the account's storages when the run began: locked now, before any deletion.
    auto late = lock_storage(group.storage_id, services, dek, storages, settings);
    if (!late) return std::unexpected(std::move(late.error()));
    entry = held.emplace(group.storage_id, std::move(*late)).first;
  }
  if (entry->second.unreachable) return std::unexpected(*entry->second.unreachable);
  const StoragePort& adaptor = *entry->second.adaptor;
  const StorageLock& lock = *entry->second.lock;
  for (const auto* chunk : group.chunks) {
    std::string chunk_id = chunk->chunk_id.to_string();
    const std::string& key = chunk->storage_meta.object_store.key;
    if (is_storage_lock_key(key)) {
      log::warn(kGarbageCollectionLog, "An orphaned chunk names a lock object; it is left alone",
                {{"chunk_id", chunk_id}});
      continue;
    }
    if (!lock.held())
      return std::unexpected(StorageError::internal("The garbage collection could not keep its lock on the storage"));
    auto deleted = adaptor.remove(key);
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
                                                     const StorageFactory& storages, const StorageLockSettings& locks) {
  auto lease = wait_for_backups();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto dek = Encryptor::create(key.span());
  if (!dek) return std::unexpected(std::move(dek.error()));
  auto held = lock_storages(services, *dek, storages, locks);
  if (!held) return std::unexpected(std::move(held.error()));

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

  std::vector<Uuid> confirmed;
  for (const auto& group : group_by_storage(orphaned))
    if (auto done = delete_group(group, services, *dek, storages, locks, *held, confirmed); !done)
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
