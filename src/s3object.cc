// SPDX-License-Identifier: Apache-2.0
#include "s3object.h"

#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "text/escape.h"

namespace corvane {
namespace {

// The renderable range: calendar years 1 to 9999 in UTC.
constexpr std::int64_t kMinRenderableSeconds =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}}
        .time_since_epoch()
        .count();
constexpr std::int64_t kMaxRenderableSeconds =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}}
        .time_since_epoch()
        .count() -
    1;
static_assert(kMinRenderableSeconds == -62'135'596'800);
static_assert(kMaxRenderableSeconds == 253'402'300'799);

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

/// Writes `value` as `width` decimal digits with leading zeros.
char* put_digits(char* out, unsigned value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

std::optional<std::string> timestamp_text(s3::DateTime time) {
  // A nanosecond part of a full second or more breaks the type's invariant; such a value has
  // no text form rather than a seven-digit fraction.
  if (time.seconds < kMinRenderableSeconds || time.seconds > kMaxRenderableSeconds ||
      time.nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  namespace chrono = std::chrono;
  const chrono::sys_seconds instant{chrono::seconds{time.seconds}};
  const chrono::sys_days day = chrono::floor<chrono::days>(instant);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss<chrono::seconds> clock{instant - day};

  std::array<char, 27> buf;
  char* p = buf.data();
  p = put_digits(p, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(date.day()), 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<unsigned>(clock.hours().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(clock.minutes().count()), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<unsigned>(clock.seconds().count()), 2);
  // Truncated, never rounded: rounding up could carry into the seconds.
  const unsigned micros = time.nanos / 1000;
  if (micros != 0) {
    *p++ = '.';
    p = put_digits(p, micros, 6);
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  return std::string(buf.data(), p);
}

TextFormStatus S3object::write_text_form(TextSink& sink) const {
  auto write = [&sink](std::string_view piece) { return sink.write(piece); };

  if (!write("S3object { key: ")) return TextFormStatus::kSinkError;
  if (key) {
    if (!write("Some(\"") || !text::write_escaped(*key, text::Form::kRecord, write) ||
        !write("\")")) {
      return TextFormStatus::kSinkError;
    }
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(", last_modified: ")) return TextFormStatus::kSinkError;
  if (last_modified) {
    // "Some(" goes out before the value is known to have a text form; on failure it stays.
    if (!write("Some(")) return TextFormStatus::kSinkError;
    const std::optional<std::string> text = timestamp_text(*last_modified);
    if (!text) return TextFormStatus::kFormatterError;
    if (!write(*text) || !write(")")) return TextFormStatus::kSinkError;
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(", size: ")) return TextFormStatus::kSinkError;
  if (size) {
    std::array<char, 20> digits;  // room for "-9223372036854775808"
    const std::to_chars_result result =
        std::to_chars(digits.data(), digits.data() + digits.size(), *size);
    assert(result.ec == std::errc{});
    const std::string_view text(digits.data(),
                                static_cast<std::size_t>(result.ptr - digits.data()));
    if (!write("Some(") || !write(text) || !write(")")) return TextFormStatus::kSinkError;
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(" }")) return TextFormStatus::kSinkError;
  return TextFormStatus::kOk;
}

}  // namespace corvane
