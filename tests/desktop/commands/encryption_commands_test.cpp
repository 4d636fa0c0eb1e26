// Set-up, unlock, password changes and recovery keys, through the window's command names
// against the service double: the copies the service keeps are checked, not only replies.
#include "commands/encryption_commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "account_test_support.h"
#include "api_types/encryption.h"
#include "commands/jobs/auto_backup_settings.h"
#include "commands/jobs/scheduler_control.h"
#include "domain/dek.h"
#include "domain/encryption.h"
#include "domain/recovery_key.h"
#include "log/log.h"

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;
using test::request_args;

// The password is encoded as JSON text and not merely put between quotes, so one that holds quotes
// or backslashes arrives unchanged. The two helpers below do the same.
std::string password_args(std::string_view password) {
  return request_args(R"({"password":)" + json::to_json(std::string(password)) + "}");
}
std::string recovery_args(std::string_view text) {
  return request_args(R"({"recovery_key":)" + json::to_json(std::string(text)) + "}");
}
std::string change_args(std::string_view current, std::string_view next) {
  return request_args(R"({"current_password":)" + json::to_json(std::string(current)) + R"(,"new_password":)" +
                      json::to_json(std::string(next)) + "}");
}

// An unreadable reply becomes marked text instead of an exception. It can pass for no recovery
// key, so the check that uses it fails and shows the reply.
std::string recovery_text(const InvokeOutcome& out) {
  auto reply = json::from_json_text<api::ExportRecoveryKeyResponse>(out.json);
  return reply ? std::string(reply->recovery_key.view()) : "unreadable: " + out.json;
}

// A wrong password and a wrong recovery key give this same error: in both cases the wrapped key
// does not decrypt, and the decryption cannot tell why.
const CommandError kEncryptionFailed = CommandError::internal("Encryption failed");

class EncryptionCommandsTest : public test::HeadlessAppTest {
 protected:
  // The DEK as the service's Password copy gives it under `password`.
  std::optional<std::vector<std::uint8_t>> password_copy_opens_with(std::string_view password) {
    // Goes the way an unlock goes: derive a key from the password and the salt kept beside the
    // copy, then unwrap the DEK with it. The result is empty both when there is no Password copy
    // and when this password does not open it, so tests compare it with a known DEK where the copy
    // must exist.
    for (const auto& k : service.wrapped_keys(user_id)) {
      if (k.key_type != "Password") continue;
      auto key = derive_password_key(password, k.salt).value();
      auto wrapped = EncryptedData::from_base64({k.encrypted_key.nonce, k.encrypted_key.ciphertext});
      auto dek = unwrap_dek(key.span(), wrapped.value());
      if (!dek) return std::nullopt;
      return test::bytes_of(*dek);
    }
    return std::nullopt;
  }
  std::string password_salt() {
    for (const auto& k : service.wrapped_keys(user_id))
      if (k.key_type == "Password") return k.salt;
    return "";
  }
  // Needs an unlocked cell, since value() fails on an empty one. Tests that lock the cell take
  // their copy of the DEK before doing so.
  std::vector<std::uint8_t> cell_dek() const { return test::bytes_of(app().state.keys->dek().value()); }
};

