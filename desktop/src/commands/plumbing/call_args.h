#pragma once
// One call's argument object and the reading of one argument from it by key, apart from
// the command table so that the readers can be built on their own.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api_types/json/json.h"
#include "domain/secret.h"

namespace vm::desktop {

// The members of one call's argument object, each as its JSON text. The call's text may
// hold a password: it is kept once, in a buffer wiped when the arguments are dropped, and
// the members are views into it.
class CallArgs {
 public:
  // Anything but an object is kept as the reason every key is refused with.
  static CallArgs parse(SecretString args_json);
  static CallArgs parse(std::string_view args_json) { return parse(SecretString(args_json)); }
  std::optional<std::string_view> find(std::string_view key) const;
  const std::string* refusal() const { return refusal_.empty() ? nullptr : &refusal_; }

 private:
  SecretString text_;
  // A key given twice: the last value counts, as in a script object.
  std::map<std::string, std::string_view, std::less<>> members_;
  std::string refusal_;
};

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The argument under `key`, or the refusal text.
template <class T>
std::expected<T, std::string> read_arg(std::string_view command, std::string_view key, const CallArgs& args) {
  std::optional<std::string_view> raw = args.find(key);
  if (!raw) {
    if (const std::string* why = args.refusal()) return std::unexpected(invalid_args_text(key, command, *why));
    if constexpr (is_optional<T>::value) return T{};
    return std::unexpected(invalid_args_text(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto value = json::from_parsed_json_text<T>(*raw);
  if (!value) return std::unexpected(invalid_args_text(key, command, value.error().message()));
  return std::move(*value);
}

template <class T>
std::expected<std::string, std::string> read_back(std::string_view raw) {
  auto value = json::from_parsed_json_text<T>(raw);
  if (!value) return std::unexpected(value.error().message());
  return json::to_json(*value);
}

}  // namespace detail

}  // namespace vm::desktop
