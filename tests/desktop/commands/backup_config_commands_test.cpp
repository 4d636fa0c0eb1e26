// The configuration commands through the dispatcher: lists decrypted from what the service
// holds, edits answered with the service's record, exclusions stored encrypted, and the
// preview of a folder.
#include <gtest/gtest.h>

#include <future>

#include "api_types/exclusion_preview.h"
#include "domain/encrypted_name.h"
#include "log/log.h"
#include "shell/machine_id.h"
#include "support/backup/backup_setup.h"
#include "support/desktop/job_fixture.h"

namespace vm::test {
namespace {

using api::BackupExclusionConfig;
using api::DecryptedBackupConfigWithRemoteStorage;
using Configs = std::vector<DecryptedBackupConfigWithRemoteStorage>;

// Adds access to the service's own records, so a test can compare what a command answered with
// what the service really holds.
class BackupConfigCommandsTest : public JobCommandsTest {
 protected:
  std::string physical_id() { return desktop::read_machine_id(*app().shell.machine_id).value(); }
  const ConfigRecord& stored(const Uuid& id) {
    // The list is kept in the member because the caller gets a reference into it; a local copy
    // would be gone on return. The next call replaces the list, so a reference from an earlier
    // call must not be used after it.
    for (const auto& c : configs_ = service.configurations(user_id))
      if (c.id == id.to_string()) return c;
    throw std::runtime_error("no such configuration at the service");
  }
  std::vector<ConfigRecord> configs_;
};

TEST_F(BackupConfigCommandsTest, BothListsAnswerEveryConfigurationDecryptedInTheServicesOrder) {
  ready();
  // The fixture's configuration has no rules and this second one has a preset and a glob, so the
  // loop below sees both the empty default and a decrypted set of rules.
  BackupExclusionConfig rules{{{api::BackupExclusionPreset::OsMetadata}, {std::string("**/*.tmp")}}};
  Uuid second = register_config_for_test(*app().state.services, keys(), device, src / "photos", storage,
                                         api::CleanupType::days_after_last_backup(7), rules, "Photos");
  log::ScopedCapture log;
  // Both configurations belong to this device, so filtering by its physical id drops nothing and
  // the two commands must pass the same checks.
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_all_backup_configs", "{}"},
           {"list_backup_configs", R"({"physical_device_id":")" + physical_id() + "\"}"}}) {
    SCOPED_TRACE(name);
    auto configs = reply_as<Configs>(shell->invoke(name, args));
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].config_id, config);
    EXPECT_EQ(configs[0].source_directory, src.path().string());
    EXPECT_EQ(configs[0].exclusion_config, BackupExclusionConfig{});
    EXPECT_EQ(configs[1].config_id, second);
    EXPECT_EQ(configs[1].source_directory, (src / "photos").string());
    EXPECT_EQ(configs[1].exclusion_config, rules);
    EXPECT_EQ(configs[1].cleanup_type, api::CleanupType::days_after_last_backup(7));
    // The storage's credentials pass through still encrypted, exactly as stored.
    const auto blob = service.storages(user_id).at(0).config;
    EXPECT_EQ(configs[1].config.ciphertext, blob.ciphertext);
    EXPECT_EQ(configs[1].config.nonce, blob.nonce);
  }
  // The two commands log different lines, each with its own count, so one missing line cannot hide
  // behind the other.
  EXPECT_TRUE(
      log.contains("[vaultmere_core::applications::config::application][DEBUG] Listed all backup configs count=2"));
  EXPECT_TRUE(log.contains("Listed backup configs for device count=2"));
  EXPECT_FALSE(log.contains("Command skipped"));
}

TEST_F(BackupConfigCommandsTest, TheDeviceTextGoesToTheServiceUnparsed) {
  ready();
  // Neither text is a valid id, yet the command does not refuse it: the service receives it as
  // written and the answer is an empty list, not an error.
  for (std::string text : {"", "not-a-uuid"}) {
    // Emptied in each round so that the single request expected below is this round's own.
    service.http().clear_log();
    auto out = shell->invoke("list_backup_configs", R"({"physical_device_id":")" + text + "\"}");
    EXPECT_EQ(out.json, "[]");
    auto sent = service.http().requests_to("POST", "/api/backup_config/list_config_with_storage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"physical_device_id":")" + text + "\"}");
  }
}

