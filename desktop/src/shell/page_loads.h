#pragma once
// The loads of the window's page, counted alike by both backends. The first load is the
// program's start; any later one (a reload, a navigation within the app, the load that
// follows the end of the page's process) brings a page that knows nothing of what the one
// before it did: it asks the native side for the session and draws it.
#include <functional>
#include <mutex>

namespace vm::desktop {

class PageLoads {
 public:
  // Runs on the thread that reports the load, before the new page can make a call.
  void on_replaced(std::function<void()> replaced) {
    std::lock_guard lock(mutex_);
    replaced_ = std::move(replaced);
  }
  // A new document is in the window.
  void committed() {
    std::function<void()> replaced;
    {
      std::lock_guard lock(mutex_);
      if (++count_ == 1) return;
      replaced = replaced_;
    }
    if (replaced) replaced();
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  std::function<void()> replaced_;
};

}  // namespace vm::desktop