TEST_F(EncryptionCommandsTest, SetUpStoresOnePasswordCopyAndKeepsItsKeyUnlocked) {
  sign_in();
  // Refused stores first, each leaving everything as it was.
  for (const auto& fault : test::service_faults()) {
    // The snapshot is taken anew for each fault, so a difference points to the fault being tried.
    // The equality below means a failed store must not leave the new key in the cell: the service
    // would hold no copy that could bring it back.
    auto before = test::snapshot(app(), service, user_id);
    service.http().add_fault("POST", "/api/encrypted_dek/store", fault.fault);
    auto out = shell->invoke("setup_encryption", password_args("enc-pw"));
    service.http().clear_faults();
    ASSERT_TRUE(out.command_error()) << fault.name;
    EXPECT_EQ(out.command_error()->code(), fault.code) << fault.name;
    EXPECT_EQ(test::snapshot(app(), service, user_id), before) << fault.name;
  }

  // Clears out the refused attempts, so that the single store counted below is the successful one.
  service.http().clear_log();
  auto out = shell->invoke("setup_encryption", password_args("enc-pw"));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  auto stores = service.http().requests_to("POST", "/api/encrypted_dek/store");
  ASSERT_EQ(stores.size(), 1u);
  std::smatch m;
  // The lengths follow from the contents. A 12-byte nonce is 16 Base64 characters; a 32-byte key
  // with its 16-byte tag is 48 bytes, so 64 characters; a 16-byte salt without padding is 22. A
  // change in any of these sizes fails here.
  ASSERT_TRUE(std::regex_match(
      stores[0].body, m,
      std::regex(
          R"re(\{"key_type":"Password","encrypted_key":\{"nonce":"[A-Za-z0-9+/=]{16}","ciphertext":"[A-Za-z0-9+/=]{64}","algorithm":"Aes256Gcm"\},"salt":"([A-Za-z0-9+/]{22})"\})re")))
      << stores[0].body;
  ASSERT_EQ(service.wrapped_keys(user_id).size(), 1u);
  EXPECT_EQ(service.wrapped_keys(user_id)[0].salt, m[1].str());
  // The key in the cell is the one the service's copy holds, and its sub-keys are its own.
  EXPECT_EQ(password_copy_opens_with("enc-pw"), cell_dek());
  auto keys = app().state.keys->get().value();
  // The sub-keys are derived again from the DEK in the cell. Sub-keys left over from another key
  // would encrypt content that the service's copy could never open.
  auto derived = derive_keys(keys.dek).value();
  EXPECT_EQ(keys.derived_keys.content_key, derived.content_key);
  EXPECT_EQ(keys.derived_keys.index_key, derived.index_key);

  // An account that has its key is never given another one.
  auto before = test::snapshot(app(), service, user_id);
  EXPECT_EQ(
      shell->invoke("setup_encryption", password_args("other-pw")).command_error(),
      CommandError::validation(
          "Encryption is already set up for this account. Unlock it with your encryption password or recovery key."));
  EXPECT_EQ(test::snapshot(app(), service, user_id), before);

  // Another account gets another salt.
  auto first_salt = m[1].str();
  sign_in("second@example.com", "pw-2");
  // The password is the same as the first account's, so the differing salts show that the salt
  // does not depend on it.
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("enc-pw")).ok);
  EXPECT_NE(password_salt(), first_salt);
}

TEST_F(EncryptionCommandsTest, TwoSetUpsAtOnceLeaveTheKeyTheServiceKept) {
  sign_in();
  // The first set-up is stopped inside its store request, after it has looked for an existing key
  // and before the service has kept the new one. This is the moment at which a second set-up could
  // also believe that the account has none.
  test::HeldRequests held;
  service.http().add_fault("POST", "/api/encrypted_dek/store", held.fault());
  auto first = shell->invoke_async("setup_encryption", password_args("pw-first"));
  ASSERT_TRUE(test::wait_for_requests(service, "POST", "/api/encrypted_dek/store", 1));
  auto second = shell->invoke_async("setup_encryption", password_args("pw-second"));
  // Gives the second set-up time to go wrong. A set-up fetches the existing copy before it stores,
  // so a second fetch in the count would show that it had not waited.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.http().count("POST", "/api/encrypted_dek/get"), 1u) << "the second set-up did not wait its turn";
  held.release();
  EXPECT_TRUE(first.get().ok);
  // Once the first has finished, the second looks for itself, finds the stored key and is refused
  // like any repeated set-up. The cell and the service's copy therefore agree on the first
  // password's key.
  EXPECT_EQ(second.get().command_error()->code(), "validation");
  ASSERT_EQ(service.wrapped_keys(user_id).size(), 1u);
  EXPECT_EQ(password_copy_opens_with("pw-first"), cell_dek());
}

