// File versions, the chunk registry, the listing of backed-up files and the bin.
#include "doubles_checks/service_double_fixture.h"

namespace vm::test {
namespace {

using ServiceCatalogue = ServiceDoubleCheck;

// Drives one version through its statuses. Completion depends on the registered chunks: indexes
// must run from 0 without a gap and sizes must add up to the declared size.
TEST_F(ServiceCatalogue, AVersionCompletesOnlyOnceItsChunksMakeUpTheFile) {
  auto s = add_setup();
  auto v = add_version(s, 1, 300);
  EXPECT_EQ(set_status(v, R"("VerifiedOnRemoteStorage")").status, 400) << "verified before the upload completed";
  // Chunk 1 is registered before chunk 0. Chunks may arrive in any order, and the gap only matters
  // when completion is requested.
  EXPECT_EQ(add_chunk(s.storage, v, 1, 0x21, 100).status, 200);
  EXPECT_EQ(set_status(v, R"("UploadCompleted")").status, 400) << "chunk 0 is missing";
  EXPECT_EQ(add_chunk(s.storage, v, 0, 0x20, 100).status, 200);
  // Indexes 0 and 1 are now both present, so only the size check can fail: 100 + 100 = 200 of the
  // declared 300 bytes.
  auto short_file = set_status(v, R"("UploadCompleted")");
  EXPECT_EQ(short_file.status, 400);
  EXPECT_NE(short_file.body.find("hold 200 bytes, not 300"), std::string::npos) << short_file.body;
  EXPECT_EQ(add_chunk(s.storage, v, 2, 0x22, 100).status, 200);
  // With the third chunk the sum is 300 and the indexes are 0 to 2, so both conditions hold.
  EXPECT_EQ(set_status(v, R"("UploadCompleted")").status, 204);
  EXPECT_EQ(set_status(v, R"("UploadCompleted")").status, 204) << "a repeated update changes nothing";
  EXPECT_EQ(set_status(v, R"("MovedToBin")").status, 400) << "the bin is not set by a status update";
  EXPECT_EQ(set_status(v, R"("UploadFailed")").status, 400) << "a failure carries its reason";
  // The status argument is a JSON fragment: a quoted name for a plain status, or an object whose
  // value is the reason for a failure.
  EXPECT_EQ(set_status(v, R"({"VerifiedOnRemoteStorageFailed":"checksum"})").status, 204);

  auto version = service.file_versions(user).at(0);
  std::vector<std::string> names;
  for (const auto& change : version.history) names.push_back(change.status.name);
  // Only accepted changes enter the history. The refused ones are absent and the repeated
  // completion appears once; Uploading is the status the version started with.
  EXPECT_EQ(names, (std::vector<std::string>{"Uploading", "UploadCompleted", "VerifiedOnRemoteStorageFailed"}));
  EXPECT_EQ(version.status.reason, "checksum");

  // With size 0 and no chunks the sum already matches, so completion needs no registration.
  auto empty = add_version(s, 2, 0);
  EXPECT_EQ(set_status(empty, R"("UploadCompleted")").status, 204) << "an empty file has no chunks";
}

// A chunk is identified by its storage and hash, and versions refer to it by index. The test
// registers the same hash again, in the same storage and in another one.
TEST_F(ServiceCatalogue, ChunksAreSharedPerStorageAndHashAndListedInFileOrder) {
  auto s = add_setup();
  auto other_storage = add_storage("Second");
  auto first = add_version(s, 1, 30);
  auto second = add_version(s, 2, 10);

  // Index 1 comes first on purpose: the listing below must sort by index and not by order of
  // registration.
  auto a = add_chunk(s.storage, first, 1, 0x31, 10);
  EXPECT_EQ(a.body, R"({"id":")" + field(a.body, "id") + R"(","existed_in_db":false})");
  // The final false leaves the encryption part out of the storage metadata, as the expected
  // listing shows for this chunk.
  auto b = add_chunk(s.storage, first, 0, 0x30, 20, false);
  // The same hash in the same storage returns the existing id, even from another version. The
  // metadata of the first registration stays: the listing still shows encryption for this chunk
  // although false is passed here.
  auto again = add_chunk(s.storage, second, 0, 0x31, 10, false);
  EXPECT_EQ(again.body, R"({"id":")" + field(a.body, "id") + R"(","existed_in_db":true})");
  auto elsewhere = add_chunk(other_storage, second, 0, 0x31, 10);
  EXPECT_NE(field(elsewhere.body, "id"), field(a.body, "id"));
  EXPECT_NE(elsewhere.body.find(R"("existed_in_db":false)"), std::string::npos);
  EXPECT_EQ(add_chunk(s.storage, first, 0, 0x32, 20).status, 400) << "index 0 already holds another hash";

  auto listed = post("api/chunk/version-chunks", R"({"version_id":")" + first + "\"}");
  // Object keys are the user id, a slash and the chunk hash in hex. The service checks this form,
  // as the refused updates at the end show.
  auto key = [&](int byte) { return user + "/" + hex_of_repeated(32, byte); };
  EXPECT_EQ(listed.body, R"({"chunks":[{"chunk_id":")" + field(b.body, "id") + R"(","chunk_index":0,"hash":)" +
                             byte_array(32, 0x30) + R"(,"size":20,"storage_meta":{"ObjectStore":{"key":")" + key(0x30) +
                             R"(","hash":")" + hex_of_repeated(32, 0x30) + R"("}}},{"chunk_id":")" +
                             field(a.body, "id") + R"(","chunk_index":1,"hash":)" + byte_array(32, 0x31) +
                             R"(,"size":10,"storage_meta":{"ObjectStore":{"key":")" + key(0x31) + R"(","hash":")" +
                             hex_of_repeated(32, 0x31) + R"(","encryption":{"nonce":)" + byte_array(12, 9) +
                             R"(,"algorithm":"Aes256Gcm"}}}}]})");

  // Gives the second chunk the encryption part it lacked. The variant is named S3 here and
  // ObjectStore at registration, and both are accepted.
  auto update = post("api/chunk/update-storage-meta",
                     R"({"chunk_id":")" + field(b.body, "id") + R"(","storage_meta":{"S3":{"key":")" + key(0x30) +
                         R"(","hash":")" + hex_of_repeated(32, 0x30) + R"(","encryption":{"nonce":)" +
                         byte_array(12, 7) + R"(,"algorithm":"Aes256Gcm"}}}})");
  EXPECT_EQ(update.status, 204) << update.body;
  // Chunks come back in the order they were first registered: the shared one, the one just updated
  // and the one in the other storage. The refused hash at index 0 created no entry.
  auto chunks = service.chunks(user);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].storage_meta.encryption->nonce, ServiceBytes(12, 7));
  EXPECT_EQ(chunks[1].storage_meta_updates, 1);
  // Two versions refer to this chunk, one at index 1 and one at index 0, and it was registered
  // twice although it is stored once.
  EXPECT_EQ(chunks[0].references.size(), 2u);
  EXPECT_EQ(chunks[0].registrations, 2);

  // In turn: a key under another user's prefix, a hash that is not the chunk's own, and a variant
  // name without its contents.
  const std::string wrong_meta[] = {
      R"({"ObjectStore":{"key":"someone/)" + hex_of_repeated(32, 0x30) + R"(","hash":")" + hex_of_repeated(32, 0x30) +
          R"("}})",
      R"({"ObjectStore":{"key":")" + key(0x30) + R"(","hash":")" + hex_of_repeated(32, 0x33) + R"("}})",
      R"("ObjectStore")",
  };
  for (const auto& meta : wrong_meta)
    EXPECT_EQ(post("api/chunk/update-storage-meta",
                   R"({"chunk_id":")" + field(b.body, "id") + R"(","storage_meta":)" + meta + "}")
                  .status,
              400)
        << meta;
}

