/*
 * Implements the test doubles for the platform's services. Most follow one pattern: a mutex guards
 * the state, the call is noted, and a ScriptedFailures object is asked through take() whether this
 * call has to fail. Whether a failed call still leaves a trace depends on the order of these
 * steps, which differs between classes. Tests script the doubles through setters and read recorded
 * lists back as copies. Handlers and callbacks are run with the double's own mutex released, so
 * that they can call back into it.
 */
#include "shell/headless/headless_facilities.h"

#include <algorithm>

namespace vm::desktop {

HeadlessMainThread::HeadlessMainThread() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      // Stopping does not drop work: with two items queued when the flag is set, both still run
      // and the loop returns on the turn after. The predicate also covers spurious wake-ups and
      // work posted before the wait began.
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      // Released while the work runs, because the work may call post(), which locks the same
      // non-recursive mutex.
      lock.unlock();
      work();
      // Destroys the captures while the lock is still released. Left to the end of the turn, their
      // destructors would run under the lock and could not post.
      work = nullptr;
      lock.lock();
    }
  });
}

// Runs what is still queued before it returns. It must be called from another thread, since a
// thread cannot join itself.
HeadlessMainThread::~HeadlessMainThread() {
  {
    // The flag changes under the mutex so that the change cannot fall between the loop's check and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Work runs in the order posted; an item posted by running work waits until that work and those
// queued before it are done.
void HeadlessMainThread::post(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

std::expected<void, std::string> EventRecorder::emit(std::string_view event, std::string_view payload_json) {
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::string(payload_json)});
  }
  // Wakes all waiters, as each may wait for another name or count.
  changed_.notify_all();
  // Delivered after recording and without the lock, so a subscriber can already find the event in
  // events(). The hub's result is returned, so an event can be recorded although emit reports an
  // error.
  return hub_->emit(event, payload_json);
}

std::vector<RecordedEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

// Counts everything recorded since the last clear(), including events from before this call: with
// one match present and a count of 2 it waits for one more, and a count of 0 returns true at once.
bool EventRecorder::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.event == name; })) >= count;
  });
}

// wait_for counts from zero after this, so a test can wait for a further event of a name already
// seen.
void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Shares its State with the tray, so a menu set through the icon is the one menu() and click()
// see, and the icon stays usable after the tray is destroyed.
class HeadlessTray::Icon final : public TrayIcon {
 public:
  explicit Icon(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::expected<void, std::string> set_menu(const TrayMenu& menu) override {
    // A scripted failure keeps the old menu and does not raise the count.
    if (auto failure = state_->set_menu_failures.take()) return std::unexpected(std::move(*failure));
    std::lock_guard lock(state_->mutex);
    state_->menu = menu;
    ++state_->menus_set;
    return {};
  }
  bool host_connected() const override {
    std::lock_guard lock(state_->mutex);
    return state_->host_connected;
  }

 private:
  std::shared_ptr<State> state_;
};

// The first menu counts as set, so one later set_menu brings menus_set() to 2. A second icon would
// share this State and replace the menu and the handler of the first.
std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessTray::create_icon(const TrayMenu& menu,
                                                                                ClickHandler on_click) {
  if (auto failure = create_failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(state_->mutex);
  state_->menu = menu;
  state_->on_click = std::move(on_click);
  state_->created = true;
  ++state_->menus_set;
  return std::make_shared<Icon>(state_);
}

// Only the lookup holds the lock; it has to end before click_unlisted, which takes the same mutex.
// The result tells that an enabled item was found, not that a handler was there to run.
bool HeadlessTray::click(std::string_view id) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->created) return false;
    auto it = std::find_if(state_->menu.begin(), state_->menu.end(), [&](const TrayMenuItem& item) {
      return item.kind != TrayMenuItem::Kind::Separator && item.id == id && item.enabled;
    });
    if (it == state_->menu.end()) return false;
  }
  click_unlisted(id);
  return true;
}

void HeadlessTray::click_unlisted(std::string_view id) {
  ClickHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    // Copied so that it can run without the lock: a handler that sets a new menu needs this mutex.
    handler = state_->on_click;
  }
  if (!handler) return;
  // The lambda refers to locals of this call, so run_on_main has to wait until the handler is
  // done.
  run_on_main(*main_, [&] { handler(id); });
}

bool HeadlessTray::has_icon() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

TrayMenu HeadlessTray::menu() const {
  std::lock_guard lock(state_->mutex);
  return state_->menu;
}

std::vector<std::string> HeadlessTray::labels() const {
  std::vector<std::string> out;
  // menu() returns a copy, so the lock is not held while the texts are gathered.
  for (const auto& item : menu()) out.push_back(item.kind == TrayMenuItem::Kind::Separator ? "---" : item.text);
  return out;
}

int HeadlessTray::menus_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->menus_set;
}

void HeadlessTray::set_host_connected(bool connected) {
  std::lock_guard lock(state_->mutex);
  state_->host_connected = connected;
}

