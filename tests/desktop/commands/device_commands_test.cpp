// This computer as a device at the service, and the machine identity the window shows,
// through the window's command names against the service double.
#include "commands/device_commands.h"

#include <gtest/gtest.h>

#include "account_test_support.h"
#include "log/log.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

using test::request_args;

// The helpers build the expected JSON by hand from the records the service double holds. Comparing
// whole strings checks field names, field order and explicit nulls as well as values, so a change
// to the serialised form shows up here.
class DeviceCommandsTest : public test::HeadlessAppTest {
 protected:
  using DeviceRecord = test::DeviceRecord;
  // Reads through the application's own machine id source, so tests compare with the derived id
  // without fixing its value. The source must be readable at that moment, or value() throws.
  std::string physical_id() const { return read_machine_id(*app().shell.machine_id).value(); }
  // The display name goes through the JSON writer because it may need escaping, and is written as
  // null when absent. The other fields are pasted in as they are, so they must not contain quotes
  // or backslashes.
  static std::string device_json(const DeviceRecord& d) {
    std::string name = d.display_name ? json::to_json(*d.display_name) : "null";
    return R"({"id":")" + d.id + R"(","physical_device_id":")" + d.physical_device_id + R"(","display_name":)" + name +
           R"(,"platform":")" + d.platform + R"(","created_at":")" + created_at(d) + R"("})";
  }
  // The double's time text as it sent it.
  static std::string created_at(const DeviceRecord& d) {
    // The writer returns the time as a quoted JSON string. Dropping the first and last character
    // leaves the bare text, as "abc" in quotes has five characters and substr(1, 3) gives abc.
    auto text = json::to_json(DateTime::from_time_point(d.created_at));
    return text.substr(1, text.size() - 2);
  }
};

TEST_F(DeviceCommandsTest, GetOrCreateRegistersThisComputerUnderItsDerivedId) {
  sign_in();
  log::ScopedCapture capture;
  auto out = shell->invoke("get_or_create_device", R"({"display_name":"work-laptop"})");
  ASSERT_TRUE(out.ok) << out.json;
  auto devices = service.devices(user_id);
  ASSERT_EQ(devices.size(), 1u);
  // The caller passes just a display name; the command itself adds the derived id and the
  // platform.
  EXPECT_EQ(service.http().requests_to("POST", "/api/local_device/get-or-create")[0].body,
            R"({"physical_device_id":")" + physical_id() + R"(","display_name":"work-laptop","platform":"linux"})");
  // The reply is the device object with one more field, so the expected text is made by cutting
  // off the closing brace and appending was_created and a new brace.
  auto created = device_json(devices[0]);
  EXPECT_EQ(out.json, created.substr(0, created.size() - 1) + R"(,"was_created":true})");
  EXPECT_EQ(app().state.device_id->get(), Uuid::parse_hyphenated(devices[0].id));
  EXPECT_TRUE(
      capture.contains("[vaultmere_core::applications::config::application][DEBUG] Getting or creating local device "
                       "physical_device_id=" +
                       physical_id()));
  EXPECT_TRUE(capture.contains("[DEBUG] Device resolved device_id=" + devices[0].id + " was_created=true"));
  EXPECT_EQ(physical_id().find("0123456789abcdef"), std::string::npos) << "the raw machine id never leaves";

  // Again (after a sign-in that forgot it): the same record, and the id is back.
  app().state.device_id->set(std::nullopt);
  // The expected reply still carries "work-laptop": an existing record is found by its physical
  // id, and the empty name given here does not replace the stored one.
  auto again = shell->invoke("get_or_create_device", R"({"display_name":""})");
  EXPECT_EQ(again.json, created.substr(0, created.size() - 1) + R"(,"was_created":false})");
  EXPECT_EQ(app().state.device_id->get(), Uuid::parse_hyphenated(devices[0].id));
}

