// A whole backup into a bucket of the S3-compatible peer, the adaptor built from the
// credentials the job decrypted.
#include <gtest/gtest.h>

#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "adapters/storage/storage_factory.h"
#include "backup_fixture.h"
#include "support/storages/s3_peer.h"

namespace vm::test {
namespace {

using R = api::BackupResult;

// Runs the same config twice against one bucket: the first run must store both files, the second
// must upload again only what changed.
TEST_F(BackupTest, ABackupIntoAnS3BucketStoresAndDeduplicatesByObjectKey) {
  const S3Peer* peer = s3_peer();
  ASSERT_NE(peer, nullptr) << missing_s3_peer_message;
  std::string bucket = fresh_s3_bucket_name();
  ASSERT_TRUE(create_s3_bucket(*peer, bucket));
  auto s3 = setup.add_storage({api::S3Credentials{peer->access_key, SecretText(peer->secret), peer->region, bucket}},
                              "Bucket");
  auto config = setup.add_config(source, s3);
  // The keys and bucket come from the credentials the job hands over, and only the route comes
  // from the peer, so wrongly decrypted credentials would make the run fail.
  BackupOptions via_peer{.storage_factory = [peer](const api::StorageCredentials& credentials, const Uuid&,
                                                   bool) -> StorageResult<std::unique_ptr<StoragePort>> {
    const auto* c = std::get_if<api::S3Credentials>(&credentials.value);
    if (!c) return std::unexpected(StorageError::internal("not S3 credentials"));
    return std::make_unique<S3StorageAdaptor>(s3_config_from(*c), s3_route(*peer));
  }};
  auto a = write("a.txt", "alpha");
  // Two full chunks and a third of 500 bytes.
  std::string content = random_text(2 * kChunk + 500, 11);
  auto b = write("b.bin", content);

  auto first = setup.run(config, via_peer);
  EXPECT_EQ(kinds(first).back(), "CleanupCompleted");
  auto bucket_adaptor = make_s3_adaptor(*peer, bucket);
  EXPECT_EQ(setup.check_backed_up(config, a, *bucket_adaptor), "");
  EXPECT_EQ(setup.check_backed_up(config, b, *bucket_adaptor), "");

  // Flips one bit in the second byte of chunk 1; chunks 0 and 2 keep their content and so their
  // hashes.
  content[kChunk + 1] ^= 1;
  write_file(b, content);
  // The edit keeps the size, so the modification time is moved clearly past the first one, even if
  // both writes share a timestamp tick.
  std::filesystem::last_write_time(b, std::filesystem::last_write_time(b) + std::chrono::seconds(5));
  auto second = records_of<R::ChunkUploaded>(setup.run(config, via_peer));
  // Three reports are b.bin's alone: a.txt, unchanged, adds none.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ((std::vector<bool>{second[0].deduplicated, second[1].deduplicated, second[2].deduplicated}),
            (std::vector<bool>{true, false, true}));
  EXPECT_EQ(setup.check_backed_up(config, b, *bucket_adaptor), "");
}

}  // namespace
}  // namespace vm::test
