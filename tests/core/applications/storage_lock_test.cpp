// The lock protocol on a storage: who may start beside which lock, judged on the storage's
// own clock whatever the computers' clocks say; what a lock object holds; how two that start
// at once both step back; how a backup waits for a collection and when the wait ends; how a
// lock is kept fresh, and when its holder counts it as lost.
#include "applications/storage_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "doubles/storage/faulty_storage.h"
#include "doubles/storage/memory_storage.h"

namespace vm {
namespace {

using namespace std::chrono_literals;
using api::StorageLockKind;
using Clock = std::chrono::system_clock;

const Uuid kUser = Uuid::new_v4();

// A clock the test moves.
template <class C>
struct MovedClock {
  std::atomic<typename C::rep> ticks{C::now().time_since_epoch().count()};
  typename C::time_point now() const { return typename C::time_point(typename C::duration(ticks.load())); }
  void advance(typename C::duration d) { ticks += d.count(); }
};

// A storage whose own clock the test moves, and this computer's clocks: the one written
// into locks (`computer`, off by `shift` for each holder) and the elapsed time a holder
// measures its own lock on.
struct World {
  MovedClock<Clock> storage_clock;
  MovedClock<Clock> computer;
  MovedClock<BootClock> elapsed;
  std::shared_ptr<test::MemoryStorage> storage = std::make_shared<test::MemoryStorage>();

  World() {
    storage->set_clock([this] { return storage_clock.now(); });
  }
  StorageLockSettings settings(Clock::duration shift = {}, std::chrono::milliseconds refresh = 10min) {
    return {.stale_after = 30min,
            .refresh_every = refresh,
            .wait_poll = 5ms,
            .clock = [this, shift] { return computer.now() + shift; },
            .elapsed = [this] { return elapsed.now(); }};
  }
  // Both the world's time and this computer's go on.
  void pass(Clock::duration d) {
    storage_clock.advance(d);
    computer.advance(d);
    elapsed.advance(d);
  }
};

std::string lock_text(std::string_view name, std::string_view kind, DateTime time) {
  return R"({"name":")" + std::string(name) + R"(","kind":")" + std::string(kind) + R"(","time":")" +
         time.to_rfc3339() + R"("})";
}

void put_text(const StoragePort& storage, const std::string& key, const std::string& text) {
  ASSERT_TRUE(storage.put(key, Bytes(text.begin(), text.end())));
}

std::vector<std::string> lock_keys(const test::MemoryStorage& storage) {
  return storage.list(storage_lock_prefix(kUser)).value();
}

// Waits (two seconds at most) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

const std::string kOtherName = "0123456789abcdef0123456789abcdef";

// A wait that should have ended: whether it ended within ten seconds (it is stopped then).
bool ends(std::future<bool>& wait, std::stop_source& stop) {
  if (wait.wait_for(10s) == std::future_status::timeout) stop.request_stop();
  return wait.get();
}

