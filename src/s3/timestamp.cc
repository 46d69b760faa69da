// SPDX-License-Identifier: Apache-2.0
#include "s3/timestamp.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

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

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil): every
// page has fifty timestamps, and this is a few operations where the calendar types take many.
std::int64_t days_from_civil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return std::int64_t{era} * 146097 + day_of_era - 719468;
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
// time. No leap seconds: S3 never reports :60, and the epoch arithmetic has no place for one.
std::optional<std::int64_t> wall_seconds(std::string_view text) {
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  // A field that is not all digits is -1.
  if ((year | month | day | hour | minute | second) < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] | 0x20) != 't' || text[13] != ':' || text[16] != ':' || month < 1 || month > 12 ||
      day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // The date and time at fixed places; everything after them is fraction and zone.
  if (text.size() < 20) return std::nullopt;
  const auto local_seconds = wall_seconds(text);
  if (!local_seconds) return std::nullopt;
  // The form S3 writes, milliseconds in UTC ("2009-10-12T17:50:30.000Z"), read at fixed places.
  if (text.size() == 24 && text[19] == '.' && text[23] == 'Z') {
    const int millis = digits_at(text, 20, 3);
    if (millis >= 0)
      return DateTime{*local_seconds, static_cast<std::uint32_t>(millis) * 1'000'000};
  }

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
    if (count == 0) return std::nullopt;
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
      return std::nullopt;
    }
    offset_seconds = offset_hour * 3600 + offset_minute * 60;
    if (text[pos] == '-') offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  return DateTime{*local_seconds - offset_seconds, nanos};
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
