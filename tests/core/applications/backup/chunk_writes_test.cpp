// The chunk object writes of one file, several at once: their overlap, the order of the
// registrations behind them, a failed write, and content repeated within a file or across
// files in flight together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_types/hex.h"
#include "api_types/json/json.h"
#include "applications/backup/backup_file.h"
#include "backup_fixture.h"
#include "domain/encrypted_name.h"
#include "domain/hash.h"

namespace vm::test {
namespace {

// What a test's storage and the service saw, in one timeline: each put's end, and each
// chunk/create as the service received it.
struct Timeline {
  std::mutex mutex;
  std::condition_variable changed;
  // A put waits until this many run at once (or `hold` has passed), so that a task that
  // keeps several in flight shows it.
  std::size_t hold_until = 1;
  std::chrono::milliseconds hold{0};
  std::size_t running = 0, most = 0;
  std::vector<std::string> lines;   // "wrote {key}", "failed {key}", "registered {index} {key}"
  std::map<std::string, int> puts;  // by key

  void reset(std::size_t until, std::chrono::milliseconds at_most) {
    std::lock_guard lock(mutex);
    hold_until = until;
    hold = at_most;
    most = 0;
    lines.clear();
    puts.clear();
  }
  void note(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::size_t now_running() {
    std::lock_guard lock(mutex);
    return running;
  }
};

// A storage whose puts are counted and held back as the timeline says.
class WatchedStorage final : public StoragePort {
 public:
  WatchedStorage(std::shared_ptr<const StoragePort> inner, std::shared_ptr<Timeline> timeline)
      : inner_(std::move(inner)), t_(std::move(timeline)) {}

  StorageResult<void> put(std::string_view key, Bytes data) const override { return put_view(key, data); }
  StorageResult<void> put_view(std::string_view key, std::span<const std::uint8_t> data) const override {
    {
      std::unique_lock lock(t_->mutex);
      t_->most = std::max(t_->most, ++t_->running);
      ++t_->puts[std::string(key)];
      t_->changed.notify_all();
      t_->changed.wait_for(lock, t_->hold, [&] { return t_->running >= t_->hold_until; });
    }
    auto r = inner_->put_view(key, data);
    std::lock_guard lock(t_->mutex);
    --t_->running;
    t_->lines.push_back((r ? "wrote " : "failed ") + std::string(key));
    return r;
  }
  StorageResult<Bytes> get(std::string_view key) const override { return inner_->get(key); }
  StorageResult<void> remove(std::string_view key) const override { return inner_->remove(key); }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) const override { return inner_->list(prefix); }
  StorageResult<bool> exists(std::string_view key) const override { return inner_->exists(key); }
  StorageResult<std::vector<StorageEntry>> list_entries(std::string_view folder) const override {
    return inner_->list_entries(folder);
  }

 private:
  std::shared_ptr<const StoragePort> inner_;
  std::shared_ptr<Timeline> t_;
};

// Chunk-sized blocks of random bytes, by letter: "ABAC" is four chunks, the third the first's.
std::string blocks(std::string_view letters) {
  std::string out;
  for (char c : letters) out += random_text(kChunk, static_cast<unsigned>(c));
  return out;
}

class ChunkWrites : public BackupTest {
 protected:
  ChunkWrites() {
    // Every registration goes into the timeline as the service receives it (the fault
    // itself never applies).
    setup.service().http().add_fault(
        "POST", "/api/chunk/create",
        {.kind = Fault::Kind::Delay, .times = 0, .when = [t = timeline, user = setup.user()](const LoggedRequest& r) {
           auto request = json::from_json_text<api::CreateChunkRequest>(r.body);
           if (request)
             t->note("registered " + std::to_string(request->chunk_index) + " " + user + "/" +
                     hex_encode(request->hash));
           return false;
         }});
  }

