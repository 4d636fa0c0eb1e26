/*
 * Checks the local device client against a scripted service: which request goes out for a call,
 * and what comes back to the caller. The first test feeds a table of calls, expected requests and
 * canned replies to the shared table runner. The other two cover failures, one raised by the
 * client before it sends and one answered by the service.
 */
#include "adapters/api/http_local_device_api.h"

#include "area_fixture.h"

namespace vm {
namespace {

using test::OperationCase;

// Must end in the closing brace of the object, because the get_or_create case cuts off the last
// character and appends the was_created field and a new brace.
const std::string kDeviceJson =
    R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b","physical_device_id":"machine-1","display_name":null,)"
    R"("platform":"linux","created_at":"2025-01-02T03:04:05Z"})";
// Unlike the device above it has a name and a fractional second (.250), so the list_all reply
// holds both shapes.
const std::string kNamedDevice =
    R"({"id":"0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6c","physical_device_id":"machine-2","display_name":"Desk PC",)"
    R"("platform":"linux","created_at":"2025-01-02T03:04:05.250Z"})";

TEST(HttpLocalDeviceApi, EachOperationSendsItsRequestAndPassesTheReplyThrough) {
  test::AreaService s;
  HttpLocalDeviceApi devices(s.connection());
  api::CreateLocalDeviceRequest unnamed{.physical_device_id = "machine-1", .platform = "linux"};
  // Registering and get-or-create send the same bytes; a missing name is null, never left out.
  const std::string unnamed_body = R"({"physical_device_id":"machine-1","display_name":null,"platform":"linux"})";

  std::vector<OperationCase> cases = {
      {"create", [&] { return test::outcome(devices.create(unnamed)); }, "POST", "/api/local_device/create",
       unnamed_body, kDeviceJson},
      {"get_or_create", [&] { return test::outcome(devices.get_or_create(unnamed)); }, "POST",
       "/api/local_device/get-or-create", unnamed_body,
       kDeviceJson.substr(0, kDeviceJson.size() - 1) + R"(,"was_created":true})"},
      {"get", [&] { return test::outcome(devices.get("machine-1")); }, "POST", "/api/local_device/get",
       R"({"physical_device_id":"machine-1"})", kDeviceJson},
      {"list_by_platform", [&] { return test::outcome(devices.list_by_platform("linux")); }, "POST",
       "/api/local_device/list-by-platform", R"({"platform":"linux"})", R"({"devices":[]})"},
      {"list_all", [&] { return test::outcome(devices.list_all()); }, "POST", "/api/local_device/list-all",
       std::nullopt, R"({"devices":[)" + kDeviceJson + "," + kNamedDevice + "]}"},
  };
  test::run_operation_table(s, cases);
}

TEST(HttpLocalDeviceApi, RefusesToRegisterAnEmptyMachineIdBeforeSending) {
  test::AreaService s;
  HttpLocalDeviceApi devices(s.connection());
  // Name and platform are filled in, which leaves the empty machine id as the one field to refuse.
  api::CreateLocalDeviceRequest empty{.physical_device_id = "", .display_name = "Desk PC", .platform = "linux"};
  auto expect_refused = [](const ApiClientError& e) {
    StorageError core = storage_error_from_api(e);
    EXPECT_EQ(core.kind(), StorageError::Kind::Validation);
    EXPECT_EQ(core.message(), kEmptyMachineIdMessage);
  };
  auto created = devices.create(empty);
  ASSERT_FALSE(created.has_value());
  expect_refused(created.error());
  auto found = devices.get_or_create(empty);
  ASSERT_FALSE(found.has_value());
  expect_refused(found.error());
  // No request for either call shows that the refusal is made locally and costs no round trip.
  EXPECT_TRUE(s.server().requests().empty());
}

TEST(HttpLocalDeviceApi, ServiceNotFoundStaysAnError) {
  test::AreaService s;
  HttpLocalDeviceApi devices(s.connection());
  // An unknown device is a 404 with a typed body; the resource named there ends up in the message
  // text.
  s.script("/api/local_device/get", {{404, R"({"type":"NotFound","data":{"resource":"device"}})"}});
  EXPECT_EQ(test::outcome(devices.get("machine-9")), "Api:The requested device was not found.");
}

}  // namespace
}  // namespace vm
