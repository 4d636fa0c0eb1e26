/*
 * Turns the JSON text of HTTP requests into checked C++ values, and C++ values back into JSON for
 * responses. A handler gets the parsed body from request_body, wraps it in Fields, and asks for
 * each member by key and expected type. The free read_ functions do the type and range checks, and
 * bad input leaves them as a thrown Refusal holding a status and a JSON body. A BodyReadAhead may
 * parse the body before the handler runs; it is found through a thread-local pointer, so it works
 * only on the thread that made it. The formatting functions at the end build the reply side.
 */
#include "doubles/service/service_wire.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "api_types/hex.h"

namespace vm::test::service {
namespace {

std::string ticked(std::string_view key) { return "`" + std::string(key) + "`"; }

// Names the kind of a JSON value for error messages. The float test must come before is_number,
// which is true for floats too; whatever passes every test is called a map.
std::string kind_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

// Builds the refusal but leaves the throw to the caller. A null `id` gives "invalid type: null,
// expected a value for `id` of ..." when name comes from Fields::name.
Refusal wrong_type(const Json& v, const std::string& name, std::string_view expected) {
  return validation("invalid type: " + kind_of(v) + ", expected " + std::string(expected) + " for " + name);
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict standard Base64 with padding; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text) {
  // Whole groups of four are required, so unpadded text is refused here, while empty text decodes
  // to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places; the pad test below then refuses a letter
      // after it, as in "TQ=A".
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    auto pos = kBase64Alphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Older bits fall off the top of acc, which does no harm since only the low `bits` bits are
    // still unread. For "TQ==", 19 and 16 give 1232; 1232 >> 4 is 77, the byte 'M', and the four
    // bits left are zero. "TR==" leaves a 1 there and is refused.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (pad > 2) return std::nullopt;
  // Bits left over after the last whole byte must be zero in the canonical form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The cast matters because isxdigit is undefined for negative char values. Empty text passes, so
// the caller must check the length itself.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Accepts 32 bare hex digits, the 36-character hyphenated form, and that form in braces or after
// "urn:uuid:". All come out as lowercase with hyphens, so two spellings of one id compare equal as
// strings.
std::optional<std::string> normalise_uuid(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:")
    s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at the four fixed places and a hyphen anywhere else.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  if (!all_hex(digits)) return std::nullopt;
  for (auto& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

// Reads exactly n digits, with no sign or space. When it returns false, out may be untouched or
// hold a partial number, so it must not be used.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<ServiceTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // The order of these tests matters: the size test comes before any direct index, and at least 20
  // characters make every index up to 19 valid, including the first read of s[pos] below.
  if (!read_digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
      s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, se))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit is worth a tenth of the one before: ".123" adds 100, 20 and 3 million
    // nanoseconds. After nine digits scale is zero, so further digits are accepted but add
    // nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The tests short-circuit, so oh and om are compared only once both have been read.
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers the whole offset, minutes included: "-03:30" gives -210.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates the calendar lacks, such as 30 February. A seconds value of 60 is refused
  // as well, so leap seconds can't be given.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // The text holds local time, so the offset is subtracted to reach UTC: 12:00+02:00 becomes
  // 10:00.
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + nanoseconds{frac_ns} - minutes{offset_minutes};
  return time_point_cast<ServiceTime::duration>(t);
}

}  // namespace

// Refusal bodies carry a "type" tag and, except for Unauthorized, a "data" object with the
// details. These functions only build the value; the caller decides whether to throw it.
Refusal validation(std::string message) {
  return {400, Json{{"type", "Validation"}, {"data", Json{{"message", std::move(message)}}}}};
}
Refusal not_found(std::string resource) {
  return {404, Json{{"type", "NotFound"}, {"data", Json{{"resource", std::move(resource)}}}}};
}
Refusal unauthorized() { return {401, Json{{"type", "Unauthorized"}}}; }
Refusal conflict(std::string message) {
  return {409, Json{{"type", "Conflict"}, {"data", Json{{"message", std::move(message)}}}}};
}

namespace {

// The read-ahead of the request this thread is handling.
thread_local BodyReadAhead* t_read_ahead = nullptr;

// The document parser with a refusal of repeated keys: it builds the object as it reads,
// with no callback for every value (which the plain parser's hook costs).
class StrictParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit StrictParser(Json& out) : json_sax_dom_parser(out) {}

