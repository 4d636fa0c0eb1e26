// Device records.
#include "api_types/local_device.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// Checks run in two stages: golden compares the written JSON with a fixed text and reads it back,
// then examples feeds altered texts to the reader and compares its messages.
TEST(Records, DeviceRecords) {
  golden(CreateLocalDeviceRequest{"machine-1", std::nullopt, "linux"},
         R"({"physical_device_id":"machine-1","display_name":null,"platform":"linux"})");
  golden(ListDevicesByPlatformRequest{"linux"}, R"({"platform":"linux"})");
  golden(GetLocalDeviceRequest{"machine-1"}, R"({"physical_device_id":"machine-1"})");
  DeviceSummary d{kA, "machine-1", "Desk", "linux", kT};
  // Left without its closing brace so that a reply with one more key can continue the same text:
  // the get-or-create reply appends was_created and the brace, the others just the brace.
  std::string dj =
      "{\"id\":" A_JSON
      ",\"physical_device_id\":\"machine-1\",\"display_name\":\"Desk\",\"platform\":\"linux\",\"created_at\":" T_JSON;
  golden(d, dj + "}");
  golden(CreateLocalDeviceResponse{d}, dj + "}");
  golden(GetLocalDeviceByPhysicalIdResponse{d}, dj + "}");
  golden(GetOrCreateLocalDeviceResponse{d, true}, dj + ",\"was_created\":true}");
  golden(ListAllDevicesResponse{{d, d}}, "{\"devices\":[" + dj + "}," + dj + "}]}");
  golden(ListDevicesByPlatformResponse{{}}, R"({"devices":[]})");
  // In array form fields go by position. The four elements fill id to platform, so created_at at
  // index 4 is the one missing and the message says length 4.
  examples({
      {as<ListDevicesByPlatformResponse>(), R"({"devices":null})", "invalid type: null, expected a sequence"},
      {as<GetOrCreateLocalDeviceResponse>(), dj + "}", "missing field `was_created`"},
      {as<GetOrCreateLocalDeviceResponse>(), dj + ",\"was_created\":1}",
       "invalid type: integer `1`, expected a boolean"},
      {as<CreateLocalDeviceResponse>(), "[" A_JSON ",\"m\",null,\"p\"]",
       "invalid length 4, expected struct CreateLocalDeviceResponse with 5 elements"},
      {as<GetLocalDeviceByPhysicalIdResponse>(), "7",
       "invalid type: integer `7`, expected struct GetLocalDeviceByPhysicalIdResponse"},
  });
}

}  // namespace
}  // namespace vm::api
