/*
 * Shows the app's page in a WebKitGTK view inside one top-level GTK window and answers the page's
 * own scheme through an asset callback. create() builds the web context, view and window, attach()
 * sets the callbacks, and load() then starts the page. A call from the page passes through
 * on_message to the attached callback, and its answer is posted back to the main thread. Events go
 * the other way, posted to that thread and handed to a dispatch function in the page. A committed
 * load or the window's end drops the page's subscriptions, so none outlives its document.
 */
#include "shell/gtk/gtk_window.h"

#include "config/asset_serving.h"

#include <libsoup/soup.h>

#include <array>
#include <cstdio>

#include "adapters/http/url.h"
#include "domain/hash.h"
#include "domain/random.h"
#include "domain/secret.h"
#include "domain/utf8.h"
#include "log/log.h"
#include "shell/app_address.h"
#include "shell/gtk/bridge_script.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kGtkWindowLog = "desktop_lib::shell";
constexpr std::string_view kScheme = "vaultmere";
constexpr std::string_view kAppPrefix = "vaultmere://localhost";

// Navigation checks, origins and the request handler all read addresses through app_address, so
// they agree on what belongs to the app.
bool is_app_uri(std::string_view uri) { return app_address(uri).has_value(); }

// The origin of an absolute URL ("vaultmere://localhost", "http://127.0.0.1:8080"), or
// empty when it has none. An address of the app is read as the scheme's handler reads it.
std::string origin_of(const char* uri) {
  // A view that has loaded nothing yet has a null address, which gives an empty origin.
  if (!uri) return {};
  // The fixed origin is returned rather than the text of the address, so every spelling
  // app_address accepts compares equal.
  if (is_app_uri(uri)) return std::string(kAppOrigin);
  auto parts = http::parse_url_parts(uri);
  if (!parts) return {};
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

// The schemes a followed link may hand to the system.
bool is_external_link(std::string_view uri) {
  // Schemes are case-insensitive, so "MAILTO:a" is lowered to "mailto" and passes, while "file:"
  // and "javascript:" do not. Text without a colon has no scheme and is refused.
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// A property that is missing or not a string gives an empty string; a number is not converted. The
// caller therefore cannot tell a missing property from an empty one.
std::string optional_string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// Gives JSON text whatever the page sent: a property that is undefined, or that cannot be
// serialized, becomes "null". The wipe has to stand between the copy into `out` and g_free.
std::string json_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out = "null";
  if (value && !jsc_value_is_undefined(value)) {
    if (char* json = jsc_value_to_json(value, 0)) {
      out = json;
      // The arguments may hold a password: GLib's copy goes back wiped.
      secure_wipe(json, out.size());
      g_free(json);
    }
  }
  if (value) g_object_unref(value);
  return out;
}

// Sixteen random bytes become 32 hex digits, which need no escaping inside script text.
std::string random_token() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return hex_encode(bytes);
}

}  // namespace

// The returned function holds its own copy of the table object and the policy, so it can outlive
// the caller's. Each reply gets a copy of the body.
AssetServer serve_assets(config::AssetTable assets, std::string policy) {
  return [assets, policy = std::move(policy)](std::string_view path) {
    auto r = config::serve_asset(assets, policy, path);
    return AssetReply{r.status, std::move(r.content_type), std::move(r.content_security_policy),
                      std::string(r.body.begin(), r.body.end())};
  };
}

// Decides by address alone; whether a refused address may still open outside the app is left to
// on_decide_policy. For a blob the five characters of "blob:" are cut off and the rest must itself
// be an app address.
PageNavigation judge_navigation(std::string_view uri) {
  if (is_app_uri(uri)) return PageNavigation::Load;
  // A file the app's page made itself (a blob of its own origin) and links to for saving.
  if (uri.starts_with("blob:") && is_app_uri(uri.substr(5))) return PageNavigation::Download;
  return PageNavigation::Refuse;
}

