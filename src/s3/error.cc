// SPDX-License-Identifier: Apache-2.0
#include "s3/error.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace s3 {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

/// The length of the well-formed UTF-8 sequence that starts `text` (Unicode Standard, table
/// 3-7: no overlongs, no surrogates, nothing above U+10FFFF), storing its code point in `cp`;
/// 0 when `text` does not start with one.
std::size_t decode_one(std::string_view text, std::uint32_t& cp) {
  const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte_at(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  // Bounds of the second byte; the ones after it are always 80..BF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte_at(i);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  return length;
}

/// Characters that end or break a line on some terminal or in some log viewer.
bool breaks_line(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

void append_escaped(std::string& out, std::uint32_t cp) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kLowerHex[cp & 0xFu];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

Error make_error(ErrorCategory category, std::string description) {
  Error error;
  error.category = category;
  error.description = std::move(description);
  return error;
}

std::string_view category_word(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kConstructionFailure:
      return "ConstructionFailure";
    case ErrorCategory::kTimeout:
      return "TimeoutError";
    case ErrorCategory::kDispatchFailure:
      return "DispatchFailure";
    case ErrorCategory::kResponseError:
      return "ResponseError";
    case ErrorCategory::kServiceError:
      return "ServiceError";
  }
  assert(false && "ErrorCategory out of range");
  return "ConstructionFailure";
}

std::string escape_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Copy runs of safe text whole; stop only at bytes that may need an escape.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = decode_one(text.substr(i), cp);
    if (length != 0 && !breaks_line(cp)) {
      i += length;
      continue;
    }
    out.append(text.substr(run_start, i - run_start));
    if (length == 0) {
      out += "\\x";
      out += kUpperHex[byte >> 4];
      out += kUpperHex[byte & 0xFu];
      i += 1;
    } else {
      append_escaped(out, cp);
      i += length;
    }
    run_start = i;
  }
  out.append(text.substr(run_start));
  return out;
}

std::string quoted(std::string_view text, std::size_t max_bytes) {
  std::size_t cut = text.size();
  if (cut > max_bytes) {
    cut = max_bytes;
    // Step back over at most three continuation bytes so that no character is split.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u;
         ++i) {
      --cut;
    }
  }
  const std::string escaped = escape_one_line(text.substr(0, cut));
  std::string out = "\"";
  for (const char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  if (cut < text.size()) out += "...";
  return out;
}

std::string debug_text(const Error& error) {
  const std::string_view word = category_word(error.category);
  std::string text;
  text.reserve(word.size() + error.description.size() + 2);
  text += word;
  text += '(';
  text += escape_one_line(error.description);
  text += ')';
  return text;
}

}  // namespace s3
