// SPDX-License-Identifier: Apache-2.0
// The RFC 3339 parser on arbitrary text. Beyond not crashing: an accepted timestamp keeps the
// DateTime invariant; a numeric offset shifts the instant by exactly that much from the same
// wall time in "Z"; fraction digits beyond nine change nothing; and for years 1 to 9999 the
// timestamp text of the result is the input's date and time with the fraction cut to microseconds,
// and parses back to the same instant when the fraction is whole microseconds. Text of the form
// S3 writes is accepted exactly when <chrono> calls its date a day and its time a time of day,
// and then names the instant <chrono> counts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "s3/timestamp.h"
#include "s3object.h"

namespace {

constexpr std::uint32_t kNanosPerMicro = 1000;

// The fraction as timestamp_text writes it: at most six digits, trailing zeros dropped, and
// no dot when nothing is left.
std::string micros_fraction(std::string_view digits) {
  std::string kept(digits.substr(0, 6));
  while (!kept.empty() && kept.back() == '0') kept.pop_back();
  return kept.empty() ? kept : "." + kept;
}

// The value of the digits of `text` from `pos` to `end`; the caller has checked they are digits.
int number(std::string_view text, std::size_t pos, std::size_t end) {
  int value = 0;
  for (std::size_t i = pos; i < end; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The form S3 writes, "2009-10-12T17:50:30.000Z", with any digits: parsed exactly when <chrono>
// says the date and time exist, to the instant <chrono> counts.
void check_s3_form(std::string_view text, const std::optional<s3::DateTime>& time) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kPattern.size()) return;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != kPattern[i]) return;
  }
  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year{number(text, 0, 4)},
                                    chrono::month{static_cast<unsigned>(number(text, 5, 7))},
                                    chrono::day{static_cast<unsigned>(number(text, 8, 10))}};
  const int hour = number(text, 11, 13);
  const int minute = number(text, 14, 16);
  const int second = number(text, 17, 19);
  const bool exists = date.ok() && hour < 24 && minute < 60 && second < 60;
  fuzz::check(time.has_value() == exists, "the form S3 writes is read when its time exists");
  if (!exists) return;
  const auto instant = chrono::sys_days{date} + chrono::hours{hour} + chrono::minutes{minute} +
                       chrono::seconds{second};
  fuzz::check(time->seconds == instant.time_since_epoch().count() &&
                  time->nanos == static_cast<std::uint32_t>(number(text, 20, 23)) * 1'000'000,
              "the form S3 writes names the instant <chrono> counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::input(data, size);
  const std::optional<s3::DateTime> time = s3::parse_rfc3339(text);
  // The form S3 writes has a fast path of its own; with "+00:00" for its "Z", the same text
  // goes through the general parser and must mean the same.
  if (text.size() == 24 && text.back() == 'Z') {
    const auto general = s3::parse_rfc3339(std::string(text.substr(0, 23)) + "+00:00");
    fuzz::check(general == time, "the fast path and the general parser agree");
  }
  check_s3_form(text, time);
  if (!time) return 0;

  fuzz::check(time->nanos < 1'000'000'000, "nanos stay below one second");
  // 19 for the date and time, "Z" or six for an offset, and an optional dot with digits.
  fuzz::check(text.size() >= 20, "an accepted timestamp holds a date, a time and a zone");

  // Split the accepted text into wall time, fraction digits and zone.
  const std::string_view wall = text.substr(0, 19);
  std::size_t zone_pos = 19;
  std::string_view fraction;
  if (text[19] == '.') {
    zone_pos = text.find_first_not_of("0123456789", 20);
    fuzz::check(zone_pos != std::string_view::npos, "a fraction is followed by a zone");
    fraction = text.substr(20, zone_pos - 20);
  }
  const std::string_view zone = text.substr(zone_pos);

  if (fraction.size() > 9) {
    // Digits beyond nanoseconds are cut: the same instant as the first nine alone.
    const std::string cut = std::string(text.substr(0, 29)) + std::string(zone);
    const auto short_form = s3::parse_rfc3339(cut);
    fuzz::check(short_form.has_value() && *short_form == *time,
                "fraction digits beyond nine are cut, never rounded");
  }

  if (zone != "Z" && zone != "z") {
    fuzz::check(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-'), "a zone is Z or +hh:mm");
    const std::string in_utc = std::string(text.substr(0, zone_pos)) + "Z";
    const auto utc = s3::parse_rfc3339(in_utc);
    fuzz::check(utc.has_value(), "the same wall time in Z parses");
    const std::int64_t offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
                                ((zone[4] - '0') * 10 + (zone[5] - '0')) * 60;
    const std::int64_t expected = zone[0] == '+' ? utc->seconds - offset : utc->seconds + offset;
    fuzz::check(time->seconds == expected && time->nanos == utc->nanos,
                "an offset shifts the instant by exactly the offset");
  } else if (wall.substr(0, 4) != "0000") {
    std::string expected(wall);
    expected[10] = 'T';
    expected += micros_fraction(fraction) + "Z";
    const auto rendered = corvane::timestamp_text(*time);
    fuzz::check(rendered.has_value(), "a UTC time in years 1 to 9999 has timestamp text");
    fuzz::check(*rendered == expected, "timestamp text repeats the input, fraction cut to micros");
  }

  if (const auto rendered = corvane::timestamp_text(*time)) {
    const auto back = s3::parse_rfc3339(*rendered);
    fuzz::check(back.has_value(), "timestamp text parses");
    const s3::DateTime truncated{time->seconds, time->nanos / kNanosPerMicro * kNanosPerMicro};
    fuzz::check(*back == truncated, "timestamp text names the instant cut to microseconds");
    if (time->nanos % kNanosPerMicro == 0) {
      fuzz::check(*back == *time, "whole microseconds round-trip exactly");
    }
  }
  return 0;
}
