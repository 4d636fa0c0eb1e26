#pragma once
// How many files of a backup job run at once (file_loop.h): a fixed count, or one that
// follows the service's distance, measured as the files go.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vm {

// Files in flight as the service's latency calls for (the default): at least
// kDefaultFilesInFlight, at most kMaxFilesInFlight; the file loop bounds them further by
// the chunk budget and the open files left (file_loop.h).
inline constexpr std::size_t kFollowTheService = 0;
// Enough files doing local work at once to keep the machine busy: much of that work is
// waiting (for the disk to sync an object, for a turn at the sealing pool, which runs as many
// chunks at once as there are processors), which leaves the processor to the others.
inline constexpr std::size_t kDefaultFilesInFlight = 32;
inline constexpr std::size_t kMaxFilesInFlight = 256;

// How many files run at once when the count follows the service. A file spends part of its
// time waiting for the service's answers and the rest on local work (reading, sealing,
// storing); kDefaultFilesInFlight files at their local work keep this machine busy, so the
// count is that many over the share of a file's time spent on local work: about 32 for a
// service on this machine, a hundred and more for one 20 ms away. A storage slower than the
// service makes the local share large and keeps the count low by itself. A file that fails
// on the storage or the service halves the count, which then grows back by one a file.
class InFlightLimit {
 public:
  using Duration = std::chrono::duration<double>;

  explicit InFlightLimit(std::size_t fixed) : fixed_(fixed) {}

  bool follows_the_service() const { return fixed_ == kFollowTheService; }

  std::size_t target() const {
    if (!follows_the_service()) return std::max<std::size_t>(fixed_, 1);
    double wanted = static_cast<double>(kDefaultFilesInFlight);
    // Files that seem to do nothing but wait get the most.
    if (wall_ > 0) wanted *= wall_ / std::max(local_, wall_ * wanted / static_cast<double>(kMaxFilesInFlight));
    wanted = std::min(wanted, ceiling_);
    return std::clamp<std::size_t>(static_cast<std::size_t>(wanted), 1, kMaxFilesInFlight);
  }

  // One round trip to the service, as the file loop's own calls measure it. The service's
  // distance is the fastest of the last few: the others also wait in queues that our own
  // files make (the service's and this machine's), and counting that wait as the service's
  // would let more files in, which makes the queues longer still.
  void call_took(Duration took) {
    recent_[calls_seen_++ % recent_.size()] = took.count();
    const std::size_t n = std::min<std::uint64_t>(calls_seen_, recent_.size());
    call_ = *std::min_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // A file ended after `wall`, of which `service_calls` round trips went to the service.
  void file_done(Duration wall, std::uint32_t service_calls, bool pushed_back) {
    if (pushed_back) {
      ceiling_ = std::max(1.0, static_cast<double>(target()) / 2);
      return;
    }
    ceiling_ = std::min(ceiling_ + 1, static_cast<double>(kMaxFilesInFlight));
    double w = wall.count();
    double waiting = std::min(w, call_ * service_calls);
    // The files of the last few hundred weigh most: the mix of a folder changes as it goes.
    constexpr double kKeep = 0.99;
    wall_ = wall_ * kKeep + w;
    local_ = local_ * kKeep + (w - waiting);
  }

 private:
  std::size_t fixed_;
  double call_ = 0;  // seconds, the fastest of `recent_`
  std::array<double, 32> recent_{};
  std::uint64_t calls_seen_ = 0;
  double wall_ = 0, local_ = 0;
  double ceiling_ = static_cast<double>(kMaxFilesInFlight);
};

}  // namespace vm
