// SPDX-License-Identifier: Apache-2.0
#include "s3/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace s3 {
namespace {

// Reads a whole regular file into memory under a byte limit and describes what prevented it as a
// FileProblem. read_regular_file checks the path, opens it, asks fstat what was opened, then reads
// to the end of the file. The type and size checks use the descriptor, not the path, so the file
// examined is the file read.
FileProblem system_problem(int error) { return FileProblem{std::strerror(error), true}; }

// Whole multiples of 1 MiB are shown in MiB, others in bytes: 2097152 gives "2 MiB", 1500 gives
// "1500 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// Closes the descriptor on every path out.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

}  // namespace

boost::system::result<std::string, FileProblem> read_regular_file(const std::string& path,
                                                                  std::size_t max_bytes) {
  // c_str() would end at the NUL, and open would then act on a shorter path than the caller gave.
  if (path.find('\0') != std::string::npos) {
    return FileProblem{"is not a usable path (it holds a NUL byte)", false};
  }
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type check
  // below could refuse it.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) return system_problem(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_problem(errno);
  // A read-only open succeeds on a directory, so the refusal has to come from here.
  if (S_ISDIR(st.st_mode)) return system_problem(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return FileProblem{"is not a regular file (it is " + std::string(kind_of(st.st_mode)) + ")",
                       false};
  }
  const auto too_large = [&] {
    return FileProblem{"is larger than " + size_text(max_bytes), false};
  };
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_bytes) return too_large();

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  // The size may change while reading; the limit holds for what is read, not what fstat said.
  while (data.size() <= max_bytes) {
    // With a limit of 10, a file of exactly 10 bytes goes round once more and is returned when
    // read gives 0; one that has grown to 12 leaves the loop and is refused.
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_problem(errno);
    if (n == 0) return {boost::system::in_place_value, std::move(data)};
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return too_large();
}

}  // namespace s3
