#pragma once
// One changeable value of the shared state behind its own read-write lock. Users copy the
// value out (or write a new one) and release the lock before their next step; no lock is
// ever held across a network or storage call.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vm::desktop {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // The value, leaving an empty one behind.
  T take() {
    std::unique_lock lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace vm::desktop
