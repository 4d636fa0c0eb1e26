#pragma once
// The area client of api/backup_job/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpBackupJobApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
