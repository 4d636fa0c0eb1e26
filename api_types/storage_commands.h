/*
 * Plain value records that carry a storage form from the window to a command, and the command's
 * answer back. Each struct is paired with a VM_JSON_RECORD that binds its members to JSON keys,
 * and the codec list at the end names the records whose reading and writing storage_commands.cpp
 * compiles. A new member therefore needs an entry in its record macro as well, and a new record a
 * place in that list. The structs hold no checks of their own, so whether a path, host or bucket
 * makes sense is for the receiving code to find out.
 */
#pragma once
// The window's records of the storage commands: the forms it sends to test or add a storage
// (and to create a backup configuration on it), and the replies only these commands write.
// The service's storage records (the id reply, the list, the re-authorisation reply) are in
// remote_storage.h.
#include <cstdint>
#include <optional>
#include <string>

#include "api_types/backup_config.h"
#include "api_types/json/json.h"
#include "api_types/secret_text.h"
#include "api_types/uuid.h"

namespace vm::api {

struct TestLocalConnectionRequest {
  std::string root_path;
  bool operator==(const TestLocalConnectionRequest&) const = default;
};
// The string is the JSON key and &Self::root_path the member it fills, as in
// {"root_path":"/mnt/backup"}. Renaming the member leaves the format alone; changing the string
// changes what the window has to send.
VM_JSON_RECORD(TestLocalConnectionRequest, field("root_path", &Self::root_path))

struct AddLocalStorageRequest {
  std::string storage_name;
  std::string root_path;
  bool operator==(const AddLocalStorageRequest&) const = default;
};
// Two separate keys, so the chosen name and the path stay independent of each other.
VM_JSON_RECORD(AddLocalStorageRequest, field("storage_name", &Self::storage_name), field("root_path", &Self::root_path))

struct TestS3ConnectionRequest {
  std::string s3_access_key;
  // Zeroes its buffer when the record is destroyed. Copying the record copies this member through
  // SecretText, so each copy wipes itself too; a std::string here would leave the text behind in
  // freed memory.
  SecretText s3_secret;
  std::string s3_region;
  std::string s3_bucket;
  // The defaulted comparison goes member by member and relies on SecretText having its own
  // operator==; without that it would be deleted.
  bool operator==(const TestS3ConnectionRequest&) const = default;
};
VM_JSON_RECORD(TestS3ConnectionRequest, field("s3_access_key", &Self::s3_access_key),
               field("s3_secret", &Self::s3_secret), field("s3_region", &Self::s3_region),
               field("s3_bucket", &Self::s3_bucket))

struct AddRemoteStorageRequest {
  // The one member beyond those of TestS3ConnectionRequest. The two types are not related in code,
  // so a change to the S3 fields has to be made in both, and in CompleteStorageSetupRequest.
  std::string storage_name;
  std::string s3_access_key;
  SecretText s3_secret;
  std::string s3_region;
  std::string s3_bucket;
  bool operator==(const AddRemoteStorageRequest&) const = default;
};
VM_JSON_RECORD(AddRemoteStorageRequest, field("storage_name", &Self::storage_name),
               field("s3_access_key", &Self::s3_access_key), field("s3_secret", &Self::s3_secret),
               field("s3_region", &Self::s3_region), field("s3_bucket", &Self::s3_bucket))

// The SFTP form as typed: the method is a word, the secrets of both methods may come along.
struct TestSftpConnectionRequest {
  std::string host;
  // Sixteen bits limit the port to 0 to 65535. The 0 is only the starting value; the usual SSH
  // port 22 is not filled in here.
  std::uint16_t port = 0;
  std::string username;
  // A free string, so an unknown word still reads as a record; nothing here ties it to which of
  // the secrets below are present.
  std::string auth_method;
  // The optional keeps "no password" (nullopt) apart from an empty one. Destroying or resetting it
  // destroys the SecretText inside, which wipes the text.
  std::optional<SecretText> password;
  std::optional<SecretText> private_key_pem;
  std::optional<SecretText> private_key_passphrase;
  std::string remote_root_path;
  std::optional<std::string> known_host_key;
  bool operator==(const TestSftpConnectionRequest&) const = default;
};
VM_JSON_RECORD(TestSftpConnectionRequest, field("host", &Self::host), field("port", &Self::port),
               field("username", &Self::username), field("auth_method", &Self::auth_method),
               field("password", &Self::password), field("private_key_pem", &Self::private_key_pem),
               field("private_key_passphrase", &Self::private_key_passphrase),
               field("remote_root_path", &Self::remote_root_path), field("known_host_key", &Self::known_host_key))

struct AddSftpStorageRequest {
  // The members after this one repeat TestSftpConnectionRequest, so the two lists, and their
  // record macros, have to be kept in step by hand.
  std::string storage_name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_method;
  std::optional<SecretText> password;
  std::optional<SecretText> private_key_pem;
  std::optional<SecretText> private_key_passphrase;
  std::string remote_root_path;
  std::optional<std::string> known_host_key;
  bool operator==(const AddSftpStorageRequest&) const = default;
};
VM_JSON_RECORD(AddSftpStorageRequest, field("storage_name", &Self::storage_name), field("host", &Self::host),
               field("port", &Self::port), field("username", &Self::username), field("auth_method", &Self::auth_method),
               field("password", &Self::password), field("private_key_pem", &Self::private_key_pem),
               field("private_key_passphrase", &Self::private_key_passphrase),
               field("remote_root_path", &Self::remote_root_path), field("known_host_key", &Self::known_host_key))

struct TestSftpConnectionResponse {
  std::string host_key_fingerprint;
  // Both flags start as false, so a reply built without setting them claims neither an existing
  // nor a writable root.
  bool root_exists = false;
  bool root_writable = false;
  bool operator==(const TestSftpConnectionResponse&) const = default;
};
VM_JSON_RECORD(TestSftpConnectionResponse, field("host_key_fingerprint", &Self::host_key_fingerprint),
               field("root_exists", &Self::root_exists), field("root_writable", &Self::root_writable))

struct CompleteStorageSetupRequest {
  // The S3 fields of AddRemoteStorageRequest, joined by the folder and the device, so one form
  // carries what both a storage and a backup configuration need.
  std::string storage_name;
  std::string s3_access_key;
  SecretText s3_secret;
  std::string s3_region;
  std::string s3_bucket;
  std::string source_directory;
  Uuid local_device_id;
  bool operator==(const CompleteStorageSetupRequest&) const = default;
};
VM_JSON_RECORD(CompleteStorageSetupRequest, field("storage_name", &Self::storage_name),
               field("s3_access_key", &Self::s3_access_key), field("s3_secret", &Self::s3_secret),
               field("s3_region", &Self::s3_region), field("s3_bucket", &Self::s3_bucket),
               field("source_directory", &Self::source_directory), field("local_device_id", &Self::local_device_id))

struct CompleteStorageSetupResponse {
  // Two identifiers of the same type: swapping them compiles, so set them by name.
  Uuid storage_id;
  Uuid config_id;
  bool operator==(const CompleteStorageSetupResponse&) const = default;
};
VM_JSON_RECORD(CompleteStorageSetupResponse, field("storage_id", &Self::storage_id),
               field("config_id", &Self::config_id))

// The folder in clear; the command encrypts it and the exclusions before they leave.
struct CreateBackupConfigUiRequest {
  Uuid storage_id;
  std::string display_name;
  Uuid local_device_id;
  std::string source_directory;
  CleanupType cleanup_type;                // absent: NoCleanup
  BackupExclusionConfig exclusion_config;  // absent: no entries
  bool operator==(const CreateBackupConfigUiRequest&) const = default;
};
// The keys bound with with_default may be missing: an object with just the first four still reads,
// and the last two members take their defaults. The keys bound with field have no such fallback.
VM_JSON_RECORD(CreateBackupConfigUiRequest, field("storage_id", &Self::storage_id),
               field("display_name", &Self::display_name), field("local_device_id", &Self::local_device_id),
               field("source_directory", &Self::source_directory), with_default("cleanup_type", &Self::cleanup_type),
               with_default("exclusion_config", &Self::exclusion_config))

// Compiled once, in storage_commands.cpp.
#define VM_API_STORAGE_COMMANDS_CODECS                                                                           \
  TestLocalConnectionRequest, AddLocalStorageRequest, TestS3ConnectionRequest, AddRemoteStorageRequest,          \
      TestSftpConnectionRequest, AddSftpStorageRequest, TestSftpConnectionResponse, CompleteStorageSetupRequest, \
      CompleteStorageSetupResponse, CreateBackupConfigUiRequest
VM_JSON_COMPILED(VM_API_STORAGE_COMMANDS_CODECS)

}  // namespace vm::api
