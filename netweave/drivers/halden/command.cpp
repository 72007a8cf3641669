#include "netweave/drivers/halden/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd/fd.h"

extern char** environ;

namespace halden {
namespace {

std::string lower(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string reason(int error) {
  return lower(std::strerror(error));
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: argv[0] itself when it holds a slash, else the first executable file of
// that name in an absolute PATH directory. Empty and relative entries are skipped: they would name
// whatever directory the tool happens to run in.
bool findProgram(const std::string& name, std::string& path, std::string& failure) {
  if (name.find('/') != std::string::npos) {
    path = name;
    return true;
  }
  const char* env = std::getenv("PATH");
  std::string dirs = env != nullptr ? env : "";
  size_t start = 0;
  while (env != nullptr && start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = dir + "/" + name;
    if (dir.starts_with('/') && isExecutableFile(candidate)) {
      path = candidate;
      return true;
    }
    start = end + 1;
  }
  failure = "exec: \"" + name + "\": executable file not found in $PATH";
  return false;
}

// Starts `argv` with the given descriptors as its standard streams (-1: /dev/null).
// Returns the failure text, empty when it started.
std::string spawn(const Argv& argv, int in, int out, int err, pid_t& pid) {
  if (argv.empty()) return "exec: no command";
  std::string path;
  std::string failure;
  if (!findProgram(argv[0], path, failure)) return failure;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
    }
  }
  // A parent that ignores SIGPIPE must not hand that to the command (`ps | grep` relies on it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "fork/exec " + path + ": " + reason(rc);
  return "";
}

// Reads `out` (kept) and `err` (dropped) to their ends.
void drain(int out, int err, std::string& captured) {
  int fds[2] = {out, err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i] = -1;
      } else if (i == 0) {
        captured.append(buf, static_cast<size_t>(n));
      }
    }
  }
}

// Waits for `pid`; returns the failure text of its end, empty for exit status 0.
std::string wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + reason(errno);
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "signal: " + lower(strsignal(WTERMSIG(status)));
  return "exit status unknown";
}

// Runs `argv` with standard input `in` (-1: /dev/null) to its end, capturing its output.
CommandResult runWithInput(const Argv& argv, int in) {
  CommandResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.failure = "pipe: " + reason(errno);
    return result;
  }
  sys::Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.failure = "pipe: " + reason(errno);
    return result;
  }
  sys::Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  pid_t pid = -1;
  result.failure = spawn(argv, in, outWrite.Get(), errWrite.Get(), pid);
  outWrite.Close();
  errWrite.Close();
  if (!result.failure.empty()) return result;
  drain(outRead.Get(), errRead.Get(), result.out);
  result.failure = wait(pid);
  return result;
}

}  // namespace

CommandResult RunCommand(const Argv& argv) {
  return runWithInput(argv, -1);
}

PipeResult RunPipe(const Argv& first, const Argv& second) {
  PipeResult result;
  int link[2];
  if (::pipe2(link, O_CLOEXEC) != 0) {
    result.pipeFailure = "pipe: " + reason(errno);
    return result;
  }
  sys::Fd linkRead(link[0]), linkWrite(link[1]);
  pid_t firstPid = -1;
  std::string firstFailure = spawn(first, -1, linkWrite.Get(), -1, firstPid);
  linkWrite.Close();
  if (!firstFailure.empty()) result.firstFailure = firstFailure;
  // Without a first command the second reads an empty input and reports what it makes of that.
  result.second = runWithInput(second, linkRead.Get());
  linkRead.Close();
  if (firstFailure.empty()) wait(firstPid);
  return result;
}

}  // namespace halden
