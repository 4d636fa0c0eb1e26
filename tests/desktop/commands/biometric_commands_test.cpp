// Biometric unlock through the window's command names: the headless vault plays the
// platform's verification (pass, cancel, fail), the store is the real file in the data
// directory.
#include "commands/biometric_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "account_test_support.h"
#include "api_types/base64.h"
#include "domain/dek.h"
#include "log/log.h"
#include "support/files/temp_dir.h"

namespace vm::desktop {
namespace {

// The reply expected once the vault's status has been set to available with the kind Auto.
const std::string kVerifiable = R"({"is_available":true,"biometry_type":"Auto"})";

// Biometric unlock rests on two halves: a key in the vault, and the data key wrapped with it in
// the store file. The helpers reach each half directly, so a test can look at or damage one of
// them while the commands go on using the other.
class BiometricCommandsTest : public test::HeadlessAppTest {
 protected:
  // Opened through the application's own stores, so a value set here is seen by the commands
  // without a save.
  std::shared_ptr<KeyValueStore> store() { return app().shell.stores->open(kBiometricStore).value(); }
  std::optional<std::string> vault_entry() { return shell->vault().entry(kVaultDomain, kVaultEntry); }
  std::string blob() {
    // A missing entry and one that is not a string both give an empty text.
    auto v = store()->get(kBiometricDekKey);
    return v && v->is_string() ? v->as_string() : "";
  }
  void set_vault_entry(std::string_view data) {
    ASSERT_TRUE(shell->vault().write(kVaultDomain, kVaultEntry, SecretString(data)));
  }
  std::vector<std::uint8_t> cell_dek() const { return test::bytes_of(app().state.keys->dek().value()); }
  // Signed in, the key unlocked, a verifier present, biometric unlock on.
  SecretKey enabled() {
    // The order matters: enabling is refused unless an account is signed in, the key is unlocked
    // and the platform can verify the user. The unlocked key is returned so that tests can compare
    // it with what a later biometric unlock restores.
    sign_in();
    SecretKey dek = unlock();
    shell->vault().set_status({true, "Auto"});
    auto out = shell->invoke("enable_biometric_unlock");
    EXPECT_EQ(out.json, "null");
    return dek;
  }
};

TEST_F(BiometricCommandsTest, AvailabilityIsThePlatformsAnswer) {
  EXPECT_EQ(shell->invoke("is_biometric_available").json, R"({"is_available":false,"biometry_type":"None"})");
  shell->vault().set_status({true, "Auto"});
  EXPECT_EQ(shell->invoke("is_biometric_available").json, kVerifiable);
  // A status that cannot be read is an error, not the answer "not available".
  shell->vault().status_failures().fail_next("no daemon");
  EXPECT_EQ(shell->invoke("is_biometric_available").command_error(),
            CommandError::internal("Biometry status check failed: no daemon"));
}

TEST_F(BiometricCommandsTest, EnablingStoresTheWrappedKeyBesideItsAccountAndTheKeyInTheVault) {
  log::ScopedCapture capture;
  SecretKey dek = enabled();
  EXPECT_TRUE(capture.contains("[desktop_lib::commands][INFO] Biometric unlock enabled"));
  EXPECT_FALSE(capture.contains("Command skipped"));
  EXPECT_EQ(shell->invoke("is_biometric_enabled").json, "true");

  auto key_text = vault_entry().value();
  // 32 bytes make 44 Base64 characters: ten groups of three bytes give 40, and the last two bytes
  // give three more and one padding sign.
  EXPECT_TRUE(std::regex_match(key_text, std::regex("[A-Za-z0-9+/]{43}="))) << key_text;
  EXPECT_EQ(base64_decode_strict(key_text).value().size(), 32u);
  std::string text = blob();
  // The nonce is 12 numbers, 11 followed by a comma and one without. The ciphertext is 48 numbers:
  // the 32 bytes of the wrapped key and the 16-byte tag that AES-GCM adds.
  ASSERT_TRUE(std::regex_match(
      text,
      std::regex(
          R"re(\{"nonce":\[(\d{1,3},){11}\d{1,3}\],"ciphertext":\[(\d{1,3},){47}\d{1,3}\],"algorithm":"Aes256Gcm"\})re")))
      << text;
  auto file = test::read_file(data_dir / "biometric.json");
  EXPECT_NE(file.find(R"("biometric_enabled":true)"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("biometric_user_id":")" + user_id + "\""), std::string::npos) << file;
  // Encoding the text once more adds the outer quotes and escapes the inner ones, which is how a
  // string value looks in the file. A nested object would not match.
  EXPECT_NE(file.find(json::to_json(text)), std::string::npos) << "the blob is a string in the file";
  EXPECT_EQ(file.find(key_text), std::string::npos) << "the vault's key never reaches the store";

  // Unlocking with it, again while unlocked too.
  app().state.keys->clear();
  // The first round starts with the cell cleared, the second with the key already there, and both
  // must verify the user and succeed.
  for (int i = 0; i < 2; ++i) {
    capture.sink().clear();
    auto out = shell->invoke("biometric_unlock");
    ASSERT_EQ(out.json, "null");
    EXPECT_EQ(app().state.keys->dek(), dek);
    // Unlocking must also restore the keys derived from the data key, since other commands work
    // with those.
    EXPECT_EQ(app().state.keys->derived_keys()->content_key, derive_keys(dek)->content_key);
    EXPECT_TRUE(capture.contains("[desktop_lib::commands][INFO] DEK unlocked via biometric authentication"));
    EXPECT_FALSE(capture.contains("Command failed"));
  }
  // Two prompts for two unlocks. Enabling and asking whether it is enabled did not prompt at all.
  EXPECT_EQ(shell->vault().prompts(),
            (std::vector<std::string>{"Unlock your Vaultmere encryption", "Unlock your Vaultmere encryption"}));

  // Enabling again replaces both halves; the newer pair works.
  ASSERT_EQ(shell->invoke("enable_biometric_unlock").json, "null");
  // Each enabling makes a new vault key and wraps the data key again, so both halves change
  // together. An old half is of no use with a new one.
  EXPECT_NE(vault_entry(), key_text);
  EXPECT_NE(blob(), text);
  app().state.keys->clear();
  ASSERT_EQ(shell->invoke("biometric_unlock").json, "null");
  EXPECT_EQ(app().state.keys->dek(), dek);
}

TEST_F(BiometricCommandsTest, EnablingRefusesWhatCannotBeVerifiedOrBound) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;
    bool writes_vault;
  };
  // The last field records how far the command got. The vault is written before the store is
  // opened, so the two store failures leave a vault entry behind, while the earlier refusals leave
  // nothing.
  std::vector<Case> cases = {
      {"key locked", [&] { app().state.keys->clear(); }, "Encryption not unlocked.", false},
      {"nothing verifies the user",
       [&] {
         shell->vault().set_status({false, "None"});
       },
       "Biometric unlock is not available on this computer.", false},
      {"status unknown", [&] { shell->vault().status_failures().fail_next("no daemon"); },
       "Biometry status check failed: no daemon", false},
      {"nobody signed in", [&] { app().state.user_id->set(std::nullopt); },
       "Biometric unlock needs a signed-in account.", false},
      {"vault refuses", [&] { shell->vault().write_failures().fail_next("keyring locked"); },
       "Failed to store biometric key in keychain: keyring locked", false},
      {"store unreadable", [&] { shell->stores().open_failures(kBiometricStore).fail_next("bad file"); },
       "Failed to open biometric store: bad file", true},
      {"store not saved", [&] { shell->stores().save_failures(kBiometricStore).fail_next("disk full"); },
       "Failed to save biometric store: disk full", true},
  };
  sign_in();
  for (const auto& c : cases) {
    // Every round begins with all conditions met, and then arrange spoils exactly one, so the
    // message can be put down to that one.
    unlock();
    app().state.user_id->set(Uuid::parse_hyphenated(user_id));
    shell->vault().set_status({true, "Auto"});
    c.arrange();
    log::ScopedCapture capture;
    EXPECT_EQ(shell->invoke("enable_biometric_unlock").command_error(), CommandError::internal(c.message)) << c.what;
    EXPECT_EQ(vault_entry().has_value(), c.writes_vault) << c.what;
    // No failure may leave a store file, not even the two that happen after the vault was written.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "biometric.json")) << c.what;
    // A locked key is an expected state, so this refusal is logged as a skipped command at debug
    // level.
    if (c.what == "key locked") {
      EXPECT_TRUE(capture.contains("[DEBUG] Command skipped (expected state)"));
    }
    (void)shell->vault().remove(kVaultDomain, kVaultEntry);
  }
}

TEST_F(BiometricCommandsTest, UnlockRefusalsLeaveTheKeyCellAsItWas) {
  SecretKey dek = enabled();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;  // a trailing "*" matches any rest
  };
  // Enabling a second time replaces the vault key, and then the earlier blob is put back. Both
  // halves are well formed but do not belong together, so only the decryption can notice.
  auto other_blob_key = [&] {
    std::string earlier = blob();
    ASSERT_EQ(shell->invoke("enable_biometric_unlock").json, "null");
    store()->set(kBiometricDekKey, json::Value(earlier));
  };
  // Gives valid Base64 of any length, so a key of 31 or 33 bytes gets past the decoding and fails
  // on its length alone.
  auto b64 = [](std::size_t n) { return base64_encode(std::string(n, 'k')); };
  // The cases follow the path of an unlock: verification and vault entry, key encoding and length,
  // store, account, and finally the blob. A blob saved as an object counts as missing even with
  // the right content, and a store with no recorded account is refused like one of another
  // account.
  std::vector<Case> cases = {
      {"cancelled", [&] { shell->vault().read_failures().fail_next("Verification cancelled"); },
       "Biometric authentication failed: Verification cancelled"},
      {"not verified", [&] { shell->vault().read_failures().fail_next("Verification failed"); },
       "Biometric authentication failed: Verification failed"},
      {"no entry", [&] { (void)shell->vault().remove(kVaultDomain, kVaultEntry); },
       "Biometric authentication failed: No vault entry biometric_key"},
      {"not Base64", [&] { set_vault_entry("not base64!"); }, "Invalid biometric key encoding: *"},
      {"31-byte key", [&] { set_vault_entry(b64(31)); }, "Invalid biometric key length."},
      {"33-byte key", [&] { set_vault_entry(b64(33)); }, "Invalid biometric key length."},
      {"store unreadable", [&] { shell->stores().open_failures(kBiometricStore).fail_next("bad file"); },
       "Failed to open biometric store: bad file"},
      {"no blob", [&] { store()->remove(kBiometricDekKey); }, "No biometric DEK blob found in local store."},
      {"blob an object", [&] { store()->set(kBiometricDekKey, json::from_json_text<json::Value>(blob()).value()); },
       "No biometric DEK blob found in local store."},
      {"nobody signed in", [&] { app().state.user_id->set(std::nullopt); },
       "Biometric unlock needs a signed-in account."},
      {"another account",
       [&] { app().state.user_id->set(Uuid::parse_hyphenated("0e4c2b7a-91d3-4f56-8a2b-3c4d5e6f7081")); },
       "Biometric unlock was enabled for another account."},
      {"no account recorded", [&] { store()->remove(kBiometricUserIdKey); },
       "Biometric unlock was enabled for another account."},
      {"blob not a wrapped key", [&] { store()->set(kBiometricDekKey, json::Value(R"({"nonce":[1,2]})")); },
       "Failed to parse encrypted DEK blob: *"},
      {"nonce of 11 bytes",
       [&] {
         // Cuts the first number out of the nonce, so [7,8,9] would become [8,9]. The blob still
         // parses, now with 11 nonce bytes, and must be refused when decrypting.
         store()->set(kBiometricDekKey,
                      json::Value(std::regex_replace(blob(), std::regex(R"(^\{"nonce":\[\d+,)"), R"({"nonce":[)")));
       },
       "Failed to decrypt DEK with biometric key: *"},
      {"blob of an earlier key", other_blob_key,
       "Failed to decrypt DEK with biometric key: Internal error: Encryption failed"},
  };
  for (const auto& c : cases) {
    // Back to a working pair, then one thing broken, with another key unlocked meanwhile.
    app().state.keys->set(dek.clone(), derive_keys(dek).value());
    app().state.user_id->set(Uuid::parse_hyphenated(user_id));
    // Enabling again rewrites the vault entry and the store values that the case before may have
    // removed or damaged.
    ASSERT_EQ(shell->invoke("enable_biometric_unlock").json, "null") << c.what;
    c.arrange();
    // A different key goes into the cell, so a refused unlock that cleared the cell or put the
    // stored key there would be noticed below.
    SecretKey other = unlock();
    // Counted after all the preparation, so the single extra prompt checked below belongs to this
    // unlock. It is expected in every case, including those that fail on the store or the account,
    // because reading the vault comes before those checks.
    auto prompts = shell->vault().prompts().size();
    auto out = shell->invoke("biometric_unlock");
    ASSERT_TRUE(out.command_error()) << c.what << ": " << out.json;
    EXPECT_EQ(out.command_error()->code(), "internal") << c.what;
    const std::string message = out.command_error()->message();
    // Drops the star and compares only the beginning, as the rest is the text of the underlying
    // error.
    if (c.message.ends_with("*"))
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.what << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(app().state.keys->dek(), other) << c.what;
    EXPECT_EQ(shell->vault().prompts().size(), prompts + 1) << c.what << ": the verification comes first";
  }
}

