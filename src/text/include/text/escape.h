// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/hex.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace text {

/// The forms text is escaped in. In all of them \0 \t \n \r stand for NUL, tab, line feed and
/// carriage return, other characters are escaped as \u{hex} (lower-case, no leading zeros),
/// and each byte that is no part of well-formed UTF-8 as \xHH (upper-case), so that the result
/// is valid UTF-8 and shows every byte.
enum class Form {
  // A key in a record's text form: also \" and \\, and \u{hex} for every character with
  // Grapheme_Extend or that is not printable. The single quote stands as itself.
  kRecord,
  // A raw value in a message, such as a credential that is not UTF-8: kRecord, and \' for the
  // single quote.
  kDebug,
  // A failure text on one line: only what would break the line is escaped (C0 and C1 controls,
  // DEL, U+2028, U+2029); quotes, backslashes and every other character stand as themselves.
  kLine,
};

namespace detail {

/// Longest escape: "\u{10ffff}".
using EscapeBuffer = std::array<char, 10>;

inline std::string_view unicode_escape(char32_t cp, EscapeBuffer& buf) {
  std::size_t digits = 1;
  while (digits < 6 && (cp >> (4 * digits)) != 0) ++digits;
  std::size_t n = 0;
  buf[n++] = '\\';
  buf[n++] = 'u';
  buf[n++] = '{';
  for (std::size_t i = digits; i-- > 0;) buf[n++] = kHexLower[(cp >> (4 * i)) & 0xF];
  buf[n++] = '}';
  return {buf.data(), n};
}

inline std::string_view byte_escape(unsigned char b, EscapeBuffer& buf) {
  buf[0] = '\\';
  buf[1] = 'x';
  buf[2] = kHexUpper[b >> 4];
  buf[3] = kHexUpper[b & 0xF];
  return {buf.data(), 4};
}

/// The escape of an ASCII byte that does not stand for itself in the form.
inline std::string_view ascii_escape(unsigned char b, EscapeBuffer& buf) {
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

/// Bytes that stand for themselves in a form; scanning with a table keeps long plain text cheap.
using SafeBytes = std::array<bool, 256>;

constexpr SafeBytes safe_bytes(Form form) {
  SafeBytes safe{};
  for (int b = 0x20; b < 0x7F; ++b) safe[static_cast<std::size_t>(b)] = true;
  if (form != Form::kLine) {
    safe['"'] = false;
    safe['\\'] = false;
  }
  safe['\''] = form != Form::kDebug;
  return safe;
}

inline constexpr std::array<SafeBytes, 3> kSafe = {
    safe_bytes(Form::kRecord), safe_bytes(Form::kDebug), safe_bytes(Form::kLine)};

/// Whether a well-formed character beyond ASCII is escaped in `form`.
inline bool escapes(char32_t cp, Form form) {
  if (form == Form::kLine) return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
  return needs_escape(cp);
}

}  // namespace detail

/// Writes `text` in `form` through `emit` (a callable taking a string_view and returning false
/// on failure): runs that need no escape go out as one piece, each escape as its own. False as
/// soon as `emit` fails.
template <class Emit>
bool write_escaped(std::string_view text, Form form, Emit&& emit) {
  detail::EscapeBuffer buf;
  std::size_t run_start = 0;
  std::size_t i = 0;
  auto flush_run_then = [&](std::string_view escape, std::size_t next) {
    if (i > run_start && !emit(text.substr(run_start, i - run_start))) return false;
    run_start = next;
    return emit(escape);
  };
  const detail::SafeBytes& safe = detail::kSafe[static_cast<std::size_t>(form)];
  while (i < text.size()) {
    while (i < text.size() && safe[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!flush_run_then(detail::ascii_escape(b, buf), i + 1)) return false;
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8_inline(text.substr(i));
    if (step.valid) {
      if (detail::escapes(step.cp, form)) {
        if (!flush_run_then(detail::unicode_escape(step.cp, buf), i + step.length)) return false;
      }
      i += step.length;
      continue;
    }
    for (std::size_t k = 0; k < step.length; ++k) {
      if (!flush_run_then(detail::byte_escape(static_cast<unsigned char>(text[i]), buf), i + 1)) {
        return false;
      }
      ++i;
    }
  }
  return i <= run_start || emit(text.substr(run_start, i - run_start));
}

/// Appends `text` in `form`.
void append_escaped(std::string& out, std::string_view text, Form form);

/// `text` in `form`; cut after `limit` bytes (never inside a character) and then marked "...",
/// so that a stray file's worth of text never lands in a message.
std::string escaped(std::string_view text, Form form, std::size_t limit = std::string_view::npos);

/// The debug form of a raw value: in double quotes, escaped as kDebug.
std::string debug_form(std::string_view raw);

/// A value as messages quote it: the debug form of its first `limit` bytes (never cut inside a
/// character), marked "..." after the closing quote when it was cut.
std::string quoted(std::string_view value, std::size_t limit = 64);

}  // namespace text
