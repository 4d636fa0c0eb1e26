// Garbage collection in the service double: bin retention, orphaned chunks, confirmations,
// run history.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using namespace std::chrono_literals;
using ServiceGc = ServiceDoubleCheck;

// Follows one collection from binning to the confirmed run. Four versions use three chunks,
// because the first two share 0x71; that sharing separates deleting a version from freeing its
// chunk.
TEST_F(ServiceGc, CollectionDeletesExpiredBinnedVersionsAndReportsTheChunksNoVersionUses) {
  auto s = add_setup();
  // A fixed clock makes the timestamps predictable: this value is 2023-11-14T22:13:20Z.
  service.set_now(ServiceTime{} + 1'700'000'000s);
  EXPECT_EQ(post("api/gc/update_retention_settings", R"({"bin_retention_days":2})").status, 204);
  EXPECT_EQ(post_empty("api/gc/retention_settings").body, R"({"bin_retention_days":2})");

  // Creation order matters below, where versions and chunks are picked by index: the versions are
  // 0 to 3, and the chunks 0x71, 0x72 and 0x73 are 0 to 2.
  auto expired = add_backed_up_version(s, 1, 0x71, 10);
  auto shared_chunk_version = add_backed_up_version(s, 2, 0x71, 10);  // keeps chunk 0x71 in use
  auto expired_alone = add_backed_up_version(s, 3, 0x72, 20);
  auto young = add_backed_up_version(s, 4, 0x73, 30);
  for (const auto& v : {expired, expired_alone})
    post("api/remote_file_version/move_to_bin", R"({"version_id":")" + v + "\"}");
  // One second past the two-day retention, so the two versions binned before this step have
  // expired. The young one is binned after it and has an age of zero.
  service.advance(48h + 1s);
  post("api/remote_file_version/move_to_bin", R"({"version_id":")" + young + "\"}");

  auto collect = post("api/gc/collect", "{}");
  ASSERT_EQ(collect.status, 200) << collect.body;
  auto run = field(collect.body, "gc_run_id");
  // Index 1 is chunk 0x72, since the second use of 0x71 added no entry. The hash check that
  // follows guards this assumption.
  auto orphan = service.chunks(user)[1];
  EXPECT_EQ(orphan.hash, ServiceBytes(32, 0x72));
  // Comparing the whole body also fixes the key order and proves that 0x71 and 0x73 are not
  // reported.
  EXPECT_EQ(collect.body, R"({"gc_run_id":")" + run + R"(","versions_deleted":2,"orphaned_chunks":[{"chunk_id":")" +
                              orphan.id + R"(","storage_id":")" + s.storage +
                              R"(","size":20,"storage_meta":{"ObjectStore":{"key":")" + user + "/" +
                              hex_of_repeated(32, 0x72) + R"(","hash":")" + hex_of_repeated(32, 0x72) +
                              R"(","encryption":{"nonce":)" + byte_array(12, 9) + R"(,"algorithm":"Aes256Gcm"}}}}]})");

  // Deleted versions stay in the list with a new status, so the indexes still hold after the
  // collection.
  auto versions = service.file_versions(user);
  EXPECT_EQ(versions[0].status.name, "Deleted");
  EXPECT_EQ(versions[2].status.name, "Deleted");
  EXPECT_EQ(versions[3].status.name, "MovedToBin");
  EXPECT_EQ(post("api/chunk/version-chunks", R"({"version_id":")" + expired + "\"}").status, 404);
  EXPECT_EQ(post("api/remote_file_version/restore_from_bin", R"({"version_id":")" + expired + "\"}").status, 404);
  EXPECT_NE(post("api/chunk/version-chunks", R"({"version_id":")" + shared_chunk_version + "\"}").body.find("chunk_id"),
            std::string::npos);
  // The run stays open while its orphan waits for confirmation.
  EXPECT_EQ(service.gc_runs(user).at(0).status, "Running");

  // Chunk 0 is 0x71, which the surviving version still uses. The refusal must leave the run open,
  // or the valid confirmation after it would fail.
  EXPECT_EQ(post("api/gc/confirm_chunk_deletions",
                 R"({"gc_run_id":")" + run + R"(","chunk_ids":[")" + service.chunks(user)[0].id + "\"]}")
                .status,
            400)
      << "a chunk the run did not report";
  // The same id is sent twice on purpose: it counts once, giving 1 chunk and 20 bytes instead of 2
  // and 40.
  auto confirm = post("api/gc/confirm_chunk_deletions",
                      R"({"gc_run_id":")" + run + R"(","chunk_ids":[")" + orphan.id + R"(",")" + orphan.id + "\"]}");
  EXPECT_EQ(confirm.body, R"({"chunks_deleted":1,"storage_freed_bytes":20})");
  EXPECT_EQ(service.chunks(user).size(), 2u);
  // Even an empty list is refused once the run has completed.
  EXPECT_EQ(post("api/gc/confirm_chunk_deletions", R"({"gc_run_id":")" + run + R"(","chunk_ids":[]})").status, 400)
      << "the run is over";

  auto detail = post("api/gc/run_detail", R"({"gc_run_id":")" + run + "\"}");
  // Both times are copied from the reply to build the expected text, so that comparison does not
  // test their values; started_at gets its own check further down.
  auto started = field(detail.body, "started_at");
  auto completed = field(detail.body, "completed_at");
  // The deleted versions add up to 30 bytes but 20 are freed, because the 10-byte chunk is still
  // used by another version.
  EXPECT_EQ(
      detail.body,
      R"({"run":{"id":")" + run +
          R"(","status":"Completed","versions_deleted":2,"chunks_deleted":1,"storage_freed_bytes":20,"error_message":null,"started_at":")" +
          started + R"(","completed_at":")" + completed + R"("},"versions":[{"file_version_id":")" + expired +
          R"(","encrypted_name":)" + byte_array(18, 1) + R"(,"name_nonce":)" + byte_array(12, 4) +
          R"(,"version":1,"size":10},{"file_version_id":")" + expired_alone + R"(","encrypted_name":)" +
          byte_array(18, 3) + R"(,"name_nonce":)" + byte_array(12, 4) +
          R"(,"version":1,"size":20}],"chunks":[{"chunk_id":")" + orphan.id + R"(","storage_id":")" + s.storage +
          R"(","size":20,"deleted_from_storage":true}]})");
  // The clock's start at 22:13:20 on 14 November plus 48 hours and one second.
  EXPECT_EQ(started, "2023-11-16T22:13:21Z");

  auto next = post("api/gc/collect", "{}");
  EXPECT_EQ(next.body,
            R"({"gc_run_id":")" + field(next.body, "gc_run_id") + R"(","versions_deleted":0,"orphaned_chunks":[]})");
  EXPECT_EQ(service.gc_runs(user).at(1).status, "Completed") << "a run with nothing to delete is over at once";
}

