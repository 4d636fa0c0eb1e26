#pragma once
// The core service set: a client for every area of the service and the handle of the local
// index, built once at start-up and shared read-only. Every area client is a copy of one
// connection, so all of them (and every copy of the set) share one HTTP client and one
// token store: a sign-in through user_api authorises every member, and a refresh by any
// member serves all.
#include <string>

#include "adapters/api/http_backup_config_api.h"
#include "adapters/api/http_backup_job_api.h"
#include "adapters/api/http_chunk_api.h"
#include "adapters/api/http_dashboard_api.h"
#include "adapters/api/http_encrypted_dek_api.h"
#include "adapters/api/http_gc_api.h"
#include "adapters/api/http_local_device_api.h"
#include "adapters/api/http_policy_api.h"
#include "adapters/api/http_remote_file_version_api.h"
#include "adapters/api/http_remote_storage_api.h"
#include "adapters/api/http_restore_job_api.h"
#include "adapters/api/http_user_api.h"
#include "adapters/sqlite_local_index.h"

namespace vm {

struct CoreServices {
  HttpUserApi user_api;
  HttpBackupConfigApi backup_config_api;
  HttpLocalDeviceApi local_device_api;
  HttpRemoteStorageApi remote_storage_api;
  HttpRemoteFileVersionApi remote_file_version_api;
  HttpChunkApi chunk_api;
  HttpDashboardApi dashboard_api;
  HttpBackupJobApi backup_job_api;
  HttpRestoreJobApi restore_job_api;
  HttpEncryptedDekApi encrypted_dek_api;
  HttpPolicyApi policy_api;
  HttpGcApi gc_api;
  SqliteLocalIndex local_index;
};

// Sends nothing and cannot fail. `base_url` is the parsed, absolute service URL.
CoreServices build_api_clients(std::string base_url, SqliteLocalIndex local_index, HttpApiOptions options = {});

}  // namespace vm
