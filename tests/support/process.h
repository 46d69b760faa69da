#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace corvane_test {

enum class StdoutMode {
  kPipe,        // captured
  kClosed,      // descriptor 1 closed
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kBrokenPipe,  // a pipe whose reading end is already closed
};

struct ProcessOptions {
  std::vector<std::string> args;  // after argv[0]
  // The whole environment of the child; nothing is inherited.
  std::map<std::string, std::string> env;
  StdoutMode stdout_mode = StdoutMode::kPipe;
  bool close_stderr = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct ProcessResult {
  int exit_code = -1;   // -1 when killed by a signal or the timeout
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

/// Runs `path` with exactly `options.env` as its environment and waits for it, killing it when
/// the timeout passes.
ProcessResult run_process(const std::string& path, const ProcessOptions& options);

}  // namespace corvane_test
