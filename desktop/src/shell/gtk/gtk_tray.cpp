/*
 * Shows the tray icon through an indicator subclass whose fallback hooks put up a status icon with
 * the program's own pixels when no indicator host is there. create_icon makes the indicator and
 * wraps it in an AppIndicatorIcon, which the hooks find again through data stored under kOwnerKey.
 * Menus are built whole from a TrayMenu, and each clickable item carries its id and handler to the
 * callback. The icon changes and releases its GTK objects through run_on_main, while its two
 * connection flags may be read from other threads.
 */
#include "shell/gtk/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace vm::desktop {
namespace {

// Owned by the signal connection of one menu item: free_target deletes it when the connection
// goes, so a menu can outlive the handler it was built from.
struct ClickTarget {
  std::string id;
  Tray::ClickHandler on_click;
};

void activated(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<ClickTarget*>(data);
  target->on_click(target->id);
}

void free_target(gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); }

// The indicator's data key of the icon that owns it; cleared before the icon goes.
constexpr const char* kOwnerKey = "vaultmere-tray-icon";

class AppIndicatorIcon;
// Null once the owner has been destroyed, and before it has been attached, so callers check it.
AppIndicatorIcon* owner_of(AppIndicator* indicator) {
  return static_cast<AppIndicatorIcon*>(g_object_get_data(G_OBJECT(indicator), kOwnerKey));
}

class AppIndicatorIcon final : public TrayIcon {
 public:
  // Takes over one reference to indicator and, when not null, to image; the destructor releases
  // both.
  AppIndicatorIcon(std::shared_ptr<MainThread> main, AppIndicator* indicator, Tray::ClickHandler on_click,
                   GdkPixbuf* image)
      : main_(std::move(main)), indicator_(indicator), on_click_(std::move(on_click)), image_(image) {
    g_object_set_data(G_OBJECT(indicator_), kOwnerKey, this);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&AppIndicatorIcon::on_connection),
                     this);
  }
  ~AppIndicatorIcon() override {
    // The last holder may let go on another thread. The key is cleared before the unref, so a
    // fallback hook that runs while the indicator is torn down finds no owner instead of a
    // half-destroyed one.
    run_on_main(*main_, [this] {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_set_data(G_OBJECT(indicator_), kOwnerKey, nullptr);
      g_object_unref(indicator_);
      if (image_) g_object_unref(image_);
    });
  }

  std::expected<void, std::string> set_menu(const TrayMenu& menu) override {
    return run_on_main(*main_, [&]() -> std::expected<void, std::string> {
      // A new menu replaces the old one as a whole, so existing items and their ClickTargets are
      // not edited in place.
      GtkMenu* built = build_gtk_menu(menu, on_click_);
      app_indicator_set_menu(indicator_, built);
      return {};
    });
  }

  // A StatusNotifier host, or an XEmbed tray that holds the fallback icon.
  bool host_connected() const override { return connected_ || fallback_embedded_; }
  AppIndicator* indicator() const { return indicator_; }
  GdkPixbuf* image() const { return image_; }
  GtkStatusIcon* fallback() const { return fallback_; }
  void set_fallback(GtkStatusIcon* icon) {
    fallback_ = icon;
    // Without a status icon no tray can hold it, and a stale true would keep host_connected true.
    if (!icon) fallback_embedded_ = false;
  }
  void set_fallback_embedded(bool embedded) { fallback_embedded_ = embedded; }

 private:
  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<AppIndicatorIcon*>(self)->connected_ = connected;
  }

  std::shared_ptr<MainThread> main_;
  AppIndicator* indicator_;
  Tray::ClickHandler on_click_;
  GdkPixbuf* image_;
  GtkStatusIcon* fallback_ = nullptr;  // GTK thread only
  // Atomic because host_connected reads them without going to the GTK thread, where they are
  // written.
  std::atomic<bool> connected_ = false;
  std::atomic<bool> fallback_embedded_ = false;
};

// GtkStatusIcon is the only way GTK 3 offers to the XEmbed tray; it is deprecated, not gone.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_indicator_menu(AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu) gtk_menu_popup_at_pointer(menu, nullptr);
}
void on_fallback_activate(GtkStatusIcon*, gpointer indicator) {
  popup_indicator_menu(static_cast<AppIndicator*>(indicator));
}
void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer indicator) {
  popup_indicator_menu(static_cast<AppIndicator*>(indicator));
}
void on_fallback_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer indicator) {
  if (auto* owner = owner_of(static_cast<AppIndicator*>(indicator)))
    owner->set_fallback_embedded(gtk_status_icon_is_embedded(icon));
}

