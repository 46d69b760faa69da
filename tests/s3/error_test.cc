// SPDX-License-Identifier: Apache-2.0
#include "s3/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace s3 {
namespace {

TEST(ErrorCategoryWord, NamesEachCategory) {
  const struct {
    ErrorCategory category;
    std::string_view word;
  } cases[] = {
      {ErrorCategory::kConstructionFailure, "ConstructionFailure"},
      {ErrorCategory::kTimeout, "TimeoutError"},
      {ErrorCategory::kDispatchFailure, "DispatchFailure"},
      {ErrorCategory::kResponseError, "ResponseError"},
      {ErrorCategory::kServiceError, "ServiceError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(category_word(c.category), c.word);
  }
}

TEST(MakeError, SetsCategoryAndDescriptionOnly) {
  const Error error = make_error(ErrorCategory::kDispatchFailure, "connection refused");
  EXPECT_EQ(error.category, ErrorCategory::kDispatchFailure);
  EXPECT_EQ(error.description, "connection refused");
  EXPECT_EQ(error.http_status, 0);
  EXPECT_EQ(error.code, "");
  EXPECT_EQ(error.request_id, "");
  EXPECT_FALSE(error.connection_broken);
}

TEST(DebugText, WrapsTheEscapedDescriptionInTheCategoryWord) {
  const struct {
    std::string_view name;
    ErrorCategory category;
    std::string description;
    std::string_view expected;
  } cases[] = {
      {"plain text", ErrorCategory::kServiceError, "AccessDenied: Access Denied",
       "ServiceError(AccessDenied: Access Denied)"},
      {"empty description", ErrorCategory::kTimeout, "", "TimeoutError()"},
      {"line feed", ErrorCategory::kResponseError, "line one\nline two",
       R"(ResponseError(line one\nline two))"},
      {"CRLF and tab", ErrorCategory::kDispatchFailure, "a\r\n\tb", R"(DispatchFailure(a\r\n\tb))"},
      {"NUL", ErrorCategory::kServiceError, std::string("a\0b", 3), R"(ServiceError(a\u{0}b))"},
      {"ESC starting a terminal sequence", ErrorCategory::kServiceError, "\x1b[31mred",
       R"(ServiceError(\u{1b}[31mred))"},
      {"other C0 controls", ErrorCategory::kServiceError, "\x01\x0b\x0c\x1f",
       R"(ServiceError(\u{1}\u{b}\u{c}\u{1f}))"},
      {"DEL", ErrorCategory::kServiceError, "a\x7f", R"(ServiceError(a\u{7f}))"},
      {"C1 controls", ErrorCategory::kServiceError, "\u0080\u0085\u009b\u009f",
       R"(ServiceError(\u{80}\u{85}\u{9b}\u{9f}))"},
      {"line and paragraph separators", ErrorCategory::kServiceError, "a\u2028b\u2029c",
       R"(ServiceError(a\u{2028}b\u{2029}c))"},
      {"backslash stays single", ErrorCategory::kConstructionFailure, R"(C:\path\n)",
       R"(ConstructionFailure(C:\path\n))"},
      {"printable non-ASCII kept", ErrorCategory::kServiceError,
       "caf\u00e9 \u00a0 \u65e5\u672c \U0001F600 \u2027\u202a",
       "ServiceError(caf\u00e9 \u00a0 \u65e5\u672c \U0001F600 \u2027\u202a)"},
      {"lone invalid byte", ErrorCategory::kResponseError, "a\xff!", R"(ResponseError(a\xFF!))"},
      {"stray continuation byte", ErrorCategory::kResponseError, "\x80", R"(ResponseError(\x80))"},
      {"truncated sequence at the end", ErrorCategory::kResponseError, "x\xe2\x80",
       R"(ResponseError(x\xE2\x80))"},
      {"truncated sequence before ASCII", ErrorCategory::kResponseError, "\xe2\x80z",
       R"(ResponseError(\xE2\x80z))"},
      {"overlong encoding", ErrorCategory::kResponseError, "\xc0\xaf",
       R"(ResponseError(\xC0\xAF))"},
      {"overlong three bytes", ErrorCategory::kResponseError, "\xe0\x80\x8a",
       R"(ResponseError(\xE0\x80\x8A))"},
      {"encoded surrogate", ErrorCategory::kResponseError, "\xed\xa0\x80",
       R"(ResponseError(\xED\xA0\x80))"},
      {"above U+10FFFF", ErrorCategory::kResponseError, "\xf4\x90\x80\x80",
       R"(ResponseError(\xF4\x90\x80\x80))"},
      {"largest code point kept", ErrorCategory::kResponseError, "\xf4\x8f\xbf\xbf",
       "ResponseError(\xf4\x8f\xbf\xbf)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_text(make_error(c.category, c.description)), c.expected);
  }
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
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    const std::uint32_t shortest = length == 1   ? 0
                                   : length == 2 ? 0x80
                                   : length == 3 ? 0x800
                                                 : 0x10000;
    if (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += length;
  }
  return true;
}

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

TEST(EscapeOneLine, AnyTwoBytesGiveOneSafeLine) {
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      const std::string text = {static_cast<char>(first), static_cast<char>(second), 'z'};
      const std::string escaped = escape_one_line(text);
      ASSERT_TRUE(is_one_safe_line(escaped)) << first << " " << second << ": " << escaped;
      ASSERT_EQ(escaped.back(), 'z') << first << " " << second;
    }
  }
}

TEST(EscapeOneLine, EveryCodePointGivesOneSafeLine) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string escaped = escape_one_line(utf8(cp));
    ASSERT_TRUE(is_one_safe_line(escaped)) << std::hex << cp << ": " << escaped;
  }
}

}  // namespace
}  // namespace s3
