// SPDX-License-Identifier: Apache-2.0
#pragma once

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

}  // namespace corvane
