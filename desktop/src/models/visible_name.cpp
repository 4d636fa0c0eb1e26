#include "models/visible_name.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <vector>

#include "domain/utf8.h"

namespace vm::desktop {
namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// Default-ignorable code points.
constexpr CodeRange kIgnorableRanges[] = {
    {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Pictographs that emoji are drawn from.
constexpr CodeRange kPictographRanges[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049}, {0x2122, 0x2122}, {0x2139, 0x2139},
    {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328}, {0x2388, 0x2388}, {0x23CF, 0x23CF},
    {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB}, {0x25B6, 0x25B6}, {0x25C0, 0x25C0},
    {0x25FB, 0x25FE},   {0x2600, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50},
    {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F000, 0x1F1E5},
    {0x1F200, 0x1F3FA}, {0x1F400, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};

constexpr CodeRange kHanRanges[] = {
    {0x2E80, 0x2FDF}, {0x3005, 0x3005}, {0x3007, 0x3007}, {0x3021, 0x3029},   {0x3038, 0x303B},
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x20000, 0x3134F},
};

// Scripts whose letters join or form conjuncts, where U+200C / U+200D change the shapes.
struct ScriptRange {
  char32_t lo;
  char32_t hi;
  int script;
};
constexpr int kMongolianScript = 4;
constexpr ScriptRange kJoiningScriptRanges[] = {
    {0x0600, 0x06FF, 1},   {0x0700, 0x074F, 2},  {0x0750, 0x077F, 1},  {0x07C0, 0x07FF, 3},  {0x0860, 0x086F, 2},
    {0x0870, 0x08FF, 1},   {0x0900, 0x097F, 5},  {0x0980, 0x09FF, 6},  {0x0A00, 0x0A7F, 7},  {0x0A80, 0x0AFF, 8},
    {0x0B00, 0x0B7F, 9},   {0x0B80, 0x0BFF, 10}, {0x0C00, 0x0C7F, 11}, {0x0C80, 0x0CFF, 12}, {0x0D00, 0x0D7F, 13},
    {0x0D80, 0x0DFF, 14},  {0x1800, 0x18AF, 4},  {0xA8E0, 0xA8FF, 5},  {0xFB50, 0xFDFF, 1},  {0xFE70, 0xFEFF, 1},
    {0x11660, 0x1167F, 4},
};

constexpr CodeRange kRightToLeftRanges[] = {
    {0x0590, 0x08FF}, {0xFB1D, 0xFDFF}, {0xFE70, 0xFEFE}, {0x10800, 0x10FFF}, {0x1E800, 0x1EFFF},
};

constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kVs15 = 0xFE0E;
constexpr char32_t kVs16 = 0xFE0F;
constexpr char32_t kKeycap = 0x20E3;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const CodeRange& r) { return c >= r.lo && c <= r.hi; });
}

int joining_script(char32_t c) {
  for (const auto& r : kJoiningScriptRanges)
    if (c >= r.lo && c <= r.hi) return r.script;
  return 0;
}

bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_keycap_base(char32_t c) { return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*'; }
bool is_emoji(char32_t c) {
  return in_ranges(kPictographRanges, c) || is_keycap_base(c) || is_skin_tone(c) || (c >= 0x1F1E6 && c <= 0x1F1FF);
}
bool is_tag(char32_t c) { return c >= 0xE0020 && c <= 0xE007E; }

std::string code_token(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return "\u27E8" + std::string(code) + "\u27E9";
}

}  // namespace

std::string visible_name(std::string_view name) {
  auto decoded = decode_utf8(to_utf8_lossy(name));
  const std::u32string cps = decoded ? std::move(*decoded) : std::u32string{};
  const std::size_t n = cps.size();
  std::vector<bool> in_flag(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (cps[i] != kBlackFlag) continue;
    std::size_t j = i + 1;
    while (j < n && is_tag(cps[j])) ++j;
    if (j > i + 1 && j < n && cps[j] == kCancelTag)
      for (std::size_t k = i + 1; k <= j; ++k) in_flag[k] = true;
  }
  std::vector<bool> hidden(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = cps[i];
    const char32_t prev = i > 0 ? cps[i - 1] : 0;
    const char32_t next = i + 1 < n ? cps[i + 1] : 0;
    bool hide = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (!hide && in_ranges(kIgnorableRanges, c) && !in_flag[i]) {
      hide = true;
      if (c == kVs15 || c == kVs16) {
        hide = i == 0 || !is_emoji(prev) || (is_keycap_base(prev) && next != kKeycap);
      } else if ((c >= 0xFE00 && c <= 0xFE0D) || (c >= 0xE0100 && c <= 0xE01EF)) {
        hide = i == 0 || !in_ranges(kHanRanges, prev);
      } else if (c == kZwj || c == kZwnj) {
        const bool emoji_before =
            in_ranges(kPictographRanges, prev) || is_skin_tone(prev) || (prev == kVs16 && !hidden[i - 1]);
        const bool between_emoji = c == kZwj && i > 0 && emoji_before && in_ranges(kPictographRanges, next);
        const int script = i > 0 && i + 1 < n ? joining_script(prev) : 0;
        hide = !between_emoji && !(script != 0 && script == joining_script(next));
      } else if (c >= 0x180B && c <= 0x180F) {
        hide = i == 0 || joining_script(prev) != kMongolianScript;
      }
    }
    hidden[i] = hide;
  }
  std::string out;
  bool right_to_left = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (hidden[i]) {
      out += code_token(cps[i]);
      continue;
    }
    right_to_left = right_to_left || in_ranges(kRightToLeftRanges, cps[i]);
    out += encode_utf8(std::u32string_view(&cps[i], 1));
  }
  return right_to_left ? "\u2066" + out + "\u2069" : out;
}

}  // namespace vm::desktop
