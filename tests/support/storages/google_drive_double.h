#pragma once
// The Google Drive adaptor and the Google sign-in against the loopback Google double:
//
//   GoogleDouble g;
//   g.start();
//   std::string root = g.add_folder("Vaultmere Backups", g.drive_root_id());
//   auto adaptor = GoogleDriveStorageAdaptor::create(google_drive_config(g, root), storage_id,
//                                                    google_endpoints(g));
#include <string>

#include "adapters/storage/google_drive/google_drive_storage_adaptor.h"
#include "doubles/google/google_double.h"

namespace vm::test {

// The double's accounts, token and API hosts in place of Google's; transfers that stall
// fail after a second.
inline GoogleEndpoints google_endpoints(const GoogleDouble& g) {
  GoogleEndpoints e;
  e.accounts_base = g.accounts_base_url();
  e.oauth_token_base = g.oauth_token_base_url();
  e.api_base = g.drive_api_base_url();
  e.stall_timeout = std::chrono::seconds(1);
  return e;
}

// Credentials of a storage whose sign-in the double issued: a fresh refresh token of the
// double's client and consenting account, and `root_folder_id` as the storage's root.
inline api::GoogleDriveCredentials google_drive_credentials(GoogleDouble& g, std::string root_folder_id) {
  return {g.client_id(),
          SecretText(g.client_secret()),
          SecretText(g.issue_refresh_token()),
          std::move(root_folder_id),
          g.consenting_account().id,
          g.consenting_account().email};
}

// The adaptor's configuration of such credentials.
inline GoogleDriveCredentials google_drive_config(GoogleDouble& g, std::string root_folder_id) {
  return google_drive_config_from(google_drive_credentials(g, std::move(root_folder_id)));
}

}  // namespace vm::test
