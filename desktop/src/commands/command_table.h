#pragma once
// The table of the window's commands: each name bound once to one function, with its
// parameters declared so that the router can read them from the call's argument object.
//
//   CommandResult<api::LoginResponse> login(const App& app, api::LoginRequest request);
//   table.add("login", login, arg<api::LoginRequest>("request"));
//
// A parameter is read from the argument object by its key with the strict codec (records in
// object or array form). It is required unless its type is std::optional (absent or null is
// then empty); unknown keys are ignored. A refused argument never reaches the function; the
// call is rejected with "invalid args `{key}` for command `{name}`: {reason}", the reason
// being "command {name} missing required key {key}" or the codec's text. The function's
// value is the reply (void replies null); its CommandError is the rejection.
#include <array>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api_types/json/json.h"
#include "commands/plumbing/call_args.h"
#include "errors/error.h"
#include "models/app.h"

namespace vm::desktop {

// What a command answers: a reply value or a rejection, both as JSON text.
struct InvokeOutcome {
  bool ok = false;
  std::string json;

  static InvokeOutcome reply(std::string json) { return {true, std::move(json)}; }
  static InvokeOutcome rejection(const CommandError& error) { return {false, serialize_command_error(error)}; }
  // A plain text rejection (refused names and arguments).
  static InvokeOutcome rejection_text(std::string_view text);

  // The text of a plain text rejection.
  std::optional<std::string> rejection_text() const;
  // The {code, message} of a command's own rejection.
  std::optional<CommandError> command_error() const;
};

template <class T>
struct Arg {
  std::string_view key;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}

namespace detail {

template <class T>
struct command_value;
template <class T>
struct command_value<CommandResult<T>> {
  using type = T;
};

}  // namespace detail

class CommandTable {
 public:
  using Handler = std::function<InvokeOutcome(const App&, const CallArgs&)>;
  struct Param {
    std::string key;
    bool required;
    // The value as the command gets it, written back as JSON (keys it does not read are
    // gone), or the refusal's reason: lets a caller's arguments be checked against what the
    // program understands of them.
    std::expected<std::string, std::string> (*read_back)(std::string_view json);
  };
  struct Entry {
    std::string name;
    std::vector<Param> params;
    Handler run;
  };

  // Binds `name` to `fn`, called as fn(app, values...) with one value per declared
  // parameter, in order. A name given twice is a programming error (std::logic_error).
  template <class F, class... T>
  void add(std::string_view name, F fn, Arg<T>... params) {
    using Result = std::invoke_result_t<F&, const App&, T...>;
    using Value = typename detail::command_value<Result>::type;
    std::string command(name);
    std::array<std::string_view, sizeof...(T)> keys{params.key...};
    Handler run = [fn = std::move(fn), command, keys](const App& app, const CallArgs& args) -> InvokeOutcome {
      std::tuple<std::optional<T>...> values;
      std::optional<std::string> refused;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((read_into(std::get<I>(values), command, keys[I], args, refused)) && ...);
      }
      (std::index_sequence_for<T...>{});
      if (refused) return InvokeOutcome::rejection_text(*refused);
      Result result = std::apply([&](auto&... v) { return fn(app, std::move(*v)...); }, values);
      if (!result) return InvokeOutcome::rejection(result.error());
      if constexpr (std::is_void_v<Value>)
        return InvokeOutcome::reply("null");
      else
        return InvokeOutcome::reply(json::to_json(*result));
    };
    insert(Entry{std::move(command),
                 {Param{std::string(params.key), !detail::is_optional<T>::value, &detail::read_back<T>}...},
                 std::move(run)});
  }

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  template <class T>
  static bool read_into(std::optional<T>& out, std::string_view command, std::string_view key, const CallArgs& args,
                        std::optional<std::string>& refused) {
    auto v = detail::read_arg<T>(command, key, args);
    if (!v) {
      refused = std::move(v.error());
      return false;
    }
    out.emplace(std::move(*v));
    return true;
  }

  void insert(Entry entry);
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vm::desktop
