/*
 * Writes lock objects to a storage, keeps them fresh and decides from the other entries whether a
 * backup or collection may start. Both acquire functions call StorageLock::write first and
 * look_at_locks second, then weigh what was found; an early return drops the lock and so removes
 * its object. From the first write on, a refresher thread renews the lock while its holder asks
 * held() or check_kept(). Both sides share the renewal state under mutex_, and renew_mutex_, taken
 * before it, keeps their checks and rewrites from overlapping.
 */
#include "applications/storage_lock.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "api_types/hex.h"
#include "domain/random.h"
#include "log/log.h"
#include "runtime/cancellable_wait.h"

namespace vm {
namespace {

constexpr std::string_view kStorageLockLog = "vaultmere_core::applications::storage_lock";
constexpr std::string_view kLocksFolder = "locks/";
// A lock record is a hundred bytes or so: anything much larger is no lock and is not fetched.
constexpr std::uint64_t kMaxLockRecordBytes = 4096;

// Sixteen random bytes become 32 hex digits. Nobody checks whether the name is taken; with 128
// random bits a clash is not expected.
std::string random_lock_name() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return hex_encode(bytes);
}

std::string kind_text(api::StorageLockKind kind) {
  return kind == api::StorageLockKind::Exclusive ? "exclusive" : "shared";
}

// An entry of unknown kind has an empty optional, which never equals Exclusive: it stops a
// collection at the second line but lets a backup through at the third. Two shared locks do not
// conflict.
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

// A failed removal is only logged, since a stale entry blocks nobody and the next collection can
// try again.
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

// Rounds down: 119 seconds reads "1 minute" and 59.9 seconds "59 seconds".
std::string duration_text(std::chrono::nanoseconds d) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes >= 1) return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

void unknown_entry(const StorageEntry& entry) {
  log::warn(kStorageLockLog,
            "An entry in the storage's locks folder is no lock record; it counts as a live lock until it is stale",
            {{"key", entry.key}});
}

// What a live entry of the locks folder is: a lock of some kind, an entry that is no lock
// record (nothing), or gone since the listing.
struct EntryKind {
  bool gone = false;
  std::optional<api::StorageLockKind> kind;
};

StorageResult<EntryKind> read_entry(const StoragePort& storage, const StorageEntry& entry, std::string_view prefix) {
  // An entry listed without a size passes this test and is fetched. One of exactly 4096 bytes is
  // still read, one of 4097 is not.
  if (!entry.is_object || (entry.size && *entry.size > kMaxLockRecordBytes)) {
    unknown_entry(entry);
    return EntryKind{};
  }
  auto content = storage.get(entry.key);
  // One more try for any failure except NotFound, which is already an answer.
  if (!content && content.error().kind() != StorageError::Kind::NotFound) content = storage.get(entry.key);
  if (!content) {
    switch (content.error().kind()) {
      case StorageError::Kind::NotFound:
        return EntryKind{.gone = true};  // its holder ended meanwhile
      case StorageError::Kind::Network:
      case StorageError::Kind::AuthTokenExpired:
        // A collection's lock that could not be read must not let a backup run beside it.
        return std::unexpected(std::move(content.error()));
      // Other failures say nothing about a lost connection, so the entry counts as a live lock of
      // unknown kind instead of failing the look.
      default:
        unknown_entry(entry);
        return EntryKind{};
    }
  }
  auto record = json::from_json_bytes<api::StorageLockRecord>(std::span<const std::uint8_t>(*content));
  // The name inside must lead back to the entry's own key, so a record copied to another key is
  // not taken for a lock of its kind.
  if (!record || entry.key != std::string(prefix) + record->name) {
    unknown_entry(entry);
    return EntryKind{};
  }
  return EntryKind{.kind = record->kind};
}

}  // namespace

std::string storage_lock_prefix(const Uuid& user_id) { return user_id.to_string() + "/" + std::string(kLocksFolder); }

