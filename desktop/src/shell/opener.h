#pragma once
// Opens addresses, files and folders with the system's default handler (the browser for
// web addresses) and shows an item in the file manager. The program uses the desktop's
// opener; tests plug in a fake browser or the headless recorder.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vm::desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // The opener's own error text on failure.
  virtual std::expected<void, std::string> open_url(std::string_view url) const = 0;
  // A local file or folder in its default application.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) const;
  // The item selected in the file manager; its folder when no file manager answers.
  virtual std::expected<void, std::string> reveal_item(const std::filesystem::path& path) const;
};

// An opener that hands every address to a function (the tests' fake browser); it opens no
// files.
class FunctionOpener final : public Opener {
 public:
  using Fn = std::function<std::expected<void, std::string>(std::string_view)>;
  explicit FunctionOpener(Fn fn) : fn_(std::move(fn)) {}
  std::expected<void, std::string> open_url(std::string_view url) const override { return fn_(url); }

 private:
  Fn fn_;
};

}  // namespace vm::desktop
