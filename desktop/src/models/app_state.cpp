#include "models/app_state.h"

namespace vm::desktop {

void KeyCell::set(SecretKey dek, DerivedKeys derived_keys) {
  std::unique_lock lock(mutex_);
  // The old keys' destructors wipe them.
  keys_.reset();
  keys_.emplace(UnlockedKeys{std::move(dek), std::move(derived_keys)});
}

void KeyCell::clear() {
  std::unique_lock lock(mutex_);
  keys_.reset();
}

std::optional<UnlockedKeys> KeyCell::get() const {
  std::shared_lock lock(mutex_);
  if (!keys_) return std::nullopt;
  return keys_->clone();
}

std::optional<SecretKey> KeyCell::dek() const {
  std::shared_lock lock(mutex_);
  if (!keys_) return std::nullopt;
  return keys_->dek.clone();
}

std::optional<DerivedKeys> KeyCell::derived_keys() const {
  std::shared_lock lock(mutex_);
  if (!keys_) return std::nullopt;
  return keys_->derived_keys.clone();
}

bool KeyCell::unlocked() const {
  std::shared_lock lock(mutex_);
  return keys_.has_value();
}

std::unique_ptr<SchedulerHandle> SchedulerCell::take() {
  std::lock_guard lock(mutex_);
  return std::move(handle_);
}

void SchedulerCell::store(std::unique_ptr<SchedulerHandle> handle) {
  std::lock_guard lock(mutex_);
  handle_ = std::move(handle);
}

bool SchedulerCell::running() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

void SchedulerCell::set_minimum_interval(std::chrono::nanoseconds minimum) {
  std::lock_guard lock(mutex_);
  minimum_interval_ = minimum;
}

std::chrono::nanoseconds SchedulerCell::minimum_interval() const {
  std::lock_guard lock(mutex_);
  return minimum_interval_;
}

}  // namespace vm::desktop