TEST_F(BackupConfigCommandsTest, K3StoredExclusionFieldsMustBeBothPresentOrBothAbsent) {
  ready();
  // A genuine reply serves as the base, so each altered copy differs from a readable one in
  // nothing but the dropped fields.
  auto honest = app().state.services->backup_config_api.list_all().value();
  struct Case {
    const char* name;
    bool drop_ciphertext, drop_nonce;
    bool ok;
  };
  // Having neither field means the configuration has no rules. With just one of them there is
  // nothing that can be decrypted, and reading that as "no rules" would silently back up files the
  // user excluded, so it must be an error.
  for (const Case& c : std::vector<Case>{{"both absent", true, true, true},
                                         {"ciphertext without nonce", false, true, false},
                                         {"nonce without ciphertext", true, false, false}}) {
    SCOPED_TRACE(c.name);
    auto reply = honest;
    if (c.drop_ciphertext) reply.list[0].encrypted_exclusion_config.reset();
    if (c.drop_nonce) reply.list[0].exclusion_config_nonce.reset();
    // Replaces the service's next answer to this request, so the command reads the altered record
    // while the stored one stays intact.
    serve_once("GET", "/api/backup_config/list_all", json::to_json(reply));
    auto out = shell->invoke("list_all_backup_configs");
    if (c.ok) {
      EXPECT_EQ(reply_as<Configs>(out).at(0).exclusion_config, BackupExclusionConfig{});
      // The window gets an explicit empty list of entries, not null or a missing field.
      EXPECT_NE(out.json.find(R"("exclusion_config":{"entries":[]})"), std::string::npos) << out.json;
    } else {
      ASSERT_TRUE(out.command_error()) << out.json;
      EXPECT_EQ(out.command_error()->code(), "validation");
    }
  }
}

TEST_F(BackupConfigCommandsTest, LockedKeysAreRefusedBeforeAnythingIsSent) {
  ready();
  app().state.keys->clear();
  // Setting up also talks to the service, so the log is emptied here; after this, one recorded
  // request is enough to fail the test.
  service.http().clear_log();
  log::ScopedCapture log;
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_all_backup_configs", "{}"},
           {"list_backup_configs", R"({"physical_device_id":"x"})"},
           {"update_backup_exclusions",
            R"({"id":")" + config.to_string() + R"(","exclusion_config":{"entries":[]}})"}}) {
    SCOPED_TRACE(name);
    expect_rejected(shell->invoke(name, args), "internal", "Encryption not unlocked.");
  }
  EXPECT_TRUE(service.http().requests().empty());
  // Locked keys are an ordinary state, logged as a skipped command and not as a failed one.
  EXPECT_TRUE(log.contains("Command skipped (expected state) message=Encryption not unlocked."));
  EXPECT_FALSE(log.contains("Command failed"));
}