// The indicator's own fallback looks the icon up by name in the icon theme, where the
// program's icon is not: an XEmbed tray then shows a broken image. This one shows the
// program's pixels and tells the owner whether a tray holds it.
GtkStatusIcon* make_fallback(AppIndicator* indicator) {
  AppIndicatorIcon* owner = owner_of(indicator);
  // Without an owner or usable pixels the lookup by name remains.
  GtkStatusIcon* icon = owner && owner->image() ? gtk_status_icon_new_from_pixbuf(owner->image())
                                                : gtk_status_icon_new_from_icon_name(app_indicator_get_icon(indicator));
  gtk_status_icon_set_title(icon, "Vaultmere");
  gtk_status_icon_set_tooltip_text(icon, "Vaultmere");
  g_signal_connect(icon, "activate", G_CALLBACK(on_fallback_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_fallback_popup), indicator);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_fallback_embedded), indicator);
  gtk_status_icon_set_visible(icon, TRUE);
  if (owner) {
    owner->set_fallback(icon);
    // The signal tells only of later changes, so the present state is read once here.
    owner->set_fallback_embedded(gtk_status_icon_is_embedded(icon));
  }
  return icon;
}

void drop_fallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (auto* owner = owner_of(indicator)) owner->set_fallback(nullptr);
  // Disconnected before hiding, so that hiding cannot call on_fallback_embedded.
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

struct ProgramIndicator {
  // The parent instance comes first, as GObject's layout requires; the subclass adds only
  // behaviour.
  AppIndicator parent;
};
struct ProgramIndicatorClass {
  AppIndicatorClass parent_class;
};

void program_indicator_class_init(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = make_fallback;
  indicator_class->unfallback = drop_fallback;
}

GType program_indicator_type() {
  // A type name can be registered only once per process; the static runs the registration on the
  // first call alone.
  static const GType type =
      g_type_register_static_simple(APP_INDICATOR_TYPE, "VaultmereProgramIndicator", sizeof(ProgramIndicatorClass),
                                    program_indicator_class_init, sizeof(ProgramIndicator), nullptr, GTypeFlags{});
  return type;
}

// The program's pixels as a pixbuf that borrows them (they are constant data); null without.
GdkPixbuf* image_pixbuf(const config::WindowIcon& image) {
  // Four bytes a pixel: 32 by 32 needs 32 * 32 * 4 = 4096 bytes, with rows 128 bytes apart.
  // Shorter data is refused, since GdkPixbuf would read past its end.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
    return nullptr;
  return gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                  image.width * 4, nullptr, nullptr);
}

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
        // Must come before the activate handler is connected: setting a check item active emits
        // activate, which would count as a click while the menu is being built.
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
  // GTK 3 widgets start hidden; the items must be shown for the popup to display them.
  gtk_widget_show_all(gtk_menu);
  return GTK_MENU(gtk_menu);
}

GtkMenu* indicator_menu(const TrayIcon& icon) {
  // Another kind of TrayIcon fails the cast and gives null.
  auto* ours = dynamic_cast<const AppIndicatorIcon*>(&icon);
  return ours ? app_indicator_get_menu(ours->indicator()) : nullptr;
}

GtkStatusIcon* fallback_status_icon(const TrayIcon& icon) {
  auto* ours = dynamic_cast<const AppIndicatorIcon*>(&icon);
  return ours ? ours->fallback() : nullptr;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> AppIndicatorTray::create_icon(const TrayMenu& menu,
                                                                                    ClickHandler on_click) {
  return run_on_main(*main_, [&]() -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
    std::filesystem::path icon(icon_);
    // "/opt/app/tray.png" gives the name "tray.png" and the folder "/opt/app"; a bare "tray" is
    // kept as the name, with no extra theme path.
    bool in_folder = icon.has_parent_path();
    std::string name = in_folder ? icon.filename().string() : icon_;
    std::string folder = in_folder ? icon.parent_path().string() : std::string();
    auto* indicator = APP_INDICATOR(g_object_new(program_indicator_type(), "id", "com.vaultmere.app", "category",
                                                 "ApplicationStatus", "icon-name", name.c_str(), "icon-theme-path",
                                                 in_folder ? folder.c_str() : nullptr, nullptr));
    if (!indicator) return std::unexpected(std::string("cannot create the tray icon"));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    auto tray_icon = std::make_shared<AppIndicatorIcon>(main_, indicator, std::move(on_click), image_pixbuf(image_));
    // On an error tray_icon goes out of scope and its destructor releases the indicator and the
    // image.
    if (auto set = tray_icon->set_menu(menu); !set) return std::unexpected(set.error());
    return tray_icon;
  });
}

}  // namespace vm::desktop
