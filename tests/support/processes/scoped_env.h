#pragma once
// An environment variable set (or unset) for the lifetime of the object, then put back; and
// a count a long run can raise through the environment.
#include <cstdlib>
#include <optional>
#include <string>

namespace vm::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The positive count in `name`, or `fallback`: the suite runs a small size, a soak run a larger.
inline int count_from_env(const char* name, int fallback) {
  const char* set = std::getenv(name);
  if (set == nullptr) return fallback;
  int value = std::atoi(set);
  return value > 0 ? value : fallback;
}

}  // namespace vm::test
