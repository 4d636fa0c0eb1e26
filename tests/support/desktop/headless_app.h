#pragma once
// A headless program against the loopback service double, in a fresh data directory: the
// fixture of the command tests. The shell is set up in SetUp (script facilities first in
// before_set_up); helpers put the program into the states commands expect.
//
//   class MyTest : public vm::test::HeadlessAppTest {};
//   TEST_F(MyTest, ...) {
//     sign_in();  unlock();  register_device();
//     auto outcome = shell->invoke("start_backup_command", R"({"request":{...}})");
//     EXPECT_TRUE(outcome.ok) << outcome.json;
//   }
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "doubles/service/service_double.h"
#include "errors/error.h"
#include "program/headless/headless_shell.h"
#include "support/files/temp_dir.h"

namespace vm::test {

// What a command that needs the key answers while it is locked.
inline const std::string kLocked{desktop::kEncryptionLockedText};

class HeadlessAppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs before set-up: script the shell's facilities here.
  virtual void before_set_up(desktop::HeadlessShell&) {}
  // The table the router serves (default: the program's).
  virtual std::shared_ptr<const desktop::CommandTable> commands() { return nullptr; }

  const desktop::App& app() const { return shell->app(); }

  // A verified account on the double, signed in natively (tokens in the service clients,
  // the user id cell set). Returns the user id.
  std::string sign_in(const std::string& email = "owner@example.com", const std::string& password = "secret-pw");
  // A new data-encryption key and its sub-keys in the key cell; returns a copy of the key.
  SecretKey unlock();
  // After the service refused to renew the session: waits until the program has ended it,
  // then signs the same account in again with `dek` unlocked.
  void sign_in_again_after_refusal(const SecretKey& dek);
  // This computer's device at the service under the physical id the machine id gives, its
  // id in the device cell.
  Uuid register_device();
  // A local-folder storage under `root` and a backup configuration of `source` on it, both
  // encrypted with the unlocked keys.
  Uuid add_local_storage(const std::filesystem::path& root);
  Uuid add_config(const std::filesystem::path& source, const Uuid& storage_id, std::string name = "Documents");

  ServiceDouble service;
  TempDir data_dir;
  std::unique_ptr<desktop::HeadlessShell> shell;
  std::string user_id;
};

}  // namespace vm::test