// The current device id must change on success and on nothing else. A device is registered first,
// so that an id wrongly cleared would be noticed as well as one wrongly replaced.
TEST_F(DeviceCommandsTest, AFailedRegistrationLeavesTheDeviceIdAsItWas) {
  sign_in();
  Uuid earlier = register_device();
  // An unreadable machine id is refused before anything is sent.
  shell->machine_id().failures().fail_next("Failed to read machine id: no readable machine id in /etc/machine-id");
  // Registration has already sent requests, so the log is emptied to let the check below speak for
  // this one command. The read failure is reported here as a validation error about an empty
  // machine id, while resolve_mobile_device passes the read error's own text on.
  service.http().clear_log();
  EXPECT_EQ(shell->invoke("get_or_create_device", R"({"display_name":"x"})").command_error(),
            CommandError::validation("Cannot register this device: its machine id is empty."));
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_EQ(app().state.device_id->get(), earlier);

  for (const auto& fault : test::service_faults()) {
    // Every fault is tried against each of the four commands, paired with the path that command
    // calls. All of them must report the fault's code and keep the earlier id.
    for (const auto& [command, path, args] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"get_or_create_device", "/api/local_device/get-or-create", R"({"display_name":"x"})"},
             {"register_local_device", "/api/local_device/create",
              request_args(R"({"physical_device_id":"other","platform":"linux"})")},
             {"list_all_devices", "/api/local_device/list-all", "{}"},
             {"resolve_mobile_device", "/api/local_device/list-by-platform", "{}"}}) {
      service.http().add_fault("POST", path, fault.fault);
      auto out = shell->invoke(command, args);
      // Removes the fault even if the command did not reach the path, so it cannot spill into the
      // next combination.
      service.http().clear_faults();
      ASSERT_TRUE(out.command_error()) << command << " " << fault.name << ": " << out.json;
      EXPECT_EQ(out.command_error()->code(), fault.code) << command << " " << fault.name;
      EXPECT_EQ(app().state.device_id->get(), earlier) << command << " " << fault.name;
    }
  }
}

TEST_F(DeviceCommandsTest, RegisterLookUpAndList) {
  sign_in();
  EXPECT_EQ(shell->invoke("list_all_devices").json, R"({"devices":[]})");
  EXPECT_EQ(shell->invoke("get_local_device", R"({"physical_device_id":"nowhere"})").json, "null");

  // The arguments leave out display_name, and the request sends it as an explicit null.
  auto out =
      shell->invoke("register_local_device", request_args(R"({"physical_device_id":"pc-1","platform":"linux"})"));
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(service.http().requests_to("POST", "/api/local_device/create")[0].body,
            R"({"physical_device_id":"pc-1","display_name":null,"platform":"linux"})");
  auto devices = service.devices(user_id);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(out.json, device_json(devices[0]));
  EXPECT_EQ(app().state.device_id->get(), Uuid::parse_hyphenated(devices[0].id));
  // Registering the same physical id twice is an error, unlike get_or_create_device, which returns
  // the existing record.
  EXPECT_EQ(shell->invoke("register_local_device", request_args(R"({"physical_device_id":"pc-1","platform":"linux"})"))
                .command_error(),
            CommandError::internal("A device with this physical_device_id is already registered"));
  // Without a platform the arguments are rejected before the command runs, which is why this
  // checks rejection_text() and not command_error(). Nothing is created: the same id "pc-2"
  // registers successfully just below.
  EXPECT_TRUE(shell->invoke("register_local_device", request_args(R"({"physical_device_id":"pc-2"})"))
                  .rejection_text()
                  .has_value());

  ASSERT_TRUE(shell
                  ->invoke("register_local_device",
                           request_args(R"({"physical_device_id":"pc-2","display_name":"Desk","platform":"linux"})"))
                  .ok);
  devices = service.devices(user_id);
  EXPECT_EQ(shell->invoke("list_all_devices").json,
            R"({"devices":[)" + device_json(devices[0]) + "," + device_json(devices[1]) + "]}");
  // The latest registration was pc-2 and the lookup asks for pc-1, so a lookup that adopted what
  // it found would change the id and fail the check.
  auto before = app().state.device_id->get();
  EXPECT_EQ(shell->invoke("get_local_device", R"({"physical_device_id":"pc-1"})").json, device_json(devices[0]));
  EXPECT_EQ(app().state.device_id->get(), before) << "a lookup changes nothing";

  // Only "no such device" is null; anything else is an error.
  service.http().add_fault("POST", "/api/local_device/get",
                           {.status = 500, .body = R"({"type":"Internal","data":null})"});
  EXPECT_EQ(shell->invoke("get_local_device", R"({"physical_device_id":"pc-1"})").command_error(),
            CommandError::internal("Something went wrong. Please try again."));
  service.http().add_fault("POST", "/api/local_device/get", {.kind = test::Fault::Kind::Drop});
  EXPECT_EQ(shell->invoke("get_local_device", R"({"physical_device_id":"pc-1"})").command_error()->code(), "internal");
  // Clearing the tokens comes last because later calls in this test would have no session. The
  // device pc-1 still exists, so a null here would wrongly report it as unknown.
  app().state.services->user_api.connection().tokens()->clear();
  EXPECT_EQ(shell->invoke("get_local_device", R"({"physical_device_id":"pc-1"})").command_error(),
            CommandError::unauthorized("Invalid URL: Not authenticated"));
}

