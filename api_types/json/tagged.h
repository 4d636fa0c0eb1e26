#pragma once
// Enums, declared once as the list of their variant names in declared order.
//
// Unit enums (an `enum class` whose enumerators are 0, 1, 2, ... in declared order) travel as
// the variant's name; reading also takes the one-key object {"Name": null}:
//
//   enum class RemoteStorageStatus { Active, AuthTokenExpired };
//   VM_JSON_ENUM(RemoteStorageStatus, "Active", "AuthTokenExpired")
//
// Enums with content are structs in one of two shapes, the i-th case standing for the i-th
// variant:
//   - a `kind` member (an enum class 0, 1, 2, ...) beside the members that hold the content;
//   - a `value` member that is a std::variant, whose i-th alternative is the i-th content;
//   - neither, for an enum of one variant.
// Cases: unit("Name"); newtype<&Self::member>("Name") (the content is that member) or
// newtype("Name") (the content is the variant's alternative); struct_variant("Name",
// field(...), ...) (the content is an object of fields of the struct). A case may carry a
// second name that reading also accepts: newtype<&Self::m>("ObjectStore", "S3").
//
//   VM_JSON_EXTERNALLY_TAGGED(CleanupType, unit("NoCleanup"), newtype<&Self::days>("DaysAfterLastBackup"))
//   VM_JSON_ADJACENTLY_TAGGED(ApiError, "type", "data", struct_variant("NotFound", field(...)), unit(...))
//
// Externally tagged: a unit variant as its name, any other as {"Name": content}. Adjacently
// tagged: {"tag": "Name", "content": content}, also as the array [name, content], with the
// content allowed before the tag. Internally tagged: {"tag": "Name", field: value, ...}, the
// tag anywhere among the fields of a struct variant (or of the record a newtype variant
// holds); only the object form is read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "api_types/json/codec.h"
#include "api_types/json/record.h"

namespace vm::json {

namespace detail {

// A JSON string naming one of `names`; gives its position. Another string is the
// unknown-variant error, another value the invalid-type error expecting "variant identifier".
Result<std::size_t> read_variant_name(Reader& r, std::span<const std::string_view> names);
// A unit variant: its name as a string, or the one-key object {"Name": null}.
Result<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> names);
// The null content of a unit variant in the one-key object form ("expected unit" otherwise).
Status read_unit(Reader& r);
// After the content of a one-key enum object: only "}" may follow.
Status end_enum_object(Reader& r);
// A value that must be null, read like a value of any kind so that anything else is named.
Status read_null_data(Reader& r, std::string_view expected);

enum class KeyClass { Tag, Content, End };
// The next key that is the tag or the content key; other keys are skipped with their values.
Result<KeyClass> next_tag_or_content(Reader& r, bool& first, std::string_view tag, std::string_view content);

}  // namespace detail

// ---- unit enums

template <class E, std::size_t N>
struct EnumDef {
  std::string_view name;
  std::array<std::string_view, N> names;

  Result<E> read(Reader& r) const {
    auto idx = detail::read_unit_variant(r, names);
    if (!idx) return std::unexpected(std::move(idx.error()));
    return static_cast<E>(*idx);
  }
  void write(Writer& w, E v) const { w.string_value(names[static_cast<std::size_t>(v)]); }
};

// The name a unit enum value travels as.
template <class E>
requires std::is_enum_v<E> && Declared<E>
constexpr std::string_view enum_name(E v) { return codec_def<E>.names[static_cast<std::size_t>(v)]; }

// ---- cases of enums with content

struct UnitCase {
  std::string_view name;
  std::string_view alias = {};
};

template <auto Member>
struct NewtypeCase {
  std::string_view name;
  std::string_view alias = {};
};

template <class... F>
struct StructCase {
  std::string_view name;
  std::tuple<F...> fields;
  std::string_view alias = {};
};

