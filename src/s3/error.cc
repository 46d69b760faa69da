// SPDX-License-Identifier: Apache-2.0
#include "s3/error.h"

#include <cassert>
#include <utility>

#include "text/escape.h"

namespace s3 {

// Builds errors and renders them as one line of text. debug_text puts the word from category_word
// before the escaped description, so a kTimeout error described as "connect" reads
// TimeoutError(connect).
Error make_error(ErrorCategory category, std::string description) {
  Error error;
  error.category = category;
  error.description = std::move(description);
  return error;
}

std::string_view category_word(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kConstructionFailure:
      return "ConstructionFailure";
    case ErrorCategory::kTimeout:
      return "TimeoutError";
    case ErrorCategory::kDispatchFailure:
      return "DispatchFailure";
    case ErrorCategory::kResponseError:
      return "ResponseError";
    case ErrorCategory::kServiceError:
      return "ServiceError";
  }
  // Reached only when a number outside the enumerators was cast to ErrorCategory. With NDEBUG the
  // assert vanishes and the return below still yields a word.
  assert(false && "ErrorCategory out of range");
  return "ConstructionFailure";
}

std::string debug_text(const Error& error) {
  const std::string_view word = category_word(error.category);
  std::string line;
  // The 2 is for the parentheses; escapes may lengthen the text, and the string then grows.
  line.reserve(word.size() + error.description.size() + 2);
  line += word;
  line += '(';
  text::append_escaped(line, error.description, text::Form::kLine);
  line += ')';
  return line;
}

}  // namespace s3
