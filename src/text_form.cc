// SPDX-License-Identifier: Apache-2.0
#include "text_form.h"

#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "unicode/properties.h"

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

enum class Quoting {
  kRecord,  // the single quote stands as itself
  kDebug,   // the single quote is escaped as \'
};

/// Longest escape: "\u{10ffff}".
using EscapeBuffer = std::array<char, 10>;

std::string_view unicode_escape(char32_t cp, EscapeBuffer& buf) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t digits = 1;
  while (digits < 6 && (cp >> (4 * digits)) != 0) ++digits;
  std::size_t n = 0;
  buf[n++] = '\\';
  buf[n++] = 'u';
  buf[n++] = '{';
  for (std::size_t i = digits; i-- > 0;) buf[n++] = kHex[(cp >> (4 * i)) & 0xF];
  buf[n++] = '}';
  return {buf.data(), n};
}

std::string_view byte_escape(unsigned char b, EscapeBuffer& buf) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHex[b >> 4];
  buf[3] = kHex[b & 0xF];
  return {buf.data(), 4};
}

/// The escape of an ASCII byte that cannot stand for itself (see `safe_bytes`).
std::string_view ascii_escape(unsigned char b, EscapeBuffer& buf) {
  switch (b) {
    case '\0':
      return "\\0";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\'':
      return "\\'";
    default:  // the other controls and DEL
      return unicode_escape(b, buf);
  }
}

/// Bytes that stand for themselves: printable ASCII other than the double quote and backslash,
/// and for the record form the single quote too. Scanning with a table keeps long plain keys
/// cheap.
using SafeBytes = std::array<bool, 256>;

constexpr SafeBytes safe_bytes(Quoting quoting) {
  SafeBytes safe{};
  for (int b = 0x20; b < 0x7F; ++b) safe[static_cast<std::size_t>(b)] = true;
  safe['"'] = false;
  safe['\\'] = false;
  safe['\''] = quoting == Quoting::kRecord;
  return safe;
}

constexpr SafeBytes kRecordSafe = safe_bytes(Quoting::kRecord);
constexpr SafeBytes kDebugSafe = safe_bytes(Quoting::kDebug);

/// Writes `text` escaped through `emit` (a callable taking a string_view and returning false on
/// failure): runs of characters that need no escape go out as one piece, each escape as its own.
/// Bytes that form no well-formed UTF-8 character are written as \xHH, one escape per byte, so
/// every byte stays visible and the output is valid UTF-8 whatever the input.
template <class Emit>
bool write_escaped(std::string_view text, Quoting quoting, Emit&& emit) {
  EscapeBuffer buf;
  std::size_t run_start = 0;
  std::size_t i = 0;
  auto flush_run_then = [&](std::string_view escape, std::size_t next) {
    if (i > run_start && !emit(text.substr(run_start, i - run_start))) return false;
    run_start = next;
    return emit(escape);
  };
  const SafeBytes& safe = quoting == Quoting::kRecord ? kRecordSafe : kDebugSafe;
  while (i < text.size()) {
    while (i < text.size() && safe[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!flush_run_then(ascii_escape(b, buf), i + 1)) return false;
      ++i;
      continue;
    }
    const unicode::Utf8Step step = unicode::decode_utf8_inline(text.substr(i));
    if (step.valid) {
      if (unicode::needs_escape(step.cp)) {
        if (!flush_run_then(unicode_escape(step.cp, buf), i + step.length)) return false;
      }
      i += step.length;
      continue;
    }
    for (std::size_t k = 0; k < step.length; ++k) {
      if (!flush_run_then(byte_escape(static_cast<unsigned char>(text[i]), buf), i + 1)) {
        return false;
      }
      ++i;
    }
  }
  return i <= run_start || emit(text.substr(run_start, i - run_start));
}

/// Writes `value` as `width` decimal digits with leading zeros.
char* put_digits(char* out, unsigned value, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

void append_escaped_key(std::string& out, std::string_view key) {
  write_escaped(key, Quoting::kRecord, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

std::string debug_form(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 2);
  out.push_back('"');
  write_escaped(raw, Quoting::kDebug, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  out.push_back('"');
  return out;
}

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
    if (!write("Some(\"") || !write_escaped(*key, Quoting::kRecord, write) || !write("\")")) {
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
