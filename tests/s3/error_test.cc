// SPDX-License-Identifier: Apache-2.0
#include "s3/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace s3 {
namespace {

// Pins the text that a failed request is described by. category_word maps a category to a fixed
// word, make_error builds an Error from a category and a description, and debug_text turns such an
// Error into one printable line. The debug_text cases run through make_error first and expect the
// same words as the first table, so renaming a word means changing both tables. The tests share no
// state and can run in any order.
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

// The fields that make_error isn't given must keep their empty defaults, because callers fill them
// in afterwards one at a time. A status of 0 and Cause::kNone stand for "not known".
TEST(MakeError, SetsCategoryAndDescriptionOnly) {
  const Error error = make_error(ErrorCategory::kDispatchFailure, "connection refused");
  EXPECT_EQ(error.category, ErrorCategory::kDispatchFailure);
  EXPECT_EQ(error.description, "connection refused");
  EXPECT_EQ(error.http_status, 0);
  EXPECT_EQ(error.code, "");
  EXPECT_EQ(error.request_id, "");
  EXPECT_EQ(error.cause, Cause::kNone);
}

TEST(DebugText, WrapsTheEscapedDescriptionInTheCategoryWord) {
  const struct {
    std::string_view name;
    ErrorCategory category;
    // An owning string, because the NUL case needs an explicit length of 3; a plain literal would
    // end at the NUL.
    std::string description;
    std::string_view expected;
  } cases[] = {
      {"plain text", ErrorCategory::kServiceError, "AccessDenied: Access Denied",
       "ServiceError(AccessDenied: Access Denied)"},
      {"empty description", ErrorCategory::kTimeout, "", "TimeoutError()"},
      {"line feed", ErrorCategory::kResponseError, "line one\nline two",
       R"(ResponseError(line one\nline two))"},
      {"CRLF and tab", ErrorCategory::kDispatchFailure, "a\r\n\tb", R"(DispatchFailure(a\r\n\tb))"},
      {"NUL", ErrorCategory::kServiceError, std::string("a\0b", 3), R"(ServiceError(a\0b))"},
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
    // The trace shows the case name, not the description, which may hold raw control bytes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_text(make_error(c.category, c.description)), c.expected);
  }
}

}  // namespace
}  // namespace s3
