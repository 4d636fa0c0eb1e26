// Restore destinations and progress.
#include "api_types/restore.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Covers where a restore may write to and the progress events it reports. Destinations have two
// text forms: JSON for exchange, and a debug form for the log that quotes and escapes paths
// differently in layout. Progress events are alternatives of one result type, each written as an
// object whose single key is the event name. Short tables then check what the reader tolerates or
// refuses for both types.
TEST(Records, RestoreDestinationAndProgress) {
  using Kind = RestoreDestination::Kind;
  // The path and id slots are ignored for this kind, so the destination shrinks to a bare string.
  golden(RestoreDestination{Kind::OriginalPath, {}, {}}, R"("OriginalPath")");
  golden(RestoreDestination{Kind::DownloadFolder, {}, {}}, R"("DownloadFolder")");
  // Quotes inside the path must be escaped, or they would end the JSON string early.
  golden(RestoreDestination{Kind::CustomPath, "/home/a \"b\"", {}}, R"({"CustomPath":"/home/a \"b\""})");
  golden(RestoreDestination{Kind::RemoteStorage, {}, kA}, "{\"RemoteStorage\":{\"storage_id\":" A_JSON "}}");
  // A kind without data also accepts an object holding null. The custom path must be a direct
  // string, so wrapping it in an array fails.
  examples({
      {as<RestoreDestination>(), "{\"RemoteStorage\":{\"storage_id\":" A_JSON ",\"name\":\"x\"}}", "ok"},
      {as<RestoreDestination>(), R"({"OriginalPath":null})", "ok"},
      {as<RestoreDestination>(), R"({"CustomPath":["/a"]})", "invalid type: sequence, expected a string"},
      {as<RestoreDestination>(), R"("Desktop")",
       "unknown variant `Desktop`, expected one of `OriginalPath`, `DownloadFolder`, `CustomPath`, `RemoteStorage`"},
  });
  EXPECT_EQ(debug_text({Kind::CustomPath, "/a \"b\"", {}}), R"(CustomPath("/a \"b\""))");
  // Control characters are escaped as everywhere else in the log, so a span field stays one line.
  EXPECT_EQ(debug_text({Kind::CustomPath, "/a\tb\nc", {}}), R"(CustomPath("/a\tb\nc"))");
  // The id appears without quotes here, unlike in the JSON form.
  EXPECT_EQ(debug_text({Kind::RemoteStorage, {}, kA}),
            "RemoteStorage { storage_id: 0190f0c2-7a3b-7c4d-8e5f-0123456789ab }");

  using R = RestoreResult;
  golden(R{R::ConfigLoaded{kA}}, "{\"ConfigLoaded\":{\"storage_id\":" A_JSON "}}");
  golden(R{R::VerifyingChunks{2, 5}}, R"({"VerifyingChunks":{"total_files":2,"total_chunks":5}})");
  golden(R{R::ChunkVerified{"/a", 4, false}},
         R"({"ChunkVerified":{"file_path":"/a","chunk_index":4,"available":false}})");
  golden(R{R::IntegrityCheckComplete{5, 4, 1}},
         R"({"IntegrityCheckComplete":{"total_chunks":5,"available":4,"missing":1}})");
  // The size of 5000000000 does not fit in 32 bits, so a narrower field would show a wrong number.
  golden(R{R::FileStarted{"/a", 5000000000, 3}},
         R"({"FileStarted":{"file_path":"/a","file_size":5000000000,"version":3}})");
  // The figures fit together: with chunks counted from 0, index 1 is the second chunk, and 2 times
  // 2097152 gives the 4194304 bytes restored so far.
  golden(
      R{R::ChunkDownloaded{"/a", 1, 2097152, 4194304, 5000000000}},
      R"({"ChunkDownloaded":{"file_path":"/a","chunk_index":1,"chunk_size":2097152,"bytes_restored":4194304,"file_size":5000000000}})");
  golden(R{R::FileCompleted{"/a", 3, 9}},
         R"({"FileCompleted":{"file_path":"/a","total_chunks":3,"restored_bytes":9}})");
  golden(R{R::FileSkipped{"/a"}}, R"({"FileSkipped":{"file_path":"/a"}})");
  golden(R{R::Completed{2, 9}}, R"({"Completed":{"total_files":2,"total_bytes":9}})");
  // A failure that concerns no particular file writes file_path as null.
  golden(R{R::Failed{"Internal error: x", std::nullopt}},
         R"({"Failed":{"reason":"Internal error: x","file_path":null}})");
  golden(R{R::Failed{"Not found: y", "/a"}}, R"({"Failed":{"reason":"Not found: y","file_path":"/a"}})");
  // On input file_path may be left out entirely, but the totals of a completed restore may not.
  examples({
      {as<R>(), R"({"Failed":{"reason":"r"}})", "ok"},
      {as<R>(), R"({"Completed":{"total_files":1}})", "missing field `total_bytes`"},
  });
}

}  // namespace
}  // namespace vm::api
