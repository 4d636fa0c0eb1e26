#pragma once
// The GTK loop as the main thread: work posted from any thread runs on it in the order
// posted (never at once, not even when posted from the loop itself).
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/main_thread.h"

namespace vm::desktop {

class GtkMainThread final : public MainThread {
 public:
  // Constructed on the thread that runs the GTK loop.
  GtkMainThread() : owner_(std::this_thread::get_id()) {}
  // Work still queued is dropped.
  ~GtkMainThread() override;
  void post(std::move_only_function<void()> work) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }

 private:
  static int drain(void* self);

  std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  unsigned source_ = 0;  // the pending idle source, 0 when none
};

}  // namespace vm::desktop
