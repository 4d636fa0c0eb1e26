/*
 * Converts bytes to Base64 text and back through one encoder and one decoder, to which the public
 * functions pass an alphabet and a fill rule. Decoding looks characters up in a reverse table
 * built from the same alphabet string that encoding indexes, so the two directions stay in step.
 * Faults in the text come back as error strings, and bytes decoded before a fault are dropped.
 */
#include "api_types/base64.h"

#include <array>

namespace vm {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool fill) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  // A single byte fills two characters, the low four bits of the second being zero: 0x4D gives the
  // values 19 and 16, "TQ".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (fill) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (fill) out.push_back('=');
  }
  return out;
}

std::array<int, 256> table(const char* alphabet) {
  std::array<int, 256> t{};
  // Characters outside the alphabet, '=' among them, keep -1, which decode takes as an invalid
  // symbol.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, const std::array<int, 256>& t,
                                                             bool fill_required) {
  // At most two '=' are taken off; a third stays in the body, where the table has no value for it.
  std::size_t fill = 0;
  while (fill < text.size() && fill < 2 && text[text.size() - 1 - fill] == '=') ++fill;
  std::string_view body = text.substr(0, text.size() - fill);
  if (fill_required) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  } else if (fill > 0 && text.size() % 4 != 0) {
    return std::unexpected(std::string("Invalid padding"));
  }
  // One leftover character carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = t[static_cast<unsigned char>(body[i])];
    if (v < 0)
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(body[i])) + ", offset " +
                             std::to_string(i) + ".");
    // Old bits are never cleared: they shift out at the top, and only the low `bits` bits still
    // count.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Fill must match what the body leaves over: 2 chars -> "==", 3 chars -> "=".
  std::size_t tail = body.size() % 4;
  if (fill_required || fill > 0) {
    std::size_t want = tail == 0 ? 0 : 4 - tail;
    if (fill != want) return std::unexpected(std::string("Invalid padding"));
  }
  // Unused bits must be zero, so "TQ==" passes while "TR==", which leaves 0001, is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(body.back())) +
                           ", offset " + std::to_string(body.size() - 1) + ".");
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  // Built on the first call and reused afterwards; initialization of a local static is
  // thread-safe.
  static const auto t = table(kStd);
  return decode(text, t, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  static const auto t = table(kUrl);
  return decode(text, t, false);
}

}  // namespace vm
