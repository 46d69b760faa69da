// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace corvane {

// Loops until every byte is accepted, since write(2) may take fewer than offered: of 10 bytes, a
// return of 4 leaves 6 for the next round.
bool OutputStream::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Copied at once, because later calls can overwrite errno before error_text reads it.
      errno_ = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool OutputStream::write(std::string_view text) {
  const auto last_newline = text.rfind('\n');
  if (last_newline == std::string_view::npos) {
    buffer_.append(text);
    return true;
  }
  // Everything up to the last line feed goes out now, the rest waits for its line feed.
  buffer_.append(text.substr(0, last_newline + 1));
  const bool ok = flush();
  // Comes after the flush, which empties the buffer: for "a\nb" the flush sends "a\n" and only "b"
  // stays behind.
  buffer_.append(text.substr(last_newline + 1));
  return ok;
}

bool OutputStream::flush() {
  if (buffer_.empty()) return true;
  const bool ok = write_out(buffer_);
  // Cleared on failure too, so bytes that could not be written are dropped instead of being sent
  // again by a later flush.
  buffer_.clear();
  return ok;
}

std::string OutputStream::error_text() const { return std::strerror(errno_); }

OutputStream& standard_output() {
  static OutputStream stream(STDOUT_FILENO, "stdout");
  return stream;
}

OutputStream& standard_error() {
  static OutputStream stream(STDERR_FILENO, "stderr");
  return stream;
}

void prepare_standard_streams() {
  // Goes upward so that every lower descriptor is already open when open() picks the lowest free
  // one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is `fd` itself.
      const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (opened != fd && opened >= 0) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace corvane
