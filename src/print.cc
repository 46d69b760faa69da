// SPDX-License-Identifier: Apache-2.0
#include "print.h"

#include <string>

#include "fatal.h"

namespace corvane {

void print_line(OutputStream& stream, std::string_view text, std::source_location where) {
  if (!stream.write(text) || !stream.write("\n")) {
    fatal("failed printing to " + std::string(stream.name()) + ": " + stream.error_text(), where);
  }
}

void print_record_line(const S3object& record, std::source_location where) {
  OutputStream& out = standard_output();
  switch (record.write_text_form(out)) {
    case TextFormStatus::kOk:
      break;
    case TextFormStatus::kFormatterError:
      fatal("failed printing to stdout: formatter error", where);
    case TextFormStatus::kSinkError:
      fatal("failed printing to stdout: " + out.error_text(), where);
  }
  if (!out.write("\n")) fatal("failed printing to stdout: " + out.error_text(), where);
}

}  // namespace corvane
