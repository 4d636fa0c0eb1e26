/*
 * Copies three fields into the adaptor's own credentials, passing the tenant on untrimmed.
 */
#include "adapters/storage/onedrive/onedrive_config.h"

namespace vm {

OneDriveCredentials onedrive_config_from(const api::OneDriveCredentials& r) {
  return OneDriveCredentials{r.client_id, r.tenant, SecretString(r.refresh_token.view())};
}

}  // namespace vm
