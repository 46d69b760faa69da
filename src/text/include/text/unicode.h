// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace text {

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

}  // namespace text
