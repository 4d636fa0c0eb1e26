/*
 * Creates one connection and hands it to all twelve area clients, so they work through the same
 * set-up; the local index is moved in last. The initialisers are positional and must follow the
 * order CoreServices expects.
 */
#include "adapters/api/core_services.h"

namespace vm {

CoreServices build_api_clients(std::string base_url, SqliteLocalIndex local_index, HttpApiOptions options) {
  auto connection = HttpApiWithAuth::create(std::move(base_url), std::move(options));
  return CoreServices{
      HttpUserApi(connection),
      HttpBackupConfigApi(connection),
      HttpLocalDeviceApi(connection),
      HttpRemoteStorageApi(connection),
      HttpRemoteFileVersionApi(connection),
      HttpChunkApi(connection),
      HttpDashboardApi(connection),
      HttpBackupJobApi(connection),
      HttpRestoreJobApi(connection),
      HttpEncryptedDekApi(connection),
      HttpPolicyApi(connection),
      HttpGcApi(connection),
      std::move(local_index),
  };
}

}  // namespace vm
