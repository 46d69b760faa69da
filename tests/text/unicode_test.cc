// SPDX-License-Identifier: Apache-2.0
#include "text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace text {
namespace {

// Checks the character properties and the UTF-8 decoding of the text library against independent
// answers. The property lookups are compared with ICU over the whole code point range,
// needs_escape is then held to the two lookups it combines, and a table of range edges still
// applies when the ICU comparison is skipped. For decoding, decode_all turns a byte string into a
// list of steps to match against written-out ones, the inline decoder is compared with the full
// one, and is_valid_utf8 is tried on short and long text. hex only labels failures.
std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Derives printability from the ICU general category: controls, format characters, surrogates,
// private use, unassigned code points and separators are out, and everything else is in.
bool icu_printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      // Shared by all the cases above, but only the plain space can make it true; U+00A0 is in the
      // same category as the space and yields false.
      return cp == U' ';
    default:
      return true;
  }
}

TEST(UnicodeProperties, AgreeWithIcuOnEveryCodePoint) {
  // Another Unicode version assigns other code points, so its differences would show up as false
  // mismatches. The test is skipped then, not failed.
  if (std::string_view(U_UNICODE_VERSION) != "15.0") {
    GTEST_SKIP() << "ICU implements Unicode " << U_UNICODE_VERSION << ", the tables are 15.0";
  }
  // Caps the output when a table is badly off. One code point can add two mismatches and the cap
  // is tested only between code points, so the count may end at 21.
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 20; ++cp) {
    const bool icu_ge = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
    if (is_printable(cp) != icu_printable(cp)) {
      ADD_FAILURE() << hex(cp) << ": is_printable " << is_printable(cp) << ", ICU "
                    << icu_printable(cp);
      ++mismatches;
    }
    if (is_grapheme_extend(cp) != icu_ge) {
      ADD_FAILURE() << hex(cp) << ": is_grapheme_extend " << is_grapheme_extend(cp) << ", ICU "
                    << icu_ge;
      ++mismatches;
    }
  }
}

TEST(UnicodeProperties, NeedsEscapeIsGraphemeExtendOrNotPrintable) {
  // The direct bitmap covers the first two planes; the rest falls back to the range searches.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Neither half is enough alone: U+0301 is printable but extends a grapheme, while U+00A0
    // extends nothing but is not printable.
    const bool expected = is_grapheme_extend(cp) || !is_printable(cp);
    if (needs_escape(cp) != expected) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp);
      // One report is enough, since a wrong range could otherwise produce a flood of them.
      return;
    }
  }
}

TEST(UnicodeProperties, RangeEdges) {
  struct Case {
    char32_t cp;
    bool printable;
    bool grapheme_extend;
  };
  // Most entries sit on either side of a boundary, such as 0x0377 and 0x0378, so a range that is
  // off by one fails here. The two properties are independent: 0x0300 has both, 0x200C only
  // extends. The last entry lies past the final code point and must give false for both.
  const Case cases[] = {
      {0x0000, false, false},   {0x001F, false, false},   {0x0020, true, false},
      {0x007E, true, false},    {0x007F, false, false},   {0x009F, false, false},
      {0x00A0, false, false},   {0x00A1, true, false},    {0x00AC, true, false},
      {0x00AD, false, false},   {0x00AE, true, false},    {0x02FF, true, false},
      {0x0300, true, true},     {0x036F, true, true},     {0x0370, true, false},
      {0x0377, true, false},    {0x0378, false, false},   {0x0379, false, false},
      {0x037A, true, false},    {0x1680, false, false},   {0x200A, false, false},
      {0x200B, false, false},   {0x200C, false, true},    {0x200D, false, false},
      {0x2027, true, false},    {0x2028, false, false},   {0x2029, false, false},
      {0x2030, true, false},    {0x3000, false, false},   {0x3001, true, false},
      {0xD7FF, false, false},   {0xD800, false, false},   {0xDFFF, false, false},
      {0xE000, false, false},   {0xF8FF, false, false},   {0xF900, true, false},
      {0xFEFF, false, false},   {0xFF9D, true, false},    {0xFF9E, true, true},
      {0xFF9F, true, true},     {0xFFA0, true, false},    {0xFFFD, true, false},
      {0xFFFE, false, false},   {0x1F3FA, true, false},   {0x1F3FB, true, false},
      {0x1F3FF, true, false},   {0x1F600, true, false},   {0x2EBE0, true, false},
      {0x2EBE1, false, false},  {0x2EBF0, false, false},  {0x323AF, true, false},
      {0x323B0, false, false},  {0xE001F, false, false},  {0xE0020, false, true},
      {0xE007F, false, true},   {0xE0080, false, false},  {0xE00FF, false, false},
      {0xE0100, true, true},    {0xE01EF, true, true},    {0xE01F0, false, false},
      {0x10FFFD, false, false}, {0x10FFFF, false, false}, {0x110000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.cp));
    EXPECT_EQ(is_printable(c.cp), c.printable);
    EXPECT_EQ(is_grapheme_extend(c.cp), c.grapheme_extend);
  }
}

