/*
 * Reads, makes and writes 16-byte UUIDs. Parsing first picks a form by the text's length and
 * decodes it strictly; when that fails, a second pass over the same text works out the wording of
 * the error. New identifiers start as random bytes from the kernel, over which the version and
 * variant bits, and for v7 the time, are then written. Writing gives the lower-case hyphenated
 * form.
 */
#include "api_types/uuid.h"

#include <sys/random.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "api_types/hex.h"

namespace vm {
namespace {

// getrandom may return fewer bytes than asked, so the loop moves on by what it got until n is 0. A
// failure throws, so no caller goes on with a partly filled buffer.
void fill_random(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) throw std::runtime_error("getrandom failed");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::optional<Uuid> Uuid::parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < 36;) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens here. The group lengths are even, so a
    // digit pair never straddles a hyphen and i + 1 stays at 35 or below.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167. The 32 digits fill the 16 bytes exactly.
    out[o++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return Uuid(out);
}

namespace {

// Expects exactly 32 characters and does not check; Uuid::parse calls it only for that size.
std::optional<Uuid> parse_simple(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Uuid(out);
}

// Why `text` is not a UUID, in the words of the usual UUID parsers.
std::string parse_fault(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  bool simple = true;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      // Positions past the fourth hyphen have no slot, but the count goes on so that the message
      // can state the number of groups: five hyphens report 6.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(c)) < 0) {
      std::size_t len = 1;  // the whole character, also when it is not ASCII
      if (c >= 0xC0) {
        len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        len = std::min(len, body.size() - i);
      }
      // The position counts from 1 in the whole text, prefix included: in "{12g...}" the g is at
      // body index 2, and 2 + 1 + 1 gives 4.
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
             std::string(body.substr(i, len)) + "` at " + std::to_string(i + offset + 1);
    }
  }
  if (hyphens == 0 && simple)
    return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::array<std::size_t, 5> starts = {0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> lengths = {8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // A group ends just before the next one starts, so the first hyphen belongs at 9 - 1 = 8. With
    // "1234567-..." it is at 7, reported as group 0, expected 8, found 7.
    if (bounds[g] != starts[g + 1] - 1)
      return "invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(lengths[g]) +
             ", found " + std::to_string(bounds[g] - (g == 0 ? 0 : bounds[g - 1] + 1));
  }
  return "invalid group length in group 4: expected 12, found " + std::to_string(body.size() - bounds[3] - 1);
}

}  // namespace

// The four accepted forms differ in length, so the size selects one: 32 bare digits, 36
// hyphenated, 38 with braces, 45 with the nine-character prefix.
std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::optional<Uuid> parsed;
  if (text.size() == 32) {
    parsed = parse_simple(text);
  } else if (text.size() == 36) {
    parsed = parse_hyphenated(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    parsed = parse_hyphenated(text.substr(1, 36));
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    parsed = parse_hyphenated(text.substr(9));
  }
  if (parsed) return *parsed;
  return std::unexpected(parse_fault(text));
}

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // The high half of byte 6 is the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

Uuid Uuid::new_v7() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The low 48 bits of the milliseconds go in highest byte first, so identifiers from different
  // milliseconds sort by time; within one millisecond the order is random. This overwrites random
  // bytes, so it must follow fill_random.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x70);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto v : bytes_)
    if (v != 0) return false;
  return true;
}

// 32 digits and 4 hyphens fill the array exactly, leaving no terminating zero; users must pass the
// size along.
std::array<char, 36> Uuid::text() const {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<char, 36> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kDigits[bytes_[i] >> 4];
    out[at++] = kDigits[bytes_[i] & 0xF];
  }
  return out;
}

// Written in one go: a service call writes several identifiers, and joining the groups'
// pieces cost a dozen allocations each.
std::string Uuid::to_string() const {
  auto t = text();
  return std::string(t.data(), t.size());
}

}  // namespace vm
