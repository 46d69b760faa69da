// SPDX-License-Identifier: Apache-2.0
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace corvane_test {
namespace {

// Starts a program with a given argument list and environment, collects what it prints and reports
// how it ended, all under one deadline. Arguments and output descriptors are prepared first, then
// the forked child rewires its standard streams and executes the program. The parent reads the
// pipes until they reach end of file and only then reaps the child. Setup failures are thrown as
// std::runtime_error, while a timeout is reported in the result.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("run_process: ") + what);
}

}  // namespace

ProcessResult run_process(const std::string& path, const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::vector<std::string> arg_storage{path};
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into arg_storage, so it must be complete before this loop and stay
  // unchanged until execve: a later insertion could move the strings.
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // One output stream of the child: the descriptor it gets (-1: closed) and, for kPipe, the
  // reading end kept here.
  struct Output {
    int child = -1;
    int reader = -1;
  };
  const auto open_output = [](StreamMode mode) {
    Output o;
    int ends[2] = {-1, -1};
    switch (mode) {
      case StreamMode::kPipe:
        // O_CLOEXEC keeps both ends out of the executed program. The copy that dup2 places on
        // descriptor 1 or 2 does not carry the flag, so that one survives execve.
        check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
        o.reader = ends[0];
        o.child = ends[1];
        break;
      case StreamMode::kBrokenPipe:
        check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
        ::close(ends[0]);
        o.child = ends[1];
        break;
      case StreamMode::kDevFull:
        o.child = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        check(o.child >= 0, "open /dev/full");
        break;
      case StreamMode::kClosed:
        break;
    }
    return o;
  };
  const Output out = open_output(options.stdout_mode);
  const Output err = open_output(options.stderr_mode);
  const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    if (options.close_stdin) {
      ::close(0);
    } else {
      ::dup2(dev_null, 0);
    }
    for (const auto& [target, from] : {std::pair{1, out.child}, std::pair{2, err.child}}) {
      if (from >= 0) {
        ::dup2(from, target);
      } else {
        ::close(target);
      }
    }
    // The test runner may ignore SIGPIPE; the child starts from the default.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(dev_null);
  // The parent must drop its copies of the writing ends: while one is open, read does not report
  // end of file and the loop below would not finish.
  if (out.child >= 0) ::close(out.child);
  if (err.child >= 0) ::close(err.child);

  ProcessResult result;
  const auto deadline = start + options.timeout;
  std::vector<pollfd> fds;
  if (out.reader >= 0) fds.push_back({out.reader, POLLIN, 0});
  if (err.reader >= 0) fds.push_back({err.reader, POLLIN, 0});
  bool killed = false;
  while (!fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The count is cut to whole milliseconds, so with 0.4 ms left it is 0 and the child is killed
    // now. The loop then goes on, to drain what is still in the pipes.
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
    const int n = ::poll(fds.data(), fds.size(), killed ? 1000 : static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      // Zero means that the writers are gone, and an error ends the stream in the same way.
      // Erasing moves the next entry into slot i, so i advances only when the entry stays.
      if (got > 0) {
        (fds[i].fd == err.reader ? result.err : result.out)
            .append(buffer, static_cast<std::size_t>(got));
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // With no pipe to read, or once both have closed, the child is waited for under the same
  // deadline.
  int status = 0;
  for (;;) {
    // After a kill the wait may block, since SIGKILL cannot be ignored. Before that it returns at
    // once, and the 5 ms sleep below spaces the tries while the deadline is still checked.
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error("run_process: waitpid");
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        result.timed_out = true;
      } else {
        ::poll(nullptr, 0, 5);
      }
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // A failed execve also arrives here, as exit code 127 from the child's _exit.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& log_path) {
  std::vector<std::string> arg_storage{path};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  check(log >= 0, "open the child's log");
  const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::dup2(dev_null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(dev_null);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done != pid_) return true;
  reaped_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

void ChildProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  for (int waited_ms = 0; running(); waited_ms += 10) {
    if (waited_ms == 5000) ::kill(pid_, SIGKILL);
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace corvane_test
