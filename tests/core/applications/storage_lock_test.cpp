// The lock protocol on a storage: who may start beside which lock, what a lock object holds,
// how two that start at once both step back, how a backup waits for a collection, and how
// a lock is kept fresh, goes stale and goes away.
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

// A clock the test moves; locks read it for their time and for the age of others.
struct TestClock {
  std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration d) { ticks += d.count(); }
  StorageLockSettings settings(std::chrono::milliseconds refresh = 1h) {
    return {.stale_after = 30min, .refresh_every = refresh, .wait_poll = 5ms, .clock = [this] { return now(); }};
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

TEST(StorageLock, WhoMayStartBesideAnotherHoldersLock) {
  struct Case {
    std::string name;
    std::string kind;  // of the other holder's lock; "" for none, "garbage" for unreadable content
    std::chrono::minutes age;
    bool collection_starts;
    bool backup_starts;  // one that does not wait
    bool other_remains = true;
  };
  const Case cases[] = {
      {"no other lock", "", 0min, true, true},
      {"a live shared lock", "Shared", 29min, false, true},
      {"a live exclusive lock", "Exclusive", 29min, false, false},
      {"a shared lock written ahead of our clock", "Shared", -10min, false, true},
      {"an exclusive lock written ahead of our clock", "Exclusive", -10min, false, false},
      // A collection clears the stale ones it meets; a backup leaves them.
      {"a stale shared lock", "Shared", 31min, true, true, false},
      {"a stale exclusive lock", "Exclusive", 31min, true, true, false},
      {"a lock that cannot be read", "garbage", 0min, false, true},
  };
  for (const auto& c : cases) {
    for (bool collection : {true, false}) {
      SCOPED_TRACE(c.name + (collection ? " / collection" : " / backup"));
      TestClock clock;
      auto storage = std::make_shared<test::MemoryStorage>();
      const std::string other = storage_lock_prefix(kUser) + "0123456789abcdef0123456789abcdef";
      if (c.kind == "garbage")
        put_text(*storage, other, "{\"name\":");
      else if (!c.kind.empty())
        put_text(*storage, other,
                 lock_text("0123456789abcdef0123456789abcdef", c.kind, DateTime::from_time_point(clock.now()) - c.age));
      // A chunk of the same user beside the locks is no lock.
      put_text(*storage, kUser.to_string() + "/" + std::string(64, 'a'), "chunk");

      auto lock = collection ? acquire_collection_lock(storage, kUser, clock.settings())
                             : acquire_backup_lock(storage, kUser, clock.settings(), WhenCollecting::Fail);
      bool expected = collection ? c.collection_starts : c.backup_starts;
      ASSERT_EQ(lock.has_value(), expected) << (lock ? "" : lock.error().to_string());
      bool other_left = !c.kind.empty() && (!collection || c.other_remains);
      if (!lock) {
        EXPECT_EQ(lock.error().to_string(),
                  "Validation error: " + std::string(collection ? kStorageBusyForCollection : kCollectionRunning));
        EXPECT_EQ(lock_keys(*storage), std::vector<std::string>{other}) << "its own lock is removed again";
        continue;
      }
      // What a lock holds: its name (the key's last part), its kind and its time, nothing else.
      const std::string name = (*lock)->key().substr(storage_lock_prefix(kUser).size());
      EXPECT_EQ(name.size(), 32u);
      auto content = storage->get((*lock)->key()).value();
      EXPECT_EQ(std::string(content.begin(), content.end()),
                lock_text(name, collection ? "Exclusive" : "Shared", DateTime::from_time_point(clock.now())));
      EXPECT_TRUE(is_storage_lock_key((*lock)->key()));
      auto keys = lock_keys(*storage);
      EXPECT_EQ(keys.size(), other_left ? 2u : 1u);
      lock->reset();
      EXPECT_EQ(lock_keys(*storage), other_left ? std::vector<std::string>{other} : std::vector<std::string>{})
          << "a dropped lock is removed";
      EXPECT_TRUE(storage->exists(kUser.to_string() + "/" + std::string(64, 'a')).value());
    }
  }
}

TEST(StorageLock, OnlyTheLocksFolderNamesLocks) {
  EXPECT_TRUE(is_storage_lock_key(kUser.to_string() + "/locks/abc"));
  EXPECT_FALSE(is_storage_lock_key(kUser.to_string() + "/" + std::string(64, 'f')));
  EXPECT_FALSE(is_storage_lock_key(kUser.to_string() + "/lockstep"));
  EXPECT_FALSE(is_storage_lock_key("locks/abc"));
}

// Two holders that both looked before either wrote: each then finds the other's lock.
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
    TestClock clock;
    auto inner = std::make_shared<test::MemoryStorage>();
    // Both have looked and found nothing before either writes its lock, and both locks are
    // written before either looks again. Two that back off remove their locks only once both
    // have looked again.
    std::barrier both_looked(2), both_wrote(2), both_backing_off(2);
    std::mutex mutex;
    std::set<std::thread::id> writers, waited;
    std::atomic<int> lock_removals{0};
    const bool both_back_off = !c.first_starts && !c.second_starts;
    auto storage = std::make_shared<test::FaultyStorage>(
        inner, [&](test::FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
          if (!is_storage_lock_key(key)) return std::nullopt;
          const auto self = std::this_thread::get_id();
          std::unique_lock hold(mutex);
          if (op == test::FaultyStorage::Op::Put && writers.insert(self).second) {
            hold.unlock();
            both_looked.arrive_and_wait();
          } else if (op == test::FaultyStorage::Op::List && writers.contains(self) && waited.insert(self).second) {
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
        auto lock = collects ? acquire_collection_lock(storage, kUser, clock.settings())
                             : acquire_backup_lock(storage, kUser, clock.settings(), WhenCollecting::Wait);
        return lock.has_value();
      });
    };
    auto first = run(c.first_collects);
    auto second = run(c.second_collects);
    EXPECT_EQ(first.get(), c.first_starts);
    EXPECT_EQ(second.get(), c.second_starts);
    EXPECT_TRUE(lock_keys(*inner).empty()) << "every lock is gone: removed on backing off or dropped";
  }
}

