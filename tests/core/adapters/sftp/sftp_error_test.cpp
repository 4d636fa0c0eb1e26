/*
 * Checks how error texts are sorted into not found and already exists by the phrases they contain,
 * whatever the case of their ASCII letters.
 */
#include "adapters/sftp/sftp_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

TEST(SftpError, MessageClassifiers) {
  struct Case {
    std::string text;
    bool not_found;
    bool exists;
  };
  // The phrases need their spaces: NotFound and FileAlreadyExists match neither classifier.
  std::vector<Case> cases = {
      {"SFTP error: NO SUCH FILE", true, false},
      {"NotFound", false, false},
      {"path does not exist", true, false},
      {"No Such Path here", true, false},
      {"object not found", true, false},
      {"File Exists", false, true},
      {"directory ALREADY EXISTS", false, true},
      {"FileAlreadyExists", false, false},
      {"NO SUCH F\xC4\xB0LE", false, false},  // dotted capital I lower-cases to i + combining dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_found_message(c.text), c.not_found) << c.text;
    EXPECT_EQ(is_already_exists_message(c.text), c.exists) << c.text;
  }
  // A StorageError can be passed as well as plain text.
  EXPECT_TRUE(is_not_found_message(StorageError::internal("no such file")));
}

}  // namespace
}  // namespace vm
