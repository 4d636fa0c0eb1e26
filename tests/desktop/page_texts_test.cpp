// The native texts the window's pages tell apart by their words are the ones of the shared
// fixture (tests/fixtures/page_texts), which the page's tests read as well: a text changed
// on one side only fails here or there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "adapters/storage/sftp/sftp_connection.h"
#include "adapters/storage/sftp/sftp_error.h"
#include "api_types/json/value.h"
#include "base/storage_error.h"
#include "commands/storage_commands.h"

namespace vm::desktop {
namespace {

std::map<std::string, std::string> fixture_texts() {
  std::ifstream in(std::filesystem::path(VAULTMERE_SOURCE_DIR) / "tests/fixtures/page_texts/page_texts.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::from_json_text<json::Value>(text.str());
  if (!doc) ADD_FAILURE() << "page_texts.json: " << doc.error().to_string();
  std::map<std::string, std::string> out;
  if (!doc) return out;
  for (const auto& entry : doc->find("texts")->as_array()) {
    auto [_, fresh] = out.emplace(entry.find("name")->as_string(), entry.find("text")->as_string());
    EXPECT_TRUE(fresh) << "named twice: " << entry.find("name")->as_string();
  }
  return out;
}

TEST(PageTexts, NativeTextsAreTheFixturesWords) {
  // Built the way the native side builds them, so a changed separator shows too.
  const std::map<std::string, std::string> native = {
      {"sftp_unreachable", std::string(kSftpUnreachableText)},
      {"sftp_unknown_server_key",
       SftpHostKeyCheckError::transport(std::string(kSftpUnknownServerKeyText)).as_unreachable().message()},
      {"sftp_connection_timed_out", std::string(kSftpConnectionTimedOutText)},
      {"sftp_auth_timed_out", std::string(kSftpAuthTimedOutText)},
      {"sftp_auth_failed", std::string(kSftpAuthFailedText)},
      {"sftp_key_unreadable", std::string(kSftpKeyUnreadableText)},
      {"sftp_create_directory", std::string(kSftpCreateDirectoryText)},
      {"sftp_open_for_writing", std::string(kSftpOpenForWritingText)},
      {"directory_not_writable", std::string(kDirectoryNotWritableText)},
      {"auth_token_expired", std::string(kAuthTokenExpiredText)},
  };
  const auto fixture = fixture_texts();
  for (const auto& [name, text] : fixture) {
    auto it = native.find(name);
    if (it == native.end()) {
      ADD_FAILURE() << "the fixture names a text the native side does not write: " << name;
      continue;
    }
    EXPECT_EQ(it->second, text) << name;
  }
  for (const auto& [name, _] : native) EXPECT_TRUE(fixture.contains(name)) << "missing from the fixture: " << name;
}

// A failed job's phase carries the error's text form, which must still begin with the words.
TEST(PageTexts, AnExpiredSignInNamesItsStorageAfterTheWords) {
  const auto fixture = fixture_texts();
  auto id = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();
  EXPECT_EQ(StorageError::auth_token_expired(id).to_string(),
            fixture.at("auth_token_expired") + " 0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b");
}

}  // namespace
}  // namespace vm::desktop