// The address is checked before the method: a POST to a foreign address gives 404, a POST to an
// app address 405. HEAD gets the same reply as GET, and both error replies carry an empty policy,
// for which no header is sent.
AssetReply answer_app_request(const AssetServer& serve, std::string_view uri, std::string_view method) {
  auto path = app_address(uri);
  if (!path) return {404, "text/plain; charset=utf-8", "", "Not found"};
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "", "Method not allowed"};
  return serve(*path);
}

WindowOptions window_options(const config::WindowConfig& window, const config::WindowIcon& icon) {
  WindowOptions options;
  options.title = window.title;
  options.width = window.size.width;
  options.height = window.size.height;
  // Without a configured minimum the defaults of WindowOptions stay in force.
  if (window.min_size) {
    options.min_width = window.min_size->width;
    options.min_height = window.min_size->height;
  }
  // The configured url is taken without a leading slash: "index.html" becomes "/index.html", ready
  // to follow kAppPrefix.
  options.start_path = "/" + window.url;
  options.icon = icon;
  return options;
}

// The sink that stands for the page at the event hub. The window owns it through page_events_, so
// it refers back weakly; a shared pointer would make a cycle and neither would be freed.
class GtkMainWindow::PageEvents final : public EventSink {
 public:
  PageEvents(std::weak_ptr<GtkMainWindow> window, std::shared_ptr<MainThread> main)
      : window_(std::move(window)), main_(std::move(main)) {}
  void deliver(const EventDelivery& delivery) override {
    // Touches no GTK object itself, so the sender's thread does not matter. The delivery is copied
    // because the reference may be gone when the closure runs, and an event for a window that has
    // ended is dropped.
    main_->post([window = window_, delivery] {
      if (auto live = window.lock()) live->deliver(delivery);
    });
  }

 private:
  std::weak_ptr<GtkMainWindow> window_;
  std::shared_ptr<MainThread> main_;
};

GtkMainWindow::GtkMainWindow(WindowOptions options, AssetServer serve, std::shared_ptr<MainThread> main,
                             std::shared_ptr<EventHub> events, std::shared_ptr<const Opener> opener)
    : options_(std::move(options)),
      serve_(std::move(serve)),
      main_(std::move(main)),
      events_(std::move(events)),
      opener_(std::move(opener)),
      token_(random_token()) {}

// Works in two steps because PageEvents needs a weak pointer to the window, which exists only once
// a shared_ptr owns it. Call it on the GTK thread, since build() makes widgets.
std::shared_ptr<GtkMainWindow> GtkMainWindow::create(WindowOptions options, AssetServer serve,
                                                     std::shared_ptr<MainThread> main, std::shared_ptr<EventHub> events,
                                                     std::shared_ptr<const Opener> opener) {
  std::shared_ptr<GtkMainWindow> window(
      new GtkMainWindow(std::move(options), std::move(serve), std::move(main), std::move(events), std::move(opener)));
  window->page_events_ = std::make_shared<PageEvents>(window, window->main_);
  window->build();
  return window;
}

