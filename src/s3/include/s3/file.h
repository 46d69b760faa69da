// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <string>

namespace s3 {

/// Why a file could not be read, as the tail of a message that starts by naming the file.
struct FileProblem {
  std::string text;
  // `text` is the system's error text ("No such file or directory"), to follow ": "; otherwise
  // it is a phrase ("is not a regular file (it is a FIFO)") to follow a space.
  bool system_error = false;

  /// `text` with its separator: ": No such file or directory" or " is not a regular file ...".
  std::string tail() const { return (system_error ? ": " : " ") + text; }
};

/// The contents of the regular file at `path`, at most `max_bytes` long. The file is opened
/// non-blocking, so that a FIFO cannot hold the caller, and anything but a regular file is
/// refused before a byte is read.
boost::system::result<std::string, FileProblem> read_regular_file(const std::string& path,
                                                                  std::size_t max_bytes);

}  // namespace s3