  std::string key_of_block(std::string_view content, std::size_t i) const {
    auto chunk = std::string_view(content).substr(i * kChunk, kChunk);
    return setup.user() + "/" +
           hex_encode(sha256(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
  }

  std::unique_ptr<StoragePort> watched(FaultyStorage::Script script = {}) const {
    auto local = std::make_shared<LocalFsStorageAdaptor>(store);
    return std::make_unique<WatchedStorage>(std::make_shared<FaultyStorage>(local, std::move(script)), timeline);
  }

  // One file's task on its own, its reports read until the queue closes: once it does,
  // nothing of the task is left.
  std::vector<FileBackupEvent> back_up(const std::filesystem::path& file, std::unique_ptr<StoragePort> adaptor) {
    auto name = encrypt_name(file.string(), setup.keys().metadata_key, setup.keys().index_key).value();
    BackupCandidate candidate{.path = file.string(),
                              .encrypted_name = name.ciphertext,
                              .encrypted_name_nonce = name.nonce,
                              .blind_index = name.blind_index,
                              .size = static_cast<std::int64_t>(std::filesystem::file_size(file)),
                              .mtime = DateTime::now(),
                              .version = 1};
    auto reports = backup_file(
        setup.services(), std::move(adaptor), candidate, config_id, setup.device_id(), storage_id, setup.user_id(),
        std::make_shared<const ChunkObjectWriter>(ChunkObjectWriter::create(setup.dek()).value()),
        std::make_shared<ByteBudget>(std::size_t{64} << 20));
    std::vector<FileBackupEvent> events;
    while (auto e = reports.receive()) events.push_back(std::move(*e));
    return events;
  }

  // The timeline's registrations, in the order the service received them: index and key.
  std::vector<std::pair<int, std::string>> registrations() {
    std::vector<std::pair<int, std::string>> out;
    std::lock_guard lock(timeline->mutex);
    for (const auto& line : timeline->lines)
      if (line.starts_with("registered ")) {
        auto space = line.find(' ', 11);
        out.emplace_back(std::stoi(line.substr(11, space - 11)), line.substr(space + 1));
      }
    return out;
  }

  // Empty when every registration comes after a successful write of its object, else the
  // first that does not.
  std::string registered_after_write() {
    std::lock_guard lock(timeline->mutex);
    std::set<std::string> written;
    for (const auto& line : timeline->lines) {
      if (line.starts_with("wrote ")) written.insert(line.substr(6));
      if (line.starts_with("registered ") && !written.contains(line.substr(line.find(' ', 11) + 1))) return line;
    }
    return {};
  }

  std::string completed_version(const std::vector<FileBackupEvent>& events) {
    if (events.empty() || !std::holds_alternative<FileBackupEvent::Completed>(events.back().value)) return {};
    return std::get<FileBackupEvent::Completed>(events.back().value).version_id.to_string();
  }

  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
};

TEST_F(ChunkWrites, SeveralWritesOfOneFileRunAtOnceYetEachChunkIsRegisteredInIndexOrderAfterItsWrite) {
  const std::string content = blocks("ABCDEFGHIJ") + "tail";
  auto file = write("big.bin", content);
  timeline->reset(kChunkWritesInFlight, std::chrono::milliseconds(2000));

  auto events = back_up(file, watched());

  EXPECT_EQ(timeline->most, kChunkWritesInFlight) << "writes overlap, and never more than the limit";
  auto registered = registrations();
  ASSERT_EQ(registered.size(), 11u);
  for (std::size_t i = 0; i < registered.size(); ++i) {
    EXPECT_EQ(registered[i].first, static_cast<int>(i));
    EXPECT_EQ(registered[i].second, key_of_block(content, i));
  }
  EXPECT_EQ(registered_after_write(), "");
  ASSERT_EQ(events.size(), 12u);
  for (std::uint32_t i = 0; i < 11; ++i) {
    auto* done = std::get_if<FileBackupEvent::ChunkDone>(&events[i].value);
    ASSERT_NE(done, nullptr) << i;
    EXPECT_EQ(done->chunk_index, i);
    EXPECT_FALSE(done->deduplicated);
    EXPECT_GT(done->uploaded_size, 0u);
  }
  auto version = completed_version(events);
  ASSERT_NE(version, "");
  EXPECT_EQ(setup.reassemble(version, storage), content);
  EXPECT_EQ(timeline->now_running(), 0u);
}

// A failed write of chunk k, while the writes after it are still running: nothing from k on
// is registered, the version stays Uploading, and the task's queue closes only once those
// writes are done.
TEST_F(ChunkWrites, AFailedWriteStopsTheFileBeforeItsChunkAndNoWriteOutlivesTheTask) {
  const std::string content = blocks("ABCDEFGHIJ");
  for (std::size_t k : {0u, 4u, 9u}) {
    SCOPED_TRACE("failing chunk " + std::to_string(k));
    auto file = write("big-" + std::to_string(k) + ".bin", content);
    timeline->reset(kChunkWritesInFlight, std::chrono::milliseconds(2000));
    setup.service().http().clear_log();
    std::filesystem::remove_all(store);
    std::filesystem::create_directories(store);
    const std::string failing = key_of_block(content, k);
    auto script = [failing](FaultyStorage::Op op, std::string_view key) -> std::optional<StorageError> {
      if (op != FaultyStorage::Op::Put) return std::nullopt;
      if (key == failing) return StorageError::internal("disk full");
      // The writes after the failing one take their time, so they still run when it fails.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return std::nullopt;
    };

    auto events = back_up(file, watched(script));

    EXPECT_EQ(timeline->now_running(), 0u) << "every write ended before the queue closed";
    ASSERT_EQ(events.size(), k + 1);
    for (std::size_t i = 0; i < k; ++i)
      EXPECT_TRUE(std::holds_alternative<FileBackupEvent::ChunkDone>(events[i].value)) << i;
    auto* failed = std::get_if<FileBackupEvent::Failed>(&events.back().value);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->error.to_string().find("disk full"), std::string::npos) << failed->error.to_string();
    auto registered = registrations();
    ASSERT_EQ(registered.size(), k);
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(registered[i].first, static_cast<int>(i));
    EXPECT_EQ(registered_after_write(), "");
    EXPECT_EQ(calls("/api/remote_file_version/update_status"), 0u);
    for (const auto& v : setup.service().file_versions(setup.user())) EXPECT_EQ(v.status.name, "Uploading");
  }
}

// Chunks that repeat one written just before (whose write may still run) or further back:
// each object is written once, the repeats are registered as found, and the file comes back
// bit for bit.
TEST_F(ChunkWrites, AFileRepeatingItsOwnChunksWritesEachObjectOnceAndRestoresBitForBit) {
  const std::string content = blocks("AABCAADBCA") + "end";
  auto file = write("repeats.bin", content);
  timeline->reset(kChunkWritesInFlight, std::chrono::milliseconds(100));

  auto events = back_up(file, watched());

  auto version = completed_version(events);
  ASSERT_NE(version, "");
  EXPECT_EQ(setup.reassemble(version, storage), content);
  EXPECT_EQ(objects(), 5u) << "A, B, C, D and the tail";
  for (const auto& [key, n] : timeline->puts) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(registered_after_write(), "");
  const std::string letters = "AABCAADBCA";
  std::set<char> seen;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    auto* done = std::get_if<FileBackupEvent::ChunkDone>(&events[i].value);
    ASSERT_NE(done, nullptr) << i;
    EXPECT_EQ(done->deduplicated, seen.contains(letters[i])) << i;
    EXPECT_EQ(done->uploaded_size > 0, !seen.contains(letters[i])) << i;
    seen.insert(letters[i]);
  }
  auto registered = registrations();
  ASSERT_EQ(registered.size(), 11u);
  for (std::size_t i = 0; i < registered.size(); ++i) EXPECT_EQ(registered[i].first, static_cast<int>(i));
}

// Two files in flight together whose chunks are each other's in the opposite order: each
// holds turns on the objects it is writing while it comes to the objects the other holds.
// Neither waits for the other for ever, and both restore.
TEST_F(ChunkWrites, FilesWithTheSameChunksInOppositeOrderBothFinishAndRestore) {
  auto forward = write("forward.bin", blocks("ABCDEFGH"));
  auto backward = write("backward.bin", blocks("HGFEDCBA"));
  timeline->reset(2 * kChunkWritesInFlight, std::chrono::milliseconds(50));
  BackupOptions options{
      .storage_factory = [this](const api::StorageCredentials&, const Uuid&,
                                bool) -> StorageResult<std::unique_ptr<StoragePort>> { return watched(); },
      .files_in_flight = 2};

  auto records = run(std::move(options));

  EXPECT_EQ(records_of<api::BackupResult::Completed>(records).size(), 1u);
  EXPECT_TRUE(records_of<api::BackupResult::FileFailed>(records).empty());
  EXPECT_EQ(check(forward), "");
  EXPECT_EQ(check(backward), "");
  EXPECT_EQ(objects(), 8u);
}

}  // namespace
}  // namespace vm::test
