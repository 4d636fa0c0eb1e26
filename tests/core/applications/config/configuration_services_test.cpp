/*
 * Runs the calls that register a remote storage and create a backup configuration against a
 * service double, through real API clients over HTTP. The fixture starts the service, builds
 * clients for its base URL and stores an account's tokens in their connection, so a test begins
 * signed in. Successes are compared with what the double holds and with the log captured around
 * the call; failures come from faults queued on the double's HTTP server.
 */
#include "applications/config/configuration_services.h"

#include <gtest/gtest.h>

#include "doubles/service/service_double.h"
#include "log/log.h"
#include "support/files/temp_dir.h"

namespace vm {
namespace {

// Log target that events() filters on, so lines logged elsewhere during a call cannot upset the
// counts.
const std::string kTarget = "vaultmere_core::applications::config::application";

class ConfigServices : public ::testing::Test {
 protected:
  ConfigServices() {
    service.start();
    // Needs the service started first, since the clients are built for the address it reports.
    services.emplace(build_api_clients(service.base_url(), SqliteLocalIndex::open(dir / "local_index.db").value()));
    user = service.create_verified_account("owner@example.com", "pw");
    auto tokens = service.issue_tokens(user);
    services->user_api.connection().store_tokens({SecretText(tokens.access_token), SecretText(tokens.refresh_token)});
  }

  api::CreateRemoteStorageRequest storage_request(std::string name = "Attic") const {
    return {.name = std::move(name),
            .storage_type = api::RemoteStorageType::LocalFilesystem,
            .config = {"AAECAwQFBgcICQoL", "EBESExQVFhcYGRobHB0eHw==", EncryptionAlgorithm::Aes256Gcm}};
  }
  // Copies the matching records in the order they were captured. The const_cast is there only to
  // reach sink(); the records are read, not changed.
  std::vector<log::Record> events(const log::ScopedCapture& log) const {
    std::vector<log::Record> out;
    for (const auto& r : const_cast<log::ScopedCapture&>(log).sink().records())
      if (r.target == kTarget) out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order: the clients go first, then the folder with their index
  // database, and the service last.
  test::ServiceDouble service;
  std::string user;
  test::TempDir dir;
  std::optional<CoreServices> services;
};

TEST_F(ConfigServices, RegisteringAStorageReturnsTheServicesIdAndLogsItOnce) {
  log::ScopedCapture log;
  auto id = register_storage_core(*services, storage_request());
  ASSERT_TRUE(id) << id.error().to_string();
  auto stored = service.storages(user);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(id->to_string(), stored[0].id);
  EXPECT_EQ(stored[0].storage_type, "LocalFilesystem");
  auto logged = events(log);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  // Compares only what follows the first "] " of the formatted line, so the prefix before it does
  // not matter.
  EXPECT_EQ(log::format_line(logged[0]).substr(log::format_line(logged[0]).find("] ") + 2),
            "Remote storage registered storage_id=" + stored[0].id + " name=Attic storage_type=LocalFilesystem");
}

TEST_F(ConfigServices, ACreatedConfigurationIsLoggedByItsId) {
  auto storage = register_storage_core(*services, storage_request()).value();
  auto device =
      services->local_device_api.create({.physical_device_id = "m", .display_name = std::nullopt, .platform = "linux"});
  ASSERT_TRUE(device);
  log::ScopedCapture log;
  auto id = create_backup_config_core(*services, {.storage_id = storage,
                                                  .display_name = "Docs",
                                                  .local_device_id = device->id,
                                                  .encrypted_source_dir = Bytes(20, 1),
                                                  .source_dir_nonce = Bytes(12, 2),
                                                  .source_dir_blind_index = Bytes(32, 3)});
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(service.configurations(user).at(0).id, id->to_string());
  EXPECT_TRUE(log.contains("Backup config created config_id=" + id->to_string()));
}

TEST_F(ConfigServices, RefusalsAndOutagesComeBackAsCoreErrorsWithoutAnEvent) {
  log::ScopedCapture log;
  service.http().add_fault("POST", "/api/remote_storage/create",
                           {.status = 400, .body = R"({"type":"Validation","data":{"message":"name is taken"}})"});
  auto refused = register_storage_core(*services, storage_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Validation error: name is taken");

  // The connection is dropped instead of answered, so the error has to be of the Network kind; the
  // request's content plays no part.
  service.http().add_fault("POST", "/api/backup_config/create", {.kind = test::Fault::Kind::Drop});
  auto outage = create_backup_config_core(*services, {});
  ASSERT_FALSE(outage);
  EXPECT_EQ(outage.error().kind(), StorageError::Kind::Network);
  // The capture spans both failed calls, so this covers the refusal and the outage together.
  EXPECT_TRUE(events(log).empty());
}

}  // namespace
}  // namespace vm
