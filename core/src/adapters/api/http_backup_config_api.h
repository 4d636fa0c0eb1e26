#pragma once
// The area client of api/backup_config/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpBackupConfigApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
