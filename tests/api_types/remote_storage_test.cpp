// Storage credentials and storage records.
#include "api_types/remote_storage.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Checks how storage credentials and the records around them are turned into JSON and read back.
// Credentials are written as an object with a single key naming the kind, and the fields of that
// kind lie inside it. The first test covers the credential kinds and the SFTP login and host key
// choices, then feeds malformed variants to the reader. The second covers the storage records,
// where the configuration appears only in sealed form next to a readable storage type. Both
// compare exact text, so key order and error wording are part of what must be kept.
TEST(Records, StorageCredentialsOfEveryKind) {
  // The key is Aws although the C++ type is S3Credentials; renaming the type must not alter the
  // key. The secret is written out in full, so this JSON must be kept out of logs.
  golden(StorageCredentials{S3Credentials{"AKIA", SecretText("s3cr3t"), "eu-west-1", "bucket"}},
         R"({"Aws":{"access_key":"AKIA","secret":"s3cr3t","region":"eu-west-1","bucket":"bucket"}})");
  // The missing user id is written as null, while the e-mail beside it is a plain string, so the
  // two optional fields are independent.
  golden(StorageCredentials{GoogleDriveCredentials{"cid", SecretText("cs"), SecretText("rt"), "root", std::nullopt,
                                                   "g@x"}},
         R"({"GoogleDrive":{"client_id":"cid","client_secret":"cs","refresh_token":"rt","root_folder_id":"root",)"
         R"("google_user_id":null,"google_user_email":"g@x"}})");
  golden(StorageCredentials{LocalFilesystemConfig{"/srv/backup"}},
         R"({"LocalFilesystem":{"root_path":"/srv/backup"}})");
  // The second slot is the password, left empty because the kind is PrivateKey. The pem text ends
  // in a real line break, which the raw string below expects as a backslash followed by n.
  SftpAuthConfig key{SftpAuthConfig::Kind::PrivateKey, {}, SecretText("-----BEGIN\n"), std::nullopt};
  golden(StorageCredentials{SftpCredentials{"h", 2222, "u", key, "/r", SftpHostKeyPolicy::Strict, "SHA256:abc"}},
         R"({"Sftp":{"host":"h","port":2222,"username":"u","auth":{"PrivateKey":{"private_key_pem":"-----BEGIN\n",)"
         R"("passphrase":null}},"remote_root_path":"/r","host_key_policy":"Strict","known_host_key":"SHA256:abc"}})");
  // Only the fields of the chosen kind are written, so the empty key and passphrase slots leave no
  // trace in the JSON.
  golden(SftpAuthConfig{SftpAuthConfig::Kind::Password, SecretText("pw"), {}, {}}, R"({"Password":{"password":"pw"}})");
  golden(StorageCredentials{OneDriveCredentials{"app", "common", SecretText("rt"), "sub", std::nullopt}},
         R"({"OneDrive":{"client_id":"app","tenant":"common","refresh_token":"rt","microsoft_user_id":"sub",)"
         R"("microsoft_user_email":null}})");
  // The type follows from which credential struct is held; no separate type is passed in that
  // could disagree with it.
  EXPECT_EQ(StorageCredentials{LocalFilesystemConfig{"/x"}}.type(), RemoteStorageType::LocalFilesystem);

  // The port is pasted in as raw text, so a row can supply a number, a fraction or a quoted
  // string. The rest argument must start with its own comma, because it follows the last fixed
  // field, and the two closing braces are added here. Passing an empty rest drops the host key
  // policy.
  auto sftp = [](std::string_view port, std::string_view rest = R"(,"host_key_policy":"Strict")") {
    return R"({"Sftp":{"host":"h","port":)" + std::string(port) +
           R"(,"username":"u","auth":{"Password":{"password":"p"}},"remote_root_path":"/")" + std::string(rest) + "}}";
  };
  // Ports 0 and 65535 are both accepted and 65536 is the first one refused, so the reader checks
  // only the 16-bit range. The known host key and the passphrase may be missing, but the host key
  // policy may not. Whitespace after the document is fine, other text is not. An unknown field is
  // skipped, as shown by the row that gets past x and then fails on the repeated root_path.
  // Variant names are case-sensitive.
  examples({
      {as<StorageCredentials>(), sftp("22", ""), "missing field `host_key_policy`"},
      {as<StorageCredentials>(), sftp("22", R"(,"host_key_policy":"Strict","known_host_key":null)"), "ok"},
      {as<StorageCredentials>(), sftp("65535"), "ok"},
      {as<StorageCredentials>(), sftp("0"), "ok"},
      {as<StorageCredentials>(), sftp("65536"), "invalid value: integer `65536`, expected u16"},
      {as<StorageCredentials>(), sftp("-1"), "invalid value: integer `-1`, expected u16"},
      {as<StorageCredentials>(), sftp("22.5"), "invalid type: floating point `22.5`, expected u16"},
      {as<StorageCredentials>(), sftp("\"22\""), "invalid type: string \"22\", expected u16"},
      {as<StorageCredentials>(), sftp("22", R"(,"host_key_policy":{"Strict":null})"), "ok"},
      {as<StorageCredentials>(), sftp("22", R"(,"host_key_policy":"strict")"),
       "unknown variant `strict`, expected `Strict` or `TrustOnFirstUse`"},
      {as<StorageCredentials>(), R"({"aws":{}})",
       "unknown variant `aws`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, `OneDrive`"},
      {as<StorageCredentials>(), R"("Aws")", "invalid type: unit variant, expected newtype variant"},
      {as<StorageCredentials>(), "{\"LocalFilesystem\":{\"root_path\":\"/\"}} \n\t", "ok"},
      {as<StorageCredentials>(), "{\"LocalFilesystem\":{\"root_path\":\"/\"}} x", "trailing characters"},
      {as<StorageCredentials>(), R"({"LocalFilesystem":{"root_path":"/"},"Aws":{}})", "expected value"},
      {as<StorageCredentials>(), R"({"LocalFilesystem":{"x":1,"root_path":"/","root_path":"/"}})",
       "duplicate field `root_path`"},
      {as<StorageCredentials>(), R"({"LocalFilesystem":[]})",
       "invalid length 0, expected struct LocalFilesystemConfig with 1 element"},
      {as<SftpAuthConfig>(), R"({"PrivateKey":{"private_key_pem":"k"}})", "ok"},
      {as<SftpAuthConfig>(), R"({"Password":{}})", "missing field `password`"},
      {as<SftpAuthConfig>(), R"({"PrivateKey":["k"]})",
       "invalid length 1, expected struct variant SftpAuthConfig::PrivateKey with 2 elements"},
      {as<SftpAuthConfig>(), R"({"Token":{}})", "unknown variant `Token`, expected `Password` or `PrivateKey`"},
  });
  // The object form with null is accepted on input, but writing gives the short string again, so a
  // round trip normalises the text instead of preserving it.
  auto tofu = json::from_json_bytes<SftpHostKeyPolicy>(R"({"TrustOnFirstUse":null})");
  // Stops the test on a failed parse, since the next line dereferences the result.
  ASSERT_TRUE(tofu);
  EXPECT_EQ(json::to_json(*tofu), R"("TrustOnFirstUse")");
}

