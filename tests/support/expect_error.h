/*
 * Checks that a storage error is of the internal kind and carries exactly the given message.
 */
#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "base/result.h"
#include "base/storage_error.h"

namespace vm::test {

inline void expect_internal(const StorageError& e, std::string_view message) {
  EXPECT_EQ(e.kind(), StorageError::Kind::Internal) << e.debug();
  EXPECT_EQ(e.message(), message);
}

template <class T>
void expect_internal(const StorageResult<T>& r, std::string_view message) {
  // ASSERT leaves this function when there is a value, so error() is not read then; the calling
  // test goes on.
  ASSERT_FALSE(r.has_value());
  expect_internal(r.error(), message);
}

}  // namespace vm::test