namespace detail {

template <class C>
inline constexpr bool is_unit_case = std::is_same_v<C, UnitCase>;
template <class C>
inline constexpr bool is_struct_case = false;
template <class... F>
inline constexpr bool is_struct_case<StructCase<F...>> = true;

// The member a newtype case reads into; nullptr where the content is a variant alternative.
template <class C>
struct newtype_member;
template <auto M>
struct newtype_member<NewtypeCase<M>> {
  static constexpr auto value = M;
};
template <class C>
inline constexpr bool is_alternative_case = false;
template <>
inline constexpr bool is_alternative_case<NewtypeCase<nullptr>> = true;

template <class E>
concept KindBased = requires(E e) {
  e.kind;
};
template <class E>
concept VariantBased = requires(E e) {
  e.value.index();
};

// Case I holds a record alternative, whose fields an internally tagged enum writes inline.
template <class E, std::size_t I, class Case>
concept has_record_alternative = requires(E e) {
  requires is_alternative_case<Case>;
  requires Declared<std::variant_alternative_t<I, std::remove_cvref_t<decltype(e.value)>>>;
  codec_def<std::variant_alternative_t<I, std::remove_cvref_t<decltype(e.value)>>>.fields;
};

template <class E>
std::size_t case_index(const E& e) {
  if constexpr (KindBased<E>)
    return static_cast<std::size_t>(e.kind);
  else if constexpr (VariantBased<E>)
    return e.value.index();
  else
    return 0;
}

template <std::size_t I, class E>
void select_case(E& e) {
  if constexpr (KindBased<E>)
    e.kind = static_cast<decltype(e.kind)>(I);
  else if constexpr (VariantBased<E>)
    e.value.template emplace<I>();
}

// The I-th alternative of a variant-based enum, read into `e`.
template <std::size_t I, class E>
Status read_alternative(Reader& r, E& e) {
  using Alt = std::variant_alternative_t<I, std::remove_cvref_t<decltype(e.value)>>;
  auto v = Codec<Alt>::read(r);
  if (!v) return std::unexpected(std::move(v.error()));
  e.value.template emplace<I>(std::move(*v));
  return {};
}

// The content of case I into `e`: the null of a unit variant (`unit_expected` names what a
// unit variant's data must be), the newtype's value, or the struct variant's fields.
template <std::size_t I, class E, class Case>
Status read_content(Reader& r, E& e, const Case& c, const Label& label, bool object_form_only,
                    std::string_view unit_expected) {
  if constexpr (is_unit_case<Case>) {
    select_case<I>(e);
    return unit_expected.empty() ? read_unit(r) : read_null_data(r, unit_expected);
  } else if constexpr (is_struct_case<Case>) {
    select_case<I>(e);
    return read_fields(r, e, c.fields, label, !object_form_only);
  } else if constexpr (is_alternative_case<Case>) {
    return read_alternative<I>(r, e);
  } else {
    constexpr auto member = newtype_member<Case>::value;
    using M = std::remove_cvref_t<decltype(e.*member)>;
    auto v = Codec<M>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    select_case<I>(e);
    e.*member = std::move(*v);
    return {};
  }
}

template <std::size_t I, class E, class Case>
void write_content(Writer& w, const E& e, const Case& c) {
  if constexpr (is_unit_case<Case>) {
    return;
  } else if constexpr (is_struct_case<Case>) {
    write_fields(w, e, c.fields);
  } else if constexpr (is_alternative_case<Case>) {
    using Alt = std::variant_alternative_t<I, std::remove_cvref_t<decltype(e.value)>>;
    Codec<Alt>::write(w, std::get<I>(e.value));
  } else {
    constexpr auto member = newtype_member<Case>::value;
    using M = std::remove_cvref_t<decltype(e.*member)>;
    Codec<M>::write(w, e.*member);
  }
}

// The content of an internally tagged variant: its fields, or those of the record it holds,
// among the members of the object that also holds the tag.
template <std::size_t I, class E, class Case>
void write_inline_content(Writer& w, const E& e, const Case& c) {
  if constexpr (is_struct_case<Case>) {
    write_members(w, e, c.fields);
  } else if constexpr (has_record_alternative<E, I, Case>) {
    using Alt = std::variant_alternative_t<I, std::remove_cvref_t<decltype(e.value)>>;
    write_members(w, std::get<I>(e.value), codec_def<Alt>.fields);
  }
}

template <std::size_t I, class E, class Case>
Status read_inline_content(Reader& r, E& e, const Case& c, const Label& label) {
  select_case<I>(e);
  if constexpr (is_unit_case<Case>) {
    return {};
  } else if constexpr (is_struct_case<Case>) {
    return read_fields(r, e, c.fields, label, false);
  } else if constexpr (has_record_alternative<E, I, Case>) {
    return read_alternative<I>(r, e);
  } else {
    return std::unexpected(Error("an internally tagged variant holds fields or a record"));
  }
}

}  // namespace detail