void GtkMainWindow::build() {
  // Without a folder the session is ephemeral and leaves no site data on disk; otherwise data and
  // cache get a subfolder each.
  if (options_.web_data_folder.empty()) {
    context_ = webkit_web_context_new_ephemeral();
  } else {
    auto data = options_.web_data_folder / "data";
    auto cache = options_.web_data_folder / "cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so this one can go.
    g_object_unref(manager);
  }
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkMainWindow::on_scheme_request,
                                         this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  // Secure keeps WebKit from treating the page as insecure content; CORS-enabled lets requests to
  // the scheme follow the CORS rules instead of being refused outright.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  content_ = webkit_user_content_manager_new();
  // The signal's detail is the handler name, so it must match the registered name exactly.
  // Connecting before registering leaves no moment in which a message could arrive unheard.
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkMainWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, std::string(kBridgeHandler).c_str(),
                                                                         nullptr);
  std::string allowed = std::string(kAppPrefix) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  // Both properties can be set only at construction, hence g_object_new. The new view's reference
  // is floating until gtk_container_add below takes it, so the window then owns the view.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkMainWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkMainWindow::on_process_ended), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkMainWindow::on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkMainWindow::on_context_menu), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  // GDK_HINT_MIN_SIZE makes GTK read only the two minimum fields; the zeros in the others are
  // ignored.
  GdkGeometry limits{};
  limits.min_width = options_.min_width;
  limits.min_height = options_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
  // Four bytes a pixel: a 32 by 32 icon needs exactly 4096. On a mismatch no icon is set, as the
  // pixbuf would otherwise read past the data. The cast comes first so that the product is
  // computed in size_t.
  if (options_.icon && options_.icon->rgba.size() == std::size_t(options_.icon->width) * options_.icon->height * 4) {
    // The pixels are the program's constant data: the pixbuf borrows them.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(options_.icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, options_.icon->width,
                                 options_.icon->height, options_.icon->width * 4, nullptr, nullptr);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
  // Comes last because it is given the context and the window made above.
  downloads_ = std::make_unique<PageDownloads>(context_, window_, events_);
}

