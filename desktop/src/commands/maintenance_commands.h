#pragma once
// Clean-up commands: a garbage-collection run with the unlocked key, the history of runs and
// the bin retention, both read from the service. Failures of the history and retention
// calls reach the window as the core sees them (the service's user texts, a transport
// failure's own text), never as "API client error".
#include <cstdint>
#include <optional>

#include "api_types/gc.h"
#include "applications/gc/garbage_collection.h"
#include "commands/command_table.h"

namespace vm::desktop {

void register_maintenance_commands(CommandTable& table);

// "Encryption not unlocked." without the key (nothing is sent). Waits until no backup of
// this program runs, and holds new ones back while it runs.
CommandResult<GcSummary> run_garbage_collection(const App& app);
// `limit` goes to the service as given (null without one).
CommandResult<api::ListGcRunsResponse> list_gc_runs(const App& app, std::optional<std::int32_t> limit);
CommandResult<api::GcRunDetailResponse> get_gc_run_detail(const App& app, Uuid gc_run_id);
CommandResult<api::GetRetentionSettingsResponse> get_retention_settings(const App& app);
CommandResult<void> update_retention_settings(const App& app, std::int32_t bin_retention_days);

}  // namespace vm::desktop