// Only the part after the first slash counts: "u/locks/ab" is a lock key, while "locks/ab",
// "u/locks" and "u/x/locks/ab" are not.
bool is_storage_lock_key(std::string_view key) {
  auto slash = key.find('/');
  return slash != std::string_view::npos && key.substr(slash + 1).starts_with(kLocksFolder);
}

std::string lock_not_kept_message(std::string_view error) {
  return "The storage lock could not be kept (" + std::string(error) +
         "); the backup stopped so that a garbage collection elsewhere cannot remove what it stores. Run it again.";
}

StorageResult<LockLook> look_at_locks(const StoragePort& storage, const Uuid& user_id, std::string_view own_key,
                                      const StorageLockSettings& settings) {
  const std::string prefix = storage_lock_prefix(user_id);
  StorageResult<std::vector<StorageEntry>> entries;
  // Points into `*entries`, so it has to be found again after every listing; the one that ends the
  // loop belongs to the listing used below.
  std::vector<StorageEntry>::iterator own;
  // A listing may lag a moment behind a write (a drive's search index): the lock just
  // written is looked for a few times.
  for (int attempt = 0;; ++attempt) {
    entries = storage.list_entries(prefix);
    if (!entries) return std::unexpected(std::move(entries.error()));
    own = std::ranges::find(*entries, own_key, &StorageEntry::key);
    if (own != entries->end()) break;
    // Four listings at most, with waits of 250, 500 and 750 ms between them, 1.5 seconds in all.
    // Without our own entry there is no storage time to measure the others against.
    if (attempt == 3)
      return std::unexpected(StorageError::internal("The storage does not list the lock just written to it"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250) * (attempt + 1));
  }
  LockLook look{.own_storage_time = own->modified};
  const auto now = settings.now();
  for (const auto& entry : *entries) {
    if (entry.key == own_key || !entry.key.starts_with(prefix)) continue;
    // Both times are the storage's; one written after our own has a negative age.
    const auto age = look.own_storage_time - entry.modified;
    // Say our lock is dated 12:00 and `stale_after` is 30 minutes: an entry of 11:31 is live, one
    // of 11:30 is stale, and one of 12:01 has age -1 minute and is live. If this computer's clock
    // shows 15:00, the entry of 11:31 gets 14:31 as `renewed_at`.
    ForeignLock lock{.key = entry.key,
                     .live = age < settings.stale_after,
                     .renewed_at = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(age),
                     .storage_time = entry.modified};
    if (lock.live) {
      // A stale entry conflicts with nothing whatever it holds.
      auto kind = read_entry(storage, entry, prefix);
      // One unreadable answer fails the whole look, because a list with a gap could hide a
      // conflict.
      if (!kind) return std::unexpected(std::move(kind.error()));
      if (kind->gone) continue;
      lock.kind = kind->kind;
    }
    look.others.push_back(std::move(lock));
  }
  return look;
}

// Writes nothing yet. `renewed_` starts at the present so that the keep limit already runs during
// the first write; it reads settings_, which is therefore declared before it.
StorageLock::StorageLock(std::shared_ptr<const StoragePort> storage, std::string key, std::string name,
                         api::StorageLockKind kind, StorageLockSettings settings)
    : storage_(std::move(storage)),
      key_(std::move(key)),
      name_(std::move(name)),
      kind_(kind),
      settings_(std::move(settings)),
      renewed_(settings_.elapsed_now()) {}

