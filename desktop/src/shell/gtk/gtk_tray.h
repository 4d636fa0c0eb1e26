#pragma once
// The tray icon as a StatusNotifier item (AppIndicator; it falls back to the XEmbed tray,
// or shows nothing, when no host answers). Menus are built on the GTK thread while the
// caller waits; clicks arrive there too.
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>

#include "shell/main_thread.h"
#include "shell/tray.h"

namespace vm::desktop {

class AppIndicatorTray final : public Tray {
 public:
  // `icon` is an icon name, or a file path without extension (the theme path is its folder).
  AppIndicatorTray(std::shared_ptr<MainThread> main, std::string icon)
      : main_(std::move(main)), icon_(std::move(icon)) {}
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(const TrayMenu& menu,
                                                                    ClickHandler on_click) override;

 private:
  std::shared_ptr<MainThread> main_;
  std::string icon_;
};

// The GTK menu of a tray menu: labels as given (no mnemonics), check marks set before any
// handler is connected (setting one emits "activate"), each enabled item calling
// `on_click` with its id. Floating reference; on the GTK thread.
GtkMenu* build_gtk_menu(const TrayMenu& menu, const Tray::ClickHandler& on_click);

// The menu the indicator of an icon made by AppIndicatorTray shows; null for other icons.
GtkMenu* indicator_menu(const TrayIcon& icon);

}  // namespace vm::desktop