// One decoding step in a form that gtest can compare and print.
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;

  friend bool operator==(const Decoded&, const Decoded&) = default;
  // Prints a step as "U+0061 x1", or as "ill-formed x3" without a code point, since that field
  // means nothing there.
  friend std::ostream& operator<<(std::ostream& os, const Decoded& d) {
    return os << (d.valid ? hex(d.cp) : std::string("ill-formed")) << " x" << d.length;
  }
};

// Decodes from the front until the input is used up, recording good and bad steps alike, so the
// lengths show exactly where the decoder resumes after an error.
std::vector<Decoded> decode_all(std::string_view bytes) {
  std::vector<Decoded> out;
  while (!bytes.empty()) {
    const Utf8Step step = decode_utf8(bytes);
    // The code point of an ill-formed step is replaced by 0, so the comparison does not depend on
    // what the decoder leaves there.
    out.push_back({step.valid ? step.cp : 0, step.length, step.valid});
    // A zero length would loop forever. The step is recorded first, so the test fails on it
    // instead of hanging.
    if (step.length == 0) break;
    bytes.remove_prefix(step.length);
  }
  return out;
}

// The expected step for a single rejected byte.
constexpr Decoded kBad1{0, 1, false};

TEST(DecodeUtf8, SplitsIllFormedInputIntoMaximalSubparts) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::vector<Decoded> steps;
  };
  // An ill-formed step covers the longest prefix that could still begin a character. E2 82 is such
  // a prefix and gives one step of 2, but 80 can never follow E0, so E0 80 AF gives three steps of
  // 1. Literals are split where the next letter would be read as another hex digit, and the NUL
  // case passes its length because a plain literal would end at the zero.
  const Case cases[] = {
      {"ascii", "a\x7f", {{'a', 1, true}, {0x7F, 1, true}}},
      {"two bytes", "\xc2\x80\xdf\xbf", {{0x80, 2, true}, {0x7FF, 2, true}}},
      {"three bytes",
       "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
       {{0x800, 3, true}, {0xD7FF, 3, true}, {0xE000, 3, true}, {0xFFFF, 3, true}}},
      {"four bytes",
       "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       {{0x10000, 4, true}, {0x1F600, 4, true}, {0x10FFFF, 4, true}}},
      // The example of Unicode 15.0 section 3.9, Table 3-8.
      {"unicode table 3-8",
       "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       {{'a', 1, true},
        {0, 3, false},
        {0, 2, false},
        kBad1,
        {'b', 1, true},
        kBad1,
        {'c', 1, true},
        kBad1,
        kBad1,
        {'d', 1, true}}},
      {"lone continuation", "\x80", {kBad1}},
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", {kBad1, kBad1, kBad1, kBad1}},
      {"overlong three bytes", "\xe0\x80\xaf", {kBad1, kBad1, kBad1}},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", {kBad1, kBad1, kBad1, kBad1}},
      {"encoded surrogate", "\xed\xa0\x80", {kBad1, kBad1, kBad1}},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", {kBad1, kBad1, kBad1, kBad1}},
      {"lead byte F5", "\xf5\x80", {kBad1, kBad1}},
      {"byte FF", "\xff", {kBad1}},
      {"truncated two bytes", "\xc3", {kBad1}},
      {"truncated three bytes", "\xe2\x82", {{0, 2, false}}},
      {"truncated four bytes", "\xf0\x9f\x98", {{0, 3, false}}},
      {"truncated then ascii",
       "\xf0\x9f\x98"
       "a",
       {{0, 3, false}, {'a', 1, true}}},
      {"nul", std::string_view("\0", 1), {{0, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_all(c.bytes), c.steps);
  }
}

TEST(DecodeUtf8, InlineFastPathAgreesWithTheFullDecoder) {
  // Every two-byte input, and every three-byte input under a lead byte the fast path takes.
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned second = 0; second <= 0xFF; ++second) {
      // Only the three-byte leads E0 to EF try every third byte; for other leads it is just 0,
      // which keeps the sweep short.
      for (unsigned third = 0; third <= (lead >= 0xE0 && lead <= 0xEF ? 0xFFu : 0u); ++third) {
        const char bytes[3] = {static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third)};
        // Size 2 hides the third byte though it is still in the buffer, so a decoder reading past
        // the end of its view could give a different answer.
        for (std::size_t size = 2; size <= 3; ++size) {
          const std::string_view input(bytes, size);
          const Utf8Step fast = decode_utf8_inline(input);
          const Utf8Step full = decode_utf8(input);
          // Code points are compared only for valid steps; for ill-formed ones just the verdict
          // and the length have to agree.
          if (fast.valid != full.valid || fast.length != full.length ||
              (full.valid && fast.cp != full.cp)) {
            ADD_FAILURE() << std::hex << lead << " " << second << " " << third << " size " << size;
            return;
          }
        }
      }
    }
  }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // Empty text counts as valid. The rejected inputs cover a stray byte, a surrogate, an overlong
  // form, a value past U+10FFFF, a cut-off character and a leading continuation byte.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"a\xff"
       "b",
       false},
      {"\xed\xa0\x80", false},
      {"\xc0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"ends mid-character \xe2\x82", false},
      {"\x80 leading continuation", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the raw bytes, which keeps the ill-formed ones readable in the failure
    // message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(IsValidUtf8, FindsAFaultAtAnyOffsetInLongAsciiText) {
  // ASCII is checked a word at a time: a character, good or bad, at every place around the
  // word boundaries, and one cut off at the very end.
  for (const std::string_view piece :
       {std::string_view("\xc3\xa9"), std::string_view("\xff"), std::string_view("\xed\xa0\x80"),
        std::string_view("\xe2\x82")}) {
    // The two-byte character is the only well-formed piece in the list.
    const bool valid = piece == "\xc3\xa9";
    // Offsets 0 to 24 cover three 8-byte words. At offset 7 the two-byte piece occupies bytes 7
    // and 8 and so straddles a boundary.
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string text(at, 'a');
      text += piece;
      // The padding keeps the total at 24 bytes plus the piece, so only the position changes. At
      // offset 24 it is empty and both strings are equal.
      const std::string with_tail = text + std::string(24 - at, 'z');
      SCOPED_TRACE(testing::PrintToString(with_tail));
      EXPECT_EQ(is_valid_utf8(with_tail), valid);
      // Without the tail the piece ends the string, so E2 82 has to be caught by running out of
      // input, not by a wrong next byte.
      EXPECT_EQ(is_valid_utf8(text), valid);
    }
  }
}

}  // namespace
}  // namespace text
