/*
 * Turns a name into text in which characters that would not show are spelled out as code tokens.
 * The name is decoded to code points, and those belonging to whole emoji are marked first, because
 * joiners and selectors inside them must stay. Each remaining invisible character is then judged
 * by its neighbours: it is kept where the script uses it and replaced otherwise. A result with
 * right-to-left characters is finally wrapped in a direction isolate.
 */
#include "models/visible_name.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <vector>

#include "domain/utf8.h"

namespace vm::desktop {
namespace {

constexpr char32_t kSpace = 0x20;
constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kVs15 = 0xFE0E;
constexpr char32_t kVs16 = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;
// Opens the tokens written by code_token. It is itself spelled out when a name contains it, so
// typed text cannot be mistaken for a token.
constexpr char32_t kTokenOpen = 0x27E8;
// An emoji is at most a few code points long (a couple with skin tones: 10); a longer run of
// joiners and tags is never one.
constexpr std::size_t kLongestEmoji = 16;

// Scripts in which a joiner or non-joiner between two letters changes how they are drawn, and so
// has a visible effect.
constexpr UScriptCode kJoiningScripts[] = {
    USCRIPT_ARABIC,  USCRIPT_SYRIAC,   USCRIPT_NKO,       USCRIPT_MONGOLIAN, USCRIPT_DEVANAGARI,
    USCRIPT_BENGALI, USCRIPT_GURMUKHI, USCRIPT_GUJARATI,  USCRIPT_ORIYA,     USCRIPT_TAMIL,
    USCRIPT_TELUGU,  USCRIPT_KANNADA,  USCRIPT_MALAYALAM, USCRIPT_SINHALA,
};

UScriptCode script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  return U_SUCCESS(status) ? script : USCRIPT_INVALID_CODE;
}

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0; }

// Only proposes candidates; visible_name decides on the exceptions. A no-break space, for example,
// is a space separator and ends up as a token.
bool hidden_kind(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return c == kTokenOpen || has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

bool is_tag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }
bool is_variation_selector(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF); }

bool same_joining_script(char32_t a, char32_t b) {
  UScriptCode s = script_of(a);
  if (s != script_of(b)) return false;
  for (UScriptCode joining : kJoiningScripts)
    if (s == joining) return true;
  return false;
}

// Whether the code points [first, last) are one recommended emoji, whole.
bool is_rgi_emoji(const char32_t* first, const char32_t* last) {
  // ICU tests strings in UTF-16, so code points above U+FFFF are written as two units.
  std::vector<UChar> units;
  for (const char32_t* c = first; c != last; ++c) {
    UChar pair[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(pair, n, 2, static_cast<UChar32>(*c), error);
    if (error) return false;
    units.insert(units.end(), pair, pair + n);
  }
  return u_stringHasBinaryProperty(units.data(), static_cast<int32_t>(units.size()), UCHAR_RGI_EMOJI) != 0;
}

// From each character, the run that could be one emoji (selectors, skin tones, keycap, tags,
// a joiner before a pictograph) is tried whole, then shorter; the longest that is one keeps
// its characters.
void mark_emoji(const std::u32string& cps, std::vector<bool>& kept) {
  const std::size_t n = cps.size();
  std::size_t i = 0;
  while (i < n) {
    std::vector<std::size_t> ends;
    std::size_t j = i + 1;
    while (j < n && j - i < kLongestEmoji) {
      const char32_t c = cps[j];
      if (c == kVs15 || c == kVs16 || c == kKeycap || is_tag(c) || has(c, UCHAR_EMOJI_MODIFIER))
        ++j;
      else if (c == kZwj && j + 1 < n && has(cps[j + 1], UCHAR_EXTENDED_PICTOGRAPHIC))
        j += 2;
      else
        break;
      // Each possible end is noted. For man, joiner, woman, joiner, girl starting at 0 the ends
      // are 3 and 5, and 5 is tried first. A character with nothing joined to it has no ends and
      // needs no mark.
      ends.push_back(j);
    }
    // Zero can stand for "none found", because each noted end is at least i + 1.
    std::size_t end = 0;
    for (auto e = ends.rbegin(); e != ends.rend() && end == 0; ++e)
      if (is_rgi_emoji(cps.data() + i, cps.data() + *e)) end = *e;
    if (end == 0) {
      ++i;
      continue;
    }
    for (std::size_t k = i; k < end; ++k) kept[k] = true;
    i = end;
  }
}

bool is_right_to_left(char32_t c) { return uscript_isRightToLeft(script_of(c)) != 0; }

std::string code_token(char32_t c) {
  char code[16];
  // At least four hex digits, more when needed: U+0020, U+200B, U+E0041.
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return "\u27E8" + std::string(code) + "\u27E9";
}

}  // namespace

std::string visible_name(std::string_view name) {
  auto decoded = decode_utf8(to_utf8_lossy(name));
  // A failed decode gives an empty name rather than an error.
  const std::u32string cps = decoded ? std::move(*decoded) : std::u32string{};
  const std::size_t n = cps.size();
  std::vector<bool> kept(n, false);
  mark_emoji(cps, kept);
  std::size_t lead = 0;
  while (lead < n && cps[lead] == kSpace) ++lead;
  // Stopping at lead keeps a name of spaces alone in range: for two spaces lead and trail are both
  // 2, and both are spelled out. Spaces between other characters stay as they are.
  std::size_t trail = n;
  while (trail > lead && cps[trail - 1] == kSpace) --trail;

  auto hidden = [&](std::size_t i) {
    const char32_t c = cps[i];
    if (c == kSpace) return i < lead || i >= trail;
    if (!hidden_kind(c) || kept[i]) return false;
    const bool first = i == 0, last = i + 1 == n;
    // A text symbol that has an emoji form keeps its request for the text form.
    if (c == kVs15) {
      if (first) return true;
      // The character before is tested with the emoji selector instead. The telephone sign U+260E
      // forms an emoji that way, so its text selector is kept; after the letter "a" it is spelled
      // out.
      const char32_t emoji_form[] = {cps[i - 1], kVs16};
      return !is_rgi_emoji(emoji_form, emoji_form + 2);
    }
    // Variation selectors after a Han character choose a glyph form of it.
    if (is_variation_selector(c) && !first && script_of(cps[i - 1]) == USCRIPT_HAN) return false;
    // Both neighbours must share one joining script. Between two Devanagari characters the joiner
    // stays; between Latin "a" and "b" it becomes a token, as it does at either end of the name.
    if (c == kZwj || c == kZwnj) return first || last || !same_joining_script(cps[i - 1], cps[i + 1]);
    // Mongolian has its own variation selectors, which are kept only directly after a Mongolian
    // character.
    if (((c >= 0x180B && c <= 0x180D) || c == 0x180F) && !first && script_of(cps[i - 1]) == USCRIPT_MONGOLIAN)
      return false;
    return true;
  };

  std::string out;
  bool right_to_left = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (hidden(i)) {
      out += code_token(cps[i]);
      continue;
    }
    // Only characters shown as themselves count; one replaced by a token has no direction left to
    // contain.
    right_to_left = right_to_left || is_right_to_left(cps[i]);
    out += encode_utf8(std::u32string_view(&cps[i], 1));
  }
  // The isolate keeps right-to-left characters from reordering the text around the name. Isolate
  // marks in the name itself are format characters and already spelled out, so they cannot close
  // this one early.
  return right_to_left ? "\u2066" + out + "\u2069" : out;
}

}  // namespace vm::desktop
