// SPDX-License-Identifier: Apache-2.0
#include "unicode/properties.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "unicode/tables.inc"

namespace unicode {
namespace {

static_assert(std::string_view(tables::kVersion) == kUnicodeVersion,
              "tables.inc was generated from another Unicode version");

constexpr char32_t kMaxCodePoint = 0x10FFFF;

template <std::size_t N>
bool in_ranges(const std::array<tables::Range, N>& ranges, char32_t cp) {
  // The first range whose start lies beyond cp; the candidate is the one before it.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t c, const tables::Range& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

// Most 256-code-point blocks lie wholly outside a table (all of CJK, most scripts' letters);
// one bit per block says whether a range reaches into it, so those blocks skip the search.
constexpr std::size_t kBlockShift = 8;
constexpr std::size_t kBlockCount = (kMaxCodePoint >> kBlockShift) + 1;
using BlockSet = std::array<std::uint64_t, (kBlockCount + 63) / 64>;

template <std::size_t N>
constexpr BlockSet blocks_reached(const std::array<tables::Range, N>& ranges) {
  BlockSet blocks{};
  for (const tables::Range& r : ranges) {
    for (std::size_t b = r.first >> kBlockShift; b <= (r.last >> kBlockShift); ++b) {
      blocks[b / 64] |= std::uint64_t{1} << (b % 64);
    }
  }
  return blocks;
}

constexpr BlockSet kNotPrintableBlocks = blocks_reached(tables::kNotPrintable);
constexpr BlockSet kGraphemeExtendBlocks = blocks_reached(tables::kGraphemeExtend);

/// `cp` must be at most U+10FFFF.
bool block_reached(const BlockSet& blocks, char32_t cp) {
  const std::size_t b = cp >> kBlockShift;
  return ((blocks[b / 64] >> (b % 64)) & 1) != 0;
}

// Keys are escaped character by character, so the combined test gets one bit per code point
// for the first two planes (BMP and the emoji-laden SMP, 16 KiB), built at compile time from
// the range tables; rarer planes take the searches above.
using DirectSet = std::array<std::uint64_t, detail::kDirectLimit / 64>;

template <std::size_t N>
constexpr void mark(DirectSet& set, const std::array<tables::Range, N>& ranges) {
  for (const tables::Range& r : ranges) {
    for (char32_t cp = r.first; cp <= r.last && cp < detail::kDirectLimit; ++cp) {
      set[cp / 64] |= std::uint64_t{1} << (cp % 64);
    }
  }
}

constexpr DirectSet direct_escapes() {
  DirectSet set{};
  mark(set, tables::kNotPrintable);
  mark(set, tables::kGraphemeExtend);
  return set;
}

/// Bounds of the second byte after a lead byte (Unicode Table 3-7); the narrowed bounds after
/// E0, ED, F0 and F4 exclude overlongs, surrogates and code points beyond U+10FFFF.
struct LeadInfo {
  std::uint8_t length;  // 0: the byte cannot start a character
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

constexpr LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_grapheme_extend(char32_t cp) {
  // Nothing below the combining diacritical marks has the property.
  if (cp < 0x300 || cp > kMaxCodePoint) return false;
  return block_reached(kGraphemeExtendBlocks, cp) && in_ranges(tables::kGraphemeExtend, cp);
}

bool is_printable(char32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  if (cp > kMaxCodePoint) return false;
  return !block_reached(kNotPrintableBlocks, cp) || !in_ranges(tables::kNotPrintable, cp);
}

namespace detail {

constinit const std::array<std::uint64_t, kDirectLimit / 64> kNeedsEscapeDirect = direct_escapes();

bool needs_escape_beyond_direct(char32_t cp) { return is_grapheme_extend(cp) || !is_printable(cp); }

}  // namespace detail

Utf8Step decode_utf8(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  const LeadInfo lead = lead_info(b0);
  if (lead.length == 0) return {0, 1, false};

  // Take continuation bytes while they fit; the first misfit ends the maximal subpart, and the
  // misfit itself is left for the next step.
  char32_t cp = b0 & (0xFFu >> (lead.length + 1));
  std::size_t i = 1;
  for (; i < lead.length; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    const bool fits = i == 1 ? (b >= lead.second_lo && b <= lead.second_hi) : is_continuation(b);
    if (!fits) return {0, i, false};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, i, true};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace unicode
