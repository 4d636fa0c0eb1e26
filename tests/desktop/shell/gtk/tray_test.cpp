#include "shell/gtk/gtk_tray.h"

#include <gtest/gtest.h>

#include "gtk_test_support.h"
#include "models/tray_menu.h"
#include "shell/gtk/gtk_main_thread.h"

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