TEST_F(EncryptionCommandsTest, UnlockFillsTheCellThenTidiesUpAndResumesAutomaticBackup) {
  sign_in();
  EXPECT_EQ(shell->invoke("unlock_encryption", password_args("enc-pw")).command_error(),
            CommandError::not_found("The requested encrypted DEK was not found."));
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("enc-pw")).ok);
  auto dek = cell_dek();

  // A wrong password changes nothing: another key already unlocked stays.
  unlock();
  auto before = test::snapshot(app(), service, user_id);
  EXPECT_EQ(shell->invoke("unlock_encryption", password_args("nope")).command_error(), kEncryptionFailed);
  EXPECT_EQ(test::snapshot(app(), service, user_id), before);

  // Fetch failures: their own codes, nothing changed.
  for (const auto& fault : test::service_faults()) {
    service.http().add_fault("POST", "/api/encrypted_dek/get", fault.fault);
    auto out = shell->invoke("unlock_encryption", password_args("enc-pw"));
    service.http().clear_faults();
    EXPECT_EQ(out.command_error()->code(), fault.code) << fault.name;
    EXPECT_EQ(test::snapshot(app(), service, user_id), before) << fault.name;
  }

  // Automatic backup off: the key, the stale jobs, nothing about a scheduler.
  {
    log::ScopedCapture capture;
    service.http().clear_log();
    auto out = shell->invoke("unlock_encryption", password_args("enc-pw"));
    ASSERT_TRUE(out.ok) << out.json;
    EXPECT_EQ(out.json, "null");
    EXPECT_EQ(cell_dek(), dek);
    // A successful unlock with the password also clears away stale jobs, even when automatic
    // backup is off.
    EXPECT_EQ(service.http().count("POST", "/api/backup_job/abandon_stale"), 1u);
    EXPECT_FALSE(capture.contains("scheduler"));
    EXPECT_FALSE(app().state.scheduler->running());
  }

  // On, with this computer registered: the unlock starts the loop; a later unlock leaves the
  // loop running for this device as it is, its next run kept.
  ASSERT_TRUE(save_auto_backup_settings(app().shell, {true, 60}));
  Uuid device = register_device();
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(shell->invoke("unlock_encryption", password_args("enc-pw")).ok);
    // The second unlock finds the loop already running. Finding the start message at the same
    // place from the front and from the back of the log proves that it was written once, and a
    // restart would also have logged a stop.
    ASSERT_TRUE(shell->invoke("unlock_encryption", password_args("enc-pw")).ok);
    EXPECT_TRUE(app().state.scheduler->running());
    auto text = capture.text();
    auto started = text.find("Auto-backup scheduler started (interval: 60 min)");
    ASSERT_NE(started, std::string::npos) << text;
    EXPECT_EQ(text.rfind("Auto-backup scheduler started (interval: 60 min)"), started) << text;
    EXPECT_FALSE(text.contains("Auto-backup scheduler stopped")) << text;
  }

  // Without a device yet (a new start of the program) the unlock succeeds and waits for it,
  // also when the stale jobs cannot be abandoned; the device's registration starts the loop.
  stop_auto_backup_scheduler(app());
  app().state.device_id->set(std::nullopt);
  service.http().add_fault("POST", "/api/backup_job/abandon_stale",
                           {.status = 500, .body = R"({"type":"Internal","data":null})"});
  {
    log::ScopedCapture capture;
    auto out = shell->invoke("unlock_encryption", password_args("enc-pw"));
    // The unlock still answers null although the clean-up failed. The key is what the user asked
    // for, so the stale jobs are worth a warning and no more.
    EXPECT_EQ(out.json, "null");
    EXPECT_TRUE(
        capture.contains("[desktop_lib::commands][WARN] Failed to abandon stale backup jobs on unlock: Something went "
                         "wrong. Please try again."));
    EXPECT_FALSE(capture.contains("Failed to auto-start backup scheduler")) << capture.text();
    EXPECT_FALSE(app().state.scheduler->running());
    EXPECT_EQ(cell_dek(), dek);
  }
  app().state.device_id->set(device);
}

