#pragma once
// Records: a struct declared once as a table of its fields, read and written by one generic
// routine. Declare the table next to the struct, in the struct's namespace:
//
//   struct LoginRequest {
//     std::string email;
//     SecretText password;
//     bool operator==(const LoginRequest&) const = default;
//   };
//   VM_JSON_RECORD(LoginRequest, field("email", &Self::email), field("password", &Self::password))
//
// The order of the table is the declared order: the writer emits the keys in it, the array
// form of the record holds the values in it, and a missing-field error names the first
// missing key in it. A field's presence:
//   field(key, &Self::m)               required; an std::optional member is optional instead
//                                      (null or a missing key is absent; written as null)
//   with_default(key, &Self::m)        a missing key, or a missing trailing element of the
//                                      array form, keeps the value the struct initialises
//                                      the member with; null is read by the member's codec
//   omitted_when_absent(key, &Self::m) an optional with a default that the writer leaves out
//                                      while it is absent
//
// Reading follows the record rules: "{" starts the object form (keys in any order, unknown
// keys skipped with their values, a known key twice "duplicate field", a missing required key
// "missing field"), "[" the array form (values in declared order; too few "invalid length",
// too many "trailing characters", or out of a parsed value "invalid length {n}, expected
// fewer elements in array"); any other value is "invalid type: ..., expected struct Name".
// Nothing of a record that fails survives.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api_types/json/codec.h"

namespace vm::json {

enum class Presence : unsigned char { Required, Optional, Defaulted, Omitted };

template <class C, class M>
struct Field {
  using Type = M;
  std::string_view key;
  M C::*member;
  Presence presence;
};

// What an error calls a record: "struct BackupConfig", "struct variant SftpAuthConfig::Password".
struct Label {
  std::string_view kind;
  std::string_view type;
  std::string_view variant = {};

  std::string expecting() const {
    std::string s = std::string(kind) + " " + std::string(type);
    if (!variant.empty()) s += "::" + std::string(variant);
    return s;
  }
  std::string with_count(std::size_t n) const {
    return expecting() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  }
};

namespace detail {

template <class T, class C, class M>
Status read_member(Reader& r, T& out, const Field<C, M>& f) {
  auto v = Codec<M>::read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  out.*(f.member) = std::move(*v);
  return {};
}

template <class Tuple, std::size_t... I>
std::size_t field_index(const Tuple& fields, std::string_view key, std::index_sequence<I...>) {
  std::size_t idx = sizeof...(I);
  (void)((std::get<I>(fields).key == key ? (idx = I, true) : false) || ...);
  return idx;
}

template <class T, class Tuple, std::size_t... I>
Status read_member_at(Reader& r, T& out, const Tuple& fields, std::size_t idx, std::index_sequence<I...>) {
  Status st;
  (void)((idx == I ? (st = read_member(r, out, std::get<I>(fields)), true) : false) || ...);
  return st;
}

template <class T, class... F>
Status visit_map(Reader& r, T& out, const std::tuple<F...>& fields) {
  constexpr std::size_t n = sizeof...(F);
  using Seq = std::index_sequence_for<F...>;
  std::array<bool, n> seen{};
  bool first = true;
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t idx = field_index(fields, **key, Seq{});
    if (idx < n && seen[idx]) return std::unexpected(duplicate_field(**key));
    if (auto s = r.parse_colon(); !s) return s;
    if (idx == n) {
      if (auto s = r.ignore_value(); !s) return s;
      continue;
    }
    if (auto s = read_member_at(r, out, fields, idx, Seq{}); !s) return s;
    seen[idx] = true;
  }
  Status st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && std::get<I>(fields).presence == Presence::Required
                ? (st = std::unexpected(missing_field(std::get<I>(fields).key)), true)
                : false) ||
           ...);
  }
  (Seq{});
  return st;
}

template <class T, class... F>
Status visit_seq(Reader& r, T& out, const std::tuple<F...>& fields, const Label& label) {
  bool first = true;
  Status st;
  auto element = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& f = std::get<I>(fields);
    auto more = r.next_element(first);
    if (!more) {
      st = std::unexpected(std::move(more.error()));
      return false;
    }
    if (!*more) {
      if (f.presence == Presence::Defaulted || f.presence == Presence::Omitted) return true;
      st = std::unexpected(invalid_length(I, label.with_count(sizeof...(F))));
      return false;
    }
    st = read_member(r, out, f);
    return st.has_value();
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (void)(element(std::integral_constant<std::size_t, I>{}) && ...); }
  (std::index_sequence_for<F...>{});
  return st;
}