TEST_F(BackupConfigCommandsTest, EditsNeedNoKeyAndAnswerWithTheServicesRecord) {
  ready();
  // The name, the active flag and the cleanup rule are edited without the encryption keys, so
  // these commands must work while the keys are locked.
  app().state.keys->clear();
  const std::string id = config.to_string();
  log::ScopedCapture log;

  auto renamed = shell->invoke("rename_backup_config", R"({"request":{"id":")" + id + R"(","display_name":"Papers"}})");
  EXPECT_EQ(renamed.json, R"({"id":")" + id + R"(","display_name":"Papers"})");
  EXPECT_EQ(stored(config).display_name, "Papers");

  for (int round = 0; round < 2; ++round) {  // the same value again still goes to the service
    auto toggled = shell->invoke("toggle_backup_config", R"({"request":{"id":")" + id + R"(","is_active":false}})");
    EXPECT_EQ(toggled.json, R"({"id":")" + id + R"(","is_active":false})");
  }
  EXPECT_FALSE(stored(config).is_active);
  // Two requests for two identical calls show that the second was not dropped as already done.
  EXPECT_EQ(service.http().count("POST", "/api/backup_config/toggle-active"), 2u);

  // Zero days is a valid value at the low end of the range and must reach the service as 0, not be
  // taken as missing.
  auto days = shell->invoke("update_cleanup_type",
                            R"({"request":{"id":")" + id + R"(","cleanup_type":{"DaysAfterLastBackup":0}}})");
  EXPECT_EQ(days.json, R"({"id":")" + id + R"(","cleanup_type":{"DaysAfterLastBackup":0}})");
  EXPECT_EQ(stored(config).cleanup_days, 0);

  EXPECT_TRUE(
      log.contains("[vaultmere_core::applications::config::application][INFO] Backup config renamed config_id=" + id));
  EXPECT_TRUE(log.contains("Backup config toggled config_id=" + id + " is_active=false"));
  EXPECT_TRUE(log.contains("Backup config cleanup type updated config_id=" + id));

  // What the service answered, not what was asked.
  serve_once("POST", "/api/backup_config/rename", R"({"id":")" + id + R"(","display_name":"Service's name"})");
  EXPECT_EQ(shell->invoke("rename_backup_config", R"({"request":{"id":")" + id + R"(","display_name":"Mine"}})").json,
            R"({"id":")" + id + R"(","display_name":"Service's name"})");
}

TEST_F(BackupConfigCommandsTest, AnEditTheArgumentReaderRefusesSendsNothing) {
  ready();
  service.http().clear_log();
  const std::string id = config.to_string();
  // The four refusals are a day count that is too large, a negative one, an id that is not a UUID,
  // and a request without its is_active field.
  for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"update_cleanup_type",
            R"({"request":{"id":")" + id + R"(","cleanup_type":{"DaysAfterLastBackup":70000}}})"},
           {"update_cleanup_type", R"({"request":{"id":")" + id + R"(","cleanup_type":{"DaysAfterLastBackup":-1}}})"},
           {"rename_backup_config", R"({"request":{"id":"not-a-uuid","display_name":"x"}})"},
           {"toggle_backup_config", R"({"request":{"id":")" + id + R"("}})"}}) {
    SCOPED_TRACE(args);
    auto out = shell->invoke(name, args);
    // These calls fail while their arguments are read, before the command runs, so the reply is a
    // plain rejection text naming the argument and the command, and not a command error with a
    // code.
    ASSERT_TRUE(out.rejection_text()) << out.json;
    EXPECT_TRUE(out.rejection_text()->starts_with("invalid args `request` for command `" + name + "`"));
  }
  EXPECT_TRUE(service.http().requests().empty());
}

TEST_F(BackupConfigCommandsTest, ExclusionsAreStoredAsEncryptedCompactJsonAndAnInvalidGlobIsKept) {
  ready();
  const std::string id = config.to_string();
  struct Case {
    const char* name;
    std::string rules;   // as the window sends them
    std::string stored;  // the plaintext the service receives encrypted
  };
  // The second case has extra spaces and one entry with data before kind. The stored text has no
  // spaces and puts kind first, which shows that the rules are read and written anew, not passed
  // on as sent. The unclosed glob [ must survive this unchanged.
  const std::vector<Case> cases = {
      {"no rules", R"({"entries":[]})", R"({"entries":[]})"},
      {"every kind, spaced out",
       R"({ "entries" : [ {"data":"OsMetadata","kind":"Preset"}, {"kind":"Custom","data":{"id":"r1","enabled":true,"kind":"FolderName","value":"cache"}}, {"kind":"Glob","data":"["} ] })",
       R"({"entries":[{"kind":"Preset","data":"OsMetadata"},{"kind":"Custom","data":{"id":"r1","enabled":true,"kind":"FolderName","value":"cache"}},{"kind":"Glob","data":"["}]})"},
  };
  log::ScopedCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out =
        shell->invoke("update_backup_exclusions", R"({"id":")" + id + R"(","exclusion_config":)" + c.rules + "}");
    EXPECT_EQ(out.json, R"({"id":")" + id + "\"}");
    // This reference points into the fixture's list and is good until the next call of stored, so
    // it is fetched again in each round.
    const auto& record = stored(config);
    // Checked before the dereferences below, as decryption needs both the ciphertext and its
    // nonce.
    ASSERT_TRUE(record.encrypted_exclusion_config && record.exclusion_config_nonce);
    // Decrypting with the metadata key shows both that the service holds no plain text and that
    // the right one of the derived keys was used.
    auto plain =
        decrypt_to_string(*record.encrypted_exclusion_config, *record.exclusion_config_nonce, keys().metadata_key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.stored);
  }
  EXPECT_TRUE(log.contains("[INFO] Backup config exclusions updated config_id=" + id));
  // The stored glob fails where a matcher is built.
  auto listed = reply_as<Configs>(shell->invoke("list_all_backup_configs"));
  // The rules are taken from the listing, so the bad glob has gone through saving, encryption,
  // decryption and listing before the preview refuses it. An edit that accepts a pattern therefore
  // does not promise that a backup or preview can use it.
  auto preview = shell->invoke("preview_backup_exclusions",
                               R"({"request":{"source_directory":")" + src.path().string() + R"(","exclusions":)" +
                                   json::to_json(listed.at(0).exclusion_config) + R"(,"sample_limit":5}})");
  expect_rejected(preview, "internal", "Invalid exclusion glob pattern `[`: ");
}

