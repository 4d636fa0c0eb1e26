#pragma once
// One program per data folder. Two programs on one folder would back up the same
// configuration twice at once and write one index and one set of settings from two sides.
// The first start holds an exclusive lock (flock) on "vaultmere.lock" in the data folder for
// as long as it runs, and answers on the socket "vaultmere.sock" beside it; a later start on
// the same folder finds the lock held, asks the running program to bring its window forward
// ("show"), tells the person and ends with kAlreadyRunningExitCode.
//
// The socket is the user's alone: 0600 in a folder taken to 0700, and each side checks that
// the other runs under its own user id before it acts on what it reads.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/window.h"

namespace vm::desktop {

// How a start that did not come up ends: every start-up failure with kStartFailedExitCode,
// a start refused because another program holds the data folder with kAlreadyRunningExitCode.
inline constexpr int kStartFailedExitCode = 101;
inline constexpr int kAlreadyRunningExitCode = 102;
inline constexpr std::string_view kDataFolderLockName = "vaultmere.lock";
inline constexpr std::string_view kShowSocketName = "vaultmere.sock";

// What a later start tells the person: "Vaultmere is already running with the data folder
// {dir}." and, when the running program answered, " Its window has been brought forward."
std::string already_running_message(const std::filesystem::path& data_dir, bool window_shown);

struct StartRefusal {
  int exit_code = kStartFailedExitCode;
  std::string message;
};

class DataFolderLock {
 public:
  // Takes the lock of `data_dir`, making the folder (0700, with missing parents) or taking an
  // existing one to 0700. While another program holds it, asks that one to show its window
  // and refuses with kAlreadyRunningExitCode and already_running_message; a holder that is
  // ending (an update starts the new program just before the old one exits) is waited for
  // a few seconds. A lock file that cannot be opened or locked refuses with
  // kStartFailedExitCode and "Failed to lock the data folder: {reason}". A folder that cannot
  // be made is left for the index to report: the lock then holds nothing.
  static std::expected<DataFolderLock, StartRefusal> claim(const std::filesystem::path& data_dir);

  DataFolderLock(DataFolderLock&&) noexcept;
  DataFolderLock& operator=(DataFolderLock&&) noexcept;
  // Stops answering, removes the socket and releases the lock.
  ~DataFolderLock();

  // From now on each "show" of a later start calls `show` on a thread of the lock's own, then
  // tells that start it was done. Requests that came before wait for this.
  void answer_show_requests(std::function<void()> show);

 private:
  struct State;
  explicit DataFolderLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes the refusal on standard error (one line) and to the log, shows it through `tell`
// when given (a dialog, where there is a display), then ends the start with its code
// through `lifecycle`.
void refuse_start(const StartRefusal& refusal, AppLifecycle& lifecycle,
                  const std::function<void(const std::string&)>& tell = {});

}  // namespace vm::desktop