// Pages through five files, one of which has its only version in the bin. That file must vanish
// from both the pages and the total.
TEST_F(ServiceCatalogue, BackedUpFilesPageByCursorAndLeaveBinnedVersionsOut) {
  auto s = add_setup();
  std::vector<std::string> first_versions;
  // File n gets its own hash and a size of 10 * n bytes, so each file can be told apart in the
  // replies.
  for (int file = 1; file <= 5; ++file)
    first_versions.push_back(add_backed_up_version(s, file, 0x40 + file, 10 * file));
  // A second version of file 1, created last, so it sits at index 5 of the version list, after the
  // five first versions.
  auto newer = add_backed_up_version(s, 1, 0x50, 99, 2);
  post("api/remote_file_version/move_to_bin", R"({"version_id":")" + first_versions[2] + "\"}");

  // The cursor is inserted as raw JSON, either null for the first page or the array taken from an
  // earlier reply.
  auto page = [&](const std::string& cursor, int limit) {
    return post("api/remote_file_version/list_backed_up_files", R"({"backup_config_id":")" + s.config +
                                                                    R"(","cursor":)" + cursor + R"(,"limit":)" +
                                                                    std::to_string(limit) + "}");
  };
  auto first = page("null", 2);
  auto versions = service.file_versions(user);
  // The search starts at the version's own id, so the created_at found is that version's and not
  // an earlier one. The id must be on the first page, or substr throws.
  auto created_at = [&](std::size_t i) {
    return field(first.body.substr(first.body.find(versions[i].id)), "created_at");
  };
  // Compares only the first file, cutting just before the next one begins; the expected text
  // therefore lacks the closing brace. The file's size is that of its newest version, 99, and its
  // versions are listed oldest first.
  EXPECT_EQ(first.body.substr(0, first.body.find(R"(},{"file_id")")),
            R"({"files":[{"file_id":")" + versions[0].file_id + R"(","encrypted_name":)" + byte_array(18, 1) +
                R"(,"name_nonce":)" + byte_array(12, 4) + R"(,"blind_index":)" + byte_array(32, 1) +
                R"(,"size":99,"file_updated_at":"2024-05-01T08:00:00Z","versions":[{"version_id":")" + versions[0].id +
                R"(","version":1,"size":10,"status":"VerifiedOnRemoteStorage","created_at":")" + created_at(0) +
                R"("},{"version_id":")" + newer +
                R"(","version":2,"size":99,"status":"VerifiedOnRemoteStorage","created_at":")" + created_at(5) +
                R"("}])");
  EXPECT_EQ(first.body.find(R"("path")"), std::string::npos) << "the service has no clear path";
  EXPECT_NE(first.body.find(R"("has_more":true,"next_cursor":[)"), std::string::npos) << first.body;
  EXPECT_TRUE(first.body.ends_with(R"("total_files":4})")) << first.body;

  // Skips the 14 characters of the searched name with its quotes and colon, then copies through
  // the first closing bracket. Use it only on a page that has more, as a null cursor contains no
  // array.
  auto cursor_of = [](const std::string& body) {
    auto at = body.find(R"("next_cursor":)") + 14;
    return body.substr(at, body.find(']', at) + 1 - at);
  };
  EXPECT_NE(first.body.find(versions[1].id), std::string::npos);
  // The first page held files 1 and 2, so this one passes over file 3 and holds 4 and 5. It is
  // full, yet has_more is false: a full page alone does not mean that more follows.
  auto second = page(cursor_of(first.body), 2);
  EXPECT_EQ(second.body.find(versions[2].id), std::string::npos) << "its only version is in the bin";
  EXPECT_NE(second.body.find(versions[3].id), std::string::npos);
  EXPECT_NE(second.body.find(versions[4].id), std::string::npos);
  EXPECT_TRUE(second.body.ends_with(R"("has_more":false,"next_cursor":null,"total_files":4})")) << second.body;
  // Uses the first cursor again with a smaller limit: a cursor is neither consumed nor tied to the
  // limit it was issued with.
  EXPECT_EQ(page(cursor_of(first.body), 1).body.find(versions[4].id), std::string::npos) << "the limit holds";

  EXPECT_EQ(page("[1,2]", 2).status, 400) << "a cursor the service did not give";
  EXPECT_EQ(page("null", 0).status, 400);
  // A null limit is accepted and falls back to a default large enough for these four files, while
  // an explicit 0 is refused above.
  auto default_limit = post("api/remote_file_version/list_backed_up_files",
                            R"({"backup_config_id":")" + s.config + R"(","cursor":null,"limit":null})");
  EXPECT_NE(default_limit.body.find(R"("has_more":false)"), std::string::npos) << default_limit.body;
}

