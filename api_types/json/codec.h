#pragma once
// How each kind of value is read and written (`Codec<T>`), and the entry points that read a
// whole text or write a value.
//
//   auto reply = vm::json::from_json_bytes<vm::api::LoginResponse>(body);   // Result<T>
//   std::string body = vm::json::to_json(request);
//
// Text, booleans, integers of every width (the C++ type is the width: std::uint32_t reads
// as "u32"), identifiers (vm::Uuid), date-times (vm::DateTime), secrets (vm::SecretText),
// std::optional (null or a missing key is absent) and std::vector (a JSON array; a
// std::vector<std::uint8_t> is a byte string, [12,0,255]) are built in. Records and enums
// declare theirs once, next to the type (record.h, tagged.h).
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api_types/date_time.h"
#include "api_types/json/error.h"
#include "api_types/json/reader.h"
#include "api_types/json/writer.h"
#include "api_types/secret_text.h"
#include "api_types/uuid.h"

namespace vm::json {

template <class T>
struct Codec;

// Found by argument-dependent lookup next to each declared record or enum; this deleted
// overload only gives unqualified lookup something to find.
void json_codec() = delete;

template <class T>
concept Declared = requires {
  json_codec(std::type_identity<T>{});
};

// Likewise for the compiled codecs that VM_JSON_COMPILED declares.
void json_read() = delete;
void json_write() = delete;

// A declared record or enum whose reading and writing are compiled once, in the translation
// unit of its family (VM_JSON_COMPILE); everyone else calls them instead of instantiating
// the table's routines again.
template <class T>
concept Compiled = requires(Reader& r, Writer& w, const T& v) {
  { json_read(std::type_identity<T>{}, r) } -> std::same_as<Result<T>>;
  json_write(std::type_identity<T>{}, w, v);
};

template <class T>
concept Encodable = requires(Reader& r, Writer& w, const T& v) {
  { Codec<T>::read(r) } -> std::same_as<Result<T>>;
  Codec<T>::write(w, v);
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <Integer T>
constexpr std::string_view width_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

namespace detail {

// A JSON string (escapes resolved); anything else is the invalid-type error naming
// `expected`.
Result<std::string_view> read_string_value(Reader& r, std::string_view expected);
Result<bool> read_bool(Reader& r);
// An integer of the range [min, max] named `width` in messages: a fraction or an exponent
// is the invalid-type error, a whole number outside the range the invalid-value error.
Result<std::uint64_t> read_unsigned(Reader& r, std::uint64_t max, std::string_view width);
Result<std::int64_t> read_signed(Reader& r, std::int64_t min, std::int64_t max, std::string_view width);

}  // namespace detail

// Records and enums: the table their declaration returns does the work.
// The table of a declared record or enum.
template <class T>
inline constexpr auto codec_def = json_codec(std::type_identity<T>{});

// A compiled type's table is not looked at here: building it is what the compiled functions
// spare their callers.
template <class T>
requires Compiled<T> || Declared<T>
struct Codec<T> {
  static Result<T> read(Reader& r) {
    if constexpr (Compiled<T>)
      return json_read(std::type_identity<T>{}, r);
    else
      return codec_def<T>.read(r);
  }
  static void write(Writer& w, const T& v) {
    if constexpr (Compiled<T>)
      json_write(std::type_identity<T>{}, w, v);
    else
      codec_def<T>.write(w, v);
  }
};

template <Integer T>
struct Codec<T> {
  static Result<T> read(Reader& r) {
    if constexpr (std::is_signed_v<T>) {
      auto v = detail::read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), width_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    } else {
      auto v = detail::read_unsigned(r, std::numeric_limits<T>::max(), width_name<T>());
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<T>(*v);
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.int_value(v);
    else
      w.uint_value(v);
  }
};

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return detail::read_bool(r); }
  static void write(Writer& w, bool v) { w.bool_value(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) {
    auto s = detail::read_string_value(r, "a string");
    if (!s) return std::unexpected(std::move(s.error()));
    return std::string(*s);
  }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
};

template <>
struct Codec<SecretText> {
  static Result<SecretText> read(Reader& r) {
    auto s = detail::read_string_value(r, "a string");
    if (!s) return std::unexpected(std::move(s.error()));
    return SecretText(*s);
  }
  static void write(Writer& w, const SecretText& v) { w.string_value(v.view()); }
};

template <>
struct Codec<Uuid> {
  static Result<Uuid> read(Reader& r);
  static void write(Writer& w, const Uuid& v) {
    auto text = v.text();
    w.string_value(std::string_view(text.data(), text.size()));
  }
};

template <>
struct Codec<DateTime> {
  static Result<DateTime> read(Reader& r);
  static void write(Writer& w, const DateTime& v) { w.string_value(v.to_rfc3339()); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    if (r.skip_ws() == 'n') {
      r.eat();
      if (auto s = r.parse_ident("ull"); !s) return std::unexpected(std::move(s.error()));
      return std::optional<T>();
    }
    auto v = Codec<T>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null_value();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) {
    int c = r.skip_ws();
    if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
    if (c != '[') return std::unexpected(r.peek_invalid_type("a sequence"));
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.eat();
    std::vector<T> out;
    if constexpr (std::is_same_v<T, std::uint8_t>) out.reserve(64);  // a nonce, a digest, a name
    Status ret = read_elements(r, out);
    r.leave();
    Status end = r.end_seq();
    if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }

