#pragma once
// What the OneDrive storage is built from: the OAuth client, tenant and refresh token of the
// stored credentials. The account fields of the record are not needed to reach the storage
// and are left behind.
#include <string>

#include "api_types/remote_storage.h"
#include "domain/secret.h"

namespace vm {

struct OneDriveCredentials {
  std::string client_id;
  std::string tenant;  // as stored; blank means "common"
  SecretString refresh_token;
};

// The configuration of the stored OneDrive record; the record is not changed.
OneDriveCredentials onedrive_config_from(const api::OneDriveCredentials& record);

}  // namespace vm