TEST_F(EncryptionCommandsTest, MalformedStoredCopiesAreErrorsNotCrashes) {
  sign_in();
  const std::string password = "enc-pw";
  // Keys and copies are made here without the set-up command, so the test knows the wrapping keys
  // and can seal contents of the wrong size under the right one.
  std::string salt = generate_salt();
  auto password_key = derive_password_key(password, salt).value();
  RecoveryKey recovery{generate_key()};
  auto wrapping_key = derive_recovery_wrapping_key(recovery).value();
  std::string recovery_text_form(format_recovery_key(recovery).view());
  SecretKey dek = generate_key();

  // Encrypts a run of equal bytes of the given size. The tag is genuine, so decryption succeeds
  // and only the check of the key's length can refuse 31 or 33 bytes.
  auto sealed = [](std::span<const std::uint8_t> key, std::size_t plaintext_size) {
    return encrypt_bytes(Bytes(plaintext_size, 7), key).value();
  };
  auto short_nonce = [&](std::span<const std::uint8_t> key) {
    EncryptedData e = sealed(key, 32);
    // Drops one byte of the 12-byte nonce. The result is still proper Base64 once encoded, so the
    // length itself is what gets refused.
    e.nonce.pop_back();
    return e;
  };
  struct Case {
    std::string what;
    api::KeyType type;
    Base64EncryptedData wire;
    std::string salt;
    std::string unlock_message;  // the unlock's own text; empty: any internal error
    // A copy that cannot be decoded, such as one with a bad salt or bad Base64, keeps its own
    // error in a password change. One that decodes but does not open is reported as a wrong
    // password, because to the command that looks the same.
    bool wrong_password;         // what the password change answers: "Current password is incorrect."
  };
  auto good_wire = wrap_dek(dek, password_key.span()).value().to_base64();
  std::vector<Case> cases = {
      {"bad salt text", api::KeyType::Password, good_wire, "bad salt!",
       "Password hash error: salt invalid: contains invalid character: ' '", false},
      {"bad Base64",
       api::KeyType::Password,
       {"***", good_wire.ciphertext},
       salt,
       "failed to decode base64 nonce",
       false},
      {"nonce of 11 bytes", api::KeyType::Password, short_nonce(password_key.span()).to_base64(), salt, "", true},
      {"plaintext of 31 bytes", api::KeyType::Password, sealed(password_key.span(), 31).to_base64(), salt, "", true},
      {"recovery copy, bad Base64",
       api::KeyType::Recovery,
       {good_wire.nonce, "@@"},
       "recovery",
       "failed to decode base64 ciphertext",
       false},
      {"recovery copy, nonce of 11 bytes", api::KeyType::Recovery, short_nonce(wrapping_key.span()).to_base64(),
       "recovery", "", false},
      {"recovery copy, plaintext of 33 bytes", api::KeyType::Recovery, sealed(wrapping_key.span(), 33).to_base64(),
       "recovery", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What a broken service could send back; the double itself refuses to store such copies.
    service.http().add_fault(
        "POST", "/api/encrypted_dek/get",
        {.status = 200, .body = json::to_json(api::GetEncryptedDekResponse{c.wire, c.salt}), .times = 0});
    auto before = test::snapshot(app(), service, user_id);
    auto out = c.type == api::KeyType::Password
                   ? shell->invoke("unlock_encryption", password_args(password))
                   : shell->invoke("unlock_with_recovery_key", recovery_args(recovery_text_form));
    ASSERT_TRUE(out.command_error()) << out.json;
    EXPECT_EQ(out.command_error()->code(), "internal");
    if (!c.unlock_message.empty()) {
      EXPECT_EQ(out.command_error()->message(), c.unlock_message);
    }
    if (c.type == api::KeyType::Password) {
      auto change = shell->invoke("change_encryption_password", change_args(password, "next-pw"));
      auto expected =
          c.wrong_password ? CommandError::internal("Current password is incorrect.") : *out.command_error();
      EXPECT_EQ(change.command_error(), expected);
    }
    service.http().clear_faults();
    EXPECT_EQ(test::snapshot(app(), service, user_id), before);
    // A password change that could not open the old copy must not store a new one, which would
    // overwrite what the service still holds.
    EXPECT_EQ(service.http().count("POST", "/api/encrypted_dek/store"), 0u);
  }
}

TEST_F(EncryptionCommandsTest, PasswordChangesReplaceOnlyThePasswordCopy) {
  sign_in();
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("old-pw")).ok);
  auto dek = cell_dek();
  auto recovery = recovery_text(shell->invoke("export_recovery_key"));
  // Locks the cell to show that a password change takes the DEK from the service's copy, using the
  // current password, and not from the cell.
  app().state.keys->clear();

  // Only a copy that does not open is a wrong password; a failed fetch says what failed.
  auto before = test::snapshot(app(), service, user_id);
  EXPECT_EQ(shell->invoke("change_encryption_password", change_args("not-it", "new-pw")).command_error(),
            CommandError::internal("Current password is incorrect."));
  for (const auto& fault : test::service_faults()) {
    service.http().add_fault("POST", "/api/encrypted_dek/get", fault.fault);
    auto out = shell->invoke("change_encryption_password", change_args("old-pw", "new-pw"));
    service.http().clear_faults();
    EXPECT_EQ(out.command_error()->code(), fault.code) << fault.name;
    EXPECT_NE(out.command_error()->message(), "Current password is incorrect.") << fault.name;
  }
  service.http().add_fault("POST", "/api/encrypted_dek/store",
                           {.status = 500, .body = R"({"type":"Internal","data":null})"});
  // Here the old copy was opened and only the store failed. The snapshot below shows that the old
  // password's copy is still there, so the user is not locked out.
  EXPECT_EQ(shell->invoke("change_encryption_password", change_args("old-pw", "new-pw")).command_error(),
            CommandError::internal("Something went wrong. Please try again."));
  EXPECT_EQ(test::snapshot(app(), service, user_id), before);

  {
    log::ScopedCapture capture;
    ASSERT_TRUE(shell->invoke("change_encryption_password", change_args("old-pw", "new-pw")).ok);
    auto text = capture.text();
    std::vector<std::string> order = {"Fetching encrypted DEK", "DEK unlocked",
                                      "Password changed \u2014 DEK re-encrypted with new KEK",
                                      "[desktop_lib::commands][INFO] Encryption password changed"};
    std::size_t at = 0;
    for (const auto& event : order) {
      // Each search starts where the previous message was found, so the messages must appear in
      // this order. The same texts in another order would leave a later search with nothing.
      at = text.find(event, at);
      ASSERT_NE(at, std::string::npos) << event << "\n" << text;
    }
  }
  EXPECT_FALSE(app().state.keys->unlocked()) << "the change needs no unlocked key and leaves it locked";
  EXPECT_EQ(password_copy_opens_with("new-pw"), dek);
  EXPECT_EQ(password_copy_opens_with("old-pw"), std::nullopt);
  EXPECT_EQ(shell->invoke("unlock_encryption", password_args("old-pw")).command_error(), kEncryptionFailed);
  ASSERT_TRUE(shell->invoke("unlock_encryption", password_args("new-pw")).ok);
  // The recovery copy wraps the same DEK under its own key. A new password changes only how the
  // Password copy is wrapped, so the recovery key exported earlier still works.
  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(recovery)).ok);
  EXPECT_EQ(cell_dek(), dek);

  // The same password again and an empty one: each a new salt and a new copy.
  auto salt = password_salt();
  // Choosing the same password again is no shortcut: it gets a new salt, and so a new wrapping
  // key. An empty password is accepted too, and its copy opens like any other.
  ASSERT_TRUE(shell->invoke("change_encryption_password", change_args("new-pw", "new-pw")).ok);
  EXPECT_NE(password_salt(), salt);
  ASSERT_TRUE(shell->invoke("change_encryption_password", change_args("new-pw", "")).ok);
  EXPECT_EQ(password_copy_opens_with(""), dek);
}

