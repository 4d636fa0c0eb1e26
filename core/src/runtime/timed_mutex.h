#pragma once
// std::timed_mutex as the thread sanitizer sees it. libstdc++ takes a timed lock through
// pthread_mutex_clocklock, which GCC 12's sanitizer runtime does not intercept: it saw the
// unlock of a mutex never locked, and what the mutex guards as unguarded. The timed lock
// tells it of the lock itself; without the sanitizer this is std::timed_mutex.
#include <chrono>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vm {

class TimedMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
#if defined(__SANITIZE_THREAD__)
    // The address the sanitizer knows the mutex by is the one its unlock passes.
    void* native = mutex_.native_handle();
    __tsan_mutex_pre_lock(native, __tsan_mutex_try_lock);
    const bool locked = mutex_.try_lock_for(timeout);
    __tsan_mutex_post_lock(native, __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
    return locked;
#else
    return mutex_.try_lock_for(timeout);
#endif
  }

 private:
  std::timed_mutex mutex_;
};

}  // namespace vm
