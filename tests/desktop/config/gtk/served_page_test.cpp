// The embedded pages in the real window: the fixture table served through the window's own
// scheme handler, under the policy the application context writes.
#include <gtest/gtest.h>

#include <cstring>

#include "config/app_context.h"
#include "desktop/shell/gtk/gtk_test_support.h"
#include "doubles/common/loopback_http_server.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/gtk_window.h"
#include "shell/headless/headless_facilities.h"

namespace vm::desktop {

namespace config {
// The fixture folder of tests/desktop/config/ui_fixture, embedded for this program.
AssetTable window_fixture_assets();
}  // namespace config

namespace {

using test::run_in_page;
using test::spin_until;

TEST(ServedPage, OnlyHashedInlineScriptsRunAndOnlyTheServiceIsReached) {
  test::gtk_display();
  test::LoopbackHttpServer listener;
  listener.route("GET", ".*",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  listener.start();

  // The page's last inline script fetches the address in its query. Under the program's
  // policy that is refused before a connection is made; the control case names the listener
  // as the service, so the same fetch reaches it (and fails only on CORS).
  struct Case {
    std::string service;
    bool reached;
  };
  const std::vector<Case> cases = {{"https://api.vaultmere.test", false}, {listener.base_url(), true}};
  for (const auto& c : cases) {
    listener.clear_log();
    auto main = std::make_shared<GtkMainThread>();
    WindowOptions options;
    options.start_path = "/settings/storage?probe=" + listener.base_url() + "/probe";  // a route, not a file
    auto window = GtkMainWindow::create(
        options, serve_assets(config::window_fixture_assets(), config::content_security_policy_for(c.service)), main,
        std::make_shared<EventHub>(), std::make_shared<HeadlessOpener>());
    window->load();
    ASSERT_TRUE(window->show());
    std::string marks;
    ASSERT_TRUE(spin_until([&] {
      marks = run_in_page(window->web_view(), "return JSON.stringify(window.marks || []);");
      return marks.find("fetch") != std::string::npos;
    })) << c.service
        << ": " << marks;
    // Both hashed scripts and the module ran; the injected script and the event handler,
    // which no hash names, did not.
    EXPECT_EQ(json::from_json_text<std::string>(marks).value_or(""), R"(["first","second","module","fetch refused"])")
        << c.service;
    EXPECT_EQ(run_in_page(window->web_view(), "return document.title;"), R"("fixture")")
        << "the deep route shows the page";
    EXPECT_EQ(run_in_page(window->web_view(), "return getComputedStyle(document.body).backgroundColor;"),
              R"x("rgb(1, 2, 3)")x")
        << "the page's style sheet applies";
    EXPECT_EQ(!listener.requests_to("GET", "/probe").empty(), c.reached) << c.service;
  }
}

TEST(ServedPage, TheWindowIconIsThePixelsOfItsPng) {
  test::gtk_display();
  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(VAULTMERE_SOURCE_DIR "/desktop/icons/32x32.png", &error);
  ASSERT_NE(png, nullptr) << (error ? error->message : "");
  auto icon = config::default_window_icon();
  ASSERT_EQ(gdk_pixbuf_get_width(png), icon.width);
  ASSERT_EQ(gdk_pixbuf_get_height(png), icon.height);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const guchar* pixels = gdk_pixbuf_get_pixels(png);
  int stride = gdk_pixbuf_get_rowstride(png);
  for (int y = 0; y < icon.height; ++y)
    EXPECT_EQ(0, std::memcmp(pixels + y * stride, icon.rgba.data() + y * icon.width * 4, icon.width * 4))
        << "row " << y;
  g_object_unref(png);
}

}  // namespace
}  // namespace vm::desktop
