#include "shell/gtk/gtk_tray.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "gtk_test_support.h"
#include "models/tray_menu.h"
#include "shell/gtk/gtk_main_thread.h"

// Last: the X11 headers define macros (None, Bool, Status, ...) that other headers' names clash with.
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

namespace vm::desktop {
namespace {

std::vector<std::string> labels_of(GtkMenu* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_MENU_ITEM(c->data);
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "---" : gtk_menu_item_get_label(item));
  }
  g_list_free(children);
  return out;
}

GtkMenuItem* item_with_id(GtkMenu* menu, std::string_view id) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    auto* data = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "vaultmere-id"));
    if (data && id == data) found = GTK_MENU_ITEM(c->data);
  }
  g_list_free(children);
  return found;
}

std::vector<std::string> labels_of(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.kind == TrayMenuItem::Kind::Separator ? "---" : item.text);
  return out;
}

// A tray of the older XEmbed protocol in this process: it owns the screen's tray selection
// and embeds every icon that asks to dock in a socket of its own window.
class XEmbedTrayHost {
 public:
  XEmbedTrayHost() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    opcode_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_OPCODE");
    gdk_window_add_filter(gdk_window, &XEmbedTrayHost::filter, this);
    owns_ = gdk_selection_owner_set_for_display(display, gdk_window, gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                                GDK_CURRENT_TIME, TRUE);
  }
  ~XEmbedTrayHost() {
    gdk_window_remove_filter(gtk_widget_get_window(window_), &XEmbedTrayHost::filter, this);
    gtk_widget_destroy(window_);
  }
  bool owns_selection() const { return owns_; }
  int docked() const { return docked_; }

 private:
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<XEmbedTrayHost*>(data);
    const auto* event = static_cast<const XEvent*>(native);
    constexpr long kRequestDock = 0;
    if (event->type != ClientMessage || event->xclient.message_type != self->opcode_ ||
        event->xclient.data.l[1] != kRequestDock)
      return GDK_FILTER_CONTINUE;
    GtkWidget* socket = gtk_socket_new();
    gtk_box_pack_start(GTK_BOX(self->box_), socket, FALSE, FALSE, 0);
    gtk_widget_show(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(event->xclient.data.l[2]));
    ++self->docked_;
    return GDK_FILTER_REMOVE;
  }

  GtkWidget* window_;
  GtkWidget* box_;
  Atom opcode_ = 0;
  bool owns_ = false;
  int docked_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// Without a StatusNotifier host the icon goes to the XEmbed tray with the program's own
// pixels (an icon-theme name the theme lacks would show a broken image), and a tray that holds
// it counts as a host: closing the window then hides it instead of ending the program.
TEST(AppIndicatorTray, AnXEmbedTrayShowsTheProgramsImageAndCountsAsAHost) {
  test::gtk_display();
  XEmbedTrayHost host;
  ASSERT_TRUE(host.owns_selection());
  std::vector<std::uint8_t> pixels(16 * 16 * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 0x20;
    pixels[i + 1] = 0x80;
    pixels[i + 2] = 0xe0;
    pixels[i + 3] = 0xff;
  }
  auto main = std::make_shared<GtkMainThread>();
  AppIndicatorTray tray(main, "com.vaultmere.app", config::WindowIcon{16, 16, pixels});
  auto icon = tray.create_icon(build_tray_menu({}, std::nullopt, false), [](std::string_view) {});
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_TRUE(test::spin_until([&] { return (*icon)->host_connected(); })) << "docked: " << host.docked();
  GtkStatusIcon* fallback = fallback_status_icon(**icon);
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(gtk_status_icon_is_embedded(fallback));
  ASSERT_EQ(gtk_status_icon_get_storage_type(fallback), GTK_IMAGE_PIXBUF);
  GdkPixbuf* shown = gtk_status_icon_get_pixbuf(fallback);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 16);
  EXPECT_EQ(gdk_pixbuf_get_pixels(shown)[2], 0xe0);
  EXPECT_EQ(host.docked(), 1);
}
G_GNUC_END_IGNORE_DEPRECATIONS

TEST(AppIndicatorTray, TheIndicatorShowsTheMenuTableAndReportsClicksById) {
  test::gtk_display();
  auto main = std::make_shared<GtkMainThread>();
  AppIndicatorTray tray(main, "vaultmere");
  std::vector<std::string> clicks;
  auto config = *Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
  TrayMenu first = build_tray_menu({{config, "Docs_and _Mail"}}, "Up to date", true);
  auto icon = tray.create_icon(first, [&](std::string_view id) { clicks.emplace_back(id); });
  ASSERT_TRUE(icon) << icon.error();
  GtkMenu* shown = indicator_menu(**icon);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(labels_of(shown), labels_of(first));
  // Setting the check mark fires "activate"; the handler must not see it.
  EXPECT_TRUE(clicks.empty());
  auto* check = item_with_id(shown, tray_item::kToggleStartAtLogin);
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(check));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check)));
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(item_with_id(shown, tray_item::kStatus))));

  gtk_menu_item_activate(item_with_id(shown, tray_item::kBackupNow));
  gtk_menu_item_activate(item_with_id(shown, config.to_string()));
  EXPECT_EQ(clicks, (std::vector<std::string>{"backup-now", config.to_string()}));

  TrayMenu second = build_tray_menu({}, std::nullopt, false);
  ASSERT_TRUE((*icon)->set_menu(second));
  shown = indicator_menu(**icon);
  EXPECT_EQ(labels_of(shown), labels_of(second));
  EXPECT_FALSE(
      gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_with_id(shown, tray_item::kToggleStartAtLogin))));
  EXPECT_EQ(clicks.size(), 2u);
  // No tray host runs here (no session bus).
  EXPECT_FALSE((*icon)->host_connected());
}

}  // namespace
}  // namespace vm::desktop
