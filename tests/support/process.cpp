#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testsupport {
namespace {

void CheckSys(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The child's argument vector and environment, built before the fork: between fork and exec the
// child of a process with several threads may only make system calls (no allocation).
struct ChildImage {
  std::vector<std::string> envStrings;
  std::vector<char*> args, env;
  std::vector<std::string> paths;  // where the program may be, tried in order (as execvp does)

  ChildImage(const std::vector<std::string>& argv, const RunOptions& options) {
    args.push_back(const_cast<char*>(options.argv0 ? options.argv0->c_str() : argv[0].c_str()));
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text = *entry;
      std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& option : options.env) replaced = replaced || option.first == name;
      if (!replaced) envStrings.emplace_back(text);
    }
    for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
    for (std::string& entry : envStrings) env.push_back(entry.data());
    env.push_back(nullptr);
    // A bare name is searched on the child's PATH; relative entries count from its directory.
    const std::string& program = argv[0];
    if (program.find('/') != std::string::npos) {
      paths.push_back(program);
      return;
    }
    std::string path = "/bin:/usr/bin";
    for (const std::string& entry : envStrings) {
      if (entry.starts_with("PATH=")) path = entry.substr(5);
    }
    for (size_t start = 0;;) {
      size_t colon = path.find(':', start);
      std::string dir = path.substr(start, colon - start);
      paths.push_back((dir.empty() ? "." : dir) + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
};

[[noreturn]] void ExecChild(const ChildImage& image, const RunOptions& options, int in, int out,
                            int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  for (const std::string& path : image.paths)
    execve(path.c_str(), image.args.data(), image.env.data());
  _exit(127);
}

// Feeds the child's standard input and drains both outputs without deadlocking on full pipes.
void Pump(int in, int out, int err, const std::string& input, RunResult& result) {
  size_t written = 0;
  if (input.empty()) {
    close(in);
    in = -1;
  }
  while (out >= 0 || err >= 0 || in >= 0) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {in, POLLOUT, 0}};
    CheckSys(poll(fds, 3, -1), "poll");
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out : err;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
    if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in);
        in = -1;
      }
    }
  }
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("Run: empty argument vector");
  const ChildImage image(argv, options);
  int in[2], out[2], err[2];
  CheckSys(pipe2(in, O_CLOEXEC), "pipe");
  CheckSys(pipe2(out, O_CLOEXEC), "pipe");
  CheckSys(pipe2(err, O_CLOEXEC), "pipe");
  signal(SIGPIPE, SIG_IGN);
  pid_t pid = fork();
  CheckSys(pid, "fork");
  if (pid == 0) ExecChild(image, options, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  Pump(in[1], out[0], err[0], options.input, result);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) CheckSys(errno == EINTR ? 0 : -1, "waitpid");
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

std::string SourceDir() {
  return NW_SOURCE_DIR;
}
std::string BuildDir() {
  return NW_BUILD_DIR;
}

}  // namespace testsupport
