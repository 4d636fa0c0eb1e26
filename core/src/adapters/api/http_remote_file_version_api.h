#pragma once
// The area client of api/remote_file_version/ (file versions and the bin).
#include "adapters/api/area_client.h"

namespace vm {

class HttpRemoteFileVersionApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
