#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

namespace {

// The test's end of the launcher's socket, and the launcher.
int launcherSocket = -1;
pid_t launcherPid = -1;

// A request: the working directory, the environment's additions and the argument vector, each a
// length and its bytes; the child's standard input, output and error travel beside it.
void PutText(std::string& out, const std::string& text) {
  uint32_t size = static_cast<uint32_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += text;
}

bool TakeText(std::string_view& in, std::string& text) {
  uint32_t size = 0;
  if (in.size() < sizeof size) return false;
  std::memcpy(&size, in.data(), sizeof size);
  in.remove_prefix(sizeof size);
  if (in.size() < size) return false;
  text.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

constexpr size_t kMaxRequest = 1 << 16;

// A message of the launcher's socket: bytes, and the child's standard input, output and error
// beside them.
class FdMessage {
 public:
  FdMessage(char* data, size_t size) : iov_{data, size} {
    message_.msg_iov = &iov_;
    message_.msg_iovlen = 1;
    message_.msg_control = control_;
    message_.msg_controllen = sizeof control_;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  msghdr* Header() { return &message_; }

  void PutFds(const int (&fds)[3]) {
    cmsghdr* header = CMSG_FIRSTHDR(&message_);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
  }

  // False when the received message does not carry exactly three descriptors.
  bool TakeFds(int (&fds)[3]) {
    cmsghdr* header = CMSG_FIRSTHDR(&message_);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof fds))
      return false;
    std::memcpy(fds, CMSG_DATA(header), sizeof fds);
    return true;
  }

 private:
  iovec iov_;
  alignas(cmsghdr) char control_[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr message_{};
};

// Receives requests until the test's end of the socket closes; runs each in a child of its own
// and answers with the child's wait status.
[[noreturn]] void ServeEntries(int socket, EntryPoint entry) {
  for (;;) {
    std::string buffer(kMaxRequest, '\0');
    FdMessage message(buffer.data(), buffer.size());
    ssize_t n = recvmsg(socket, message.Header(), MSG_CMSG_CLOEXEC);
    if (n <= 0) _exit(0);
    int fds[3];
    if (!message.TakeFds(fds)) _exit(1);
    std::string_view in(buffer.data(), static_cast<size_t>(n));
    std::string cwd, count;
    std::vector<std::string> env, args;
    bool whole = TakeText(in, cwd) && TakeText(in, count);
    for (size_t i = 0, envs = whole ? std::stoul(count) : 0; whole && i < envs; ++i)
      whole = TakeText(in, env.emplace_back());
    while (whole && !in.empty()) whole = TakeText(in, args.emplace_back());
    if (!whole || args.empty()) _exit(1);
    pid_t pid = fork();
    if (pid == 0) {
      close(socket);
      for (int i = 0; i < 3; ++i) dup2(fds[i], i);
      for (int fd : fds) close(fd);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      for (std::string& setting : env) putenv(setting.data());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      // exit, as when main returns: the streams are flushed and the leak check runs.
      std::exit(entry(static_cast<int>(args.size()), argv.data()));
    }
    for (int fd : fds) close(fd);
    int wstatus = 0;
    if (pid < 0) {
      wstatus = 127 << 8;  // as a program that could not start
    } else {
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
    if (send(socket, &wstatus, sizeof wstatus, 0) != sizeof wstatus) _exit(1);
  }
}

}  // namespace

void StartEntryLauncher(EntryPoint entry) {
  if (launcherSocket >= 0) throw std::logic_error("StartEntryLauncher: started already");
  int sv[2];
  CheckSys(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), "socketpair");
  signal(SIGPIPE, SIG_IGN);  // as Run leaves it for the programs it starts
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  CheckSys(pid, "fork");
  if (pid == 0) {
    close(sv[0]);
    // The test's own streams stay the test's: the launcher holds none of them open.
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    ServeEntries(sv[1], entry);
  }
  close(sv[1]);
  launcherSocket = sv[0];
  launcherPid = pid;
}

void StopEntryLauncher() {
  if (launcherSocket < 0) return;
  close(launcherSocket);  // the launcher ends when its socket closes
  launcherSocket = -1;
  while (waitpid(launcherPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  launcherPid = -1;
}

RunResult RunEntry(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("RunEntry: empty argument vector");
  if (launcherSocket < 0) throw std::logic_error("RunEntry: StartEntryLauncher was not called");
  std::string request;
  PutText(request, options.cwd);
  PutText(request, std::to_string(options.env.size()));
  for (const auto& [name, value] : options.env) PutText(request, name + "=" + value);
  PutText(request, options.argv0 ? *options.argv0 : argv[0]);
  for (size_t i = 1; i < argv.size(); ++i) PutText(request, argv[i]);
  if (request.size() > kMaxRequest) throw std::invalid_argument("RunEntry: arguments too long");

  int in[2], out[2], err[2];
  CheckSys(pipe2(in, O_CLOEXEC), "pipe");
  CheckSys(pipe2(out, O_CLOEXEC), "pipe");
  CheckSys(pipe2(err, O_CLOEXEC), "pipe");
  signal(SIGPIPE, SIG_IGN);
  FdMessage message(request.data(), request.size());
  message.PutFds({in[0], out[1], err[1]});
  CheckSys(static_cast<int>(sendmsg(launcherSocket, message.Header(), 0)), "sendmsg");
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  Pump(in[1], out[0], err[0], options.input, result);
  int wstatus = 0;
  ssize_t n = 0;
  while ((n = recv(launcherSocket, &wstatus, sizeof wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (n != sizeof wstatus) throw std::runtime_error("RunEntry: the launcher ended");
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
