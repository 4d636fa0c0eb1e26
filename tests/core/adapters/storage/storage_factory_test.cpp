/*
 * Runs create_storage_adaptor on credentials of each storage kind and checks the concrete adaptor
 * that comes back, what is refused at construction, and with which error. Local-folder and SFTP
 * adaptors are found inside a LoggedStorage through wrapped(), while the S3, Google Drive and
 * OneDrive ones are cast straight from the returned pointer. The two drive tests direct
 * StorageEndpoints to doubles, so that sign-in, put and get run without the public services. They
 * build one adaptor per value of the restored flag and use a key of the matching form with each.
 */
#include "adapters/storage/storage_factory.h"

#include <gtest/gtest.h>

#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/logged_storage.h"
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "adapters/storage/sftp/sftp_storage_adaptor.h"
#include "doubles/google/google_double.h"
#include "support/files/temp_dir.h"
#include "support/storages/onedrive_double.h"

namespace vm {
namespace {

// Shared by the tests on purpose: in the Google test a second adaptor under this id takes over the
// first one's access token, so a new id per call would change the count of token requests.
const Uuid kStorage = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

api::StorageCredentials local(std::string root) { return {api::LocalFilesystemConfig{std::move(root)}}; }

TEST(StorageFactory, LocalFolderMustExistAndBeAFolder) {
  test::TempDir dir;
  dir.write("a-file", "x");
  // The flag makes no difference to a local folder: both passes expect the same wrapped type. The
  // second pass also puts over the object the first one left under u/k, so a put to an existing
  // key has to succeed.
  for (bool restored : {false, true}) {
    auto ok = create_storage_adaptor(local(dir.path().string()), kStorage, restored);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    auto* logged = dynamic_cast<LoggedStorage*>(ok->get());
    ASSERT_NE(logged, nullptr);
    EXPECT_NE(dynamic_cast<const LocalFsStorageAdaptor*>(&logged->wrapped()), nullptr);
    ASSERT_TRUE((*ok)->put("u/k", Bytes{1, 2, 3}).has_value());
    EXPECT_EQ((*ok)->get("u/k").value(), (Bytes{1, 2, 3}));
  }
  // A path that exists is not enough: a regular file as root is refused as well as a missing one.
  EXPECT_FALSE(create_storage_adaptor(local((dir / "a-file").string()), kStorage, false).has_value());
  EXPECT_FALSE(create_storage_adaptor(local((dir / "missing").string()), kStorage, false).has_value());
  // The refusal must not create the folder, or a second attempt with the same mistyped path would
  // succeed on an empty root.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(StorageFactory, S3WithEmptyTextsStillYieldsAnAdaptor) {
  // Default credentials hold only empty texts, and construction still succeeds, unlike SFTP below,
  // where an empty host is refused.
  auto r = create_storage_adaptor({api::S3Credentials{}}, kStorage, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(dynamic_cast<S3StorageAdaptor*>(r->get()), nullptr);
}

TEST(StorageFactory, SftpRecordIsMappedAndValidatedWithoutConnecting) {
  api::SftpCredentials c{.host = "127.0.0.1",
                         .port = 1,
                         .username = "backup",
                         .auth = {.kind = api::SftpAuthConfig::Kind::PrivateKey,
                                  .private_key_pem = SecretText("PEM"),
                                  .passphrase = SecretText("pass")},
                         .remote_root_path = "/srv/backups",
                         .known_host_key = "SHA256:abc"};
  auto config = sftp_config_from(c);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 1);
  EXPECT_EQ(config.remote_root_path, "/srv/backups");
  EXPECT_EQ(config.known_host_key, "SHA256:abc");
  // The sign-in is a variant, and get_if gives null when the record's kind was mapped to another
  // alternative, so this checks the choice as well as the contents.
  auto* key = std::get_if<SftpStorageConfig::PrivateKey>(&config.auth);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->private_key_pem.view(), "PEM");
  ASSERT_TRUE(key->passphrase.has_value());
  EXPECT_EQ(key->passphrase->view(), "pass");