// The storage type stands outside the sealed configuration, so a record can be listed and sorted
// by kind without opening it.
TEST(Records, RemoteStorageRecords) {
  golden(CreateRemoteStorageRequest{"My bucket", RemoteStorageType::Aws, kSealed},
         "{\"name\":\"My bucket\",\"storage_type\":\"Aws\",\"config\":" SEALED_JSON "}");
  golden(GetRemoteStorageRequest{kA}, "{\"id\":" A_JSON "}");
  golden(ReauthRemoteStorageRequest{kA, kSealed}, "{\"id\":" A_JSON ",\"config\":" SEALED_JSON "}");
  golden(UpdateRemoteStorageStatusRequest{kA, RemoteStorageStatus::AuthTokenExpired},
         "{\"id\":" A_JSON ",\"status\":\"AuthTokenExpired\"}");
  // The entity has no status field, unlike the summary used in the list response below. Distinct
  // ids and distinct timestamps make a swapped pair visible.
  RemoteStorageEntity e{kA, kB, "n", RemoteStorageType::GoogleDrive, kSealed, kT, kT2};
  std::string ej = "{\"id\":" A_JSON ",\"user_id\":" B_JSON
                   ",\"name\":\"n\",\"storage_type\":\"GoogleDrive\",\"config\":" SEALED_JSON ",\"created_at\":" T_JSON
                   ",\"updated_at\":" T2_JSON "}";
  golden(GetRemoteStorageResponse{e}, "{\"storage\":" + ej + "}");
  golden(UpdateRemoteStorageStatusResponse{true}, R"({"success":true})");
  golden(ReauthRemoteStorageResponse{false}, R"({"success":false})");
  golden(CreateRemoteStorageResponse{kB}, "{\"id\":" B_JSON "}");
  golden(ListRemoteStoragesResponse{{RemoteStorageSummary{kA, "n", RemoteStorageType::OneDrive,
                                                          RemoteStorageStatus::Active, kT}}},
         "{\"list\":[{\"id\":" A_JSON
         ",\"name\":\"n\",\"storage_type\":\"OneDrive\",\"status\":\"Active\",\"created_at\":" T_JSON "}]}");
  // Cuts the sample just before the comma of updated_at, which leaves an object without its
  // closing brace. This works because updated_at is the last field; a field added after it would
  // be cut off too.
  std::string no_updated = ej.substr(0, ej.find(",\"updated_at\""));
  // The first row adds a status key that the entity lacks and still succeeds, so extra keys are
  // ignored. A null is not a substitute for a required timestamp or list. For a status in object
  // form, the value must be null; even an empty object is refused.
  examples({
      {as<RemoteStorageEntity>(), no_updated + ",\"status\":\"Active\",\"updated_at\":" T_JSON "}", "ok"},
      {as<RemoteStorageEntity>(), no_updated + "}", "missing field `updated_at`"},
      {as<RemoteStorageEntity>(), no_updated + ",\"updated_at\":null}",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {as<RemoteStorageType>(), R"("S3")",
       "unknown variant `S3`, expected one of `Aws`, `GoogleDrive`, `LocalFilesystem`, `Sftp`, `OneDrive`"},
      {as<RemoteStorageStatus>(), R"({"Active":{}})", "invalid type: map, expected unit"},
      {as<UpdateRemoteStorageStatusResponse>(), "{}", "missing field `success`"},
      {as<ListRemoteStoragesResponse>(), R"({"list":null})", "invalid type: null, expected a sequence"},
  });
}

}  // namespace
}  // namespace vm::api
