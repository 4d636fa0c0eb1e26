/*
 * Declares the bodies sent and received for device registration as plain records with value
 * equality, each followed by a macro that ties its members to JSON keys. DeviceSummary is the
 * common core: three replies derive from it, the two lists hold it in vectors, and the resolution
 * result carries one or several. A change to its fields therefore reaches all of these. The codec
 * list at the end names the types whose codecs local_device.cpp compiles.
 */
#pragma once
// Devices ("api/local_device/..."): the computers a user has registered. The computer's own
// identifier, "physical_device_id", is plain text, not a UUID.
#include <optional>
#include <string>
#include <vector>

#include "api_types/date_time.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

struct CreateLocalDeviceRequest {
  std::string physical_device_id;
  std::optional<std::string> display_name;
  std::string platform;
  bool operator==(const CreateLocalDeviceRequest&) const = default;
};
// The quoted keys are the wire format and are independent of the member names: renaming a member
// leaves the JSON alone, while changing a key changes what the other side sees. A new member needs
// an entry here as well as in the struct.
VM_JSON_RECORD(CreateLocalDeviceRequest, field("physical_device_id", &Self::physical_device_id),
               field("display_name", &Self::display_name), field("platform", &Self::platform))

struct ListDevicesByPlatformRequest {
  std::string platform;
  bool operator==(const ListDevicesByPlatformRequest&) const = default;
};
VM_JSON_RECORD(ListDevicesByPlatformRequest, field("platform", &Self::platform))

struct GetLocalDeviceRequest {
  std::string physical_device_id;
  bool operator==(const GetLocalDeviceRequest&) const = default;
};
VM_JSON_RECORD(GetLocalDeviceRequest, field("physical_device_id", &Self::physical_device_id))

struct DeviceSummary {
  Uuid id;
  std::string physical_device_id;
  std::optional<std::string> display_name;
  std::string platform;
  DateTime created_at;
  bool operator==(const DeviceSummary&) const = default;
};
VM_JSON_RECORD(DeviceSummary, field("id", &Self::id), field("physical_device_id", &Self::physical_device_id),
               field("display_name", &Self::display_name), field("platform", &Self::platform),
               field("created_at", &Self::created_at))

// The same five fields under the replies' own names (their error texts carry them).
struct CreateLocalDeviceResponse : DeviceSummary {
  // The defaulted comparison covers the DeviceSummary base too, so all five inherited fields
  // count.
  bool operator==(const CreateLocalDeviceResponse&) const = default;
};
VM_JSON_RECORD_LIKE(CreateLocalDeviceResponse, DeviceSummary)

struct GetLocalDeviceByPhysicalIdResponse : DeviceSummary {
  bool operator==(const GetLocalDeviceByPhysicalIdResponse&) const = default;
};
VM_JSON_RECORD_LIKE(GetLocalDeviceByPhysicalIdResponse, DeviceSummary)

struct GetOrCreateLocalDeviceResponse : DeviceSummary {
  bool was_created = false;
  bool operator==(const GetOrCreateLocalDeviceResponse&) const = default;
};
// Takes over the DeviceSummary fields and adds was_created beside them in the same JSON object,
// not in a nested one.
VM_JSON_RECORD_LIKE(GetOrCreateLocalDeviceResponse, DeviceSummary, field("was_created", &Self::was_created))

struct ListAllDevicesResponse {
  std::vector<DeviceSummary> devices;
  bool operator==(const ListAllDevicesResponse&) const = default;
};
VM_JSON_RECORD(ListAllDevicesResponse, field("devices", &Self::devices))

struct ListDevicesByPlatformResponse {
  std::vector<DeviceSummary> devices;
  bool operator==(const ListDevicesByPlatformResponse&) const = default;
};
VM_JSON_RECORD(ListDevicesByPlatformResponse, field("devices", &Self::devices))

// What the account's devices of this platform say about this computer: the one device
// registered under its physical id, several, or none. {"type": variant, ...its fields}.
struct DeviceResolutionResult {
  // The tagged macro below names no enumerator, and its variants stand in this same order; keep
  // the two lists in step when adding or moving one.
  enum class Kind { Resolved, MultipleFound, NoneFound };
  // A fresh result is NoneFound with no devices, which is already a consistent state.
  Kind kind = Kind::NoneFound;
  DeviceSummary device;                // Resolved
  std::vector<DeviceSummary> devices;  // MultipleFound
  // Compares both payload members whatever the kind is, so a leftover device in a NoneFound result
  // makes it unequal to a fresh one. Clear the unused member when changing kind.
  bool operator==(const DeviceResolutionResult&) const = default;
};
// The payload sits beside the tag: several matches give {"type":"MultipleFound","devices":[...]},
// and no match gives just {"type":"NoneFound"}.
VM_JSON_INTERNALLY_TAGGED(DeviceResolutionResult, "type", struct_variant("Resolved", field("device", &Self::device)),
                          struct_variant("MultipleFound", field("devices", &Self::devices)), unit("NoneFound"))

// Compiled once, in local_device.cpp.
#define VM_API_LOCAL_DEVICE_CODECS                                                                   \
  CreateLocalDeviceRequest, ListDevicesByPlatformRequest, GetLocalDeviceRequest, DeviceSummary,      \
      CreateLocalDeviceResponse, GetLocalDeviceByPhysicalIdResponse, GetOrCreateLocalDeviceResponse, \
      ListAllDevicesResponse, ListDevicesByPlatformResponse, DeviceResolutionResult
VM_JSON_COMPILED(VM_API_LOCAL_DEVICE_CODECS)

}  // namespace vm::api
