#pragma once
// How SFTP failures are told apart: the SSH and SFTP libraries report them in words, so the
// storage errors are chosen by the phrases in the lower-cased display text.
#include <string_view>

#include "adapters/storage/sftp/sftp_session.h"
#include "base/storage_error.h"

namespace vm {

// The text contains "no such file", "not found", "no such path" or "does not exist".
bool is_not_found_message(std::string_view display_text);
// The text contains "already exists" or "file exists".
bool is_already_exists_message(std::string_view display_text);
bool is_not_found_message(const StorageError& error);
bool is_already_exists_message(const StorageError& error);

// NotFound or PermissionDenied by the failure's words, Network otherwise; the message is
// "{context}: {failure text}" and the failure is kept as the source.
StorageError map_sftp_error(const sftp::SftpFailure& failure, std::string_view context);

}  // namespace vm
