#pragma once
// The tray icon and its menu. A menu is plain data, set on the icon as a whole; clicks on
// enabled items arrive with the item's id on the main thread.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vm::desktop {

struct TrayMenuItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
  bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu; on failure the old one stays.
  virtual std::expected<void, std::string> set_menu(const TrayMenu& menu) = 0;
  // Whether a tray host shows the icon now. Without one the icon cannot be clicked, so a
  // hidden window could never come back.
  virtual bool host_connected() const = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  using ClickHandler = std::function<void(std::string_view id)>;
  // The icon with its first menu; the menu opens on a left or a right click.
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(const TrayMenu& menu,
                                                                            ClickHandler on_click) = 0;
};

}  // namespace vm::desktop
