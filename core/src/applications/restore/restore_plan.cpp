#include "applications/restore/restore_plan.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "applications/restore/restore_file.h"
#include "applications/restore/restore_pool.h"
#include "log/log.h"

namespace vm {

using api::RestoreResult;

StorageResult<std::vector<PlannedFile>> plan_restore(const CoreServices& services,
                                                     const std::vector<RestoreFileSelection>& selections,
                                                     const StoragePort& source, Sender<RestoreResult>& progress,
                                                     std::stop_token stop) {
  const auto send = [&](auto record) { progress.send(RestoreResult{std::move(record)}); };
  const auto stopped = [&] { return std::unexpected(StorageError::internal(std::string(kRestoreStopped))); };
  using Listed = decltype(services.chunk_api.version_chunks(Uuid{}));
  std::vector<std::optional<Listed>> lists(selections.size());
  for_each_at_once(lists.size(), kRestoreFilesInFlight, [&](std::size_t i) {
    if (!stop.stop_requested()) lists[i] = services.chunk_api.version_chunks(selections[i].version_id);
  });
  std::vector<PlannedFile> plan;
  std::uint64_t total_chunks = 0;
  for (std::size_t i = 0; i < selections.size(); ++i) {
    const auto& selection = selections[i];
    if (stop.stop_requested() || !lists[i]) return stopped();
    auto& listed = *lists[i];
    if (!listed) return std::unexpected(storage_error_from_api(listed.error()));
    log::debug(kRestoreJobLogTarget, "Fetched chunks for file version",
               {{"file_path", selection.file_path},
                {"version_id", selection.version_id.to_string()},
                {"num_chunks", std::to_string(listed->chunks.size())}});
    auto chunks = complete_chunk_list(std::move(listed->chunks), selection.version_id, selection.size);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
    total_chunks += chunks->size();
    plan.push_back({&selection, std::move(*chunks)});
  }
  send(RestoreResult::VerifyingChunks{selections.size(), total_chunks});

  // The lookups go side by side, a block at a time (a storage's operations may be called from
  // any thread at once); the answers are taken, and sent, in plan order.
  struct Lookup {
    const PlannedFile* entry;
    const api::RestoreChunkInfo* chunk;
    std::optional<StorageResult<bool>> present;
  };
  constexpr std::size_t kLookupBlock = 1024;
  std::vector<Lookup> block;
  block.reserve(std::min<std::uint64_t>(total_chunks, kLookupBlock));
  std::uint64_t available = 0;
  std::uint64_t missing = 0;
  auto check_block = [&]() -> StorageResult<void> {
    for_each_at_once(block.size(), kRestoreFilesInFlight, [&](std::size_t i) {
      if (!stop.stop_requested()) block[i].present = source.exists(block[i].chunk->storage_meta.object_store.key);
    });
    const PlannedFile* last = nullptr;
    for (auto& lookup : block) {
      if (lookup.entry != last && stop.stop_requested()) return stopped();
      last = lookup.entry;
      if (!lookup.present) return stopped();
      auto& present = *lookup.present;
      if (!present) return std::unexpected(std::move(present.error()));
      send(RestoreResult::ChunkVerified{lookup.entry->selection->file_path,
                                        static_cast<std::uint32_t>(lookup.chunk->chunk_index), *present});
      ++(*present ? available : missing);
    }
    block.clear();
    return {};
  };
  for (const auto& entry : plan) {
    if (stop.stop_requested()) return stopped();
    for (const auto& chunk : entry.chunks) {
      block.push_back({&entry, &chunk, std::nullopt});
      if (block.size() < kLookupBlock) continue;
      if (auto checked = check_block(); !checked) return std::unexpected(std::move(checked.error()));
    }
  }
  if (auto checked = check_block(); !checked) return std::unexpected(std::move(checked.error()));
  send(RestoreResult::IntegrityCheckComplete{total_chunks, available, missing});
  log::info(kRestoreJobLogTarget, "Integrity check complete",
            {{"total_chunks", std::to_string(total_chunks)},
             {"available", std::to_string(available)},
             {"missing", std::to_string(missing)}});
  if (missing != 0)
    return std::unexpected(StorageError::internal("Pre-restore integrity check failed: " + std::to_string(missing) +
                                                  " of " + std::to_string(total_chunks) +
                                                  " chunks missing from storage"));
  return plan;
}

}  // namespace vm