  // Each open object gets its own key list, so a key may recur at another depth:
  // {"a":{"b":1},"b":2} is accepted, {"b":1,"b":2} is not.
  bool start_object(std::size_t n) {
    open_objects_.emplace_back();
    return json_sax_dom_parser::start_object(n);
  }
  bool key(Json::string_t& k) {
    auto& keys = open_objects_.back();
    // The throw leaves the parser midway. It is a Refusal, not a parse_error, so it passes the
    // catch in read_body unchanged and keeps its own message.
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) throw validation("duplicate field " + ticked(k));
    keys.push_back(k);
    return json_sax_dom_parser::key(k);
  }
  bool end_object() {
    open_objects_.pop_back();
    return json_sax_dom_parser::end_object();
  }

 private:
  std::vector<std::vector<std::string>> open_objects_;  // the keys of each open object
};

// Returns a JSON object or throws; arrays and bare values are refused, so Fields can look up keys
// in the result.
Json read_body(const httplib::Request& request) {
  auto content_type = request.get_header_value("Content-Type");
  // Only the start is compared, so a suffix such as "; charset=utf-8" is allowed. A missing header
  // fails too.
  if (content_type.rfind("application/json", 0) != 0) {
    auto r = validation("Expected request with `Content-Type: application/json`");
    r.status = 415;
    throw r;
  }
  Json body;
  try {
    StrictParser parser(body);
    Json::sax_parse(request.body, &parser);
  } catch (const Json::parse_error& e) {
    throw validation(std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  if (!body.is_object()) throw wrong_type(body, "the request body", "a JSON object");
  return body;
}

}  // namespace

// The returned reference points either into the read-ahead or into owned, so both must outlive its
// use. The body is parsed into owned only when no read-ahead holds this very request, matched by
// address.
const Json& request_body(const httplib::Request& request, std::optional<Json>& owned) {
  if (BodyReadAhead* ahead = t_read_ahead; ahead && ahead->request_ == &request) {
    // A failure found while reading ahead surfaces here, when the handler asks for the body, just
    // as if it had been parsed now.
    if (ahead->refusal_) std::rethrow_exception(ahead->refusal_);
    return *ahead->body_;
  }
  owned = read_body(request);
  return *owned;
}

BodyReadAhead::BodyReadAhead(const httplib::Request& request) : outer_(t_read_ahead) {
  t_read_ahead = this;
  // A request without a body is read only if its handler asks.
  if (request.body.empty()) return;
  try {
    body_ = read_body(request);
  } catch (...) {
    // Kept rather than thrown, so that constructing the read-ahead doesn't fail the request before
    // its handler has run.
    refusal_ = std::current_exception();
  }
  // Set last, and not at all for an empty body: a matching request_ therefore means that either
  // body_ or refusal_ is filled.
  request_ = &request;
}

// Puts back the read-ahead that was current before this one. Nested instances must therefore end
// in reverse order of creation, on the same thread.
BodyReadAhead::~BodyReadAhead() { t_read_ahead = outer_; }

Fields::Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

std::string Fields::name(std::string_view key) const { return ticked(key) + " of " + where_; }

// Treats an absent key and an explicit null alike. The optional_ readers test with this first and
// then call the strict reader, so a present value of the wrong type still throws.
const Json* Fields::optional_value(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Never returns a null value: absence and null are both refused, with different messages.
const Json& Fields::value(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) throw validation("missing field " + ticked(key) + " in " + where_);
  if (it->is_null()) throw wrong_type(*it, name(key), "a value");
  return *it;
}

Fields Fields::object(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_object()) throw wrong_type(v, name(key), "a JSON object");
  // The path grows with each level, so an error deep inside reads like "`nonce` of request.blob"
  // if the outer name was "request".
  return Fields(v, where_ + "." + std::string(key));
}

std::string Fields::text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) throw wrong_type(v, name(key), "a string");
  return v.get<std::string>();
}

std::optional<std::string> Fields::optional_text(std::string_view key) const {
  if (!optional_value(key)) return std::nullopt;
  return text(key);
}

std::string Fields::uuid(std::string_view key) const { return read_uuid(value(key), name(key)); }

std::optional<std::string> Fields::optional_uuid(std::string_view key) const {
  if (!optional_value(key)) return std::nullopt;
  return uuid(key);
}

ServiceBytes Fields::bytes(std::string_view key) const { return read_bytes(value(key), name(key)); }

