#pragma once
// A JSON value of any shape, for what has no record: the arguments object of a command, the
// contents of a key-value store file. Objects keep their keys in the order read; a key given
// twice keeps its first place and its last value.
//
// `from_value` reads a record (or any declared type) out of a Value, `to_value` makes one;
// errors of `from_value` carry no position, since there is no text to point into.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/json/codec.h"

namespace vm::json {

class Value;

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  Value(Number v) : data_(v) {}
  Value(std::int64_t v) : data_(v < 0 ? Number::neg(v) : Number::pos(static_cast<std::uint64_t>(v))) {}
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::uint64_t v) : data_(Number::pos(v)) {}
  Value(double v) : data_(Number::flt(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Array v);
  Value(Object v);

  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return std::holds_alternative<Number>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  // Each of these requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value under `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  // Sets `key` of an object (a null value becomes an empty object first), keeping the place
  // of a key that is already there. Requires an object or null.
  void set(std::string_view key, Value v);

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined once Member is complete, which some standard libraries need for vector<Member>.
inline Value::Value(Array v) : data_(std::move(v)) {}
inline Value::Value(Object v) : data_(std::move(v)) {}
inline bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

template <>
struct Codec<Value> {
  static Result<Value> read(Reader& r);
  static void write(Writer& w, const Value& v);
};

// A declared type out of a Value, by the same rules as out of its JSON text.
template <Encodable T>
Result<T> from_value(const Value& value) {
  auto v = from_parsed_json_text<T>(to_json(value));
  if (!v) return std::unexpected(v.error().without_position());
  return v;
}

// The Value a declared type is written as.
template <Encodable T>
Value to_value(const T& value) {
  return *from_json_text<Value>(to_json(value));
}

}  // namespace vm::json
