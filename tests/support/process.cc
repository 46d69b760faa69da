#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvane_test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("run_process: ") + what);
}

}  // namespace

ProcessResult run_process(const std::string& path, const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::vector<std::string> arg_storage{path};
  arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  check(::pipe2(err_pipe, O_CLOEXEC) == 0, "pipe");
  int child_stdout = -1;
  switch (options.stdout_mode) {
    case StdoutMode::kPipe:
    case StdoutMode::kBrokenPipe:
      check(::pipe2(out_pipe, O_CLOEXEC) == 0, "pipe");
      child_stdout = out_pipe[1];
      break;
    case StdoutMode::kDevFull:
      child_stdout = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      check(child_stdout >= 0, "open /dev/full");
      break;
    case StdoutMode::kClosed:
      break;
  }
  if (options.stdout_mode == StdoutMode::kBrokenPipe) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const int dev_null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(dev_null, 0);
    if (child_stdout >= 0) {
      ::dup2(child_stdout, 1);
    } else {
      ::close(1);
    }
    if (options.close_stderr) {
      ::close(2);
    } else {
      ::dup2(err_pipe[1], 2);
    }
    // The test runner may ignore SIGPIPE; the child starts from the default.
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(dev_null);
  ::close(err_pipe[1]);
  if (child_stdout >= 0) ::close(child_stdout);

  ProcessResult result;
  const auto deadline = start + options.timeout;
  std::vector<pollfd> fds;
  if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
  bool killed = false;
  while (!fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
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
      if (got > 0) {
        (fds[i].fd == err_pipe[0] ? result.err : result.out)
            .append(buffer, static_cast<std::size_t>(got));
        ++i;
      } else {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace corvane_test
