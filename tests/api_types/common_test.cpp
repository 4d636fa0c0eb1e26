// The service's error bodies.
#include "api_types/common.h"

#include <gtest/gtest.h>

#include "record_examples.h"

namespace vm::api {
namespace {

// An error body is a tag under "type" with its details under "data". The two keys may come in
// either order, and a two-element array is accepted as well.
TEST(Records, ApiErrorBodies) {
  auto error = [](std::string_view text) { return json::from_json_bytes<ApiError>(text); };
  auto validation = error(R"({"data": {"message": "m"}, "type": "Validation"})");
  ASSERT_TRUE(validation);
  // The aggregate lists kind, resource and message. A validation error fills only the message, so
  // the resource must stay empty.
  EXPECT_EQ(*validation, (ApiError{ApiError::Kind::Validation, "", "m"}));
  EXPECT_EQ(*error(R"({"type": "Validation", "data": {"message": "m"}})"), *validation);
  // Internal carries no details, so "data" may be missing; unknown keys such as "code" are
  // skipped.
  EXPECT_EQ(error(R"({"code": 500, "type": "Internal", "extra": [1, 2]})")->kind, ApiError::Kind::Internal);
  EXPECT_EQ(*error(R"(["NotFound", {"resource": "file", "x": {}}])"), (ApiError{ApiError::Kind::NotFound, "file", ""}));
  // Variants without details accept a missing or null "data" but refuse an empty object, whereas
  // NotFound needs a map with its resource. Tags are case-sensitive, and a repeated key is an
  // error even when both values are equal or null. Empty input is reported as an unexpected end,
  // not as a missing field.
  examples({
      {as<ApiError>(), R"({"type": "Unauthorized"})", "ok"},
      {as<ApiError>(), R"({"type": "Unauthorized", "data": null})", "ok"},
      {as<ApiError>(), R"({"type": "Unauthorized", "data": {}})",
       "invalid type: map, expected unit variant ApiError::Unauthorized"},
      {as<ApiError>(), R"({"type": "NotFound", "data": {}})", "missing field `resource`"},
      {as<ApiError>(), R"({"type": "NotFound", "data": {"resource": "a", "resource": "b"}})",
       "duplicate field `resource`"},
      {as<ApiError>(), R"({"type": "forbidden"})",
       "unknown variant `forbidden`, expected one of `NotFound`, `Unauthorized`, `Forbidden`, `Validation`, "
       "`Conflict`, `Internal`"},
      {as<ApiError>(), R"({"type": null})", "expected value"},
      {as<ApiError>(), R"({"type": "Forbidden", "type": "Forbidden"})", "duplicate field `type`"},
      {as<ApiError>(), R"({"type": "Internal", "data": null, "data": null})", "duplicate field `data`"},
      {as<ApiError>(), R"(["Conflict", {"message": "m"}])", "ok"},
      {as<ApiError>(), R"([])", "invalid length 0, expected adjacently tagged enum ApiError"},
      {as<ApiError>(), R"(["Forbidden", null, 1])", "trailing characters"},
      {as<ApiError>(), R"({"type": "Validation", "data": "m"})",
       "invalid type: string \"m\", expected struct variant ApiError::Validation"},
      {as<ApiError>(), "", "EOF while parsing a value"},
  });
}

}  // namespace
}  // namespace vm::api
