/*
 * Tests the state that commands share. The key cell must hand out a key and its sub-keys as one
 * matching set while other threads replace them, and a copied AppState must refer to the same
 * cells as its source, so that a value set through one is seen through the other.
 */
#include "models/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vm::desktop {
namespace {

TEST(KeyCell, ReadersNeverSeeAKeyBesideTheSubKeysOfAnother) {
  struct Pair {
    SecretKey dek;
    DerivedKeys keys;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 2; ++i) {
    SecretKey dek = generate_key();
    DerivedKeys keys = derive_keys(dek).value();
    pairs.push_back({std::move(dek), std::move(keys)});
  }
  KeyCell cell;
  // Filled before a thread starts, because the readers assert that they find a key on each read.
  cell.set(pairs[0].dek.clone(), pairs[0].keys.clone());
  std::atomic<bool> stop = false;
  std::atomic<int> mixed = 0, reads = 0;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        // The offset w starts the two writers on different pairs, so they compete with different
        // values.
        const auto& p = pairs[(i + w) % 2];
        cell.set(p.dek.clone(), p.keys.clone());
      }
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      while (reads < 20000) {
        auto seen = cell.get();
        ASSERT_TRUE(seen);
        bool match = false;
        // If the key seen equals neither pair, match stays false and the read counts as mixed.
        for (const auto& p : pairs)
          if (seen->dek == p.dek)
            match = seen->derived_keys.content_key == p.keys.content_key &&
                    seen->derived_keys.metadata_key == p.keys.metadata_key &&
                    seen->derived_keys.index_key == p.keys.index_key;
        if (!match) ++mixed;
        ++reads;
      }
    });
  // Readers are joined first, since they end by their count. The writers run until stop is set,
  // and joining them earlier would wait forever.
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(mixed, 0);

  cell.clear();
  EXPECT_FALSE(cell.unlocked());
  EXPECT_FALSE(cell.dek());
  EXPECT_FALSE(cell.derived_keys());
}

TEST(AppState, CopiesShareTheirCells) {
  AppState state;
  AppState copy = state;
  auto id = Uuid::new_v4();
  copy.device_id->set(id);
  copy.keys->set(generate_key(), derive_keys(generate_key()).value());
  EXPECT_EQ(state.device_id->get(), id);
  EXPECT_TRUE(state.keys->unlocked());
  EXPECT_EQ(state.user_id->get(), std::nullopt);
}

}  // namespace
}  // namespace vm::desktop