// The storage call runs without mutex_, so held() need not wait for a slow write. Two of these
// must not overlap: later callers hold renew_mutex_, and the first call comes before the refresher
// exists.
StorageResult<void> StorageLock::put_record() {
  // Measured from before the write: the storage dates the object no earlier than this.
  const auto began = settings_.elapsed_now();
  api::StorageLockRecord record{.name = name_, .kind = kind_, .time = DateTime::from_time_point(settings_.now())};
  std::string text = json::to_json(record);
  Bytes bytes(text.begin(), text.end());
  auto put = storage_->put(key_, bytes);
  std::lock_guard lock(mutex_);
  // A failed write leaves `renewed_` and `written_` alone, so the keep limit goes on counting from
  // the last success. The error text is kept as the reason to give if the lock is lost over it.
  if (!put) {
    last_failure_ = put.error().to_string();
    return put;
  }
  // Written too late: others may have taken it for stale meanwhile.
  if (lost_by(began)) return std::unexpected(lost_error());
  // These change together under mutex_: verify_own compares the object with `written_` and ties
  // its finding to `renewed_`.
  renewed_ = began;
  written_ = std::move(bytes);
  last_failure_.clear();
  return {};
}

// With the default settings the limit is 30 - 5 = 25 minutes, and reaching it exactly already
// counts as lost. Merely asking can thus mark the lock lost, which is why the fields it sets are
// mutable.
bool StorageLock::lost_by(BootClock::time_point now) const {
  if (lost_) return true;
  const auto unrenewed = now - renewed_;
  if (unrenewed < settings_.keep_limit()) return false;
  lose(last_failure_.empty() ? "it was not renewed for " + duration_text(unrenewed) : last_failure_);
  return true;
}

// The first reason stays and is logged once; later causes do not replace it.
void StorageLock::lose(std::string why) const {
  if (lost_) return;
  lost_ = true;
  lost_why_ = std::move(why);
  log::warn(kStorageLockLog, "The lock on the storage is lost", {{"key", key_}, {"error", lost_why_}});
}

StorageError StorageLock::lost_error() const { return StorageError::internal(lock_not_kept_message(lost_why_)); }

// One and a half intervals, 7.5 minutes by default, so a renewal that is slow or needs a retry or
// two does not yet call for a look at the object.
bool StorageLock::overdue(BootClock::time_point now) const {
  return now - renewed_ > settings_.refresh_every + settings_.refresh_every / 2;
}

// Call it with renew_mutex_ held: a rewrite between the get and the comparison would make our own
// new content look like someone else's change.
StorageResult<void> StorageLock::verify_own() {
  auto got = storage_->get(key_);
  std::lock_guard lock(mutex_);
  if (!got && got.error().kind() == StorageError::Kind::NotFound) {
    lose("it was removed from the storage");
    return std::unexpected(lost_error());
  }
  // Not being able to look proves nothing about the object, so the caller gets the error but the
  // lock is not marked lost.
  if (!got) return std::unexpected(std::move(got.error()));
  // Compared byte for byte, so a record that differs only in its time counts as changed too.
  if (*got != written_) {
    lose("it was changed on the storage");
    return std::unexpected(lost_error());
  }
  // Marks this renewal as looked at. The next successful write moves `renewed_` on and so ends the
  // mark.
  seen_ = renewed_;
  return {};
}

StorageResult<void> StorageLock::renew(bool verify) {
  std::lock_guard one(renew_mutex_);
  bool look = verify;
  {
    // Released before the storage calls below, which lock mutex_ themselves; a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard lock(mutex_);
    const auto now = settings_.elapsed_now();
    if (lost_by(now)) return std::unexpected(lost_error());
    look = look || overdue(now);
  }
  // After a gap (a sleep, an outage) the object is looked at before it is rewritten: a
  // collection that took it for stale has removed it, and writing it again would hide that.
  if (look)
    if (auto seen = verify_own(); !seen) return seen;
  return put_record();
}

StorageResult<void> StorageLock::renew_now() { return renew(false); }

