#pragma once
// Structured logging: a record has a target (the module path, e.g.
// "vaultmere_core::applications::backup::backup_job"), a level, a message and named fields.
// Records go to every installed sink whose filter lets them through. Secrets are never
// passed as fields or messages.
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vm::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Field {
  std::string key;
  std::string value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // outermost first
};

// "[2025-03-07][14:05:09][target][INFO] message key=value ..." (UTC).
std::string format_line(const Record& record);

// Level settings by target: the target's own setting, else that of the longest leading part
// of it that ends before a "::", else the default.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Debug) : default_(default_level) {}
  Filter& set(std::string target, Level level);
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }

 private:
  Level default_;
  std::map<std::string, Level, std::less<>> targets_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Sinks receive records their filter allows. Thread-safe.
void add_sink(std::shared_ptr<Sink> sink, Filter filter = Filter(Level::Trace));
void remove_sink(const std::shared_ptr<Sink>& sink);

// Writes formatted lines to standard error.
std::shared_ptr<Sink> make_stderr_sink();

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, t, m, f);
}

// A named span on the current thread for as long as the object lives; records emitted on
// the thread meanwhile carry it. Fields are shown with the name: "put{key=a/b size=3}".
class Span {
 public:
  explicit Span(std::string name);
  Span(std::string name, std::initializer_list<Field> fields);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// Keeps every record it receives; for tests that check what was (or was not) logged.
class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // All formatted lines joined by newlines, fields and spans included.
  std::string text() const;
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CaptureSink for the lifetime of the object.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::string text() const { return sink_->text(); }
  bool contains(std::string_view needle) const { return sink_->contains(needle); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vm::log
