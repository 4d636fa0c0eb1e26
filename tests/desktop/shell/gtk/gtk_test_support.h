#pragma once
// What the window tests share: a private X server and GTK (once per test program), running
// the GTK loop until something happened, script run in the page, and the shell they give
// the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/headless/headless_facilities.h"
#include "shell/key_value_store.h"
#include "shell/shell.h"
#include "support/files/temp_dir.h"
#include "support/processes/scoped_env.h"
#include "support/processes/xvfb.h"

namespace vm::test {

// Starts Xvfb, points DISPLAY at it and initialises GTK, the first time it is called.
inline const XvfbDisplay& gtk_display() {
  static std::unique_ptr<XvfbDisplay> display = [] {
    auto d = std::make_unique<XvfbDisplay>();
    ::setenv("DISPLAY", d->display().c_str(), 1);
    // Nothing of the machine's desktop session: no session bus (a keyring, a portal or a
    // volume monitor there can hold a dialog up or ask a question nobody answers), settings
    // in memory, local files only. What runs here is the same on every machine.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vaultmere-tests-have-no-session-bus", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // A runtime folder of this process's own: the window keeps its downloads' private copies
    // there, and the tests that count them must not see another test's (or another test
    // run's) at the same moment. Set before GLib first reads it, which it does once.
    static TempDir runtime;
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open " + d->display());
    return d;
  }();
  return *display;
}

// Runs the GTK loop until `done` holds; false when `timeout` passed first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

// Ends the commands still running, the GTK loop turning meanwhile: a command may be waiting
// for the main thread, which would otherwise be blocked in the shut-down waiting for it.
inline void shut_down_pool(desktop::CommandPool& pool) {
  spin_until([&] { return pool.wait_idle(std::chrono::milliseconds(0)); }, std::chrono::seconds(60));
  pool.shut_down();
}

// Runs `body` as the body of an async function in the page's top frame and returns its
// value as JSON text, or "throw: {message}" when it threw.
inline std::string run_in_page(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          r->text = std::string("throw: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          r->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  if (!spin_until([&] { return result.done; })) return "timeout";
  return result.text;
}

// Presses and releases mouse button `button` (1 the left one, 3 the right) over `widget` at
// (x, y) of its window, as GTK hands a click of the pointer to the widget.
inline void pointer_click(GtkWidget* widget, int x, int y, guint button) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = button;
    event->button.state = type == GDK_BUTTON_RELEASE ? (button == 1 ? GDK_BUTTON1_MASK : GDK_BUTTON3_MASK) : 0;
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

inline void right_click(GtkWidget* widget, int x, int y) { pointer_click(widget, x, y, 3); }

// Presses and releases the key `keyval` (with `state` held) in the window of `widget`, as
// GTK hands a key of the keyboard to the widget that has the focus.
inline void press_key(GtkWidget* widget, guint keyval, guint state = 0) {
  if (!gtk_widget_has_focus(widget)) gtk_widget_grab_focus(widget);
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    event->key.hardware_keycode = code;
    event->key.string = g_strdup("");
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The pixels of the rectangle (x, y, width, height) of `picture`, row by row.
inline std::string pixels_of(GdkPixbuf* picture, int x, int y, int width, int height) {
  x = std::clamp(x, 0, gdk_pixbuf_get_width(picture) - 1);
  y = std::clamp(y, 0, gdk_pixbuf_get_height(picture) - 1);
  width = std::clamp(width, 1, gdk_pixbuf_get_width(picture) - x);
  height = std::clamp(height, 1, gdk_pixbuf_get_height(picture) - y);
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  std::string out;
  for (int row = y; row < y + height; ++row)
    out.append(reinterpret_cast<const char*>(pixels + row * stride + x * channels), width * channels);
  return out;
}

// The pixels of a menu item labelled `label`, drawn as the tray's menu draws its entries.
inline std::string menu_item_picture(const std::string& label) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* menu = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label.c_str()));
  gtk_container_add(GTK_CONTAINER(window), menu);
  gtk_widget_show_all(window);
  spin_until([&] { return gtk_widget_get_allocated_width(menu) > 1; });
  const int width = gtk_widget_get_allocated_width(menu), height = gtk_widget_get_allocated_height(menu);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* pen = cairo_create(surface);
  gtk_widget_draw(menu, pen);
  cairo_destroy(pen);
  cairo_surface_flush(surface);
  std::string out = std::to_string(width) + "x" + std::to_string(height) + ":";
  out.append(reinterpret_cast<const char*>(cairo_image_surface_get_data(surface)),
             static_cast<std::size_t>(cairo_image_surface_get_stride(surface)) * height);
  cairo_surface_destroy(surface);
  gtk_widget_destroy(window);
  return out;
}

