#pragma once
// Failures a test scripts for a headless facility: the next calls (or every call) fail with
// a given text. Thread-safe.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vm::desktop {

class ScriptedFailures {
 public:
  void fail_next(std::string text, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) next_.push_back(text);
  }
  void fail_always(std::string text) {
    std::lock_guard lock(mutex_);
    always_ = std::move(text);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    next_.clear();
    always_.reset();
  }
  // The failure for this call, if one is scripted.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (!next_.empty()) {
      std::string text = std::move(next_.front());
      next_.pop_front();
      return text;
    }
    return always_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> next_;
  std::optional<std::string> always_;
};

}  // namespace vm::desktop
