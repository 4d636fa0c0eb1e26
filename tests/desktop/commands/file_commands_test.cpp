// Browsing backed-up files and the bin through the dispatcher, against the service double's
// catalogue.
#include <gtest/gtest.h>

#include "api_types/remote_file_version.h"
#include "log/log.h"
#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

using api::ListBackedUpFilesResponse;

// Each test drives the file commands by name with raw JSON arguments through the shell and
// compares what comes out at up to four places: the reply, the captured log, the request bodies
// recorded by the service double, and the status that the double holds for a version. A test
// starts with ready(), then seeds versions under the fixture's config, and only then invokes
// commands. Request bodies are compared as whole strings, so key order and explicit nulls count.
// Where a test needs to know that nothing was sent, it clears the request log after the setup,
// since the log accumulates.
class FileCommandsTest : public JobCommandsTest {
 protected:
  // The extra text is spliced in before the closing brace, so it has to bring its own leading
  // comma: passing ,"limit":2 gives {"backup_config_id":"<id>","limit":2}. Nothing is escaped or
  // checked, which lets tests pass badly typed values too.
  std::string list_args(const std::string& more = "") {
    return R"({"backup_config_id":")" + config.to_string() + "\"" + more + "}";
  }
  std::string config_arg() { return R"({"backup_config_id":")" + config.to_string() + "\"}"; }
  static std::string version_arg(const Uuid& v) { return R"({"version_id":")" + v.to_string() + "\"}"; }
  // Reads the double's own records instead of asking a command, so it also works after the keys
  // are cleared. An id that is not found gives "(none)", which fails a comparison with readable
  // text.
  std::string status_of(const Uuid& version) {
    for (const auto& v : service.file_versions(user_id))
      if (v.id == version.to_string()) return v.status.name;
    return "(none)";
  }
  // Order is kept, so comparing the result also checks the order in which files are listed.
  std::vector<std::string> paths(const std::vector<api::BackedUpFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
  }
};

TEST_F(FileCommandsTest, APageCarriesDecryptedPathsAndTheRequestCarriesTheDefaults) {
  ready();
  for (const char* name : {"/home/a.txt", "/home/docs/b.pdf", "/home/ü/c"}) seed_version(config, name);
  // Capture starts after the seeding, so the log line checked below comes from the listing.
  log::ScopedCapture log;
  auto page = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args()));
  EXPECT_EQ(paths(page.files), (std::vector<std::string>{"/home/a.txt", "/home/docs/b.pdf", "/home/ü/c"}));
  EXPECT_FALSE(page.has_more);
  EXPECT_EQ(page.total_files, 3);
  auto sent = service.http().requests_to("POST", "/api/remote_file_version/list_backed_up_files");
  ASSERT_EQ(sent.size(), 1u);
  // The arguments held only the config id, yet the request spells out both optional fields: a
  // missing cursor becomes null and a missing limit becomes 50.
  EXPECT_EQ(sent[0].body, R"({"backup_config_id":")" + config.to_string() + R"(","cursor":null,"limit":50})");
  EXPECT_TRUE(
      log.contains("[vaultmere_core::applications::backup::browse][DEBUG] Listed backed up files (page) config_id=" +
                   config.to_string() + " files=3 has_more=false"));
}

// Three files with a limit of 2 leave one over: the first page reports more and gives a cursor,
// and the second page holds just /f2.
TEST_F(FileCommandsTest, CursorAndLimitGoToTheServiceAsGiven) {
  ready();
  for (int i = 0; i < 3; ++i) seed_version(config, "/f" + std::to_string(i));
  auto first = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args(R"(,"limit":2)")));
  ASSERT_TRUE(first.has_more);
  ASSERT_TRUE(first.next_cursor);
  // The cursor is turned back into JSON and pasted unchanged into both the next arguments and the
  // expected body, so the test does not depend on what it contains.
  std::string cursor = json::to_json(*first.next_cursor);
  auto second = reply_as<ListBackedUpFilesResponse>(
      shell->invoke("list_backed_up_files", list_args(R"(,"cursor":)" + cursor + R"(,"limit":null)")));
  EXPECT_EQ(paths(second.files), std::vector<std::string>{"/f2"});
  auto sent = service.http().requests_to("POST", "/api/remote_file_version/list_backed_up_files");
  ASSERT_EQ(sent.size(), 2u);
  // An explicit null limit is treated like a missing one and goes out as 50.
  EXPECT_EQ(sent[1].body,
            R"({"backup_config_id":")" + config.to_string() + R"(","cursor":)" + cursor + R"(,"limit":50})");

  for (std::string limit : {"0", "-3"}) {
    SCOPED_TRACE(limit);
    // Without this, at(0) below would find a request from an earlier call and not the one made in
    // this round.
    service.http().clear_log();
    auto out = shell->invoke("list_backed_up_files", list_args(R"(,"limit":)" + limit));
    // The out-of-range limit appears unaltered in the request, so the command neither clamps it
    // nor stops it beforehand; the caller still gets a validation rejection.
    EXPECT_EQ(service.http().requests_to("POST", "/api/remote_file_version/list_backed_up_files").at(0).body,
              R"({"backup_config_id":")" + config.to_string() + R"(","cursor":null,"limit":)" + limit + "}");
    expect_rejected(out, "validation", "limit must be at least 1");
  }
}

