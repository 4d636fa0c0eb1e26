/*
 * Sends the device calls as POSTs, with a local check in front of the two that can register a
 * device. When that check yields an error it is returned in place of a reply and no request is
 * made; otherwise the service's result is passed on.
 */
#include "adapters/api/http_local_device_api.h"

namespace vm {
namespace {

// An empty optional means the request may go out. Only the empty string is refused: an id of one
// space passes.
std::optional<ApiClientError> refuse_empty_machine_id(const api::CreateLocalDeviceRequest& request) {
  if (!request.physical_device_id.empty()) return std::nullopt;
  return ApiClientError::api(
      api::ApiError{.kind = api::ApiError::Kind::Validation, .message = std::string(kEmptyMachineIdMessage)});
}

}  // namespace

ApiResult<api::CreateLocalDeviceResponse> HttpLocalDeviceApi::create(
    const api::CreateLocalDeviceRequest& request) const {
  if (auto refused = refuse_empty_machine_id(request)) return std::unexpected(std::move(*refused));
  return post<api::CreateLocalDeviceResponse>("api/local_device/create", request);
}

// Shares the check with create, as this call may register a device too.
ApiResult<api::GetOrCreateLocalDeviceResponse> HttpLocalDeviceApi::get_or_create(
    const api::CreateLocalDeviceRequest& request) const {
  if (auto refused = refuse_empty_machine_id(request)) return std::unexpected(std::move(*refused));
  return post<api::GetOrCreateLocalDeviceResponse>("api/local_device/get-or-create", request);
}

// A lookup registers nothing, so an empty id is not refused here.
ApiResult<api::GetLocalDeviceByPhysicalIdResponse> HttpLocalDeviceApi::get(std::string physical_device_id) const {
  return post<api::GetLocalDeviceByPhysicalIdResponse>(
      "api/local_device/get", api::GetLocalDeviceRequest{.physical_device_id = std::move(physical_device_id)});
}

ApiResult<api::ListDevicesByPlatformResponse> HttpLocalDeviceApi::list_by_platform(std::string platform) const {
  return post<api::ListDevicesByPlatformResponse>("api/local_device/list-by-platform",
                                                  api::ListDevicesByPlatformRequest{.platform = std::move(platform)});
}

ApiResult<api::ListAllDevicesResponse> HttpLocalDeviceApi::list_all() const {
  return post_empty<api::ListAllDevicesResponse>("api/local_device/list-all");
}

}  // namespace vm