TEST_F(EncryptionCommandsTest, ThePasswordAfterARecoveryNeedsOnlyTheUnlockedKey) {
  sign_in();
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("forgotten")).ok);
  auto dek = cell_dek();
  auto recovery = recovery_text(shell->invoke("export_recovery_key"));
  app().state.keys->clear();

  service.http().clear_log();
  log::ScopedCapture capture;
  // This command asks for no current password, so the unlocked key is the only proof it has.
  // Without one it is refused before anything is sent, and the refusal is logged at debug level as
  // an expected state.
  EXPECT_EQ(
      shell->invoke("change_password_after_recovery", request_args(R"({"new_password":"fresh"})")).command_error(),
      CommandError::internal("Encryption not unlocked."));
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_TRUE(capture.contains("[DEBUG] Command skipped (expected state)"));

  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(recovery)).ok);
  ASSERT_TRUE(shell->invoke("change_password_after_recovery", request_args(R"({"new_password":"fresh"})")).ok);
  EXPECT_TRUE(capture.contains("[desktop_lib::commands][INFO] Password changed after recovery"));
  // The new copy wraps the DEK that the recovery unlock put into the cell. No new key is made, so
  // data encrypted earlier stays readable.
  EXPECT_EQ(password_copy_opens_with("fresh"), dek);
  EXPECT_EQ(cell_dek(), dek);
  app().state.keys->clear();
  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(recovery)).ok) << "the recovery key still works";
}

