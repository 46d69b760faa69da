// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

/// One step of UTF-8 decoding.
struct Utf8Step {
  char32_t cp = 0;         // the decoded code point when `valid`
  std::size_t length = 0;  // bytes consumed; at least 1 when input remains
  bool valid = false;      // false: `length` bytes form no well-formed character
};

/// Decodes the character at the start of `bytes` (which must not be empty) by the Unicode
/// Standard's table 3-7: no overlongs, no surrogates, nothing above U+10FFFF. An ill-formed
/// sequence consumes its maximal subpart (Unicode's "maximal subpart" rule), 1 to 3 bytes.
Utf8Step decode_utf8(std::string_view bytes);

/// decode_utf8 with the common well-formed two- and three-byte characters decoded inline.
inline Utf8Step decode_utf8_inline(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 >= 0xC2 && b0 <= 0xDF && bytes.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if ((b1 & 0xC0) == 0x80)
      return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu)), 2, true};
  } else if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && bytes.size() >= 3) {
    // E0 (overlongs) and ED (surrogates) narrow the second byte; decode_utf8 handles them.
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const auto b2 = static_cast<unsigned char>(bytes[2]);
    if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
      return {static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu)), 3,
              true};
    }
  }
  return decode_utf8(bytes);
}

/// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Appends the UTF-8 form of `cp`, which must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
