// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "s3object.h"

namespace corvane {

/// A line-buffered writer on a file descriptor: text is kept until a line feed and then written
/// with write(2), retried on EINTR and short writes.
class OutputStream final : public TextSink {
 public:
  OutputStream(int fd, std::string_view name) : fd_(fd), name_(name) {}

  /// Buffers `text` and writes out every completed line; false when a write failed.
  bool write(std::string_view text) override;
  /// Writes out whatever is buffered; false when a write failed.
  bool flush();
  /// The system's text for the last failed write.
  std::string error_text() const;
  std::string_view name() const { return name_; }

 private:
  bool write_out(std::string_view bytes);

  int fd_;
  std::string_view name_;
  std::string buffer_;
  int errno_ = 0;
};

OutputStream& standard_output();
OutputStream& standard_error();

/// Makes the standard streams safe before anything else runs: a closed descriptor 0, 1 or 2 is
/// opened on /dev/null (so that no socket can become standard output and what is written there
/// is discarded), and SIGPIPE is ignored (so that a vanished reader is a write error, not death).
void prepare_standard_streams();

/// Writes `text` and a line feed to `stream`; a failed write is the fatal stop
/// "failed printing to <stream>: <error>".
void print_line(OutputStream& stream, std::string_view text,
                std::source_location where = std::source_location::current());

/// Writes the record's text form and a line feed to standard output; a value without a text
/// form is the fatal stop "failed printing to stdout: formatter error".
void print_record_line(const S3object& record,
                       std::source_location where = std::source_location::current());

}  // namespace corvane
