/*
 * Parses a store's text as JSON and moves the object's members out, refusing an array or scalar at
 * the top level.
 */
#include "shell/store_text.h"

namespace vm::desktop {

std::expected<json::Value::Object, std::string> read_store_text(std::string_view text) {
  auto value = json::from_json_text<json::Value>(text);
  if (!value) return std::unexpected(value.error().to_string());
  if (!value->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(value->as_object());
}

}  // namespace vm::desktop
