#pragma once
// How SFTP failures are told apart: the SSH and SFTP libraries report them in words, so the
// storage errors are chosen by the phrases in the lower-cased display text.
#include <string_view>

#include "base/storage_error.h"

namespace vm {

// The text contains "no such file", "not found", "no such path" or "does not exist".
bool is_not_found_message(std::string_view display_text);
// The text contains "already exists" or "file exists".
bool is_already_exists_message(std::string_view display_text);
bool is_not_found_message(const StorageError& error);
bool is_already_exists_message(const StorageError& error);

}  // namespace vm
