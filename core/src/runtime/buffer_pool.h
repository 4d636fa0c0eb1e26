#pragma once
// Byte buffers that are reused instead of freed: a backup takes buffers for every chunk it
// reads, compresses and encrypts, and allocating (and zeroing) a few MiB per chunk cost more
// than hashing it. A buffer is taken in a size class (a power of two from 4 KiB); its bytes
// are whatever the last holder left. It goes back to its pool when dropped, and the pool
// keeps free buffers up to its limit and frees the rest.
//
//   BufferPool pool(64 << 20);
//   PooledBuffer b = pool.take(n);   // b.size() == n, contents undefined
//   ...                              // back to the pool when b goes
//
// Only for bytes that are no secret (file contents and ciphertext): they are not wiped.
//
// Every buffer starts on a 4 KiB boundary, so that a whole object can be written to a local
// folder straight from it, past the page cache (which wants block-aligned memory).
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace vm {

namespace detail {
inline constexpr std::size_t kBufferAlignment = 4096;

struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{kBufferAlignment}); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedDelete>;

// Not value-initialised: no page is touched before it is written.
inline AlignedBytes aligned_bytes(std::size_t size) {
  return AlignedBytes(new (std::align_val_t{kBufferAlignment}) std::uint8_t[size == 0 ? 1 : size]);
}

struct PoolState {
  static constexpr std::size_t kSmallestClass = 4096;
  static constexpr std::size_t kClasses = 12;  // 4 KiB ... 8 MiB; larger buffers are not kept

  explicit PoolState(std::size_t keep) : keep_bytes(keep) {}
  static std::size_t class_of(std::size_t capacity) {
    return static_cast<std::size_t>(std::countr_zero(capacity / kSmallestClass));
  }

  std::mutex mutex;
  const std::size_t keep_bytes;
  std::size_t kept = 0;
  std::size_t made = 0;
  std::array<std::vector<AlignedBytes>, kClasses> free;
};
}  // namespace detail

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // A buffer of its own, freed when dropped.
  explicit PooledBuffer(std::size_t size) : bytes_(detail::aligned_bytes(size)), capacity_(size), size_(size) {}
  ~PooledBuffer() { give_back(); }
  PooledBuffer(PooledBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)),
        home_(std::move(other.home_)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      give_back();
      bytes_ = std::move(other.bytes_);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
      home_ = std::move(other.home_);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Up to the capacity; bytes that come into view are not cleared.
  void resize(std::size_t n) { size_ = n <= capacity_ ? n : capacity_; }

  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  operator std::span<const std::uint8_t>() const { return {data(), size_}; }
  std::span<std::uint8_t> span() { return {data(), size_}; }

 private:
  friend class BufferPool;
  PooledBuffer(detail::AlignedBytes bytes, std::size_t capacity, std::size_t size,
               std::shared_ptr<detail::PoolState> home)
      : bytes_(std::move(bytes)), capacity_(capacity), size_(size), home_(std::move(home)) {}

  void give_back() {
    if (home_ && bytes_) {
      auto& s = *home_;
      std::lock_guard lock(s.mutex);
      if (s.kept + capacity_ <= s.keep_bytes) {
        s.kept += capacity_;
        s.free[detail::PoolState::class_of(capacity_)].push_back(std::move(bytes_));
      }
    }
    bytes_.reset();
    home_.reset();
    capacity_ = size_ = 0;
  }

  detail::AlignedBytes bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::shared_ptr<detail::PoolState> home_;
};

class BufferPool {
 public:
  // Keeps at most `keep_bytes` of free buffers.
  explicit BufferPool(std::size_t keep_bytes) : state_(std::make_shared<detail::PoolState>(keep_bytes)) {}

  // A buffer of `size` bytes in the class above it, a free one when there is one.
  PooledBuffer take(std::size_t size) {
    using S = detail::PoolState;
    const std::size_t capacity = std::bit_ceil(size < S::kSmallestClass ? S::kSmallestClass : size);
    if (S::class_of(capacity) >= S::kClasses) return PooledBuffer(size);
    auto& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      auto& list = s.free[S::class_of(capacity)];
      if (!list.empty()) {
        auto bytes = std::move(list.back());
        list.pop_back();
        s.kept -= capacity;
        return PooledBuffer(std::move(bytes), capacity, size, state_);
      }
      ++s.made;
    }
    return PooledBuffer(detail::aligned_bytes(capacity), capacity, size, state_);
  }

  // Free buffers kept, in bytes; buffers made so far.
  std::size_t kept_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->kept;
  }
  std::size_t buffers_made() const {
    std::lock_guard lock(state_->mutex);
    return state_->made;
  }

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace vm
