/*
 * Reads a date-time strictly from left to right and converts it to UTC. A Cursor holds the
 * position: each read either moves past what it matched or returns a message naming the place, and
 * the first message ends the parse. Only when the whole text has the right shape are month, day
 * and time checked for range. The fields then become seconds since 1970, less the offset, with the
 * fraction carried separately as nanoseconds.
 */
#include "adapters/sqlite/index_time.h"

#include <chrono>
#include <cstdint>

#include "domain/date_time.h"

namespace vm {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no digit or separator looked for here, so callers need no end
  // check of their own.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }
  // Does no bounds check: call it only after peek has matched a character, or `pos_` could pass
  // the end and at_end would never be true again.
  void advance() { ++pos_; }

  // Takes exactly `count` digits and stops on the first other character: "20x4" read as a year
  // fails at position 3. With at most four digits asked for, the int cannot overflow.
  std::expected<int, std::string> digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return std::unexpected(describe("expected " + std::string(what)));
      value = value * 10 + (c - '0');
      advance();
    }
    return value;
  }
  std::expected<void, std::string> expect(char c, std::string_view what) {
    if (peek() != c) return std::unexpected(describe("expected " + std::string(what)));
    advance();
    return {};
  }
  std::string describe(std::string what) const {
    if (at_end()) return what + " but the text ends";
    return what + " at position " + std::to_string(pos_ + 1);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<DateTime, std::string> parse_index_time(std::string_view text) {
  Cursor c(text);
  auto year = c.digits(4, "a four-digit year");
  if (!year) return std::unexpected(year.error());
  if (auto r = c.expect('-', "'-' after the year"); !r) return std::unexpected(r.error());
  auto month = c.digits(2, "a two-digit month");
  if (!month) return std::unexpected(month.error());
  if (auto r = c.expect('-', "'-' after the month"); !r) return std::unexpected(r.error());
  auto day = c.digits(2, "a two-digit day");
  if (!day) return std::unexpected(day.error());
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ')
    return std::unexpected(c.describe("expected 'T' between the date and the time"));
  c.advance();
  auto hour = c.digits(2, "a two-digit hour");
  if (!hour) return std::unexpected(hour.error());
  if (auto r = c.expect(':', "':' after the hour"); !r) return std::unexpected(r.error());
  auto minute = c.digits(2, "two-digit minutes");
  if (!minute) return std::unexpected(minute.error());
  if (auto r = c.expect(':', "':' after the minutes"); !r) return std::unexpected(r.error());
  auto second = c.digits(2, "two-digit seconds");
  if (!second) return std::unexpected(second.error());

  std::int64_t nanos = 0;
  if (c.peek() == '.') {
    c.advance();
    int count = 0;
    while (c.peek() >= '0' && c.peek() <= '9') {
      // Nine digits keep `nanos` below one second; later ones are only counted and skipped. The
      // loop below scales short fractions: ".12" gives 12, then seven more zeros, 120,000,000.
      if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
      ++count;
      c.advance();
    }
    if (count == 0) return std::unexpected(c.describe("expected fraction digits after '.'"));
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (c.peek() == 'Z' || c.peek() == 'z') {
    c.advance();
  } else if (c.peek() == '+' || c.peek() == '-') {
    // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    int sign = c.peek() == '-' ? -1 : 1;
    c.advance();
    auto oh = c.digits(2, "a two-digit offset hour");
    if (!oh) return std::unexpected(oh.error());
    if (auto r = c.expect(':', "':' in the offset"); !r) return std::unexpected(r.error());
    auto om = c.digits(2, "two-digit offset minutes");
    if (!om) return std::unexpected(om.error());
    if (*oh > 23 || *om > 59) return std::unexpected(std::string("offset out of range"));
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::unexpected(c.describe("expected 'Z' or a numeric offset"));
  }
  if (!c.at_end()) return std::unexpected(c.describe("unexpected text after the offset"));

  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // Tested before ok(), which also fails for a bad month and would blame the day. ok() knows leap
  // years, so 2023-02-29 is refused.
  if (*month < 1 || *month > 12) return std::unexpected("month " + std::to_string(*month) + " is out of range");
  if (!ymd.ok()) return std::unexpected("day " + std::to_string(*day) + " does not exist in that month");
  // A leap second (":60") is accepted and lands on the next second.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::unexpected(std::string("time of day out of range"));

  // A positive offset is ahead of UTC, hence the subtraction: 1970-01-01T02:00:00+02:00 gives
  // 7,200 - 7,200 = 0. Second 60 carries by itself: 23:59:60 is 86,400, the next midnight.
  std::int64_t secs = std::chrono::sys_days(ymd).time_since_epoch().count() * 86'400 + *hour * 3'600 + *minute * 60 +
                      *second - offset_minutes * 60;
  auto time = date_time_from_timespec(secs, static_cast<long>(nanos));
  if (!time) return std::unexpected(std::string("date-time outside the representable range"));
  return *time;
}

}  // namespace vm
