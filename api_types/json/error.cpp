/*
 * Builds the wording of the JSON errors. The helper functions return errors without a position,
 * which the reader adds later, and to_string appends the position once there is one.
 */
#include "api_types/json/error.h"

namespace vm::json {

std::string Error::to_string() const {
  if (!has_position()) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return Error("duplicate field `" + std::string(key) + "`"); }

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  // Three or more names share this form. For the name "Done" against the run statuses,
  // unknown_variant gives "unknown variant `Done`, expected one of `Running`, `Completed`,
  // `Failed`".
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return Error("unknown variant `" + std::string(name) + "`, expected " + expected_names(names));
}

}  // namespace vm::json
