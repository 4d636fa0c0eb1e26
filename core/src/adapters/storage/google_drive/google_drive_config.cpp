/*
 * Copies the stored credentials into the adaptor's own struct, wrapping both secrets in
 * SecretString.
 */
#include "adapters/storage/google_drive/google_drive_config.h"

namespace vm {

GoogleDriveCredentials google_drive_config_from(const api::GoogleDriveCredentials& r) {
  return GoogleDriveCredentials{r.client_id, SecretString(r.client_secret.view()), SecretString(r.refresh_token.view()),
                                r.root_folder_id};
}

}  // namespace vm
