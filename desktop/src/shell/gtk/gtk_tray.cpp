#include "shell/gtk/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace vm::desktop {
namespace {

struct ClickTarget {
  std::string id;
  Tray::ClickHandler on_click;
};

void activated(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  target->on_click(target->id);
}

void free_target(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

class AppIndicatorIcon final : public TrayIcon {
 public:
  AppIndicatorIcon(std::shared_ptr<MainThread> main, AppIndicator* indicator, Tray::ClickHandler on_click)
      : main_(std::move(main)), indicator_(indicator), on_click_(std::move(on_click)) {
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&AppIndicatorIcon::on_connection),
                     this);
  }
  ~AppIndicatorIcon() override {
    run_on_main(*main_, [this] {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    });
  }

  std::expected<void, std::string> set_menu(const TrayMenu& menu) override {
    return run_on_main(*main_, [&]() -> std::expected<void, std::string> {
      GtkMenu* built = build_gtk_menu(menu, on_click_);
      app_indicator_set_menu(indicator_, built);
      return {};
    });
  }

  bool host_connected() const override { return connected_; }
  AppIndicator* indicator() const { return indicator_; }

 private:
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<AppIndicatorIcon*>(self)->connected_ = connected;
  }

  std::shared_ptr<MainThread> main_;
  AppIndicator* indicator_;
  Tray::ClickHandler on_click_;
  std::atomic<bool> connected_ = false;
};

}  // namespace

GtkMenu* build_gtk_menu(const TrayMenu& menu, const Tray::ClickHandler& on_click) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayMenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayMenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
      case TrayMenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != TrayMenuItem::Kind::Separator) {
      g_object_set_data_full(G_OBJECT(widget), "vaultmere-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect_data(widget, "activate", G_CALLBACK(activated), new ClickTarget{item.id, on_click}, free_target,
                            GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  return GTK_MENU(gtk_menu);
}

GtkMenu* indicator_menu(const TrayIcon& icon) {
  auto* ours = dynamic_cast<const AppIndicatorIcon*>(&icon);
  return ours ? app_indicator_get_menu(ours->indicator()) : nullptr;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> AppIndicatorTray::create_icon(const TrayMenu& menu,
                                                                                    ClickHandler on_click) {
  return run_on_main(*main_, [&]() -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
    std::filesystem::path icon(icon_);
    AppIndicator* indicator =
        icon.has_parent_path()
            ? app_indicator_new_with_path("com.vaultmere.app", icon.filename().c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon.parent_path().c_str())
            : app_indicator_new("com.vaultmere.app", icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto tray_icon = std::make_shared<AppIndicatorIcon>(main_, indicator, std::move(on_click));
    if (auto set = tray_icon->set_menu(menu); !set) return std::unexpected(set.error());
    return tray_icon;
  });
}

}  // namespace vm::desktop