TEST_F(EncryptionCommandsTest, RecoveryTextsAsTypedAndTheirRefusals) {
  sign_in();
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("enc-pw")).ok);
  auto dek = cell_dek();
  std::string text = recovery_text(shell->invoke("export_recovery_key"));
  // Thirteen groups of four and one of three make 55 Base32 symbols after the prefix. At five bits
  // each that is 275 bits: the 34 bytes of key and checksum, with three bits to spare.
  ASSERT_TRUE(std::regex_match(text, std::regex("TQRW(-[A-Z2-7]{4}){13}-[A-Z2-7]{3}"))) << text;
  std::string bare = std::regex_replace(text, std::regex("-"), "");
  std::string lower = text;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string flipped = bare;
  // Swaps one symbol for another valid one, Z unless it was Z already. The text still decodes to
  // 34 bytes, so only the checksum can catch the mistake.
  flipped[10] = flipped[10] == 'Z' ? 'Y' : 'Z';

  struct Case {
    std::string what;
    std::string text;
    std::optional<CommandError> error;  // none: it unlocks
    bool reaches_service;
  };
  // The refused texts fail at successive checks. Base32 has no "1", and its index 10 less the four
  // of the prefix gives the reported 6. The lengths come from the symbols: 53 × 5 = 265 bits hold
  // 33 bytes, and 56 × 5 = 280 bits hold 35.
  std::vector<Case> cases = {
      {"canonical", text, std::nullopt, true},
      {"lower case", lower, std::nullopt, true},
      {"spaces for hyphens", std::regex_replace(text, std::regex("-"), " "), std::nullopt, true},
      {"no hyphens", bare, std::nullopt, true},
      {"no prefix", bare.substr(4), CommandError::internal("Recovery key must start with TQRW prefix"), false},
      {"bad Base32", bare.substr(0, 10) + "1" + bare.substr(11),
       CommandError::internal("Invalid Base32 encoding in recovery key: invalid symbol at 6"), false},
      {"33 bytes", "TQRW" + std::string(53, 'A'),
       CommandError::internal("Invalid recovery key length: expected 34 bytes, got 33"), false},
      {"35 bytes", "TQRW" + std::string(56, 'A'),
       CommandError::internal("Invalid recovery key length: expected 34 bytes, got 35"), false},
      {"bad checksum", flipped, CommandError::internal("Recovery key checksum verification failed"), false},
      {"another account's key", std::string(format_recovery_key(RecoveryKey{generate_key()}).view()), kEncryptionFailed,
       true},
  };
  for (const auto& c : cases) {
    // Each case starts with a foreign key in the cell. A text that unlocks must replace it with
    // the account's DEK, and a refused one must leave it alone.
    unlock();
    auto before = test::snapshot(app(), service, user_id);
    service.http().clear_log();
    auto out = shell->invoke("unlock_with_recovery_key", recovery_args(c.text));
    // Mistakes that the text itself reveals are found before any request. Another account's key is
    // well formed, so it shows itself only when the fetched copy does not open.
    EXPECT_EQ(service.http().count("POST", "/api/encrypted_dek/get"), c.reaches_service ? 1u : 0u) << c.what;
    if (c.error) {
      EXPECT_EQ(out.command_error(), c.error) << c.what;
      EXPECT_EQ(test::snapshot(app(), service, user_id), before) << c.what;
    } else {
      EXPECT_EQ(out.json, "null") << c.what;
      EXPECT_EQ(cell_dek(), dek) << c.what;
    }
  }

  // The recovery unlock starts nothing and stops nothing.
  Uuid device = register_device();
  (void)device;
  SecretKey other = unlock();
  // The loop is started by hand with the foreign key, so that the recovery unlock meets a running
  // scheduler. In contrast to an unlock with the password, it does not abandon stale jobs either.
  ASSERT_TRUE(start_auto_backup_scheduler(app(), other, {true, 60}));
  service.http().clear_log();
  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(text)).ok);
  EXPECT_TRUE(app().state.scheduler->running());
  EXPECT_EQ(service.http().count("POST", "/api/backup_job/abandon_stale"), 0u);

  // An account without a recovery copy.
  sign_in("second@example.com", "pw-2");
  EXPECT_EQ(shell->invoke("unlock_with_recovery_key", recovery_args(text)).command_error(),
            CommandError::not_found("The requested encrypted DEK was not found."));
}