TEST_F(BiometricCommandsTest, DisablingRemovesWhatItCanAndSaysWhatFailed) {
  sign_in();
  SecretKey dek = unlock();
  // Never enabled: still a clean "off".
  ASSERT_EQ(shell->invoke("disable_biometric_unlock").json, "null");
  // Disabling writes an explicit false instead of leaving the flag unset.
  EXPECT_EQ(store()->get(kBiometricEnabledKey), json::Value(false));
  EXPECT_EQ(store()->get(kBiometricDekKey), std::nullopt);
  // Turning biometric unlock off does not lock the key that is in use.
  EXPECT_EQ(app().state.keys->dek(), dek);

  shell->vault().set_status({true, "Auto"});
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::optional<std::string> error;
    bool vault_entry_left;
  };
  // Removal does not stop at the first failure. If the vault refuses, its entry stays but the
  // store is still cleared; if the store cannot be saved, the vault entry is already gone. In both
  // cases the error is reported.
  std::vector<Case> cases = {
      {"all removed", [] {}, std::nullopt, false},
      {"vault refuses the removal", [&] { shell->vault().remove_failures().fail_next("keyring locked"); },
       "Failed to remove biometric key from keychain: keyring locked", true},
      {"store not saved", [&] { shell->stores().save_failures(kBiometricStore).fail_next("disk full"); },
       "Failed to save biometric store: disk full", false},
  };
  for (const auto& c : cases) {
    // Each round starts with both halves in place, so what is missing afterwards was removed by
    // this one call.
    ASSERT_EQ(shell->invoke("enable_biometric_unlock").json, "null") << c.what;
    c.arrange();
    log::ScopedCapture capture;
    auto out = shell->invoke("disable_biometric_unlock");
    if (c.error) {
      EXPECT_EQ(out.command_error(), CommandError::internal(*c.error)) << c.what;
      EXPECT_FALSE(capture.contains("Biometric unlock disabled")) << c.what;
    } else {
      EXPECT_EQ(out.json, "null") << c.what;
      EXPECT_TRUE(capture.contains("[desktop_lib::commands][INFO] Biometric unlock disabled")) << c.what;
    }
    EXPECT_EQ(vault_entry().has_value(), c.vault_entry_left) << c.what;
    // The copy and the flag are gone either way (in memory at least, when the save failed).
    EXPECT_EQ(store()->get(kBiometricDekKey), std::nullopt) << c.what;
    EXPECT_EQ(store()->get(kBiometricUserIdKey), std::nullopt) << c.what;
    EXPECT_EQ(shell->invoke("is_biometric_enabled").json, "false") << c.what;
    EXPECT_EQ(app().state.keys->dek(), dek) << c.what;
  }
  // The last round removed the vault entry, so the unlock already fails at the vault and never
  // gets to the store.
  EXPECT_EQ(shell->invoke("biometric_unlock").command_error(),
            CommandError::internal("Biometric authentication failed: No vault entry biometric_key"));
}

