/*
 * Checks the garbage collection client with one table, covering a collection run, the confirmation
 * of deleted chunks, run history and the retention setting. The run id returned by collect is the
 * one the confirmation and detail requests carry.
 */
#include "adapters/api/http_gc_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// Used both as a list entry and as the "run" part of the detail reply. It reports two deleted
// versions while the detail row lists one, so the figures are passed on, not recounted.
const std::string kRun =
    fill(R"({"id":"$G","status":"Completed","versions_deleted":2,"chunks_deleted":1,"storage_freed_bytes":5,)"
         R"("error_message":null,"started_at":"2025-01-02T03:04:05Z","completed_at":"2025-01-02T03:04:06Z"})");

TEST(HttpGcApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpGcApi gc(s.connection());

  // The ways of sending nothing differ and are not interchangeable: collect sends {},
  // retention_settings has no body, list_runs without a limit sends "limit":null, and confirming
  // no chunks sends []. A retention of -1 is sent unchanged, with no range check in the client.
  std::vector<test::OperationCase> cases = {
      {"collect sends an empty object", [&] { return test::outcome(gc.collect()); }, "POST", "/api/gc/collect", "{}",
       fill(R"({"gc_run_id":"$G","versions_deleted":2,"orphaned_chunks":[{"chunk_id":"$C","storage_id":"$S",)"
            R"("size":5,"storage_meta":{"ObjectStore":{"key":"$U/ab","hash":"ab"}}}]})")},
      {"confirm_chunk_deletions",
       [&] {
         // Two different ids show that the list is sent in the order given: C, then V.
         return test::outcome(gc.confirm_chunk_deletions({.gc_run_id = id('G'), .chunk_ids = {id('C'), id('V')}}));
       },
       "POST", "/api/gc/confirm_chunk_deletions", fill(R"({"gc_run_id":"$G","chunk_ids":["$C","$V"]})"),
       R"({"chunks_deleted":2,"storage_freed_bytes":5})"},
      {"confirm_chunk_deletions of none",
       [&] { return test::outcome(gc.confirm_chunk_deletions({.gc_run_id = id('G')})); }, "POST",
       "/api/gc/confirm_chunk_deletions", fill(R"({"gc_run_id":"$G","chunk_ids":[]})"),
       R"({"chunks_deleted":0,"storage_freed_bytes":0})"},
      {"list_runs without a limit", [&] { return test::outcome(gc.list_runs(std::nullopt)); }, "POST",
       "/api/gc/list_runs", R"({"limit":null})", R"({"runs":[)" + kRun + "]}"},
      {"list_runs with a limit", [&] { return test::outcome(gc.list_runs(10)); }, "POST", "/api/gc/list_runs",
       R"({"limit":10})", R"({"runs":[]})"},
      {"run_detail", [&] { return test::outcome(gc.run_detail(id('G'))); }, "POST", "/api/gc/run_detail",
       fill(R"({"gc_run_id":"$G"})"),
       R"({"run":)" + kRun +
           fill(R"(,"versions":[{"file_version_id":"$V","encrypted_name":[1],"name_nonce":[2],"version":1,"size":10}],)"
                R"("chunks":[{"chunk_id":"$C","storage_id":"$S","size":5,"deleted_from_storage":true}]})")},
      {"retention_settings", [&] { return test::outcome(gc.retention_settings()); }, "POST",
       "/api/gc/retention_settings", std::nullopt, R"({"bin_retention_days":30})"},
      {"update_retention_settings", [&] { return test::outcome(gc.update_retention_settings(-1)); }, "POST",
       "/api/gc/update_retention_settings", R"({"bin_retention_days":-1})", "", true},
  };
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
