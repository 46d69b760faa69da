// SPDX-License-Identifier: Apache-2.0
#include "s3/timestamp.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "text/ascii.h"

namespace s3 {
namespace {

// The value of the `count` decimal digits at `pos`, or -1 when any of them is not a digit or the
// text ends first.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return -1;
    value = value * 10 + static_cast<int>(digit);
  }
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

// For years 0 to 9999, all that four digits name: year 0 (1 BC) is a leap year, and a
// multiple of 100 is a multiple of 400 exactly when it is also one of 16.
bool is_leap(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 16 == 0); }

// A date and time of day as written, each field checked to be digits but not yet its range.
struct Fields {
  unsigned year, month, day, hour, minute, second;
};

// The days in each month of a common year, by its number, and none in the numbers 0 and 13 to
// 19, which the form S3 writes can hold (a month's tens at most 1).
constexpr unsigned kDaysInMonth[20] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Whether the day is one of its month's, for a month 0 to 19, false when the month is none. Only
// the 29th of February depends on the year, and it is rare enough to be decided last.
bool is_day_of_month(Fields f) {
  return f.day - 1 < kDaysInMonth[f.month] || (f.month == 2 && f.day == 29 && is_leap(f.year));
}

// Whether the fields name a proleptic Gregorian day in years 0 to 9999 and a time of day. No
// leap seconds: S3 never reports :60, and the epoch arithmetic has no place for one.
bool names_civil_time(Fields f) {
  return f.month - 1 < 12 && f.hour < 24 && f.minute < 60 && f.second < 60 && is_day_of_month(f);
}

// The days from the first of March to the first of each month.
constexpr unsigned kDaysFromMarch[] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

// The days from 1970-01-01 to a day of years 0 to 9999. Years are counted from the first of
// March, so that a leap day ends its year and the days before a year are 365 for each year
// before it and one for each leap day among them; shifted by 400, no year is negative.
constexpr std::int64_t epoch_days(unsigned year, unsigned month, unsigned day) {
  const unsigned years = year + 400 - (month <= 2 ? 1 : 0);
  const unsigned centuries = years / 100;
  const unsigned days =
      years * 365 + years / 4 - centuries + centuries / 4 + kDaysFromMarch[month - 1] + day - 1;
  constexpr std::int64_t kDaysToEpoch = 865'565;  // from the first of March of year -400
  return std::int64_t{days} - kDaysToEpoch;
}
static_assert(epoch_days(1970, 1, 1) == 0 && epoch_days(2000, 3, 1) == 11'017 &&
              epoch_days(0, 1, 1) == -719'528 && epoch_days(9999, 12, 31) == 2'932'896);

// The seconds from 1970-01-01T00:00:00 to fields that name a civil time.
std::int64_t epoch_seconds(Fields f) {
  return epoch_days(f.year, f.month, f.day) * 86400 + (f.hour * 3600 + f.minute * 60 + f.second);
}

// Writes `value` as `width` decimal digits with leading zeros. Formatted by hand: a signature
// dates itself several times, and snprintf dominated that.
char* put_digits(char* out, unsigned value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DDTHH:MM:SS" (`extended`, as RFC 3339 writes it) or "YYYYMMDDTHHMMSS" (the basic
// form of X-Amz-Date) for a second since the epoch in years 1 to 9999.
char* put_date_time(char* p, std::int64_t seconds, bool extended) {
  namespace chrono = std::chrono;
  const chrono::sys_seconds instant{chrono::seconds{seconds}};
  const chrono::sys_days day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::seconds> clock{instant - day};
  const auto separator = [&](char sep) {
    if (extended) *p++ = sep;
  };
  p = put_digits(p, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  separator('-');
  p = put_digits(p, static_cast<unsigned>(date.month()), 2);
  separator('-');
  p = put_digits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned>(clock.hours().count()), 2);
  separator(':');
  p = put_digits(p, static_cast<unsigned>(clock.minutes().count()), 2);
  separator(':');
  return put_digits(p, static_cast<unsigned>(clock.seconds().count()), 2);
}

// The renderable range: calendar years 1 to 9999 in UTC.
constexpr std::int64_t kMinRenderableSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxRenderableSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

// The seconds since the epoch of the wall time "YYYY-MM-DDTHH:MM:SS" (or with "t") that starts
// `text`, which holds at least 19 bytes; nullopt when it is not one or names no calendar date or
// time.
std::optional<std::int64_t> wall_seconds(std::string_view text) {
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  // A field that is not all digits is -1.
  if ((year | month | day | hour | minute | second) < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] | 0x20) != 't' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto u = [](int field) { return static_cast<unsigned>(field); };
  const Fields fields{u(year), u(month), u(day), u(hour), u(minute), u(second)};
  if (!names_civil_time(fields)) return std::nullopt;
  return epoch_seconds(fields);
}

// The form S3 writes, milliseconds in UTC: each digit stands as the highest it may be where the
// form alone bounds it (a month's tens, a day's, an hour's, a minute's and a second's).
constexpr std::string_view kS3Form = "9999-19-39T29:59:59.999Z";
static_assert(kS3Form.size() % 8 == 0);

constexpr std::size_t kS3Words = kS3Form.size() / 8;

// The form's shape a word of eight bytes at a time, the first byte the lowest: the expected
// bytes, with '0' for a digit, and the slack each byte has, 15 less the highest digit for a
// digit and 15 for a separator.
struct ShapeWords {
  std::uint64_t expected[kS3Words];
  std::uint64_t slack[kS3Words];
};

constexpr ShapeWords kS3Shape = [] {
  ShapeWords words{};
  for (std::size_t i = 0; i < kS3Words; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      const char c = kS3Form[i * 8 + b];
      const bool digit = c >= '0' && c <= '9';
      const auto expected = std::uint64_t{static_cast<unsigned char>(digit ? '0' : c)};
      const auto slack = static_cast<std::uint64_t>(digit ? 15 - (c - '0') : 15);
      words.expected[i] |= expected << (8 * b);
      words.slack[i] |= slack << (8 * b);
    }
  }
  return words;
}();

