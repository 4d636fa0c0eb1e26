#pragma once
// ErrorCause: the lower-layer reason kept beside an error, so that logs and callers can reach
// it without it becoming part of the error's own text. Immutable and shareable between
// threads; a cause may have a cause of its own.
#include <memory>
#include <string>
#include <system_error>

namespace vm {

class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const { return display(); }
  virtual std::shared_ptr<const ErrorCause> source() const { return nullptr; }
};
using ErrorSource = std::shared_ptr<const ErrorCause>;

// A cause built from a kind name and a text, optionally with its own source.
ErrorSource make_cause(std::string kind, std::string text, ErrorSource source = nullptr);
// A cause wrapping an operating-system error code ("<message> (os error N)").
ErrorSource make_io_cause(std::error_code ec);
// The code of the first cause along the chain that make_io_cause made; none otherwise.
std::error_code io_error_code(const ErrorSource& cause);
// Every text along a cause chain, outermost first, joined by ": ".
std::string describe_chain(const ErrorCause& cause);

}  // namespace vm
