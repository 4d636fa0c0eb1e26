#include "commands/command_table.h"

namespace vm::desktop {

InvokeOutcome InvokeOutcome::rejection_text(std::string_view text) {
  return {false, json::to_json(std::string(text))};
}

std::optional<std::string> InvokeOutcome::rejection_text() const {
  if (ok) return std::nullopt;
  auto text = json::from_json_text<std::string>(json);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

struct WireError {
  std::string code;
  std::string message;
};
VM_JSON_RECORD(WireError, field("code", &Self::code), field("message", &Self::message))

}  // namespace

std::optional<CommandError> InvokeOutcome::command_error() const {
  if (ok) return std::nullopt;
  auto e = json::from_json_text<WireError>(json);
  if (!e) return std::nullopt;
  for (auto kind : {CommandError::Kind::NotFound, CommandError::Kind::Unauthorized, CommandError::Kind::Validation,
                    CommandError::Kind::Internal}) {
    CommandError candidate(kind, e->message);
    if (candidate.code() == e->code) return candidate;
  }
  return std::nullopt;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

CallArgs CallArgs::parse(std::string_view args_json) {
  CallArgs out;
  json::Reader r(args_json);
  int c = r.skip_ws();
  if (c != '{') {
    json::Error why = c < 0 ? r.peek_error(std::string(json::kEofWhileParsingValue)) : r.peek_invalid_type("a map");
    out.refusal_ = why.message();
    return out;
  }
  auto fail = [&](json::Error e) {
    out.members_.clear();
    out.refusal_ = e.to_string();
    return out;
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
    // A key given twice: the last value counts, as in a script object.
    std::erase_if(out.members_, [&](const auto& m) { return m.first == name; });
    out.members_.emplace_back(std::move(name), std::string(*value));
  }
  r.leave();
  if (auto s = r.end_map(); !s) return fail(s.error());
  if (auto s = r.end(); !s) return fail(s.error());
  return out;
}

const std::string* CallArgs::find(std::string_view key) const {
  for (const auto& [k, v] : members_)
    if (k == key) return &v;
  return nullptr;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandTable::insert(Entry entry) {
  std::string name = entry.name;
  if (!entries_.emplace(name, std::move(entry)).second) throw std::logic_error("command registered twice: " + name);
}

}  // namespace vm::desktop
