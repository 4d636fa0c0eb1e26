/*
 * Turns RFC 3339 text into an instant and back, and converts to and from the system clock. Parsing
 * moves a cursor from left to right and stops at the first fault; the date and clock ranges are
 * tested only once the whole text has been read, so malformed text is reported ahead of an
 * impossible date. Both directions pass through a count of days since 1970-01-01, computed by two
 * calendar functions that are inverses of each other.
 */
#include "api_types/date_time.h"

#include <cstdio>

namespace vm {
namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTooLong = "trailing input";

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last: January and February count to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months from March follow a 153-day pattern per five months; 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the last constant moves the zero point so that
  // 1970-01-01 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The era's last day, 146096, becomes 145999 and
  // so stays in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A cursor over text it does not own. `digits` and `literal` return an empty view on success and
// the reason otherwise; `peek` has no bounds check, so `at_end` must be tested first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip() { ++i_; }
  void skip_space() {
    while (!at_end() && is_space(s_[i_])) ++i_;
  }
  std::string_view rest() const { return s_.substr(i_); }

  // Exactly `n` digits.
  std::string_view digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return kTooShort;
      char c = s_[i_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return {};
  }
  std::string_view literal(char c) {
    if (at_end()) return kTooShort;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return {};
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::from_time_point(std::chrono::system_clock::time_point tp) {
  // Rounds down rather than toward zero, so the remainder is not negative before 1970: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  return from_unix(secs.time_since_epoch().count(), static_cast<std::uint32_t>(nanos));
}

std::chrono::system_clock::time_point DateTime::to_time_point() const {
  using std::chrono::system_clock;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds_) +
                                                                                     std::chrono::nanoseconds(nanos_)));
}

std::expected<DateTime, std::string> DateTime::parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  std::string_view why;
  // Keeps the reason of the latest step, so when the && chains below stop at a failure, `why`
  // holds it.
  auto ok = [&](std::string_view step) {
    why = step;
    return step.empty();
  };
  if (!(ok(sc.digits(4, year)) && ok(sc.literal('-')) && ok(sc.digits(2, month)) && ok(sc.literal('-')) &&
        ok(sc.digits(2, day))))
    return fail(why);
  if (sc.at_end()) return fail(kTooShort);
  if (sc.peek() != 'T' && sc.peek() != 't' && sc.peek() != ' ') return fail(kInvalid);
  sc.skip();
  if (!(ok(sc.digits(2, hour)) && ok(sc.literal(':')) && ok(sc.digits(2, minute)) && ok(sc.literal(':')) &&
        ok(sc.digits(2, second))))
    return fail(why);

  std::uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.skip();
    int count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits beyond the ninth are below a nanosecond and dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
      ++count;
      sc.skip();
    }
    if (count == 0) return fail(sc.at_end() ? kTooShort : kInvalid);
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  sc.skip_space();
  int offset_seconds = 0;
  std::string_view rest = sc.rest();
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (rest.size() >= 3 && upper(rest[0]) == 'U' && upper(rest[1]) == 'T' && upper(rest[2]) == 'C') {
    for (int k = 0; k < 3; ++k) sc.skip();
  } else if (sc.at_end()) {
    return fail(kTooShort);
  } else if (sc.peek() == 'Z' || sc.peek() == 'z') {
    sc.skip();
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    int sign = sc.peek() == '-' ? -1 : 1;
    sc.skip();
    int oh = 0, om = 0;
    if (auto step = sc.digits(2, oh); !step.empty()) return fail(step);
    // The colon is optional, so +02:00 and +0200 read alike.
    if (!sc.at_end() && sc.peek() == ':') sc.skip();
    if (auto step = sc.digits(2, om); !step.empty()) return fail(step);
    if (om > 59) return fail(kOutOfRange);
    // The offset is subtracted later: 12:00+02:00 is 10:00 UTC.
    offset_seconds = sign * (oh * 3600 + om * 60);
    if (oh * 3600 + om * 60 >= 86400) return fail(kOutOfRange);
  } else {
    return fail(kInvalid);
  }
  sc.skip_space();
  if (!sc.at_end()) return fail(kTooLong);

  // The month is tested before `days_in_month` uses it as an index. 2024-02-29 passes, 2023-02-29
  // does not, and second 60 is let through.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 60)
    return fail(kOutOfRange);
  // A leap second is the same instant as the start of the next second in this time scale.
  std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                         hour * 3600 + minute * 60 + second - offset_seconds;
  return from_unix(seconds, nanos);
}

std::string DateTime::to_rfc3339(UtcSuffix suffix) const {
  std::int64_t days = seconds_ / 86400;
  std::int64_t secs = seconds_ % 86400;
  // The remainder is negative before 1970, so a day is borrowed: second -1 becomes day -1 and
  // 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  Civil c = civil_from_days(days);
  char buf[64];
  int n = 0;
  // Years outside 0 to 9999 carry a sign, which the width of five includes: -1 is written "-0001".
  if (c.year >= 0 && c.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
  else
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(c.year));
  std::string out(buf, static_cast<std::size_t>(n));
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02d:%02d:%02d", c.month, c.day, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  out += buf;
  if (nanos_ != 0) {
    // The coarsest unit is tried first: 500000000 gives ".500", 120000 gives ".000120" and 1500
    // gives ".000001500".
    if (nanos_ % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03u", nanos_ / 1'000'000);
    else if (nanos_ % 1'000 == 0)
      std::snprintf(buf, sizeof buf, ".%06u", nanos_ / 1'000);
    else
      std::snprintf(buf, sizeof buf, ".%09u", nanos_);
    out += buf;
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

}  // namespace vm
