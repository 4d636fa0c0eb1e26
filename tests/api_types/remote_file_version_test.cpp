// Chunks and file versions.
#include "api_types/remote_file_version.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Pins down the JSON form of chunk and file version records, in both directions. Sample records
// are paired with the exact text expected for them, so a renamed field, a changed key order or a
// null in place of an absent key shows up here. The closing table feeds handwritten JSON to the
// reader and gives either "ok" or the error text expected. Nested samples such as the stored
// chunk, the failed status and the file entry are built once with their JSON and reused inside
// larger records, so a change to one must be made to both halves.
TEST(Records, ChunkAndFileVersionRecords) {
  // The nonce is the byte 7 repeated twelve times, which is why the JSON below lists twelve sevens
  // as numbers rather than an encoded string.
  ChunkStorageMeta stored{
      ChunkObjectStoreMeta{"u/ab", "ab", ChunkEncryptionMeta{ByteString(12, 7), EncryptionAlgorithm::Aes256Gcm}}};
  std::string stored_json =
      R"({"ObjectStore":{"key":"u/ab","hash":"ab","encryption":{"nonce":[7,7,7,7,7,7,7,7,7,7,7,7],"algorithm":"Aes256Gcm"}}})";
  // With no encryption value the key is left out of the JSON altogether, not written as null. The
  // cursor in ListBackedUpFilesRequest behaves the other way, so the two kinds of optional field
  // must not be merged.
  ChunkStorageMeta found{ChunkObjectStoreMeta{"u/ab", "ab", std::nullopt}};
  // The size is the largest unsigned 64-bit value, which would be damaged by a pass through a
  // signed integer or a double. The hash byte 0xff must come out as 255, not as -1.
  golden(
      CreateChunkRequest{
          {0xff}, 18446744073709551615ull, kA, kB, 3, found, {ChunkStatusEntry{kT, ChunkStatus::Verified}}},
      "{\"hash\":[255],\"size\":18446744073709551615,\"storage_id\":" A_JSON ",\"remote_file_version_id\":" B_JSON
      ",\"chunk_index\":3,\"storage_meta\":{\"ObjectStore\":{\"key\":\"u/ab\",\"hash\":\"ab\"}},"
      "\"status_history\":[{\"timestamp\":" T_JSON ",\"status\":\"Verified\"}]}");
  golden(UpdateChunkStorageMetaRequest{kA, stored}, "{\"chunk_id\":" A_JSON ",\"storage_meta\":" + stored_json + "}");
  golden(GetFileVersionChunksRequest{kA}, "{\"version_id\":" A_JSON "}");
  golden(CreateChunkResponse{kA, true}, "{\"id\":" A_JSON ",\"existed_in_db\":true}");
  // Index and size are negative here to show that this record carries signed numbers, whereas
  // CreateChunkRequest holds a size beyond the signed range.
  golden(GetFileVersionChunksResponse{{RestoreChunkInfo{kA, -1, {1}, -2, stored}}},
         "{\"chunks\":[{\"chunk_id\":" A_JSON ",\"chunk_index\":-1,\"hash\":[1],\"size\":-2,\"storage_meta\":" +
             stored_json + "}]}");

  // The message travels with the kind: a failed status is written as an object with the kind as
  // key and the message as value, while kinds without a message are written as a bare string.
  FileVersionStatus failed{FileVersionStatus::Kind::UploadFailed, "disk full"};
  // The empty braces stand for the status, so a value-initialised status has to be Uploading. The
  // version is the highest unsigned 32-bit number and must stay positive in the text.
  golden(CreateFileVersionRequest{kA, kB, kA, 10, {}, kT2, 4294967295u, {1}, {2}, {3}},
         "{\"backup_config_id\":" A_JSON ",\"device_id\":" B_JSON ",\"storage_id\":" A_JSON
         ",\"size\":10,\"status\":\"Uploading\","
         "\"local_file_updated_at\":" T2_JSON
         ",\"version\":4294967295,\"encrypted_name\":[1],\"name_nonce\":[2],"
         "\"name_blind_index\":[3]}");
  golden(CreateFileVersionResponse{kA}, "{\"id\":" A_JSON "}");
  golden(UpdateFileVersionStatusRequest{kA, {FileVersionStatus::Kind::VerifiedOnRemoteStorage, {}}},
         "{\"id\":" A_JSON ",\"status\":\"VerifiedOnRemoteStorage\"}");
  golden(failed, R"({"UploadFailed":"disk full"})");
  golden(FileVersionStatus{FileVersionStatus::Kind::VerifiedOnRemoteStorageFailed, "x"},
         R"({"VerifiedOnRemoteStorageFailed":"x"})");
  golden(ListBinVersionsRequest{kA}, "{\"backup_config_id\":" A_JSON "}");
  golden(FileVersionIdRequest{kA}, "{\"version_id\":" A_JSON "}");
  // An absent cursor is written as an explicit null, and the key stays in place.
  golden(ListBackedUpFilesRequest{kA, std::nullopt, 100},
         "{\"backup_config_id\":" A_JSON ",\"cursor\":null,\"limit\":100}");
  // A leading zero byte must survive, so the cursor is handled as bytes with a length and not as
  // text ended by a zero.
  golden(ListBackedUpFilesRequest{kA, ByteString{0, 1}, 100},
         "{\"backup_config_id\":" A_JSON ",\"cursor\":[0,1],\"limit\":100}");
  golden(MoveAllToBinRequest{kA, {4}}, "{\"backup_config_id\":" A_JSON ",\"name_blind_index\":[4]}");
  // The failed status sits two levels down, inside a version inside a file, which checks that its
  // object form also holds when nested. The two timestamps differ, so swapping them would be
  // noticed.
  BackedUpFile file{kA, {1}, {2}, {3}, "", 5, kT, {FileVersionSummary{kB, 1, 5, failed, kT2}}};
  std::string file_json = "{\"file_id\":" A_JSON
                          ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],\"path\":\"\","
                          "\"size\":5,\"file_updated_at\":" T_JSON ",\"versions\":[{\"version_id\":" B_JSON
                          ",\"version\":1,\"size\":5,"
                          "\"status\":{\"UploadFailed\":\"disk full\"},\"created_at\":" T2_JSON "}]}";
  // The same file text serves both list responses, which differ in the paging fields that only
  // this one carries.
  golden(ListBackedUpFilesResponse{{file}, true, ByteString{9}, 1},
         "{\"files\":[" + file_json + "],\"has_more\":true,\"next_cursor\":[9],\"total_files\":1}");
  golden(ListBinVersionsResponse{{file}}, "{\"files\":[" + file_json + "]}");

  // This text stops right after the status key, so each row that uses it must append a status
  // value and the closing brace. Status comes last here although the record writes it before
  // created_at, so the reader has to accept keys in another order.
  std::string version = "{\"version_id\":" B_JSON ",\"version\":1,\"size\":5,\"created_at\":" T_JSON ",\"status\":";
  // Range limits are tested at the edge: 2147483648 is one more than a signed 32-bit index can
  // hold, while 4294967295 still fits an unsigned version. A bad value is reported even when later
  // required fields are absent, as in the chunk_index row. Records may also arrive as arrays in
  // field order, but then the length must match, so seven elements for BackedUpFile fail. A status
  // without a message may be a string or an object holding null, and a status object takes just
  // one key.
  examples({
      {as<ChunkStorageMeta>(), R"({"S3":{"key":"k","hash":"h","encryption":null}})", "ok"},
      {as<ChunkStorageMeta>(), R"({"ObjectStore":{"key":"k","hash":"h"},"x":1})", "expected value"},
      {as<ChunkStorageMeta>(), "null", "expected value"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":"AAAAAAAAAAAAAAAA","algorithm":"Aes256Gcm"})",
       "invalid type: string \"AAAAAAAAAAAAAAAA\", expected a sequence"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":[1.5],"algorithm":"Aes256Gcm"})",
       "invalid type: floating point `1.5`, expected u8"},
      {as<RestoreChunkInfo>(), "{\"chunk_id\":" A_JSON ",\"chunk_index\":2147483648}",
       "invalid value: integer `2147483648`, expected i32"},
      {as<GetFileVersionChunksResponse>(), "{}", "missing field `chunks`"},
      {as<FileVersionSummary>(), version + "\"UploadFailed\"}", "invalid type: unit variant, expected newtype variant"},
      {as<FileVersionSummary>(), version + "{\"MovedToBin\":null}}", "ok"},
      {as<FileVersionSummary>(), version + "{\"MovedToBin\":1}}", "invalid type: integer `1`, expected unit"},
      {as<FileVersionSummary>(), version + "{\"Deleted\":null,\"Restored\":null}}", "expected value"},
      {as<FileVersionSummary>(), version + "\"movedtobin\"}",
       "unknown variant `movedtobin`, expected one of `Uploading`, `UploadCompleted`, `UploadFailed`, "
       "`VerifiedOnRemoteStorage`, `VerifiedOnRemoteStorageFailed`, `MovedToBin`, `Restored`, `Deleted`"},
      {as<FileVersionSummary>(), version + "7}", "expected value"},
      {as<FileVersionSummary>(), "[" B_JSON ",-1,5,\"Deleted\"," T_JSON "]",
       "invalid value: integer `-1`, expected u32"},
      {as<FileVersionSummary>(), "[" B_JSON ",4294967295,5,\"Deleted\"," T_JSON "]", "ok"},
      {as<FileVersionSummary>(), "[" B_JSON ",2.0,5,\"Deleted\"," T_JSON "]",
       "invalid type: floating point `2.0`, expected u32"},
      {as<FileVersionSummary>(), "{\"version_id\":" B_JSON ",\"version\":1,\"size\":5,\"status\":\"Deleted\"}",
       "missing field `created_at`"},
      {as<BackedUpFile>(), "{\"file_id\":" A_JSON ",\"path\":null}", "invalid type: null, expected a string"},
      {as<BackedUpFile>(), "[" A_JSON ",[],[],[],\"p\",1," T_JSON "]",
       "invalid length 7, expected struct BackedUpFile with 8 elements"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":false})", "ok"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})", "ok"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {as<ListBinVersionsResponse>(), "{}", "missing field `files`"},
  });
}

}  // namespace
}  // namespace vm::api