TEST_F(FileCommandsTest, APathTheServiceSendsIsReplacedByTheDecryptedName) {
  ready();
  seed_version(config, "/real/name.txt");
  // A genuine response is fetched straight from the API client and only its path is altered, so
  // everything needed to recover the real name stays valid.
  auto honest = app().state.services->remote_file_version_api.list_backed_up_files(
      {.backup_config_id = config, .cursor = std::nullopt, .limit = 50});
  ASSERT_TRUE(honest);
  honest->files[0].path = "/what/the/service/says";
  // Queued after the direct fetch above, which posts to the same address and would otherwise use
  // up the canned reply.
  serve_once("POST", "/api/remote_file_version/list_backed_up_files", json::to_json(*honest));
  auto page = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args()));
  EXPECT_EQ(paths(page.files), std::vector<std::string>{"/real/name.txt"});
}

TEST_F(FileCommandsTest, ListingsNeedTheKeysAndTheMovesDoNot) {
  ready();
  Uuid version = seed_version(config, "/a");
  // The version is seeded while the keys are still present; clearing them afterwards leaves a real
  // version to move but no means of decrypting its name.
  app().state.keys->clear();
  service.http().clear_log();
  expect_rejected(shell->invoke("list_backed_up_files", list_args()), "internal", "Encryption not unlocked");
  expect_rejected(shell->invoke("list_bin_versions", config_arg()), "internal", "Encryption not unlocked");
  // Both listings fail before any request goes out, not after a response that cannot be decrypted.
  EXPECT_TRUE(service.http().requests().empty());

  // A move carries only the version id, so no name has to be decrypted. Success without a result
  // is the JSON text null.
  EXPECT_EQ(shell->invoke("move_version_to_bin", version_arg(version)).json, "null");
  EXPECT_EQ(status_of(version), "MovedToBin");
  EXPECT_EQ(shell->invoke("restore_version_from_bin", version_arg(version)).json, "null");
  EXPECT_EQ(status_of(version), "Restored");
}

TEST_F(FileCommandsTest, TheBinRoundTripShowsInBothListingsAndAtTheService) {
  ready();
  Uuid kept = seed_version(config, "/docs/kept.txt");
  Uuid binned = seed_version(config, "/docs/binned.txt");
  log::ScopedCapture log;
  // An empty bin is still an object with an empty array, never null.
  EXPECT_EQ(shell->invoke("list_bin_versions", config_arg()).json, R"({"files":[]})");
  EXPECT_TRUE(log.contains("Listed bin versions config_id=" + config.to_string() + " files=0"));

  EXPECT_EQ(shell->invoke("move_version_to_bin", version_arg(binned)).json, "null");
  EXPECT_EQ(status_of(binned), "MovedToBin");
  auto bin = reply_as<api::ListBinVersionsResponse>(shell->invoke("list_bin_versions", config_arg()));
  ASSERT_EQ(paths(bin.files), std::vector<std::string>{"/docs/binned.txt"});
  EXPECT_EQ(bin.files[0].versions.at(0).version_id, binned);
  EXPECT_EQ(bin.files[0].versions.at(0).status.kind, api::FileVersionStatus::Kind::MovedToBin);
  auto listed = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args()));
  // A binned version leaves the ordinary listing, and its file goes with it because that was its
  // only version.
  EXPECT_EQ(paths(listed.files), std::vector<std::string>{"/docs/kept.txt"});

  EXPECT_EQ(shell->invoke("restore_version_from_bin", version_arg(binned)).json, "null");
  // Restoring does not bring back the status from before the move: a seeded version starts as
  // "Uploading" and ends as "Restored". Both statuses show up in the ordinary listing below.
  EXPECT_EQ(status_of(binned), "Restored");
  EXPECT_EQ(status_of(kept), "Uploading");
  EXPECT_EQ(shell->invoke("list_bin_versions", config_arg()).json, R"({"files":[]})");
  listed = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args()));
  EXPECT_EQ(paths(listed.files), (std::vector<std::string>{"/docs/kept.txt", "/docs/binned.txt"}));
}

