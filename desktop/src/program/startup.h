#pragma once
// What start-up settles before the window exists: the service's base URL and the log.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace vm::desktop {

// The build's service address, used while API_BASE_URL is unset or not UTF-8.
std::string_view default_api_base_url();

// The base URL from API_BASE_URL's value (nothing: unset or not UTF-8, so the default),
// used unchanged. It must be an absolute https URL, or http to a loopback host (127.0.0.0/8,
// ::1, "localhost"), since passwords and keys travel over it. The normalised URL, or
// "Invalid API_BASE_URL: {reason}".
std::expected<std::string, std::string> api_base_url(std::optional<std::string_view> value);
// The value of API_BASE_URL as api_base_url reads it.
std::optional<std::string> api_base_url_from_environment();

inline constexpr std::uint64_t kLogFileLimit = 40'000;

// The log file: one file of at most kLogFileLimit bytes. A file that already holds the
// limit or more is started anew when opened; a record that would take a non-empty file past
// the limit empties it first. Created 0600. Thread-safe.
class RotatingFileSink final : public log::Sink {
 public:
  static std::expected<std::shared_ptr<RotatingFileSink>, std::string> open(std::filesystem::path path);
  ~RotatingFileSink() override;
  void write(const log::Record& record) override;

 private:
  explicit RotatingFileSink(std::filesystem::path path) : path_(std::move(path)) {}
  std::expected<void, std::string> reopen(bool truncate);

  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Takes the process's limit of open files to the most the system grants it: a backup keeps
// a connection and a few files open for each of up to 256 files in flight, more than the
// usual 1,024 a session starts with (the backup stays within what it has either way).
void raise_descriptor_limit();

// Lines to the standard output stream.
std::shared_ptr<log::Sink> make_stdout_sink();

// The program's levels: Debug by default and for desktop_lib and vaultmere_core; Warn for
// the HTTP transport and the SQLite layer.
log::Filter program_log_filter();

// Installs the standard output and the file (`folder`/Vaultmere.log, folders created) with
// program_log_filter. The error text when the file cannot be opened.
std::expected<void, std::string> configure_logging(const std::filesystem::path& folder);

}  // namespace vm::desktop

namespace vm::desktop {

inline constexpr std::size_t kContextStackBytes = 8'388'608;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. The operating
// system's error text when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace vm::desktop
