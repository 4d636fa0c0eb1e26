/*
 * Settles what the process needs before a window exists: a checked service URL, the log's sinks,
 * the limit of open files, and a thread with a stack of chosen size. RotatingFileSink keeps one
 * descriptor and a running byte count. Its open calls reopen without the mutex because nobody else
 * has the sink yet; afterwards write calls it with the mutex held.
 */
#include "program/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/http/url.h"
#include "adapters/posix_file.h"
#include "domain/utf8.h"

namespace vm::desktop {

std::string_view default_api_base_url() { return VAULTMERE_DEFAULT_API_BASE_URL; }

std::expected<std::string, std::string> api_base_url(std::optional<std::string_view> value) {
  std::string_view text = value ? *value : default_api_base_url();
  auto url = http::parse_absolute_url(text);
  if (!url) return std::unexpected("Invalid API_BASE_URL: " + url.error());
  auto parts = http::parse_url_parts(*url);
  if (!parts) return std::unexpected("Invalid API_BASE_URL: " + parts.error());
  // The rule is applied to the parsed URL, which is also what gets returned, so the text that was
  // judged is the text that is used.
  if (parts->scheme != "https" && !http::is_loopback_url(*url))
    return std::unexpected("Invalid API_BASE_URL: plain http is allowed only to this computer (loopback)");
  return std::move(*url);
}

std::optional<std::string> api_base_url_from_environment() {
  const char* value = std::getenv("API_BASE_URL");
  // A variable that is set but empty comes back as an empty text, not as nothing, so api_base_url
  // judges it instead of taking the default.
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::shared_ptr<RotatingFileSink>, std::string> RotatingFileSink::open(std::filesystem::path path) {
  if (auto ec = create_private_folders(path.parent_path()))
    return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(path)));
  struct stat st {};
  // A file that does not exist yet makes stat fail and counts as not full; reopen then creates it.
  bool full = ::stat(sink->path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLogFileLimit;
  if (auto opened = sink->reopen(full); !opened) return std::unexpected(opened.error());
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the descriptor and takes the size from the file itself, so text kept from an earlier
// run counts towards the limit. On failure fd_ is -1 and size_ keeps its old value.
std::expected<void, std::string> RotatingFileSink::reopen(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  if (truncate) ::unlink(path_.c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return std::unexpected("cannot open " + path_.string() + ": " + std::strerror(errno));
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return {};
}

void RotatingFileSink::write(const log::Record& record) {
  std::string line = log::format_line(record) + "\n";
  std::lock_guard lock(mutex_);
  // With 39,950 bytes written, a line of 50 still fits at exactly 40,000, while one of 60 starts a
  // new file and leaves size_ at 60. An empty file is never replaced, so a record longer than the
  // whole limit is still written. If reopening fails, the record is dropped, and a later one that
  // would pass the limit tries again.
  if (size_ > 0 && size_ + line.size() > kLogFileLimit) (void)reopen(true);
  if (fd_ < 0) return;
  if (write_all(fd_, reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) {
    size_ += line.size();
    return;
  }
  // A line written in part still counts towards the limit.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

namespace {

class StdoutSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::string line = log::format_line(record) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed after each line, since output to a pipe or file is otherwise buffered and would be
    // lost if the program died.
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<log::Sink> make_stdout_sink() { return std::make_shared<StdoutSink>(); }

log::Filter program_log_filter() {
  log::Filter filter(log::Level::Debug);
  filter.set("desktop_lib", log::Level::Debug)
      .set("vaultmere_core", log::Level::Debug)
      .set("vaultmere_core::adapters::http", log::Level::Warn)
      .set("vaultmere_core::adapters::sqlite", log::Level::Warn);
  return filter;
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::expected<void, std::string> configure_logging(const std::filesystem::path& folder) {
  // The file is opened before either sink is added, so a failure leaves the log's sinks as they
  // were.
  auto file = RotatingFileSink::open(folder / "Vaultmere.log");
  if (!file) return std::unexpected(file.error());
  log::add_sink(make_stdout_sink(), program_log_filter());
  log::add_sink(std::move(*file), program_log_filter());
  return {};
}

}  // namespace vm::desktop

namespace vm::desktop {

// The new thread gets only the address of `work`, which stays valid because this function joins
// before it returns. An exception that escapes `work` ends the program, as nothing on that thread
// catches it. The pthread calls return their error number and do not set errno, hence strerror(e).
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attributes;
  if (int e = ::pthread_attr_init(&attributes); e != 0) return std::unexpected(std::string(std::strerror(e)));
  if (int e = ::pthread_attr_setstacksize(&attributes, stack_bytes); e != 0) {
    ::pthread_attr_destroy(&attributes);
    return std::unexpected(std::string(std::strerror(e)));
  }
  pthread_t thread;
  int e = ::pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        (*static_cast<std::function<void()>*>(data))();
        return nullptr;
      },
      &work);
  ::pthread_attr_destroy(&attributes);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace vm::desktop