StorageResult<void> StorageLock::check_kept() {
  {
    std::lock_guard lock(mutex_);
    const auto now = settings_.elapsed_now();
    if (lost_by(now)) return std::unexpected(lost_error());
    // Returns without touching the storage when the renewal is recent enough or the object was
    // already looked at since it, so frequent checks stay cheap, even during an outage.
    if (!overdue(now) || seen_ == renewed_) return {};
  }
  // May wait for a renewal the refresher has under way. The state can change meanwhile, so it is
  // read again below.
  std::lock_guard one(renew_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (lost_by(settings_.elapsed_now())) return std::unexpected(lost_error());
    if (seen_ == renewed_) return {};  // another check looked meanwhile
  }
  if (auto seen = verify_own(); !seen) return seen;
  // Still ours: what was found present may be relied on. The refresher retries a write that
  // fails here.
  if (auto put = put_record(); !put && !held()) return put;
  // Also reached when the write failed but the keep limit has not passed.
  return {};
}

// Works from the elapsed time alone, so it turns false on time even while the refresher hangs in a
// storage call.
bool StorageLock::held() const {
  std::lock_guard lock(mutex_);
  return !lost_by(settings_.elapsed_now());
}

std::optional<std::chrono::system_clock::time_point> StorageLock::storage_time() const {
  std::lock_guard lock(mutex_);
  return storage_time_;
}

void StorageLock::note_storage_time(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  storage_time_ = at;
}

StorageResult<std::unique_ptr<StorageLock>> StorageLock::write(std::shared_ptr<const StoragePort> storage,
                                                               const Uuid& user_id, api::StorageLockKind kind,
                                                               StorageLockSettings settings) {
  std::string name = random_lock_name();
  std::string key = storage_lock_prefix(user_id) + name;
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<StorageLock> lock(
      new StorageLock(std::move(storage), std::move(key), std::move(name), kind, std::move(settings)));
  // On failure the destructor still tries to remove the key, which covers a write that reached the
  // storage although it was reported as failed.
  if (auto put = lock->put_record(); !put) return std::unexpected(std::move(put.error()));
  log::debug(kStorageLockLog, "Lock written to the storage", {{"key", lock->key_}, {"kind", kind_text(kind)}});
  // Started last, once the first write is done. The raw pointer stays valid because the object
  // does not move with its unique_ptr and the destructor joins the thread.
  lock->refresher_ = std::jthread([raw = lock.get()](std::stop_token stop) { raw->refresh_until(stop); });
  return lock;
}

void StorageLock::refresh_until(std::stop_token stop) {
  // A failed renewal is tried again after a fifth of the interval, one minute by default. The
  // floor of 1 ms keeps very short intervals from looping without a pause.
  const auto retry = std::max<std::chrono::nanoseconds>(settings_.refresh_every / 5, std::chrono::milliseconds(1));
  // Waits in slices on this computer's elapsed time: a wait on steady time would sleep on
  // through a suspend and renew late.
  const auto slice = std::min<std::chrono::nanoseconds>(settings_.refresh_every / 4, std::chrono::seconds(1));
  BootClock::time_point due;
  {
    std::lock_guard lock(mutex_);
    // Counted from the start of the first write, not from the start of this thread.
    due = renewed_ + settings_.refresh_every;
  }
  for (;;) {
    // False means that a stop was requested.
    if (!sleep_until_on([this] { return settings_.elapsed_now(); }, due, slice, stop)) return;
    auto renewed = renew(false);
    if (!held()) return;  // lost: the holder stops, and nothing it writes now would count
    if (!renewed)
      log::warn(kStorageLockLog, "Could not refresh the lock on the storage",
                {{"key", key_}, {"error", renewed.error().to_string()}});
    // Counts from the end of the attempt. By default the first renewal is due after 5 minutes and
    // the lock is lost after 25, which leaves room for about twenty retries a minute apart.
    due = settings_.elapsed_now() + (renewed ? std::chrono::nanoseconds(settings_.refresh_every) : retry);
  }
}

