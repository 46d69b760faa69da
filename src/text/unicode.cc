// SPDX-License-Identifier: Apache-2.0
#include "text/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "tables.inc"

namespace text {
namespace {

namespace tables = unicode::tables;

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

// The bit set behind needs_escape (see unicode.h).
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

}  // namespace text