// The menus on screen (popups of any window of this program): the labels of their items,
// one list per menu.
inline std::vector<std::vector<std::string>> menus_on_screen() {
  std::vector<std::vector<std::string>> menus;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
    std::vector<std::string> labels;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* item = items; item; item = item->next)
      if (GTK_IS_MENU_ITEM(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data))) labels.emplace_back(label);
    g_list_free(items);
    menus.push_back(std::move(labels));
  }
  g_list_free(toplevels);
  return menus;
}

inline void close_menus() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next)
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data)); child && GTK_IS_MENU(child))
      gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
  g_list_free(toplevels);
}

// The file chooser on screen (a Save or Open dialog of this program), or null.
inline GtkWidget* file_chooser_on_screen() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at; at = at->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data)))
      found = GTK_WIDGET(at->data);
  g_list_free(toplevels);
  return found;
}

inline std::string current_name(GtkFileChooser* chooser) {
  char* name = gtk_file_chooser_get_current_name(chooser);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// The folder the chooser shows, once it has loaded it (it reads folders in the background).
inline std::string current_folder(GtkFileChooser* chooser) {
  std::string out;
  spin_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    out = folder ? folder : "";
    g_free(folder);
    return !out.empty();
  });
  return out;
}

// Answers the question whether to replace a file that is there ("Replace") once it is asked;
// the chooser asks it in a loop of its own.
inline void replace_when_asked() {
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        GtkWidget* question = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* at = toplevels; at; at = at->next)
          if (GTK_IS_MESSAGE_DIALOG(at->data) && gtk_widget_get_mapped(GTK_WIDGET(at->data)))
            question = GTK_WIDGET(at->data);
        g_list_free(toplevels);
        if (!question) return G_SOURCE_CONTINUE;
        gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Answers a Save dialog as a person would: `save_as` typed in (its folder opened first) and
// Save pressed, or Cancel when absent. A file already there is replaced.
inline void answer_file_chooser(GtkWidget* dialog, const std::optional<std::filesystem::path>& save_as) {
  if (!save_as) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return;
  }
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser, save_as->parent_path().c_str());
  spin_until([&] { return current_folder(chooser) == save_as->parent_path().string(); });
  gtk_file_chooser_set_current_name(chooser, save_as->filename().c_str());
  std::error_code ignored;
  if (std::filesystem::exists(*save_as, ignored)) replace_when_asked();
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

// The whole screen as X shows it (menus and dialogs too, which the web view's own pictures
// leave out), as a PNG; false when it could not be written.
inline bool screen_shot(const std::filesystem::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pixels) return false;
  bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}

// A home whose download folder (XDG_DOWNLOAD_DIR) is `downloads`, in place while it lives.
struct DownloadFolderHome {
  TempDir home;
  std::filesystem::path downloads = home.path() / "Downloads";
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
  DownloadFolderHome() {
    std::filesystem::create_directories(downloads);
    home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  }
};

// The shell a window test gives the program: its window, the file stores in `data_dir` and
// headless facilities for the rest (a test replaces those it scripts).
inline desktop::Shell headless_window_shell(std::shared_ptr<desktop::MainThread> main,
                                            std::shared_ptr<desktop::CommandPool> pool,
                                            std::shared_ptr<desktop::EventHub> hub,
                                            std::shared_ptr<desktop::MainWindow> window,
                                            const std::filesystem::path& data_dir) {
  using namespace desktop;
  return Shell{.main_thread = main,
               .pool = std::move(pool),
               .events = std::move(hub),
               .stores = std::make_shared<FileKeyValueStores>(data_dir),
               .opener = std::make_shared<HeadlessOpener>(),
               .folder_dialog = std::make_shared<HeadlessFolderDialog>(),
               .known_folders = std::make_shared<HeadlessKnownFolders>(),
               .machine_id = std::make_shared<HeadlessMachineId>(),
               .host_name = std::make_shared<HeadlessHostName>(),
               .start_at_login = std::make_shared<HeadlessStartAtLogin>(),
               .biometric_vault = std::make_shared<HeadlessBiometricVault>(),
               .tray = std::make_shared<HeadlessTray>(main),
               .window = std::move(window),
               .lifecycle = std::make_shared<HeadlessLifecycle>()};
}

}  // namespace vm::test
