// One file's task on its own: what it leaves behind when its reader goes away.
#include "applications/backup/backup_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backup_fixture.h"
#include "domain/encrypted_name.h"
#include "runtime/detached.h"

namespace vm::test {
namespace {

TEST_F(BackupTest, AFileTaskWhoseReaderGoesAwayStopsAndLeavesItsVersionUploading) {
  auto file = write("big.bin", random_text(12 * kChunk, 10));
  // Past the moment in which a file just written is read twice (and hashed on its reader,
  // which paces the look-ahead otherwise).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto name = encrypt_name(file.string(), setup.keys().metadata_key, setup.keys().index_key).value();
  BackupCandidate candidate{.path = file.string(),
                            .encrypted_name = name.ciphertext,
                            .encrypted_name_nonce = name.nonce,
                            .blind_index = name.blind_index,
                            .size = static_cast<std::int64_t>(12 * kChunk),
                            .mtime = DateTime::now(),
                            .version = 1};
  auto reports = backup_file(setup.services(), std::make_unique<LocalFsStorageAdaptor>(store), candidate, config_id,
                             setup.device_id(), storage_id, setup.user_id(),
                             std::make_shared<const ChunkObjectWriter>(ChunkObjectWriter::create(setup.dek()).value()));
  auto first = reports.receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<FileBackupEvent::ChunkDone>(first->value));
  reports = Receiver<FileBackupEvent>();
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));

  auto versions = setup.service().file_versions(setup.user());
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].status.name, "Uploading");
  EXPECT_EQ(calls("/api/remote_file_version/update_status"), 0u);
  EXPECT_LT(calls("/api/chunk/create"), 12u) << "chunks after the reader left are not registered";
  // A chunk is registered once its object is written, and the report that finds the reader
  // gone follows the registration of its chunk, taken out of the write window. The window's
  // other writes (kChunkWritesInFlight less that one) are finished but never registered:
  // however many reports went out before the reader left, nothing else is written.
  EXPECT_LE(objects(), calls("/api/chunk/create") + kChunkWritesInFlight - 1)
      << "no more written than the write window had in flight";
}

}  // namespace
}  // namespace vm::test
