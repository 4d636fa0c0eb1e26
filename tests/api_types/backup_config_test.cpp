// Backup configurations and their exclusion rules.
#include "api_types/backup_config.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// These cases pin the exact JSON text of the backup configuration records, including key order and
// the difference between an empty value and an absent one. Renaming or reordering a serialized
// field makes the matching string here fail.
TEST(Records, BackupConfigurationRecords) {
  // Twelve bytes with only the last one set to 255 show that bytes are written as unsigned numbers
  // in an array, so the final element must read 255 and not -1.
  ByteString nonce(12, 0);
  nonce[11] = 255;
  // The last two arguments differ on purpose. An empty ByteString is written as [] while
  // std::nullopt is written as null, and in both cases the key stays in the output.
  golden(
      CreateBackupConfigRequest{
          kA, "Docs", kB, {1, 2}, nonce, {9}, CleanupType::days_after_last_backup(30), ByteString{}, std::nullopt},
      "{\"storage_id\":" A_JSON ",\"display_name\":\"Docs\",\"local_device_id\":" B_JSON
      ",\"encrypted_source_dir\":[1,2],\"source_dir_nonce\":[0,0,0,0,0,0,0,0,0,0,0,255],"
      "\"source_dir_blind_index\":[9],\"cleanup_type\":{\"DaysAfterLastBackup\":30},"
      "\"encrypted_exclusion_config\":[],\"exclusion_config_nonce\":null}");
  golden(GetBackupConfigRequest{kA}, "{\"id\":" A_JSON "}");
  // A cleanup type without a parameter is written as a bare string, whereas one with a day count
  // becomes an object with a single key, as in the next case.
  golden(UpdateCleanupTypeRequest{kA, CleanupType::no_cleanup()}, "{\"id\":" A_JSON ",\"cleanup_type\":\"NoCleanup\"}");
  // 65535 is the top of the u16 range that the reader names in its error message further down, so
  // the largest day count must survive without wrapping.
  golden(UpdateCleanupTypeResponse{kA, CleanupType::days_after_last_backup(65535)},
         "{\"id\":" A_JSON ",\"cleanup_type\":{\"DaysAfterLastBackup\":65535}}");
  // Zero days is a value of its own and keeps the object form; it must not collapse into
  // NoCleanup.
  golden(CleanupType::days_after_last_backup(0), R"({"DaysAfterLastBackup":0})");
  golden(RenameBackupConfigRequest{kA, "New"}, "{\"id\":" A_JSON ",\"display_name\":\"New\"}");
  golden(ToggleBackupConfigRequest{kA, false}, "{\"id\":" A_JSON ",\"is_active\":false}");
  golden(UpdateExclusionConfigRequest{kA, {7}, {8}},
         "{\"id\":" A_JSON ",\"encrypted_exclusion_config\":[7],\"exclusion_config_nonce\":[8]}");
  golden(ListBackupConfigWithRemoteStorageRequest{"machine"}, R"({"physical_device_id":"machine"})");
  golden(CreateBackupConfigResponse{kA}, "{\"id\":" A_JSON "}");
  golden(ToggleBackupConfigResponse{kA, true}, "{\"id\":" A_JSON ",\"is_active\":true}");
  golden(RenameBackupConfigResponse{kA, "n"}, "{\"id\":" A_JSON ",\"display_name\":\"n\"}");
  golden(UpdateExclusionConfigResponse{kA}, "{\"id\":" A_JSON "}");

  // One entry of each kind is built here: a preset, a custom rule and a glob. The C++ type held by
  // the entry picks the tag, so a plain std::string becomes a Glob. The value is used again below
  // inside a decrypted configuration.
  BackupExclusionConfig all{
      {BackupExclusionEntry{BackupExclusionPreset::OsMetadata},
       BackupExclusionEntry{BackupExclusionRule{"r1", true, BackupExclusionRuleKind::FileExtension, "tmp"}},
       BackupExclusionEntry{std::string("**/*.log")}}};
  // Two different "kind" keys appear in the custom entry. The outer one is the entry's tag
  // (Custom), and the one inside "data" belongs to the rule (FileExtension). The array keeps the
  // order in which the entries were given.
  std::string all_json =
      R"({"entries":[{"kind":"Preset","data":"OsMetadata"},{"kind":"Custom","data":{"id":"r1","enabled":true,)"
      R"("kind":"FileExtension","value":"tmp"}},{"kind":"Glob","data":"**/*.log"}]})";
  golden(all, all_json);

  // The initializer is positional, so the argument order must follow the field order of the
  // struct. Alternating kA and kB exposes a swap of neighbouring ids, and the distinct bytes 1 to
  // 5 show which byte field ended up under which key.
  BackupConfig config{
      kA, kB, kA, kB, {1}, {2}, {3}, kT, CleanupType::days_after_last_backup(7), ByteString{4}, ByteString{5}};
  std::string config_json =
      "{\"id\":" A_JSON ",\"user_id\":" B_JSON ",\"storage_id\":" A_JSON ",\"local_device_id\":" B_JSON
      ",\"encrypted_source_dir\":[1],\"source_dir_nonce\":[2],\"source_dir_blind_index\":[3],"
      "\"created_at\":" T_JSON
      ",\"cleanup_type\":{\"DaysAfterLastBackup\":7},"
      "\"encrypted_exclusion_config\":[4],\"exclusion_config_nonce\":[5]}";
  golden(GetBackupConfigResponse{config}, "{\"config\":" + config_json + "}");

  // This covers the empty side of the optional fields: no physical device, no exclusion data and
  // an inactive configuration. is_active is set to false explicitly because a reader that finds no
  // such field assumes true.
  BackupConfigWithRemoteStorage with{kA,
                                     {1},
                                     {2},
                                     kB,
                                     "Docs",
                                     RemoteStorageType::Sftp,
                                     kSealed,
                                     kB,
                                     std::nullopt,
                                     false,
                                     CleanupType::no_cleanup(),
                                     std::nullopt,
                                     std::nullopt};
  // Absent optional values are still written as null, so the object has all thirteen keys whatever
  // the record holds.
  std::string with_json =
      "{\"storage_id\":" A_JSON ",\"encrypted_source_dir\":[1],\"source_dir_nonce\":[2],\"config_id\":" B_JSON
      ",\"display_name\":\"Docs\",\"storage_type\":\"Sftp\",\"config\":" SEALED_JSON ",\"local_device_id\":" B_JSON
      ",\"physical_device_id\":null,\"is_active\":false,\"cleanup_type\":\"NoCleanup\","
      "\"encrypted_exclusion_config\":null,\"exclusion_config_nonce\":null}";
  golden(ListBackupConfigWithRemoteStorageResponse{{with}}, "{\"list\":[" + with_json + "]}");
  // An empty list is written as [] and the "list" key is kept.
  golden(ListAllBackupConfigsResponse{{}}, R"({"list":[]})");

  // In the decrypted form the source directory is plain text and a single exclusion_config object
  // takes the place of the encrypted bytes and their nonce. The storage "config" is still the
  // sealed value. A default exclusion configuration is written with an empty entries array, not as
  // null.
  golden(DecryptedBackupConfigWithRemoteStorage{kA, "/home/ann", kB, "Docs", RemoteStorageType::Sftp, kSealed, kB, "m",
                                                true, CleanupType::no_cleanup(), BackupExclusionConfig{}},
         "{\"storage_id\":" A_JSON ",\"source_directory\":\"/home/ann\",\"config_id\":" B_JSON
         ",\"display_name\":\"Docs\",\"storage_type\":\"Sftp\",\"config\":" SEALED_JSON ",\"local_device_id\":" B_JSON
         ",\"physical_device_id\":\"m\",\"is_active\":true,\"cleanup_type\":\"NoCleanup\",\"exclusion_config\":{"
         "\"entries\":[]}}");
  // The shared exclusion value and its expected text are nested here, so a change to the entry
  // format has to be made only in all_json. The missing creation time is written as null.
  golden(DecryptedBackupConfig{kA, kB, kA, kB, std::nullopt, CleanupType::no_cleanup(), "/src", all},
         "{\"id\":" A_JSON ",\"user_id\":" B_JSON ",\"storage_id\":" A_JSON ",\"local_device_id\":" B_JSON
         ",\"created_at\":null,\"cleanup_type\":\"NoCleanup\",\"source_directory\":\"/src\",\"exclusion_config\":" +
             all_json + "}");
}

// Reading is more lenient than writing: some fields may be left out, unknown keys are skipped, and
// a record may also arrive as an array of values in field order. These cases fix where that
// leniency ends.
TEST(Records, BackupConfigurationReading) {
  // The text stops before the closing brace so that each case can append its own fields. It holds
  // the seven fields without which a BackupConfig is not accepted.
  std::string head = "{\"id\":" A_JSON ",\"user_id\":" A_JSON ",\"storage_id\":" A_JSON ",\"local_device_id\":" A_JSON
                     ",\"encrypted_source_dir\":[],\"source_dir_nonce\":[],\"source_dir_blind_index\":[]";
  auto bare = json::from_json_bytes<BackupConfig>(head + "}");
  // The assertion must stop the test on failure, because the following lines dereference the
  // result.
  ASSERT_TRUE(bare);
  // A missing cleanup type means that nothing is cleaned up, so a record without the field never
  // gains a retention limit by being read.
  EXPECT_EQ(bare->cleanup_type, CleanupType::no_cleanup());
  EXPECT_FALSE(bare->created_at || bare->encrypted_exclusion_config || bare->exclusion_config_nonce);
  // This is the same seven values in array form, left open at the end. Position replaces the key
  // here, so the order has to match the field order in head.
  std::string arr = "[" A_JSON "," A_JSON "," A_JSON "," A_JSON ",[],[],[]";
  // Seven leading values, up to and including the sealed config, are the fewest that this record
  // accepts in array form. The six fields after them fall back to defaults.
  std::string with_head = "[" A_JSON ",[],[]," A_JSON ",\"n\",\"Aws\"," SEALED_JSON;
  auto short_with = json::from_json_bytes<BackupConfigWithRemoteStorage>(with_head + "]");
  ASSERT_TRUE(short_with);
  // An absent is_active reads as true, yet an explicit null in its place is refused in the table
  // below.
  EXPECT_TRUE(short_with->is_active);
  EXPECT_EQ(short_with->cleanup_type, CleanupType::no_cleanup());
  // Absence and null are separate cases: a missing cleanup_type gets its default, but null is an
  // error. A repeated key is refused even if its first value was null. In array form created_at
  // must be present, so seven values fail while eight with a null pass, and a twelfth value is
  // reported as trailing characters. Byte fields take number arrays only, so the Base64 string
  // "AAE=" is a type error. A cleanup type may be given as {"NoCleanup":null}, but an object
  // naming two variants is refused.
  examples({
      {as<BackupConfig>(), head + ",\"cleanup_type\":null}", "expected value"},
      {as<BackupConfig>(), head + ",\"created_at\":null}", "ok"},
      {as<BackupConfig>(), head + ",\"created_at\":null,\"created_at\":" T_JSON "}", "duplicate field `created_at`"},
      {as<BackupConfig>(), head + ",\"display_name\":{\"nested\":[1]}}", "ok"},
      {as<BackupConfig>(), head + ",\"encrypted_exclusion_config\":\"AAE=\"}",
       "invalid type: string \"AAE=\", expected a sequence"},
      {as<BackupConfig>(), arr + ",null]", "ok"},
      {as<BackupConfig>(), arr + "]", "invalid length 7, expected struct BackupConfig with 11 elements"},
      {as<BackupConfig>(), arr + ",null,\"NoCleanup\",null,null,1]", "trailing characters"},
      {as<BackupConfigWithRemoteStorage>(), "[" A_JSON ",[],[]," A_JSON ",\"n\",\"Aws\"]",
       "invalid length 6, expected struct BackupConfigWithRemoteStorage with 13 elements"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,null]", "invalid type: null, expected a boolean"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,true,\"NoCleanup\",null,null,1]",
       "trailing characters"},
      {as<BackupConfigWithRemoteStorage>(), with_head + ",null,null,true,\"NoCleanup\",null,null]", "ok"},
      {as<GetBackupConfigResponse>(), R"({"config":null})", "invalid type: null, expected struct BackupConfig"},
      {as<GetBackupConfigResponse>(), "{}", "missing field `config`"},
      {as<ToggleBackupConfigResponse>(), R"({"is_active":true})", "missing field `id`"},
      {as<RenameBackupConfigResponse>(), "{\"id\":" A_JSON "}", "missing field `display_name`"},
      {as<CleanupType>(), R"({"DaysAfterLastBackup":7.5})", "invalid type: floating point `7.5`, expected u16"},
      {as<CleanupType>(), R"({"NoCleanup":null})", "ok"},
      {as<CleanupType>(), R"({"Weekly":1})", "unknown variant `Weekly`, expected `NoCleanup` or `DaysAfterLastBackup`"},
      {as<CleanupType>(), R"({"DaysAfterLastBackup":1,"NoCleanup":null})", "expected value"},
  });
}

// Exclusion entries carry a tag and its data, and JSON does not fix the order of the two keys. The
// cases therefore try both orders and expect the same result or the same error.
TEST(Records, ExclusionConfigurationReading) {
  // In [[["Glob","*.tmp"]]] the outer array is the configuration, the middle one its entries, and
  // the inner one a tag and data pair. Tags match exactly: neither "glob" nor "Global" passes for
  // "Glob". An unknown key may stand between kind and data and is skipped with its nested value. A
  // custom rule without "enabled" is refused, with no default, whether its data comes before or
  // after the tag.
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
      {as<BackupExclusionEntry>(), R"(["Preset"])",
       "invalid length 1, expected adjacently tagged enum BackupExclusionEntry"},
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
       "unknown variant `Extension`, expected one of `FileExtension`, `FolderName`, `FileOrFolderName`, "
       "`PathContains`"},
      {as<BackupExclusionRule>(), R"({"id":"r","enabled":true,"kind":7,"value":""})", "expected value"},
      {as<BackupExclusionConfig>(), "{} x", "trailing characters"},
  });
  // The "ok" rows only say that the text is accepted. Writing the value back shows what was read:
  // a configuration with no entries, whose key reappears in the output.
  auto empty = json::from_json_bytes<BackupExclusionConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_json(*empty), R"({"entries":[]})");
  // The unknown key "x" is dropped on reading, so writing the entry back does not preserve it.
  auto extra = json::from_json_bytes<BackupExclusionEntry>(R"({"x":1,"kind":"Glob","data":"*"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(json::to_json(*extra), R"({"kind":"Glob","data":"*"})");
}

}  // namespace
}  // namespace vm::api
