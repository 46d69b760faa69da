// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace corvane_test {

/// What a standard output stream of the child is connected to.
enum class StreamMode {
  kPipe,        // captured
  kClosed,      // the descriptor closed
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kBrokenPipe,  // a pipe whose reading end is already closed
};
using StdoutMode = StreamMode;

struct ProcessOptions {
  std::vector<std::string> args;  // after argv[0]
  // The whole environment of the child; nothing is inherited.
  std::map<std::string, std::string> env;
  StreamMode stdout_mode = StreamMode::kPipe;
  StreamMode stderr_mode = StreamMode::kPipe;
  // Standard input is /dev/null unless it is closed altogether.
  bool close_stdin = false;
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
/// the timeout passes. The child starts with the default action for SIGPIPE, whatever the
/// runner's own setting.
ProcessResult run_process(const std::string& path, const ProcessOptions& options);

/// A long-running child, such as a real server under test: started with exactly `env` as its
/// environment, standard input /dev/null, standard output and error appended to `log_path`.
/// Ended by its PID (TERM, then KILL) when stopped or destroyed, and by the kernel should the
/// thread that started it end first.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& log_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  /// Whether it still runs; once it has ended, exit_code() says how (-1: by a signal).
  bool running();
  int exit_code() const { return exit_code_; }
  void stop();

 private:
  int pid_ = -1;
  int exit_code_ = -1;
  bool reaped_ = false;
};

}  // namespace corvane_test