// The order matters. The downloads go while the context and window they were given still exist,
// and the sink leaves the hub. Handlers holding `this` are disconnected before gtk_widget_destroy,
// which takes the view along and emits signals that would otherwise reach a half-destroyed object.
// Only the content manager and context are unreferenced here: GTK owns the window, and the window
// owns the view.
GtkMainWindow::~GtkMainWindow() {
  downloads_.reset();
  if (events_ && page_events_) events_->drop_sink(page_events_.get());
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

// Belongs before load(): until `call` is set, on_message answers each call with an error, and
// without `on_close` the close button does nothing.
void GtkMainWindow::attach(PageCall call, std::function<void()> on_close) {
  call_ = std::move(call);
  on_close_ = std::move(on_close);
}

// Goes to the start path each time, also after a crash, and not to where the page last was.
void GtkMainWindow::load() { webkit_web_view_load_uri(view_, (std::string(kAppPrefix) + options_.start_path).c_str()); }

// May be called off the GTK thread, since the widget is touched only inside run_on_main. The
// lambda itself cannot fail, so an error can come only from run_on_main; focus() and hide() work
// alike.
std::expected<void, std::string> GtkMainWindow::show() {
  return run_on_main(*main_, [this]() -> std::expected<void, std::string> {
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  });
}

std::expected<void, std::string> GtkMainWindow::focus() {
  return run_on_main(*main_, [this]() -> std::expected<void, std::string> {
    // Also shows the window if it is hidden, besides raising it.
    gtk_window_present(window_);
    return {};
  });
}

std::expected<void, std::string> GtkMainWindow::hide() {
  return run_on_main(*main_, [this]() -> std::expected<void, std::string> {
    // The widget is only hidden, so the page stays loaded and keeps its subscriptions.
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

// The origin is that of the view's main document at this moment, so `top_frame` is what tells a
// call from an embedded frame apart.
CallOrigin GtkMainWindow::caller(bool top_frame) const {
  return {std::string(kMainWindow), top_frame, origin_of(webkit_web_view_get_uri(view_))};
}

// Values travel as named arguments, not pasted into script text, so the payload needs no escaping.
// g_variant_new_string demands valid UTF-8, so a payload that fails the check is repaired first.
void GtkMainWindow::deliver(const EventDelivery& delivery) {
  std::string payload =
      g_utf8_validate(delivery.payload_json.data(), static_cast<gssize>(delivery.payload_json.size()), nullptr)
          ? delivery.payload_json
          : to_utf8_lossy(delivery.payload_json);
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(delivery.event.c_str()));
  // JavaScript numbers are doubles: ids are exact up to 2 to the power 53.
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(delivery.id)));
  g_variant_builder_add(&args, "{sv}", "handler", g_variant_new_double(static_cast<double>(delivery.handler)));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // The four names must match the keys put into `args` above.
  static constexpr char kDispatch[] = "window.__vaultmereDispatch(event, id, handler, payload);";
  // Takes over the floating variant. With no callback the result is dropped, so an error in the
  // page's dispatch function is not reported here.
  webkit_web_view_call_async_javascript_function(view_, kDispatch, -1, g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

void GtkMainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  AssetReply reply = answer_app_request(self->serve_, uri ? uri : "", method ? method : "");
  // g_bytes_new copies the body, since WebKit may read the stream after `reply` has gone.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!reply.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", reply.policy.c_str());
  // With nosniff the style sheet check reads this header, not the response's MIME type: an
  // absent one leaves every sheet empty.
  if (!reply.content_type.empty()) soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkMainWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // Returning TRUE tells WebKit that the message is handled, so each path must answer through
  // `reply`, now or later.
  if (!jsc_value_is_object(message) || !self->call_) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  std::string name = optional_string_property(message, "cmd");
  std::string token = optional_string_property(message, "token");
  std::string args = json_property(message, "args");
  // Only the bridge script, which the top frame alone is given, knows the token.
  bool top_frame = !token.empty() && token == self->token_;

  // The answer may come long after this handler returns, so the context and the reply are each
  // held by an extra reference. The posted closure gives both back, so the callback must run
  // exactly once: never would leak them, twice would release them twice.
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  webkit_script_message_reply_ref(reply);
  self->call_(std::move(name), std::move(args), self->caller(top_frame), self->page_events_,
              [main = self->main_, context, reply](bool ok, std::string json) {
                // `json` must already be JSON, as it is inserted unquoted: true with 5 gives
                // {"ok":true,"value":5}. The page receives the envelope as one string.
                std::string envelope =
                    ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}";
                // The callback may be called from another thread, while JavaScript values and the
                // reply are used on the main one.
                main->post([context, reply, envelope = std::move(envelope)] {
                  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
                  webkit_script_message_reply_return_value(reply, value);
                  g_object_unref(value);
                  webkit_script_message_reply_unref(reply);
                  g_object_unref(context);
                });
              });
  return TRUE;
}

gboolean GtkMainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // FALSE leaves responses to WebKit's default. It also protects the cast below, which fits only
  // navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto judged = uri ? judge_navigation(uri) : PageNavigation::Refuse;
  // Only a navigation in place may load; a request for a new window is ignored below even for an
  // app address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && judged == PageNavigation::Load) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && judged == PageNavigation::Download) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // The view stays where it is in either case. A clicked mailto: link goes to the system, but a
  // script that navigates there without a user gesture only leaves a debug line.
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) && is_external_link(uri)) {
    if (auto opened = self->opener_->open_url(uri); !opened)
      log::warn(kGtkWindowLog, "Could not open a link", {{"error", opened.error()}});
  } else {
    log::debug(kGtkWindowLog, "Navigation refused", {{"uri", uri ? uri : ""}});
  }
  return TRUE;
}

void GtkMainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  // A new document: the old page's subscriptions have no handlers any more.
  if (event == WEBKIT_LOAD_COMMITTED) {
    self->events_->drop_sink(self->page_events_.get());
    self->loads_.committed();
  }
  // FINISHED also follows a failed load, so the callback cannot take it as success. It is moved
  // out and cleared before the call, so it runs once and may itself set a new one.
  if (event == WEBKIT_LOAD_FINISHED && self->on_loaded_) {
    auto loaded = std::move(self->on_loaded_);
    self->on_loaded_ = nullptr;
    loaded();
  }
}

// The window stays open while the page starts over. The old page's subscriptions go when the new
// load commits.
void GtkMainWindow::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  log::warn(kGtkWindowLog, "The page's process ended; loading the page again", {{"reason", why}});
  // Out of the signal's emission: the view is still telling its own handlers of the end.
  self->main_->post([weak = self->weak_from_this()] {
    if (auto live = weak.lock()) live->load();
  });
}