TEST(StorageLock, WhoMayStartBesideAnotherHoldersLockIsJudgedOnTheStoragesClock) {
  struct Case {
    std::string name;
    std::string kind;               // of the other holder's lock; "" for none, "garbage" for content that is no lock
    Clock::duration age;            // since the storage last wrote it
    Clock::duration writer_offset;  // how far its writer's clock was off: the time inside it
    bool collection_starts;
    bool backup_starts;  // one that does not wait
    bool other_remains = true;
  };
  const Case cases[] = {
      {"no other lock", "", 0min, 0min, true, true},
      {"a live shared lock", "Shared", 29min, 0min, false, true},
      {"a live exclusive lock", "Exclusive", 29min, 0min, false, false},
      {"a live shared lock its writer dated a day behind", "Shared", 29min, -24h, false, true},
      {"a live exclusive lock its writer dated 40 minutes behind", "Exclusive", 29min, -40min, false, false},
      {"a live exclusive lock its writer dated a day ahead", "Exclusive", 29min, 24h, false, false},
      {"an exclusive lock the storage wrote after ours", "Exclusive", -10s, 0min, false, false},
      // A collection clears the stale ones it meets; a backup leaves them.
      {"a stale shared lock its writer dated a day ahead", "Shared", 31min, 24h, true, true, false},
      {"a stale exclusive lock its writer dated 40 minutes ahead", "Exclusive", 31min, 40min, true, true, false},
      {"a stale exclusive lock dated 2099", "Exclusive", 31min, 24h * 365 * 70, true, true, false},
      {"a live entry that is no lock", "garbage", 29min, 0min, false, true},
      {"a stale entry that is no lock", "garbage", 31min, 0min, true, true, false},
  };
  // The looker's own clock, off by as much, either way, changes nothing.
  const Clock::duration looker_offsets[] = {-24h, -40min, 0min, 40min, 24h};
  for (const auto& c : cases) {
    for (auto looker_offset : looker_offsets) {
      for (bool collection : {true, false}) {
        SCOPED_TRACE(c.name + (collection ? " / collection" : " / backup") + " / looker off by " +
                     std::to_string(std::chrono::duration_cast<std::chrono::minutes>(looker_offset).count()) + " min");
        World w;
        const std::string other = storage_lock_prefix(kUser) + kOtherName;
        const auto written = w.storage_clock.now() - c.age;
        if (c.kind == "garbage")
          put_text(*w.storage, other, "{\"name\":");
        else if (!c.kind.empty())
          put_text(*w.storage, other,
                   lock_text(kOtherName, c.kind, DateTime::from_time_point(written + c.writer_offset)));
        w.storage->set_modified(other, written);
        // A chunk of the same user beside the locks is no lock.
        put_text(*w.storage, kUser.to_string() + "/" + std::string(64, 'a'), "chunk");

        auto settings = w.settings(looker_offset);
        auto lock = collection ? acquire_collection_lock(w.storage, kUser, settings)
                               : acquire_backup_lock(w.storage, kUser, settings, WhenCollecting::Fail);
        bool expected = collection ? c.collection_starts : c.backup_starts;
        ASSERT_EQ(lock.has_value(), expected) << (lock ? "" : lock.error().to_string());
        bool other_left = !c.kind.empty() && (!collection || c.other_remains);
        if (!lock) {
          EXPECT_EQ(lock.error().to_string(),
                    "Validation error: " + std::string(collection ? kStorageBusyForCollection : kCollectionRunning));
          EXPECT_EQ(lock_keys(*w.storage), std::vector<std::string>{other}) << "its own lock is removed again";
          continue;
        }
        // What a lock holds: its name (the key's last part), its kind and its writer's time, nothing else.
        const std::string name = (*lock)->key().substr(storage_lock_prefix(kUser).size());
        EXPECT_EQ(name.size(), 32u);
        auto content = w.storage->get((*lock)->key()).value();
        EXPECT_EQ(std::string(content.begin(), content.end()),
                  lock_text(name, collection ? "Exclusive" : "Shared", DateTime::from_time_point(settings.now())));
        EXPECT_TRUE(is_storage_lock_key((*lock)->key()));
        EXPECT_EQ((*lock)->storage_time(), w.storage_clock.now()) << "the storage's time of its own lock";
        EXPECT_EQ(lock_keys(*w.storage).size(), other_left ? 2u : 1u);
        lock->reset();
        EXPECT_EQ(lock_keys(*w.storage), other_left ? std::vector<std::string>{other} : std::vector<std::string>{})
            << "a dropped lock is removed";
        EXPECT_TRUE(w.storage->exists(kUser.to_string() + "/" + std::string(64, 'a')).value());
      }
    }
  }
}

// A storage whose folder listings leave out what was put since the listing before, as a
// drive's search index may for a moment; `lags` listings in all, or every one.
class LaggingStorage final : public StoragePort {
 public:
  LaggingStorage(std::shared_ptr<const StoragePort> inner, int lags) : inner_(std::move(inner)), lags_(lags) {}
  StorageResult<void> put(std::string_view key, Bytes data) const override {
    std::lock_guard hold(mutex_);
    fresh_.insert(std::string(key));
    return inner_->put(key, std::move(data));
  }
  StorageResult<Bytes> get(std::string_view key) const override { return inner_->get(key); }
  StorageResult<void> remove(std::string_view key) const override { return inner_->remove(key); }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override { return inner_->list(prefix); }
  StorageResult<bool> exists(std::string_view key) const override { return inner_->exists(key); }
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override {
    auto entries = inner_->list_entries(folder);
    std::lock_guard hold(mutex_);
    if (entries && (lags_ < 0 || lags_-- > 0))
      std::erase_if(*entries, [&](const StorageEntry& e) { return fresh_.contains(e.key); });
    else
      fresh_.clear();
    return entries;
  }

