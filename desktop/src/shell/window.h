#pragma once
// The main window ("main") and the application's end.
#include <expected>
#include <string>

namespace vm::desktop {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Callable from any thread; each waits for the window to act.
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> hide() = 0;
};

class AppLifecycle {
 public:
  virtual ~AppLifecycle() = default;
  // Ends the program with `code`, whatever is still running.
  virtual void exit(int code) = 0;
};

}  // namespace vm::desktop
