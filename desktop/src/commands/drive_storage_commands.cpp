/*
 * Adds cloud drive storages and renews their sign-ins. An add settles the client settings, runs
 * the browser sign-in, takes the key and hands the fresh credentials to
 * register_encrypted_storage. A renewal passes the key, the storage API and the means to sign in
 * to the shared reauth code. Both paths draw their sign-in options from the same peer routes, so
 * they talk to the same endpoints and wait equally long.
 */
#include "commands/drive_storage_commands.h"

#include <cstdlib>
#include <string>

#include "commands/credentials/drive_reauth.h"
#include "commands/credentials/onedrive_reauth.h"
#include "commands/credentials/storage_registration.h"
#include "commands/plumbing/key_guards.h"
#include "domain/utf8.h"
#include "log/log.h"
#include "shell/peer_routes.h"
#include "sign_in/google_auth.h"
#include "sign_in/onedrive_auth.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kDriveStorageCommandsLog = "desktop_lib::commands";

// Google and Microsoft have separate endpoints but share the one sign_in_wait, so changing that
// route value alters both.
GoogleSignInOptions google_sign_in(const App& app) {
  const PeerRoutes& routes = peer_routes(app.shell);
  return {.endpoints = routes.google, .callback_limit = routes.sign_in_wait};
}

MicrosoftSignInOptions microsoft_sign_in(const App& app) {
  const PeerRoutes& routes = peer_routes(app.shell);
  return {.endpoints = routes.microsoft, .callback_wait = routes.sign_in_wait};
}

// The sign-in comes first; the key is judged only once the user is back from the browser.
CommandResult<api::CreateRemoteStorageResponse> add_google_drive_storage(const App& app, std::string storage_name) {
  log::Span span("add_google_drive_storage", {{"storage_name", storage_name}});
  log::info(kDriveStorageCommandsLog, "Starting Google Drive storage setup: " + storage_name);
  // The two settings fall back independently: with only GOOGLE_CLIENT_ID set, the built-in secret
  // is still the one used beside it.
  std::string client_id = setting_or("GOOGLE_CLIENT_ID", builtin_google_client_id());
  SecretText client_secret(setting_or("GOOGLE_CLIENT_SECRET", builtin_google_client_secret()));
  auto signed_in = authorize_google_drive(*app.shell.opener, client_id, client_secret.view(), google_sign_in(app));
  // The sign-in already reports a command error, so it is passed on without conversion.
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  // If the key is not available, the credentials just obtained are dropped and no storage is
  // registered.
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  // The braces wrap Google's credentials in the StorageCredentials variant, and the alternative it
  // holds decides the storage_type that is registered.
  return register_encrypted_storage(*app.state.services, *dek, std::move(storage_name), {std::move(*signed_in)});
}

// Only describes what is particular to Google and leaves the flow to reauth_drive_storage: the
// texts, the two members that identify the account, how to sign in, and how old and fresh
// credentials are joined.
CommandResult<api::ReauthRemoteStorageResponse> reauth_google_drive_storage(const App& app, Uuid storage_id) {
  DriveReauth<api::GoogleDriveCredentials> google{
      .texts = {"reauth_google_drive_storage", "Google Drive", "Google",
                "Please sign in with the same Google account to prevent data loss."},
      .account = {&api::GoogleDriveCredentials::google_user_id, &api::GoogleDriveCredentials::google_user_email},
      .sign_in =
          [&](const api::GoogleDriveCredentials& stored) {
            // Signs in with the client stored in the storage, not with the present settings. A
            // refresh token works only with the client it was issued to, and the merge below keeps
            // the stored client.
            return authorize_google_drive(*app.shell.opener, stored.client_id, stored.client_secret.view(),
                                          google_sign_in(app));
          },
      // The storage keeps its client and the folder it was created with.
      .merge =
          [](const api::GoogleDriveCredentials& stored, api::GoogleDriveCredentials fresh) {
            return api::GoogleDriveCredentials{.client_id = stored.client_id,
                                               .client_secret = stored.client_secret,
                                               .refresh_token = std::move(fresh.refresh_token),
                                               .root_folder_id = stored.root_folder_id};
          }};
  // The key cell's answer is passed on without a guard, so reauth_drive_storage receives the
  // locked case too. The sign-in lambda holds `app` by reference, so `google` must not outlive
  // this call.
  return reauth_drive_storage(storage_id, app.state.keys->dek(), app.state.services->remote_storage_api, google);
}

CommandResult<api::CreateRemoteStorageResponse> add_onedrive_storage(const App& app, std::string storage_name) {
  log::Span span("add_onedrive_storage", {{"storage_name", storage_name}});
  log::info(kDriveStorageCommandsLog, "Starting Microsoft OneDrive storage setup: " + storage_name);
  std::string client_id = setting_or("ONEDRIVE_CLIENT_ID", builtin_onedrive_client_id());
  // "common" is Microsoft's tenant for both personal and organisational accounts.
  std::string tenant = setting_or("ONEDRIVE_TENANT", "common");
  // Null when the variable is unset; the raw pointer is passed on instead of going through
  // setting_or.
  const char* redirect = std::getenv("ONEDRIVE_REDIRECT_URI");
  std::string redirect_uri = default_onedrive_redirect_uri(redirect);
  // Reached with an empty id when the build has none, or when the variable is set to an empty
  // text, which setting_or returns as it is. Stopping now avoids opening the browser for a sign-in
  // that cannot succeed.
  if (client_id.empty())
    return std::unexpected(command_error_from_string(
        "Microsoft sign-in is not configured: no application id (set ONEDRIVE_CLIENT_ID, or build with "
        "VAULTMERE_ONEDRIVE_CLIENT_ID)"));
  auto signed_in = authorize_onedrive(*app.shell.opener, client_id, tenant, redirect_uri, microsoft_sign_in(app));
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  return register_encrypted_storage(*app.state.services, *dek, std::move(storage_name), {std::move(*signed_in)});
}

CommandResult<api::ReauthRemoteStorageResponse> reauth_onedrive(const App& app, Uuid storage_id) {
  return reauth_onedrive_storage(storage_id, app.state.keys->dek(), app.state.services->remote_storage_api,
                                 *app.shell.opener, microsoft_sign_in(app));
}

}  // namespace

std::string setting_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::string(fallback);
  // Copied into a string at once, since getenv's memory may change with a later change to the
  // environment.
  return value;
}

void register_drive_storage_commands(CommandTable& table) {
  table.add("add_google_drive_storage", add_google_drive_storage, arg<std::string>("storage_name"));
  table.add("reauth_google_drive_storage", reauth_google_drive_storage, arg<Uuid>("storage_id"));
  table.add("add_onedrive_storage", add_onedrive_storage, arg<std::string>("storage_name"));
  // The handler is named differently from its command because reauth_onedrive_storage is already
  // the shared function it calls.
  table.add("reauth_onedrive_storage", reauth_onedrive, arg<Uuid>("storage_id"));
}

}  // namespace vm::desktop
