#pragma once
// In-memory backends of the shell's facilities, for tests. Each records what it was asked
// and takes scripted failures; the key-value store is the real file store in a test folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/headless/scripted.h"
#include "shell/page_loads.h"
#include "shell/shell.h"

namespace vm::desktop {

// A thread of its own playing the GTK loop's part.
class HeadlessMainThread final : public MainThread {
 public:
  HeadlessMainThread();
  ~HeadlessMainThread() override;
  void post(std::move_only_function<void()> work) override;
  bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

struct RecordedEvent {
  std::string event;
  std::string payload_json;
  bool operator==(const RecordedEvent&) const = default;
};

// Every event the commands emit, in order, passed on to the subscriptions of `hub`.
class EventRecorder final : public EventEmitter {
 public:
  explicit EventRecorder(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  // A scripted failure fails the emit; the event is neither recorded nor delivered.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events(std::string_view name) const;
  // True once `count` events named `name` were emitted; false after `timeout`.
  bool wait_for(std::string_view name, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();
  ScriptedFailures& failures() { return failures_; }

 private:
  std::shared_ptr<EventHub> hub_;
  ScriptedFailures failures_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// The tray: the icon's current menu, and clicks as the tray host would deliver them.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(std::shared_ptr<MainThread> main) : main_(std::move(main)) {}
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_icon(const TrayMenu& menu,
                                                                    ClickHandler on_click) override;

  // Clicks item `id` on the main thread and returns once its handler has (not the tasks it
  // started). False when there is no icon or no enabled item with that id.
  bool click(std::string_view id);
  // The same for an id that is not on the menu (a stale or forged click).
  void click_unlisted(std::string_view id);
  bool has_icon() const;
  TrayMenu menu() const;
  // The texts of the items, separators as "---".
  std::vector<std::string> labels() const;
  int menus_set() const;
  void set_host_connected(bool connected);

  ScriptedFailures& create_failures() { return create_failures_; }
  ScriptedFailures& set_menu_failures() { return state_->set_menu_failures; }

 private:
  class Icon;
  struct State {
    std::mutex mutex;
    TrayMenu menu;
    ClickHandler on_click;
    bool created = false;
    bool host_connected = true;
    int menus_set = 0;
    ScriptedFailures set_menu_failures;
  };
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ScriptedFailures create_failures_;
};

class HeadlessWindow final : public MainWindow {
 public:
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> focus() override;
  std::expected<void, std::string> hide() override;
  bool visible() const;
  bool focused() const;
  // "show", "focus", "hide" in call order.
  std::vector<std::string> calls() const;
  ScriptedFailures& failures() { return failures_; }

  // The page, as the GTK window reports it: a load of the page (the first, or any later one:
  // a reload or a navigation of the page's script), and the end of the page's process, after
  // which the window loads the page again. The hook runs on the calling thread.
  void load_page() { loads_.committed(); }
  void end_page_process() { load_page(); }
  void on_page_replaced(std::function<void()> replaced) { loads_.on_replaced(std::move(replaced)); }
  int page_loads() const { return loads_.count(); }

 private:
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool focused_ = true;
  std::vector<std::string> calls_;
  ScriptedFailures failures_;
  PageLoads loads_;
};

// Records the exit the program asked for instead of ending the test.
class HeadlessLifecycle final : public AppLifecycle {
 public:
  void exit(int code) override;
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  std::optional<int> code_;
};

class HeadlessStartAtLogin final : public StartAtLogin {
 public:
  std::expected<bool, std::string> is_enabled() const override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  void set(bool enabled);
  bool enabled() const;
  ScriptedFailures& query_failures() { return query_failures_; }
  ScriptedFailures& switch_failures() { return switch_failures_; }

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  mutable ScriptedFailures query_failures_;
  ScriptedFailures switch_failures_;
};

// Records the programs it was asked to start instead of starting them.
class HeadlessProgramLauncher final : public ProgramLauncher {
 public:
  std::expected<void, std::string> start_detached(const std::filesystem::path& program) override;
  // In call order (failed calls included).
  std::vector<std::filesystem::path> started() const;
  ScriptedFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> started_;
  ScriptedFailures failures_;
};

// Entries by (domain, name); verification always succeeds unless a failure is scripted.
class HeadlessBiometricVault final : public BiometricVault {
 public:
  std::expected<BiometricStatus, std::string> status() const override;
  std::expected<SecretString, std::string> read_verified(std::string_view domain, std::string_view name,
                                                         std::string_view reason) override;
  std::expected<void, std::string> write(std::string_view domain, std::string_view name,
                                         const SecretString& data) override;
  std::expected<bool, std::string> remove(std::string_view domain, std::string_view name) override;

  void set_status(BiometricStatus status);
  std::optional<std::string> entry(std::string_view domain, std::string_view name) const;
  // The reason texts of the verified reads, in order.
  std::vector<std::string> prompts() const;
  ScriptedFailures& status_failures() { return status_failures_; }
  ScriptedFailures& read_failures() { return read_failures_; }
  ScriptedFailures& write_failures() { return write_failures_; }
  ScriptedFailures& remove_failures() { return remove_failures_; }

 private:
  mutable std::mutex mutex_;
  BiometricStatus status_{false, "None"};
  std::map<std::pair<std::string, std::string>, SecretString> entries_;
  std::vector<std::string> prompts_;
  mutable ScriptedFailures status_failures_;
  ScriptedFailures read_failures_;
  ScriptedFailures write_failures_;
  ScriptedFailures remove_failures_;
};

// Records every address, file and reveal it was asked to open.
class HeadlessOpener final : public Opener {
 public:
  using Browser = std::function<std::expected<void, std::string>(std::string_view url)>;
  // Every web address is recorded, then handed to `browser` (a test's fake browser), unless
  // a scripted failure answers first.
  void set_browser(Browser browser);
  std::expected<void, std::string> open_url(std::string_view url) const override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) const override;
  std::expected<void, std::string> reveal_item(const std::filesystem::path& path) const override;
  // "url:{u}", "path:{p}", "reveal:{p}" in call order (failed calls included).
  std::vector<std::string> calls() const;
  ScriptedFailures& failures() { return failures_; }

 private:
  std::expected<void, std::string> record(std::string call) const;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable ScriptedFailures failures_;
  Browser browser_;
};

// Answers queued by the test, one per dialog; cancelled when none is queued.
class HeadlessFolderDialog final : public FolderDialog {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(std::string_view title) override;
  void answer(std::optional<std::filesystem::path> folder);
  void fail(std::string text);
  std::vector<std::string> titles() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::expected<std::optional<std::filesystem::path>, std::string>> answers_;
  std::vector<std::string> titles_;
};

class HeadlessMachineId final : public MachineIdSource {
 public:
  std::expected<std::string, std::string> read_raw() const override;
  void set(std::string raw);
  ScriptedFailures& failures() { return failures_; }