std::optional<ServiceBytes> Fields::optional_bytes(std::string_view key) const {
  if (!optional_value(key)) return std::nullopt;
  return bytes(key);
}

bool Fields::boolean(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_boolean()) throw wrong_type(v, name(key), "a boolean");
  return v.get<bool>();
}

// The range is checked in 64 bits before the cast, so the narrowing can't change the value.
std::int32_t Fields::i32(std::string_view key) const {
  return static_cast<std::int32_t>(read_integer(value(key), name(key), std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::int32_t> Fields::optional_i32(std::string_view key) const {
  if (!optional_value(key)) return std::nullopt;
  return i32(key);
}

std::int64_t Fields::i64(std::string_view key) const {
  return read_integer(value(key), name(key), std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max());
}

std::optional<std::int64_t> Fields::optional_i64(std::string_view key) const {
  if (!optional_value(key)) return std::nullopt;
  return i64(key);
}

std::uint32_t Fields::u32(std::string_view key) const {
  return static_cast<std::uint32_t>(read_unsigned(value(key), name(key), std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t Fields::u64(std::string_view key) const {
  return read_unsigned(value(key), name(key), std::numeric_limits<std::uint64_t>::max());
}

ServiceTime Fields::time(std::string_view key) const { return read_time(value(key), name(key)); }

std::string read_uuid(const Json& value, const std::string& name) {
  if (!value.is_string()) throw wrong_type(value, name, "a UUID string");
  auto id = normalise_uuid(value.get<std::string>());
  if (!id) throw validation("UUID parsing failed for " + name + ": \"" + value.get<std::string>() + "\"");
  return *id;
}

// Takes a JSON array of numbers from 0 to 255, not text. An element that fails the quick test goes
// to read_unsigned, which throws with the right message. Length is not checked here;
// require_length does that.
ServiceBytes read_bytes(const Json& value, const std::string& name) {
  if (!value.is_array()) throw wrong_type(value, name, "a sequence of bytes");
  ServiceBytes out;
  out.reserve(value.size());
  for (const auto& e : value) {
    // The element's name is made only for a refusal: a hash has 32 elements, a name hundreds.
    if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255)
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    else
      out.push_back(static_cast<std::uint8_t>(read_unsigned(e, "an element of " + name, 255)));
  }
  return out;
}

// Floats are refused even when whole, such as 1.0. The parser stores non-negative literals as
// unsigned, which is why two branches are needed. Only the signed branch compares with min; the
// callers here pass a negative min, which an unsigned value can't fall below.
std::int64_t read_integer(const Json& value, const std::string& name, std::int64_t min, std::int64_t max) {
  if (!value.is_number_integer()) throw wrong_type(value, name, "an integer");
  if (value.is_number_unsigned()) {
    // Read as unsigned first, since 9223372036854775808 would turn negative if taken straight as
    // int64.
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max))
      throw validation("invalid value: integer `" + std::to_string(u) + "` out of range for " + name);
    return static_cast<std::int64_t>(u);
  }
  auto i = value.get<std::int64_t>();
  if (i < min || i > max)
    throw validation("invalid value: integer `" + std::to_string(i) + "` out of range for " + name);
  return i;
}

std::uint64_t read_unsigned(const Json& value, const std::string& name, std::uint64_t max) {
  if (!value.is_number_integer()) throw wrong_type(value, name, "an unsigned integer");
  // In a parsed body, an integer not stored as unsigned was written with a minus sign, so it is
  // out of range whatever max is.
  if (!value.is_number_unsigned())
    throw validation("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "` out of range for " +
                     name);
  auto u = value.get<std::uint64_t>();
  if (u > max) throw validation("invalid value: integer `" + std::to_string(u) + "` out of range for " + name);
  return u;
}

ServiceTime read_time(const Json& value, const std::string& name) {
  if (!value.is_string()) throw wrong_type(value, name, "an RFC 3339 date and time string");
  auto t = parse_rfc3339(value.get<std::string>());
  if (!t) throw validation("invalid RFC 3339 date and time for " + name + ": \"" + value.get<std::string>() + "\"");
  return *t;
}

// Accepts a variant without data in two spellings, "Aes256Gcm" or {"Aes256Gcm": null}, and returns
// the bare name for both. The match is case-sensitive, and a refusal lists the allowed names.
std::string read_unit_variant(const Json& value, const std::string& name,
                              std::initializer_list<std::string_view> variants) {
  std::string tag;
  if (value.is_string()) {
    tag = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    tag = value.begin().key();
  } else {
    throw wrong_type(value, name, "a variant name");
  }
  for (auto v : variants)
    if (v == tag) return tag;
  std::string expected;
  for (auto v : variants) expected += (expected.empty() ? "" : ", ") + ticked(v);
  throw validation("unknown variant " + ticked(tag) + " for " + name + ", expected one of " + expected);
}

void require_length(const ServiceBytes& bytes, std::size_t size, const std::string& name) {
  if (bytes.size() != size)
    throw validation(name + " must be " + std::to_string(size) + " bytes, not " + std::to_string(bytes.size()));
}

// Decodes the nonce and ciphertext only to check their form and size; the blob returned keeps the
// Base64 text as received, so encrypted_blob_json gives back the same strings.
EncryptedBlob read_encrypted_blob(const Fields& record, const std::string& name) {
  EncryptedBlob blob{record.text("nonce"), record.text("ciphertext"),
                     read_unit_variant(record.value("algorithm"), record.name("algorithm"), {"Aes256Gcm"})};
  auto nonce = decode_base64(blob.nonce);
  if (!nonce || nonce->size() != 12) throw validation("the nonce of " + name + " must be 12 bytes in standard Base64");
  auto ciphertext = decode_base64(blob.ciphertext);
  if (!ciphertext || ciphertext->size() < 16)
    throw validation("the ciphertext of " + name + " must be standard Base64 of at least 16 bytes");
  return blob;
}

std::string format_time(ServiceTime t) {
  using namespace std::chrono;
  // Floor rather than truncation keeps times before 1970 right: half a second before the epoch
  // falls on 1969-12-31 with 23:59:59.5 since midnight, not on a negative time of day.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = floor<nanoseconds>(t - day);
  auto secs = floor<seconds>(since_midnight);
  auto ns = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                        static_cast<long>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  // The fewest of 3, 6 or 9 digits that hold the fraction exactly; none when it is zero.
  if (ns != 0) {
    // Tried from the shortest form up: 500000000 ns gives ".500", 1500000 gives ".001500", and 1
    // gives ".000000001". The zero padding keeps the digits in their decimal places.
    if (ns % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0)
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
    else
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    out += buf;
  }
  return out + "Z";
}

std::string new_id() {
  // One generator per thread, seeded on first use, so threads need no lock to make ids.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; i += 8) {
    auto r = rng();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
  }
  // Sets the version and variant bits of a random (version 4) UUID: the third group starts with 4
  // and the fourth with 8, 9, a or b. The other 122 bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex(ServiceBytes(b.begin(), b.end()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string hex(const ServiceBytes& bytes) { return hex_encode(bytes); }

// Writes the URL alphabet without padding, so decode_base64 above can't be relied on to read the
// result. The loop variable is unsigned char so that bytes above 127 don't sign-extend into acc.
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Leftover bits are moved to the top of a last character and filled with zeros. The single byte
  // 'M' (77) gives 19, then 77 << 4 masked to 16, hence "TQ".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Json bytes_json(const ServiceBytes& bytes) {
  // Started as an array so that no bytes give [] and not null, which the optional form uses for an
  // absent value.
  Json a = Json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

Json optional_bytes_json(const std::optional<ServiceBytes>& bytes) {
  return bytes ? bytes_json(*bytes) : Json(nullptr);
}

Json optional_text_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json optional_time_json(const std::optional<ServiceTime>& t) { return t ? Json(format_time(*t)) : Json(nullptr); }

Json encrypted_blob_json(const EncryptedBlob& blob) {
  return Json{{"nonce", blob.nonce}, {"ciphertext", blob.ciphertext}, {"algorithm", blob.algorithm}};
}

// An absent encryption leaves its key out altogether, unlike the optional_ helpers, which write
// null. The nonce here is an array of byte numbers, whereas encrypted_blob_json writes its nonce
// as text.
Json storage_meta_json(const ChunkStorageMetaRecord& meta) {
  Json inner{{"key", meta.key}, {"hash", meta.hash}};
  if (meta.encryption)
    inner["encryption"] =
        Json{{"nonce", bytes_json(meta.encryption->nonce)}, {"algorithm", meta.encryption->algorithm}};
  return Json{{"ObjectStore", std::move(inner)}};
}

}  // namespace vm::test::service
