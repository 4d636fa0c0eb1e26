/*
 * Checks that JSON failures become internal storage errors: a fixed prefix goes before the
 * original text, which also stays reachable as the source.
 */
#include "domain/json_error.h"

#include <gtest/gtest.h>

#include "api_types/auth.h"
#include "api_types/json/json.h"

namespace vm {
namespace {

TEST(JsonError, CodecErrorsConvertWithTheirPosition) {
  // The missing field is noticed when the object closes, so the position is that of the brace in
  // column 2.
  auto read = json::from_json_text<api::Tokens>("{}");
  ASSERT_FALSE(read);
  auto e = storage_error_from_json(read.error());
  EXPECT_EQ(e.to_string(), "Internal error: JSON serialization error: missing field `access_token` at line 1 column 2");
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source()->display(), "missing field `access_token` at line 1 column 2");
}

TEST(JsonError, ConversionsKeepTheirSource) {
  auto json = storage_error_from_json(make_cause("Json", "EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(json.to_string(), "Internal error: JSON serialization error: EOF while parsing a value at line 1 column 0");
  ASSERT_TRUE(json.source());
}

}  // namespace
}  // namespace vm
