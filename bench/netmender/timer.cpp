// Times whole processes from start to exit, several commands side by side: every round runs
// each command once (in an order that rotates from round to round), so a busy machine slows
// them alike. Reports, per command, the median, minimum and maximum wall time of the timed
// rounds and the largest peak resident set (wait4's ru_maxrss) seen.
//
// Usage: nm_timer --runs N [--warmup N] [--copy SRC DST] --cmd PROG ARGS... [--cmd ...]
// With --copy, SRC is copied to DST and synced before every run, untimed, so that commands
// that change DST each start from the same file and pay only for their own writes.
// Each command's stdout and stderr go to /dev/null; a non-zero exit stops the timer.
// Output: one line per command: "<index> <median_us> <min_us> <max_us> <maxrss_kib> <runs>".
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "nm_timer: %s\n", what.c_str());
  std::exit(1);
}

struct Command {
  std::vector<char*> argv;  // null-terminated
  std::vector<double> micros;
  long maxrssKib = 0;
};

double NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void CopyAndSync(const char* src, const char* dst) {
  int in = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) Die(std::string("open ") + src + ": " + std::strerror(errno));
  int out = ::open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Die(std::string("open ") + dst + ": " + std::strerror(errno));
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    if (::write(out, buf, static_cast<size_t>(n)) != n)
      Die("write copy: " + std::string(std::strerror(errno)));
  }
  if (n < 0) Die("read copy: " + std::string(std::strerror(errno)));
  if (::fsync(out) != 0) Die("fsync copy: " + std::string(std::strerror(errno)));
  ::close(in);
  ::close(out);
}

// Spawns the command with stdout and stderr on /dev/null; returns its wall time.
double RunOnce(Command& c) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double start = NowMicros();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, c.argv[0], &fa, nullptr, c.argv.data(), environ);
  if (rc != 0) Die(std::string("spawn ") + c.argv[0] + ": " + std::strerror(rc));
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) Die("wait4: " + std::string(std::strerror(errno)));
  double elapsed = NowMicros() - start;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die(std::string(c.argv[0]) + " " + (c.argv.size() > 2 ? c.argv[1] : "") +
        ": exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  c.maxrssKib = std::max(c.maxrssKib, ru.ru_maxrss);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  long warmup = 2;
  const char* copySrc = nullptr;
  const char* copyDst = nullptr;
  std::vector<Command> cmds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!cmds.empty() && a != "--cmd") {
      cmds.back().argv.push_back(argv[i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atol(argv[++i]);
    } else if (a == "--warmup" && i + 1 < argc) {
      warmup = std::atol(argv[++i]);
    } else if (a == "--copy" && i + 2 < argc) {
      copySrc = argv[++i];
      copyDst = argv[++i];
    } else if (a == "--cmd") {
      cmds.emplace_back();
    } else {
      Die("usage: nm_timer --runs N [--warmup N] [--copy SRC DST] --cmd PROG ARGS... [--cmd ...]");
    }
  }
  if (runs <= 0 || cmds.empty()) Die("need --runs N > 0 and at least one --cmd");
  for (auto& c : cmds) {
    if (c.argv.empty()) Die("empty --cmd");
    c.argv.push_back(nullptr);
  }

  for (long round = 0; round < warmup + runs; ++round) {
    for (std::size_t k = 0; k < cmds.size(); ++k) {
      Command& c = cmds[(k + static_cast<std::size_t>(round)) % cmds.size()];
      if (copySrc != nullptr) CopyAndSync(copySrc, copyDst);
      double t = RunOnce(c);
      if (round >= warmup) c.micros.push_back(t);
    }
  }

  for (std::size_t k = 0; k < cmds.size(); ++k) {
    auto& v = cmds[k].micros;
    std::sort(v.begin(), v.end());
    double median =
        v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%zu %.1f %.1f %.1f %ld %zu\n", k, median, v.front(), v.back(), cmds[k].maxrssKib,
                v.size());
  }
  return 0;
}
