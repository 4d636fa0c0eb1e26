/*
 * Pins the display text of each error kind listed here and the conversion of a system error code
 * into an internal error that keeps its cause.
 */
#include "base/storage_error.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(StorageError, DisplayTextsPerVariant) {
  struct Case {
    StorageError error;
    std::string text;
  };
  // Parsed from upper case on purpose: the expired-token text must show the id in lower case.
  auto id = Uuid::parse_hyphenated("0190A7B2-3C4D-7E8F-9A0B-1C2D3E4F5A6B").value();
  // The internal case carries a cause reading "hidden", which must not appear in the displayed
  // text.
  std::vector<Case> cases = {
      {StorageError::not_found("x"), "Not found: x"},
      {StorageError::permission_denied("x"), "Permission denied: x"},
      {StorageError::network("x"), "Network error: x"},
      {StorageError::validation("x"), "Validation error: x"},
      {StorageError::internal("x", make_cause("Io", "hidden")), "Internal error: x"},
      {StorageError::auth_token_expired(id), "Auth token expired for storage 0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageError, IoErrorsKeepTheirSource) {
  auto io = storage_error_from_display(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), StorageError::Kind::Internal);
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  ASSERT_TRUE(io.source());
}

}  // namespace
}  // namespace vm
