#include "applications/storage_lock.h"

#include <array>
#include <utility>

#include "api_types/hex.h"
#include "domain/random.h"
#include "log/log.h"

namespace vm {
namespace {

constexpr std::string_view kStorageLockLog = "vaultmere_core::applications::storage_lock";
constexpr std::string_view kLocksFolder = "locks/";

std::string random_lock_name() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return hex_encode(bytes);
}

std::string kind_text(api::StorageLockKind kind) {
  return kind == api::StorageLockKind::Exclusive ? "exclusive" : "shared";
}

bool conflicts(const ForeignLock& other, api::StorageLockKind mine) {
  if (!other.live) return false;
  if (mine == api::StorageLockKind::Exclusive) return true;
  return other.kind == api::StorageLockKind::Exclusive;
}

bool any_conflict(const std::vector<ForeignLock>& others, api::StorageLockKind mine) {
  for (const auto& other : others)
    if (conflicts(other, mine)) return true;
  return false;
}

void remove_stale(const StoragePort& storage, const std::vector<ForeignLock>& others) {
  for (const auto& other : others) {
    if (other.live) continue;
    auto removed = storage.remove(other.key);
    if (removed)
      log::info(kStorageLockLog, "Removed a stale lock from the storage", {{"key", other.key}});
    else
      log::warn(kStorageLockLog, "Could not remove a stale lock from the storage",
                {{"key", other.key}, {"error", removed.error().to_string()}});
  }
}

}  // namespace

std::string storage_lock_prefix(const Uuid& user_id) { return user_id.to_string() + "/" + std::string(kLocksFolder); }

bool is_storage_lock_key(std::string_view key) {
  auto slash = key.find('/');
  return slash != std::string_view::npos && key.substr(slash + 1).starts_with(kLocksFolder);
}

StorageResult<std::vector<ForeignLock>> read_foreign_locks(const StoragePort& storage, const Uuid& user_id,
                                                           std::string_view own_key,
                                                           const StorageLockSettings& settings) {
  const std::string prefix = storage_lock_prefix(user_id);
  auto keys = storage.list(prefix);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const auto now = settings.now();
  std::vector<ForeignLock> found;
  for (auto& key : *keys) {
    if (key == own_key || !key.starts_with(prefix)) continue;
    auto content = storage.get(key);
    if (!content) {
      if (content.error().kind() == StorageError::Kind::NotFound) continue;  // its holder ended meanwhile
      return std::unexpected(std::move(content.error()));
    }
    ForeignLock lock{.key = std::move(key)};
    auto record = json::from_json_bytes<api::StorageLockRecord>(std::span<const std::uint8_t>(*content));
    if (record && lock.key == prefix + record->name) {
      lock.kind = record->kind;
      lock.live = now - record->time.to_time_point() < settings.stale_after;
    } else {
      log::warn(kStorageLockLog, "A lock on the storage cannot be read; it counts as live", {{"key", lock.key}});
    }
    found.push_back(std::move(lock));
  }
  return found;
}

StorageLock::StorageLock(std::shared_ptr<const StoragePort> storage, std::string key, std::string name,
                         api::StorageLockKind kind, StorageLockSettings settings)
    : storage_(std::move(storage)),
      key_(std::move(key)),
      name_(std::move(name)),
      kind_(kind),
      settings_(std::move(settings)) {}

StorageResult<void> StorageLock::put_now() const {
  const auto now = settings_.now();
  api::StorageLockRecord record{.name = name_, .kind = kind_, .time = DateTime::from_time_point(now)};
  std::string text = json::to_json(record);
  auto put = storage_->put(key_, Bytes(text.begin(), text.end()));
  if (!put) return put;
  std::lock_guard lock(mutex_);
  written_ = now;
  return {};
}

