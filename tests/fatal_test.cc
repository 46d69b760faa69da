// SPDX-License-Identifier: Apache-2.0
#include "fatal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <source_location>
#include <string>

#include "output.h"
#include "print.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;

// The read end of a pipe that an OutputStream writes into.
class PipeReader {
 public:
  PipeReader() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~PipeReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  std::string drain() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void close_read_end() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputStream, WritesWholeLinesAndKeepsTheRestUntilItsLineFeed) {
  PipeReader pipe;
  OutputStream stream(pipe.write_end(), "test");
  ASSERT_TRUE(stream.write("S3object { key: "));
  ASSERT_TRUE(stream.write("None"));
  EXPECT_EQ(pipe.drain(), "");
  ASSERT_TRUE(stream.write(" }\nsecond\nthird"));
  EXPECT_EQ(pipe.drain(), "S3object { key: None }\nsecond\n");
  ASSERT_TRUE(stream.flush());
  EXPECT_EQ(pipe.drain(), "third");
  ASSERT_TRUE(stream.flush());
  EXPECT_EQ(pipe.drain(), "");
}

TEST(OutputStream, ReportsTheSystemErrorOfAFailedWrite) {
  {
    SCOPED_TRACE("disk full");
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OutputStream stream(fd, "stdout");
    EXPECT_TRUE(stream.write("no line feed yet"));
    EXPECT_FALSE(stream.write("\n"));
    EXPECT_EQ(stream.error_text(), "No space left on device");
    ::close(fd);
  }
  {
    SCOPED_TRACE("reader gone");
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    PipeReader pipe;
    pipe.close_read_end();
    OutputStream stream(pipe.write_end(), "stdout");
    EXPECT_FALSE(stream.write("line\n"));
    EXPECT_EQ(stream.error_text(), "Broken pipe");
    std::signal(SIGPIPE, previous);
  }
}

TEST(FatalReport, NamesMessageAndRelativeLocationOnOneLine) {
  const auto here = std::source_location::current();
  const std::string report = fatal_report("bad\nvalue\x1b", here);
  EXPECT_EQ(report, "corvane: bad\\nvalue\\u{1b} (at tests/fatal_test.cc:" +
                        std::to_string(here.line()) + ":" + std::to_string(here.column()) + ")");
}

// That stdout is flushed first is seen end to end: the binary's unterminated first line.
TEST(FatalDeathTest, ReportsOnStderrAndExitsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("something broke"), ::testing::ExitedWithCode(101),
              "corvane: something broke \\(at tests/fatal_test.cc:");
}

TEST(FatalDeathTest, FailedPrintIsFatalWithTheStreamName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        OutputStream full(fd, "stdout");
        print_line(full, "files in the last 24 hours: 0");
      },
      ::testing::ExitedWithCode(101), "failed printing to stdout: No space left on device");
}

TEST(PrepareStandardStreamsDeathTest, ReopensAClosedDescriptorOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        prepare_standard_streams();
        const bool open = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
        char byte;
        const bool reads_eof = ::read(STDIN_FILENO, &byte, 1) == 0;
        std::_Exit(open && reads_eof ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace corvane
