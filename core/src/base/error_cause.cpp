/*
 * Builds causes from a text or from an operating-system error code and walks chains of them
 * through source(). A cause is not altered once made, so several errors can share one chain. An
 * IoCause has no source and ends its chain, while a TextCause may lead on to another cause.
 */
#include "base/error_cause.h"

namespace vm {
namespace {

class TextCause final : public ErrorCause {
 public:
  TextCause(std::string kind, std::string text, ErrorSource source)
      : kind_(std::move(kind)), text_(std::move(text)), source_(std::move(source)) {}
  std::string display() const override { return text_; }
  std::string debug() const override {
    std::string s = kind_ + "(\"" + text_ + "\")";
    if (source_) s += " caused by " + source_->debug();
    return s;
  }
  ErrorSource source() const override { return source_; }

 private:
  std::string kind_;
  std::string text_;
  ErrorSource source_;
};

class IoCause final : public ErrorCause {
 public:
  explicit IoCause(std::error_code ec) : ec_(ec) {}
  // On Linux, code 2 gives "No such file or directory (os error 2)".
  std::string display() const override { return ec_.message() + " (os error " + std::to_string(ec_.value()) + ")"; }
  std::string debug() const override { return "Io(\"" + display() + "\")"; }
  std::error_code code() const { return ec_; }

 private:
  std::error_code ec_;
};

}  // namespace

ErrorSource make_cause(std::string kind, std::string text, ErrorSource source) {
  return std::make_shared<TextCause>(std::move(kind), std::move(text), std::move(source));
}

ErrorSource make_io_cause(std::error_code ec) { return std::make_shared<IoCause>(ec); }

std::error_code io_error_code(const ErrorSource& cause) {
  for (auto c = cause; c; c = c->source())
    if (auto io = std::dynamic_pointer_cast<const IoCause>(c)) return io->code();
  // A default error_code has the value 0 and tests false, which is how callers see that none was
  // found.
  return {};
}

std::string describe_chain(const ErrorCause& cause) {
  std::string out = cause.display();
  for (auto s = cause.source(); s; s = s->source()) out += ": " + s->display();
  return out;
}

}  // namespace vm
