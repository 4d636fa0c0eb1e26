#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "base/storage_error.h"

namespace vm::test {

inline void expect_internal(const StorageError& e, std::string_view message) {
  EXPECT_EQ(e.kind(), StorageError::Kind::Internal) << e.debug();
  EXPECT_EQ(e.message(), message);
}

}  // namespace vm::test
