/*
 * Runs a headless shell against the service double and fills the state that commands read: tokens,
 * user id, account, keys and device id. The helpers build on one another through that state:
 * add_local_storage takes the key that unlock left there, and add_config also needs the id from
 * register_device. Called too early, these two throw. Tear-down takes the shell away before the
 * double.
 */
#include "support/desktop/headless_app.h"

#include <thread>

#include "runtime/detached.h"
#include "shell/machine_id.h"
#include "support/backup/backup_setup.h"

namespace vm::test {

void HeadlessAppTest::SetUp() {
  // The double starts first because the shell's options need its base URL.
  service.start();
  shell = std::make_unique<desktop::HeadlessShell>(desktop::HeadlessShell::Options{
      .data_dir = data_dir.path(), .base_url = service.base_url(), .commands = commands()});
  before_set_up(*shell);
  auto ready = shell->set_up();
  // A fatal failure here makes GoogleTest skip the test body, but a derived SetUp carries on
  // unless it checks HasFatalFailure.
  ASSERT_TRUE(ready) << ready.error();
}

void HeadlessAppTest::TearDown() {
  // The shell goes first so that it starts no further work; the wait then runs while the double, a
  // member of the fixture, is still alive.
  shell.reset();
  // Backup file tasks run detached; none may outlive the double.
  EXPECT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30))) << "detached tasks still running";
}

std::string HeadlessAppTest::sign_in(const std::string& email, const std::string& password) {
  user_id = service.create_verified_account(email, password);
  auto tokens = service.issue_tokens(user_id);
  app().state.services->user_api.connection().store_tokens(
      {SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  app().state.user_id->set(Uuid::parse_hyphenated(user_id));
  app().state.account->set(desktop::Account{.user_id = *Uuid::parse_hyphenated(user_id), .email = email});
  return user_id;
}

void HeadlessAppTest::sign_in_again_after_refusal(const SecretKey& dek) {
  const auto& tokens = app().state.services->user_api.connection().tokens();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Fresh tokens must not be stored while the old session is still being ended, or the late
  // clean-up could wipe them. The loop polls every 5 ms for up to 10 s.
  while (!tokens->empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(tokens->empty()) << "the refused session was not ended";
  auto fresh = service.issue_tokens(user_id);
  app().state.services->user_api.connection().store_tokens(
      {SecretText(fresh.access_token), SecretText(fresh.refresh_token)});
  // The user id and keys are set again as well, so the outcome does not depend on which of them
  // the ended session cleared.
  app().state.user_id->set(Uuid::parse_hyphenated(user_id));
  app().state.keys->set(dek.clone(), derive_keys(dek).value());
}

SecretKey HeadlessAppTest::unlock() {
  SecretKey dek = generate_key();
  app().state.keys->set(dek.clone(), derive_keys(dek).value());
  return dek;
}

// Failures are thrown because the fatal ASSERT macros work only in functions that return void;
// GoogleTest reports the exception as a failed test.
Uuid HeadlessAppTest::register_device() {
  auto physical = desktop::read_machine_id(*app().shell.machine_id);
  if (!physical) throw std::runtime_error(physical.error());
  auto device = app().state.services->local_device_api.create(
      {.physical_device_id = *physical, .display_name = "Laptop", .platform = "linux"});
  if (!device) throw std::runtime_error("device: " + device.error().to_string());
  app().state.device_id->set(device->id);
  return device->id;
}

Uuid HeadlessAppTest::add_local_storage(const std::filesystem::path& root) {
  auto dek = app().state.keys->dek();
  if (!dek) throw std::runtime_error("add_local_storage: unlock first");
  return register_storage_for_test(*app().state.services, *dek, {api::LocalFilesystemConfig{root.string()}},
                                   "Local folder");
}

Uuid HeadlessAppTest::add_config(const std::filesystem::path& source, const Uuid& storage_id, std::string name) {
  auto keys = app().state.keys->derived_keys();
  auto device = app().state.device_id->get();
  if (!keys || !device) throw std::runtime_error("add_config: unlock and register the device first");
  return register_config_for_test(*app().state.services, *keys, *device, source, storage_id, {}, {}, std::move(name));
}

}  // namespace vm::test
