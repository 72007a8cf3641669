#include "tools/tome/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "common/fd/fd.h"

namespace tometool {
namespace {

tl::unexpected<OpenFailure> refuse(const std::string& path, const std::string& why) {
  return tl::unexpected(OpenFailure{path + ": " + why, false});
}

// A page file begins with a meta page, and its second meta page follows at one page size (512
// bytes to 64 KiB). A file where no meta page carries the format's magic number was never one.
bool hasMetaMagic(int fd) {
  for (off_t at = 0; at <= 65536; at = at == 0 ? 512 : at * 2) {
    std::uint8_t magic[4];
    if (::pread(fd, magic, sizeof magic, at + static_cast<off_t>(tome::pageHeaderSize)) !=
        static_cast<ssize_t>(sizeof magic))
      return false;
    if (tome::load32(magic) == tome::magic) return true;
  }
  return false;
}

// What makes a file unfit before the engine sees it: absent, unreadable, not a regular file,
// no meta page at all.
tl::expected<void, OpenFailure> judge(const std::string& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) {
    return refuse(path, errno == ENOENT ? "no such file" : std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return refuse(path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(path, "not a regular file");
  if (!hasMetaMagic(fd.Get())) {
    return refuse(path,
                  "not a page file (no meta page carries the format's magic number); if it "
                  "held a store, `tome salvage " +
                      path + " NEW` may still find records on its pages");
  }
  return {};
}

}  // namespace

int SayDamaged(const char* command, const std::string& path, const std::string& what) {
  std::cout.flush();
  std::cerr << "tome " << command << ": " << path << ": damaged file: " << what << "; `tome check "
            << path << "` names every problem\n";
  return kCannotRun;
}

std::string HeldByAnother(const std::string& path) {
  return path + ": in use by another process; stop it (the Docker engine) first";
}

tl::expected<std::unique_ptr<tome::DB>, OpenFailure> OpenForReading(const std::string& path) {
  if (auto fit = judge(path); !fit) return tl::unexpected(fit.error());
  tome::Options opts;
  opts.ReadOnly = true;
  opts.Timeout = std::chrono::seconds(1);
  auto db = tome::Open(path, 0644, opts);
  if (db) return std::move(*db);
  const tome::Error& e = db.error();
  using Code = tome::Error::Code;
  switch (e.code()) {
    case Code::kTimeout:
      return tl::unexpected(OpenFailure{HeldByAnother(path), false, e.code()});
    case Code::kDamage:
    case Code::kInvalid:
    case Code::kVersionMismatch:
    case Code::kChecksum:
    case Code::kFileSizeTooSmall:
      return tl::unexpected(OpenFailure{e.message(), true, e.code()});
    default:
      return tl::unexpected(OpenFailure{path + ": " + e.message(), false, e.code()});
  }
}

}  // namespace tometool
