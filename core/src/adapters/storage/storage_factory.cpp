/*
 * Chooses and builds one storage adaptor by visiting the credentials' variant. Each overload of a
 * local visitor turns its kind's credentials into that kind's configuration, constructs the
 * adaptor and brings the outcome to one type: an owned StoragePort or the StorageError of the
 * failed construction. The default factory is the same function with the endpoints left at their
 * defaults.
 */
#include "adapters/storage/storage_factory.h"

#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/logged_storage.h"
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "adapters/storage/s3/s3_storage_adaptor.h"
#include "adapters/storage/sftp/sftp_storage_adaptor.h"

namespace vm {
namespace {

// The local folder's and SFTP's calls are logged. S3 logs nothing of a call that succeeds and
// the drives log only what their requests meet: their calls open no span and write no record.
std::unique_ptr<StoragePort> logged(std::unique_ptr<StoragePort> adaptor, StorageCallLog log) {
  return std::make_unique<LoggedStorage>(std::move(adaptor), log);
}

}  // namespace

StorageResult<std::unique_ptr<StoragePort>> create_storage_adaptor(const api::StorageCredentials& credentials,
                                                                   const Uuid& storage_id, bool restored_files,
                                                                   const StorageEndpoints& endpoints) {
  // The references point at the caller's arguments, which is enough because the visitor lives only
  // for the std::visit call below. That call needs an overload for each kind the variant can hold,
  // so a kind added there without one here does not compile.
  struct Visit {
    const Uuid& storage_id;
    bool restored_files;
    const StorageEndpoints& endpoints;
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::S3Credentials& c) const {
      // Construction gives no StorageResult here, so unlike the other kinds this one has no error
      // to pass on.
      return std::make_unique<S3StorageAdaptor>(s3_config_from(c));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::GoogleDriveCredentials& c) const {
      auto config = google_drive_config_from(c);
      auto adaptor =
          restored_files
              ? GoogleDriveStorageAdaptor::new_for_restored_files(std::move(config), storage_id, endpoints.google)
              : GoogleDriveStorageAdaptor::create(std::move(config), storage_id, endpoints.google);
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::LocalFilesystemConfig& c) const {
      // Besides checking the folder, this call hands back the adaptor itself, or the error that is
      // passed on unchanged.
      auto adaptor = check_storage_root(local_fs_config_from(c));
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return logged(std::move(*adaptor), {kLocalFsStorageAdaptorLog, true});
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::SftpCredentials& c) const {
      // Only checks the credentials and normalises the remote folder. Success says nothing about
      // whether the server can be reached or accepts the sign-in: that shows at the first storage
      // call that connects.
      auto adaptor = SftpStorageAdaptor::create(sftp_config_from(c));
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return logged(std::move(*adaptor), {kSftpStorageAdaptorLog, false});
    }
    StorageResult<std::unique_ptr<StoragePort>> operator()(const api::OneDriveCredentials& c) const {
      auto config = onedrive_config_from(c);
      auto adaptor =
          restored_files
              ? OneDriveStorageAdaptor::new_for_restored_files(std::move(config), storage_id, endpoints.microsoft)
              : OneDriveStorageAdaptor::create(std::move(config), storage_id, endpoints.microsoft);
      if (!adaptor) return std::unexpected(std::move(adaptor.error()));
      return std::unique_ptr<StoragePort>(std::move(*adaptor));
    }
  };
  return std::visit(Visit{storage_id, restored_files, endpoints}, credentials.value);
}

const StorageFactory& default_storage_factory() {
  // Built once, at the first call, and shared by later callers, so the returned reference stays
  // valid between jobs. The lambda supplies the missing fourth argument: a default argument is not
  // part of a function's type, so create_storage_adaptor itself would not fit the three-argument
  // StorageFactory.
  static const StorageFactory factory = [](const api::StorageCredentials& credentials, const Uuid& storage_id,
                                           bool restored_files) {
    return create_storage_adaptor(credentials, storage_id, restored_files);
  };
  return factory;
}

}  // namespace vm
