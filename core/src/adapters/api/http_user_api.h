#pragma once
// The area client of auth/ (sign-up, e-mail verification, sign-in).
#include "adapters/api/area_client.h"

namespace vm {

class HttpUserApi : public AreaClient {
 public:
  using AreaClient::AreaClient;
};

}  // namespace vm
