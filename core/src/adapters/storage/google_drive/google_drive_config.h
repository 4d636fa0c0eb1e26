#pragma once
// What the Google Drive storage is built from: the OAuth client and refresh token of the
// stored credentials and the storage's root folder. The account fields of the record are
// not needed to reach the storage and are left behind.
#include <string>

#include "api_types/remote_storage.h"
#include "domain/secret.h"

namespace vm {

struct GoogleDriveCredentials {
  std::string client_id;
  SecretString client_secret;
  SecretString refresh_token;
  std::string root_folder_id;  // "Vaultmere Backups", made at sign-in
};

// The configuration of the stored GoogleDrive record; the record is not changed.
GoogleDriveCredentials google_drive_config_from(const api::GoogleDriveCredentials& record);

}  // namespace vm
