/*
 * Gets a storage's credentials out of their encrypted record and builds the adaptor that fits
 * them. One path runs from fetch_storage_credentials, which asks the API for the record, to
 * decrypt_storage_credentials, which undoes base64, encryption and JSON in that order. The other
 * starts from the finished credentials, whose variant picks a branch in create_storage_adaptor;
 * the caller carries them from the first path to the second. A step that fails ends its path, and
 * its error comes back in the StorageResult.
 */
#include "applications/restore/storage_factory.h"

#include "adapters/google_drive_storage_adaptor.h"
#include "adapters/local_fs_storage_adaptor.h"
#include "adapters/onedrive_storage_adaptor.h"
#include "adapters/s3_storage_adaptor.h"
#include "adapters/sftp_storage_adaptor.h"
#include "api_types/json/json.h"
#include "domain/json_error.h"

namespace vm {

S3Credentials s3_config_from(const api::S3Credentials& r) {
  return S3Credentials{SecretString(r.access_key), SecretString(r.secret.view()), r.region, r.bucket};
}

// Maps fields without checking them: an empty host, for instance, goes on to the adaptor as it is.
SftpStorageConfig sftp_config_from(const api::SftpCredentials& r) {
  SftpStorageConfig c;
  c.host = r.host;
  c.port = r.port;
  c.username = r.username;
  // Whatever is not Password is read as a private key, so a further kind in the enum would land in
  // the else branch unless it gets its own case.
  if (r.auth.kind == api::SftpAuthConfig::Kind::Password) {
    c.auth = SftpStorageConfig::Password{SecretString(r.auth.password.view())};
  } else {
    SftpStorageConfig::PrivateKey key{SecretString(r.auth.private_key_pem.view()), std::nullopt};
    // A passphrase that is present but empty is passed on as an empty one, which is not the same
    // as none.
    if (r.auth.passphrase) key.passphrase = SecretString(r.auth.passphrase->view());
    c.auth = std::move(key);
  }
  c.remote_root_path = r.remote_root_path;
  // Only Strict maps to Strict; any other value becomes TrustOnFirstUse.
  c.host_key_policy = r.host_key_policy == api::SftpHostKeyPolicy::Strict ? SftpStorageConfig::HostKeyPolicy::Strict
                                                                          : SftpStorageConfig::HostKeyPolicy::TrustOnFirstUse;
  c.known_host_key = r.known_host_key;
  return c;
}

StorageResult<std::unique_ptr<StoragePort>> create_storage_adaptor(const api::StorageCredentials& credentials,
                                                                   const Uuid& storage_id, bool restored_files,
                                                                   const StorageEndpoints& endpoints) {
  // One overload for each credential kind: std::visit does not compile when the variant has a kind
  // that no overload takes. The reference members are used only during the visit below, while the
  // caller's arguments are still alive.
  struct Visit {
    const Uuid& storage_id;
    bool restored_files;
    const StorageEndpoints& endpoints;
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::S3Credentials& c) const {
      return std::make_unique<S3StorageAdaptor>(s3_config_from(c));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::GoogleDriveCredentials& c) const {
      auto adaptor = restored_files
                         ? GoogleDriveStorageAdaptor::create_for_restored_files(c, storage_id, endpoints.google)
                         : GoogleDriveStorageAdaptor::create(c, storage_id, endpoints.google);
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::LocalFilesystemConfig& c) const {
      // The check also yields the adaptor: its result is what becomes the port.
      auto adaptor = check_storage_root(c.root_path);
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::SftpCredentials& c) const {
      auto adaptor = SftpStorageAdaptor::create(sftp_config_from(c));
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::OneDriveCredentials& c) const {
      auto adaptor = restored_files ? OneDriveStorageAdaptor::create_for_restored_files(c, storage_id, endpoints.microsoft)
                                    : OneDriveStorageAdaptor::create(c, storage_id, endpoints.microsoft);
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
  };
  return std::visit(Visit{storage_id, restored_files, endpoints}, credentials.value);
}

const StorageFactory& default_storage_factory() {
  // Built once, on the first call, and shared by all later ones; C++ makes that first call
  // thread-safe. The lambda has no endpoints parameter, so adaptors made through it get the
  // default StorageEndpoints.
  static const StorageFactory factory = [](const api::StorageCredentials& credentials, const Uuid& storage_id,
                                           bool restored_files) {
    return create_storage_adaptor(credentials, storage_id, restored_files);
  };
  return factory;
}

StorageResult<api::StorageCredentials> decrypt_storage_credentials(const Base64EncryptedData& config,
                                                                   const Encryptor& dek) {
  auto sealed = EncryptedData::from_base64(config);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto plaintext = dek.decrypt_secret(*sealed);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  // The parser reads the plaintext through a span, so `plaintext` has to stay alive until this
  // call returns.
  auto credentials = json::from_json_bytes<api::StorageCredentials>(plaintext->span());
  if (!credentials) return std::unexpected(storage_error_from_json(credentials.error()));
  return std::move(*credentials);
}

StorageResult<api::StorageCredentials> fetch_storage_credentials(const HttpRemoteStorageApi& storages,
                                                                 const Uuid& storage_id, const Encryptor& dek) {
  // Nothing is kept between calls: each one asks the API again.
  auto record = storages.get(storage_id);
  if (!record) return std::unexpected(storage_error_from_api(record.error()));
  return decrypt_storage_credentials(record->storage.config, dek);
}

}  // namespace vm
