#pragma once
// The thread that owns the window and the tray (the GTK loop). Other threads post work to
// it; run_on_main waits for the result.
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace vm::desktop {

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs `work` on the main thread later, in the order posted.
  virtual void post(std::move_only_function<void()> work) = 0;
  virtual bool is_current() const = 0;
};

// Runs `work` on the main thread and returns its result; at once when already there.
template <class F>
std::invoke_result_t<F&> run_on_main(MainThread& main, F work) {
  using R = std::invoke_result_t<F&>;
  if (main.is_current()) return work();
  std::promise<R> done;
  auto result = done.get_future();
  main.post([&] {
    if constexpr (std::is_void_v<R>) {
      work();
      done.set_value();
    } else {
      done.set_value(work());
    }
  });
  return result.get();
}

}  // namespace vm::desktop
