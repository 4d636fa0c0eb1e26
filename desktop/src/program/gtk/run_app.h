#pragma once
// The desktop program's start-up: checks API_BASE_URL, sets up logging, builds the
// application context on a thread with an 8 MiB stack, opens the window and the tray,
// runs the set-up step and then the GTK loop. Any start-up failure: one line on standard
// error and kStartFailedExitCode (101); a start on a data folder that another program holds
// brings that program's window forward, says so on standard error and in a dialog, and ends
// with kAlreadyRunningExitCode (102; both in data_folder_lock.h). The tray's "Quit" ends the
// program with 0.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_context.h"
#include "models/app.h"
#include "router/router.h"
#include "shell/gtk/gtk_window.h"

namespace vm::desktop {

[[noreturn]] void run_app();

// The pieces of start-up the window tests build the same way.

// The application context with the product's embedded pages, built on a thread with an
// 8 MiB stack; the error text when it cannot be built.
std::expected<std::shared_ptr<const config::AppContext>, std::string> product_app_context(std::string_view base_url);

// The main window as `context` describes it, serving the context's pages under its policy;
// the web view keeps its data in `web_data_folder` (nothing on disk when empty).
std::shared_ptr<GtkMainWindow> create_main_window(const config::AppContext& context,
                                                  std::filesystem::path web_data_folder,
                                                  std::shared_ptr<MainThread> main, std::shared_ptr<EventHub> events,
                                                  std::shared_ptr<const Opener> opener);

// The window's router: the program's command table, "plugin:" commands as the context's
// permission table allows them.
std::shared_ptr<const Router> main_router(std::shared_ptr<const config::AppContext> context, const App& app,
                                          std::shared_ptr<EventHub> events);

}  // namespace vm::desktop
