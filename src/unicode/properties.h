// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace unicode {

/// The Unicode version the property tables were generated from.
inline constexpr std::string_view kUnicodeVersion = "15.0.0";

/// Grapheme_Extend, as of Unicode 15.0.0.
bool is_grapheme_extend(char32_t cp);

/// False for general categories Cc Cf Cs Co Cn Zl Zp Zs (as of Unicode 15.0.0), except U+0020.
bool is_printable(char32_t cp);

namespace detail {
// One bit per code point of the first two planes (BMP and the emoji-laden SMP, 16 KiB), built at
// compile time from the range tables: keys are escaped character by character, so the test is
// inline and costs one load; rarer planes take the range searches.
inline constexpr char32_t kDirectLimit = 0x20000;
extern const std::array<std::uint64_t, kDirectLimit / 64> kNeedsEscapeDirect;
bool needs_escape_beyond_direct(char32_t cp);
}  // namespace detail

/// True when a key escapes the character: Grapheme_Extend, or not printable.
inline bool needs_escape(char32_t cp) {
  if (cp < detail::kDirectLimit)
    return ((detail::kNeedsEscapeDirect[cp / 64] >> (cp % 64)) & 1) != 0;
  return detail::needs_escape_beyond_direct(cp);
}

/// One step of UTF-8 decoding.
struct Utf8Step {
  char32_t cp = 0;         // the decoded code point when `valid`
  std::size_t length = 0;  // bytes consumed; at least 1 when input remains
  bool valid = false;      // false: `length` bytes form no well-formed character
};

/// Decodes the character at the start of `bytes` (which must not be empty). An ill-formed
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

}  // namespace unicode
