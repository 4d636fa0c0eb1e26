// Every record: its compact JSON (key order, nulls, forms of the values) pinned by a golden
// string that also reads back to the same value; then each record's edge cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api_types/auth.h"
#include "api_types/backup.h"
#include "api_types/backup_config.h"
#include "api_types/backup_job.h"
#include "api_types/common.h"
#include "api_types/dashboard.h"
#include "api_types/gc.h"
#include "api_types/local_device.h"
#include "api_types/policy.h"
#include "api_types/providers.h"
#include "api_types/remote_file_version.h"
#include "api_types/remote_storage.h"
#include "api_types/restore.h"
#include "api_types/restore_job.h"
#include "api_types/scheduler.h"
#include "api_types/user.h"

namespace vm::api {
namespace {

// Two clearly different ids, so that swapped id fields change the golden text. BackupConfig below,
// for example, takes kA, kB, kA, kB for its id, user, storage and device. The dereference needs
// the literal to be a valid UUID; it runs during static initialisation, before a test could report
// a failure.
const Uuid kA = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");
const Uuid kB = *Uuid::parse("00000000-0000-0000-0000-0000000000b2");
// A time on a whole second, which must print without a fraction. Together with kT2 it covers both
// printed forms.
const DateTime kT = DateTime::from_unix(1714550400);                 // 2024-05-01T08:00:00Z
// The second argument is in nanoseconds: 500,000,000 prints as .500, three digits and not nine.
// Records with two times use kT and kT2 in turn, so mixing up the fields shows.
const DateTime kT2 = DateTime::from_unix(1714550400, 500'000'000);  // half a second later
// The JSON forms are macros, not constants, because adjacent string literals are joined at compile
// time and a variable could not take part in that. The quotes belong to the text. Leave a space on
// both sides of a macro between literals, or C++ reads it as a literal suffix. From here on these
// short names are replaced everywhere in the file, which rules out T as a template parameter.
#define A "\"0190f0c2-7a3b-7c4d-8e5f-0123456789ab\""
#define B "\"00000000-0000-0000-0000-0000000000b2\""
#define T "\"2024-05-01T08:00:00Z\""
#define T2 "\"2024-05-01T08:00:00.500Z\""

// A sealed value shared by the records that carry one. SEALED must stay its exact JSON form, keys
// in this order, because it is pasted into larger golden texts. Its two binary parts are strings
// here, while ByteString fields elsewhere are written as arrays of numbers.
const Base64EncryptedData kSealed{"AAECAwQFBgcICQoL", "3q2+7w==", EncryptionAlgorithm::Aes256Gcm};
#define SEALED "{\"nonce\":\"AAECAwQFBgcICQoL\",\"ciphertext\":\"3q2+7w==\",\"algorithm\":\"Aes256Gcm\"}"

// Checks both directions for one record. Rec is deduced from the argument, so the text is read
// back as exactly the type that was written, which matters for wrappers that share one JSON form.
// It needs an equality operator on the record.
template <class Rec>
void golden(const Rec& value, std::string_view text) {
  // Compares whole strings, so key order, spacing and the choice between null and an omitted key
  // all count. A mismatch is recorded and the reading half still runs.
  EXPECT_EQ(json::to_json(value), text);
  auto back = json::from_json_bytes<Rec>(text);
  // Must stop here on failure, because the next line dereferences the result. ASSERT returns from
  // golden alone, so the calling test goes on to its next record. The error text is built just
  // when the check fails.
  ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
  // Catches a field that is written but not read, which the text comparison cannot see. Such a
  // loss shows up only if the sample value differs from the field's default, so choose samples
  // accordingly.
  EXPECT_TRUE(*back == value) << text;
}

// "ok", or the error's message without its position (the conformance table pins those).
template <class Rec>
std::string read(std::string_view text) {
  // The result holds either a record or an error. The record is dropped, so an ok row proves that
  // the text is accepted and says nothing about the values read.
  auto r = json::from_json_bytes<Rec>(text);
  return r ? "ok" : r.error().message();
}

// One table row. The reader is stored as a function from text to outcome, which hides the record
// type and lets rows for different records stand in the same table.
struct Example {
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};
// Turns a record type into a value that fits Example. The type is fixed when the row is built, and
// the lambda captures nothing, so the stored function has no lifetime to care about.
template <class Rec>
std::function<std::string(std::string_view)> as() {
  return [](std::string_view s) { return read<Rec>(s); };
}
// Uses EXPECT so that one bad row does not hide the rows after it, and prints the input because
// the rows share a single source line.
void examples(const std::vector<Example>& list) {
  for (const auto& e : list) EXPECT_EQ(e.read(e.input), e.expected) << e.input;
}

// Covers sign-up, login, token and key records. Secrets are written in clear in this JSON, since
// the receiver needs them; a text type that masked itself during writing would fail these golden
// checks.
TEST(Records, AccountAndKeyRecords) {
  // The password contains quotation marks, so it passes through string escaping like ordinary
  // text: pw "1" becomes pw \"1\" in the JSON and must come back without the backslashes.
  golden(UserCreateRequest{"Ann", "ann@example.org", SecretText("pw \"1\"")},
         R"({"name":"Ann","email":"ann@example.org","password":"pw \"1\""})");
  golden(UserCreateResponse{kA, "Ann", "ann@example.org", true},
         "{\"id\":" A ",\"name\":\"Ann\",\"email\":\"ann@example.org\",\"email_verified\":true}");
  golden(LoginRequest{"ann@example.org", SecretText("pw")}, R"({"email":"ann@example.org","password":"pw"})");
  // The role prints as SUPER_ADMIN, not under its C++ name. SuperAdmin is also a better sample
  // than User, because User is what the reader fills in when the key is absent.
  golden(LoginResponse{SecretText("at"), SecretText("rt"), kA, "Ann", "a@b", UserRole::SuperAdmin, true},
         "{\"access_token\":\"at\",\"refresh_token\":\"rt\",\"user_id\":" A
         ",\"name\":\"Ann\",\"email\":\"a@b\",\"role\":\"SUPER_ADMIN\",\"encryption_setup_required\":true}");
  golden(Tokens{SecretText("at"), SecretText("rt")}, R"({"access_token":"at","refresh_token":"rt"})");
  golden(RefreshTokenRequest{SecretText("rt")}, R"({"refresh_token":"rt"})");
  golden(VerifyEmailRequest{"a@b", "123456"}, R"({"email":"a@b","code":"123456"})");
  golden(VerifyEmailResponse{"done", false}, R"({"message":"done","verified":false})");
  golden(ResendVerificationRequest{"a@b"}, R"({"email":"a@b"})");
  golden(ResendVerificationResponse{""}, R"({"message":""})");
  golden(GetEncryptedDekRequest{KeyType::Password}, R"({"key_type":"Password"})");
  // The sealed key nests as an object of its own, while the key type is a bare string.
  golden(StoreEncryptedDekRequest{KeyType::Recovery, kSealed, "recovery"},
         "{\"key_type\":\"Recovery\",\"encrypted_key\":" SEALED ",\"salt\":\"recovery\"}");
  golden(GetEncryptedDekResponse{kSealed, ""}, "{\"encrypted_key\":" SEALED ",\"salt\":\"\"}");
  golden(StoreEncryptedDekResponse{kA}, "{\"id\":" A "}");
  // The name for display is in small letters, unlike the JSON form Recovery pinned above. The two
  // must not be used for each other.
  EXPECT_EQ(display_name(KeyType::Recovery), "recovery");