// The thread has to end first: a renewal still running could write the object again after it was
// removed. The thread is not joinable when the first write failed, as it was never started.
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
  auto lock = StorageLock::write(storage, user_id, api::StorageLockKind::Exclusive, settings);
  if (!lock) return lock;
  // Whoever wrote a lock before ours looked, or looks after ours was written, sees ours
  // too: two that start at once both step back.
  auto look = look_at_locks(*storage, user_id, (*lock)->key(), settings);
  if (!look) return std::unexpected(std::move(look.error()));
  (*lock)->note_storage_time(look->own_storage_time);
  // Comes before the conflict test, so a collection that has to give up still clears stale
  // entries. They remain in `others`, marked as not live, and do not count below.
  remove_stale(*storage, look->others);
  if (any_conflict(look->others, api::StorageLockKind::Exclusive)) {
    log::info(kStorageLockLog, "Another holder's lock is on the storage; the collection does not start");
    return std::unexpected(StorageError::validation(std::string(kStorageBusyForCollection)));
  }
  return lock;
}

StorageResult<std::unique_ptr<StorageLock>> acquire_backup_lock(std::shared_ptr<const StoragePort> storage,
                                                                const Uuid& user_id,
                                                                const StorageLockSettings& settings,
                                                                WhenCollecting when, std::stop_token stop,
                                                                const LockWaitReport& on_wait) {
  auto lock = StorageLock::write(storage, user_id, api::StorageLockKind::Shared, settings);
  if (!lock) return lock;
  StorageLock& own = **lock;
  // Each conflicting lock's storage time and since when this waiter has seen it so.
  std::map<std::string, std::pair<std::chrono::system_clock::time_point, BootClock::time_point>> unchanged;
  // Keeps the log to one line when the wait begins and one when it ends, however many looks lie
  // between.
  bool logged = false;
  for (bool first = true;; first = false) {
    // Every look is judged against a lock of ours written just before it.
    if (!first)
      if (auto renewed = own.renew_now(); !renewed) return std::unexpected(std::move(renewed.error()));
    auto look = look_at_locks(*storage, user_id, own.key(), settings);
    if (!look) return std::unexpected(std::move(look.error()));
    own.note_storage_time(look->own_storage_time);
    // Taken once for each look, so all its entries are judged at the same moment.
    const auto seen_at = settings.elapsed_now();
    std::optional<std::chrono::system_clock::time_point> renewed_at;
    for (const auto& other : look->others) {
      if (!conflicts(other, api::StorageLockKind::Shared)) continue;
      // Adds the lock when it is new and leaves an existing entry, with its first sighting, as it
      // was.
      auto [at, fresh] = unchanged.try_emplace(other.key, other.storage_time, seen_at);
      // Any other date, even an earlier one, means that the holder has written again, so the count
      // restarts.
      if (!fresh && at->second.first != other.storage_time) at->second = {other.storage_time, seen_at};
      // With the default 30 minutes, a lock first seen at 10:00 and still bearing the same storage
      // time at 10:30 is passed over from then on.
      if (seen_at - at->second.second >= settings.stale_after) continue;  // left behind, whatever its date
      // Ends as the latest renewal among the locks that still block, or stays empty when none
      // does.
      renewed_at = std::max(renewed_at.value_or(other.renewed_at), other.renewed_at);
    }
    if (!renewed_at) {
      if (logged) log::info(kStorageLockLog, "The garbage collection on the storage has ended; the backup goes on");
      return lock;
    }
    // Comes before the report, so `on_wait` is not called for a backup that does not wait.
    if (when == WhenCollecting::Fail) return std::unexpected(StorageError::validation(std::string(kCollectionRunning)));
    if (on_wait) on_wait(*renewed_at);
    if (!logged)
      log::info(kStorageLockLog, "Waiting for a garbage collection on the storage to finish",
                {{"lock_renewed_at", DateTime::from_time_point(*renewed_at).to_rfc3339()}});
    logged = true;
    // The pause between looks is where `stop` takes effect: a request made during a look is
    // noticed once the code gets here.
    if (!sleep_for(settings.wait_poll, stop))
      return std::unexpected(StorageError::internal("Backup cancelled before it started"));
  }
}

}  // namespace vm
