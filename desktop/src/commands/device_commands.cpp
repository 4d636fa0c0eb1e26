/*
 * Answers the window's device commands by joining this computer's machine id with the service's
 * device records. The commands that settle which record stands for this computer end the same way:
 * the id goes into the state, then the automatic backup gets its chance to start, with the id
 * already in place. The other commands leave the state alone.
 */
#include "commands/device_commands.h"

#include "api_types/local_device.h"
#include "applications/config/configuration_services.h"
#include "commands/jobs/scheduler_control.h"
#include "domain/utf8.h"
#include "shell/machine_id.h"

namespace vm::desktop {
namespace {

// Dereferenced without a check, so the state must have its services before a command runs.
const CoreServices& services(const App& app) { return *app.state.services; }

CommandResult<api::GetOrCreateLocalDeviceResponse> get_or_create_device(const App& app, std::string display_name) {
  // An unreadable machine id goes out empty, and the client refuses to register that.
  std::string physical = read_machine_id(*app.shell.machine_id).value_or("");
  auto device = get_or_create_local_device(services(app), {.physical_device_id = std::move(physical),
                                                           .display_name = std::move(display_name),
                                                           .platform = std::string(kPlatform)});
  if (!device) return std::unexpected(command_error_from_core(device.error()));
  // Reached only with a device the service returned; a failed call leaves the earlier id in the
  // state.
  app.state.device_id->set(device->id);
  start_auto_backup_if_ready(app);
  return std::move(*device);
}

CommandResult<api::DeviceSummary> register_local_device(const App& app, api::CreateLocalDeviceRequest request) {
  // The request goes on as the window built it. Unlike get_or_create_device, this command does not
  // read the machine id itself.
  auto device = register_local_device_core(services(app), request);
  if (!device) return std::unexpected(command_error_from_core(device.error()));
  app.state.device_id->set(device->id);
  start_auto_backup_if_ready(app);
  // The reply is narrowed to its DeviceSummary part, which is moved out; fields beyond it are
  // dropped.
  return static_cast<api::DeviceSummary&&>(std::move(*device));
}

// Only "no such device" is an answer; every other failure is reported.
CommandResult<std::optional<api::DeviceSummary>> get_local_device(const App& app, std::string physical_device_id) {
  auto device = get_local_device_core(services(app), physical_device_id);
  if (device) return std::optional<api::DeviceSummary>(static_cast<api::DeviceSummary&&>(std::move(*device)));
  // An empty optional inside a successful result tells the window that the device is not
  // registered, as opposed to a lookup that failed.
  if (device.error().kind() == StorageError::Kind::NotFound) return std::optional<api::DeviceSummary>();
  return std::unexpected(command_error_from_core(device.error()));
}

CommandResult<api::ListAllDevicesResponse> list_all_devices(const App& app) {
  auto list = list_all_devices_core(services(app));
  if (!list) return std::unexpected(command_error_from_core(list.error()));
  return std::move(*list);
}

// Adopts a device only when it is registered under this computer's own physical id.
CommandResult<api::DeviceResolutionResult> resolve_mobile_device(const App& app) {
  // Where get_or_create_device goes on with an empty text, an unreadable id ends the command here,
  // as there would be nothing to match the list against.
  auto physical = read_machine_id(*app.shell.machine_id);
  if (!physical) return std::unexpected(command_error_from_string(physical.error()));
  auto list = list_devices_by_platform(services(app), std::string(kPlatform));
  if (!list) return std::unexpected(command_error_from_core(list.error()));
  std::vector<api::DeviceSummary> mine;
  for (auto& d : list->devices)
    if (d.physical_device_id == *physical) mine.push_back(std::move(d));
  using Kind = api::DeviceResolutionResult::Kind;
  if (mine.empty()) return api::DeviceResolutionResult{.kind = Kind::NoneFound};
  // With several matches nothing tells which record is the right one, so they all go back to the
  // window and the state keeps its id. Of three Linux devices, two carrying this physical id give
  // MultipleFound with those two.
  if (mine.size() > 1) return api::DeviceResolutionResult{.kind = Kind::MultipleFound, .devices = std::move(mine)};
  // The id has to be read before the return below moves the device out of the vector.
  app.state.device_id->set(mine.front().id);
  start_auto_backup_if_ready(app);
  return api::DeviceResolutionResult{.kind = Kind::Resolved, .device = std::move(mine.front())};
}

CommandResult<void> confirm_mobile_device(const App&, std::string) { return {}; }

CommandResult<std::string> get_machine_id(const App& app) {
  auto physical = read_machine_id(*app.shell.machine_id);
  if (!physical) return std::unexpected(command_error_from_string(physical.error()));
  return std::move(*physical);
}

CommandResult<std::string> get_platform(const App&) { return std::string(kPlatform); }

CommandResult<std::string> get_hostname(const App& app) {
  auto name = app.shell.host_name->host_name();
  if (!name) return std::unexpected(command_error_from_io(name.error()));
  // A Linux host name is plain bytes, so it need not be valid text. It is refused here, not
  // repaired.
  if (!is_valid_utf8(*name)) return std::unexpected(command_error_from_string("hostname contains invalid UTF-8"));
  return std::move(*name);
}

}  // namespace

// Each arg gives the type and name of the handler parameter in the same position after `app`, so a
// changed signature has to be changed here too.
void register_device_commands(CommandTable& table) {
  table.add("get_or_create_device", get_or_create_device, arg<std::string>("display_name"));
  table.add("register_local_device", register_local_device, arg<api::CreateLocalDeviceRequest>("request"));
  table.add("get_local_device", get_local_device, arg<std::string>("physical_device_id"));
  table.add("list_all_devices", list_all_devices);
  table.add("resolve_mobile_device", resolve_mobile_device);
  table.add("confirm_mobile_device", confirm_mobile_device, arg<std::string>("physical_device_id"));
  table.add("get_machine_id", get_machine_id);
  table.add("get_platform", get_platform);
  table.add("get_hostname", get_hostname);
}

}  // namespace vm::desktop
