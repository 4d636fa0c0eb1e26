// Chunks and file versions.
#include "api_types/remote_file_version.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

TEST(Records, ChunkAndFileVersionRecords) {
  ChunkStorageMeta stored{
      ChunkObjectStoreMeta{"u/ab", "ab", ChunkEncryptionMeta{ByteString(12, 7), EncryptionAlgorithm::Aes256Gcm}}};
  std::string stored_json =
      R"({"ObjectStore":{"key":"u/ab","hash":"ab","encryption":{"nonce":[7,7,7,7,7,7,7,7,7,7,7,7],"algorithm":"Aes256Gcm"}}})";
  ChunkStorageMeta found{ChunkObjectStoreMeta{"u/ab", "ab", std::nullopt}};
  golden(
      CreateChunkRequest{
          {0xff}, 18446744073709551615ull, kA, kB, 3, found, {ChunkStatusEntry{kT, ChunkStatus::Verified}}},
      "{\"hash\":[255],\"size\":18446744073709551615,\"storage_id\":" A ",\"remote_file_version_id\":" B
      ",\"chunk_index\":3,\"storage_meta\":{\"ObjectStore\":{\"key\":\"u/ab\",\"hash\":\"ab\"}},"
      "\"status_history\":[{\"timestamp\":" T ",\"status\":\"Verified\"}]}");
  golden(UpdateChunkStorageMetaRequest{kA, stored}, "{\"chunk_id\":" A ",\"storage_meta\":" + stored_json + "}");
  golden(GetFileVersionChunksRequest{kA}, "{\"version_id\":" A "}");
  golden(CreateChunkResponse{kA, true}, "{\"id\":" A ",\"existed_in_db\":true}");
  golden(GetFileVersionChunksResponse{{RestoreChunkInfo{kA, -1, {1}, -2, stored}}},
         "{\"chunks\":[{\"chunk_id\":" A ",\"chunk_index\":-1,\"hash\":[1],\"size\":-2,\"storage_meta\":" +
             stored_json + "}]}");

  FileVersionStatus failed{FileVersionStatus::Kind::UploadFailed, "disk full"};
  golden(CreateFileVersionRequest{kA, kB, kA, 10, {}, kT2, 4294967295u, {1}, {2}, {3}},
         "{\"backup_config_id\":" A ",\"device_id\":" B ",\"storage_id\":" A
         ",\"size\":10,\"status\":\"Uploading\","
         "\"local_file_updated_at\":" T2
         ",\"version\":4294967295,\"encrypted_name\":[1],\"name_nonce\":[2],"
         "\"name_blind_index\":[3]}");
  golden(CreateFileVersionResponse{kA}, "{\"id\":" A "}");
  golden(UpdateFileVersionStatusRequest{kA, {FileVersionStatus::Kind::VerifiedOnRemoteStorage, {}}},
         "{\"id\":" A ",\"status\":\"VerifiedOnRemoteStorage\"}");
  golden(failed, R"({"UploadFailed":"disk full"})");
  golden(FileVersionStatus{FileVersionStatus::Kind::VerifiedOnRemoteStorageFailed, "x"},
         R"({"VerifiedOnRemoteStorageFailed":"x"})");
  golden(ListBinVersionsRequest{kA}, "{\"backup_config_id\":" A "}");
  golden(FileVersionIdRequest{kA}, "{\"version_id\":" A "}");
  golden(ListBackedUpFilesRequest{kA, std::nullopt, 100}, "{\"backup_config_id\":" A ",\"cursor\":null,\"limit\":100}");
  golden(ListBackedUpFilesRequest{kA, ByteString{0, 1}, 100},
         "{\"backup_config_id\":" A ",\"cursor\":[0,1],\"limit\":100}");
  golden(MoveAllToBinRequest{kA, {4}}, "{\"backup_config_id\":" A ",\"name_blind_index\":[4]}");
  BackedUpFile file{kA, {1}, {2}, {3}, "", 5, kT, {FileVersionSummary{kB, 1, 5, failed, kT2}}};
  std::string file_json = "{\"file_id\":" A
                          ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],\"path\":\"\","
                          "\"size\":5,\"file_updated_at\":" T ",\"versions\":[{\"version_id\":" B
                          ",\"version\":1,\"size\":5,"
                          "\"status\":{\"UploadFailed\":\"disk full\"},\"created_at\":" T2 "}]}";
  golden(ListBackedUpFilesResponse{{file}, true, ByteString{9}, 1},
         "{\"files\":[" + file_json + "],\"has_more\":true,\"next_cursor\":[9],\"total_files\":1}");
  golden(ListBinVersionsResponse{{file}}, "{\"files\":[" + file_json + "]}");

  std::string version = "{\"version_id\":" B ",\"version\":1,\"size\":5,\"created_at\":" T ",\"status\":";
  examples({
      {as<ChunkStorageMeta>(), R"({"S3":{"key":"k","hash":"h","encryption":null}})", "ok"},
      {as<ChunkStorageMeta>(), R"({"ObjectStore":{"key":"k","hash":"h"},"x":1})", "expected value"},
      {as<ChunkStorageMeta>(), "null", "expected value"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":"AAAAAAAAAAAAAAAA","algorithm":"Aes256Gcm"})",
       "invalid type: string \"AAAAAAAAAAAAAAAA\", expected a sequence"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":[1.5],"algorithm":"Aes256Gcm"})",
       "invalid type: floating point `1.5`, expected u8"},
      {as<RestoreChunkInfo>(), "{\"chunk_id\":" A ",\"chunk_index\":2147483648}",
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
      {as<FileVersionSummary>(), "[" B ",-1,5,\"Deleted\"," T "]", "invalid value: integer `-1`, expected u32"},
      {as<FileVersionSummary>(), "[" B ",4294967295,5,\"Deleted\"," T "]", "ok"},
      {as<FileVersionSummary>(), "[" B ",2.0,5,\"Deleted\"," T "]", "invalid type: floating point `2.0`, expected u32"},
      {as<FileVersionSummary>(), "{\"version_id\":" B ",\"version\":1,\"size\":5,\"status\":\"Deleted\"}",
       "missing field `created_at`"},
      {as<BackedUpFile>(), "{\"file_id\":" A ",\"path\":null}", "invalid type: null, expected a string"},
      {as<BackedUpFile>(), "[" A ",[],[],[],\"p\",1," T "]",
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
