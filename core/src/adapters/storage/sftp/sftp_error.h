#pragma once
// How SFTP failures are told apart: the SSH and SFTP libraries report them in words, so the
// storage errors are chosen by the phrases in the lower-cased display text.
#include <string_view>

#include "adapters/storage/sftp/sftp_session.h"
#include "base/storage_error.h"

namespace vm {

// Failure texts the window's storage form tells apart by their words: each is written here
// once, and the form's tests read the same words from the shared fixture of page texts.
inline constexpr std::string_view kSftpUnreachableText = "SFTP server not reachable";
inline constexpr std::string_view kSftpUnknownServerKeyText = "Unknown server key";
inline constexpr std::string_view kSftpConnectionTimedOutText = "SFTP connection timed out";
inline constexpr std::string_view kSftpAuthTimedOutText = "SFTP authentication timed out";
inline constexpr std::string_view kSftpAuthFailedText = "SFTP authentication failed";
inline constexpr std::string_view kSftpKeyUnreadableText = "SFTP private key could not be read";
inline constexpr std::string_view kSftpCreateDirectoryText = "failed to create SFTP directory";
inline constexpr std::string_view kSftpOpenForWritingText = "failed to open SFTP file for writing";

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
