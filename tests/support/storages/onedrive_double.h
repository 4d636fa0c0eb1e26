#pragma once
// The OneDrive adaptor and the Microsoft sign-in against the loopback Microsoft double:
//
//   MicrosoftDouble ms;
//   ms.start();
//   auto adaptor = OneDriveStorageAdaptor::create(onedrive_config(ms), storage_id,
//                                                 microsoft_endpoints(ms));
#include "adapters/storage/onedrive/onedrive_storage_adaptor.h"
#include "doubles/microsoft/microsoft_double.h"

namespace vm::test {

// The double's identity platform and Graph in place of Microsoft's hosts.
inline MicrosoftEndpoints microsoft_endpoints(const MicrosoftDouble& ms) {
  return {.login_base_url = ms.login_base_url(), .graph_base_url = ms.graph_base_url()};
}

// Credentials of a storage whose sign-in the double issued: a fresh refresh token of the
// double's client and consenting account, tenant "common".
inline api::OneDriveCredentials onedrive_credentials(MicrosoftDouble& ms) {
  return {.client_id = ms.client_id(),
          .tenant = "common",
          .refresh_token = SecretText(ms.issue_refresh_token()),
          .microsoft_user_id = MicrosoftAccount{}.sub,
          .microsoft_user_email = MicrosoftAccount{}.email};
}

// The adaptor's configuration of such credentials.
inline OneDriveCredentials onedrive_config(MicrosoftDouble& ms) {
  return onedrive_config_from(onedrive_credentials(ms));
}

}  // namespace vm::test
