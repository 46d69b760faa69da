// SPDX-License-Identifier: Apache-2.0
#include "s3object.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "s3/timestamp.h"
#include "text/escape.h"

namespace corvane {

// Streams the record to the sink piece by piece, in a fixed field order, for example `S3object {
// key: None, last_modified: None, size: Some(5) }`. The first step that fails ends the call with
// its status, and pieces already written are not taken back, so only kOk means the sink holds a
// whole record.
TextFormStatus S3object::write_text_form(TextSink& sink) const {
  // Also handed to write_escaped, so the escaped key goes to the same sink as the literals, with
  // no string built here.
  auto write = [&sink](std::string_view piece) { return sink.write(piece); };

  if (!write("S3object { key: ")) return TextFormStatus::kSinkError;
  if (key) {
    if (!write("Some(\"") || !text::write_escaped(*key, text::Form::kRecord, write) ||
        !write("\")")) {
      return TextFormStatus::kSinkError;
    }
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(", last_modified: ")) return TextFormStatus::kSinkError;
  if (last_modified) {
    // "Some(" goes out before the value is known to have a text form; on failure it stays.
    if (!write("Some(")) return TextFormStatus::kSinkError;
    // The one failure not put down to the sink.
    const std::optional<std::string> text = timestamp_text(*last_modified);
    if (!text) return TextFormStatus::kFormatterError;
    if (!write(*text) || !write(")")) return TextFormStatus::kSinkError;
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(", size: ")) return TextFormStatus::kSinkError;
  if (size) {
    std::array<char, 20> digits;  // room for "-9223372036854775808"
    const std::to_chars_result result =
        std::to_chars(digits.data(), digits.data() + digits.size(), *size);
    assert(result.ec == std::errc{});
    // to_chars adds no terminator, so the length comes from result.ptr: 1024 leaves it four past
    // the start.
    const std::string_view text(digits.data(),
                                static_cast<std::size_t>(result.ptr - digits.data()));
    if (!write("Some(") || !write(text) || !write(")")) return TextFormStatus::kSinkError;
  } else if (!write("None")) {
    return TextFormStatus::kSinkError;
  }

  if (!write(" }")) return TextFormStatus::kSinkError;
  return TextFormStatus::kOk;
}

}  // namespace corvane