// One record at the reader, into `out`. `allow_array` is false where only the object form
// may stand (the data of a struct variant of an adjacently tagged enum).
template <class T, class... F>
Status read_fields(Reader& r, T& out, const std::tuple<F...>& fields, const Label& label, bool allow_array) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c != '{' && c != '[') return std::unexpected(r.peek_invalid_type(label.expecting()));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  Status ret;
  if (c == '{')
    ret = visit_map(r, out, fields);
  else if (allow_array)
    ret = visit_seq(r, out, fields, label);
  else
    ret = std::unexpected(invalid_type("sequence", label.expecting()));
  r.leave();
  // The closing bracket is tried also after a failure: where reading stopped is the position.
  Status end = c == '{' ? r.end_map() : r.end_fields(sizeof...(F));
  if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
  return end;
}

template <class T, class C, class M>
void write_member(Writer& w, const T& v, const Field<C, M>& f) {
  const M& value = v.*(f.member);
  if constexpr (is_optional_v<M>) {
    if (f.presence == Presence::Omitted && !value) return;
  }
  w.key(f.key);
  Codec<M>::write(w, value);
}

// The members alone, for a caller that has opened the object (an internally tagged enum).
template <class T, class... F>
void write_members(Writer& w, const T& v, const std::tuple<F...>& fields) {
  std::apply([&](const auto&... f) { (write_member(w, v, f), ...); }, fields);
}

template <class T, class... F>
void write_fields(Writer& w, const T& v, const std::tuple<F...>& fields) {
  w.begin_object();
  write_members(w, v, fields);
  w.end_object();
}

}  // namespace detail

template <class T, class... F>
struct RecordDef {
  std::string_view name;
  std::tuple<F...> fields;

  Result<T> read(Reader& r) const {
    T out{};
    if (auto s = detail::read_fields(r, out, fields, Label{"struct", name}, true); !s)
      return std::unexpected(std::move(s.error()));
    return out;
  }
  void write(Writer& w, const T& v) const { detail::write_fields(w, v, fields); }
};

namespace decl {

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member, is_optional_v<M> ? Presence::Optional : Presence::Required};
}
template <class C, class M>
constexpr Field<C, M> with_default(std::string_view key, M C::*member) {
  return {key, member, Presence::Defaulted};
}
template <class C, class M>
requires is_optional_v<M>
constexpr Field<C, M> omitted_when_absent(std::string_view key, M C::*member) {
  return {key, member, Presence::Omitted};
}

template <class T, class... F>
constexpr RecordDef<T, F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

// A record of its own name with the fields of another (T derives from U): the replies that
// carry a device under their own names share DeviceSummary's table this way.
template <class T, class U, class... F, class... G>
requires std::is_base_of_v<U, T>
constexpr RecordDef<T, F..., G...> record_like(std::string_view name, const RecordDef<U, F...>& base, G... more) {
  return {name, std::tuple_cat(base.fields, std::tuple<G...>(more...))};
}

}  // namespace decl

}  // namespace vm::json

// Declares the table of a record; `Self` names the record inside it. The table is a template
// so that it is built only where the record is read or written, not wherever the header is.
#define VM_JSON_RECORD(Type, ...)                          \
  template <class Self = Type>                             \
  constexpr auto json_codec(std::type_identity<Type>) {    \
    using namespace ::vm::json::decl;                      \
    return record<Self>(#Type __VA_OPT__(, ) __VA_ARGS__); \
  }

// A record whose table is another record's (Type derives from Base), plus further fields.
#define VM_JSON_RECORD_LIKE(Type, Base, ...)                                                            \
  template <class Self = Type>                                                                          \
  constexpr auto json_codec(std::type_identity<Type>) {                                                 \
    using namespace ::vm::json::decl;                                                                   \
    return record_like<Self>(#Type, json_codec(std::type_identity<Base>{}) __VA_OPT__(, ) __VA_ARGS__); \
  }