enum class Tagging { External, Adjacent, Internal };

template <class E, class... C>
struct TaggedDef {
  static constexpr std::size_t kCases = sizeof...(C);

  std::string_view name;
  Tagging tagging;
  std::string_view tag;      // adjacently tagged only
  std::string_view content;  // adjacently tagged only
  std::tuple<C...> cases;
  // Every accepted name in declared order (each case's name, then its second name) and the
  // case each stands for.
  std::array<std::string_view, 2 * kCases> names{};
  std::array<std::uint8_t, 2 * kCases> case_of{};
  std::size_t name_count = 0;

  constexpr TaggedDef(std::string_view n, Tagging t, std::string_view tg, std::string_view ct, C... cs)
      : name(n), tagging(t), tag(tg), content(ct), cases(cs...) {
    std::size_t i = 0;
    auto add = [&](std::string_view s, std::size_t idx) {
      names[name_count] = s;
      case_of[name_count] = static_cast<std::uint8_t>(idx);
      ++name_count;
    };
    ((add(cs.name, i), cs.alias.empty() ? void() : add(cs.alias, i), ++i), ...);
  }

  std::span<const std::string_view> accepted() const { return {names.data(), name_count}; }
  std::string expecting() const {
    return (tagging == Tagging::Internal ? "internally tagged enum " : "adjacently tagged enum ") + std::string(name);
  }

  Result<E> read(Reader& r) const {
    switch (tagging) {
      case Tagging::External:
        return read_external(r);
      case Tagging::Adjacent:
        return read_adjacent(r);
      case Tagging::Internal:
        return read_internal(r);
    }
    return std::unexpected(Error("unknown tagging"));
  }

  void write(Writer& w, const E& e) const {
    with_case(detail::case_index(e), [&]<std::size_t I>(const auto& c) {
      using Case = std::remove_cvref_t<decltype(c)>;
      if (tagging == Tagging::Internal) {
        w.begin_object();
        w.key(tag);
        w.string_value(c.name);
        detail::write_inline_content<I>(w, e, c);
        w.end_object();
      } else if (tagging == Tagging::External) {
        if constexpr (detail::is_unit_case<Case>) {
          w.string_value(c.name);
        } else {
          w.begin_object();
          w.key(c.name);
          detail::write_content<I>(w, e, c);
          w.end_object();
        }
      } else {
        w.begin_object();
        w.key(tag);
        w.string_value(c.name);
        if constexpr (!detail::is_unit_case<Case>) {
          w.key(content);
          detail::write_content<I>(w, e, c);
        }
        w.end_object();
      }
      return Status{};
    });
  }

