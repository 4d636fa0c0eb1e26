/*
 * Runs the program's real set-up, router and data-folder lock behind a shell without GTK, so that
 * commands can be invoked by name and the events they cause read back. `set_up` has to succeed
 * first, as it makes the router; until then an invocation is rejected. Calls pass through the
 * router with `page_` as their event sink, where deliveries collect.
 */
#include "program/headless/headless_shell.h"

#include "commands/commands.h"
#include "commands/jobs/scheduler_control.h"
#include "commands/session_commands.h"
#include "models/tray_menu.h"
#include "program/data_folder_lock.h"
#include "program/setup.h"

namespace vm::desktop {

// Both methods take the mutex, so one thread may read while another delivers. `deliveries` returns
// a copy, which later events do not change.
class HeadlessShell::PageSink final : public EventSink {
 public:
  void deliver(const EventDelivery& delivery) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(delivery);
  }
  std::vector<EventDelivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EventDelivery> deliveries_;
};

// `stores_` reads the folder from `options_`, not from the moved-from parameter, so `options_`
// must be declared ahead of it in the class.
HeadlessShell::HeadlessShell(Options options)
    : options_(std::move(options)),
      stores_(std::make_shared<ScriptedStores>(options_.data_dir)),
      page_(std::make_shared<PageSink>()) {
  shell_ = Shell{.main_thread = main_thread_,
                 .pool = pool_,
                 .events = events_,
                 .stores = stores_,
                 .opener = opener_,
                 .folder_dialog = folder_dialog_,
                 .known_folders = known_folders_,
                 .machine_id = machine_id_,
                 .host_name = host_name_,
                 .start_at_login = start_at_login_,
                 .biometric_vault = vault_,
                 .tray = tray_,
                 .window = window_,
                 .lifecycle = lifecycle_,
                 .peer_routes = peer_routes_,
                 .updater = std::make_shared<const UpdaterSetup>(options_.updater),
                 .launcher = launcher_};
}

void HeadlessShell::set_updater(UpdaterSetup setup) {
  shell_.updater = std::make_shared<const UpdaterSetup>(std::move(setup));
}

HeadlessShell::~HeadlessShell() {
  // Goes first: it joins the answering thread, so no request for the window arrives during the
  // teardown.
  data_folder_.reset();
  // The scheduler's forwarder runs on the pool until the scheduler ends.
  if (app_) stop_auto_backup_scheduler(*app_);
  // The pool ends before the router and the App are released, since its jobs may still use them.
  // `app_` is null when `set_up` failed.
  pool_->shut_down();
  router_.reset();
  app_.reset();
}

std::expected<void, std::string> HeadlessShell::set_up() {
  // Held in a local until set-up has succeeded, so a failure in `setup_app` releases the lock and
  // the socket on return.
  auto data_folder = DataFolderLock::claim(options_.data_dir);
  if (!data_folder) {
    // Unlike in `run_app`, control is expected to come back from here, and the message is returned
    // as the error as well.
    refuse_start(data_folder.error(), *lifecycle_);
    return std::unexpected(data_folder.error().message);
  }
  auto app = setup_app(shell_, options_.base_url, options_.data_dir);
  if (!app) return std::unexpected(std::move(app.error()));
  app_ = std::move(*app);
  auto table = options_.commands ? options_.commands : std::make_shared<const CommandTable>(build_command_table());
  router_ = std::make_unique<Router>(std::move(table), *app_, hub_, options_.permission);
  data_folder->answer_show_requests([weak = std::weak_ptr<const App>(app_)] {
    if (auto live = weak.lock()) show_main_window(*live);
  });
  // The answering thread refers to the lock's State. Moving the lock moves just the pointer to it,
  // so this is sound with the thread already running.
  data_folder_.emplace(std::move(*data_folder));
  // As the program's start does: the window's later pages ask for the session as it is.
  window_->on_page_replaced([weak = std::weak_ptr<const App>(app_), hub = hub_, page = page_] {
    hub->drop_sink(page.get());
    if (auto live = weak.lock()) note_page_replaced(*live);
  });
  window_->load_page();
  return {};
}

std::future<InvokeOutcome> HeadlessShell::invoke_async(std::string_view name, std::string_view args_json,
                                                       const CallOrigin& origin) {
  // Shared with the callback, which may run after this function has returned. It must run exactly
  // once: a second `set_value` throws, and a callback dropped uncalled makes `get` throw.
  auto done = std::make_shared<std::promise<InvokeOutcome>>();
  auto result = done->get_future();
  if (!router_) {
    done->set_value(InvokeOutcome::rejection_text("the headless shell is not set up"));
    return result;
  }
  router_->invoke(std::string(name), std::string(args_json), origin, page_,
                  [done](InvokeOutcome outcome) { done->set_value(std::move(outcome)); });
  return result;
}

// Blocks without a time limit, so it must not be called from a thread the command needs in order
// to finish.
InvokeOutcome HeadlessShell::invoke(std::string_view name, std::string_view args_json, const CallOrigin& origin) {
  return invoke_async(name, args_json, origin).get();
}

std::vector<EventDelivery> HeadlessShell::deliveries() const { return page_->deliveries(); }

bool HeadlessShell::wait_idle(std::chrono::milliseconds timeout) { return pool_->wait_idle(timeout); }

}  // namespace vm::desktop
