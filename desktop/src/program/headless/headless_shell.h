#pragma once
// The program without a window: the real set-up, router and command table over in-memory
// facilities, driven by tests exactly as the window drives the program.
//
//   HeadlessShell shell({.data_dir = dir, .base_url = service.base_url()});
//   ASSERT_TRUE(shell.set_up());
//   auto outcome = shell.invoke("get_auto_backup_settings");          // {ok, json}
//   shell.events().wait_for("scheduler-event", 1);
//   shell.tray().click("backup-now");
//   shell.window().load_page();                                       // the page reloaded
//
// Facilities can be scripted before set_up (start at login on, a failing tray, ...). The
// destructor stops the scheduler, then waits for every command and task.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "models/app.h"
#include "program/data_folder_lock.h"
#include "router/router.h"
#include "shell/headless/headless_facilities.h"
#include "shell/peer_routes.h"

namespace vm::desktop {

class HeadlessShell {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::string base_url = "http://127.0.0.1:9/";
    // Default: the program's table.
    std::shared_ptr<const CommandTable> commands;
    PluginPermission permission = default_plugin_permission;
    // Updates: none configured unless given.
    UpdaterSetup updater = {};
  };

  explicit HeadlessShell(Options options);
  ~HeadlessShell();
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // The data folder's lock, then the set-up step, then the page's first load; the error text
  // on failure. A start refused because another program holds the folder asks the lifecycle to
  // exit with kAlreadyRunningExitCode, as the program does.
  std::expected<void, std::string> set_up();

  // A call from the main window's page (or from `origin`), waiting for the answer.
  InvokeOutcome invoke(std::string_view name, std::string_view args_json = "{}", const CallOrigin& origin = {});
  // The same without waiting.
  std::future<InvokeOutcome> invoke_async(std::string_view name, std::string_view args_json = "{}",
                                          const CallOrigin& origin = {});
  // Subscriptions made through invoke("plugin:event|listen") deliver here.
  std::vector<EventDelivery> deliveries() const;

  // True once no command or task runs.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // After set_up.
  const App& app() const { return *app_; }
  const Shell& shell() const { return shell_; }

  HeadlessMainThread& main_thread() { return *main_thread_; }
  EventRecorder& events() { return *events_; }
  EventHub& event_hub() { return *hub_; }
  HeadlessTray& tray() { return *tray_; }
  HeadlessWindow& window() { return *window_; }
  HeadlessLifecycle& lifecycle() { return *lifecycle_; }
  HeadlessStartAtLogin& start_at_login() { return *start_at_login_; }
  HeadlessBiometricVault& vault() { return *vault_; }
  HeadlessOpener& opener() { return *opener_; }
  HeadlessFolderDialog& folder_dialog() { return *folder_dialog_; }
  HeadlessMachineId& machine_id() { return *machine_id_; }
  HeadlessHostName& host_name() { return *host_name_; }
  HeadlessKnownFolders& known_folders() { return *known_folders_; }
  HeadlessProgramLauncher& launcher() { return *launcher_; }
  // Before set_up: what the updates work with (the test's update double and key).
  void set_updater(UpdaterSetup setup);
  ScriptedStores& stores() { return *stores_; }
  // Loopback peers and doubles in place of the production hosts; set before set_up or
  // between commands (the program reads them as each command runs).
  PeerRoutes& peer_routes() { return *peer_routes_; }

 private:
  class PageSink;

  Options options_;
  std::shared_ptr<HeadlessMainThread> main_thread_ = std::make_shared<HeadlessMainThread>();
  std::shared_ptr<CommandPool> pool_ = std::make_shared<CommandPool>();
  std::shared_ptr<EventHub> hub_ = std::make_shared<EventHub>();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>(hub_);
  std::shared_ptr<HeadlessTray> tray_ = std::make_shared<HeadlessTray>(main_thread_);
  std::shared_ptr<HeadlessWindow> window_ = std::make_shared<HeadlessWindow>();
  std::shared_ptr<HeadlessLifecycle> lifecycle_ = std::make_shared<HeadlessLifecycle>();
  std::shared_ptr<HeadlessStartAtLogin> start_at_login_ = std::make_shared<HeadlessStartAtLogin>();
  std::shared_ptr<HeadlessBiometricVault> vault_ = std::make_shared<HeadlessBiometricVault>();
  std::shared_ptr<HeadlessOpener> opener_ = std::make_shared<HeadlessOpener>();
  std::shared_ptr<HeadlessFolderDialog> folder_dialog_ = std::make_shared<HeadlessFolderDialog>();
  std::shared_ptr<HeadlessMachineId> machine_id_ = std::make_shared<HeadlessMachineId>();
  std::shared_ptr<HeadlessHostName> host_name_ = std::make_shared<HeadlessHostName>();
  std::shared_ptr<HeadlessKnownFolders> known_folders_ = std::make_shared<HeadlessKnownFolders>();
  std::shared_ptr<HeadlessProgramLauncher> launcher_ = std::make_shared<HeadlessProgramLauncher>();
  std::shared_ptr<ScriptedStores> stores_;
  std::shared_ptr<PeerRoutes> peer_routes_ = std::make_shared<PeerRoutes>();
  std::shared_ptr<PageSink> page_;
  Shell shell_;
  std::shared_ptr<const App> app_;
  std::unique_ptr<Router> router_;
  std::optional<DataFolderLock> data_folder_;
};

}  // namespace vm::desktop
