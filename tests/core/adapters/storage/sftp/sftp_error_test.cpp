/*
 * Checks how the SFTP adapter turns a server's words and failures into storage errors. One table
 * feeds plain message texts to the two classifiers, and the other feeds whole failures with a
 * context string to the mapping, then checks the kind, the joined message and the wrapped source.
 */
#include "adapters/storage/sftp/sftp_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vm {
namespace {

using Kind = StorageError::Kind;

TEST(SftpError, MessageClassifiers) {
  struct Case {
    std::string text;
    bool not_found;
    bool exists;
  };
  // Whole phrases are matched without regard to ASCII case, so "NotFound" and "FileAlreadyExists",
  // which lack the spaces, match neither classifier.
  std::vector<Case> cases = {
      {"SFTP error: NO SUCH FILE", true, false}, {"NotFound", false, false},
      {"path does not exist", true, false},      {"No Such Path here", true, false},
      {"object not found", true, false},         {"File Exists", false, true},
      {"directory ALREADY EXISTS", false, true}, {"FileAlreadyExists", false, false},
      {"NO SUCH F\xC4\xB0LE", false, false},  // dotted capital I lower-cases to i + combining dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_found_message(c.text), c.not_found) << c.text;
    EXPECT_EQ(is_already_exists_message(c.text), c.exists) << c.text;
  }
  EXPECT_TRUE(is_not_found_message(StorageError::internal("no such file")));
}

TEST(SftpErrorMapping, KindFollowsTheFailureWords) {
  using sftp::SftpFailure;
  struct Case {
    SftpFailure failure;
    std::string context;
    Kind kind;
    std::string message;
  };
  // The kind follows the failure and not the context: a timeout under "SFTP object not found"
  // stays Network. Words in the server's text also outrank the status: code 3 with "path not
  // found" gives NotFound, and code 4 with "ACCESS DENIED" gives PermissionDenied.
  const Case cases[] = {
      {SftpFailure::status(2, "no such file"), "SFTP object not found", Kind::NotFound,
       "SFTP object not found: No such file: no such file"},
      {SftpFailure::status(3, "denied"), "failed to delete SFTP object", Kind::PermissionDenied,
       "failed to delete SFTP object: Permission denied: denied"},
      {SftpFailure::timeout(), "SFTP object not found", Kind::Network, "SFTP object not found: Timeout"},
      {SftpFailure::status(4, "ACCESS DENIED by policy"), "c", Kind::PermissionDenied,
       "c: Failure: ACCESS DENIED by policy"},
      {SftpFailure::status(3, "path not found"), "c", Kind::NotFound, "c: Permission denied: path not found"},
      {SftpFailure::status(4, "disk full"), "c", Kind::Network, "c: Failure: disk full"},
      {SftpFailure::io("connection reset"), "c", Kind::Network, "c: I/O: connection reset"},
      {SftpFailure::limit("handle limit reached"), "c", Kind::Network, "c: Limit exceeded: handle limit reached"},
      {SftpFailure::unexpected_packet(), "c", Kind::Network, "c: Unexpected packet"},
  };
  for (const auto& c : cases) {
    StorageError e = map_sftp_error(c.failure, c.context);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    // Must stop the test on null, because the next line dereferences the source.
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display(), c.failure.text());
  }
}

}  // namespace
}  // namespace vm
