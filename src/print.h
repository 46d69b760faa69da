// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string_view>

#include "output.h"
#include "s3object.h"

// The program's lines: a line that cannot be written is a fatal stop at the caller's place.
namespace corvane {

/// Writes `text` and a line feed to `stream`; a failed write is the fatal stop
/// "failed printing to <stream>: <error>".
void print_line(OutputStream& stream, std::string_view text,
                std::source_location where = std::source_location::current());

/// Writes the record's text form and a line feed to standard output; a value without a text
/// form is the fatal stop "failed printing to stdout: formatter error".
void print_record_line(const S3object& record,
                       std::source_location where = std::source_location::current());

}  // namespace corvane