// Whether `text` has the shape of the form S3 writes, "2009-10-12T17:50:30.000Z": digits, none
// above its bound, and these separators at these places, and nothing more. It is checked a word
// at a time: XORed with the expected word, a digit's byte becomes its value and a matching
// separator's 0, and adding its slack keeps either below 16 exactly then. A byte of 16 or more
// fails the test whatever a carry out of it does to the next. When it passes, `values` holds
// the XORed words: each digit's value in its byte, 0 in each separator's.
bool has_s3_shape(std::string_view text, std::uint64_t (&values)[kS3Words]) {
  if (text.size() != kS3Form.size()) return false;
  std::uint64_t wrong = 0;
  for (std::size_t i = 0; i < kS3Words; ++i) {
    const std::uint64_t x =
        text::ascii::little_endian_word(text.data() + i * 8) ^ kS3Shape.expected[i];
    wrong |= x | (x + kS3Shape.slack[i]);
    values[i] = x;
  }
  return (wrong & 0xF0F0'F0F0'F0F0'F0F0) == 0;
}

// For a word of digit values (0 to 9 in each byte), the two-digit number that starts at each
// byte, in that byte: ten times it plus the next. At most 99, so no byte carries into another.
constexpr std::uint64_t pairs(std::uint64_t values) { return values * 10 + (values >> 8); }

// The byte at `index` of a word, the first the lowest.
constexpr unsigned byte_at(std::uint64_t word, unsigned index) {
  return static_cast<unsigned>(word >> (8 * index)) & 0xFF;
}

// What the general parser finds, in two registers: a function that returns an optional
// DateTime does so through memory, and the stack protector guards the frame of each of its
// callers, the fast path's included.
struct Parsed {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool ok = false;
};

// Any RFC 3339 date-time. Out of line, so that the fast path does not save and restore the
// registers this one needs.
[[gnu::noinline]] Parsed parse_general(std::string_view text) {
  // The date and time at fixed places; everything after them is fraction and zone.
  if (text.size() < 20) return {};
  const auto local_seconds = wall_seconds(text);
  if (!local_seconds) return {};

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (char_at(text, pos, '.')) {
    ++pos;
    // RFC 3339 allows any number of digits; those beyond nanoseconds are cut, never rounded,
    // as the text form cuts to microseconds.
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++count <= 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++pos;
    }
    if (count == 0) return {};
    static constexpr std::uint32_t kScale[] = {1,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
    if (count < 9) nanos *= kScale[9 - count];
  }

  // A numeric offset names the same instant in another zone; subtracting it gives UTC.
  std::int64_t offset_seconds = 0;
  if (char_at(text, pos, 'Z') || char_at(text, pos, 'z')) {
    ++pos;
  } else if (char_at(text, pos, '+') || char_at(text, pos, '-')) {
    const int offset_hour = digits_at(text, pos + 1, 2);
    const int offset_minute = digits_at(text, pos + 4, 2);
    if (offset_hour < 0 || offset_minute < 0 || !char_at(text, pos + 3, ':') || offset_hour > 23 ||
        offset_minute > 59) {
      return {};
    }
    offset_seconds = offset_hour * 3600 + offset_minute * 60;
    if (text[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return {};
  }
  if (pos != text.size()) return {};

  return {*local_seconds - offset_seconds, nanos, true};
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // The form S3 writes is read at fixed places. Anything else, and a shape that names no
  // calendar day or time, is for the general parser to decide.
  std::uint64_t values[kS3Words];
  if (has_s3_shape(text, values)) {
    // "YYYY-MM-", "DDTHH:MM" and ":SS.mmmZ": each field's pair of digits from one word.
    const std::uint64_t date = pairs(values[0]), clock = pairs(values[1]), rest = pairs(values[2]);
    const Fields fields{.year = byte_at(date, 0) * 100 + byte_at(date, 2),
                        .month = byte_at(date, 5),
                        .day = byte_at(clock, 0),
                        .hour = byte_at(clock, 3),
                        .minute = byte_at(clock, 6),
                        .second = byte_at(rest, 1)};
    const unsigned millis = byte_at(rest, 4) * 10 + byte_at(values[2], 6);
    // The shape holds the month below 20, which is_day_of_month() allows for, and the minute and
    // the second below 60.
    if (fields.hour < 24 && is_day_of_month(fields)) {
      return DateTime{epoch_seconds(fields), millis * 1'000'000};
    }
  }
  const Parsed parsed = parse_general(text);
  if (!parsed.ok) return std::nullopt;
  return DateTime{parsed.seconds, parsed.nanos};
}

std::optional<std::string> timestamp_text(DateTime time) {
  // A nanosecond part of a full second or more breaks the type's invariant; such a value has
  // no text form rather than a seven-digit fraction.
  if (time.seconds < kMinRenderableSeconds || time.seconds > kMaxRenderableSeconds ||
      time.nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  char buf[27];
  char* p = put_date_time(buf, time.seconds, true);
  // Truncated, never rounded: rounding up could carry into the seconds.
  const unsigned micros = time.nanos / 1000;
  if (micros != 0) {
    *p++ = '.';
    p = put_digits(p, micros, 6);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

void assign_amz_date(std::string& out, std::chrono::sys_seconds time) {
  char buf[16];
  char* p = put_date_time(buf, time.time_since_epoch().count(), false);
  *p++ = 'Z';
  out.assign(buf, p);
}

std::string amz_date(std::chrono::sys_seconds time) {
  std::string out;
  assign_amz_date(out, time);
  return out;
}

}  // namespace s3
