#pragma once
// The tray icon as a StatusNotifier item (AppIndicator). Where no StatusNotifier host answers,
// the indicator falls back to an icon of the older XEmbed tray, drawn from the program's own
// image, which shows nothing until a tray embeds it. Menus are built on the GTK thread while
// the caller waits; clicks arrive there too.
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>

#include "config/window_icon.h"
#include "shell/main_thread.h"
#include "shell/tray.h"

namespace vm::desktop {

class AppIndicatorTray final : public Tray {
 public:
  // `icon` is an icon name, or a file path without extension (the theme path is its folder);
  // `image` the pixels the XEmbed fallback shows (none: it shows the icon name too).
  AppIndicatorTray(std::shared_ptr<MainThread> main, std::string icon, config::WindowIcon image = {})
      : main_(std::move(main)), icon_(std::move(icon)), image_(image) {}
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(const TrayMenu& menu,
                                                                    ClickHandler on_click) override;

 private:
  std::shared_ptr<MainThread> main_;
  std::string icon_;
  config::WindowIcon image_;
};

// The GTK menu of a tray menu: labels as given (no mnemonics), check marks set before any
// handler is connected (setting one emits "activate"), each enabled item calling
// `on_click` with its id. Floating reference; on the GTK thread.
GtkMenu* build_gtk_menu(const TrayMenu& menu, const Tray::ClickHandler& on_click);

// The menu the indicator of an icon made by AppIndicatorTray shows; null for other icons.
GtkMenu* indicator_menu(const TrayIcon& icon);

// The XEmbed icon an icon made by AppIndicatorTray falls back to; null while it has none.
GtkStatusIcon* fallback_status_icon(const TrayIcon& icon);

}  // namespace vm::desktop
