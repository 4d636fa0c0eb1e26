/*
 * Assembles the desktop program and hands the thread to GTK's loop. run_app first settles what
 * needs no display (service address, log, application context), then starts GTK, creates the
 * window and fills the Shell with the platform's services for setup_app. The app it gets back
 * feeds the router, which takes the page's calls, and the window's close handler. Window, Shell
 * and router share one event hub, and each start-up error ends in fail.
 */
#include "shell/gtk/run_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands/commands.h"
#include "config/app_context.h"
#include "log/log.h"
#include "router.h"
#include "setup.h"
#include "shell/gtk/gtk_folder_dialog.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/gtk_opener.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_window.h"
#include "shell/libsecret_vault.h"
#include "shell/xdg_start_at_login.h"
#include "startup.h"
#include "tray_menu.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kTarget = "desktop_lib";

// Writes to standard error and not to the log, because it also reports errors from before the log
// is open.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);
}


// Ends the process at once: detached jobs may still be running, and nothing of theirs
// needs an orderly end (the index and the stores are written durably as they go).
class ProcessLifecycle final : public AppLifecycle {
 public:
  void exit(int code) override {
    log::info(kTarget, "Exiting", {{"code", std::to_string(code)}});
    // _exit does not flush stdio, so text still buffered would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
};

// GLib's messages (GTK, the tray library, WebKit) go to the program's log.
GLogWriterOutput forward_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  // The libraries' debug chatter stays out, as GLib itself keeps it out by default.
  if (level & G_LOG_LEVEL_DEBUG) return G_LOG_WRITER_HANDLED;
  std::string message, domain;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    // GLib gives length -1 for a nul-terminated string; any other length is a byte count, and the
    // value may then lack a terminator.
    auto value = [&] {
      return fields[i].length < 0 ? std::string(static_cast<const char*>(fields[i].value))
                                  : std::string(static_cast<const char*>(fields[i].value),
                                                static_cast<std::size_t>(fields[i].length));
    };
    // The value is read as text for these two keys only; GLib allows other fields to carry data
    // that is no string.
    if (key == "MESSAGE") message = value();
    if (key == "GLIB_DOMAIN") domain = value();
  }
  // The level is a bit mask that can carry flags such as G_LOG_FLAG_FATAL, so bits are tested, not
  // compared: CRITICAL with the fatal flag still becomes Error.
  log::Level ours = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))   ? log::Level::Error
                    : (level & G_LOG_LEVEL_WARNING)                        ? log::Level::Warn
                                                                           : log::Level::Info;
  log::emit(ours, "desktop_lib::gtk", message, {{"domain", domain}});
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void run_app() {
  auto base_url = api_base_url(api_base_url_from_environment());
  if (!base_url) fail(base_url.error());
  if (auto logged = configure_logging(app_folder() / "logs"); !logged) fail("Failed to open the log: " + logged.error());

  std::shared_ptr<const config::AppContext> context;
  // The thread writes `context` through a reference and the checks below read it, so this relies
  // on the work being over when the call returns.
  auto ran = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      auto built = config::generate_app_context(config::product_assets(), *base_url);
      if (built) {
        context = std::make_shared<const config::AppContext>(std::move(*built));
      } else {
        // The detail goes to the log here; standard error gets only the general line below, by way
        // of the null context.
        log::error(kTarget, "Application context", {{"error", built.error()}});
      }
    } catch (const std::exception&) {
      context.reset();
    }
  });
  if (!ran) fail("unable to create thread with 8MiB stack: " + ran.error());
  if (!context) fail("the generated application context failed during its creation");

  // Set before GTK starts, so that messages of its initialisation are logged too. GLib accepts a
  // writer function only once per process.
  g_log_set_writer_func(forward_glib_log, nullptr, nullptr);
  // Unlike gtk_init, the check variant returns when there is no display, which leaves the message
  // and exit code to fail.
  if (!gtk_init_check(nullptr, nullptr)) fail("Failed to build the application: cannot open the display");

  auto main_thread = std::make_shared<GtkMainThread>();
  auto hub = std::make_shared<EventHub>();
  auto opener = std::make_shared<GioOpener>();
  // The function needs its namespace here: the variable of the same name is already in scope in
  // its own initialiser.
  WindowOptions window_options = desktop::window_options(context->main_window(), context->default_window_icon);
  window_options.web_data_folder = app_folder() / "webview";
  // Created before the Shell, whose folder dialog needs the GtkWindow.
  auto window = GtkMainWindow::create(window_options, serve_assets(context->assets, context->content_security_policy),
                                      main_thread, hub, opener);
  std::filesystem::path data_dir = data_directory();
  Shell shell{.main_thread = main_thread,
              .pool = std::make_shared<CommandPool>(),
              .events = hub,
              .stores = std::make_shared<FileKeyValueStores>(data_dir),
              .opener = opener,
              .folder_dialog = std::make_shared<GtkFolderDialog>(main_thread, window->window()),
              .known_folders = std::make_shared<XdgKnownFolders>(),
              .machine_id = std::make_shared<SystemMachineId>(),
              .host_name = std::make_shared<SystemHostName>(),
              .start_at_login = std::make_shared<XdgStartAtLogin>(),
              .biometric_vault = std::make_shared<LibsecretVault>(),
              .tray = std::make_shared<AppIndicatorTray>(main_thread, context->identity.identifier),
              .window = window,
              .lifecycle = std::make_shared<ProcessLifecycle>(),
              .updater = std::make_shared<const UpdaterSetup>(updater_setup(*context))};

  auto app = setup_app(shell, *base_url, data_dir);
  if (!app) fail(app.error());
  // The aliasing shared_ptr points at the permissions inside the context but owns the whole
  // context, so they stay valid for as long as the pointer is held.
  auto router = std::make_shared<const Router>(std::make_shared<const CommandTable>(build_command_table()), **app, hub,
                                               plugin_permission(std::shared_ptr<const config::ResolvedPermissions>(context, &context->permissions)));
  // Weak, because the app was given a Shell that holds this window; a strong pointer could close a
  // cycle. Once the app is gone a close request does nothing.
  window->attach(router, [weak = std::weak_ptr<const App>(*app)] {
    if (auto live = weak.lock()) on_close_requested(*live);
  });
  // Loaded after attach, so that the page's first call finds its handler.
  window->load();
  (void)window->show();
  if (const char* shot = std::getenv("VAULTMERE_SCREENSHOT"); shot && *shot)
    window->snapshot_when_loaded(shot, [path = std::string(shot)](const std::string& error) {
      if (error.empty())
        log::info(kTarget, "Screenshot written", {{"path", path}});
      else
        log::warn(kTarget, "Screenshot failed", {{"error", error}});
    });
  log::info(kTarget, "Vaultmere started", {{"data_dir", data_dir.string()}, {"service", *base_url}});
  // Blocks until the loop is told to quit. ProcessLifecycle does not come back here, since _exit
  // ends the process on the spot; std::exit keeps the [[noreturn]] promise if the loop does
  // return.
  gtk_main();
  std::exit(0);
}

}  // namespace vm::desktop
