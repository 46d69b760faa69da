// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Protocol text (header names, settings, config keys) is ASCII and compared without locale.
namespace text::ascii {

inline constexpr std::string_view kSpaceAndTab = " \t";
inline constexpr std::string_view kWhitespace = " \t\r\n\f\v";

/// Space, tab, CR and LF: white space as XML has it, and as HTTP folds it in header values.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The C0 controls and DEL.
constexpr bool is_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

/// Space and tab, the blanks within a line.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// The eight bytes at `p` as one word, the first in the lowest byte whatever the machine's
/// order, so that a byte's place in the text is its place in the word.
inline std::uint64_t little_endian_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

inline std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_upper(c);
  return out;
}

/// Equal when letter case is ignored.
inline bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return to_lower(x) == to_lower(y); });
}

/// `text` without leading and trailing characters of `chars`.
inline std::string_view trim(std::string_view text, std::string_view chars = kWhitespace) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

/// Whether `text` holds an ASCII control character other than tab: text that cannot go into an
/// HTTP header (CR, LF and NUL would split it).
inline bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_control(c) && c != '\t'; });
}

}  // namespace text::ascii
