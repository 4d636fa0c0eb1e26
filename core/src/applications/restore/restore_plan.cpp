/*
 * Builds the restore plan in three passes that share one index order. The first fills one slot per
 * selection from several threads, the second turns the slots into plan entries on the calling
 * thread, and the third looks up every planned chunk there, one at a time. Records are sent only
 * from the second pass's end on, so a failed list leaves the progress stream untouched. With no
 * selections all counts are zero and an empty plan comes back.
 */
#include "applications/restore/restore_plan.h"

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
  // Each thread writes only its own slot, so no lock is needed. An empty slot means the stop came
  // before that list was asked for.
  std::vector<std::optional<Listed>> lists(selections.size());
  for_each_at_once(lists.size(), kRestoreFilesInFlight, [&](std::size_t i) {
    if (!stop.stop_requested()) lists[i] = services.chunk_api.version_chunks(selections[i].version_id);
  });
  std::vector<PlannedFile> plan;
  std::uint64_t total_chunks = 0;
  for (std::size_t i = 0; i < selections.size(); ++i) {
    const auto& selection = selections[i];
    // Errors surface here, not in the threads, so the earliest selection's error wins whichever
    // call ended first.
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
    // The entry keeps a pointer, so the caller's vector must outlive the plan and not reallocate.
    plan.push_back({&selection, std::move(*chunks)});
  }
  send(RestoreResult::VerifyingChunks{selections.size(), total_chunks});

  std::uint64_t available = 0;
  std::uint64_t missing = 0;
  for (const auto& entry : plan) {
    if (stop.stop_requested()) return stopped();
    for (const auto& chunk : entry.chunks) {
      auto present = source.exists(chunk.storage_meta.object_store.key);
      // A lookup that fails is not a missing chunk: it ends the check before any totals are sent.
      if (!present) return std::unexpected(std::move(present.error()));
      send(RestoreResult::ChunkVerified{entry.selection->file_path, static_cast<std::uint32_t>(chunk.chunk_index),
                                        *present});
      // Counted per plan entry, so an object used by two files counts twice, as it does in
      // total_chunks.
      ++(*present ? available : missing);
    }
  }
  send(RestoreResult::IntegrityCheckComplete{total_chunks, available, missing});
  log::info(kRestoreJobLogTarget, "Integrity check complete",
            {{"total_chunks", std::to_string(total_chunks)},
             {"available", std::to_string(available)},
             {"missing", std::to_string(missing)}});
  // Tested only after the full pass, so the message has the whole count, such as "2 of 10 chunks
  // missing from storage".
  if (missing != 0)
    return std::unexpected(StorageError::internal("Pre-restore integrity check failed: " + std::to_string(missing) +
                                                  " of " + std::to_string(total_chunks) +
                                                  " chunks missing from storage"));
  return plan;
}

}  // namespace vm