// Moves both versions of file 1 to the bin in one call and brings one back. File 2 is there to
// show that nothing else is touched.
TEST_F(ServiceCatalogue, TheBinTakesVersionsAndGivesThemBack) {
  auto s = add_setup();
  auto v1 = add_backed_up_version(s, 1, 0x61, 5, 1);
  auto v2 = add_backed_up_version(s, 1, 0x62, 6, 2);
  auto other = add_backed_up_version(s, 2, 0x63, 7);
  auto bin = [&] {
    return post("api/remote_file_version/list_bin", R"({"backup_config_id":")" + s.config + "\"}").body;
  };
  EXPECT_EQ(bin(), R"({"files":[]})");

  // The file is named by its blind index, which for file 1 is 32 bytes of value 1. All its
  // versions move together.
  EXPECT_EQ(post("api/remote_file_version/move_all_to_bin",
                 R"({"backup_config_id":")" + s.config + R"(","name_blind_index":)" + byte_array(32, 1) + "}")
                .status,
            204);
  auto listed = bin();
  EXPECT_NE(listed.find(v1), std::string::npos);
  EXPECT_NE(listed.find(v2), std::string::npos);
  EXPECT_EQ(listed.find(other), std::string::npos);
  EXPECT_NE(listed.find(R"("status":"MovedToBin")"), std::string::npos);
  EXPECT_EQ(service.bin(user).size(), 2u);

  // Each move needs the right starting place: a binned version cannot be binned again, and once
  // restored it cannot be restored a second time.
  EXPECT_EQ(post("api/remote_file_version/move_to_bin", R"({"version_id":")" + v1 + "\"}").status, 400);
  EXPECT_EQ(post("api/remote_file_version/restore_from_bin", R"({"version_id":")" + v1 + "\"}").status, 204);
  EXPECT_EQ(post("api/remote_file_version/restore_from_bin", R"({"version_id":")" + v1 + "\"}").status, 400);
  // No file has this blind index, so the call is a 404 and not a silent success with nothing
  // moved.
  EXPECT_EQ(post("api/remote_file_version/move_all_to_bin",
                 R"({"backup_config_id":")" + s.config + R"(","name_blind_index":)" + byte_array(32, 9) + "}")
                .status,
            404);

  auto files = post("api/remote_file_version/list_backed_up_files",
                    R"({"backup_config_id":")" + s.config + R"(","cursor":null,"limit":10})")
                   .body;
  // The restored version is listed again but with the status Restored, not the one it had before
  // the bin. The other version stays out of the listing.
  EXPECT_NE(files.find(R"(","version":1,"size":5,"status":"Restored")"), std::string::npos) << files;
  EXPECT_EQ(files.find(v2), std::string::npos);
  // Restoring clears the time of the move, while the history goes on and ends with the
  // restoration.
  auto restored = service.file_versions(user)[0];
  EXPECT_FALSE(restored.moved_to_bin_at.has_value());
  EXPECT_EQ(restored.history.back().status.name, "Restored");
}

}  // namespace
}  // namespace vm::test