 private:
  template <class Fn>
  Status with_case(std::size_t idx, Fn&& fn) const {
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((idx == I ? (st = fn.template operator()<I>(std::get<I>(cases)), true) : false) || ...);
    }
    (std::index_sequence_for<C...>{});
    return st;
  }

  template <class Case>
  Label label_of(const Case& c) const {
    return Label{"struct variant", name, c.name};
  }

  // The content of a variant read in place (or from held text) for the adjacent form.
  Status read_data(Reader& r, E& e, std::size_t idx) const {
    return with_case(idx, [&]<std::size_t I>(const auto& c) {
      std::string unit_expected = "unit variant " + std::string(name) + "::" + std::string(c.name);
      return detail::read_content<I>(r, e, c, label_of(c), true, unit_expected);
    });
  }

  Result<E> read_external(Reader& r) const {
    int c = r.skip_ws();
    if (c == '"') {
      auto idx = detail::read_variant_name(r, accepted());
      if (!idx) return std::unexpected(std::move(idx.error()));
      E e{};
      Status st = with_case(case_of[*idx], [&]<std::size_t I>(const auto& cs) -> Status {
        using Case = std::remove_cvref_t<decltype(cs)>;
        if constexpr (detail::is_unit_case<Case>) {
          detail::select_case<I>(e);
          return {};
        } else {
          return std::unexpected(
              invalid_type("unit variant", detail::is_struct_case<Case> ? "struct variant" : "newtype variant"));
        }
      });
      if (!st) return std::unexpected(std::move(st.error()));
      return e;
    }
    if (c == '{') {
      if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
      r.eat();
      auto idx = detail::read_variant_name(r, accepted());
      if (!idx) return std::unexpected(std::move(idx.error()));
      if (auto s = r.parse_colon(); !s) return std::unexpected(std::move(s.error()));
      E e{};
      Status st = with_case(case_of[*idx], [&]<std::size_t I>(const auto& cs) {
        return detail::read_content<I>(r, e, cs, label_of(cs), false, {});
      });
      r.leave();
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto s = detail::end_enum_object(r); !s) return std::unexpected(std::move(s.error()));
      return e;
    }
    if (c >= 0) return std::unexpected(r.peek_error("expected value"));
    return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
  }

  Result<E> read_adjacent(Reader& r) const {
    int c = r.skip_ws();
    if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
    if (c != '{' && c != '[') return std::unexpected(r.peek_invalid_type(expecting()));
    if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
    r.eat();
    E e{};
    Status ret = c == '{' ? adjacent_object(r, e) : adjacent_array(r, e);
    r.leave();
    Status end = c == '{' ? r.end_map() : r.end_fields(2);
    if (!ret) return std::unexpected(r.fix(std::move(ret.error())));
    if (!end) return std::unexpected(std::move(end.error()));
    return e;
  }

  Status adjacent_object(Reader& r, E& e) const {
    using detail::KeyClass;
    bool first = true;
    auto key = detail::next_tag_or_content(r, first, tag, content);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == KeyClass::End) return std::unexpected(missing_field(tag));
    if (*key == KeyClass::Tag) {
      if (auto s = r.parse_colon(); !s) return s;
      auto idx = detail::read_unit_variant(r, accepted());
      if (!idx) return std::unexpected(std::move(idx.error()));
      auto next = detail::next_tag_or_content(r, first, tag, content);
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == KeyClass::Tag) return std::unexpected(duplicate_field(tag));
      if (*next == KeyClass::End) {
        return with_case(case_of[*idx], [&]<std::size_t I>(const auto& cs) -> Status {
          if constexpr (detail::is_unit_case<std::remove_cvref_t<decltype(cs)>>) {
            detail::select_case<I>(e);
            return {};
          } else {
            return std::unexpected(missing_field(content));
          }
        });
      }
      if (auto s = r.parse_colon(); !s) return s;
      if (auto s = read_data(r, e, case_of[*idx]); !s) return s;
    } else {
      if (auto s = r.parse_colon(); !s) return s;
      auto held = r.hold_value();
      if (!held) return std::unexpected(std::move(held.error()));
      auto next = detail::next_tag_or_content(r, first, tag, content);
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == KeyClass::End) return std::unexpected(missing_field(tag));
      if (*next == KeyClass::Content) return std::unexpected(duplicate_field(content));
      if (auto s = r.parse_colon(); !s) return s;
      auto idx = detail::read_unit_variant(r, accepted());
      if (!idx) return std::unexpected(std::move(idx.error()));
      // The held text is read as it would have been in place; its faults are reported where
      // this object ends, as those of the object itself.
      Reader again(*held);
      if (auto s = read_data(again, e, case_of[*idx]); !s) return std::unexpected(s.error().without_position());
    }
    auto rest = detail::next_tag_or_content(r, first, tag, content);
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (*rest == KeyClass::Tag) return std::unexpected(duplicate_field(tag));
    if (*rest == KeyClass::Content) return std::unexpected(duplicate_field(content));
    return {};
  }

  // The object is checked and held first: the tag may stand after the fields it decides.
  // Faults found in the held text are reported where the object ends.
  Result<E> read_internal(Reader& r) const {
    int c = r.skip_ws();
    if (c < 0) return std::unexpected(r.peek_error(std::string(kEofWhileParsingValue)));
    if (c != '{') return std::unexpected(r.peek_invalid_type(expecting()));
    auto held = r.hold_value();
    if (!held) return std::unexpected(std::move(held.error()));
    auto idx = internal_tag(*held);
    if (!idx) return std::unexpected(r.fix(idx.error().without_position()));
    E e{};
    Reader again(*held);
    Status st = with_case(case_of[*idx], [&]<std::size_t I>(const auto& cs) {
      return detail::read_inline_content<I>(again, e, cs, label_of(cs));
    });
    if (!st) return std::unexpected(r.fix(st.error().without_position()));
    return e;
  }

  // The variant named by the tag key of a held object.
  Result<std::size_t> internal_tag(std::string_view held) const {
    Reader scan(held);
    scan.skip_ws();
    scan.eat();
    bool first = true;
    std::optional<std::size_t> found;
    while (true) {
      auto key = scan.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      bool is_tag = **key == tag;
      if (is_tag && found) return std::unexpected(duplicate_field(tag));
      if (auto s = scan.parse_colon(); !s) return std::unexpected(std::move(s.error()));
      if (is_tag) {
        auto idx = detail::read_variant_name(scan, accepted());
        if (!idx) return idx;
        found = *idx;
      } else if (auto s = scan.ignore_value(); !s) {
        return std::unexpected(std::move(s.error()));
      }
    }
    if (!found) return std::unexpected(missing_field(tag));
    return *found;
  }

  Status adjacent_array(Reader& r, E& e) const {
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(invalid_length(0, expecting()));
    auto idx = detail::read_variant_name(r, accepted());
    if (!idx) return std::unexpected(std::move(idx.error()));
    more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(invalid_length(1, expecting()));
    return read_data(r, e, case_of[*idx]);
  }
};