// TRUE stops GTK from destroying the window, its default on close, so what closing means is up to
// on_close_.
gboolean GtkMainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkMainWindow*>(data);
  if (self->on_close_) self->on_close_();
  return TRUE;
}

// Null refuses the new view, so window.open yields no second window.
GtkWidget* GtkMainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkMainWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                        gpointer) {
  // The web view's own menu has Back, Forward, Stop and Reload, and a reload drops the
  // session: only a text field gets a menu, with its editing items.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  // Removing an item changes the menu's own list, so the loop walks a copy.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        break;
      // Separators have no stock action and are removed here too.
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // TRUE suppresses the menu, so one left without items does not pop up empty.
  return webkit_context_menu_get_n_items(menu) == 0;
}

namespace {

// State carried across the asynchronous call: snapshot() allocates it, and snapshot_taken takes it
// into a unique_ptr that frees it on each return.
struct Snapshot {
  std::string path;
  std::function<void(std::string)> done;
};

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    snapshot->done(error ? error->message : "no snapshot");
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, snapshot->path.c_str());
  cairo_surface_destroy(surface);
  // An empty string means success; otherwise the text says why writing the PNG failed.
  snapshot->done(status == CAIRO_STATUS_SUCCESS ? std::string() : cairo_status_to_string(status));
}

}  // namespace

// Captures only the visible part of the page, not its scrolled-out rest. `done` runs later, from
// the GTK main loop.
void GtkMainWindow::snapshot(std::string png_path, std::function<void(std::string)> done) {
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_taken, new Snapshot{std::move(png_path), std::move(done)});
}

// Call it before the load finishes, or it waits for the next one; a second call replaces a waiting
// first. `done` gets an error, empty on success, and the page's heading. It is not called if the
// window ends first.
void GtkMainWindow::snapshot_when_loaded(std::string png_path, std::function<void(std::string, std::string)> done) {
  // The weak pointer keeps on_loaded_, a member of the window, from holding that window alive. The
  // lambda is mutable because it moves the path and `done` out, which works as it runs only once.
  on_loaded_ = [weak = weak_from_this(), png_path = std::move(png_path), done = std::move(done)]() mutable {
    auto live = weak.lock();
    if (!live) return;
    // The page sets data-app-ready once it has mounted; give it 20 s, then let it draw.
    static constexpr char kReady[] =
        "for (let i = 0; i < 200 && document.body?.getAttribute('data-app-ready') !== 'true'; i++)"
        "  await new Promise((r) => setTimeout(r, 100));"
        "if (document.body?.getAttribute('data-app-ready') !== 'true') return '';"
        "await document.fonts.ready;"
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "const h = [...document.querySelectorAll('h1, h2')].find((e) => e.offsetParent !== null);"
        "return h ? (h.innerText.trim() || ' ') : ' ';";
    struct Pending {
      std::weak_ptr<GtkMainWindow> window;
      std::string path;
      std::function<void(std::string, std::string)> done;
    };
    // The script returns an empty string only when the page is not ready; a ready page without a
    // visible heading gives a single space. Waiting two animation frames lets the page draw before
    // the picture is taken.
    webkit_web_view_call_async_javascript_function(
        live->view_, kReady, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::string heading;
          if (value) {
            if (jsc_value_is_string(value)) {
              char* text = jsc_value_to_string(value);
              heading = text ? text : "";
              g_free(text);
            }
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          auto window = pending->window.lock();
          if (!window) return;
          // A script error leaves no value and so ends here as well, with the same message as a
          // timeout.
          if (heading.empty()) {
            pending->done("the page did not report ready", "");
            return;
          }
          // The heading is passed on even when taking or writing the picture fails, next to the
          // error.
          window->snapshot(std::move(pending->path),
                           [done = std::move(pending->done), heading](std::string e) { done(std::move(e), heading); });
        },
        new Pending{weak, std::move(png_path), std::move(done)});
  };
}

}  // namespace vm::desktop
