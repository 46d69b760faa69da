// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "s3/types.h"

namespace corvane {

class TextSink;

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

}  // namespace corvane
