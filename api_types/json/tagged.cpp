/*
 * Reading steps shared by the enum codecs, kept out of the templates because they need only names
 * and keys, not the enum's type. Each looks at the next byte after whitespace to pick a form,
 * consumes what it accepts, and returns a failure as an error value. Variant names come back as
 * positions in the caller's list, which the caller turns into a case.
 */
#include "api_types/json/tagged.h"

namespace vm::json::detail {

Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c != '"') return std::unexpected(r.peek_invalid_type("variant identifier"));
  r.eat();
  auto s = r.parse_str();
  if (!s) return std::unexpected(std::move(s.error()));
  // The position counts second names too: with names "ObjectStore", "S3" for one case, "S3" gives
  // 1, which TaggedDef maps through case_of to case 0.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *s) return i;
  return std::unexpected(r.fix(unknown_variant(*s, names)));
}

Result<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names) {
  int c = r.skip_ws();
  // The quote is only peeked at here, since read_variant_name expects to eat it itself.
  if (c == '"') return read_variant_name(r, names);
  if (c == '{') {
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.eat();
    auto idx = read_variant_name(r, names);
    if (!idx) return idx;
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (auto s = read_unit(r); !s) return std::unexpected(std::move(s.error()));
    r.leave();
    if (auto s = end_enum_object(r); !s) return std::unexpected(std::move(s.error()));
    return idx;
  }
  if (c >= 0) return std::unexpected(r.peek_error("expected value"));
  return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
}

Status read_unit(Reader& r) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c != 'n') return std::unexpected(r.peek_invalid_type("unit"));
  r.eat();
  // The "n" is already eaten, so only the rest of "null" is left to match.
  return r.parse_ident("ull");
}

Status end_enum_object(Reader& r) {
  int c = r.skip_ws();
  if (c == '}') {
    r.eat();
    return {};
  }
  // Positioned at the last byte read, not at the one that does not belong.
  if (c >= 0) return std::unexpected(r.error("expected value"));
  return std::unexpected(r.error("EOF while parsing an object"));
}

Status read_null_data(Reader& r, std::string_view expected) {
  int c = r.skip_ws();
  if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  if (c == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  if (c != '[' && c != '{') return std::unexpected(r.peek_invalid_type(expected));
  // A container is refused as soon as it is opened; where it then closes, if at once, is
  // where the error stands.
  if (auto s = r.enter(); !s) return s;
  r.eat();
  Error err = invalid_type(c == '[' ? "sequence" : "map", expected);
  r.leave();
  (void)(c == '[' ? r.end_seq() : r.end_map());
  return std::unexpected(r.fix(std::move(err)));
}

// On Tag or Content the reader stands before the colon, which the caller must parse. The caller
// keeps `first` across calls on one object, so that next_key knows whether a member came before.
Result<KeyClass> next_tag_or_content(Reader& r, bool& first, std::string_view tag, std::string_view content) {
  while (true) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return KeyClass::End;
    if (**key == tag) return KeyClass::Tag;
    if (**key == content) return KeyClass::Content;
    if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
    if (auto s = r.ignore_value(); !s) return std::unexpected(std::move(s.error()));
  }
}

}  // namespace vm::json::detail
