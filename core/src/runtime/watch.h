#pragma once
// One latest value with a version number that counts its publications. Readers copy the
// current value, remember the version they saw, and wait for the next publication; the
// scheduler publishes its state through it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vm {

template <class T>
struct Versioned {
  T value;
  std::uint64_t version;
};

template <class T>
class Watch {
 public:
  // The initial value has version 0.
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value, wakes every waiting reader and returns the new version.
  std::uint64_t publish(T value) {
    std::uint64_t version;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      version = ++version_;
    }
    changed_.notify_all();
    return version;
  }

  Versioned<T> current() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

  // Waits until a version newer than `seen` is published and returns it; nothing when
  // `stop` is requested first. Returns at once when a newer version already exists.
  std::optional<Versioned<T>> wait_newer(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return version_ > seen; })) return std::nullopt;
    return Versioned<T>{value_, version_};
  }

  // As wait_newer, giving up (nothing) after `timeout`.
  template <class Rep, class Period>
  std::optional<Versioned<T>> wait_newer_for(std::uint64_t seen, std::stop_token stop,
                                             std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, stop, timeout, [&] { return version_ > seen; })) return std::nullopt;
    return Versioned<T>{value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace vm