TEST_F(BackupConfigCommandsTest, C5ThePreviewReadsNoStateSendsNothingAndWalksTheExpandedFolder) {
  TempDir home;
  // The sizes differ so that the totals cannot be swapped unnoticed: 5 bytes are kept and 3 are
  // excluded.
  home.write("Documents/keep.txt", "12345");
  home.write("Documents/cache/drop.bin", "123");
  shell->known_folders().set(desktop::KnownFolder::Home, home.path());
  service.http().clear_log();  // not signed in, nothing unlocked
  auto out = shell->invoke("preview_backup_exclusions",
                           R"({"request":{"source_directory":"~/Documents",)"
                           R"("exclusions":{"entries":[{"kind":"Custom","data":)"
                           R"({"id":"1","enabled":true,"kind":"FileOrFolderName","value":"cache"}}]},)"
                           R"("sample_limit":0}})");
  EXPECT_EQ(out.json, R"({"included_files":1,"excluded_files":1,"included_bytes":5,"excluded_bytes":3,)"
                      R"("sample_excluded_files":[{"path":")" +
                          (home / "Documents/cache/drop.bin").string() +
                          R"(","size":3,"matched_rule":"**/cache"}],"errors":[]})");
  EXPECT_TRUE(service.http().requests().empty());
}

// A command copies the keys and lets go of them before it calls the service: locking or
// unlocking meanwhile never waits for a slow reply.
TEST_F(BackupConfigCommandsTest, K9AKeyCellWriteCompletesWhileARequestIsHeldOpen) {
  ready();
  std::promise<void> release;
  // The request stays unanswered until the promise is fulfilled, which keeps the command in the
  // middle of its call for as long as the test needs.
  service.http().add_fault("GET", "/api/backup_config/list_all",
                           {.kind = Fault::Kind::Hold, .release = release.get_future().share()});
  auto listing = shell->invoke_async("list_all_backup_configs");
  // Once the request has arrived, the command has already copied its keys. Clearing the cell any
  // earlier could make the command fail as locked and would test something else.
  ASSERT_TRUE(wait_until([&] { return service.http().count("GET", "/api/backup_config/list_all") == 1; }));
  // The writes run on a thread of their own, so a blocked write shows as a timeout instead of
  // hanging the test here.
  auto writes = std::async(std::launch::async, [&] {
    app().state.keys->clear();
    unlock();
  });
  // This check must not end the test on failure. Leaving early would destroy the future, whose
  // destructor waits for the thread, while the thread might itself be waiting for the reply that
  // is released on the next line.
  EXPECT_EQ(writes.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  // The command decrypts with the keys it copied before the cell changed.
  auto configs = reply_as<Configs>(listing.get());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].source_directory, src.path().string());
}

}  // namespace
}  // namespace vm::test
