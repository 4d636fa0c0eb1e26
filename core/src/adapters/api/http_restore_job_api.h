#pragma once
// The area client of api/restore_job/.
#include "adapters/api/area_client.h"

namespace vm {

class HttpRestoreJobApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