// Two versions share /a.txt and one belongs to /b.txt, so the listing groups three versions into
// two files.
TEST_F(FileCommandsTest, MovingAllVersionsBinsThatFileOnly) {
  ready();
  Uuid a1 = seed_version(config, "/a.txt", 1);
  Uuid a2 = seed_version(config, "/a.txt", 2);
  Uuid b1 = seed_version(config, "/b.txt", 1);
  auto page = reply_as<ListBackedUpFilesResponse>(shell->invoke("list_backed_up_files", list_args()));
  ASSERT_EQ(paths(page.files), (std::vector<std::string>{"/a.txt", "/b.txt"}));
  EXPECT_EQ(page.files[0].versions.size(), 2u);
  // The file is identified by the blind index taken from the listing, not by its path, so the
  // listing has to come first.
  auto out = shell->invoke("move_all_versions_to_bin", R"({"backup_config_id":")" + config.to_string() +
                                                           R"(","name_blind_index":)" +
                                                           json::to_json(page.files[0].blind_index) + "}");
  EXPECT_EQ(out.json, "null");
  EXPECT_EQ(status_of(a1), "MovedToBin");
  EXPECT_EQ(status_of(a2), "MovedToBin");
  EXPECT_EQ(status_of(b1), "Uploading");
  auto bin = reply_as<api::ListBinVersionsResponse>(shell->invoke("list_bin_versions", config_arg()));
  ASSERT_EQ(paths(bin.files), std::vector<std::string>{"/a.txt"});
  EXPECT_EQ(bin.files[0].versions.size(), 2u);
}

TEST_F(FileCommandsTest, ArgumentsTheReaderRefusesSendNothing) {
  ready();
  const std::string id = config.to_string();
  service.http().clear_log();
  // The cases cover text where a list of numbers is expected, 256 as one more than a byte can
  // hold, a missing required field, a fractional limit and a malformed id.
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"move_all_versions_to_bin", R"({"backup_config_id":")" + id + R"(","name_blind_index":"3q2+7w=="})"},
           {"move_all_versions_to_bin", R"({"backup_config_id":")" + id + R"(","name_blind_index":[256]})"},
           {"move_all_versions_to_bin", R"({"backup_config_id":")" + id + "\"}"},
           {"list_backed_up_files", R"({"backup_config_id":")" + id + R"(","cursor":"AAAAMg=="})"},
           {"list_backed_up_files", R"({"backup_config_id":")" + id + R"(","limit":2.5})"},
           {"list_backed_up_files", R"({"limit":50})"},
           {"move_version_to_bin", R"({"version_id":"nope"})"}}) {
    SCOPED_TRACE(args);
    auto out = shell->invoke(name, args);
    ASSERT_TRUE(out.rejection_text()) << out.json;
    // Only the prefix is compared, because the rest of the message differs from case to case.
    EXPECT_TRUE(out.rejection_text()->starts_with("invalid args `")) << *out.rejection_text();
  }
  // Checked once after the loop, so a single request from any of the cases fails the test.
  EXPECT_TRUE(service.http().requests().empty());
}

// An empty cursor must stay distinct from a missing one. If [] were folded into null, the call
// would return the first page instead of being rejected.
TEST_F(FileCommandsTest, AnEmptyCursorIsACursor) {
  ready();
  seed_version(config, "/a");
  auto page = shell->invoke("list_backed_up_files", list_args(R"(,"cursor":[],"limit":200)"));
  // Present and empty, as given; what it means is the service's business.
  expect_rejected(page, "validation", "invalid cursor");
  EXPECT_EQ(service.http().requests_to("POST", "/api/remote_file_version/list_backed_up_files").at(0).body,
            R"({"backup_config_id":")" + config.to_string() + R"(","cursor":[],"limit":200})");
}

TEST_F(FileCommandsTest, AMoveTheServiceRefusesTakesTheApiRoad) {
  ready();
  Uuid version = seed_version(config, "/a");
  log::ScopedCapture log;
  // A freshly generated id matches no seeded version, so the service answers that it does not
  // exist.
  auto unknown = shell->invoke("move_version_to_bin", version_arg(Uuid::new_v4()));
  ASSERT_TRUE(unknown.command_error());
  EXPECT_EQ(unknown.command_error()->code(), "not_found");
  EXPECT_TRUE(log.contains("[desktop_lib::error][ERROR] API client error"));
  // An error from the service is logged as an API client error and must not be reported a second
  // time as a general command failure.
  EXPECT_FALSE(log.contains("Command failed"));
  // Restoring a version that is not in the bin is the service's call.
  expect_rejected(shell->invoke("restore_version_from_bin", version_arg(version)), "validation",
                  "file version " + version.to_string() + " is not in the bin");
}

}  // namespace
}  // namespace vm::test