// Covers the gap between reporting an orphan and confirming it, when a new version may start using
// the same chunk.
TEST_F(ServiceGc, AnOrphanRegisteredAgainBeforeTheConfirmationStaysInTheRegistry) {
  auto s = add_setup();
  auto v = add_backed_up_version(s, 1, 0x91, 10);
  post("api/remote_file_version/move_to_bin", R"({"version_id":")" + v + "\"}");
  // No retention is set here, so the double's default applies, and 31 days are enough to exceed
  // it.
  service.advance(31 * 24h);
  // Issued at the new clock time, so the requests below do not depend on a token that is 31 days
  // old.
  token = service.issue_tokens(user).access_token;
  auto collect = post("api/gc/collect", "{}");
  auto chunk = service.chunks(user).at(0).id;
  ASSERT_NE(collect.body.find(chunk), std::string::npos) << collect.body;

  auto reuse = add_version(s, 2, 10);
  // The same hash returns the old chunk id with existed_in_db true, because an unconfirmed orphan
  // is still registered.
  EXPECT_EQ(add_chunk(s.storage, reuse, 0, 0x91, 10, false).body, R"({"id":")" + chunk + R"(","existed_in_db":true})");
  auto confirm = post("api/gc/confirm_chunk_deletions",
                      R"({"gc_run_id":")" + field(collect.body, "gc_run_id") + R"(","chunk_ids":[")" + chunk + "\"]}");
  // The confirmation is accepted, yet nothing is counted because the chunk is in use again.
  EXPECT_EQ(confirm.body, R"({"chunks_deleted":0,"storage_freed_bytes":0})");
  ASSERT_EQ(service.chunks(user).size(), 1u);
  EXPECT_EQ(service.chunks(user)[0].references.size(), 1u);
  // The run keeps what the client confirmed, even though the registry entry stayed.
  EXPECT_TRUE(service.gc_runs(user)[0].chunks[0].deleted_from_storage);
}

TEST_F(ServiceGc, UnconfirmedOrphansAreReportedAgainAndRunsListNewestFirst) {
  auto s = add_setup();
  // Seeding puts a chunk in the registry that no version refers to, without having to bin and
  // expire one first.
  auto seeded = service.seed_orphaned_chunk(user, {.storage_id = s.storage, .hash = ServiceBytes(32, 0x81), .size = 5});
  auto first = field(post("api/gc/collect", "{}").body, "gc_run_id");
  auto again = post("api/gc/collect", "{}");
  auto second = field(again.body, "gc_run_id");
  EXPECT_NE(again.body.find(seeded), std::string::npos) << again.body;
  // The seed gives no object key, so this shows the double building it from the user id and the
  // hash hex.
  EXPECT_NE(again.body.find(R"("storage_meta":{"ObjectStore":{"key":")" + user + "/" + hex_of_repeated(32, 0x81) +
                            R"(","hash")"),
            std::string::npos)
      << "a seeded chunk without a nonce has no encryption key";

  // This accessor lists the oldest run first, the reverse of the list_runs endpoint. Starting the
  // second collection closed the first run with no chunks deleted.
  auto runs = service.gc_runs(user);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].status, "Completed") << "superseded by the next collection";
  EXPECT_EQ(runs[0].chunks_deleted, 0u);

  // Collects ids from objects whose first member is id. The searched prefix is 7 characters long
  // and an id is 36, hence the offsets.
  auto ids_in = [](const std::string& body) {
    std::vector<std::string> ids;
    for (auto at = body.find(R"({"id":")"); at != std::string::npos; at = body.find(R"({"id":")", at + 1))
      ids.push_back(body.substr(at + 7, 36));
    return ids;
  };
  // A null limit returns every run, while a limit of 1 keeps the newest.
  EXPECT_EQ(ids_in(post("api/gc/list_runs", R"({"limit":null})").body), (std::vector{second, first}));
  EXPECT_EQ(ids_in(post("api/gc/list_runs", R"({"limit":1})").body), (std::vector{second}));
  EXPECT_EQ(post("api/gc/list_runs", R"({"limit":-1})").status, 400);
  EXPECT_EQ(post("api/gc/run_detail", R"({"gc_run_id":"00000000-0000-4000-8000-000000000000"})").body,
            R"({"type":"NotFound","data":{"resource":"GC run"}})");
  EXPECT_EQ(post("api/gc/update_retention_settings", R"({"bin_retention_days":-1})").status, 400);
  // An empty string still sends a JSON content type but no object, unlike the accepted empty
  // object above.
  EXPECT_EQ(post("api/gc/collect", "").status, 400) << "the collect body is a JSON object";
}

}  // namespace
}  // namespace vm::test