StorageResult<std::unique_ptr<StorageLock>> StorageLock::write(std::shared_ptr<const StoragePort> storage,
                                                               const Uuid& user_id, api::StorageLockKind kind,
                                                               StorageLockSettings settings) {
  std::string name = random_lock_name();
  std::string key = storage_lock_prefix(user_id) + name;
  std::unique_ptr<StorageLock> lock(
      new StorageLock(std::move(storage), std::move(key), std::move(name), kind, std::move(settings)));
  if (auto put = lock->put_now(); !put) return std::unexpected(std::move(put.error()));
  log::debug(kStorageLockLog, "Lock written to the storage", {{"key", lock->key_}, {"kind", kind_text(kind)}});
  lock->refresher_ = std::jthread([raw = lock.get()](std::stop_token stop) { raw->refresh_until(stop); });
  return lock;
}

void StorageLock::refresh_until(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, stop, settings_.refresh_every, [] { return false; }) || stop.stop_requested()) return;
    }
    if (auto put = put_now(); !put)
      log::warn(kStorageLockLog, "Could not refresh the lock on the storage",
                {{"key", key_}, {"error", put.error().to_string()}});
  }
}

bool StorageLock::held() const {
  std::lock_guard lock(mutex_);
  return settings_.now() - written_ < settings_.stale_after;
}

StorageLock::~StorageLock() {
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
  auto removed = storage_->remove(key_);
  if (!removed) removed = storage_->remove(key_);
  if (removed)
    log::debug(kStorageLockLog, "Lock removed from the storage", {{"key", key_}});
  else
    log::warn(kStorageLockLog, "Could not remove the lock from the storage; it goes stale",
              {{"key", key_}, {"error", removed.error().to_string()}});
}

StorageResult<std::unique_ptr<StorageLock>> acquire_collection_lock(std::shared_ptr<const StoragePort> storage,
                                                                    const Uuid& user_id,
                                                                    const StorageLockSettings& settings) {
  const auto busy = [] { return std::unexpected(StorageError::validation(std::string(kStorageBusyForCollection))); };
  auto before = read_foreign_locks(*storage, user_id, {}, settings);
  if (!before) return std::unexpected(std::move(before.error()));
  remove_stale(*storage, *before);
  if (any_conflict(*before, api::StorageLockKind::Exclusive)) {
    log::info(kStorageLockLog, "Another holder's lock is on the storage; the collection does not start");
    return busy();
  }
  auto lock = StorageLock::write(storage, user_id, api::StorageLockKind::Exclusive, settings);
  if (!lock) return lock;
  // Whoever wrote a lock meanwhile sees ours too; both step back.
  auto after = read_foreign_locks(*storage, user_id, (*lock)->key(), settings);
  if (!after) return std::unexpected(std::move(after.error()));
  if (any_conflict(*after, api::StorageLockKind::Exclusive)) {
    log::info(kStorageLockLog, "Another holder took a lock on the storage at the same time; the collection backs off");
    return busy();
  }
  return lock;
}

StorageResult<std::unique_ptr<StorageLock>> acquire_backup_lock(std::shared_ptr<const StoragePort> storage,
                                                                const Uuid& user_id,
                                                                const StorageLockSettings& settings,
                                                                WhenCollecting when, std::stop_token stop) {
  auto lock = StorageLock::write(storage, user_id, api::StorageLockKind::Shared, settings);
  if (!lock) return lock;
  bool logged = false;
  for (;;) {
    auto others = read_foreign_locks(*storage, user_id, (*lock)->key(), settings);
    if (!others) return std::unexpected(std::move(others.error()));
    if (!any_conflict(*others, api::StorageLockKind::Shared)) {
      if (logged) log::info(kStorageLockLog, "The garbage collection on the storage has ended; the backup goes on");
      return lock;
    }
    if (when == WhenCollecting::Fail) return std::unexpected(StorageError::validation(std::string(kCollectionRunning)));
    if (!logged) log::info(kStorageLockLog, "Waiting for a garbage collection on the storage to finish");
    logged = true;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock hold(mutex);
    never.wait_for(hold, stop, settings.wait_poll, [] { return false; });
    if (stop.stop_requested()) return std::unexpected(StorageError::internal("Backup cancelled before it started"));
  }
}

}  // namespace vm
