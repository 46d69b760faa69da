// SPDX-License-Identifier: Apache-2.0
#include "s3/timestamp.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace s3 {
namespace {

// The value of `count` decimal digits at `pos`, or -1 when any of them is not a digit.
int digits_at(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool char_at(std::string_view text, std::size_t pos, char expected) {
  return pos < text.size() && text[pos] == expected;
}

}  // namespace

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS at fixed positions; everything after is fraction and offset.
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (!char_at(text, 4, '-') || !char_at(text, 7, '-') || !char_at(text, 13, ':') ||
      !char_at(text, 16, ':') || !(char_at(text, 10, 'T') || char_at(text, 10, 't'))) {
    return std::nullopt;
  }
  // No leap seconds: S3 never reports :60, and the epoch arithmetic has no place for one.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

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
    for (; count < 9; ++count) nanos *= 10;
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

  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return DateTime{seconds, nanos};
}

}  // namespace s3
