/*
 * Describes a storage at two levels. The credential structs are the plaintext: one alternative of
 * a variant per storage kind, written to JSON and encrypted before being sent. The request and
 * reply records carry the resulting ciphertext as an opaque `config`, with the storage kind beside
 * it in the clear. Decrypting the `config` of a fetched entity gives back the JSON from which the
 * variant is read. The kind enum, the variant's alternatives and the codec's tags must keep one
 * shared order, because conversions between them go by position.
 */
#pragma once
// Storages ("api/remote_storage/..."), and the plaintext of a storage's configuration,
// `StorageCredentials`, which travels only encrypted (under the data-encryption key itself)
// as the "config" of these records.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_types/common.h"
#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/secret_text.h"
#include "api_types/uuid.h"

namespace vm::api {

// The order is part of the contract: StorageCredentials::type() casts a variant index to this
// enum. Append new kinds at the end, and extend the variant and its tags in the same place.
enum class RemoteStorageType { Aws, GoogleDrive, LocalFilesystem, Sftp, OneDrive };
VM_JSON_ENUM(RemoteStorageType, "Aws", "GoogleDrive", "LocalFilesystem", "Sftp", "OneDrive")

enum class RemoteStorageStatus { Active, AuthTokenExpired };
// "AuthTokenExpired" marks a storage whose sign-in has to be renewed, which
// ReauthRemoteStorageRequest does by supplying a new config.
VM_JSON_ENUM(RemoteStorageStatus, "Active", "AuthTokenExpired")

// ---- storage credentials (the encrypted "config")

struct S3Credentials {
  std::string access_key;
  // The part that grants access is a SecretText, while the key id, region and bucket are ordinary
  // strings. Keep that split when adding members.
  SecretText secret;
  std::string region;
  std::string bucket;
  bool operator==(const S3Credentials&) const = default;
};
VM_JSON_RECORD(S3Credentials, field("access_key", &Self::access_key), field("secret", &Self::secret),
               field("region", &Self::region), field("bucket", &Self::bucket))

struct GoogleDriveCredentials {
  std::string client_id;
  SecretText client_secret;
  // An OAuth refresh token is exchanged for short-lived access tokens, so this is the lasting
  // grant. When it is revoked or expires, the user has to sign in again and a new config must be
  // stored.
  SecretText refresh_token;
  std::string root_folder_id;
  // Both account details are optional, and their keys are still written, as null, when absent.
  std::optional<std::string> google_user_id;
  std::optional<std::string> google_user_email;
  bool operator==(const GoogleDriveCredentials&) const = default;
};
VM_JSON_RECORD(GoogleDriveCredentials, field("client_id", &Self::client_id),
               field("client_secret", &Self::client_secret), field("refresh_token", &Self::refresh_token),
               field("root_folder_id", &Self::root_folder_id), field("google_user_id", &Self::google_user_id),
               field("google_user_email", &Self::google_user_email))

struct LocalFilesystemConfig {
  std::string root_path;
  bool operator==(const LocalFilesystemConfig&) const = default;
};
VM_JSON_RECORD(LocalFilesystemConfig, field("root_path", &Self::root_path))

// {"Password": {"password": ...}} or {"PrivateKey": {"private_key_pem": ..., "passphrase": ...}}.
struct SftpAuthConfig {
  // Says which of the members below count. The codec pairs its variants with these kinds by order,
  // so Password has to stay first in both.
  enum class Kind { Password, PrivateKey };
  Kind kind = Kind::Password;
  // Members of the kind not chosen aren't written, but == still compares them. Clear them when
  // switching kinds, or two equal logins will compare as different.
  SecretText password;                   // Password
  SecretText private_key_pem;            // PrivateKey
  // Absent means a key without a passphrase, which is distinct from an empty one.
  std::optional<SecretText> passphrase;  // PrivateKey
  bool operator==(const SftpAuthConfig&) const = default;
};
// Both variants are objects with named fields, so a password is nested twice: {"Password":
// {"password": "..."}}, not {"Password": "..."}.
VM_JSON_EXTERNALLY_TAGGED(SftpAuthConfig, struct_variant("Password", field("password", &Self::password)),
                          struct_variant("PrivateKey", field("private_key_pem", &Self::private_key_pem),
                                         field("passphrase", &Self::passphrase)))

enum class SftpHostKeyPolicy { Strict, TrustOnFirstUse };
VM_JSON_ENUM(SftpHostKeyPolicy, "Strict", "TrustOnFirstUse")

struct SftpCredentials {
  std::string host;
  // 22 is the standard SSH port; 16 unsigned bits cover the whole port range up to 65535.
  std::uint16_t port = 22;
  std::string username;
  SftpAuthConfig auth;
  std::string remote_root_path;
  // The stricter policy is the default, so accepting an unknown host's key on first contact has to
  // be chosen explicitly.
  SftpHostKeyPolicy host_key_policy = SftpHostKeyPolicy::Strict;
  // Lives inside the encrypted config, so pinning or changing a host key means encrypting the
  // credentials again and storing the new config.
  std::optional<std::string> known_host_key;  // "SHA256:..." fingerprint of the pinned host key
  bool operator==(const SftpCredentials&) const = default;
};
VM_JSON_RECORD(SftpCredentials, field("host", &Self::host), field("port", &Self::port),
               field("username", &Self::username), field("auth", &Self::auth),
               field("remote_root_path", &Self::remote_root_path), field("host_key_policy", &Self::host_key_policy),
               field("known_host_key", &Self::known_host_key))

struct OneDriveCredentials {
  std::string client_id;
  // Selects the Microsoft sign-in tenant. It must match the one the refresh token was issued
  // through, as renewals go to the same authority. There is no client secret here, unlike the
  // Google record.
  std::string tenant;
  SecretText refresh_token;
  std::optional<std::string> microsoft_user_id;
  std::optional<std::string> microsoft_user_email;
  bool operator==(const OneDriveCredentials&) const = default;
};
VM_JSON_RECORD(OneDriveCredentials, field("client_id", &Self::client_id), field("tenant", &Self::tenant),
               field("refresh_token", &Self::refresh_token), field("microsoft_user_id", &Self::microsoft_user_id),
               field("microsoft_user_email", &Self::microsoft_user_email))

// One variant per storage kind, in the order (and with the texts) of RemoteStorageType:
// {"Aws": {...}}, {"GoogleDrive": {...}}, ...
struct StorageCredentials {
  // The alternatives stand in the order of RemoteStorageType. A default-constructed value holds an
  // empty S3Credentials, so it already counts as Aws and not as "unset".
  std::variant<S3Credentials, GoogleDriveCredentials, LocalFilesystemConfig, SftpCredentials, OneDriveCredentials>
      value;

