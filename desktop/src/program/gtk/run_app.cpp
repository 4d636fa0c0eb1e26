/*
 * Brings the GTK program up and then gives the thread to the GTK loop. `run_app` prepares the
 * process, claims the data folder, builds context, window and shell, and connects them through the
 * App that `setup_app` returns. The order carries meaning: logging is ready before the claim, so a
 * refusal reaches the log, and the handlers are in place before the page loads. `run_app` leaves
 * by ending the process, not by returning, so its locals live as long as the program does.
 */
#include "program/gtk/run_app.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "commands/commands.h"
#include "commands/session_commands.h"
#include "config/app_context.h"
#include "log/log.h"
#include "models/tray_menu.h"
#include "program/data_folder_lock.h"
#include "program/setup.h"
#include "program/startup.h"
#include "router/router.h"
#include "runtime/large_blocks.h"
#include "shell/gtk/gtk_folder_dialog.h"
#include "shell/gtk/gtk_main_thread.h"
#include "shell/gtk/gtk_opener.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/gtk_window.h"
#include "shell/libsecret_vault.h"
#include "shell/process_guard.h"
#include "shell/xdg_start_at_login.h"
#include "updates/updater.h"

namespace vm::desktop {
namespace {

constexpr std::string_view kRunAppLog = "desktop_lib";

// For failures before the loop runs. The message goes to standard error and not to the log, which
// may not be open yet. As this does not return, callers may use the checked value straight
// afterwards.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kStartFailedExitCode);
}

// Ends the process at once: detached jobs may still be running, and nothing of theirs
// needs an orderly end (the index and the stores are written durably as they go).
class ProcessLifecycle final : public AppLifecycle {
 public:
  // `_exit` skips exit handlers, static destructors and the flushing of stdio, which is why both
  // streams are flushed by hand first.
  void exit(int code) override {
    log::info(kRunAppLog, "Exiting", {{"code", std::to_string(code)}});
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
    // A negative length marks a NUL-terminated string; otherwise exactly that many bytes count and
    // no terminator is promised. With -1 the text is read up to its NUL, with 5 just the first
    // five bytes are taken. The lambda is called for the two wanted keys alone, since another
    // field's value need not be text.
    auto value = [&] {
      return fields[i].length < 0
                 ? std::string(static_cast<const char*>(fields[i].value))
                 : std::string(static_cast<const char*>(fields[i].value), static_cast<std::size_t>(fields[i].length));
    };
    if (key == "MESSAGE") message = value();
    if (key == "GLIB_DOMAIN") domain = value();
  }
  // GLib's levels are bits, so they are tested with masks, the gravest first. What matches neither
  // mask, such as a message or an info, becomes Info.
  log::Level ours = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? log::Level::Error
                    : (level & G_LOG_LEVEL_WARNING)                      ? log::Level::Warn
                                                                         : log::Level::Info;
  log::emit(ours, "desktop_lib::gtk", message, {{"domain", domain}});
  return G_LOG_WRITER_HANDLED;
}

// A start refused while another program holds the data folder says so in a dialog as well,
// where there is a display: the program has no console.
void show_refusal_dialog(const std::string& message) {
  // The claim comes before `run_app` initialises GTK, so the dialog has to do it itself. Without a
  // display it gives up quietly: `refuse_start` has already written the message to standard error
  // and the log.
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The text goes through "%s" because it contains the folder's path, where a percent sign would
  // otherwise be read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Vaultmere");
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Blocks in a loop of its own until the person closes the dialog; only then does `refuse_start`
  // go on to end the process.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

std::expected<std::shared_ptr<const config::AppContext>, std::string> product_app_context(std::string_view base_url) {
  std::shared_ptr<const config::AppContext> context;
  // The lambda fills `context` by reference and it is read right after the call, so the thread
  // must have finished by the time the call returns. Exceptions are caught inside, so that none
  // derived from std::exception leaves the thread's function.
  auto ran = run_on_thread_with_stack(kContextStackBytes, [&] {
    try {
      auto built = config::generate_app_context(config::product_assets(), base_url);
      if (built) {
        context = std::make_shared<const config::AppContext>(std::move(*built));
      } else {
        log::error(kRunAppLog, "Application context", {{"error", built.error()}});
      }
    } catch (const std::exception&) {
      context.reset();
    }
  });
  if (!ran) return std::unexpected("unable to create thread with 8MiB stack: " + ran.error());
  // Reached when the thread ran but built nothing. The caller gets this general text; the detail
  // of a reported error is in the log.
  if (!context) return std::unexpected(std::string("the generated application context failed during its creation"));
  return context;
}

std::shared_ptr<GtkMainWindow> create_main_window(const config::AppContext& context,
                                                  std::filesystem::path web_data_folder,
                                                  std::shared_ptr<MainThread> main, std::shared_ptr<EventHub> events,
                                                  std::shared_ptr<const Opener> opener) {
  WindowOptions options = window_options(context.main_window(), context.default_window_icon);
  options.web_data_folder = std::move(web_data_folder);
  return GtkMainWindow::create(options, serve_assets(context.assets, context.content_security_policy), std::move(main),
                               std::move(events), std::move(opener));
}

std::shared_ptr<const Router> main_router(std::shared_ptr<const config::AppContext> context, const App& app,
                                          std::shared_ptr<EventHub> events) {
  // Shares ownership of the whole context while pointing at its permissions, so the table needs no
  // copy and cannot go away while the router's permission check holds it.
  std::shared_ptr<const config::ResolvedPermissions> permissions(context, &context->permissions);
  return std::make_shared<const Router>(std::make_shared<const CommandTable>(build_command_table()), app,
                                        std::move(events), plugin_permission(std::move(permissions)));
}

void run_app() {
  // First of all: nothing read later (a password, a key) may end up in a core image.
  if (auto guarded = make_process_non_dumpable(); !guarded) fail(guarded.error());
  raise_descriptor_limit();
  return_large_blocks_when_freed();
  auto base_url = api_base_url(api_base_url_from_environment());
  if (!base_url) fail(base_url.error());
  if (auto logged = configure_logging(app_folder() / "logs"); !logged)
    fail("Failed to open the log: " + logged.error());
  // Before anything else of the program exists: a second start builds no window.
  const std::filesystem::path data_dir = data_directory();
  // Made before the claim because a refusal already ends through it; the same object later goes
  // into the shell.
  auto lifecycle = std::make_shared<ProcessLifecycle>();
  auto data_folder = DataFolderLock::claim(data_dir);
  if (!data_folder) {
    refuse_start(data_folder.error(), *lifecycle, show_refusal_dialog);
    std::exit(data_folder.error().exit_code);  // not reached: the lifecycle ends the process
  }

  auto context = product_app_context(*base_url);
  if (!context) fail(context.error());

  // GLib accepts one writer function per process, so this is set once, and ahead of GTK's
  // initialisation so that messages from there are forwarded too.
  g_log_set_writer_func(forward_glib_log, nullptr, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) fail("Failed to build the application: cannot open the display");

  auto main_thread = std::make_shared<GtkMainThread>();
  auto hub = std::make_shared<EventHub>();
  auto opener = std::make_shared<GioOpener>();
  auto window = create_main_window(**context, app_folder() / "webview", main_thread, hub, opener);
  // The window is made before the shell because the folder dialog needs its handle. Window, shell
  // and router share the one `hub`.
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
              .tray = std::make_shared<AppIndicatorTray>(main_thread, (*context)->identity.identifier,
                                                         (*context)->default_window_icon),
              .window = window,
              .lifecycle = lifecycle,
              .updater = std::make_shared<const UpdaterSetup>(updater_setup(**context))};

  auto app = setup_app(shell, *base_url, data_dir);
  if (!app) fail(app.error());
  // The handlers hold the App weakly: one that runs after the App is gone finds nothing to lock
  // and does nothing.
  window->attach(main_router(*context, **app, hub), [weak = std::weak_ptr<const App>(*app)] {
    if (auto live = weak.lock()) on_close_requested(*live);
  });
  window->on_page_replaced([weak = std::weak_ptr<const App>(*app)] {
    if (auto live = weak.lock()) note_page_replaced(*live);
  });
  // The handler runs on the lock's own thread, not on GTK's. Requests made since the claim have
  // been waiting on the socket until now: if set-up takes 7 s, a start that asks after 1 s gives
  // up 5 s later, and its message does not mention the window.
  data_folder->answer_show_requests([weak = std::weak_ptr<const App>(*app)] {
    if (auto live = weak.lock()) show_main_window(*live);
  });
  window->load();
  (void)window->show();
  // Unset and empty both mean no screenshot. The path is copied into the callback, which reports
  // the heading and the outcome independently.
  if (const char* shot = std::getenv("VAULTMERE_SCREENSHOT"); shot && *shot)
    window->snapshot_when_loaded(shot,
                                 [path = std::string(shot)](const std::string& error, const std::string& heading) {
                                   if (!heading.empty()) log::info(kRunAppLog, "Page ready", {{"heading", heading}});
                                   if (error.empty())
                                     log::info(kRunAppLog, "Screenshot written", {{"path", path}});
                                   else
                                     log::warn(kRunAppLog, "Screenshot failed", {{"error", error}});
                                 });
  log::info(kRunAppLog, "Vaultmere started", {{"data_dir", data_dir.string()}, {"service", *base_url}});
  gtk_main();
  // `std::exit` does not unwind this frame, so the lock's destructor does not run. The system
  // drops the lock with the process, and the socket file stays until the next holder's `listen`
  // removes it.
  std::exit(0);
}

}  // namespace vm::desktop
