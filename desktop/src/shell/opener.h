#pragma once
// Opens addresses and files with the system's default handler (the browser for web
// addresses). The program uses the platform's opener; tests plug in a fake browser.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vm::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // The opener's own error text on failure.
  virtual std::expected<void, std::string> open_url(std::string_view url) const = 0;
};

// An opener that hands every address to a function (the tests' fake browser).
class FunctionOpener final : public Opener {
 public:
  using Fn = std::function<std::expected<void, std::string>(std::string_view)>;
  explicit FunctionOpener(Fn fn) : fn_(std::move(fn)) {}
  std::expected<void, std::string> open_url(std::string_view url) const override { return fn_(url); }

 private:
  Fn fn_;
};

}  // namespace vm::desktop
