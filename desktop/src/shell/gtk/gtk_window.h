#pragma once
// The main window: a GTK window holding the web view that shows the app from its own
// scheme, vaultmere://localhost. Calls of the page arrive through the bridge script and go
// to the call handler the window is attached to; events go back as arguments of a fixed function call, never as script
// text. Only the top frame of the app's own origin is heard; navigations anywhere else
// are refused, and links the user follows to http(s), mailto or tel go to the opener. A
// link to a blob of the app's own saves it through a Save dialog (PageDownloads). The web
// view's own context menu is kept to cut, copy and paste in text fields. When the page's
// process ends the window loads the page again.
//
// Create, attach and load on the GTK thread; show, focus and hide from any thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_context.h"
#include "config/asset_table.h"
#include "shell/events.h"
#include "shell/gtk/gtk_downloads.h"
#include "shell/main_thread.h"
#include "shell/opener.h"
#include "shell/page_call.h"
#include "shell/page_loads.h"
#include "shell/window.h"

namespace vm::desktop {

// What the scheme answers for one request path (the path with its query, "/" first).
struct AssetReply {
  int status = 200;
  std::string content_type;
  std::string policy;  // the Content-Security-Policy header; none when empty
  std::string body;
};
using AssetServer = std::function<AssetReply(std::string_view request_path)>;

// What the window does with a navigation of its page to an address: the app's own
// addresses load, a blob of the app's own is saved, anything else is refused and the page
// stays. An address loads only when the scheme's handler serves it (both read it through
// app_address).
enum class PageNavigation { Load, Download, Refuse };
PageNavigation judge_navigation(std::string_view uri);
// The scheme's answer to a request for `uri`: 404 for an address that is not the app's, 405
// for a method other than GET and HEAD, else what `serve` answers for its request path.
AssetReply answer_app_request(const AssetServer& serve, std::string_view uri, std::string_view method);

// The embedded user interface: `assets` answered as config::serve_asset does, with `policy`
// completed for each page.
AssetServer serve_assets(config::AssetTable assets, std::string policy);

struct WindowOptions {
  std::string title = "Vaultmere";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 600;
  std::string start_path = "/index.html";
  // Where the web view keeps its own data (site storage, caches); nothing is kept on disk
  // when empty.
  std::filesystem::path web_data_folder;
  // The window's icon; GTK's default when absent.
  std::optional<config::WindowIcon> icon;
};

// The window as the application context describes it.
WindowOptions window_options(const config::WindowConfig& window, const config::WindowIcon& icon);

class GtkMainWindow final : public MainWindow, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  static std::shared_ptr<GtkMainWindow> create(WindowOptions options, AssetServer serve,
                                               std::shared_ptr<MainThread> main, std::shared_ptr<EventHub> events,
                                               std::shared_ptr<const Opener> opener);
  ~GtkMainWindow() override;
  GtkMainWindow(const GtkMainWindow&) = delete;
  GtkMainWindow& operator=(const GtkMainWindow&) = delete;

  // Calls of the page go to `call`; a close request of the window to `on_close` (the
  // window is never destroyed by it).
  void attach(PageCall call, std::function<void()> on_close);
  // The same with a handler of the router's shape: its invoke takes each call, and the
  // outcome it answers with (`ok`, `json`) becomes the page's answer.
  template <class Handler>
  void attach(std::shared_ptr<const Handler> handler, std::function<void()> on_close) {
    attach(PageCall([handler](std::string name, std::string args_json, const CallOrigin& origin,
                              std::shared_ptr<EventSink> events, PageReply reply) {
             handler->invoke(
                 std::move(name), std::move(args_json), origin, std::move(events),
                 [reply = std::move(reply)](auto outcome) mutable { reply(outcome.ok, std::move(outcome.json)); });
           }),
           std::move(on_close));
  }
  // Loads the start page.
  void load();
  // `replaced` runs on the GTK thread when a page other than the first is committed.
  void on_page_replaced(std::function<void()> replaced) { loads_.on_replaced(std::move(replaced)); }
  // The documents committed so far.
  int page_loads() const { return loads_.count(); }

  std::expected<void, std::string> show() override;
  std::expected<void, std::string> focus() override;
  std::expected<void, std::string> hide() override;

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Writes a PNG of the page's visible part now; `done` gets the error text or nothing. On
  // the GTK thread.
  void snapshot(std::string png_path, std::function<void(std::string error)> done);
  // The same once the page has loaded and marked itself ready, its fonts are in and a frame
  // is drawn; `done` also gets the first heading the page shows (empty when the page never
  // became ready, which is then the error).
  void snapshot_when_loaded(std::string png_path, std::function<void(std::string error, std::string heading)> done);

 private:
  class PageEvents;
  GtkMainWindow(WindowOptions options, AssetServer serve, std::shared_ptr<MainThread> main,
                std::shared_ptr<EventHub> events, std::shared_ptr<const Opener> opener);
  void build();
  void deliver(const EventDelivery& delivery);
  CallOrigin caller(bool top_frame) const;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);

  WindowOptions options_;
  AssetServer serve_;
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<const Opener> opener_;
  PageCall call_;
  std::function<void()> on_close_;
  std::shared_ptr<PageEvents> page_events_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> on_loaded_;
  PageLoads loads_;
  std::unique_ptr<PageDownloads> downloads_;
};

}  // namespace vm::desktop
