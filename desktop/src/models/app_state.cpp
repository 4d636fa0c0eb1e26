/*
 * Keeps the unlocked keys and the backup scheduler's state behind one lock each, so concurrent
 * callers find related fields changed together. Key readers get clones made under a shared lock;
 * the originals stay in the cell until replaced or cleared. For the scheduler, a start draws a
 * number, launches its loop and stores the handle under that number, while announcements arrive
 * separately with theirs. Comparing the two numbers decides whether a next run belongs to the
 * stored loop.
 */
#include "models/app_state.h"

namespace vm::desktop {

void KeyCell::set(SecretKey dek, DerivedKeys derived_keys) {
  std::unique_lock lock(mutex_);
  // The old keys' destructors wipe them.
  keys_.reset();
  keys_.emplace(UnlockedKeys{std::move(dek), std::move(derived_keys)});
  window_locked_ = false;
}

void KeyCell::clear() {
  std::unique_lock lock(mutex_);
  keys_.reset();
  window_locked_ = false;
}

// Only the flag changes here, so held() goes on handing out the key while the window's readers get
// nothing.
void KeyCell::lock_for_window() {
  std::unique_lock lock(mutex_);
  window_locked_ = true;
}

std::optional<UnlockedKeys> KeyCell::get() const {
  std::shared_lock lock(mutex_);
  if (!keys_ || window_locked_) return std::nullopt;
  return keys_->clone();
}

std::optional<SecretKey> KeyCell::dek() const {
  std::shared_lock lock(mutex_);
  if (!keys_ || window_locked_) return std::nullopt;
  return keys_->dek.clone();
}

std::optional<DerivedKeys> KeyCell::derived_keys() const {
  std::shared_lock lock(mutex_);
  if (!keys_ || window_locked_) return std::nullopt;
  return keys_->derived_keys.clone();
}

bool KeyCell::unlocked() const {
  std::shared_lock lock(mutex_);
  return keys_.has_value() && !window_locked_;
}

std::optional<UnlockedKeys> KeyCell::held() const {
  std::shared_lock lock(mutex_);
  if (!keys_) return std::nullopt;
  return keys_->clone();
}

// Moving the handle out leaves handle_ null, which makes running() false. The caller destroys the
// handle after mutex_ is released. next_run_ stays, but is not reported without a handle.
std::unique_ptr<SchedulerHandle> SchedulerCell::take() {
  std::lock_guard lock(mutex_);
  device_id_.reset();
  failure_.reset();
  running_loop_ = 0;
  return std::move(handle_);
}

void SchedulerCell::store(std::unique_ptr<SchedulerHandle> handle) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
}

void SchedulerCell::store(std::unique_ptr<SchedulerHandle> handle, const Uuid& device_id, std::uint64_t loop) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
  device_id_ = device_id;
  running_loop_ = loop;
  failure_.reset();
}

std::uint64_t SchedulerCell::start_number() {
  std::lock_guard lock(mutex_);
  return ++loops_started_;
}

std::optional<Uuid> SchedulerCell::running_for() const {
  std::lock_guard lock(mutex_);
  if (!handle_) return std::nullopt;
  return device_id_;
}

void SchedulerCell::announced(std::uint64_t loop, std::string next_run) {
  std::lock_guard lock(mutex_);
  // A loop may announce itself before its start has stored it; a stopped one's last word
  // is kept under its own number, which no later loop has.
  if (loop < announced_loop_) return;
  announced_loop_ = loop;
  next_run_ = std::move(next_run);
}

// Loop 2 may announce before store() runs: announced_loop_ is 2 and running_loop_ still 0, so
// nothing is returned. After store(..., 2) the numbers match and the time appears. A late word
// from loop 1 is dropped, as 1 < 2.
std::optional<std::string> SchedulerCell::next_run() const {
  std::lock_guard lock(mutex_);
  if (!handle_ || announced_loop_ != running_loop_) return std::nullopt;
  return next_run_;
}

void SchedulerCell::start_failed(std::string why) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(why);
}

std::optional<std::string> SchedulerCell::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool SchedulerCell::running() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

void SchedulerCell::set_minimum_interval(std::chrono::nanoseconds minimum) {
  std::lock_guard lock(mutex_);
  minimum_interval_ = minimum;
}

void SchedulerCell::set_interval_cap(std::optional<std::chrono::seconds> cap) {
  std::lock_guard lock(mutex_);
  interval_cap_ = cap;
}

std::optional<std::chrono::seconds> SchedulerCell::interval_cap() const {
  std::lock_guard lock(mutex_);
  return interval_cap_;
}

std::chrono::nanoseconds SchedulerCell::minimum_interval() const {
  std::lock_guard lock(mutex_);
  return minimum_interval_;
}

}  // namespace vm::desktop
