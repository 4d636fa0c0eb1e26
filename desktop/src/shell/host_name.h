#pragma once
// This computer's host name, as the device commands show it.
#include <expected>
#include <string>
#include <system_error>

namespace vm::desktop {

class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  // The name's bytes as the system holds them (not checked to be UTF-8), or the system's error.
  virtual std::expected<std::string, std::error_code> host_name() const = 0;
};

// The kernel's host name (gethostname).
class SystemHostName final : public HostNameSource {
 public:
  std::expected<std::string, std::error_code> host_name() const override;
};

}  // namespace vm::desktop