  // Works without a lookup because the two orders agree: SftpCredentials is alternative 3 and Sftp
  // is enumerator 3. Reordering either side would compile and return the wrong kind. A variant
  // left valueless by an exception has an index that matches no enumerator.
  RemoteStorageType type() const { return static_cast<RemoteStorageType>(value.index()); }
  bool operator==(const StorageCredentials&) const = default;
};
// These tags name no members, so they follow the variant's alternatives by position. Moving one
// would file a storage's credentials under another's tag.
VM_JSON_EXTERNALLY_TAGGED(StorageCredentials, newtype("Aws"), newtype("GoogleDrive"), newtype("LocalFilesystem"),
                          newtype("Sftp"), newtype("OneDrive"))

// ---- requests

struct CreateRemoteStorageRequest {
  std::string name;
  // Take this from StorageCredentials::type() of the plaintext that was encrypted into `config`.
  // Nothing here links the two, and a forgotten assignment declares the storage as Aws.
  RemoteStorageType storage_type = RemoteStorageType::Aws;
  Base64EncryptedData config;
  bool operator==(const CreateRemoteStorageRequest&) const = default;
};
VM_JSON_RECORD(CreateRemoteStorageRequest, field("name", &Self::name), field("storage_type", &Self::storage_type),
               field("config", &Self::config))

struct GetRemoteStorageRequest {
  Uuid id;
  bool operator==(const GetRemoteStorageRequest&) const = default;
};
VM_JSON_RECORD(GetRemoteStorageRequest, field("id", &Self::id))

struct ReauthRemoteStorageRequest {
  Uuid id;
  // A full replacement of the encrypted credentials, so the members that didn't change have to be
  // encrypted along with the new token. The request has no storage type, so the new plaintext
  // should be of the same kind as before.
  Base64EncryptedData config;
  bool operator==(const ReauthRemoteStorageRequest&) const = default;
};
VM_JSON_RECORD(ReauthRemoteStorageRequest, field("id", &Self::id), field("config", &Self::config))

struct UpdateRemoteStorageStatusRequest {
  Uuid id;
  // Active by default, so reporting an expired sign-in takes an explicit AuthTokenExpired.
  RemoteStorageStatus status = RemoteStorageStatus::Active;
  bool operator==(const UpdateRemoteStorageStatusRequest&) const = default;
};
VM_JSON_RECORD(UpdateRemoteStorageStatusRequest, field("id", &Self::id), field("status", &Self::status))

// ---- replies

struct RemoteStorageEntity {
  Uuid id;
  Uuid user_id;
  std::string name;
  RemoteStorageType storage_type = RemoteStorageType::Aws;
  // Still encrypted after reading. `storage_type` tells the kind before decryption; the tag inside
  // the plaintext tells it again afterwards.
  Base64EncryptedData config;
  DateTime created_at;
  DateTime updated_at;
  bool operator==(const RemoteStorageEntity&) const = default;
};
VM_JSON_RECORD(RemoteStorageEntity, field("id", &Self::id), field("user_id", &Self::user_id),
               field("name", &Self::name), field("storage_type", &Self::storage_type), field("config", &Self::config),
               field("created_at", &Self::created_at), field("updated_at", &Self::updated_at))

struct GetRemoteStorageResponse {
  RemoteStorageEntity storage;
  bool operator==(const GetRemoteStorageResponse&) const = default;
};
VM_JSON_RECORD(GetRemoteStorageResponse, field("storage", &Self::storage))

struct UpdateRemoteStorageStatusResponse {
  // Starts as false, so a value that was not filled from a reply doesn't pass for success.
  bool success = false;
  bool operator==(const UpdateRemoteStorageStatusResponse&) const = default;
};
VM_JSON_RECORD(UpdateRemoteStorageStatusResponse, field("success", &Self::success))

struct RemoteStorageSummary {
  // The list form leaves out `config` but has `status`, which the full entity lacks. Code that
  // needs the credentials has to fetch the storage by this id.
  Uuid id;
  std::string name;
  RemoteStorageType storage_type = RemoteStorageType::Aws;
  RemoteStorageStatus status = RemoteStorageStatus::Active;
  DateTime created_at;
  bool operator==(const RemoteStorageSummary&) const = default;
};
VM_JSON_RECORD(RemoteStorageSummary, field("id", &Self::id), field("name", &Self::name),
               field("storage_type", &Self::storage_type), field("status", &Self::status),
               field("created_at", &Self::created_at))

struct CreateRemoteStorageResponse {
  // The id under which the storage can then be fetched, given a new config or have its status
  // changed.
  Uuid id;
  bool operator==(const CreateRemoteStorageResponse&) const = default;
};
VM_JSON_RECORD(CreateRemoteStorageResponse, field("id", &Self::id))

struct ReauthRemoteStorageResponse {
  bool success = false;
  bool operator==(const ReauthRemoteStorageResponse&) const = default;
};
VM_JSON_RECORD(ReauthRemoteStorageResponse, field("success", &Self::success))

struct ListRemoteStoragesResponse {
  std::vector<RemoteStorageSummary> list;
  bool operator==(const ListRemoteStoragesResponse&) const = default;
};
VM_JSON_RECORD(ListRemoteStoragesResponse, field("list", &Self::list))

// Compiled once, in remote_storage.cpp.
#define VM_API_REMOTE_STORAGE_CODECS                                                                    \
  RemoteStorageType, RemoteStorageStatus, S3Credentials, GoogleDriveCredentials, LocalFilesystemConfig, \
      SftpAuthConfig, SftpHostKeyPolicy, SftpCredentials, OneDriveCredentials, StorageCredentials,      \
      CreateRemoteStorageRequest, GetRemoteStorageRequest, ReauthRemoteStorageRequest,                  \
      UpdateRemoteStorageStatusRequest, RemoteStorageEntity, GetRemoteStorageResponse,                  \
      UpdateRemoteStorageStatusResponse, RemoteStorageSummary, CreateRemoteStorageResponse,             \
      ReauthRemoteStorageResponse, ListRemoteStoragesResponse
VM_JSON_COMPILED(VM_API_REMOTE_STORAGE_CODECS)

}  // namespace vm::api
