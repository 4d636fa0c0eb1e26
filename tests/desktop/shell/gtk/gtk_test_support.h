#pragma once
// What the window tests share: a private X server and GTK (once per test program), running
// the GTK loop until something happened, script run in the page, and the shell they give
// the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/headless/headless_facilities.h"
#include "shell/key_value_store.h"
#include "shell/shell.h"
#include "support/xvfb.h"

namespace vm::test {

// Starts Xvfb, points DISPLAY at it and initialises GTK, the first time it is called.
inline const XvfbDisplay& gtk_display() {
  static std::unique_ptr<XvfbDisplay> display = [] {
    auto d = std::make_unique<XvfbDisplay>();
    ::setenv("DISPLAY", d->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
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