 private:
  std::shared_ptr<const StoragePort> inner_;
  mutable std::mutex mutex_;
  mutable std::set<std::string> fresh_;
  mutable int lags_;
};

TEST(StorageLock, ALockJustWrittenIsLookedForAgainWhileTheListingLagsBehind) {
  for (int lags : {1, 3, -1}) {
    SCOPED_TRACE("listings that lag: " + std::to_string(lags));
    World w;
    auto storage = std::make_shared<LaggingStorage>(w.storage, lags);
    auto lock = acquire_collection_lock(storage, kUser, w.settings());
    if (lags >= 0) {
      EXPECT_TRUE(lock) << lock.error().to_string();
      continue;
    }
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().to_string(), "Internal error: The storage does not list the lock just written to it");
    EXPECT_TRUE(lock_keys(*w.storage).empty()) << "its lock is removed again";
  }
}

TEST(StorageLock, OnlyTheLocksFolderNamesLocks) {
  EXPECT_TRUE(is_storage_lock_key(kUser.to_string() + "/locks/abc"));
  EXPECT_FALSE(is_storage_lock_key(kUser.to_string() + "/" + std::string(64, 'f')));
  EXPECT_FALSE(is_storage_lock_key(kUser.to_string() + "/lockstep"));
  EXPECT_FALSE(is_storage_lock_key("locks/abc"));
}

// Two holders that both wrote their locks before either looked: each then finds the other's.
struct MeetingCase {
  std::string name;
  bool first_collects, second_collects;
  bool first_starts, second_starts;
};

TEST(StorageLock, TwoThatStartAtOnceBothSeeEachOther) {
  const MeetingCase cases[] = {
      {"two collections both back off", true, true, false, false},
      {"a collection backs off before a backup, which goes on", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Both locks are written before either looks. Two that back off remove their locks only
    // once both have looked.
    std::barrier both_wrote(2), both_backing_off(2);
    std::mutex mutex;
    std::set<std::thread::id> waited;
    std::atomic<int> lock_removals{0};
    const bool both_back_off = !c.first_starts && !c.second_starts;
    auto storage = std::make_shared<test::FaultyStorage>(
        w.storage, [&](test::FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
          if (!is_storage_lock_key(key)) return std::nullopt;
          std::unique_lock hold(mutex);
          if (op == test::FaultyStorage::Op::List && waited.insert(std::this_thread::get_id()).second) {
            hold.unlock();
            both_wrote.arrive_and_wait();
          } else if (op == test::FaultyStorage::Op::Remove && both_back_off) {
            hold.unlock();
            if (lock_removals++ < 2) both_backing_off.arrive_and_wait();
          }
          return std::nullopt;
        });
    auto run = [&](bool collects) {
      return std::async(std::launch::async, [&, collects] {
        auto lock = collects ? acquire_collection_lock(storage, kUser, w.settings())
                             : acquire_backup_lock(storage, kUser, w.settings(), WhenCollecting::Wait);
        return lock.has_value();
      });
    };
    auto first = run(c.first_collects);
    auto second = run(c.second_collects);
    EXPECT_EQ(first.get(), c.first_starts);
    EXPECT_EQ(second.get(), c.second_starts);
    EXPECT_TRUE(lock_keys(*w.storage).empty()) << "every lock is gone: removed on backing off or dropped";
  }
}

TEST(StorageLock, ABackupWaitsForACollectionWithItsOwnLockWrittenAndSaysWhenItWasRenewed) {
  World w;
  // The collection's computer is a day ahead, the backup's 40 minutes behind: the time the
  // backup shows is the renewal's on its own clock.
  auto collection = acquire_collection_lock(w.storage, kUser, w.settings(24h));
  ASSERT_TRUE(collection);
  w.pass(3min);

  std::mutex mutex;
  std::vector<Clock::time_point> reported;
  std::stop_source stop;
  auto backup = std::async(std::launch::async, [&] {
    return acquire_backup_lock(w.storage, kUser, w.settings(-40min), WhenCollecting::Wait, stop.get_token(),
                               [&](Clock::time_point at) {
                                 std::lock_guard hold(mutex);
                                 reported.push_back(at);
                               })
        .has_value();
  });
  // The waiting backup's lock is there, so no further collection starts meanwhile. Tried only
  // once the backup has looked: the refused collection's own lock, briefly there, is one more
  // conflicting lock, renewed now.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard hold(mutex);
    return !reported.empty();
  }));
  EXPECT_EQ(lock_keys(*w.storage).size(), 2u);
  EXPECT_FALSE(acquire_collection_lock(w.storage, kUser, w.settings()));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard hold(mutex);
    return reported.size() >= 3;
  })) << "every look that still finds the collection says so";
  EXPECT_EQ(backup.wait_for(20ms), std::future_status::timeout) << "it waits while the collection holds the storage";
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(reported.front(), w.computer.now() - 40min - 3min) << "three minutes before now on the backup's clock";
  }
  collection->reset();
  EXPECT_TRUE(ends(backup, stop));
  EXPECT_TRUE(lock_keys(*w.storage).empty());
}