 private:
  static Status read_elements(Reader& r, std::vector<T>& out) {
    bool first = true;
    while (true) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto e = Codec<T>::read(r);
      if (!e) return std::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
  }
};

// ---- whole texts

namespace detail {

template <class T>
Result<T> read_whole(std::string_view input, bool parsed_value = false) {
  Reader r(input);
  if (parsed_value) r.read_as_parsed_value();
  auto v = Codec<T>::read(r);
  if (!v) return std::unexpected(r.fix(std::move(v.error())));
  if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
  return v;
}

}  // namespace detail

// One whole value from a reply body as it arrived; every string read must be valid UTF-8
// ("invalid unicode code point"). Only white space may follow the value.
template <Encodable T>
Result<T> from_json_bytes(std::string_view bytes) {
  return detail::read_whole<T>(bytes);
}
template <Encodable T>
Result<T> from_json_bytes(std::span<const std::uint8_t> bytes) {
  return detail::read_whole<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// One whole value from text. The same rules as for bytes: text that is not valid UTF-8
// fails in the same way rather than being trusted.
template <Encodable T>
Result<T> from_json_text(std::string_view text) {
  return detail::read_whole<T>(text);
}
// One whole value from the text of a value already parsed (a command's argument, a Value
// written out): the rules of a text, with the wording of a parsed value where they differ
// (a record's array form with too many values, see Reader::end_fields).
template <Encodable T>
Result<T> from_parsed_json_text(std::string_view text) {
  return detail::read_whole<T>(text, true);
}

// The value as compact JSON.
template <Encodable T>
std::string to_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace vm::json

// Each of the listed records or enums (declared already, in this namespace) is read and
// written by functions compiled once: name the list in the header, after the declarations,
//
//   #define VM_API_AUTH_CODECS LoginRequest, LoginResponse
//   VM_JSON_COMPILED(VM_API_AUTH_CODECS)
//
// and compile it in one source file, in the same namespace: VM_JSON_COMPILE(VM_API_AUTH_CODECS).
#define VM_JSON_COMPILED(...) VM_JSON_FOR_EACH(VM_JSON_COMPILED_ONE, __VA_ARGS__)
#define VM_JSON_COMPILE(...) VM_JSON_FOR_EACH(VM_JSON_COMPILE_ONE, __VA_ARGS__)

#define VM_JSON_COMPILED_ONE(Type)                                                   \
  ::vm::json::Result<Type> json_read(std::type_identity<Type>, ::vm::json::Reader&); \
  void json_write(std::type_identity<Type>, ::vm::json::Writer&, const Type&);
#define VM_JSON_COMPILE_ONE(Type)                                                       \
  ::vm::json::Result<Type> json_read(std::type_identity<Type>, ::vm::json::Reader& r) { \
    return ::vm::json::codec_def<Type>.read(r);                                         \
  }                                                                                     \
  void json_write(std::type_identity<Type>, ::vm::json::Writer& w, const Type& v) {     \
    ::vm::json::codec_def<Type>.write(w, v);                                            \
  }

// VM_JSON_FOR_EACH(m, a, b, c) is m(a) m(b) m(c), for up to 256 arguments.
#define VM_JSON_FOR_EACH(macro, ...) __VA_OPT__(VM_JSON_EXPAND(VM_JSON_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define VM_JSON_FOR_EACH_STEP(macro, first, ...) \
  macro(first) __VA_OPT__(VM_JSON_FOR_EACH_AGAIN VM_JSON_PARENS(macro, __VA_ARGS__))
#define VM_JSON_FOR_EACH_AGAIN() VM_JSON_FOR_EACH_STEP
#define VM_JSON_PARENS ()
#define VM_JSON_EXPAND(...) VM_JSON_EXPAND4(VM_JSON_EXPAND4(VM_JSON_EXPAND4(VM_JSON_EXPAND4(__VA_ARGS__))))
#define VM_JSON_EXPAND4(...) VM_JSON_EXPAND3(VM_JSON_EXPAND3(VM_JSON_EXPAND3(VM_JSON_EXPAND3(__VA_ARGS__))))
#define VM_JSON_EXPAND3(...) VM_JSON_EXPAND2(VM_JSON_EXPAND2(VM_JSON_EXPAND2(VM_JSON_EXPAND2(__VA_ARGS__))))
#define VM_JSON_EXPAND2(...) VM_JSON_EXPAND1(VM_JSON_EXPAND1(VM_JSON_EXPAND1(VM_JSON_EXPAND1(__VA_ARGS__))))
#define VM_JSON_EXPAND1(...) __VA_ARGS__