// The call is noted before the failure is taken, so calls() also lists failed ones, while a
// failure leaves the visibility as it was. focus and hide work the same way and draw on the same
// failures.
std::expected<void, std::string> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  calls_.push_back("show");
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  visible_ = true;
  return {};
}

std::expected<void, std::string> HeadlessWindow::focus() {
  std::lock_guard lock(mutex_);
  calls_.push_back("focus");
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  focused_ = true;
  return {};
}

// Hiding also takes the focus away, and show() does not give it back: after hide and show the
// window is visible but unfocused until focus() is called.
std::expected<void, std::string> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  calls_.push_back("hide");
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  visible_ = false;
  focused_ = false;
  return {};
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The first code wins: exit(0) followed by exit(1) leaves 0. Unlike a real exit this returns, so
// the caller's code runs on.
void HeadlessLifecycle::exit(int code) {
  std::lock_guard lock(mutex_);
  if (!code_) code_ = code;
}

std::optional<int> HeadlessLifecycle::exit_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

std::expected<bool, std::string> HeadlessStartAtLogin::is_enabled() const {
  if (auto failure = query_failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(mutex_);
  return enabled_;
}

// Shares its failures with disable(), so a scripted one hits whichever of the two is called next;
// is_enabled has its own.
std::expected<void, std::string> HeadlessStartAtLogin::enable() {
  if (auto failure = switch_failures_.take()) return std::unexpected(std::move(*failure));
  set(true);
  return {};
}

std::expected<void, std::string> HeadlessStartAtLogin::disable() {
  if (auto failure = switch_failures_.take()) return std::unexpected(std::move(*failure));
  set(false);
  return {};
}

// Bypasses the scripted failures, as enabled() does, so a test can arrange and check the state
// without using one up.
void HeadlessStartAtLogin::set(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool HeadlessStartAtLogin::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::expected<void, std::string> HeadlessProgramLauncher::start_detached(const std::filesystem::path& program) {
  {
    std::lock_guard lock(mutex_);
    started_.push_back(program);
  }
  // Taken after the program is noted, which is why started() lists failed starts as well.
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  return {};
}

std::vector<std::filesystem::path> HeadlessProgramLauncher::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::expected<BiometricStatus, std::string> HeadlessBiometricVault::status() const {
  if (auto failure = status_failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(mutex_);
  return status_;
}

std::expected<SecretString, std::string> HeadlessBiometricVault::read_verified(std::string_view domain,
                                                                               std::string_view name,
                                                                               std::string_view reason) {
  std::lock_guard lock(mutex_);
  // Noted first, so a read that then fails or finds no entry still counts as a prompt.
  prompts_.emplace_back(reason);
  if (auto failure = read_failures_.take()) return std::unexpected(std::move(*failure));
  auto it = entries_.find({std::string(domain), std::string(name)});
  // A missing entry is an error here, whereas remove() reports it as a plain false.
  if (it == entries_.end()) return std::unexpected(std::string("No vault entry ") + std::string(name));
  // The caller gets a copy of its own; the entry stays in the vault.
  return it->second.clone();
}

// Replaces an entry of the same domain and name. It notes no prompt, as only verified reads do.
std::expected<void, std::string> HeadlessBiometricVault::write(std::string_view domain, std::string_view name,
                                                               const SecretString& data) {
  if (auto failure = write_failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign({std::string(domain), std::string(name)}, data.clone());
  return {};
}

std::expected<bool, std::string> HeadlessBiometricVault::remove(std::string_view domain, std::string_view name) {
  if (auto failure = remove_failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(mutex_);
  // erase returns the number of entries removed, 0 or 1, so removing the same entry twice gives
  // true and then false.
  return entries_.erase({std::string(domain), std::string(name)}) > 0;
}

void HeadlessBiometricVault::set_status(BiometricStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

// Lets a test look into the vault without a prompt and without using up a scripted failure.
std::optional<std::string> HeadlessBiometricVault::entry(std::string_view domain, std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(domain), std::string(name)});
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::vector<std::string> HeadlessBiometricVault::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

// The one place where calls are noted and failures taken, so addresses, paths and reveals share
// one set of failures. The call is noted first and stays listed when it fails.
std::expected<void, std::string> HeadlessOpener::record(std::string call) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  return {};
}

void HeadlessOpener::set_browser(Browser browser) {
  std::lock_guard lock(mutex_);
  browser_ = std::move(browser);
}

std::expected<void, std::string> HeadlessOpener::open_url(std::string_view url) const {
  if (auto recorded = record("url:" + std::string(url)); !recorded) return recorded;
  // Copied out under the lock and called without it, because the fake browser may use this opener
  // again. With no browser set, the recorded call counts as a success.
  Browser browser;
  {
    std::lock_guard lock(mutex_);
    browser = browser_;
  }
  return browser ? browser(url) : std::expected<void, std::string>{};
}

std::expected<void, std::string> HeadlessOpener::open_path(const std::filesystem::path& path) const {
  return record("path:" + path.string());
}

std::expected<void, std::string> HeadlessOpener::reveal_item(const std::filesystem::path& path) const {
  return record("reveal:" + path.string());
}

std::vector<std::string> HeadlessOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Returns at once instead of waiting for an answer, so the test has to queue it beforehand. The
// title is noted even when nothing is queued.
std::expected<std::optional<std::filesystem::path>, std::string> HeadlessFolderDialog::pick_folder(
    std::string_view title) {
  std::lock_guard lock(mutex_);
  titles_.emplace_back(title);
  if (answers_.empty()) return std::optional<std::filesystem::path>();
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void HeadlessFolderDialog::answer(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(folder));
}

// Joins the same queue as answer(), so the order is kept: after answer(folder) and fail(text) the
// first dialog gives the folder and the second the error.
void HeadlessFolderDialog::fail(std::string text) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::unexpected(std::move(text)));
}

std::vector<std::string> HeadlessFolderDialog::titles() const {
  std::lock_guard lock(mutex_);
  return titles_;
}

std::expected<std::string, std::string> HeadlessMachineId::read_raw() const {
  if (auto failure = failures_.take()) return std::unexpected(std::move(*failure));
  std::lock_guard lock(mutex_);
  return raw_;
}

void HeadlessMachineId::set(std::string raw) {
  std::lock_guard lock(mutex_);
  raw_ = std::move(raw);
}

std::expected<std::string, std::error_code> HeadlessHostName::host_name() const {
  std::lock_guard lock(mutex_);
  // The error stays in place after it is returned, unlike a failure that is taken, and it wins
  // over the name. Calling set() does not clear it.
  if (error_) return std::unexpected(*error_);
  return name_;
}

void HeadlessHostName::fail_with(std::optional<std::error_code> error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

void HeadlessHostName::set(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::optional<std::filesystem::path> HeadlessKnownFolders::folder(KnownFolder which) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(which);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

// Passing no folder erases the entry, so folder() reports it as unknown again.
void HeadlessKnownFolders::set(KnownFolder which, std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  if (folder)
    folders_.insert_or_assign(which, std::move(*folder));
  else
    folders_.erase(which);
}

// Passes everything on to the real store except a save with a scripted failure. That save does not
// reach the real store, but values already set there are not undone.
class ScriptedStores::Store final : public KeyValueStore {
 public:
  Store(std::shared_ptr<KeyValueStore> real, std::shared_ptr<ScriptedFailures> save_failures)
      : real_(std::move(real)), save_failures_(std::move(save_failures)) {}
  std::optional<json::Value> get(std::string_view key) const override { return real_->get(key); }
  void set(std::string_view key, json::Value value) override { real_->set(key, std::move(value)); }
  bool remove(std::string_view key) override { return real_->remove(key); }
  std::expected<void, std::string> save() override {
    if (auto failure = save_failures_->take()) return std::unexpected(std::move(*failure));
    return real_->save();
  }

 private:
  std::shared_ptr<KeyValueStore> real_;
  // Shared with ScriptedStores, so a failure scripted after the store was opened still reaches it.
  std::shared_ptr<ScriptedFailures> save_failures_;
};

namespace {

// Creates the entry on first use; the caller must hold the mutex that guards the map. The returned
// reference outlives that lock: the object lies on the heap behind a shared_ptr, and no code here
// erases entries or replaces them.
ScriptedFailures& failures_for(std::map<std::string, std::shared_ptr<ScriptedFailures>, std::less<>>& map,
                               std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), std::make_shared<ScriptedFailures>()).first;
  return *it->second;
}

}  // namespace

std::expected<std::shared_ptr<KeyValueStore>, std::string> ScriptedStores::open(std::string_view name) {
  std::shared_ptr<ScriptedFailures> save_failures;
  {
    std::lock_guard lock(mutex_);
    if (auto failure = failures_for(open_failures_, name).take()) return std::unexpected(std::move(*failure));
    // Called only to make sure the entry exists, so that the find on the next line cannot miss.
    failures_for(save_failures_, name);
    save_failures = save_failures_.find(name)->second;
  }
  // The lock is released by now, so opening the file does not hold up other calls.
  auto real = real_.open(name);
  if (!real) return std::unexpected(std::move(real.error()));
  return std::make_shared<Store>(std::move(*real), std::move(save_failures));
}

ScriptedFailures& ScriptedStores::open_failures(std::string_view name) {
  std::lock_guard lock(mutex_);
  return failures_for(open_failures_, name);
}

// Can be called before the store is opened, as open() picks up the entry made here. All stores
// opened under one name share it, so a failure goes to whichever saves next.
ScriptedFailures& ScriptedStores::save_failures(std::string_view name) {
  std::lock_guard lock(mutex_);
  return failures_for(save_failures_, name);
}

}  // namespace vm::desktop
