#pragma once
// This computer's host name, as the device commands show it.
#include <expected>
#include <string>

namespace vm::desktop {

class HostNameSource {
 public:
  virtual ~HostNameSource() = default;
  virtual std::expected<std::string, std::string> host_name() const = 0;
};

// The kernel's host name (gethostname).
class SystemHostName final : public HostNameSource {
 public:
  std::expected<std::string, std::string> host_name() const override;
};

}  // namespace vm::desktop