  auto made = create_storage_adaptor({c}, kStorage, false);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();  // port 1: nothing listens, nothing was tried
  auto* logged = dynamic_cast<LoggedStorage*>(made->get());
  ASSERT_NE(logged, nullptr);
  EXPECT_NE(dynamic_cast<const SftpStorageAdaptor*>(&logged->wrapped()), nullptr);
  // Only the host differs from the record accepted just above, so the refusal comes from the empty
  // host. Its kind is Validation, not a network error, which shows that the record is judged
  // before any connection.
  c.host = "";
  auto refused = create_storage_adaptor({c}, kStorage, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::Validation);
}

TEST(StorageFactory, GoogleDriveIsSignedInAndTakesTheModeAsked) {
  test::GoogleDouble google;
  google.start();
  // The folder has to exist before the adaptors are made, because the credentials name it by the
  // id returned here.
  std::string root = google.add_folder("Vaultmere Backups", google.drive_root_id());
  StorageEndpoints endpoints;
  endpoints.google.oauth_token_base = google.oauth_token_base_url();
  endpoints.google.api_base = google.drive_api_base_url();
  api::GoogleDriveCredentials c{google.client_id(),
                                SecretText(google.client_secret()),
                                SecretText(google.issue_refresh_token()),
                                root,
                                std::nullopt,
                                std::nullopt};
  // The first pass signs in and the second finds its token, so both passes together cost one token
  // request.
  for (bool restored : {false, true}) {
    auto made = create_storage_adaptor({c}, kStorage, restored, endpoints);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto* drive = dynamic_cast<GoogleDriveStorageAdaptor*>(made->get());
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->restored_mode(), restored);
    // Restored files keep a readable path under vaultmere-restored/, while the other mode takes a
    // user folder followed by 64 hexadecimal digits.
    std::string key = restored ? "vaultmere-restored/u1/notes.txt" : "u1/" + std::string(64, 'a');
    ASSERT_TRUE((*made)->put(key, Bytes{7}).has_value());
    EXPECT_EQ((*made)->get(key).value(), Bytes{7});
  }
  EXPECT_EQ(google.server().count("POST", "/token"), 1u) << "the second adaptor of the storage takes the first's token";

  // Another storage of the same sign-in has no token yet: its construction refreshes.
  const Uuid other = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c").value();
  // Revoked only after the loop, whose first construction needs the refresh token. The check then
  // needs the new id, since kStorage already has an access token and could be served without a
  // refresh.
  google.revoke_refresh_token(c.refresh_token.view());
  auto expired = create_storage_adaptor({c}, other, true, endpoints);
  ASSERT_FALSE(expired.has_value());
  // Comparing whole errors also checks that the error names the storage being built, not the one
  // that signed in earlier.
  EXPECT_EQ(expired.error(), StorageError::auth_token_expired(other));
}

TEST(StorageFactory, OneDriveAdaptorInEitherKeyMode) {
  test::MicrosoftDouble ms;
  ms.start();
  StorageEndpoints endpoints{.microsoft = test::microsoft_endpoints(ms)};
  for (bool restored : {false, true}) {
    auto made = create_storage_adaptor({test::onedrive_credentials(ms)}, kStorage, restored, endpoints);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto* onedrive = dynamic_cast<OneDriveStorageAdaptor*>(made->get());
    ASSERT_NE(onedrive, nullptr);
    EXPECT_EQ(onedrive->restored_mode(), restored);
    std::string key = restored ? "vaultmere-restored/u1/a.txt" : "u1/ab12";
    ASSERT_TRUE((*made)->put(key, Bytes{7}).has_value());
  }
  // The double's paths show where each key form lands: u1/ab12 goes below the vaultmere folder,
  // while a restored key already starts with its own top folder and gets no prefix.
  EXPECT_TRUE(ms.item("vaultmere/u1/ab12"));
  EXPECT_TRUE(ms.item("vaultmere-restored/u1/a.txt"));

  auto lapsed = test::onedrive_credentials(ms);
  ms.revoke_refresh_token(lapsed.refresh_token.view());
  // Uses the id that worked in the loop, so an earlier success under a storage id does not carry a
  // revoked sign-in through construction.
  auto refused = create_storage_adaptor({lapsed}, kStorage, false, endpoints);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StorageError::auth_token_expired(kStorage));
}

}  // namespace
}  // namespace vm