namespace decl {

constexpr UnitCase unit(std::string_view name) { return {name}; }

template <auto Member = nullptr>
constexpr NewtypeCase<Member> newtype(std::string_view name, std::string_view alias = {}) {
  return {name, alias};
}

template <class... F>
constexpr StructCase<F...> struct_variant(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}

template <class E, class... S>
constexpr EnumDef<E, sizeof...(S)> unit_enum(std::string_view name, S... names) {
  return {name, {std::string_view(names)...}};
}

template <class E, class... C>
constexpr TaggedDef<E, C...> externally_tagged(std::string_view name, C... cases) {
  return TaggedDef<E, C...>(name, Tagging::External, {}, {}, cases...);
}

template <class E, class... C>
constexpr TaggedDef<E, C...> adjacently_tagged(std::string_view name, std::string_view tag, std::string_view content,
                                               C... cases) {
  return TaggedDef<E, C...>(name, Tagging::Adjacent, tag, content, cases...);
}

template <class E, class... C>
constexpr TaggedDef<E, C...> internally_tagged(std::string_view name, std::string_view tag, C... cases) {
  return TaggedDef<E, C...>(name, Tagging::Internal, tag, {}, cases...);
}

}  // namespace decl

}  // namespace vm::json

#define VM_JSON_ENUM(Type, ...)                                   \
  template <class Self = Type>                                    \
  constexpr auto json_codec(std::type_identity<Type>) {           \
    return ::vm::json::decl::unit_enum<Self>(#Type, __VA_ARGS__); \
  }

#define VM_JSON_EXTERNALLY_TAGGED(Type, ...)            \
  template <class Self = Type>                          \
  constexpr auto json_codec(std::type_identity<Type>) { \
    using namespace ::vm::json::decl;                   \
    return externally_tagged<Self>(#Type, __VA_ARGS__); \
  }

#define VM_JSON_ADJACENTLY_TAGGED(Type, TagKey, ContentKey, ...)            \
  template <class Self = Type>                                              \
  constexpr auto json_codec(std::type_identity<Type>) {                     \
    using namespace ::vm::json::decl;                                       \
    return adjacently_tagged<Self>(#Type, TagKey, ContentKey, __VA_ARGS__); \
  }

#define VM_JSON_INTERNALLY_TAGGED(Type, TagKey, ...)            \
  template <class Self = Type>                                  \
  constexpr auto json_codec(std::type_identity<Type>) {         \
    using namespace ::vm::json::decl;                           \
    return internally_tagged<Self>(#Type, TagKey, __VA_ARGS__); \
  }