TEST_F(DeviceCommandsTest, ResolvingAdoptsOnlyTheDeviceOfThisComputer) {
  sign_in();
  // Creates devices straight through the API client instead of a window command, so the current
  // device id in the application state stays empty until a resolve sets it.
  auto add = [&](const std::string& physical) {
    return app()
        .state.services->local_device_api.create({.physical_device_id = physical, .platform = "linux"})
        .value()
        .id;
  };
  add("someone-else");
  add("another-one");
  auto none = shell->invoke("resolve_mobile_device");
  EXPECT_EQ(none.json, R"({"type":"NoneFound"})") << "two devices, neither of them this computer";
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);

  // This is the third device created, hence index 2 in the list below. Its physical id is the one
  // derived for this computer, which is what makes resolving pick it over the other two.
  Uuid mine = add(physical_id());
  auto devices = service.devices(user_id);
  auto resolved = shell->invoke("resolve_mobile_device");
  EXPECT_EQ(resolved.json, R"({"type":"Resolved","device":)" + device_json(devices[2]) + "}");
  EXPECT_EQ(app().state.device_id->get(), mine);
  EXPECT_EQ(service.http().requests_to("POST", "/api/local_device/list-by-platform").back().body,
            R"({"platform":"linux"})");

  app().state.device_id->set(std::nullopt);
  shell->machine_id().failures().fail_next("Failed to read machine id: unreadable");
  // Together with the check below this shows that the machine id is read before the device list is
  // requested: if the read fails, nothing is sent.
  service.http().clear_log();
  EXPECT_EQ(shell->invoke("resolve_mobile_device").command_error(),
            CommandError::internal("Failed to read machine id: unreadable"));
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);

  // Confirming answers null whatever id it is given, sends no request and adopts no device. The
  // log has been empty since it was cleared above, so the next check covers this call.
  EXPECT_EQ(shell->invoke("confirm_mobile_device", R"({"physical_device_id":"anything"})").json, "null");
  EXPECT_TRUE(service.http().requests().empty());
  EXPECT_EQ(app().state.device_id->get(), std::nullopt);
}

TEST_F(DeviceCommandsTest, MachineIdentity) {
  EXPECT_EQ(shell->invoke("get_machine_id").json, json::to_json(physical_id()));
  EXPECT_EQ(shell->invoke("get_platform").json, R"("linux")");
  EXPECT_EQ(shell->invoke("get_hostname").json, R"("test-host")");

  // arrange runs just before its command, and what it sets can outlast its own case, so the order
  // of the cases matters.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string command;
    CommandError error;
  };
  // A failure queued with fail_next() serves one read, whereas set() and fail_with() stay in
  // force. The bad machine id therefore remains until it is replaced after the loop, and the host
  // name error remains until the last case lifts it. The number 36 in the expected text is the
  // Linux value of ENAMETOOLONG.
  std::vector<Case> cases = {
      {"unreadable machine id", [&] { shell->machine_id().failures().fail_next("Failed to read machine id: gone"); },
       "get_machine_id", CommandError::internal("Failed to read machine id: gone")},
      {"machine id not 32 hex digits", [&] { shell->machine_id().set("uninitialized"); }, "get_machine_id",
       CommandError::internal("Invalid machine id: expected 32 hexadecimal digits")},
      {"host name call fails",
       [&] { shell->host_name().fail_with(std::error_code(ENAMETOOLONG, std::system_category())); }, "get_hostname",
       CommandError::internal("File operation failed: " +
                              std::error_code(ENAMETOOLONG, std::system_category()).message() + " (os error 36)")},
      {"host name not UTF-8",
       [&] {
         // Lifts the error left by the previous case; otherwise the call would fail before the
         // name was looked at.
         shell->host_name().fail_with(std::nullopt);
         // The byte 0xE9 opens a three-byte sequence in UTF-8, and here the string ends right
         // after it, so the name is not valid text.
         shell->host_name().set("caf\xe9");
       },
       "get_hostname", CommandError::internal("hostname contains invalid UTF-8")},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(shell->invoke(c.command).command_error(), c.error) << c.what;
  }
  // Read afresh every time.
  shell->machine_id().set("ffffffffffffffffffffffffffffffff");
  // Thirty-two f digits satisfy the length and digit rule that "uninitialized" broke. The result
  // must match the id derived from the new value, so neither the first id nor the earlier error
  // may have been kept.
  EXPECT_EQ(shell->invoke("get_machine_id").json,
            json::to_json(physical_device_id_from_machine_id("ffffffffffffffffffffffffffffffff").value()));
}

}  // namespace
}  // namespace vm::desktop