TEST(StorageLock, ABackupWaitsForACollectionWithItsOwnLockWritten) {
  TestClock clock;
  auto storage = std::make_shared<test::MemoryStorage>();
  auto collection = acquire_collection_lock(storage, kUser, clock.settings());
  ASSERT_TRUE(collection);

  auto backup = std::async(std::launch::async, [&] {
    return acquire_backup_lock(storage, kUser, clock.settings(), WhenCollecting::Wait).has_value();
  });
  // The waiting backup's lock is there, so no further collection starts meanwhile.
  for (int i = 0; i < 2000 && lock_keys(*storage).size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lock_keys(*storage).size(), 2u);
  EXPECT_FALSE(acquire_collection_lock(storage, kUser, clock.settings()));
  EXPECT_EQ(backup.wait_for(50ms), std::future_status::timeout) << "it waits while the collection holds the storage";
  collection->reset();
  EXPECT_TRUE(backup.get());
  EXPECT_TRUE(lock_keys(*storage).empty());
}

TEST(StorageLock, AStopEndsTheWaitAndRemovesTheWaitersLock) {
  TestClock clock;
  auto storage = std::make_shared<test::MemoryStorage>();
  auto collection = acquire_collection_lock(storage, kUser, clock.settings());
  ASSERT_TRUE(collection);
  std::stop_source stop;
  auto backup = std::async(std::launch::async, [&] {
    return acquire_backup_lock(storage, kUser, clock.settings(), WhenCollecting::Wait, stop.get_token());
  });
  EXPECT_EQ(backup.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  auto ended = backup.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "Internal error: Backup cancelled before it started");
  EXPECT_EQ(lock_keys(*storage), std::vector<std::string>{(*collection)->key()});
}

TEST(StorageLock, AHeldLockIsRefreshedAndOneThatCannotBeGoesStale) {
  TestClock clock;
  auto inner = std::make_shared<test::MemoryStorage>();
  std::atomic<bool> refuse{false};
  auto storage = std::make_shared<test::FaultyStorage>(
      inner, [&](test::FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
        if (refuse && op == test::FaultyStorage::Op::Put && is_storage_lock_key(key))
          return StorageError::network("storage unreachable");
        return std::nullopt;
      });
  auto lock = acquire_collection_lock(storage, kUser, clock.settings(5ms));
  ASSERT_TRUE(lock);
  auto time_of = [&] {
    auto bytes = inner->get((*lock)->key()).value();
    return json::from_json_bytes<api::StorageLockRecord>(std::span<const std::uint8_t>(bytes)).value().time;
  };
  const DateTime first = time_of();
  clock.advance(20min);
  for (int i = 0; i < 2000 && time_of() == first; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(time_of(), DateTime::from_time_point(clock.now())) << "the refresher writes the lock's time anew";
  // Another holder arriving now finds it live, although it was first written 20 minutes ago.
  clock.advance(20min);
  for (int i = 0; i < 2000 && time_of() != DateTime::from_time_point(clock.now()); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(acquire_collection_lock(inner, kUser, clock.settings()));
  EXPECT_TRUE((*lock)->held());

  refuse = true;
  clock.advance(31min);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE((*lock)->held()) << "others may take it for stale now";
  auto other = acquire_collection_lock(inner, kUser, clock.settings());
  EXPECT_TRUE(other) << "a lock that went unrefreshed for the stale age no longer counts";
}

}  // namespace
}  // namespace vm
