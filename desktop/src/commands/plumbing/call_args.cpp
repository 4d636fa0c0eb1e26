/*
 * Splits a call's argument object into its top-level members without decoding them. `parse` walks
 * the object once and keeps each value as a view of its JSON text; `find` hands that view to
 * `read_arg`, which decodes it to the type the command wants.
 */
#include "commands/plumbing/call_args.h"

namespace vm::desktop {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

CallArgs CallArgs::parse(SecretString args_json) {
  CallArgs out;
  out.text_ = std::move(args_json);
  // The reader runs over the text already moved into `out`, because the views put into `members_`
  // must point into the buffer that the result owns.
  json::Reader r(out.text_.view());
  int c = r.skip_ws();
  if (c != '{') {
    json::Error why = c < 0 ? r.peek_error(std::string(json::kEofWhileParsingValue)) : r.peek_invalid_type("a map");
    out.refusal_ = why.message();
    return out;
  }
  auto fail = [&](json::Error e) {
    // Members read before the error are dropped too: a text cut off after `{"a":1,` keeps no `a`,
    // so every `find` misses and `read_arg` answers with the refusal.
    out.members_.clear();
    out.refusal_ = e.to_string();
    return std::move(out);
  };
  if (auto s = r.enter(); !s) return fail(s.error());
  r.eat();
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return fail(key.error());
    if (!*key) break;
    std::string name(**key);
    if (auto s = r.parse_colon(); !s) return fail(s.error());
    auto value = r.hold_value();
    if (!value) return fail(value.error());
    out.members_.insert_or_assign(std::move(name), *value);
  }
  r.leave();
  if (auto s = r.end_map(); !s) return fail(s.error());
  if (auto s = r.end(); !s) return fail(s.error());
  return out;
}

std::optional<std::string_view> CallArgs::find(std::string_view key) const {
  auto it = members_.find(key);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vm::desktop
