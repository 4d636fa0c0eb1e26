/*
 * Turns each emit call into one record and hands it to the registered sinks whose filters accept
 * its target and level. The sink list is shared by the whole process behind a reader-writer lock:
 * emitting threads read it together, while adding or removing a sink takes it alone. Open spans
 * live in a separate stack per thread, which emit copies into the record. The stderr sink and the
 * capturing sink's text both use format_line, so they show a record alike.
 */
#include "log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <shared_mutex>

namespace vm::log {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter;
};

struct Registry {
  std::shared_mutex mutex;
  std::vector<Installed> sinks;
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local std::vector<std::string> t_spans;

class StderrSink final : public Sink {
 public:
  // The pattern prints the message text alone, since format_line already puts time, target and
  // level into it.
  StderrSink() : sink_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) { sink_->set_pattern("%v"); }
  void write(const Record& record) override {
    std::string line = format_line(record);
    // The message only views `line`, so `line` must outlive the log call. The fixed info level
    // never shows; the record's real level is in the text.
    spdlog::details::log_msg msg(spdlog::source_loc{}, "", spdlog::level::info, line);
    sink_->log(msg);
  }

 private:
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(const Record& r) {
  std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  // Fills a caller-owned struct, so threads formatting at once don't share a static buffer.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
  std::string line = stamp;
  line += "[" + r.target + "][" + std::string(level_name(r.level)) + "] " + r.message;
  for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
  if (!r.spans.empty()) {
    line += " span=";
    // Spans "job" and "put{key=a}" give " span=job:put{key=a}".
    for (std::size_t i = 0; i < r.spans.size(); ++i) line += (i ? ":" : "") + r.spans[i];
  }
  return line;
}

Filter& Filter::set(std::string target, Level level) {
  targets_[std::move(target)] = level;
  return *this;
}

Level Filter::level_for(std::string_view target) const {
  // With only "a" set, "a::b::c" is tried whole, then as "a::b", then as "a", which matches. A
  // target "ab" does not match "a", because cuts are made only at "::".
  for (std::string_view t = target;;) {
    if (auto it = targets_.find(t); it != targets_.end()) return it->second;
    auto pos = t.rfind("::");
    if (pos == std::string_view::npos) return default_;
    t = t.substr(0, pos);
  }
}

void add_sink(std::shared_ptr<Sink> sink, Filter filter) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back({std::move(sink), std::move(filter)});
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  // Waits for emits in progress, so once this returns the removed sink gets no further writes from
  // emit.
  std::unique_lock lock(r.mutex);
  std::erase_if(r.sinks, [&](const Installed& i) { return i.sink == sink; });
}

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StderrSink>(); }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& r = registry();
  // Held while the sinks write, so a sink's write must not call back into add_sink, remove_sink or
  // emit.
  std::shared_lock lock(r.mutex);
  // Checked first so that a record nobody wants costs no string or span copies.
  bool any =
      std::any_of(r.sinks.begin(), r.sinks.end(), [&](const Installed& i) { return i.filter.enabled(level, target); });
  if (!any) return;
  Record record{std::chrono::system_clock::now(), level,  std::string(target), std::string(message),
                std::vector<Field>(fields),       t_spans};
  for (auto& i : r.sinks)
    if (i.filter.enabled(level, target)) i.sink->write(record);
}

Span::Span(std::string name) { t_spans.push_back(std::move(name)); }
Span::Span(std::string name, std::initializer_list<Field> fields) {
  // Opened around every storage call: appended in place, with no text between.
  name += '{';
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it != fields.begin()) name += ' ';
    name.append(it->key).append(1, '=').append(it->value);
  }
  name += '}';
  t_spans.push_back(std::move(name));
}
// Pops the newest entry, whichever span pushed it, so spans must end in reverse order on the
// thread that opened them.
Span::~Span() { t_spans.pop_back(); }

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::string CaptureSink::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) out += format_line(r) + "\n";
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Uses add_sink's default Trace filter, so records of every level and from every thread are
// captured.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace vm::log
