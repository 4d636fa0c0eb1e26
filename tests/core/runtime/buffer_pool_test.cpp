/*
 * Checks a pool that hands out block-aligned buffers, takes them back when they are dropped and
 * reuses them by size class. The tests follow the data pointer to tell a reused buffer from a new
 * one, and kept_bytes() to see what the pool holds while no one uses it.
 */
#include "runtime/buffer_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace vm {
namespace {

TEST(BufferPool, ADroppedBufferIsTakenAgainInItsSizeClassUntouched) {
  BufferPool pool(1 << 20);
  const std::uint8_t* first = nullptr;
  {
    PooledBuffer b = pool.take(5000);
    EXPECT_EQ(b.size(), 5000u);
    // The capacity is the class size, 5000 rounded up to 8192, while size() stays at what was
    // asked for.
    EXPECT_EQ(b.capacity(), 8192u);
    first = b.data();
    b.data()[4999] = 0xab;
  }
  // Free buffers are counted by capacity, so this is 8192 and not 5000.
  EXPECT_EQ(pool.kept_bytes(), 8192u);
  PooledBuffer other_class = pool.take(100);  // 4 KiB: another class, a new buffer
  EXPECT_NE(other_class.data(), first);
  // 8000 also rounds up to 8192, so it draws on the class that the first buffer went back to.
  PooledBuffer again = pool.take(8000);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(again.size(), 8000u);
  EXPECT_EQ(again.data()[4999], 0xab) << "reused as it was left, not cleared";
  EXPECT_EQ(pool.buffers_made(), 2u);
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

// A local folder writes whole blocks of an object straight from its buffer only when the
// buffer starts on a block boundary.
TEST(BufferPool, EveryBufferStartsOnABlockBoundary) {
  auto on_a_boundary = [](const PooledBuffer& b) { return reinterpret_cast<std::uintptr_t>(b.data()) % 4096 == 0; };
  BufferPool pool(std::size_t{8} << 20);
  // One byte, just over one block, 2 MiB, and 9 MiB, which is above the largest class and so not
  // kept by the pool.
  for (std::size_t size : {std::size_t{1}, std::size_t{4097}, std::size_t{2} << 20, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(on_a_boundary(pool.take(size)));
    EXPECT_TRUE(on_a_boundary(pool.take(size))) << "taken again from the pool";
    EXPECT_TRUE(on_a_boundary(PooledBuffer(size))) << "a buffer of its own";
  }
}

TEST(BufferPool, KeepsFreeBuffersUpToItsLimitAndNoHugeOnes) {
  // Room for three 4 KiB buffers: of the five dropped together below, two have to be freed.
  BufferPool pool(3 * 4096);
  {
    std::vector<PooledBuffer> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.take(4096));
  }
  EXPECT_EQ(pool.kept_bytes(), 3u * 4096);
  { PooledBuffer huge = pool.take(std::size_t{9} << 20); }  // above the largest class
  EXPECT_EQ(pool.kept_bytes(), 3u * 4096);

  // A buffer that outlives its pool is freed, not returned.
  PooledBuffer survivor;
  {
    BufferPool short_lived(1 << 20);
    survivor = short_lived.take(10);
  }
  survivor = PooledBuffer();
}

TEST(BufferPool, MovingHandsOverTheBytesAndResizeStaysWithinTheCapacity) {
  BufferPool pool(1 << 20);
  PooledBuffer a = pool.take(4096);
  const std::uint8_t* bytes = a.data();
  PooledBuffer b = std::move(a);
  EXPECT_EQ(b.data(), bytes);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  // A request above the capacity is cut down to it, so 1 MiB leaves the size at 4096.
  b.resize(1 << 20);
  EXPECT_EQ(b.size(), 4096u);
  b.resize(7);
  EXPECT_EQ(std::span<const std::uint8_t>(b).size(), 7u);
  a = std::move(b);
  EXPECT_EQ(a.data(), bytes);
}

}  // namespace
}  // namespace vm
