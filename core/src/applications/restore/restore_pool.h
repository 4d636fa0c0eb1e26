#pragma once
// The files of a restore, several at once. Workers of the job's own take the files in list
// order, as many at a time as the workers and a budget for their chunk buffers allow, and run
// each on their own thread (no thread is made for a file); the run's thread sends each file's
// records once every earlier file has sent its last, so the progress stream is the one a
// restore of one file at a time gives.
//
// A file "holds the run open" until it knows it cannot end the run any more: a full or
// read-only destination, a lapsed sign-in, the job's stop and a failed service call before the
// file's outcome end the run, and none can once the file has its name at the target. A file
// takes its name and records its outcome only once no earlier file holds the run open, so
// nothing is restored or recorded after the file that ended the run as a run of one file at a
// time would not have it; the files after it that were under way are stopped at their next
// step, none of their records is sent, and their targets stay as they were.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "api_types/restore.h"
#include "base/storage_error.h"
#include "runtime/channel.h"

namespace vm {

// Enough files at once to keep the processor busy while each waits for its service calls,
// its storage and its syncs; how far away the service is makes little difference to a restore,
// whose files spend two round trips of their own beside their chunks' reads and their syncs.
inline constexpr std::size_t kRestoreFilesInFlight = 32;
// The chunk buffers of all files in flight together.
inline constexpr std::size_t kRestoreBufferBudget = std::size_t{64} << 20;

// Folder syncs shared by the files renamed into one folder: a file asks once its rename is
// done and returns once a sync of that folder has begun after that and ended. A sync under
// way when it asks began too early to cover its rename, so the next one, taken by one of the
// files waiting, covers every file that asked meanwhile.
class FolderSyncs {
 public:
  // `sync_folder` syncs an open folder (tests count them); fsync when empty.
  explicit FolderSyncs(std::function<void(int folder)> sync_folder = {}) : sync_folder_(std::move(sync_folder)) {}

  void sync(int folder);

 private:
  void sync_now(int folder) const;

  std::function<void(int folder)> sync_folder_;
  struct Folder {
    std::uint64_t asked = 0;
    std::uint64_t synced = 0;    // the asks covered by the syncs done
    std::uint64_t covering = 0;  // the asks the sync under way (or the last) covers
    std::uint64_t begun = 0;     // syncs begun
    bool syncing = false;
    // The end of each sync, by the parity of its number: a file sleeps until the one that
    // covers it has ended, not through the one before as well.
    std::condition_variable ended[2];
  };
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, Folder> folders_;
};

// A second thread kept beside each worker for the second stage of its files of more than one
// chunk (restore_file.h): made with the first such file, joined with the worker.
class SideThread {
 public:
  SideThread() = default;
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Runs `second` on the side thread and `first` here; returns once both have ended.
  void run_beside(std::move_only_function<void()> second, std::move_only_function<void()> first);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::move_only_function<void()>> job_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Calls `each(i)` for every i below n, on up to `threads` threads at once (made for the call,
// each taking the next i), and returns once every call has returned: a restore's many
// independent service calls of one kind (the chunk lists of its files) waiting for their
// round trips side by side rather than one after another.
void for_each_at_once(std::size_t n, std::size_t threads, const std::function<void(std::size_t i)>& each);

class RestorePool {
 public:
  struct Settings {
    std::size_t workers = kRestoreFilesInFlight;
    std::size_t budget = kRestoreBufferBudget;
    // The buffer bytes file k holds while it runs. A file that needs more than the whole
    // budget runs when no other file does.
    std::function<std::size_t(std::size_t k)> cost;
  };

  RestorePool(std::size_t files, Settings settings, std::stop_token stop);

  // Runs `handle` for every file on the workers and sends the records in file order to
  // `progress`, up to the file that ended the run; returns once every started file has ended.
  // `handle` must end every file with finish.
  void run(const std::function<void(std::size_t k, SideThread& side)>& handle, Sender<api::RestoreResult>& progress);

  // What the handler of file k calls.
  void emit(std::size_t k, api::RestoreResult record);
  // Requested by the job's stop, and by an earlier file that ended the run.
  std::stop_token stop_token(std::size_t k);
  // File k can no longer end the run.
  void pass_gate(std::size_t k);
  // Waits until no file before k holds the run open. The error that ended the run when one of
  // them ended it (file k then never had its turn), else nothing.
  std::optional<StorageError> wait_for_earlier_gates(std::size_t k);
  // File k ends the run with `error`, unless an earlier file does: waits until every earlier
  // file has ended, then true when k's end is the run's (its handler then ends the run), false
  // when an earlier file's is (run_error()).
  bool end_run(std::size_t k, StorageError error);
  // The file's last step: its records are all emitted.
  void finish(std::size_t k);

  // Once run has returned: the file that ended the run, and whether the job's stop came
  // before every file had ended (and no file ended the run): the files under way then may all
  // have ended well, but a run of one file at a time would not have reached its end.
  std::optional<std::size_t> ended_at() const;
  // The error that ended the run.
  std::optional<StorageError> run_error() const;
  bool stopped_before_the_end() const;

 private:
  enum class Gate { Open, Passed };

  struct File {
    std::vector<api::RestoreResult> records;  // not sent yet
    bool done = false;                        // its last record is among them
    Gate gate = Gate::Open;
    std::stop_source stop;
    // The file's own wait for the earlier gates: a gate that moves wakes only the file whose
    // turn it brings, not every file waiting.
    std::condition_variable turn;
  };

  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // How late a file's records may reach the progress queue.
  static constexpr std::chrono::milliseconds kForwardEvery{50};

  // The files [first, second) whose turn has come.
  using Turns = std::pair<std::size_t, std::size_t>;

  void cancel();
  // Under the lock, once a gate has moved: the files whose turn it brings, to wake (wake)
  // once the lock is let go.
  Turns advance_gates();
  void wake(Turns turns);
  void work(const std::function<void(std::size_t k, SideThread& side)>& handle);
  std::optional<std::size_t> next_file(std::optional<std::size_t> ended);
  bool admits_next() const;
  void forward(Sender<api::RestoreResult>& progress);

  const Settings settings_;
  std::stop_token job_stop_;

  mutable std::mutex mutex_;
  std::condition_variable ended_cv_;  // a file ended (for end_run)
  std::condition_variable records_;   // no file is under way, or none is to start any more
  std::condition_variable room_;      // a file ended, or no file is to start any more
  std::vector<File> files_;
  std::size_t head_ = 0;          // the file whose records are being sent
  std::size_t next_ = 0;          // the next file to start
  std::size_t gates_closed_ = 0;  // the files before this one are all past their gate
  std::size_t ended_ = 0;         // the files before this one have all ended
  std::size_t ending_ = 0;        // files waiting in end_run
  std::size_t ended_at_ = kNone;  // the earliest file that ended the run
  std::optional<StorageError> run_error_;
  bool cancelled_ = false;
  bool cancelled_mid_run_ = false;
  std::size_t finished_ = 0;  // files that have ended
  std::size_t running_ = 0;
  std::size_t reserved_ = 0;
};

}  // namespace vm
