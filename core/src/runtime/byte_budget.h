#pragma once
// An allowance of bytes shared by several producers: the chunk buffers of every file a
// backup has in flight come out of one budget, so memory is bounded by the budget, not by
// the number of files times a queue each.
//
//   auto budget = std::make_shared<ByteBudget>(64 << 20);
//   auto lease = budget->take(chunk_size, stop);   // waits while the budget is spent
//   ...                                              // the bytes go back with the lease
//
// A request larger than the whole budget is granted once nothing else is taken, so it
// cannot wait for ever. The buffers themselves come from the budget's pool, which keeps as
// many free ones as the budget allows, for the next chunks.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/buffer_pool.h"

namespace vm {

namespace detail {
struct BudgetState {
  explicit BudgetState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable_any freed;
  const std::size_t capacity;
  std::size_t taken = 0;
};
}  // namespace detail

// Bytes taken from a ByteBudget; they go back when the lease is dropped.
class BudgetLease {
 public:
  BudgetLease() = default;
  ~BudgetLease() { release(); }
  BudgetLease(BudgetLease&& other) noexcept : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetLease& operator=(BudgetLease&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  std::size_t bytes() const { return bytes_; }

  // Takes `more` bytes at once, even beyond the budget: a holder that waited here while
  // keeping what it has could wait for ever on others doing the same.
  void grow(std::size_t more) {
    if (!state_ || more == 0) return;
    std::lock_guard lock(state_->mutex);
    state_->taken += more;
    bytes_ += more;
  }

 private:
  friend class ByteBudget;
  BudgetLease(std::shared_ptr<detail::BudgetState> state, std::size_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->taken -= bytes_;
    }
    state_->freed.notify_all();
    state_.reset();
    bytes_ = 0;
  }

  std::shared_ptr<detail::BudgetState> state_;
  std::size_t bytes_ = 0;
};

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity)
      : state_(std::make_shared<detail::BudgetState>(capacity)), buffers_(capacity) {}

  // Waits until `bytes` fit beside what is taken; nothing when `stop` is requested first.
  std::optional<BudgetLease> take(std::size_t bytes, std::stop_token stop = {}) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    bool fits = s.freed.wait(lock, stop, [&] { return s.taken == 0 || s.taken + bytes <= s.capacity; });
    if (!fits) return std::nullopt;
    s.taken += bytes;
    return BudgetLease(state_, bytes);
  }

  std::size_t capacity() const { return state_->capacity; }
  BufferPool& buffers() { return buffers_; }
  std::size_t taken() const {
    std::lock_guard lock(state_->mutex);
    return state_->taken;
  }

 private:
  std::shared_ptr<detail::BudgetState> state_;
  BufferPool buffers_;
};

}  // namespace vm