TEST_F(EncryptionCommandsTest, OnlyTheNewestRecoveryKeyUnlocks) {
  sign_in();
  service.http().clear_log();
  log::ScopedCapture capture;
  EXPECT_EQ(shell->invoke("has_recovery_key").json, "false") << "needs no unlocked key";
  for (const char* command : {"export_recovery_key", "rotate_recovery_key"})
    EXPECT_EQ(shell->invoke(command).command_error(), CommandError::internal("Encryption not unlocked.")) << command;
  EXPECT_EQ(service.http().count("POST", "/api/encrypted_dek/store"), 0u);

  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("enc-pw")).ok);
  auto dek = cell_dek();
  auto first = shell->invoke("export_recovery_key");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(shell->invoke("has_recovery_key").json, "true");
  // Rotation stores the new recovery copy in place of the old one. The old text is well formed but
  // no longer opens what the service holds, which is why it fails below with a decryption error.
  auto second = shell->invoke("rotate_recovery_key");
  ASSERT_TRUE(second.ok) << second.json;
  const std::string old_text = recovery_text(first), new_text = recovery_text(second);
  EXPECT_NE(old_text, new_text);

  auto text = capture.text();
  auto generated =
      text.find("[vaultmere_core::applications::user::application][INFO] Recovery key generated and stored");
  auto exported = text.find("[desktop_lib::commands][INFO] Recovery key exported");
  auto rotated = text.find("[desktop_lib::commands][INFO] Recovery key rotated");
  // A message that is not found gives npos, the largest value there is, so the comparisons alone
  // could pass with the last one missing. Checking that `rotated` was found makes the two of them
  // prove that all three messages are there and in order.
  EXPECT_LT(generated, exported);
  EXPECT_LT(exported, rotated);
  EXPECT_NE(rotated, std::string::npos);
  // Skips the five characters of "TQRW-", which may well appear in a log, and looks for the twenty
  // that follow, which are part of the secret.
  for (const auto& t : {old_text, new_text}) EXPECT_FALSE(capture.contains(t.substr(5, 20)));

  app().state.keys->clear();
  EXPECT_EQ(shell->invoke("unlock_with_recovery_key", recovery_args(old_text)).command_error(), kEncryptionFailed);
  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(new_text)).ok);
  EXPECT_EQ(cell_dek(), dek);
  app().state.keys->clear();
  ASSERT_TRUE(shell->invoke("unlock_encryption", password_args("enc-pw")).ok) << "the password keeps working";

  // A failed store hands out no text and leaves the copy that works.
  service.http().add_fault("POST", "/api/encrypted_dek/store",
                           {.status = 500, .body = R"({"type":"Internal","data":null})"});
  // The service refused the new copy, so handing out its text would give the user a key that opens
  // nothing. The error takes its place, and the previous text has to go on working.
  auto failed = shell->invoke("rotate_recovery_key");
  EXPECT_EQ(failed.command_error(), CommandError::internal("Something went wrong. Please try again."));
  app().state.keys->clear();
  ASSERT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(new_text)).ok);
}

