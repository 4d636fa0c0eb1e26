/*
 * Checks how the chunk client writes and reads chunk records, above all the storage metadata
 * nested in them. One hash is held in three forms, as bytes, hex text and a JSON number array, and
 * these have to agree for the table to pass. Two create requests, one derived from the other,
 * cover an uploaded chunk and one found already stored.
 */
#include "adapters/api/http_chunk_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// Hex form of the 32 bytes 0 to 31. It must stay above kMeta and kBareMeta, since globals in a
// file are initialized in order and both read it.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHashArray =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";
const std::string kMeta = fill(R"({"ObjectStore":{"key":"$U/)" + kHex + R"(","hash":")" + kHex +
                               R"(","encryption":{"nonce":[1,2,3,4,5,6,7,8,9,10,11,12],"algorithm":"Aes256Gcm"}}})");
// A chunk found already stored: no nonce known, so no "encryption" key at all.
const std::string kBareMeta = fill(R"({"ObjectStore":{"key":"$U/)" + kHex + R"(","hash":")" + kHex + R"("}})");

TEST(HttpChunkApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpChunkApi chunks(s.connection());
  api::ByteString hash;
  // Yields 0, 1, ... 31, the same bytes as kHashArray and kHex; change the three together.
  for (std::uint8_t b = 0; b < 32; ++b) hash.push_back(b);
  api::ChunkObjectStoreMeta bare{.key = test::id_text('U') + "/" + kHex, .hash = kHex};
  // Copied before the encryption is set, so bare keeps none and its JSON has no such key. The
  // algorithm is not given here, yet kMeta expects "Aes256Gcm", so the type's default is tested
  // too.
  api::ChunkObjectStoreMeta encrypted = bare;
  encrypted.encryption = api::ChunkEncryptionMeta{.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  // 1735787045 is 2025-01-02T03:04:05Z, the text expected in the body. The entry's "Verified"
  // status is likewise a default.
  api::CreateChunkRequest uploaded{.hash = hash,
                                   .size = 2097152,
                                   .storage_id = id('S'),
                                   .remote_file_version_id = id('V'),
                                   .chunk_index = 0,
                                   .storage_meta = {encrypted},
                                   .status_history = {{.timestamp = DateTime::from_unix(1735787045)}}};
  // Starts from the full request and changes three fields: index -1 is sent as is, the metadata
  // loses its encryption, and the cleared history becomes [].
  api::CreateChunkRequest found = uploaded;
  found.chunk_index = -1;
  found.storage_meta = {bare};
  found.status_history.clear();

  // The row with the older storage name replies with "S3" but expects "ObjectStore" in its last
  // element, so old records stay readable and come out under the current name.
  std::vector<test::OperationCase> cases = {
      {"create an uploaded chunk", [&] { return test::outcome(chunks.create(uploaded)); }, "POST", "/api/chunk/create",
       fill(R"({"hash":)" + kHashArray +
            R"(,"size":2097152,"storage_id":"$S","remote_file_version_id":"$V",)"
            R"("chunk_index":0,"storage_meta":)" +
            kMeta + R"(,"status_history":[{"timestamp":"2025-01-02T03:04:05Z","status":"Verified"}]})"),
       fill(R"({"id":"$C","existed_in_db":false})")},
      {"create a chunk found stored", [&] { return test::outcome(chunks.create(found)); }, "POST", "/api/chunk/create",
       fill(R"({"hash":)" + kHashArray +
            R"(,"size":2097152,"storage_id":"$S","remote_file_version_id":"$V",)"
            R"("chunk_index":-1,"storage_meta":)" +
            kBareMeta + R"(,"status_history":[]})"),
       fill(R"({"id":"$C","existed_in_db":true})")},
      {"version_chunks", [&] { return test::outcome(chunks.version_chunks(id('V'))); }, "POST",
       "/api/chunk/version-chunks", fill(R"({"version_id":"$V"})"),
       fill(R"({"chunks":[{"chunk_id":"$C","chunk_index":0,"hash":)" + kHashArray + R"(,"size":5,"storage_meta":)" +
            kMeta + "}]}")},
      {"version_chunks with the older storage name", [&] { return test::outcome(chunks.version_chunks(id('V'))); },
       "POST", "/api/chunk/version-chunks", fill(R"({"version_id":"$V"})"),
       fill(
           R"({"chunks":[{"chunk_id":"$C","chunk_index":0,"hash":[],"size":5,"storage_meta":{"S3":{"key":"k","hash":"h"}}}]})"),
       false,
       fill(
           R"({"chunks":[{"chunk_id":"$C","chunk_index":0,"hash":[],"size":5,"storage_meta":{"ObjectStore":{"key":"k","hash":"h"}}}]})")},
      {"update_storage_meta",
       [&] { return test::outcome(chunks.update_storage_meta({.chunk_id = id('C'), .storage_meta = {encrypted}})); },
       "POST", "/api/chunk/update-storage-meta", fill(R"({"chunk_id":"$C","storage_meta":)" + kMeta + "}"), "", true},
  };
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
