#include "netweave/libnetweave/ipsec.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "common/fd/fd.h"
#include "netweave/libnetweave/libnetweave.h"

namespace libnetweave {

using halden::Failure;
using halden::Result;

namespace {

constexpr size_t kMaxLine = 64 * 1024;

Failure systemFailure(const char* op, const std::string& path, int err) {
  return Failure::Plain(std::string(op) + " " + path + ": " + std::strerror(err));
}

using sys::Fd;

// The exclusive lock on the rules file's lock file, held from before the rules are read until they
// are written: the rename that a deletion ends with replaces the rules file itself, so the lock
// lives in a file of its own that is never replaced. Released when destroyed.
class RulesLock {
 public:
  static Result<RulesLock> Take(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return halden::Fail(systemFailure("open", path, errno));
    int rc;
    do {
      rc = ::flock(fd.Get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return halden::Fail(systemFailure("lock", path, errno));
    return RulesLock(std::move(fd));
  }
  RulesLock(RulesLock&&) noexcept = default;
  RulesLock& operator=(RulesLock&&) = delete;
  void Unlock() { fd_.Close(); }

 private:
  explicit RulesLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing the descriptor releases the lock
};

// Reads "\n"-ended lines; a carriage return before the line end is dropped, and a last line
// without a line end still counts. A line of kMaxLine bytes or more is a read failure.
class LineReader {
 public:
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // The next line, or nothing at the end of the file or on a failure (then Failed() tells why).
  std::optional<std::string> Next() {
    while (true) {
      size_t newline = pending_.find('\n', scanned_);
      if (newline != std::string::npos && newline < kMaxLine) return take(newline, newline + 1);
      scanned_ = pending_.size();
      if (newline != std::string::npos || pending_.size() >= kMaxLine) {
        failure_ = Failure::Plain("read " + path_ + ": line too long");
        return std::nullopt;
      }
      if (eof_) {
        if (pending_.empty()) return std::nullopt;
        return take(pending_.size(), pending_.size());
      }
      fill();
      if (failure_) return std::nullopt;
    }
  }

  const std::optional<Failure>& Failed() const { return failure_; }

 private:
  std::string take(size_t end, size_t consumed) {
    std::string line = pending_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pending_.erase(0, consumed);
    scanned_ = 0;
    return line;
  }

  void fill() {
    char chunk[8192];
    ssize_t n;
    do {
      n = ::read(fd_, chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failure_ = systemFailure("read", path_, errno);
    } else if (n == 0) {
      eof_ = true;
    } else {
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string path_;
  std::string pending_;
  size_t scanned_ = 0;
  bool eof_ = false;
  std::optional<Failure> failure_;
};

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return halden::Fail(systemFailure("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new, empty, owner-only file named ipsec-<random>.conf in `dir`; another number is tried while
// the name is taken.
Result<std::pair<Fd, std::string>> createTemp(const std::string& dir) {
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = dir + "/ipsec-" + std::to_string(random()) + ".conf";
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.IsOpen()) {
      // The creation mask may have taken the owner's bits away; the rules file needs exactly these.
      if (::fchmod(fd.Get(), 0600) != 0) {
        int err = errno;
        fd.Close();
        ::unlink(path.c_str());
        return halden::Fail(systemFailure("chmod", path, err));
      }
      return std::make_pair(std::move(fd), path);
    }
    if (errno != EEXIST) return halden::Fail(systemFailure("open", dir + "/ipsec-*.conf", errno));
  }
  return halden::Fail(Failure::Plain("open " + dir + "/ipsec-*.conf: no free name"));
}

// Copies the lines of `in` that are not the subnet's into `out` and makes them durable.
Result<void> copyOtherLines(int in, const std::string& inPath, int out, const std::string& outPath,
                            const std::string& prefix) {
  LineReader reader(in, inPath);
  while (auto line = reader.Next()) {
    if (line->starts_with(prefix)) continue;
    line->push_back('\n');
    if (auto done = writeAll(out, *line, outPath); !done) return done;
  }
  if (const std::optional<Failure>& failed = reader.Failed()) return halden::Fail(*failed);
  if (::fsync(out) != 0) return halden::Fail(systemFailure("sync", outPath, errno));
  return {};
}

}  // namespace

RuleSubnet ruleSubnetOf(const net::Ipv4Subnet& subnet) {
  return RuleSubnet{net::FormatIpv4(subnet.Network()), net::FormatIpv4(subnet.Mask())};
}

bool checkIPsecRule(const RuleSubnet& subnet, const IPsecRulesFile& file) {
  std::string path = file.Path();
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return false;
  const std::string prefix = subnet.Prefix();
  LineReader reader(in.Get(), path);
  while (auto line = reader.Next()) {
    if (line->starts_with(prefix)) return true;
  }
  return false;
}

Result<void> setIPsecRule(const net::Ipv4Subnet& subnet, const IPsecRulesFile& file) {
  auto lock = RulesLock::Take(file.LockPath());
  if (!lock) return halden::Fail(lock.error());
  const RuleSubnet rule = ruleSubnetOf(subnet);
  if (checkIPsecRule(rule, file)) {
    return halden::Fail(Failure::Plain(
        "set duplicate rule - addr: " + net::FormatIpv4(subnet.addr) + ", mask: " + rule.mask));
  }
  std::string path = file.Path();
  Fd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (out.Get() < 0) return halden::Fail(systemFailure("open", path, errno));
  std::string line = rule.Prefix() + std::to_string(std::time(nullptr)) + "\n";
  if (auto done = writeAll(out.Get(), line, path); !done) return done;
  // The line is in: other runs may go on while the service restarts.
  lock->Unlock();
  // The restart reads the rules, so it runs once the line is in; the file is closed afterwards.
  if (file.restart) {
    file.restart();
  } else {
    RestartNetworkService();
  }
  return {};
}

Result<void> deleteIPsecRule(const std::string& /*bridge*/, const RuleSubnet& subnet,
                             const IPsecRulesFile& file) {
  auto lock = RulesLock::Take(file.LockPath());
  if (!lock) return halden::Fail(lock.error());
  std::string path = file.Path();
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return halden::Fail(systemFailure("open", path, errno));
  auto temp = createTemp(file.dir);
  if (!temp) return halden::Fail(temp.error());
  Fd out = std::move(temp->first);
  const std::string& tempPath = temp->second;

  Result<void> done = copyOtherLines(in.Get(), path, out.Get(), tempPath, subnet.Prefix());
  if (done && out.Close() != 0) done = halden::Fail(systemFailure("close", tempPath, errno));
  if (done && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    done = halden::Fail(systemFailure("rename", tempPath + " " + path, errno));
  }
  if (!done) ::unlink(tempPath.c_str());
  return done;
}

}  // namespace libnetweave
