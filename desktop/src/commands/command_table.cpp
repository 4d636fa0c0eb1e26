/*
 * Holds the parts of the command table that need no template: turning rejections to and from JSON,
 * and looking up, listing and inserting entries. Both kinds of rejection travel in the same JSON
 * field, and the two readers tell them apart by shape.
 */
#include "commands/command_table.h"

namespace vm::desktop {

InvokeOutcome InvokeOutcome::rejection_text(std::string_view text) { return {false, json::to_json(std::string(text))}; }

// A rejection that is a {code, message} object does not parse as a string and gives nullopt.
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
  // The code is matched by building a candidate of each kind and comparing what it reports; an
  // unlisted code gives nullopt.
  for (auto kind : {CommandError::Kind::NotFound, CommandError::Kind::Unauthorized, CommandError::Kind::Validation,
                    CommandError::Kind::Internal}) {
    CommandError candidate(kind, e->message);
    if (candidate.code() == e->code) return candidate;
  }
  return std::nullopt;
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
  // Copied first because the entry is moved into the map, while the name is still needed for the
  // key and the error text.
  std::string name = entry.name;
  if (!entries_.emplace(name, std::move(entry)).second) throw std::logic_error("command registered twice: " + name);
}

}  // namespace vm::desktop
