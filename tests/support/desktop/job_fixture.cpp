/*
 * Brings the program to the point where job commands can run, plants file versions at the service,
 * and checks how commands fail or finish. ready() comes first: it leaves the keys, device and
 * storage that seed_version uses. The damage table pairs ways of spoiling an encrypted name with
 * the error text expected for each, and a text ending in a colon and a space has the form that
 * expect_rejected treats as a prefix.
 */
#include "support/desktop/job_fixture.h"

#include <thread>

#include "runtime/detached.h"

namespace vm::test {

// Each damage edits the ciphertext and nonce in place. The flipped bit keeps the length, so only
// authentication can notice it; removing one byte from a 12-byte nonce gives the 11 in the
// message.
const std::vector<NameDamage>& name_damages() {
  static const std::vector<NameDamage> damages = {
      {"a flipped byte", [](api::ByteString& c, api::ByteString&, const DerivedKeys&) { c[c.size() / 2] ^= 0x01; },
       "Encryption failed"},
      {"an 11-byte nonce", [](api::ByteString&, api::ByteString& n, const DerivedKeys&) { n.pop_back(); },
       "Invalid nonce length: expected 12 bytes, got 11"},
      {"a plaintext that is not UTF-8",
       [](api::ByteString& c, api::ByteString& n, const DerivedKeys& keys) {
         // The bytes ff and fe occur in no valid UTF-8. The name is sealed with the caller's own
         // keys, so decryption succeeds and only the text check can fail.
         auto name = encrypt_name("/data/\xff\xfe.txt", keys.metadata_key, keys.index_key);
         // Ciphertext and nonce are replaced together, since one opens only with the other.
         c = name->ciphertext;
         n = name->nonce;
       },
       "Decrypted file path is not valid UTF-8: "},
  };
  return damages;
}

// The order matters: the storage is encrypted with the unlocked key, and the configuration needs
// the keys, the device and the storage.
void JobCommandsTest::ready() {
  sign_in();
  dek = unlock();
  keys_ = app().state.keys->derived_keys().value();
  device = register_device();
  storage = add_local_storage(store.path());
  config = add_config(src.path(), storage);
}

// Creates only the version's record; no chunk is stored or registered. The device and storage are
// those from ready(), even when another configuration is passed.
Uuid JobCommandsTest::seed_version(const Uuid& in_config, const std::string& path, std::uint32_t version,
                                   std::int64_t size) {
  auto name = encrypt_name(path, keys_.metadata_key, keys_.index_key);
  if (!name) throw std::runtime_error(name.error().to_string());
  auto created = app().state.services->remote_file_version_api.create({.backup_config_id = in_config,
                                                                       .device_id = device,
                                                                       .storage_id = storage,
                                                                       .size = size,
                                                                       .status = {},
                                                                       .local_file_updated_at = DateTime::now(),
                                                                       .version = version,
                                                                       .encrypted_name = name->ciphertext,
                                                                       .name_nonce = name->nonce,
                                                                       .name_blind_index = name->blind_index});
  if (!created) throw std::runtime_error("version: " + created.error().to_string());
  return created->id;
}

void JobCommandsTest::expect_rejected(const desktop::InvokeOutcome& out, std::string_view code,
                                      std::string_view message) {
  // The fatal checks come first because the error is dereferenced below; every check prints the
  // raw answer.
  ASSERT_FALSE(out.ok) << out.json;
  auto error = out.command_error();
  ASSERT_TRUE(error) << out.json;
  EXPECT_EQ(error->code(), code) << out.json;
  // "Decrypted file path is not valid UTF-8: " therefore matches whatever detail follows it, while
  // "Encryption failed" has to match in full.
  if (message.ends_with(": "))
    EXPECT_TRUE(error->message().starts_with(message)) << out.json;
  else
    EXPECT_EQ(error->message(), message) << out.json;
}

// A timeout is fatal only to this method: the calling test goes on unless it checks for the
// failure itself.
void JobCommandsTest::wait_for_jobs() {
  ASSERT_TRUE(shell->wait_idle(std::chrono::seconds(60)));
  // A forwarder that stopped early leaves its job running on.
  ASSERT_TRUE(wait_for_detached_tasks(std::chrono::seconds(60)));
}

bool JobCommandsTest::wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The deadline is looked at only after a failed try, so the condition is tested at least once,
    // even with a zero timeout. A slow condition is not interrupted.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// This only registers the reply, so it has to be called before the command whose request should
// receive it.
void JobCommandsTest::serve_once(std::string method, std::string path, std::string body, int status) {
  service.http().add_fault(std::move(method), std::move(path),
                           {.kind = Fault::Kind::Reply, .status = status, .body = std::move(body)});
}

}  // namespace vm::test
