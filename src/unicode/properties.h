#pragma once

#include <cstddef>
#include <string_view>

namespace unicode {

/// The Unicode version the property tables were generated from.
inline constexpr std::string_view kUnicodeVersion = "15.0.0";

/// Grapheme_Extend, as of Unicode 15.0.0.
bool is_grapheme_extend(char32_t cp);

/// False for general categories Cc Cf Cs Co Cn Zl Zp Zs (as of Unicode 15.0.0), except U+0020.
bool is_printable(char32_t cp);

/// True when a key escapes the character: Grapheme_Extend, or not printable.
bool needs_escape(char32_t cp);

/// One step of UTF-8 decoding.
struct Utf8Step {
  char32_t cp = 0;         // the decoded code point when `valid`
  std::size_t length = 0;  // bytes consumed; at least 1 when input remains
  bool valid = false;      // false: `length` bytes form no well-formed character
};

/// Decodes the character at the start of `bytes` (which must not be empty). An ill-formed
/// sequence consumes its maximal subpart (Unicode's "maximal subpart" rule), 1 to 3 bytes.
Utf8Step decode_utf8(std::string_view bytes);

/// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace unicode
