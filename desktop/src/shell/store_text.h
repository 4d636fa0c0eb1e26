#pragma once
// The content of a key-value store's file: one JSON object, its members the store's keys.
#include <expected>
#include <string>
#include <string_view>

#include "api_types/json/json.h"

namespace vm::desktop {

// The members, or what is wrong with the text (the codec's text, or "not a JSON object").
std::expected<json::Value::Object, std::string> read_store_text(std::string_view text);

}  // namespace vm::desktop
