#pragma once
// This computer's identity towards the service. The system's machine id never leaves the
// computer: what the service sees (the physical device id of the device commands, the tray
// and the scheduler) is derived from it, HMAC-SHA256 keyed with the id's 16 bytes over a
// fixed application id, the first 16 bytes written as a version-4 UUID. Read afresh at
// every call, so a changed machine id is seen at once.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vm::desktop {

class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  // The machine id as stored (32 hexadecimal digits), or the error text.
  virtual std::expected<std::string, std::string> read_raw() const = 0;
};

// /etc/machine-id, else /var/lib/dbus/machine-id, white space trimmed.
class SystemMachineId final : public MachineIdSource {
 public:
  SystemMachineId() = default;
  // Other files to look in, in order (tests).
  explicit SystemMachineId(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
  std::expected<std::string, std::string> read_raw() const override;

 private:
  std::vector<std::filesystem::path> files_ = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
};

// The physical device id from a machine id's text (32 hex digits, either case, white space
// around ignored): lower-case hyphenated UUID text. "Invalid machine id" otherwise.
std::expected<std::string, std::string> physical_device_id_from_machine_id(std::string_view raw);

// The one way every caller gets this computer's physical device id.
std::expected<std::string, std::string> read_machine_id(const MachineIdSource& source);

}  // namespace vm::desktop
