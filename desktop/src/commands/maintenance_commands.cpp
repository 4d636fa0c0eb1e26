/*
 * Runs garbage collection with the unlocked key and passes the history and retention calls on to
 * the service. A run takes a copy of the key, gives the core a function that waits for backups,
 * and wipes the copy before it answers. The other commands are single service calls whose results
 * go through through_core, so that their failures are worded like those of the core.
 */
#include "commands/maintenance_commands.h"

#include "applications/job_coordination.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

// The history and retention calls convert as the core does, then as core errors.
template <class T>
CommandResult<T> through_core(ApiResult<T> result) {
  // Two conversions in order: the API error becomes a storage error, and that becomes the
  // command's error.
  if (!result) return std::unexpected(command_error_from_core(storage_error_from_api(result.error())));
  // A result without a value has nothing to move out, so the void case is split off at compile
  // time.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// Given to the core as a function, so the core decides when the waiting starts. The lease is moved
// to the heap behind a shared pointer, and new backups are held back for as long as the core keeps
// that pointer.
StorageResult<BackupPause> wait_for_backups() {
  auto lease = JobCoordinator::process().begin_collection();
  if (!lease) return std::unexpected(StorageError::internal("Garbage collection stopped before it started"));
  return std::make_shared<JobCoordinator::CollectionLease>(std::move(*lease));
}

}  // namespace

CommandResult<GcSummary> run_garbage_collection(const App& app) {
  log::Span span("run_garbage_collection");
  auto dek = app.state.keys->dek();
  // Checked first, so without a key neither the coordinator nor the service is touched.
  if (!dek) return std::unexpected(CommandError::locked(kKeysLockedShortText));
  auto summary = run_garbage_collection_core(*app.state.services, *dek, wait_for_backups);
  // The key copy is wiped as `dek` goes, before the reply.
  dek.reset();
  if (!summary) return std::unexpected(command_error_from_core(summary.error()));
  return *summary;
}

CommandResult<api::ListGcRunsResponse> list_gc_runs(const App& app, std::optional<std::int32_t> limit) {
  return through_core(app.state.services->gc_api.list_runs(limit));
}

CommandResult<api::GcRunDetailResponse> get_gc_run_detail(const App& app, Uuid gc_run_id) {
  return through_core(app.state.services->gc_api.run_detail(gc_run_id));
}

CommandResult<api::GetRetentionSettingsResponse> get_retention_settings(const App& app) {
  return through_core(app.state.services->gc_api.retention_settings());
}

CommandResult<void> update_retention_settings(const App& app, std::int32_t bin_retention_days) {
  return through_core(app.state.services->gc_api.update_retention_settings(bin_retention_days));
}

void register_maintenance_commands(CommandTable& table) {
  // Argument names are listed in the order of the function's parameters after `app`.
  table.add("run_garbage_collection", run_garbage_collection);
  table.add("list_gc_runs", list_gc_runs, arg<std::optional<std::int32_t>>("limit"));
  table.add("get_gc_run_detail", get_gc_run_detail, arg<Uuid>("gc_run_id"));
  table.add("get_retention_settings", get_retention_settings);
  table.add("update_retention_settings", update_retention_settings, arg<std::int32_t>("bin_retention_days"));
}

}  // namespace vm::desktop
