/*
 * Checks the remote storage client against a scripted service. A single table covers creating,
 * reading, listing, updating and re-authorising a storage, and compares the request sent and the
 * reply received for each. The encrypted configuration is one shared sample, used both in expected
 * requests and inside a reply.
 */
#include "adapters/api/http_remote_storage_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::fill;
using test::id;

// The JSON form of the config built in the test. The algorithm is not set there, so this text also
// pins its default.
const std::string kStorageJson =
    R"({"nonce":"AAECAwQFBgcICQoL","ciphertext":"Y3JlZGVudGlhbHM=","algorithm":"Aes256Gcm"})";

TEST(HttpRemoteStorageApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpRemoteStorageApi storages(s.connection());
  Base64EncryptedData config{.nonce = "AAECAwQFBgcICQoL", .ciphertext = "Y3JlZGVudGlhbHM="};

  // Create sends LocalFilesystem while the get and list replies hold Sftp and GoogleDrive, so
  // three type names are converted between them.
  std::vector<test::OperationCase> cases = {
      {"create",
       [&] {
         return test::outcome(storages.create(
             {.name = "NAS", .storage_type = api::RemoteStorageType::LocalFilesystem, .config = config}));
       },
       "POST", "/api/remote_storage/create",
       R"({"name":"NAS","storage_type":"LocalFilesystem","config":)" + kStorageJson + "}", fill(R"({"id":"$S"})")},
      {"get", [&] { return test::outcome(storages.get(id('S'))); }, "POST", "/api/remote_storage/get",
       fill(R"({"id":"$S"})"),
       fill(R"({"storage":{"id":"$S","user_id":"$U","name":"NAS","storage_type":"Sftp","config":)" + kStorageJson +
            R"(,"created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-03T03:04:05Z"}})")},
      {"list", [&] { return test::outcome(storages.list()); }, "POST", "/api/remote_storage/list", std::nullopt,
       fill(R"({"list":[{"id":"$S","name":"Drive","storage_type":"GoogleDrive","status":"AuthTokenExpired",)"
            R"("created_at":"2025-01-02T03:04:05Z"}]})")},
      {"update_status",
       [&] {
         // The scripted reply says success is false, and that is still a result to pass on, not an
         // error.
         return test::outcome(
             storages.update_status({.id = id('S'), .status = api::RemoteStorageStatus::AuthTokenExpired}));
       },
       "POST", "/api/remote_storage/update_status", fill(R"({"id":"$S","status":"AuthTokenExpired"})"),
       R"({"success":false})"},
      {"reauth", [&] { return test::outcome(storages.reauth({.id = id('S'), .config = config})); }, "POST",
       "/api/remote_storage/reauth", fill(R"({"id":"$S","config":)" + kStorageJson + "}"), R"({"success":true})"},
  };
  test::run_operation_table(s, cases);
}

}  // namespace
}  // namespace vm