 private:
  mutable std::mutex mutex_;
  std::string raw_ = "0123456789abcdef0123456789abcdef";
  mutable ScriptedFailures failures_;
};

class HeadlessHostName final : public HostNameSource {
 public:
  std::expected<std::string, std::error_code> host_name() const override;
  // Any bytes, valid UTF-8 or not.
  void set(std::string name);
  // Every later call fails with `error`; none clears it.
  void fail_with(std::optional<std::error_code> error);

 private:
  mutable std::mutex mutex_;
  std::string name_ = "test-host";
  std::optional<std::error_code> error_;
};

// Folders set by the test; a folder not set is unknown.
class HeadlessKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> folder(KnownFolder which) const override;
  void set(KnownFolder which, std::optional<std::filesystem::path> folder);

 private:
  mutable std::mutex mutex_;
  std::map<KnownFolder, std::filesystem::path> folders_;
};

// The real file stores, with scripted failures of open and save per store name.
class ScriptedStores final : public KeyValueStores {
 public:
  explicit ScriptedStores(std::filesystem::path folder) : real_(std::move(folder)) {}
  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name) override;
  ScriptedFailures& open_failures(std::string_view name);
  ScriptedFailures& save_failures(std::string_view name);
  const std::filesystem::path& folder() const { return real_.folder(); }

 private:
  class Store;
  FileKeyValueStores real_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ScriptedFailures>, std::less<>> open_failures_;
  std::map<std::string, std::shared_ptr<ScriptedFailures>, std::less<>> save_failures_;
};

}  // namespace vm::desktop