TEST_F(EncryptionCommandsTest, TwoRotationsAtOnceHandOutTheWorkingKeyLast) {
  sign_in();
  ASSERT_TRUE(shell->invoke("setup_encryption", password_args("enc-pw")).ok);
  test::HeldRequests held;
  service.http().add_fault("POST", "/api/encrypted_dek/store", held.fault());
  auto earlier = shell->invoke_async("rotate_recovery_key");
  ASSERT_TRUE(test::wait_for_requests(service, "POST", "/api/encrypted_dek/store", 2));  // set-up's, then this one
  auto later = shell->invoke_async("rotate_recovery_key");
  // Leaves time for the second rotation to store if nothing held it back. If both ran together,
  // the reply handed out last could belong to the copy that had been overwritten.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.http().count("POST", "/api/encrypted_dek/store"), 2u)
      << "the second rotation did not wait its turn";
  held.release();
  auto earlier_text = recovery_text(earlier.get());
  auto later_text = recovery_text(later.get());
  app().state.keys->clear();
  // The rotations finish in the order they began, so the later text matches the copy that stayed.
  // The earlier one was valid only until the second store replaced it.
  EXPECT_EQ(shell->invoke("unlock_with_recovery_key", recovery_args(earlier_text)).command_error(), kEncryptionFailed);
  EXPECT_TRUE(shell->invoke("unlock_with_recovery_key", recovery_args(later_text)).ok);
}

TEST_F(EncryptionCommandsTest, HasRecoveryKeyIsFalseOnlyForNotFound) {
  sign_in();
  // Only a missing copy may be answered with "false". If an outage or an expired session gave the
  // same answer, a user who has a recovery key would be told there is none, so the other faults
  // must come through with their own codes.
  for (const auto& fault : test::service_faults()) {
    service.http().add_fault("POST", "/api/encrypted_dek/get", fault.fault);
    auto out = shell->invoke("has_recovery_key");
    service.http().clear_faults();
    if (fault.code == "not_found") {
      EXPECT_EQ(out.json, "false") << "whatever the resource text";
    } else {
      ASSERT_TRUE(out.command_error()) << fault.name << ": " << out.json;
      EXPECT_EQ(out.command_error()->code(), fault.code) << fault.name;
    }
  }
}

}  // namespace
}  // namespace vm::desktop
