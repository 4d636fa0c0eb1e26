// Garbage collection and the bin retention.
#include <algorithm>
#include <set>

#include "doubles/service/service_impl.h"

namespace vm::test {

using namespace service;

namespace {

// Used when the request names no limit; an explicit 0 is kept and yields an empty list.
constexpr std::int32_t kDefaultRunListLength = 50;

// Shared by the run list and the run detail. The number of versions is the length of the run's own
// list, while the chunk figures are counters that only a confirmation raises: a run that reported
// 3 orphaned chunks shows 0 deleted while it is still "Running".
Json run_summary_json(const GcRunRecord& run) {
  return Json{{"id", run.id},
              {"status", run.status},
              {"versions_deleted", run.versions.size()},
              {"chunks_deleted", run.chunks_deleted},
              {"storage_freed_bytes", run.storage_freed_bytes},
              {"error_message", optional_text_json(run.error_message)},
              {"started_at", format_time(run.started_at)},
              {"completed_at", optional_time_json(run.completed_at)}};
}

}  // namespace

// Collection takes two calls: collect deletes expired versions and reports unused chunks, then
// confirm_chunk_deletions drops the records of the chunks the client removed. Between the two the
// chunk records stay in the user's registry.
void ServiceDouble::Impl::register_gc_routes() {
  user_route("POST", "/api/gc/collect", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "the collect request");
    // One reading of the clock closes earlier runs, dates this one and measures every version's
    // time in the bin, so these agree even while the clock runs.
    auto started = now();
    // A run whose deletions were never confirmed ends when the next one starts; its chunks
    // are reported again by the new run.
    for (auto& earlier : user.gc_runs)
      if (earlier.status == "Running") {
        earlier.status = "Completed";
        earlier.completed_at = started;
      }
    GcRunRecord run;
    run.id = new_id();
    run.started_at = started;
    auto retention = std::chrono::hours(24) * static_cast<std::int64_t>(user.bin_retention_days);
    for (auto& v : user.versions) {
      // The age must exceed the retention. At 30 days the limit is 720 hours: a version binned
      // exactly 720 hours ago stays, one binned a moment earlier goes.
      if (v.status.name != "MovedToBin" || !v.moved_to_bin_at || started - *v.moved_to_bin_at <= retention) continue;
      // The run keeps its own copy of what it deletes, so the run detail needs no lookup of the
      // version.
      run.versions.push_back({v.id, v.encrypted_name, v.name_nonce, v.version, v.size});
      delete_version(user, v);
    }
    Json orphaned = Json::array();
    // Scanned after the versions are deleted, so a chunk whose last user was deleted just now is
    // reported by this same run. All of the user's chunks are looked at, which is how those an
    // earlier run left unconfirmed come up again.
    for (const auto& chunk : user.chunks) {
      if (!chunk.references.empty()) continue;
      run.chunks.push_back({chunk.id, chunk.storage_id, chunk.size, chunk.storage_meta.key, false});
      orphaned.push_back(Json{{"chunk_id", chunk.id},
                              {"storage_id", chunk.storage_id},
                              {"size", chunk.size},
                              {"storage_meta", storage_meta_json(chunk.storage_meta)}});
    }
    // With nothing to delete the client confirms nothing, so the run is over at once.
    run.status = run.chunks.empty() ? "Completed" : "Running";
    if (run.chunks.empty()) run.completed_at = started;
    user.gc_runs.push_back(run);
    return json_reply(Json{
        {"gc_run_id", run.id}, {"versions_deleted", run.versions.size()}, {"orphaned_chunks", std::move(orphaned)}});
  });

  user_route("POST", "/api/gc/confirm_chunk_deletions", [this](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ConfirmChunkDeletionsRequest");
    const auto& body = request.fields;
    auto& run = user.gc_run(body.uuid("gc_run_id"));
    // Also refuses a run that a later collect has closed, and a second confirmation of the same
    // run.
    if (run.status != "Running") throw validation("GC run " + run.id + " is not running");
    const Json& ids = body.value("chunk_ids");
    if (!ids.is_array()) throw validation("invalid type: expected a sequence for " + body.name("chunk_ids"));
    std::set<std::string> confirmed;
    // The whole list is checked before anything changes: one id from outside the run refuses the
    // request and leaves the run open for another try. The set folds repeated ids into one.
    for (const auto& id : ids) {
      auto chunk_id = read_uuid(id, "an element of " + body.name("chunk_ids"));
      if (std::none_of(run.chunks.begin(), run.chunks.end(),
                       [&](const GcRunChunkRecord& c) { return c.chunk_id == chunk_id; }))
        throw validation("chunk " + chunk_id + " is not an orphaned chunk of GC run " + run.id);
      confirmed.insert(chunk_id);
    }
    std::set<std::string> erased;
    for (auto& c : run.chunks) {
      if (!confirmed.contains(c.chunk_id)) continue;
      c.deleted_from_storage = true;
      // A chunk that a backup registered again since the collection is in use: it stays.
      const auto* chunk = user.find_chunk(c.chunk_id);
      // The insertion comes last, so only a chunk that still exists and has no references enters
      // the set and the counters. With confirmed chunks of 100 and 50 bytes, the second referenced
      // again, the run counts 1 chunk and 100 bytes, though both rows are marked as deleted from
      // storage.
      if (!chunk || !chunk->references.empty() || !erased.insert(c.chunk_id).second) continue;
      ++run.chunks_deleted;
      run.storage_freed_bytes += static_cast<std::int64_t>(c.size);
    }
    if (!erased.empty()) {
      // Erased in one go after the loop: the indexes hold positions in this vector, and erasing
      // shifts them, so lookups are right again only after the reindexing that follows.
      std::erase_if(user.chunks, [&](const ChunkRecord& r) { return erased.contains(r.id); });
      user.reindex_chunks();
    }
    // Any accepted confirmation closes the run, even one with an empty or partial list; chunks it
    // did not name wait for the next collection.
    run.status = "Completed";
    run.completed_at = now();
    return json_reply(Json{{"chunks_deleted", run.chunks_deleted}, {"storage_freed_bytes", run.storage_freed_bytes}});
  });

  user_route("POST", "/api/gc/list_runs", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "ListGcRunsRequest");
    auto limit = request.fields.optional_i32("limit").value_or(kDefaultRunListLength);
    if (limit < 0) throw validation("limit must not be negative");
    Json runs = Json::array();
    // Runs are appended as they start, so walking backwards gives the newest first.
    for (auto it = user.gc_runs.rbegin(); it != user.gc_runs.rend() && static_cast<std::int32_t>(runs.size()) < limit;
         ++it)
      runs.push_back(run_summary_json(*it));
    return json_reply(Json{{"runs", std::move(runs)}});
  });

  user_route("POST", "/api/gc/run_detail", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "GetGcRunDetailRequest");
    const auto& run = user.gc_run(request.fields.uuid("gc_run_id"));
    Json versions = Json::array();
    for (const auto& v : run.versions)
      versions.push_back(Json{{"file_version_id", v.file_version_id},
                              {"encrypted_name", bytes_json(v.encrypted_name)},
                              {"name_nonce", bytes_json(v.name_nonce)},
                              {"version", v.version},
                              {"size", v.size}});
    Json chunks = Json::array();
    for (const auto& c : run.chunks)
      chunks.push_back(Json{{"chunk_id", c.chunk_id},
                            {"storage_id", c.storage_id},
                            {"size", c.size},
                            {"deleted_from_storage", c.deleted_from_storage}});
    return json_reply(
        Json{{"run", run_summary_json(run)}, {"versions", std::move(versions)}, {"chunks", std::move(chunks)}});
  });

  user_route("POST", "/api/gc/retention_settings", [](UserState& user, const httplib::Request&) {
    return json_reply(Json{{"bin_retention_days", user.bin_retention_days}});
  });

  user_route("POST", "/api/gc/update_retention_settings", [](UserState& user, const httplib::Request& req) {
    RequestBody request(req, "UpdateRetentionSettingsRequest");
    auto days = request.fields.i32("bin_retention_days");
    // Zero is allowed: the next collection then deletes whatever was binned before the moment it
    // starts. A new value also applies to versions already in the bin, as the age is judged only
    // at collection.
    if (days < 0) throw validation("bin_retention_days must not be negative");
    user.bin_retention_days = days;
    return no_content();
  });
}

}  // namespace vm::test
