#pragma once
// Whether the program starts when the user logs in (on the desktop: an XDG autostart entry).
// The setting lives only there; every query reads it afresh.
#include <expected>
#include <string>

namespace vm::desktop {

class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

}  // namespace vm::desktop