TEST_F(BiometricCommandsTest, TheFlagIsOnlyAJsonTrue) {
  EXPECT_EQ(shell->invoke("is_biometric_enabled").json, "false") << "no store file yet";
  // The text "true" and the number 1 count as off, so a store value of the wrong type cannot
  // switch the feature on.
  for (const auto& [value, answer] : std::vector<std::pair<json::Value, std::string>>{{json::Value(true), "true"},
                                                                                      {json::Value(false), "false"},
                                                                                      {json::Value("true"), "false"},
                                                                                      {json::Value(1), "false"}}) {
    store()->set(kBiometricEnabledKey, value);
    EXPECT_EQ(shell->invoke("is_biometric_enabled").json, answer) << json::to_json(value);
  }
}

// A store file that cannot be read is moved aside and the switch still works.
TEST_F(BiometricCommandsTest, ACorruptStoreFileIsMovedAsideAndTheNextSaveReplacesIt) {
  // Written before any command opens the store, so the first one to do so meets the damaged file.
  test::write_file(data_dir / "biometric.json", "[not an object");
  sign_in();
  unlock();
  shell->vault().set_status({true, "Auto"});
  // An unreadable file answers "not enabled" instead of an error.
  EXPECT_EQ(shell->invoke("is_biometric_enabled").json, "false");
  auto enabled = shell->invoke("enable_biometric_unlock");
  ASSERT_FALSE(enabled.command_error()) << enabled.json;
  EXPECT_EQ(shell->invoke("is_biometric_enabled").json, "true");
  // The damaged content is kept unchanged under a new name, so the later save did not overwrite
  // it.
  EXPECT_EQ(test::read_file(data_dir / "biometric.json.damaged"), "[not an object");
}

}  // namespace
}  // namespace vm::desktop
