#pragma once
// What the tests of the job commands share: a signed-in, unlocked program with its device,
// a local-folder storage and a configuration; versions and jobs seeded at the service with
// names encrypted as the product encrypts them; names damaged the three ways a stored name
// can go wrong; and a wait for a started job to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api_types/json/json.h"
#include "commands/command_table.h"
#include "domain/encrypted_name.h"
#include "support/desktop/headless_app.h"
#include "support/files/temp_dir.h"

namespace vm::test {

// A stored name as it can go wrong: a flipped ciphertext byte, an 11-byte nonce, or a
// plaintext that is not UTF-8 (encrypted under the right key).
struct NameDamage {
  const char* name;
  std::function<void(api::ByteString& ciphertext, api::ByteString& nonce, const DerivedKeys& keys)> apply;
  // The command's message, or its beginning.
  std::string message;
};
const std::vector<NameDamage>& name_damages();

class JobCommandsTest : public HeadlessAppTest {
 protected:
  // Signed in, unlocked, registered, with a local-folder storage and a configuration of
  // `source` on it.
  void ready();

  // A version at the service of a file named `path` (its name encrypted with the unlocked
  // keys) in `config`; returns the version's id.
  Uuid seed_version(const Uuid& config, const std::string& path, std::uint32_t version = 1, std::int64_t size = 10);

  // The reply of a command as a record, failing the test when it does not read.
  template <class T>
  T reply_as(const desktop::InvokeOutcome& out) {
    EXPECT_TRUE(out.ok) << out.json;
    auto v = json::from_json_text<T>(out.json);
    EXPECT_TRUE(v) << out.json;
    return v ? std::move(*v) : T{};
  }

  // {"code": code, "message": message} as the command's rejection.
  static void expect_rejected(const desktop::InvokeOutcome& out, std::string_view code, std::string_view message);

  // Waits until every command, forwarder and backup job has finished.
  void wait_for_jobs();
  // Polls until `done` holds; false after `timeout`.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(30));
  // The payloads of the recorded events of that name, as records.
  template <class T>
  std::vector<T> events_of(std::string_view name) {
    std::vector<T> out;
    for (const auto& e : shell->events().events(name)) {
      auto v = json::from_json_text<T>(e.payload_json);
      EXPECT_TRUE(v) << e.payload_json;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }

  // The service's reply to the next request of that path, in place of its own answer.
  void serve_once(std::string method, std::string path, std::string body, int status = 200);

  const DerivedKeys& keys() { return keys_; }

  TempDir src;
  TempDir store;
  SecretKey dek;
  DerivedKeys keys_;
  Uuid device;
  Uuid storage;
  Uuid config;
};

}  // namespace vm::test