  // Holds what a login reply needs except the role, and lacks the closing brace, so that a row can
  // append one more key and then close the object.
  std::string login = "{\"access_token\":\"a\",\"refresh_token\":\"r\",\"user_id\":" A
                      ",\"name\":\"n\",\"email\":\"e\",\"encryption_setup_required\":false";
  // A reply without a role must still read, and the result has to be the ordinary user. Any other
  // default would grant rights that the reply did not state.
  auto no_role = json::from_json_bytes<LoginResponse>(login + "}");
  ASSERT_TRUE(no_role);
  EXPECT_EQ(no_role->role, UserRole::User);
  // The default for role covers an absent key, not a null one: null gives "expected value".
  // Unknown keys such as id_token are skipped with whatever is nested in them. An array is
  // accepted in place of an object, with elements taken in field order, so swapping message and
  // verified is a type error. The nonce row shows that this layer does not check base64.
  examples({
      {as<LoginResponse>(), login + ",\"role\":\"ADMIN\"}", "unknown variant `ADMIN`, expected `USER` or `SUPER_ADMIN`"},
      {as<LoginResponse>(), login + ",\"role\":\"super_admin\"}",
       "unknown variant `super_admin`, expected `USER` or `SUPER_ADMIN`"},
      {as<LoginResponse>(), login + ",\"role\":null}", "expected value"},
      {as<LoginResponse>(), login + ",\"access_token\":\"a\"}", "duplicate field `access_token`"},
      {as<LoginResponse>(), login + ",\"id_token\":{\"x\":[1]}}", "ok"},
      {as<Tokens>(), R"({"access_token":"a"})", "missing field `refresh_token`"},
      {as<UserCreateResponse>(), "{\"id\":" A ",\"name\":\"n\",\"email\":\"e\",\"created_at\":1}",
       "missing field `email_verified`"},
      {as<VerifyEmailResponse>(), R"(["m",true])", "ok"},
      {as<VerifyEmailResponse>(), R"([true,"m"])", "invalid type: boolean `true`, expected a string"},
      {as<VerifyEmailResponse>(), R"(["m"])", "invalid length 1, expected struct VerifyEmailResponse with 2 elements"},
      {as<GetEncryptedDekResponse>(), R"({"encrypted_key":"x","salt":"s"})",
       "invalid type: string \"x\", expected struct Base64EncryptedData"},
      {as<GetEncryptedDekResponse>(), "{\"encrypted_key\":" SEALED ",\"salt\":null}",
       "invalid type: null, expected a string"},
      {as<Base64EncryptedData>(), R"({"nonce":"not base64!","ciphertext":"","algorithm":{"Aes256Gcm":null}})", "ok"},
      {as<Base64EncryptedData>(), R"({"nonce":"","ciphertext":"","algorithm":"aes256gcm"})",
       "unknown variant `aes256gcm`, expected `Aes256Gcm`"},
      {as<Base64EncryptedData>(), R"(["n","c"])", "invalid length 2, expected struct Base64EncryptedData with 3 elements"},
  });
}

// Device replies share one set of fields, so a single text serves several types. The rows then
// check that an error names the type being read and not the shared part.
TEST(Records, DeviceRecords) {
  golden(CreateLocalDeviceRequest{"machine-1", std::nullopt, "linux"},
         R"({"physical_device_id":"machine-1","display_name":null,"platform":"linux"})");
  golden(ListDevicesByPlatformRequest{"linux"}, R"({"platform":"linux"})");
  golden(GetLocalDeviceRequest{"machine-1"}, R"({"physical_device_id":"machine-1"})");
  DeviceSummary d{kA, "machine-1", "Desk", "linux", kT};
  // Ends before the closing brace. GetOrCreateLocalDeviceResponse appends ,"was_created":true} to
  // the same text, which pins that the device's keys lie beside was_created and not under a key of
  // their own.
  std::string dj = "{\"id\":" A ",\"physical_device_id\":\"machine-1\",\"display_name\":\"Desk\",\"platform\":\"linux\",\"created_at\":" T;
  golden(d, dj + "}");
  golden(CreateLocalDeviceResponse{d}, dj + "}");
  golden(GetLocalDeviceByPhysicalIdResponse{d}, dj + "}");
  golden(GetOrCreateLocalDeviceResponse{d, true}, dj + ",\"was_created\":true}");
  // Because the shared text is open, each device in the list needs its own brace: the first is
  // followed by }, and the second by }]} to close the list and the object too.
  golden(ListAllDevicesResponse{{d, d}}, "{\"devices\":[" + dj + "}," + dj + "}]}");
  golden(ListDevicesByPlatformResponse{{}}, R"({"devices":[]})");
  // An empty list is written as [] and null is refused in its place. The number 1 does not pass as
  // true. The four-element array lacks created_at at index 4, hence "invalid length 4" against 5
  // fields.
  examples({
      {as<ListDevicesByPlatformResponse>(), R"({"devices":null})", "invalid type: null, expected a sequence"},
      {as<GetOrCreateLocalDeviceResponse>(), dj + "}", "missing field `was_created`"},
      {as<GetOrCreateLocalDeviceResponse>(), dj + ",\"was_created\":1}", "invalid type: integer `1`, expected a boolean"},
      {as<CreateLocalDeviceResponse>(), "[" A ",\"m\",null,\"p\"]",
       "invalid length 4, expected struct CreateLocalDeviceResponse with 5 elements"},
      {as<GetLocalDeviceByPhysicalIdResponse>(), "7", "invalid type: integer `7`, expected struct GetLocalDeviceByPhysicalIdResponse"},
  });
}

// Covers the five storage kinds. The credentials are one object whose single key names the kind,
// so that key decides how the inner object is read.
TEST(Records, StorageCredentialsOfEveryKind) {
  golden(StorageCredentials{S3Credentials{"AKIA", SecretText("s3cr3t"), "eu-west-1", "bucket"}},
         R"({"Aws":{"access_key":"AKIA","secret":"s3cr3t","region":"eu-west-1","bucket":"bucket"}})");
  // An absent user id is written as null instead of being left out, so the set of keys stays the
  // same whether the account details are known or not.
  golden(StorageCredentials{GoogleDriveCredentials{"cid", SecretText("cs"), SecretText("rt"), "root", std::nullopt, "g@x"}},
         R"({"GoogleDrive":{"client_id":"cid","client_secret":"cs","refresh_token":"rt","root_folder_id":"root",)"
         R"("google_user_id":null,"google_user_email":"g@x"}})");
  golden(StorageCredentials{LocalFilesystemConfig{"/srv/backup"}}, R"({"LocalFilesystem":{"root_path":"/srv/backup"}})");
  // Password is left empty because the kind is PrivateKey. Writing goes by the kind, so the
  // expected text has the PEM and the passphrase but no password key.
  SftpAuthConfig key{SftpAuthConfig::Kind::PrivateKey, {}, SecretText("-----BEGIN\n"), std::nullopt};
  // Two tagged values are nested here: Sftp around the whole and PrivateKey around the login data.
  // The line break in the PEM is one character in C++ and must appear as the two characters \n in
  // the JSON.
  golden(StorageCredentials{SftpCredentials{"h", 2222, "u", key, "/r", SftpHostKeyPolicy::Strict, "SHA256:abc"}},
         R"({"Sftp":{"host":"h","port":2222,"username":"u","auth":{"PrivateKey":{"private_key_pem":"-----BEGIN\n",)"
         R"("passphrase":null}},"remote_root_path":"/r","host_key_policy":"Strict","known_host_key":"SHA256:abc"}})");
  // The other login kind gives an object with just its password; the PEM and the passphrase are
  // not written, not even as null.
  golden(SftpAuthConfig{SftpAuthConfig::Kind::Password, SecretText("pw"), {}, {}}, R"({"Password":{"password":"pw"}})");
  golden(StorageCredentials{OneDriveCredentials{"app", "common", SecretText("rt"), "sub", std::nullopt}},
         R"({"OneDrive":{"client_id":"app","tenant":"common","refresh_token":"rt","microsoft_user_id":"sub",)"
         R"("microsoft_user_email":null}})");
  // The kind is derived from the credentials held, so a caller need not keep a separate type value
  // in step with them.
  EXPECT_EQ(StorageCredentials{LocalFilesystemConfig{"/x"}}.type(), RemoteStorageType::LocalFilesystem);

  // Builds an SFTP text around one port and one tail. The port is raw JSON, not a number, which
  // lets rows pass -1, 22.5 or a quoted "22". The default tail supplies the host key policy;
  // passing an empty tail removes it. Both views are copied into strings so that + can join them.
  auto sftp = [](std::string_view port, std::string_view rest = R"(,"host_key_policy":"Strict")") {
    return R"({"Sftp":{"host":"h","port":)" + std::string(port) +
           R"(,"username":"u","auth":{"Password":{"password":"p"}},"remote_root_path":"/")" + std::string(rest) + "}}";
  };
  // The port takes 0 to 65535: 65536 and -1 are values out of range, whereas 22.5 and "22" are of
  // the wrong type. A tagged object must have exactly one key, so a second one gives "expected
  // value". A missing passphrase is fine in an object, but the array form needs its place filled:
  // one element fails with length 1.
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
  // A variant without data may also come as an object with a null value. Writing it again gives
  // the plain string, so the longer form is accepted but not kept.
  auto tofu = json::from_json_bytes<SftpHostKeyPolicy>(R"({"TrustOnFirstUse":null})");
  ASSERT_TRUE(tofu);
  EXPECT_EQ(json::to_json(*tofu), R"("TrustOnFirstUse")");
}

// Storage records carry their credentials only in sealed form, so this test deals with kSealed and
// not with the credential types of the previous one.
TEST(Records, RemoteStorageRecords) {
  golden(CreateRemoteStorageRequest{"My bucket", RemoteStorageType::Aws, kSealed},
         "{\"name\":\"My bucket\",\"storage_type\":\"Aws\",\"config\":" SEALED "}");
  golden(GetRemoteStorageRequest{kA}, "{\"id\":" A "}");
  golden(ReauthRemoteStorageRequest{kA, kSealed}, "{\"id\":" A ",\"config\":" SEALED "}");
  // Uses a status other than Active so that the golden text shows the variant's full spelling.
  golden(UpdateRemoteStorageStatusRequest{kA, RemoteStorageStatus::AuthTokenExpired},
         "{\"id\":" A ",\"status\":\"AuthTokenExpired\"}");
  // The ids and the times are different pairs, so exchanging id with user_id, or created_at with
  // updated_at, would change the text.
  RemoteStorageEntity e{kA, kB, "n", RemoteStorageType::GoogleDrive, kSealed, kT, kT2};
  std::string ej = "{\"id\":" A ",\"user_id\":" B ",\"name\":\"n\",\"storage_type\":\"GoogleDrive\",\"config\":" SEALED
                   ",\"created_at\":" T ",\"updated_at\":" T2 "}";
  // The entity sits under the key storage here, unlike the device replies, whose fields lie
  // directly in the reply.
  golden(GetRemoteStorageResponse{e}, "{\"storage\":" + ej + "}");
  golden(UpdateRemoteStorageStatusResponse{true}, R"({"success":true})");
  golden(ReauthRemoteStorageResponse{false}, R"({"success":false})");
  golden(CreateRemoteStorageResponse{kB}, "{\"id\":" B "}");
  golden(ListRemoteStoragesResponse{{RemoteStorageSummary{kA, "n", RemoteStorageType::OneDrive,
                                                          RemoteStorageStatus::Active, kT}}},
         "{\"list\":[{\"id\":" A ",\"name\":\"n\",\"storage_type\":\"OneDrive\",\"status\":\"Active\",\"created_at\":" T "}]}");
  // Cuts the text just before ,"updated_at", leaving an object that ends after created_at with no
  // brace. Rows can then leave the key out, set it to null or put another key in front of it.
  std::string no_updated = ej.substr(0, ej.find(",\"updated_at\""));
  // The first row adds a status key that the entity does not write; it is skipped. updated_at is
  // required, so absence and null both fail, with different messages. For a variant without data
  // the value in the object form has to be null: an empty object is refused as a map.
  examples({
      {as<RemoteStorageEntity>(), no_updated + ",\"status\":\"Active\",\"updated_at\":" T "}", "ok"},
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

// Covers writing and reading back complete configurations; texts with absent or surplus parts are
// left to the next test.
TEST(Records, BackupConfigurationRecords) {
  // Parentheses give a count and a value, so this is twelve zeros. Braces would list the elements,
  // as ByteString{0, 1} does further down.
  ByteString nonce(12, 0);
  // The highest byte value in the last place shows that bytes print as unsigned numbers, 255 and
  // not -1, and that none is cut off at the end.
  nonce[11] = 255;
  // The two last fields are both optional bytes but differ on purpose: present and empty is
  // written as [], absent as null. Merging the two cases would lose that difference when reading
  // back.
  golden(CreateBackupConfigRequest{kA, "Docs", kB, {1, 2}, nonce, {9}, CleanupType::days_after_last_backup(30), ByteString{},
                                   std::nullopt},
         "{\"storage_id\":" A ",\"display_name\":\"Docs\",\"local_device_id\":" B
         ",\"encrypted_source_dir\":[1,2],\"source_dir_nonce\":[0,0,0,0,0,0,0,0,0,0,0,255],"
         "\"source_dir_blind_index\":[9],\"cleanup_type\":{\"DaysAfterLastBackup\":30},"
         "\"encrypted_exclusion_config\":[],\"exclusion_config_nonce\":null}");
  golden(GetBackupConfigRequest{kA}, "{\"id\":" A "}");
  golden(UpdateCleanupTypeRequest{kA, CleanupType::no_cleanup()}, "{\"id\":" A ",\"cleanup_type\":\"NoCleanup\"}");
  // 65535 is the largest value of the 16-bit day count. NoCleanup above is a bare string, while
  // this variant carries a number and becomes an object with one key.
  golden(UpdateCleanupTypeResponse{kA, CleanupType::days_after_last_backup(65535)},
         "{\"id\":" A ",\"cleanup_type\":{\"DaysAfterLastBackup\":65535}}");
  // Zero days stays a variant of its own and does not turn into NoCleanup.
  golden(CleanupType::days_after_last_backup(0), R"({"DaysAfterLastBackup":0})");
  golden(RenameBackupConfigRequest{kA, "New"}, "{\"id\":" A ",\"display_name\":\"New\"}");
  golden(ToggleBackupConfigRequest{kA, false}, "{\"id\":" A ",\"is_active\":false}");
  golden(UpdateExclusionConfigRequest{kA, {7}, {8}},
         "{\"id\":" A ",\"encrypted_exclusion_config\":[7],\"exclusion_config_nonce\":[8]}");
  golden(ListBackupConfigWithRemoteStorageRequest{"machine"}, R"({"physical_device_id":"machine"})");
  golden(CreateBackupConfigResponse{kA}, "{\"id\":" A "}");
  golden(ToggleBackupConfigResponse{kA, true}, "{\"id\":" A ",\"is_active\":true}");
  golden(RenameBackupConfigResponse{kA, "n"}, "{\"id\":" A ",\"display_name\":\"n\"}");
  golden(UpdateExclusionConfigResponse{kA}, "{\"id\":" A "}");

  // The type of the value selects the tag: a preset gives Preset, a rule gives Custom and a plain
  // string gives Glob. The rule has a kind field of its own, which ends up inside data and so does
  // not clash with the entry's kind.
  BackupExclusionConfig all{{BackupExclusionEntry{BackupExclusionPreset::OsMetadata},
                             BackupExclusionEntry{BackupExclusionRule{"r1", true, BackupExclusionRuleKind::FileExtension, "tmp"}},
                             BackupExclusionEntry{std::string("**/*.log")}}};
  std::string all_json =
      R"({"entries":[{"kind":"Preset","data":"OsMetadata"},{"kind":"Custom","data":{"id":"r1","enabled":true,)"
      R"("kind":"FileExtension","value":"tmp"}},{"kind":"Glob","data":"**/*.log"}]})";
  golden(all, all_json);

  // Each byte field holds its own number from 1 to 5, so a field written in another's place is
  // visible at once. The values with defaults are set too, which proves that they are really read
  // back.
  BackupConfig config{kA, kB, kA, kB, {1}, {2}, {3}, kT, CleanupType::days_after_last_backup(7), ByteString{4}, ByteString{5}};
  std::string config_json = "{\"id\":" A ",\"user_id\":" B ",\"storage_id\":" A ",\"local_device_id\":" B
                            ",\"encrypted_source_dir\":[1],\"source_dir_nonce\":[2],\"source_dir_blind_index\":[3],"
                            "\"created_at\":" T ",\"cleanup_type\":{\"DaysAfterLastBackup\":7},"
                            "\"encrypted_exclusion_config\":[4],\"exclusion_config_nonce\":[5]}";
  golden(GetBackupConfigResponse{config}, "{\"config\":" + config_json + "}");

  // is_active is false because the reader assumes true when the key is absent; with true here, a
  // reader that ignored the key would still pass. The sample also has no physical device id and no
  // exclusions, which are written as null.
  BackupConfigWithRemoteStorage with{kA, {1}, {2}, kB, "Docs", RemoteStorageType::Sftp, kSealed, kB, std::nullopt, false,
                                     CleanupType::no_cleanup(), std::nullopt, std::nullopt};
  std::string with_json = "{\"storage_id\":" A ",\"encrypted_source_dir\":[1],\"source_dir_nonce\":[2],\"config_id\":" B
                          ",\"display_name\":\"Docs\",\"storage_type\":\"Sftp\",\"config\":" SEALED ",\"local_device_id\":" B
                          ",\"physical_device_id\":null,\"is_active\":false,\"cleanup_type\":\"NoCleanup\","
                          "\"encrypted_exclusion_config\":null,\"exclusion_config_nonce\":null}";
  // with_json is a complete object, so one pair of brackets around it makes the list; the empty
  // list is pinned separately below.
  golden(ListBackupConfigWithRemoteStorageResponse{{with}}, "{\"list\":[" + with_json + "]}");
  golden(ListAllBackupConfigsResponse{{}}, R"({"list":[]})");

  // The decrypted form replaces the two encrypted source fields with source_directory, and the two
  // exclusion fields with one readable object. With no exclusions that object is still written,
  // with an empty list, and not as null.
  golden(DecryptedBackupConfigWithRemoteStorage{kA, "/home/ann", kB, "Docs", RemoteStorageType::Sftp, kSealed, kB, "m", true,
                                                CleanupType::no_cleanup(), BackupExclusionConfig{}},
         "{\"storage_id\":" A ",\"source_directory\":\"/home/ann\",\"config_id\":" B
         ",\"display_name\":\"Docs\",\"storage_type\":\"Sftp\",\"config\":" SEALED ",\"local_device_id\":" B
         ",\"physical_device_id\":\"m\",\"is_active\":true,\"cleanup_type\":\"NoCleanup\",\"exclusion_config\":{\"entries\":[]}}");
  // Puts the three-entry exclusion text into a larger record unchanged, which shows that a nested
  // value is written the same way as a top-level one. A missing creation time appears as null.
  golden(DecryptedBackupConfig{kA, kB, kA, kB, std::nullopt, CleanupType::no_cleanup(), "/src", all},
         "{\"id\":" A ",\"user_id\":" B ",\"storage_id\":" A ",\"local_device_id\":" B
         ",\"created_at\":null,\"cleanup_type\":\"NoCleanup\",\"source_directory\":\"/src\",\"exclusion_config\":" +
             all_json + "}");
}

// Concerns configurations that lack the later fields. Object and array forms are tried separately
// because they differ in which of those may be left out.
TEST(Records, BackupConfigurationReading) {
  // The seven fields that cannot be absent, left open at the end. Empty byte arrays are enough, as
  // the reader does not check the lengths.
  std::string head = "{\"id\":" A ",\"user_id\":" A ",\"storage_id\":" A ",\"local_device_id\":" A
                     ",\"encrypted_source_dir\":[],\"source_dir_nonce\":[],\"source_dir_blind_index\":[]";
  // Closing the object right away leaves the cleanup rule, the creation time and both exclusion
  // fields unset. It must read, with no cleanup as the result, so that a configuration without a
  // rule does not start deleting.
  auto bare = json::from_json_bytes<BackupConfig>(head + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cleanup_type, CleanupType::no_cleanup());
  EXPECT_FALSE(bare->created_at || bare->encrypted_exclusion_config || bare->exclusion_config_nonce);
  // The same seven values as array elements, without the closing bracket. The next element to
  // append is the creation time at index 7.
  std::string arr = "[" A "," A "," A "," A ",[],[],[]";
  // Seven elements for the joined record, ending with the sealed credentials. The remaining six
  // fields have defaults, so a bracket may follow directly.
  std::string with_head = "[" A ",[],[]," A ",\"n\",\"Aws\"," SEALED;
  auto short_with = json::from_json_bytes<BackupConfigWithRemoteStorage>(with_head + "]");
  ASSERT_TRUE(short_with);
  // An unstated is_active means active, the opposite of a plain bool's false, so the reader has to
  // set this default explicitly.
  EXPECT_TRUE(short_with->is_active);
  EXPECT_EQ(short_with->cleanup_type, CleanupType::no_cleanup());
  // A default applies to an absent value and not to null: a null cleanup_type or is_active fails.
  // In array form BackupConfig needs created_at in its place even if null, so seven elements fail
  // and eight pass. Seven plus four fill all 11 fields, and one more element gives "trailing
  // characters". A repeated key is refused even if the first value was null.
  examples({
      {as<BackupConfig>(), head + ",\"cleanup_type\":null}", "expected value"},
      {as<BackupConfig>(), head + ",\"created_at\":null}", "ok"},
      {as<BackupConfig>(), head + ",\"created_at\":null,\"created_at\":" T "}", "duplicate field `created_at`"},
      {as<BackupConfig>(), head + ",\"display_name\":{\"nested\":[1]}}", "ok"},
      {as<BackupConfig>(), head + ",\"encrypted_exclusion_config\":\"AAE=\"}",
       "invalid type: string \"AAE=\", expected a sequence"},
      {as<BackupConfig>(), arr + ",null]", "ok"},
      {as<BackupConfig>(), arr + "]", "invalid length 7, expected struct BackupConfig with 11 elements"},
      {as<BackupConfig>(), arr + ",null,\"NoCleanup\",null,null,1]", "trailing characters"},
      {as<BackupConfigWithRemoteStorage>(), "[" A ",[],[]," A ",\"n\",\"Aws\"]",
       "invalid length 6, expected struct BackupConfigWithRemoteStorage with 13 elements"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,null]", "invalid type: null, expected a boolean"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,true,\"NoCleanup\",null,null,1]", "trailing characters"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,true,\"NoCleanup\",null,null]", "ok"},
      {as<GetBackupConfigResponse>(), R"({"config":null})", "invalid type: null, expected struct BackupConfig"},
      {as<GetBackupConfigResponse>(), "{}", "missing field `config`"},
      {as<ToggleBackupConfigResponse>(), R"({"is_active":true})", "missing field `id`"},
      {as<RenameBackupConfigResponse>(), "{\"id\":" A "}", "missing field `display_name`"},
      {as<CleanupType>(), R"({"DaysAfterLastBackup":7.5})", "invalid type: floating point `7.5`, expected u16"},
      {as<CleanupType>(), R"({"NoCleanup":null})", "ok"},
      {as<CleanupType>(), R"({"Weekly":1})", "unknown variant `Weekly`, expected `NoCleanup` or `DaysAfterLastBackup`"},
      {as<CleanupType>(), R"({"DaysAfterLastBackup":1,"NoCleanup":null})", "expected value"},
  });
}

// Covers how the exclusion list and its tagged entries are read, including the case where data
// comes before the tag that says what it is.
TEST(Records, ExclusionConfigurationReading) {
  // In [[["Glob","*.tmp"]]] the outer array is the configuration, the next its entries and the
  // inner one an entry of tag and data. Tag and data may come in either order, and a rule lacking
  // enabled gives the same message both ways. Global is refused although it begins with Glob, so
  // tags are compared whole.
  examples({
      {as<BackupExclusionConfig>(), "{}", "ok"},
      {as<BackupExclusionConfig>(), "[]", "ok"},
      {as<BackupExclusionConfig>(), R"([[["Glob","*.tmp"]]])", "ok"},
      {as<BackupExclusionConfig>(), R"({"entries":null})", "invalid type: null, expected a sequence"},
      {as<BackupExclusionConfig>(), R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
      {as<BackupExclusionConfig>(), R"([[],1])", "trailing characters"},
      {as<BackupExclusionConfig>(), "7", "invalid type: integer `7`, expected struct BackupExclusionConfig"},
      {as<BackupExclusionEntry>(), R"({"data":"OsMetadata","kind":"Preset"})", "ok"},
      {as<BackupExclusionEntry>(), R"({"kind":{"Preset":null},"data":"OsMetadata"})", "ok"},
      {as<BackupExclusionEntry>(), R"({"kind":"Preset","data":{"OsMetadata":null}})", "ok"},
      {as<BackupExclusionEntry>(), R"({"kind":"Glob"})", "missing field `data`"},
      {as<BackupExclusionEntry>(), R"({"kind":"Preset"})", "missing field `data`"},
      {as<BackupExclusionEntry>(), R"({"data":"*.tmp"})", "missing field `kind`"},
      {as<BackupExclusionEntry>(), R"({"kind":"Glob","kind":"Glob","data":"x"})", "duplicate field `kind`"},
      {as<BackupExclusionEntry>(), R"({"kind":"Glob","data":"x","data":"y"})", "duplicate field `data`"},
      {as<BackupExclusionEntry>(), R"({"kind":"glob","data":"x"})",
       "unknown variant `glob`, expected one of `Preset`, `Custom`, `Glob`"},
      {as<BackupExclusionEntry>(), R"({"kind":"Global","data":"x"})",
       "unknown variant `Global`, expected one of `Preset`, `Custom`, `Glob`"},
      {as<BackupExclusionEntry>(), R"({"kind":"Glob","data":7})", "invalid type: integer `7`, expected a string"},
      {as<BackupExclusionEntry>(), R"({"kind":"Glob","note":[1,{"a":null}],"data":"*.log"})", "ok"},
      {as<BackupExclusionEntry>(), R"(["Preset"])", "invalid length 1, expected adjacently tagged enum BackupExclusionEntry"},
      {as<BackupExclusionEntry>(), R"(["Glob","x","y"])", "trailing characters"},
      {as<BackupExclusionEntry>(), "null", "invalid type: null, expected adjacently tagged enum BackupExclusionEntry"},
      {as<BackupExclusionEntry>(), R"({"kind":"Custom","data":{"id":"r1","kind":"FolderName","value":"node_modules"}})",
       "missing field `enabled`"},
      {as<BackupExclusionEntry>(), R"({"data":{"id":"r1","kind":"FolderName","value":"node_modules"},"kind":"Custom"})",
       "missing field `enabled`"},
      {as<BackupExclusionEntry>(),
       R"({"kind":"Custom","data":{"id":"r1","enabled":true,"kind":"FolderName","value":"node_modules","x":0}})", "ok"},
      {as<BackupExclusionRule>(), R"(["r1",false,"PathContains","cache"])", "ok"},
      {as<BackupExclusionRule>(), R"(["r1",false,"PathContains"])",
       "invalid length 3, expected struct BackupExclusionRule with 4 elements"},
      {as<BackupExclusionRule>(), R"({"id":"r","enabled":true,"kind":"Extension","value":""})",
       "unknown variant `Extension`, expected one of `FileExtension`, `FolderName`, `FileOrFolderName`, `PathContains`"},
      {as<BackupExclusionRule>(), R"({"id":"r","enabled":true,"kind":7,"value":""})", "expected value"},
      {as<BackupExclusionConfig>(), "{} x", "trailing characters"},
  });
  // An empty object reads as a list without entries, and writing it spells the empty list out.
  // Input and output texts therefore differ, which is why golden is not used.
  auto empty = json::from_json_bytes<BackupExclusionConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_json(*empty), R"({"entries":[]})");
  // The unknown key x comes before the tag and is skipped. It is not kept either: writing the
  // entry again gives kind and data alone.
  auto extra = json::from_json_bytes<BackupExclusionEntry>(R"({"x":1,"kind":"Glob","data":"*"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(json::to_json(*extra), R"({"kind":"Glob","data":"*"})");
}

// Follows a backup job from its creation through its files to completion, then the lists and
// details read afterwards. The encrypted and the decrypted details share most of their text.
TEST(Records, BackupJobRecords) {
  golden(ListBackupJobsRequest{1, 20}, R"({"page":1,"page_size":20})");
  golden(CreateBackupJobRequest{kA, kT2}, "{\"backup_config_id\":" A ",\"started_at\":" T2 "}");
  golden(CreateBackupJobFileRequest{kA, {}, {1}, {2}, 42},
         "{\"job_id\":" A ",\"encrypted_name\":[],\"name_nonce\":[1],\"blind_index\":[2],\"original_size\":42}");
  // A failed file reports zero for its four counters along with the reason; the zeros are written
  // out and not dropped.
  golden(CompleteBackupJobFileRequest{kA, 0, 0, 0, 0, "failed", "Network error: x"},
         "{\"id\":" A ",\"uploaded_size\":0,\"deduplicated_size\":0,\"total_chunks\":0,\"deduplicated_chunks\":0,"
         "\"status\":\"failed\",\"error_message\":\"Network error: x\"}");
  // The status is a plain string in this record, so the constant's own text goes to the receiver.
  // This line pins completed, and the next one completed_with_errors.
  golden(CompleteBackupJobRequest{kA, std::string(backup_status::kCompleted), std::nullopt},
         "{\"id\":" A ",\"status\":\"completed\",\"error_message\":null}");
  // The message comes from a helper that builds it from the count: 2 gives "2 file(s) failed
  // during backup", with the same wording for one file or many.
  golden(CompleteBackupJobRequest{kA, std::string(backup_status::kCompletedWithErrors), failed_files_message(2)},
         "{\"id\":" A ",\"status\":\"completed_with_errors\",\"error_message\":\"2 file(s) failed during backup\"}");
  golden(CleanupLogRequest{kA, {CleanupLogFile{{1}, {2}, {3}, 4}}},
         "{\"job_id\":" A ",\"files\":[{\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],\"size\":4}]}");
  golden(GetBackupJobDetailRequest{kA}, "{\"id\":" A "}");
  golden(GetResumableBackupJobRequest{kA}, "{\"backup_config_id\":" A "}");

  // 9223372036854775807 is the largest signed 64-bit number. A detour through a double would round
  // it, so the golden text proves exact integers. The -1 shows that the file count is signed and
  // not checked for range here.
  BackupJobSummary job{kA, kB, "running", -1, 9223372036854775807, 0, 0, kT, std::nullopt};
  std::string job_json = "{\"id\":" A ",\"backup_config_id\":" B ",\"status\":\"running\",\"total_files\":-1,"
                         "\"original_bytes\":9223372036854775807,\"uploaded_bytes\":0,\"deduplicated_bytes\":0,"
                         "\"started_at\":" T ",\"completed_at\":null}";
  golden(ListBackupJobsResponse{{job}, 1}, "{\"jobs\":[" + job_json + "],\"total_count\":1}");
  golden(GetLatestBackupJobResponse{job}, "{\"job\":" + job_json + "}");
  // The key job appears twice, one inside the other: the outer holds the resumable job, the inner
  // its summary. The blind indexes are a list of byte arrays, and an empty one keeps its place.
  golden(GetResumableBackupJobResponse{ResumableBackupJob{job, {{}, {1, 2}}}},
         "{\"job\":{\"job\":" + job_json + ",\"completed_blind_indexes\":[[],[1,2]]}}");
  // When there is nothing to resume, the reply still has its key, with null as the value.
  golden(GetResumableBackupJobResponse{}, R"({"job":null})");
  golden(CreateBackupJobResponse{kA}, "{\"id\":" A "}");
  golden(CreateBackupJobFileResponse{kB}, "{\"id\":" B "}");
  // The largest unsigned 32-bit count. The table below tries the next number, 4294967296, which
  // must fail.
  golden(AbandonStaleJobsResponse{4294967295u}, R"({"count":4294967295})");

  // Fields are set by name and the rest keep their initial values. The expected text then pins
  // those as 0 for the counters and null for the error message.
  BackupJobDetail detail;
  detail.id = kA;
  detail.backup_config_id = kB;
  detail.status = "completed";
  detail.total_files = 1;
  detail.total_files_succeeded = 1;
  detail.started_at = kT;
  detail.completed_at = kT2;
  detail.files = {BackupJobFileSummary{kB, {1}, {2}, {3}, 10, 10, 0, 1, 0, "completed", std::nullopt}};
  // Stops right after the files key, so that the list can be filled with encrypted file entries
  // first and decrypted ones later. What stands before it must be the same for both.
  std::string head = "{\"id\":" A ",\"backup_config_id\":" B ",\"status\":\"completed\",\"total_files\":1,"
                     "\"total_files_succeeded\":1,\"total_files_failed\":0,\"original_bytes\":0,\"uploaded_bytes\":0,"
                     "\"deduplicated_bytes\":0,\"deduplicated_chunks\":0,\"error_message\":null,\"started_at\":" T
                     ",\"completed_at\":" T2 ",\"files\":";
  golden(GetBackupJobDetailResponse{detail},
         "{\"job\":" + head + "[{\"id\":" B ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
         "\"original_size\":10,\"uploaded_size\":10,\"deduplicated_size\":0,\"total_chunks\":1,\"deduplicated_chunks\":0,"
         "\"status\":\"completed\",\"error_message\":null}]}}");

  // The decrypted record derives from a template over the file type. Casting to that base lets one
  // braced list assign its members in declaration order; after the status come seven numbers, from
  // total_files to deduplicated_chunks. Adding or moving a field in the template means changing
  // this list as well.
  DecryptedBackupJobDetail shown;
  static_cast<BackupJobDetailOf<DecryptedBackupJobFileSummary>&>(shown) = {
      detail.id, detail.backup_config_id, detail.status, 1, 1, 0, 0, 0, 0, 0, std::nullopt, kT, kT2,
      {DecryptedBackupJobFileSummary{kB, "docs/a.txt", 10, 10, 0, 1, 0, "completed", std::nullopt}}};
  // The file entry has file_path where the encrypted one has its name, nonce and blind index. All
  // keys before the list must match the encrypted form.
  golden(DecryptedBackupJobDetailResponse{shown},
         "{\"job\":" + head + "[{\"id\":" B ",\"file_path\":\"docs/a.txt\",\"original_size\":10,\"uploaded_size\":10,"
         "\"deduplicated_size\":0,\"total_chunks\":1,\"deduplicated_chunks\":0,\"status\":\"completed\","
         "\"error_message\":null}]}}");

  // Eight of nine elements, with the completion time missing at the end. The table removes the
  // last bracket and appends ,null] to make the accepted version.
  std::string summary8 = "[" A "," B ",\"s\",1,2,3,4," T "]";
  // An absent latest job is a valid answer, so {} and null both pass there, while the detail reply
  // insists on its job. Values are checked as they are met, so a wrong encrypted_name is reported
  // before the fields still missing. Where several are missing, the first in field order is named:
  // the cut detail lacks started_at and files, and the message says started_at. Bytes end at 255,
  // so 256 fails.
  examples({
      {as<GetLatestBackupJobResponse>(), "{}", "ok"},
      {as<GetLatestBackupJobResponse>(), R"({"job":null})", "ok"},
      {as<GetLatestBackupJobResponse>(), R"({"job":null,"job":null})", "duplicate field `job`"},
      {as<GetBackupJobDetailResponse>(), "{}", "missing field `job`"},
      {as<GetBackupJobDetailResponse>(), R"({"job":null})", "invalid type: null, expected struct BackupJobDetail"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + ",\"completed_blind_indexes\":[\"AAE=\"]}",
       "invalid type: string \"AAE=\", expected a sequence"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + ",\"completed_blind_indexes\":[[256]]}",
       "invalid value: integer `256`, expected u8"},
      {as<ResumableBackupJob>(), "{\"job\":" + job_json + "}", "missing field `completed_blind_indexes`"},
      {as<AbandonStaleJobsResponse>(), R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
      {as<AbandonStaleJobsResponse>(), R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {as<AbandonStaleJobsResponse>(), R"({"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {as<BackupJobSummary>(), summary8, "invalid length 8, expected struct BackupJobSummary with 9 elements"},
      {as<BackupJobSummary>(), summary8.substr(0, summary8.size() - 1) + ",null]", "ok"},
      {as<BackupJobDetail>(), "{\"id\":" A "}", "missing field `backup_config_id`"},
      {as<BackupJobDetail>(), head.substr(0, head.find(",\"started_at\"")) + "}", "missing field `started_at`"},
      {as<BackupJobFileSummary>(), "[" B ",[],[],[],1,2,3,4,5,\"\"]",
       "invalid length 10, expected struct BackupJobFileSummary with 11 elements"},
      {as<BackupJobFileSummary>(), "{\"id\":" B ",\"encrypted_name\":\"AAE=\"}",
       "invalid type: string \"AAE=\", expected a sequence"},
  });
}

// Runs parallel to the backup job test, with a destination added. The destination's type is a
// string in these records, and the storage id and prefix depend on it.
TEST(Records, RestoreJobRecords) {
  golden(ListRestoreJobsRequest{0, 50}, R"({"page":0,"page_size":50})");
  // Restoring to the original path needs neither a storage nor a prefix, and both are written as
  // null.
  golden(CreateRestoreJobRequest{kA, OverwriteBehavior::SkipIfExists, std::string(restore_destination::kOriginalPath),
                                 std::nullopt, std::nullopt, kT},
         "{\"backup_config_id\":" A ",\"overwrite_behavior\":\"SkipIfExists\",\"destination_type\":\"original_path\","
         "\"destination_storage_id\":null,\"destination_prefix\":null,\"started_at\":" T "}");
  // A restore into a storage needs both values. The prefix is the constant followed directly by
  // the id's text, so the constant has to bring its own slash.
  golden(CreateRestoreJobRequest{kA, OverwriteBehavior::KeepBoth, std::string(restore_destination::kConfiguredStorage), kB,
                                 std::string(restore_destination::kStoragePrefix) + kA.to_string(), kT},
         "{\"backup_config_id\":" A ",\"overwrite_behavior\":\"KeepBoth\",\"destination_type\":\"configured_storage\","
         "\"destination_storage_id\":" B ",\"destination_prefix\":\"vaultmere-restored/0190f0c2-7a3b-7c4d-8e5f-0123456789ab\","
         "\"started_at\":" T "}");
  golden(CreateRestoreJobFileRequest{kA, kB, {1}, {2}, {3}, 5},
         "{\"job_id\":" A ",\"remote_file_version_id\":" B ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
         "\"original_size\":5}");
  // A skipped file moves no data, so size and chunk count are zero, but its destination path is
  // still reported.
  golden(CompleteRestoreJobFileRequest{kA, 0, 0, std::string(restore_status::kSkipped), "/home/a.txt", std::nullopt},
         "{\"id\":" A ",\"restored_size\":0,\"total_chunks\":0,\"status\":\"skipped\",\"destination_path\":\"/home/a.txt\","
         "\"error_message\":null}");
  golden(CompleteRestoreJobRequest{kA, std::string(restore_status::kFailed), "missing chunks"},
         "{\"id\":" A ",\"status\":\"failed\",\"error_message\":\"missing chunks\"}");
  golden(GetRestoreJobDetailRequest{kA}, "{\"id\":" A "}");
  golden(CreateRestoreJobResponse{kA}, "{\"id\":" A "}");
  golden(CreateRestoreJobFileResponse{kA}, "{\"id\":" A "}");

  // The overwrite behaviour is an enum in the request but a plain string here: keep_both in this
  // summary and Overwrite in the detail below both pass through unchanged. The numbers 2, 3 and 4
  // keep the three counters apart.
  RestoreJobSummary job{kA, kB, "keep_both", "custom_path", std::nullopt, "/tmp/x", "completed", 2, 3, 4, kT, kT2};
  std::string job_json = "{\"id\":" A ",\"backup_config_id\":" B ",\"overwrite_behavior\":\"keep_both\","
                         "\"destination_type\":\"custom_path\",\"destination_storage_id\":null,\"destination_prefix\":\"/tmp/x\","
                         "\"status\":\"completed\",\"total_files\":2,\"original_bytes\":3,\"restored_bytes\":4,\"started_at\":" T
                         ",\"completed_at\":" T2 "}";
  // total_count is 7 although the list has one job. The two are independent, since a page may show
  // fewer jobs than exist.
  golden(ListRestoreJobsResponse{{job}, 7}, "{\"jobs\":[" + job_json + "],\"total_count\":7}");
  golden(GetLatestRestoreJobResponse{job}, "{\"job\":" + job_json + "}");

  // Sets one text for the job's error and the file's error, and leaves the counters and the
  // completion time at their initial values, which the expected text shows as 0 and null.
  RestoreJobDetail detail;
  detail.id = kA;
  detail.backup_config_id = kB;
  detail.overwrite_behavior = "Overwrite";
  detail.destination_type = "download_folder";
  detail.status = "failed";
  detail.error_message = "boom";
  detail.started_at = kT;
  detail.files = {RestoreJobFileSummary{kB, {1}, {2}, {3}, std::nullopt, 5, 0, 1, 0, "failed", "boom"}};
  // Ends with ,"files": which is 9 characters long. A row in the table below takes exactly 9 off
  // the end to get a detail without the list, so the files key must remain last.
  std::string head = "{\"id\":" A ",\"backup_config_id\":" B ",\"overwrite_behavior\":\"Overwrite\","
                     "\"destination_type\":\"download_folder\",\"destination_storage_id\":null,\"destination_prefix\":null,"
                     "\"status\":\"failed\",\"total_files\":0,\"total_files_succeeded\":0,\"total_files_failed\":0,"
                     "\"original_bytes\":0,\"restored_bytes\":0,\"error_message\":\"boom\",\"started_at\":" T
                     ",\"completed_at\":null,\"files\":";
  golden(GetRestoreJobDetailResponse{detail},
         "{\"job\":" + head + "[{\"id\":" B ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],"
         "\"destination_path\":null,\"original_size\":5,\"restored_size\":0,\"total_chunks\":1,\"chunks_completed\":0,"
         "\"status\":\"failed\",\"error_message\":\"boom\"}]}}");
  DecryptedRestoreJobDetail shown;
  // Assigns through the template base as in the backup test. Five zeros follow the status here:
  // three file counts, then original and restored bytes. The list depends on the order in which
  // the members are declared.
  static_cast<RestoreJobDetailOf<DecryptedRestoreJobFileSummary>&>(shown) = {
      kA, kB, "Overwrite", "download_folder", std::nullopt, std::nullopt, "failed", 0, 0, 0, 0, 0, "boom", kT, std::nullopt,
      {DecryptedRestoreJobFileSummary{kB, "a.txt", std::nullopt, 5, 0, 1, 0, "failed", "boom"}}};
  golden(DecryptedRestoreJobDetailResponse{shown},
         "{\"job\":" + head + "[{\"id\":" B ",\"file_path\":\"a.txt\",\"destination_path\":null,\"original_size\":5,"
         "\"restored_size\":0,\"total_chunks\":1,\"chunks_completed\":0,\"status\":\"failed\",\"error_message\":\"boom\"}]}}");

  // Leaves out destination_path and error_message, the optional fields, and stays open so that
  // rows can add them as null or repeat a key.
  std::string file = "{\"id\":" B ",\"encrypted_name\":[],\"name_nonce\":[],\"blind_index\":[],\"original_size\":1,"
                     "\"restored_size\":1,\"total_chunks\":1,\"chunks_completed\":1,\"status\":\"\"";
  // [null] fills the one place of the latest-job reply, while [] leaves it unfilled and fails: in
  // an array an optional value may be null but not missing. A whole number with a fraction part,
  // 1.0, is not taken for an integer. A key repeated with another value fails instead of the last
  // one winning.
  examples({
      {as<GetLatestRestoreJobResponse>(), "[null]", "ok"},
      {as<GetLatestRestoreJobResponse>(), "[]", "invalid length 0, expected struct GetLatestRestoreJobResponse with 1 element"},
      {as<RestoreJobFileSummary>(), file + "}", "ok"},
      {as<RestoreJobFileSummary>(), file + ",\"destination_path\":null,\"error_message\":null}", "ok"},
      {as<RestoreJobFileSummary>(), file + ",\"total_chunks\":2}", "duplicate field `total_chunks`"},
      {as<RestoreJobFileSummary>(), "{\"id\":" B ",\"name_nonce\":[-1]}", "invalid value: integer `-1`, expected u8"},
      {as<RestoreJobFileSummary>(), "{\"id\":" B ",\"original_size\":1.0}", "invalid type: floating point `1.0`, expected i64"},
      {as<RestoreJobDetail>(), head.substr(0, head.size() - 9) + "}", "missing field `files`"},
      {as<RestoreJobDetail>(), head + "null}", "invalid type: null, expected a sequence"},
      {as<RestoreJobSummary>(), "{\"id\":" A ",\"Status\":\"x\"}", "missing field `backup_config_id`"},
      {as<CreateRestoreJobResponse>(), "{\"id\":" A ",\"id\":" A "}", "duplicate field `id`"},
  });
}

// Covers the four destinations, their text for logs, and the progress messages of a restore, whose
// single key names the step.
TEST(Records, RestoreDestinationAndProgress) {
  using Kind = RestoreDestination::Kind;
  // One struct serves all four kinds, and the kind decides which member is used. Here neither path
  // nor id belongs to the kind, so the result is a bare string.
  golden(RestoreDestination{Kind::OriginalPath, {}, {}}, R"("OriginalPath")");
  golden(RestoreDestination{Kind::DownloadFolder, {}, {}}, R"("DownloadFolder")");
  // The path follows its tag directly as a string, whereas the storage id below sits in an inner
  // object under a key of its own.
  golden(RestoreDestination{Kind::CustomPath, "/home/a \"b\"", {}}, R"({"CustomPath":"/home/a \"b\""})");
  golden(RestoreDestination{Kind::RemoteStorage, {}, kA}, "{\"RemoteStorage\":{\"storage_id\":" A "}}");
  // An unknown name beside the storage id is skipped, since that variant holds an object. The
  // custom path has to be a string, and an array with one string does not stand in for it.
  examples({
      {as<RestoreDestination>(), "{\"RemoteStorage\":{\"storage_id\":" A ",\"name\":\"x\"}}", "ok"},
      {as<RestoreDestination>(), R"({"OriginalPath":null})", "ok"},
      {as<RestoreDestination>(), R"({"CustomPath":["/a"]})", "invalid type: sequence, expected a string"},
      {as<RestoreDestination>(), R"("Desktop")",
       "unknown variant `Desktop`, expected one of `OriginalPath`, `DownloadFolder`, `CustomPath`, `RemoteStorage`"},
  });
  // This is the form for people, not JSON. The path is quoted and its inner quotes are escaped, so
  // its limits stay clear; the id in the next line stands without quotes.
  EXPECT_EQ(debug_text({Kind::CustomPath, "/a \"b\"", {}}), R"(CustomPath("/a \"b\""))");
  EXPECT_EQ(debug_text({Kind::RemoteStorage, {}, kA}), "RemoteStorage { storage_id: 0190f0c2-7a3b-7c4d-8e5f-0123456789ab }");

  using R = RestoreResult;
  // Progress steps are separate structs held by one type. Wrapping each in R matters: the tag is
  // written by the outer type, and the step alone would not select it.
  golden(R{R::ConfigLoaded{kA}}, "{\"ConfigLoaded\":{\"storage_id\":" A "}}");
  golden(R{R::VerifyingChunks{2, 5}}, R"({"VerifyingChunks":{"total_files":2,"total_chunks":5}})");
  golden(R{R::ChunkVerified{"/a", 4, false}}, R"({"ChunkVerified":{"file_path":"/a","chunk_index":4,"available":false}})");
  golden(R{R::IntegrityCheckComplete{5, 4, 1}}, R"({"IntegrityCheckComplete":{"total_chunks":5,"available":4,"missing":1}})");
  // 5,000,000,000 is more than the 4,294,967,295 that 32 bits can hold, so this fails if a file
  // size is narrowed anywhere on the way.
  golden(R{R::FileStarted{"/a", 5000000000, 3}}, R"({"FileStarted":{"file_path":"/a","file_size":5000000000,"version":3}})");
  // The sample is consistent in itself: two chunks of 2,097,152 bytes give 4,194,304 restored.
  // Nothing in the record enforces this; the counters are simply carried.
  golden(R{R::ChunkDownloaded{"/a", 1, 2097152, 4194304, 5000000000}},
         R"({"ChunkDownloaded":{"file_path":"/a","chunk_index":1,"chunk_size":2097152,"bytes_restored":4194304,"file_size":5000000000}})");
  golden(R{R::FileCompleted{"/a", 3, 9}}, R"({"FileCompleted":{"file_path":"/a","total_chunks":3,"restored_bytes":9}})");
  golden(R{R::FileSkipped{"/a"}}, R"({"FileSkipped":{"file_path":"/a"}})");
  golden(R{R::Completed{2, 9}}, R"({"Completed":{"total_files":2,"total_bytes":9}})");
  // A failure of the whole run has no file, and the key is still written as null. The next line
  // has the same variant with a path.
  golden(R{R::Failed{"Internal error: x", std::nullopt}}, R"({"Failed":{"reason":"Internal error: x","file_path":null}})");
  golden(R{R::Failed{"Not found: y", "/a"}}, R"({"Failed":{"reason":"Not found: y","file_path":"/a"}})");
  // The reader is more lenient than the writer: file_path may be missing altogether. The total of
  // a completed run may not.
  examples({
      {as<R>(), R"({"Failed":{"reason":"r"}})", "ok"},
      {as<R>(), R"({"Completed":{"total_files":1}})", "missing field `total_bytes`"},
  });
}

// Chunks describe where the stored pieces lie, and file versions describe states of a file. The
// storage description is reused inside chunk records and again in the garbage collection test.
TEST(Records, ChunkAndFileVersionRecords) {
  // Builds a description with encryption data, using twelve equal bytes as the nonce. The chunk's
  // nonce is written as numbers, unlike the base64 string in kSealed.
  ChunkStorageMeta stored{ChunkObjectStoreMeta{"u/ab", "ab", ChunkEncryptionMeta{ByteString(12, 7), EncryptionAlgorithm::Aes256Gcm}}};
  std::string stored_json = R"({"ObjectStore":{"key":"u/ab","hash":"ab","encryption":{"nonce":[7,7,7,7,7,7,7,7,7,7,7,7],"algorithm":"Aes256Gcm"}}})";
  // Without encryption data the key is left out, not set to null as other optional fields here
  // are. The golden text of the next record depends on this, though the reader also takes null.
  ChunkStorageMeta found{ChunkObjectStoreMeta{"u/ab", "ab", std::nullopt}};
  // Uses the largest unsigned 64-bit size, 18446744073709551615, which a signed field could not
  // hold, and a hash byte of 255. The status history is a list of its own with a time for each
  // entry.
  golden(CreateChunkRequest{{0xff}, 18446744073709551615ull, kA, kB, 3, found, {ChunkStatusEntry{kT, ChunkStatus::Verified}}},
         "{\"hash\":[255],\"size\":18446744073709551615,\"storage_id\":" A ",\"remote_file_version_id\":" B
         ",\"chunk_index\":3,\"storage_meta\":{\"ObjectStore\":{\"key\":\"u/ab\",\"hash\":\"ab\"}},"
         "\"status_history\":[{\"timestamp\":" T ",\"status\":\"Verified\"}]}");
  golden(UpdateChunkStorageMetaRequest{kA, stored}, "{\"chunk_id\":" A ",\"storage_meta\":" + stored_json + "}");
  golden(GetFileVersionChunksRequest{kA}, "{\"version_id\":" A "}");
  golden(CreateChunkResponse{kA, true}, "{\"id\":" A ",\"existed_in_db\":true}");
  // When chunks are listed for restoring, index and size are signed, so -1 and -2 pass. The
  // creating request above uses an unsigned size instead.
  golden(GetFileVersionChunksResponse{{RestoreChunkInfo{kA, -1, {1}, -2, stored}}},
         "{\"chunks\":[{\"chunk_id\":" A ",\"chunk_index\":-1,\"hash\":[1],\"size\":-2,\"storage_meta\":" + stored_json + "}]}");

  // This state carries a reason, so it becomes an object. It is reused below inside a version
  // summary to check the nested form.
  FileVersionStatus failed{FileVersionStatus::Kind::UploadFailed, "disk full"};
  // The empty braces leave the status at its initial value, which must be Uploading. The version
  // number is the largest that 32 unsigned bits allow.
  golden(CreateFileVersionRequest{kA, kB, kA, 10, {}, kT2, 4294967295u, {1}, {2}, {3}},
         "{\"backup_config_id\":" A ",\"device_id\":" B ",\"storage_id\":" A ",\"size\":10,\"status\":\"Uploading\","
         "\"local_file_updated_at\":" T2 ",\"version\":4294967295,\"encrypted_name\":[1],\"name_nonce\":[2],"
         "\"name_blind_index\":[3]}");
  golden(CreateFileVersionResponse{kA}, "{\"id\":" A "}");
  // VerifiedOnRemoteStorage is a bare string, while VerifiedOnRemoteStorageFailed, pinned just
  // below, carries a reason. One name begins with the other, so they must be told apart by the
  // full text.
  golden(UpdateFileVersionStatusRequest{kA, {FileVersionStatus::Kind::VerifiedOnRemoteStorage, {}}},
         "{\"id\":" A ",\"status\":\"VerifiedOnRemoteStorage\"}");
  golden(failed, R"({"UploadFailed":"disk full"})");
  golden(FileVersionStatus{FileVersionStatus::Kind::VerifiedOnRemoteStorageFailed, "x"},
         R"({"VerifiedOnRemoteStorageFailed":"x"})");
  golden(ListBinVersionsRequest{kA}, "{\"backup_config_id\":" A "}");
  golden(FileVersionIdRequest{kA}, "{\"version_id\":" A "}");
  // The first page has no cursor, and null says so. The cursor in the next line is made of bytes
  // and begins with 0, which must not be taken for the end of the value.
  golden(ListBackedUpFilesRequest{kA, std::nullopt, 100}, "{\"backup_config_id\":" A ",\"cursor\":null,\"limit\":100}");
  golden(ListBackedUpFilesRequest{kA, ByteString{0, 1}, 100}, "{\"backup_config_id\":" A ",\"cursor\":[0,1],\"limit\":100}");
  golden(MoveAllToBinRequest{kA, {4}}, "{\"backup_config_id\":" A ",\"name_blind_index\":[4]}");
  // A file with one version. File and version have different ids and times, so the outer and the
  // inner values cannot be confused.
  BackedUpFile file{kA, {1}, {2}, {3}, "", 5, kT, {FileVersionSummary{kB, 1, 5, failed, kT2}}};
  std::string file_json = "{\"file_id\":" A ",\"encrypted_name\":[1],\"name_nonce\":[2],\"blind_index\":[3],\"path\":\"\","
                          "\"size\":5,\"file_updated_at\":" T ",\"versions\":[{\"version_id\":" B ",\"version\":1,\"size\":5,"
                          "\"status\":{\"UploadFailed\":\"disk full\"},\"created_at\":" T2 "}]}";
  // The same file text is used for this page and for the bin list. The page adds the cursor for
  // the next request and a total beside has_more.
  golden(ListBackedUpFilesResponse{{file}, true, ByteString{9}, 1}, "{\"files\":[" + file_json +
                                                                      "],\"has_more\":true,\"next_cursor\":[9],\"total_files\":1}");
  golden(ListBinVersionsResponse{{file}}, "{\"files\":[" + file_json + "]}");

  // Puts status last, though the record itself writes it before created_at. Rows can then append
  // any status, and they show in passing that key order does not matter when reading.
  std::string version = "{\"version_id\":" B ",\"version\":1,\"size\":5,\"created_at\":" T ",\"status\":";
  // S3 is accepted as another tag for the object store, though it is written as ObjectStore. A
  // state without a reason may come as an object with null, but not with 1; a state with a reason
  // may not come as a bare string. The version is unsigned with 32 bits: 4294967295 passes, while
  // -1 and 2.0 fail in different ways. The last-page fields may be absent or null alike.
  examples({
      {as<ChunkStorageMeta>(), R"({"S3":{"key":"k","hash":"h","encryption":null}})", "ok"},
      {as<ChunkStorageMeta>(), R"({"ObjectStore":{"key":"k","hash":"h"},"x":1})", "expected value"},
      {as<ChunkStorageMeta>(), "null", "expected value"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":"AAAAAAAAAAAAAAAA","algorithm":"Aes256Gcm"})",
       "invalid type: string \"AAAAAAAAAAAAAAAA\", expected a sequence"},
      {as<ChunkEncryptionMeta>(), R"({"nonce":[1.5],"algorithm":"Aes256Gcm"})", "invalid type: floating point `1.5`, expected u8"},
      {as<RestoreChunkInfo>(), "{\"chunk_id\":" A ",\"chunk_index\":2147483648}",
       "invalid value: integer `2147483648`, expected i32"},
      {as<GetFileVersionChunksResponse>(), "{}", "missing field `chunks`"},
      {as<FileVersionSummary>(), version + "\"UploadFailed\"}", "invalid type: unit variant, expected newtype variant"},
      {as<FileVersionSummary>(), version + "{\"MovedToBin\":null}}", "ok"},
      {as<FileVersionSummary>(), version + "{\"MovedToBin\":1}}", "invalid type: integer `1`, expected unit"},
      {as<FileVersionSummary>(), version + "{\"Deleted\":null,\"Restored\":null}}", "expected value"},
      {as<FileVersionSummary>(), version + "\"movedtobin\"}",
       "unknown variant `movedtobin`, expected one of `Uploading`, `UploadCompleted`, `UploadFailed`, "
       "`VerifiedOnRemoteStorage`, `VerifiedOnRemoteStorageFailed`, `MovedToBin`, `Restored`, `Deleted`"},
      {as<FileVersionSummary>(), version + "7}", "expected value"},
      {as<FileVersionSummary>(), "[" B ",-1,5,\"Deleted\"," T "]", "invalid value: integer `-1`, expected u32"},
      {as<FileVersionSummary>(), "[" B ",4294967295,5,\"Deleted\"," T "]", "ok"},
      {as<FileVersionSummary>(), "[" B ",2.0,5,\"Deleted\"," T "]", "invalid type: floating point `2.0`, expected u32"},
      {as<FileVersionSummary>(), "{\"version_id\":" B ",\"version\":1,\"size\":5,\"status\":\"Deleted\"}", "missing field `created_at`"},
      {as<BackedUpFile>(), "{\"file_id\":" A ",\"path\":null}", "invalid type: null, expected a string"},
      {as<BackedUpFile>(), "[" A ",[],[],[],\"p\",1," T "]", "invalid length 7, expected struct BackedUpFile with 8 elements"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":false})", "ok"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":false,"next_cursor":null,"total_files":null})", "ok"},
      {as<ListBackedUpFilesResponse>(), R"({"files":[],"has_more":"false"})", "invalid type: string \"false\", expected a boolean"},
      {as<ListBinVersionsResponse>(), "{}", "missing field `files`"},
  });
}

// Covers retention settings, run history and the two-step deletion: the collect reply lists
// orphaned chunks, and the confirm request names chunk ids under the same run id.
TEST(Records, GarbageCollectionRecords) {
  // The ids are given with kB first, so the text also shows that the list keeps its order and is
  // not sorted.
  golden(ConfirmChunkDeletionsRequest{kA, {kB, kA}}, "{\"gc_run_id\":" A ",\"chunk_ids\":[" B "," A "]}");
  // A negative number of days is carried through unchanged. The record checks the type of the
  // number and not whether it makes sense as a period.
  golden(UpdateRetentionSettingsRequest{-3}, R"({"bin_retention_days":-3})");
  // Without a limit the key is written as null, so the receiver can tell "no limit given" from a
  // number.
  golden(ListGcRunsRequest{}, R"({"limit":null})");
  golden(ListGcRunsRequest{20}, R"({"limit":20})");
  golden(GetGcRunDetailRequest{kA}, "{\"gc_run_id\":" A "}");
  // Takes both edges of the signed counters: -1 and 2147483647, the largest 32-bit value. The run
  // has failed and has no completion time, so one optional field is filled and the other null.
  GcRunSummary run{kA, GcRunStatus::Failed, -1, 2147483647, 5, "oops", kT, std::nullopt};
  std::string run_json = "{\"id\":" A ",\"status\":\"Failed\",\"versions_deleted\":-1,\"chunks_deleted\":2147483647,"
                         "\"storage_freed_bytes\":5,\"error_message\":\"oops\",\"started_at\":" T ",\"completed_at\":null}";
  golden(ListGcRunsResponse{{run}}, "{\"runs\":[" + run_json + "]}");
  // The run is nested under its own key, with versions and chunks beside it. The sizes differ in
  // width: the version's goes up to the 64-bit limit.
  golden(GcRunDetailResponse{run, {GcRunVersionInfo{kB, {1}, {2}, 2147483647, 9223372036854775807}},
                             {GcRunChunkInfo{kB, kA, 0, true}}},
         "{\"run\":" + run_json + ",\"versions\":[{\"file_version_id\":" B ",\"encrypted_name\":[1],\"name_nonce\":[2],"
         "\"version\":2147483647,\"size\":9223372036854775807}],\"chunks\":[{\"chunk_id\":" B ",\"storage_id\":" A
         ",\"size\":0,\"deleted_from_storage\":true}]}");
  // versions_deleted is unsigned with 64 bits here, while the run summary writes -1 under the same
  // key. The storage description comes along so that the chunk can be found for deletion.
  golden(GcCollectResponse{kA, 18446744073709551615ull,
                           {OrphanedChunkInfo{kB, kA, 7, ChunkStorageMeta{ChunkObjectStoreMeta{"k", "h", std::nullopt}}}}},
         "{\"gc_run_id\":" A ",\"versions_deleted\":18446744073709551615,\"orphaned_chunks\":[{\"chunk_id\":" B
         ",\"storage_id\":" A ",\"size\":7,\"storage_meta\":{\"ObjectStore\":{\"key\":\"k\",\"hash\":\"h\"}}}]}");
  // The freed bytes are signed, so -4 is written as it is.
  golden(ConfirmChunkDeletionsResponse{3, -4}, R"({"chunks_deleted":3,"storage_freed_bytes":-4})");
  golden(GetRetentionSettingsResponse{0}, R"({"bin_retention_days":0})");
  // The run array has seven elements and lacks completed_at, which fails although the object form
  // may omit it. The object row lacks started_at, error_message and completed_at, and just the
  // required one is named. An orphaned chunk's size is a signed 32-bit number, so 2147483648, one
  // more than the maximum, is out of range.
  examples({
      {as<GcRunStatus>(), R"({"Completed":null})", "ok"},
      {as<GcRunStatus>(), R"("running")", "unknown variant `running`, expected one of `Running`, `Completed`, `Failed`"},
      {as<GcRunStatus>(), R"({"Failed":1})", "invalid type: integer `1`, expected unit"},
      {as<GcRunSummary>(), "[" A ",\"Running\",0,0,0,null," T "]", "invalid length 7, expected struct GcRunSummary with 8 elements"},
      {as<GcRunSummary>(), "{\"id\":" A ",\"status\":\"Running\",\"versions_deleted\":0,\"chunks_deleted\":0,\"storage_freed_bytes\":0}",
       "missing field `started_at`"},
      {as<OrphanedChunkInfo>(), "[" B "," A ",2147483648]", "invalid value: integer `2147483648`, expected i32"},
      {as<OrphanedChunkInfo>(), "{\"chunk_id\":" B ",\"storage_id\":" A ",\"size\":1}", "missing field `storage_meta`"},
      {as<GcCollectResponse>(), "{\"gc_run_id\":" A ",\"versions_deleted\":-1,\"orphaned_chunks\":[]}",
       "invalid value: integer `-1`, expected u64"},
      {as<GcCollectResponse>(), "{\"gc_run_id\":" A ",\"versions_deleted\":0,\"orphaned_chunks\":null}",
       "invalid type: null, expected a sequence"},
      {as<ConfirmChunkDeletionsResponse>(), R"({"storage_freed_bytes":1,"chunks_deleted":2})", "ok"},
      {as<GcRunDetailResponse>(), "{\"run\":" + run_json + "}", "missing field `versions`"},
      {as<GcRunDetailResponse>(), R"({"run":null})", "invalid type: null, expected struct GcRunSummary"},
      {as<GcRunChunkInfo>(), "{\"chunk_id\":" B ",\"storage_id\":" A ",\"size\":0,\"deleted_from_storage\":\"true\"}",
       "invalid type: string \"true\", expected a boolean"},
  });
}

// Puts policy records together with the dashboard's counters. The shapes are simple, so most rows
// deal with names, ranges and required keys.
TEST(Records, PolicyAndDashboardRecords) {
  // Parsed from capital letters but equal to kA, whose small letters the expected text uses. The
  // user agent has quotes and a line break, and both need escaping.
  AcceptPolicyRequest accept{{*Uuid::parse("0190F0C2-7A3B-7C4D-8E5F-0123456789AB"), std::nullopt, "agent \"x\"\n", std::nullopt}};
  // Holds the accept request inside it and must still give the same flat text, which is why both
  // golden calls below use one body.
  SkipPolicyRequest skip{{accept}};
  std::string body = "{\"policy_version_id\":" A ",\"ip_address\":null,\"user_agent\":\"agent \\\"x\\\"\\n\",\"physical_device_id\":null}";
  golden(accept, body);
  golden(skip, body);
  golden(GetPendingPoliciesResponse{{PendingPolicyResponse{kA, PolicyType::Subprocessors, "Sub", 2, "text", 0, 0}}},
         "{\"list\":[{\"policy_version_id\":" A ",\"policy_type\":\"subprocessors\",\"policy_title\":\"Sub\",\"version\":2,"
         "\"content\":\"text\",\"max_skips\":0,\"times_skipped\":0}]}");
  golden(AcceptPolicyResponse{kA}, "{\"id\":" A "}");
  golden(SkipPolicyResponse{kA, -1}, "{\"id\":" A ",\"remaining_skips\":-1}");
  // The numbers 0 to 5 follow the field order, so two exchanged counters would show. The last is
  // -1, since the totals are signed.
  golden(GetDashboardStatsResponse{0, 1, 2, 3, 4, 5, -1},
         R"({"total_files_protected":0,"total_original_bytes":1,"total_uploaded_bytes":2,"total_deduplicated_bytes":3,)"
         R"("active_backup_configs":4,"total_backup_jobs":5,"total_restore_jobs":-1})");
  // A pending policy as an array, with a marker in the place of its type. Being positional, it
  // relies on the type coming second, after the version id.
  std::string pending = "[" A ",\"%s\",\"t\",1,\"c\",0,0]";
  // Edits pending in place and returns it wrapped in a list. The marker is gone after one call,
  // and replace would then be given a position that does not exist, so build a fresh text for a
  // second call.
  auto with_type = [&](std::string_view t) { return "{\"list\":[" + pending.replace(pending.find("%s"), 2, t) + "]}"; };
  // The error for an unknown policy lists the accepted names in a fixed order, and the test pins
  // that list too: adding a policy type means extending both messages. For the dashboard, six
  // numbers leave the seventh field unfilled, and 9223372036854775808 is one above the largest
  // signed 64-bit value.
  examples({
      {as<GetPendingPoliciesResponse>(), with_type("Privacy_policy"),
       "unknown variant `Privacy_policy`, expected one of `privacy_policy`, `terms_of_service`, `cookie_policy`, "
       "`acceptable_use`, `refund_and_cancellation`, `security_and_data_handling`, `subprocessors`, "
       "`data_retention_and_deletion`"},
      {as<GetPendingPoliciesResponse>(), "{}", "missing field `list`"},
      {as<GetPendingPoliciesResponse>(), R"({"list":null})", "invalid type: null, expected a sequence"},
      {as<PolicyType>(), R"({"privacy_policy":null})", "ok"},
      {as<PolicyType>(), R"("privacy-policy")",
       "unknown variant `privacy-policy`, expected one of `privacy_policy`, `terms_of_service`, `cookie_policy`, "
       "`acceptable_use`, `refund_and_cancellation`, `security_and_data_handling`, `subprocessors`, "
       "`data_retention_and_deletion`"},
      {as<PendingPolicyResponse>(), "[\"privacy_policy\"," A ",\"t\",1,\"c\",0,0]",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `p` at 1"},
      {as<SkipPolicyResponse>(), "{\"id\":" A ",\"remaining_skips\":2147483648}",
       "invalid value: integer `2147483648`, expected i32"},
      {as<AcceptPolicyResponse>(), "[]", "invalid length 0, expected struct AcceptPolicyResponse with 1 element"},
      {as<AcceptPolicyRequest>(), R"({"user_agent":"x"})", "missing field `policy_version_id`"},
      {as<GetDashboardStatsResponse>(), "{}", "missing field `total_files_protected`"},
      {as<GetDashboardStatsResponse>(), "[0,0,0,0,0,0]",
       "invalid length 6, expected struct GetDashboardStatsResponse with 7 elements"},
      {as<GetDashboardStatsResponse>(), "[0,0,0,0,0,0,9223372036854775808]",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
}

// An error body has a type and, for some types, data. The test reads all bodies from text, since
// it is about which shapes are understood.
TEST(Records, ApiErrorBodies) {
  // Returns the whole result and not just the record, so that a caller can check for failure
  // before looking inside.
  auto error = [](std::string_view text) { return json::from_json_bytes<ApiError>(text); };
  // Here data comes before the type, so it cannot be interpreted until the type is known. The same
  // body in the usual order follows below and must give an equal record.
  auto validation = error(R"({"data": {"message": "m"}, "type": "Validation"})");
  ASSERT_TRUE(validation);
  // The parentheses around the expected record are needed: EXPECT_EQ is a macro, and the commas
  // inside the braces would otherwise split it into more arguments.
  EXPECT_EQ(*validation, (ApiError{ApiError::Kind::Validation, "", "m"}));
  EXPECT_EQ(*error(R"({"type": "Validation", "data": {"message": "m"}})"), *validation);
  // Internal needs no data, and the keys code and extra are skipped wherever they stand, so a body
  // with more detail still gives its kind.
  EXPECT_EQ(error(R"({"code": 500, "type": "Internal", "extra": [1, 2]})")->kind, ApiError::Kind::Internal);
  // The array form has the type first and its data second. NotFound fills the resource and leaves
  // the message empty, while Validation above does the reverse.
  EXPECT_EQ(*error(R"(["NotFound", {"resource": "file", "x": {}}])"), (ApiError{ApiError::Kind::NotFound, "file", ""}));
  // Types without data accept an absent or null data, but an empty object is already too much.
  // Types with data require their field and also an object around it: the bare string "m" is
  // refused. Repeating type or data fails even with equal values. An empty text is reported as the
  // end of input, not as a missing type.
  examples({
      {as<ApiError>(), R"({"type": "Unauthorized"})", "ok"},
      {as<ApiError>(), R"({"type": "Unauthorized", "data": null})", "ok"},
      {as<ApiError>(), R"({"type": "Unauthorized", "data": {}})", "invalid type: map, expected unit variant ApiError::Unauthorized"},
      {as<ApiError>(), R"({"type": "NotFound", "data": {}})", "missing field `resource`"},
      {as<ApiError>(), R"({"type": "NotFound", "data": {"resource": "a", "resource": "b"}})", "duplicate field `resource`"},
      {as<ApiError>(), R"({"type": "forbidden"})",
       "unknown variant `forbidden`, expected one of `NotFound`, `Unauthorized`, `Forbidden`, `Validation`, `Conflict`, `Internal`"},
      {as<ApiError>(), R"({"type": null})", "expected value"},
      {as<ApiError>(), R"({"type": "Forbidden", "type": "Forbidden"})", "duplicate field `type`"},
      {as<ApiError>(), R"({"type": "Internal", "data": null, "data": null})", "duplicate field `data`"},
      {as<ApiError>(), R"(["Conflict", {"message": "m"}])", "ok"},
      {as<ApiError>(), R"([])", "invalid length 0, expected adjacently tagged enum ApiError"},
      {as<ApiError>(), R"(["Forbidden", null, 1])", "trailing characters"},
      {as<ApiError>(), R"({"type": "Validation", "data": "m"})",
       "invalid type: string \"m\", expected struct variant ApiError::Validation"},
      {as<ApiError>(), "", "EOF while parsing a value"},
  });
}

// Checks what is taken from the replies of the sign-in and drive services. Those replies hold more
// than is needed, so the point is which extra, absent or null parts are tolerated.
TEST(Records, ProviderReplies) {
  namespace gd = google_drive_storage_adaptor;
  namespace od = onedrive_storage_adaptor;
  // Gives a reply with several keys besides the access token. It reads, and the missing refresh
  // token is left empty instead of failing the sign-in.
  auto token = json::from_json_bytes<oauth::TokenResponse>(
      R"({"access_token":"a","expires_in":3599,"scope":"x","token_type":"Bearer","id_token":"e.y.z"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token.view(), "a");
  EXPECT_FALSE(token->refresh_token);
  auto drive = json::from_json_bytes<gd::PagedResponse>(
      R"({"nextPageToken":"","files":[{"id":"1"},{"id":"2","name":"n","webViewLink":null}]})");
  ASSERT_TRUE(drive);
  // The file list is itself optional, hence the second arrow; it must be tested before use outside
  // a case like this where the text is known to contain it.
  EXPECT_EQ(drive->files->at(1).name, "n");
  EXPECT_EQ(drive->next_page_token, "");
  auto children = json::from_json_bytes<od::DriveChildrenResponse>(
      R"({"value":[{"name":"a","size":3,"folder":{"childCount":0}}],"@odata.nextLink":"https://graph/next"})");
  ASSERT_TRUE(children);
  EXPECT_EQ(children->value.at(0).name, "a");
  // The key in the reply is @odata.nextLink, while the field has a name that C++ allows. A wrong
  // mapping would not raise an error; the link would just be empty and paging would end early.
  EXPECT_EQ(children->odata_next_link, "https://graph/next");
  // The two token types differ in array form: the oauth one has a place for the refresh token, the
  // drive one ends after its first element and calls the second trailing. As objects both accept
  // the key. DriveItem can be empty, even as an array, but a name that is present must be a
  // string. Name with a capital is another key and is skipped.
  examples({
      {as<oauth::TokenResponse>(), R"({"access_token":"a","refresh_token":null})", "ok"},
      {as<oauth::TokenResponse>(), R"(["a","r"])", "ok"},
      {as<oauth::TokenResponse>(), R"({"refresh_token":"r"})", "missing field `access_token`"},
      {as<oauth::TokenResponse>(), R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
      {as<gd::TokenResponse>(), R"(["a","r"])", "trailing characters"},
      {as<gd::TokenResponse>(), R"({"access_token":"a","refresh_token":"r"})", "ok"},
      {as<google_auth::GoogleUserInfo>(), R"({"id":"1"})", "missing field `email`"},
      {as<onedrive_auth::MicrosoftUserInfo>(), R"({"sub":"s","preferred_username":"p"})", "ok"},
      {as<onedrive_auth::MicrosoftUserInfo>(), R"({"email":"e"})", "missing field `sub`"},
      {as<google_auth::FileListResponse>(), "{}", "ok"},
      {as<google_auth::FileListResponse>(), R"({"files":[{"name":"x"}]})", "missing field `id`"},
      {as<gd::PagedResponse>(), "{}", "ok"},
      {as<gd::FileResource>(), R"(["id","n",null])", "ok"},
      {as<gd::FileResource>(), R"(["id"])", "invalid length 2, expected struct FileResource with 3 elements"},
      {as<gd::FileResource>(), "[]", "invalid length 0, expected struct FileResource with 3 elements"},
      {as<gd::FileResource>(), R"({"id":"1","name":null})", "invalid type: null, expected a string"},
      {as<gd::FileResource>(), R"({"id":"1","name":"a","name":"b"})", "duplicate field `name`"},
      {as<od::DriveItem>(), R"({"webUrl":"https://x"})", "ok"},
      {as<od::DriveItem>(), R"({"Name":"a","webUrl":null})", "ok"},
      {as<od::DriveItem>(), R"({"name":null})", "invalid type: null, expected a string"},
      {as<od::DriveItem>(), R"({"webUrl":null,"webUrl":"u"})", "duplicate field `webUrl`"},
      {as<od::DriveItem>(), R"({"id":{"bad":}})", "expected value"},
      {as<od::DriveItem>(), "[]", "ok"},
      {as<od::DriveItem>(), R"(["a",null])", "ok"},
      {as<od::DriveItem>(), R"(["a",null,1])", "trailing characters"},
      {as<od::DriveItem>(), "\"a\"", "invalid type: string \"a\", expected struct DriveItem"},
      {as<od::DriveItem>(), "{} x", "trailing characters"},
      {as<od::DriveChildrenResponse>(), "{}", "ok"},
      {as<od::DriveChildrenResponse>(), R"({"value":null})", "invalid type: null, expected a sequence"},
      {as<od::DriveChildrenResponse>(), R"({"value":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
  });
}

// Goes through the progress steps of a backup as they are sent on. Each is an object with a single
// key naming the step. Raw literals and the id macros are joined, so the quotes around an id come
// from the macro.
TEST(ProgressRecords, EveryBackupResultVariantInItsExactForm) {
  using R = BackupResult;
  golden(R{R::ConfigLoaded{kA, kB}}, R"({"ConfigLoaded":{"config_id":)" A R"(,"storage_id":)" B "}}");
  golden(R{R::IndexUpdated{3, 1}}, R"({"IndexUpdated":{"files_updated":3,"files_failed":1}})");
  // The total is at the unsigned 64-bit maximum, which a reader going through a signed number or a
  // double could not return exactly.
  golden(R{R::CandidatesFound{2, 18446744073709551615ull}},
         R"({"CandidatesFound":{"total_files":2,"total_bytes":18446744073709551615}})");
  // The path is C:\data\a "b".txt. In the ordinary literal C++ removes the backslashes used for
  // escaping, while in the raw literal they stay and are the JSON escapes themselves.
  golden(R{R::FileStarted{"C:\\data\\a \"b\".txt", 5, 4294967295u}},
         R"({"FileStarted":{"file_path":"C:\\data\\a \"b\".txt","file_size":5,"version":4294967295}})");
  // A deduplicated chunk has its full chunk_size but an uploaded_size of 0. bytes_uploaded is a
  // separate number in the record and is not worked out from those two.
  golden(R{R::ChunkUploaded{"/d/a", 1, 2097152, 0, true, 4194304, 5000000}},
         R"({"ChunkUploaded":{"file_path":"/d/a","chunk_index":1,"chunk_size":2097152,"uploaded_size":0,)"
         R"("deduplicated":true,"bytes_uploaded":4194304,"file_size":5000000}})");
  golden(R{R::FileCompleted{"/d/a", 3, 100, 50}},
         R"({"FileCompleted":{"file_path":"/d/a","total_chunks":3,"uploaded_bytes":100,"deduplicated_bytes":50}})");
  golden(R{R::FileFailed{"/d/a", "Network error: down"}},
         R"({"FileFailed":{"file_path":"/d/a","reason":"Network error: down"}})");
  // A run with nothing to do still writes its four zeros, so the receiver need not handle absent
  // counters.
  golden(R{R::Completed{0, 0, 0, 0}},
         R"({"Completed":{"total_files":0,"total_bytes":0,"uploaded_bytes":0,"deduplicated_bytes":0}})");
  golden(R{R::CleanupCompleted{0, 0}}, R"({"CleanupCompleted":{"files_deleted":0,"bytes_freed":0}})");
  // A failure that belongs to no single file writes null for the path; a failed file has its own
  // step, FileFailed, where the path is a plain string.
  golden(R{R::Failed{"Auth token expired for storage 00000000-0000-0000-0000-0000000000b2", std::nullopt}},
         R"({"Failed":{"reason":"Auth token expired for storage 00000000-0000-0000-0000-0000000000b2","file_path":null}})");
}

TEST(ProgressRecords, BackupResultRefusesWhatTheWindowWouldMisread) {
  // The version of 4294967296 is one more than 32 bits hold and must fail instead of wrapping to
  // 0. The third text names two steps at once, the fourth an unknown one, and the last lacks the
  // data that Completed needs.
  const char* refused[] = {
      R"({"FileStarted":{"file_path":"/a","file_size":-1,"version":1}})",   // sizes carry no sign
      R"({"FileStarted":{"file_path":"/a","file_size":1,"version":4294967296}})",
      R"({"Failed":{"reason":"x"},"Completed":{}})",
      R"({"Finished":{}})",
      R"("Completed")",
  };
  // Checks just that reading fails, not the message, and prints the text because the loop gives
  // the same source line for each.
  for (const char* text : refused) EXPECT_FALSE(json::from_json_bytes<BackupResult>(std::string_view(text))) << text;
}

// Scheduler events have another shape than backup progress: the type is a key among the event's
// own fields, not a wrapper around them. The writer puts it first, and the reader takes it
// anywhere.
TEST(ProgressRecords, EverySchedulerEventCarriesItsTypeFirst) {
  using E = SchedulerEvent;
  golden(E{E::BackupStarting{kA, "Documents"}},
         R"({"type":"BackupStarting","config_id":)" A R"(,"config_name":"Documents"})");
  golden(E{E::BackupCompleted{kA}}, R"({"type":"BackupCompleted","config_id":)" A "}");
  // The reason for skipping is free text, carried as it is; the failure event below has the same
  // fields and differs by its type alone.
  golden(E{E::BackupSkipped{kA, "Backup already in progress"}},
         R"({"type":"BackupSkipped","config_id":)" A R"(,"reason":"Backup already in progress"})");
  golden(E{E::BackupFailed{kA, "Backup failed"}}, R"({"type":"BackupFailed","config_id":)" A R"(,"reason":"Backup failed"})");
  // The time is a string here and not a DateTime, so its +00:00 stays as given. A DateTime would
  // be written with Z, as T shows.
  golden(E{E::NextBackupAt{"2025-03-07T14:05:09.500+00:00"}},
         R"({"type":"NextBackupAt","timestamp":"2025-03-07T14:05:09.500+00:00"})");
  // This event belongs to no configuration and has no config_id. Its fields are a boolean and a
  // number, so they appear without quotes.
  golden(E{E::StateChanged{true, 3600}}, R"({"type":"StateChanged","enabled":true,"interval_secs":3600})");

  // With the type at the end, config_id is met before it is known which event it belongs to. The
  // reader must hold on to it until then.
  auto tag_last = json::from_json_bytes<E>(std::string_view(R"({"config_id":)" A R"(,"type":"BackupCompleted"})"));
  ASSERT_TRUE(tag_last) << tag_last.error().to_string();
  EXPECT_EQ(*tag_last, E{E::BackupCompleted{kA}});
  // Without the type the text is refused, although its one field would suit BackupCompleted: the
  // event is not guessed from the fields present.
  EXPECT_FALSE(json::from_json_bytes<E>(std::string_view(R"({"config_id":)" A "}")));
}

}  // namespace
}  // namespace vm::api
