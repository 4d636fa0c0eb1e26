#pragma once
// The area client of api/local_device/: registering a device, looking one up by the
// identifier the device itself supplies, and listing devices. Every call is a POST, the
// listing of all devices one without a body.
#include <string>

#include "adapters/api/area_client.h"
#include "api_types/local_device.h"

namespace vm {

class HttpLocalDeviceApi : public AreaClient {
 public:
  using AreaClient::AreaClient;

  // Both refuse an empty physical_device_id before anything is sent (a Validation error of
  // the Api kind): every computer whose machine id cannot be read would otherwise be
  // registered as the same device.
  ApiResult<api::CreateLocalDeviceResponse> create(const api::CreateLocalDeviceRequest& request) const;
  ApiResult<api::GetOrCreateLocalDeviceResponse> get_or_create(const api::CreateLocalDeviceRequest& request) const;

  // The service's NotFound stays an error.
  ApiResult<api::GetLocalDeviceByPhysicalIdResponse> get(std::string physical_device_id) const;
  ApiResult<api::ListDevicesByPlatformResponse> list_by_platform(std::string platform) const;
  ApiResult<api::ListAllDevicesResponse> list_all() const;
};

// The message of the refusal above.
inline constexpr std::string_view kEmptyMachineIdMessage = "Cannot register this device: its machine id is empty.";

}  // namespace vm
