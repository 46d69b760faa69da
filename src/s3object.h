// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "s3/timestamp.h"
#include "s3/types.h"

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

enum class TextFormStatus {
  kOk,
  kFormatterError,  // a value has no text form (a timestamp outside years 1 to 9999)
  kSinkError,       // the sink refused a write
};

/// One listed object; each field may be absent. All absent: the empty record.
struct S3object {
  std::optional<std::string> key;
  std::optional<s3::DateTime> last_modified;
  std::optional<std::int64_t> size;

  /// Writes the one-line text form piece by piece; on failure what was written stays written.
  [[nodiscard]] TextFormStatus write_text_form(TextSink& sink) const;

  friend bool operator==(const S3object&, const S3object&) = default;
};

/// The text of a service timestamp, as the text form writes it.
using s3::timestamp_text;

}  // namespace corvane
