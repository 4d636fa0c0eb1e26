/*
 * Tests and saves SFTP storages, turning either form into credentials through the same conversion.
 * The test connects with them and answers with the host key's fingerprint and the state of the
 * root folder. The save asks for a known host key, then for the data key, then for usable
 * credentials, and only then hands them to `register_encrypted_storage`.
 */
#include "commands/sftp_storage_commands.h"

#include "adapters/storage/sftp/sftp_storage_adaptor.h"
#include "api_types/storage_commands.h"
#include "commands/credentials/sftp_credentials.h"
#include "commands/credentials/storage_registration.h"
#include "commands/plumbing/key_guards.h"
#include "domain/utf8.h"
#include "log/log.h"
#include "shell/peer_routes.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kSftpStorageCommandsLog = "desktop_lib::commands";

// Both forms carry the same nine fields.
template <class Form>
CommandResult<api::SftpCredentials> credentials_of(Form form) {
  // The form arrives by value, so its texts, secrets included, are moved on instead of copied
  // again. A refusal goes back to both callers unchanged, so the test and the save turn down the
  // same input with the same error.
  return sftp_credentials_from_request(std::move(form.host), form.port, std::move(form.username), form.auth_method,
                                       std::move(form.password), std::move(form.private_key_pem),
                                       std::move(form.private_key_passphrase), std::move(form.remote_root_path),
                                       std::move(form.known_host_key));
}

CommandResult<api::TestSftpConnectionResponse> test_sftp_connection(const App& app,
                                                                    api::TestSftpConnectionRequest request) {
  // Built before the request is moved away below. It names host, port and user only; the password,
  // the private key and its passphrase must stay out of the log.
  log::Span span("test_sftp_connection",
                 {{"host", request.host}, {"port", std::to_string(request.port)}, {"username", request.username}});
  log::info(kSftpStorageCommandsLog, "Testing SFTP connection");
  auto credentials = credentials_of(std::move(request));
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  auto tested = SftpStorageAdaptor::test_connection(sftp_config_from(*credentials), peer_routes(app.shell).sftp);
  if (!tested) return std::unexpected(command_error_from_core(tested.error()));
  // `root_exists` and `root_writable` travel as values in a successful answer, apart from the
  // errors returned above, so the caller has to look at them.
  return api::TestSftpConnectionResponse{std::move(tested->host_key_fingerprint), tested->root_exists,
                                         tested->root_writable};
}

// Saves what was tested; connects to nothing.
CommandResult<api::CreateRemoteStorageResponse> add_sftp_storage(const App& app, api::AddSftpStorageRequest request) {
  log::Span span("add_sftp_storage", {{"storage_name", request.storage_name},
                                      {"host", request.host},
                                      {"port", std::to_string(request.port)},
                                      {"username", request.username}});
  // Absent and blank both count as unconfirmed: "  " trims to nothing and is refused. This comes
  // before the key guard, so the person sees this text even while the key is locked.
  if (!request.known_host_key || trim_unicode_white_space(*request.known_host_key).empty())
    return std::unexpected(
        command_error_from_string("Confirm the server fingerprint before saving this SFTP storage."));
  auto dek = require_dek(app);
  if (!dek) return std::unexpected(std::move(dek.error()));
  // Taken out first, because the whole request is moved into `credentials_of` on the next line.
  std::string name = std::move(request.storage_name);
  auto credentials = credentials_of(std::move(request));
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return register_encrypted_storage(*app.state.services, *dek, std::move(name), {std::move(*credentials)});
}

}  // namespace

void register_sftp_storage_commands(CommandTable& table) {
  table.add("test_sftp_connection", test_sftp_connection, arg<api::TestSftpConnectionRequest>("request"));
  table.add("add_sftp_storage", add_sftp_storage, arg<api::AddSftpStorageRequest>("request"));
}

}  // namespace vm::desktop
