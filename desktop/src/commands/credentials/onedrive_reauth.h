#pragma once
// The body of the command "reauth_onedrive_storage": signs an existing OneDrive storage in
// again with the same Microsoft account and sends its configuration, with the new refresh
// token and encrypted again under the data-encryption key, to the service. The storage keeps
// its id, name and kind; nothing is written locally.
//
// Against the storage's stored application id and tenant (never the environment's); the
// redirect URI is ONEDRIVE_REDIRECT_URI or its default. Every failure is an Internal
// CommandError (a core error keeps its own kind); nothing is sent to the service unless the
// new sign-in belongs to the recorded account.
#include <optional>

#include "adapters/api/http_remote_storage_api.h"
#include "api_types/remote_storage.h"
#include "api_types/uuid.h"
#include "domain/secret_key.h"
#include "errors/error.h"
#include "shell/opener.h"
#include "sign_in/onedrive_auth.h"

namespace vm::desktop {

// `dek` is the caller's copy of the unlocked data-encryption key (none while locked: then
// nothing is asked of the service); `service` the remote-storage client of the core set. A
// reply {"success": false} is a failure, not a success.
CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive_storage(const Uuid& storage_id,
                                                                        std::optional<SecretKey> dek,
                                                                        const HttpRemoteStorageApi& service,
                                                                        const Opener& opener,
                                                                        const MicrosoftSignInOptions& sign_in = {});

}  // namespace vm::desktop
