/*
 * Stores and deletes keyring items through libsecret's synchronous calls, while status and
 * read_verified give fixed answers. Writing and removing pass the same schema and the same two
 * attributes, which is how a removal finds what was stored. Both block the calling thread until
 * libsecret returns.
 */
#include "shell/libsecret_vault.h"

#include <libsecret/secret.h>

#include <string>

namespace vm::desktop {
namespace {

const std::string& domain_attribute() {
  static const std::string a(kVaultDomainAttribute);
  return a;
}
const std::string& name_attribute() {
  static const std::string a(kVaultNameAttribute);
  return a;
}

// The schema holds bare pointers into static strings, so these must live as long as it does. The
// attribute entries not listed are zeroed, and the null name ends the list.
const SecretSchema* schema() {
  static const std::string name(kVaultSchemaName);
  static const SecretSchema s = {.name = name.c_str(),
                                 .flags = SECRET_SCHEMA_NONE,
                                 .attributes = {{domain_attribute().c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                {name_attribute().c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards. A null
// error or a null message gives the fallback.
std::string take_message(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

}  // namespace

std::expected<BiometricStatus, std::string> LibsecretVault::status() const { return BiometricStatus{false, "None"}; }

std::expected<SecretString, std::string> LibsecretVault::read_verified(std::string_view, std::string_view,
                                                                       std::string_view) {
  return std::unexpected(std::string("User verification is not available on this computer."));
}

std::expected<void, std::string> LibsecretVault::write(std::string_view domain, std::string_view name,
                                                       const SecretString& data) {
  std::string d(domain), n(name);
  // libsecret wants a C string; the copy is wiped as soon as the call returns.
  std::string text(data.view());
  GError* error = nullptr;
  // The attributes are a variable list of name and value pairs that the last nullptr ends; without
  // it libsecret would read past the arguments.
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vaultmere biometric unlock key",
                                               text.c_str(), nullptr, &error, domain_attribute().c_str(), d.c_str(),
                                               name_attribute().c_str(), n.c_str(), nullptr);
  wipe_string(text);
  if (!stored) return std::unexpected(take_message(error, "The keyring refused the entry"));
  return {};
}

std::expected<bool, std::string> LibsecretVault::remove(std::string_view domain, std::string_view name) {
  std::string d(domain), n(name);
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, domain_attribute().c_str(), d.c_str(),
                                                name_attribute().c_str(), n.c_str(), nullptr);
  // The call also returns FALSE when no item matched, so the error alone tells a failure from
  // nothing to remove.
  if (error) return std::unexpected(take_message(error, "The keyring refused the removal"));
  return removed != FALSE;
}

}  // namespace vm::desktop