TEST(StorageLock, AWaitEndsByItselfOnceTheCollectionsLockIsStale) {
  struct Case {
    std::string name;
    Clock::duration dated;  // the storage's date of the collection's lock, against the storage's now
    Clock::duration storage_moves;
    Clock::duration waiter_sees_for;
  };
  const Case cases[] = {
      {"by the storage's clock, 30 minutes after its last write", 0min, 31min, 0min},
      // A storage whose own date lies ahead: the waiter's own watch ends the wait.
      {"by how long the waiter has seen it unchanged", 2h, 0min, 31min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string left = storage_lock_prefix(kUser) + kOtherName;
    put_text(*w.storage, left, lock_text(kOtherName, "Exclusive", DateTime::from_time_point(w.computer.now())));
    w.storage->set_modified(left, w.storage_clock.now() + c.dated);
    std::atomic<int> looks{0};
    std::stop_source stop;
    auto backup = std::async(std::launch::async, [&] {
      return acquire_backup_lock(w.storage, kUser, w.settings(), WhenCollecting::Wait, stop.get_token(),
                                 [&](Clock::time_point) { ++looks; })
          .has_value();
    });
    EXPECT_TRUE(eventually([&] { return looks >= 2; }));
    EXPECT_EQ(backup.wait_for(20ms), std::future_status::timeout);
    w.storage_clock.advance(c.storage_moves);
    // The waiter renews its own lock at every look meanwhile.
    for (auto seen = 0min; seen < c.waiter_sees_for; seen += 5min) {
      int before = looks;
      w.elapsed.advance(5min);
      EXPECT_TRUE(eventually([&] { return looks > before || backup.wait_for(0s) == std::future_status::ready; }));
    }
    EXPECT_TRUE(ends(backup, stop)) << "the killed collection's lock no longer counts";
    EXPECT_EQ(lock_keys(*w.storage), std::vector<std::string>{left}) << "a backup leaves it for a collection";
  }
}

TEST(StorageLock, AStopEndsTheWaitAndRemovesTheWaitersLock) {
  World w;
  auto collection = acquire_collection_lock(w.storage, kUser, w.settings());
  ASSERT_TRUE(collection);
  std::stop_source stop;
  auto backup = std::async(std::launch::async, [&] {
    return acquire_backup_lock(w.storage, kUser, w.settings(), WhenCollecting::Wait, stop.get_token());
  });
  EXPECT_EQ(backup.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  auto ended = backup.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "Internal error: Backup cancelled before it started");
  EXPECT_EQ(lock_keys(*w.storage), std::vector<std::string>{(*collection)->key()});
}

TEST(StorageLock, AHeldLockIsRenewedOnTheHoldersElapsedTimeAndStaysLiveForOthers) {
  World w;
  auto lock = acquire_collection_lock(w.storage, kUser, w.settings(24h, 10min));
  ASSERT_TRUE(lock);
  auto modified = [&] {
    auto entries = w.storage->list_entries(storage_lock_prefix(kUser)).value();
    return entries.at(0).modified;
  };
  for (int round = 0; round < 3; ++round) {
    // Only the elapsed time (which counts a suspend) makes the refresher write.
    w.storage_clock.advance(10min);
    w.elapsed.advance(10min);
    EXPECT_TRUE(eventually([&] { return modified() == w.storage_clock.now(); })) << "renewed in round " << round;
  }
  // Another holder arriving now finds it live, although it was first written 30 minutes ago.
  EXPECT_FALSE(acquire_collection_lock(w.storage, kUser, w.settings(-24h)));
  EXPECT_TRUE((*lock)->held());
}

// A holder counts its lock as lost once it went unrenewed for the stale age less one refresh
// interval, before anyone else may take it for stale, and after a gap it looks at the
// object before it relies on it.
TEST(StorageLock, AHolderCountsItsLockLostBeforeOthersMayTakeItForStale) {
  const std::string kTail =
      "); the backup stopped so that a garbage collection elsewhere cannot remove what it stores. Run it again.";
  struct Case {
    std::string name;
    bool refuse_puts;
    bool remove_object;  // as a collection that took it for stale would
    Clock::duration gap;
    std::string error;  // what check_kept says; "" for kept
  };
  const Case cases[] = {
      {"renewals refused for less than the limit", true, false, 19min, ""},
      {"renewals refused up to the limit", true, false, 20min,
       "Internal error: The storage lock could not be kept (Network error: storage unreachable" + kTail},
      {"a sleep shorter than the limit, the lock intact", false, false, 16min, ""},
      {"a sleep shorter than the limit, the lock removed meanwhile", false, true, 16min,
       "Internal error: The storage lock could not be kept (it was removed from the storage" + kTail},
      {"a sleep as long as the limit", false, false, 25min,
       "Internal error: The storage lock could not be kept (it was not renewed for 25 minutes" + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::atomic<bool> refuse{false};
    std::atomic<int> refused{0};
    auto storage = std::make_shared<test::FaultyStorage>(
        w.storage, [&](test::FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
          if (!refuse || op != test::FaultyStorage::Op::Put || !is_storage_lock_key(key)) return std::nullopt;
          ++refused;
          return StorageError::network("storage unreachable");
        });
    auto lock = acquire_backup_lock(storage, kUser, w.settings({}, 10min), WhenCollecting::Fail);
    ASSERT_TRUE(lock);
    refuse = c.refuse_puts;
    if (c.remove_object) {
      ASSERT_TRUE(w.storage->remove((*lock)->key()));
    }
    if (c.refuse_puts) {
      // The refresher tries when its renewal is due, and the storage refuses it.
      w.pass(10min);
      EXPECT_TRUE(eventually([&] { return refused > 0; }));
      w.pass(c.gap - 10min);
    } else {
      w.pass(c.gap);  // asleep: nothing ran meanwhile
    }
    auto kept = (*lock)->check_kept();
    if (c.error.empty()) {
      EXPECT_TRUE(kept) << kept.error().to_string();
      EXPECT_TRUE((*lock)->held());
      if (!c.refuse_puts) {
        EXPECT_TRUE(eventually([&] {
          return w.storage->list_entries(storage_lock_prefix(kUser)).value().at(0).modified == w.storage_clock.now();
        })) << "looked at and renewed at once";
      }
      continue;
    }
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().to_string(), c.error);
    EXPECT_FALSE((*lock)->held());
    // Lost stays lost, whatever the storage does next.
    refuse = false;
    w.pass(1min);
    EXPECT_FALSE((*lock)->check_kept());
    EXPECT_FALSE((*lock)->held());
  }
}

}  // namespace
}  // namespace vm
