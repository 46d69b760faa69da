// SPDX-License-Identifier: Apache-2.0
#include "text/escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Checks text::escaped, text::quoted and text::debug_form in two ways. Fixed inputs are compared
// with exact strings, which pins what each form escapes and where a length limit cuts. The line
// form is then swept over byte pairs and code points with no expected text listed:
// is_one_safe_line decodes each output without calling the library, and utf8 builds the inputs of
// the second sweep.
TEST(Escape, EachFormEscapesWhatItMust) {
  // Quotes, a backslash, a tab, a control, a combining mark, a no-break space, a byte that is
  // no UTF-8, and an emoji that every form keeps.
  const std::string input =
      "a\"b\\c'd\te\x01"
      "f\u0301g\u00a0h\xffi\U0001F600";
  // In the raw literals a backslash is an output character; the emoji sits outside them because \U
  // is not translated there. Only kDebug escapes the single quote, and kLine leaves quotes,
  // backslashes, the combining mark and the no-break space as they are.
  const struct {
    text::Form form;
    std::string expected;
  } cases[] = {
      {text::Form::kRecord, R"(a\"b\\c'd\te\u{1}f\u{301}g\u{a0}h\xFFi)"
                            "\U0001F600"},
      {text::Form::kDebug, R"(a\"b\\c\'d\te\u{1}f\u{301}g\u{a0}h\xFFi)"
                           "\U0001F600"},
      {text::Form::kLine, R"(a"b\c'd\te\u{1}f)"
                          "\u0301g\u00a0h\\xFFi\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    EXPECT_EQ(text::escaped(input, c.form), c.expected);
  }
}

TEST(Escape, QuotedValuesAreCutAtACharacterBoundary) {
  EXPECT_EQ(text::quoted("plain"), "\"plain\"");
  EXPECT_EQ(text::quoted(std::string(70, 'x')), "\"" + std::string(64, 'x') + "\"...");
  // 21 four-byte characters are 84 bytes; the cut backs off to the 16th, at byte 64.
  std::string emoji;
  for (int i = 0; i < 21; ++i) emoji += "\U0001F600";
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\U0001F600";
  EXPECT_EQ(text::quoted(emoji), "\"" + sixteen + "\"...");
  // The input is 67 bytes: x, 16 whole emoji and 2 bytes of a 17th. The 16th emoji would end at
  // byte 65, past the limit of 64, so the cut falls at 61, after 15 of them.
  EXPECT_EQ(text::quoted("x" + emoji.substr(0, 66)), "\"x" + sixteen.substr(0, 60) + "\"...");
  // Without a limit: the debug form of the whole raw value.
  EXPECT_EQ(text::debug_form(std::string(100, 'y') + "\xfe"),
            "\"" + std::string(100, 'y') + R"(\xFE")");
  EXPECT_EQ(text::escaped(std::string(10, 'z'), text::Form::kLine, 4), "zzzz...");
}

/// Whether `text` is well-formed UTF-8 holding no character that could end or break a line.
bool is_one_safe_line(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = lead;
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07u;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1Fu;
    } else if (lead >= 0x80) {
      return false;
    }
    // Must come before the loop below, which reads text[i + k] unchecked.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // Rejects overlong forms: C0 AF decodes to 0x2F, which is below the two-byte minimum of 0x80.
    const std::uint32_t shortest = length == 1   ? 0
                                   : length == 2 ? 0x80
                                   : length == 3 ? 0x800
                                                 : 0x10000;
    if (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // A tab counts as unsafe too, as do U+0085 and the line and paragraph separators.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += length;
  }
  return true;
}

// Encodes in the shortest form, so U+00E9 becomes C3 A9. Surrogates are not refused; the caller
// has to skip them.
std::string utf8(std::uint32_t cp) {
  std::string out;
  const auto byte = [](std::uint32_t b) {
    return static_cast<char>(static_cast<unsigned char>(b));
  };
  if (cp < 0x80) {
    out += byte(cp);
  } else if (cp < 0x800) {
    out += byte(0xC0 | (cp >> 6));
    out += byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += byte(0xE0 | (cp >> 12));
    out += byte(0x80 | ((cp >> 6) & 0x3F));
    out += byte(0x80 | (cp & 0x3F));
  } else {
    out += byte(0xF0 | (cp >> 18));
    out += byte(0x80 | ((cp >> 12) & 0x3F));
    out += byte(0x80 | ((cp >> 6) & 0x3F));
    out += byte(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(LineForm, AnyTwoBytesGiveOneSafeLine) {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const std::string bytes = {static_cast<char>(first), static_cast<char>(second), 'z'};
      const std::string escaped = text::escaped(bytes, text::Form::kLine);
      ASSERT_TRUE(is_one_safe_line(escaped)) << first << " " << second << ": " << escaped;
      // The z must survive even after a lead byte that still wants continuation bytes, such as E2
      // 82.
      ASSERT_EQ(escaped.back(), 'z') << first << " " << second;
    }
  }
}

TEST(LineForm, EveryCodePointGivesOneSafeLine) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no well-formed UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string escaped = text::escaped(utf8(cp), text::Form::kLine);
    ASSERT_TRUE(is_one_safe_line(escaped)) << std::hex << cp << ": " << escaped;
  }
}

}  // namespace
