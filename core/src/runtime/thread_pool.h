#pragma once
// A fixed set of worker threads that run tasks in the order they were spawned. Commands and
// short tasks run on one pool; long blocking work (local-folder I/O, loopback listeners) on
// another, so that it cannot starve the first.
//
// A task may take a std::stop_token: the pool's, requested when the pool is destroyed.
// Destruction then still runs every task already queued (each sees the stop) and joins the
// workers, so every Task is finished and none is lost.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vm {

namespace detail {

template <class T>
struct TaskState {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  std::condition_variable_any done_cv;
  std::optional<Stored> result;
};

}  // namespace detail

// The handle of one spawned task. Dropping it does not cancel or wait for the task.
template <class T>
class Task {
 public:
  Task() = default;

  // Waits for the task and takes its result (once).
  T join() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.done_cv.wait(lock, [&] { return s.result.has_value(); });
    if constexpr (!std::is_void_v<T>) return std::move(*s.result);
  }

  // Waits for the task unless `stop` is requested first: the result, or nothing when the
  // wait was cancelled (the task goes on). For a void task: whether it finished.
  auto join(std::stop_token stop) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    bool done = s.done_cv.wait(lock, stop, [&] { return s.result.has_value(); });
    if constexpr (std::is_void_v<T>) {
      return done;
    } else {
      return done ? std::optional<T>(std::move(*s.result)) : std::optional<T>();
    }
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  friend class ThreadPool;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

class ThreadPool {
 public:
  // At least one worker.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `f` (callable as f() or f(std::stop_token)) and returns its handle. Tasks may
  // spawn further tasks, also while the pool shuts down.
  template <class F>
  auto spawn(F f) {
    using R = std::conditional_t<std::is_invocable_v<F&, std::stop_token>, std::invoke_result<F&, std::stop_token>,
                                 std::invoke_result<F&>>::type;
    auto state = std::make_shared<detail::TaskState<R>>();
    post([state, f = std::move(f), token = stop_.get_token()]() mutable {
      auto run = [&] {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
          return f(token);
        } else {
          return f();
        }
      };
      if constexpr (std::is_void_v<R>) {
        run();
        std::lock_guard lock(state->mutex);
        state->result.emplace();
      } else {
        R value = run();
        std::lock_guard lock(state->mutex);
        state->result.emplace(std::move(value));
      }
      state->done_cv.notify_all();
    });
    return Task<R>(std::move(state));
  }

  std::size_t size() const { return workers_.size(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  void post(std::move_only_function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool shutting_down_ = false;
  std::stop_source stop_;
  std::vector<std::thread> workers_;
};

}  // namespace vm
