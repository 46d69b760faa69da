// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "s3/types.h"
#include "s3object.h"

namespace corvane {

/// Where text forms are written.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Writes `text`; false when the write failed.
  virtual bool write(std::string_view text) = 0;
};

/// A sink that collects into a string.
class StringSink final : public TextSink {
 public:
  bool write(std::string_view text) override {
    text_.append(text);
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// Appends `key` with the record escapes: \0 \t \n \r \" \\, and \u{hex} for characters with
/// Grapheme_Extend or that are not printable. The single quote and the space stay as they are.
void append_escaped_key(std::string& out, std::string_view key);

/// The debug form of a raw value that may not be UTF-8: double quotes around the value, the key
/// escapes plus \' for the single quote, and \xHH for each byte of an ill-formed sequence.
std::string debug_form(std::string_view raw);

/// RFC 3339 text in UTC, microseconds truncated, trailing fraction zeros dropped
/// ("2024-05-01T12:34:56.789Z"); nullopt outside 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
std::optional<std::string> timestamp_text(s3::DateTime time);

}  // namespace corvane
