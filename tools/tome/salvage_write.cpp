/*
 * Writes what salvage kept into a transaction's root bucket, and writes text files through
 * temporary files published under their final names. writeKept copies recovered buckets depth
 * first. A value the format cannot hold goes to the side file and counts as left out, and each
 * stored value counts by its source. A TempFile is removed when destroyed unless Publish linked it
 * into place.
 */
#include "tools/tome/salvage_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tometool {
namespace {

// Writes one recovered bucket into `dst`; `path` is empty for the top level, where the format
// keeps buckets only.
tome::Status writeBucket(tome::Bucket& dst, const RecoveredBucket& src, const std::string& path,
                         SideFile& side, Written& written) {
  if (tome::Status s = dst.SetSequence(src.sequence); !s) return s;
  for (const auto& [key, c] : src.kept) {
    // At the top level (empty path) every plain value is set aside, since only buckets sit there.
    if (path.empty()) {
      side.Add(path, key, c,
               "a plain value among the top-level buckets, where the format keeps none");
      ++written.leftOut;
      continue;
    }
    // A value and a bucket under one name cannot both be stored, so the bucket wins.
    if (src.children.count(key) != 0) {
      side.Add(path, key, c, "a bucket of the same name was kept");
      ++written.leftOut;
      continue;
    }
    // A failed Put sets only this value aside, and the walk goes on.
    if (tome::Status s = dst.Put(key, c.value); !s) {
      side.Add(path, key, c, "cannot be stored: " + s.error().message());
      ++written.leftOut;
      continue;
    }
    ++(c.source == Source::kTree ? written.keptTree
       : ruleOf(c.source).older  ? written.keptOlder
                                 : written.keptScan);
  }
  for (const auto& [name, child] : src.children) {
    if (!keepsBucket(child->sequenceFrom)) continue;  // only a tree not taken has it
    auto made = dst.CreateBucket(name);
    // Unlike a failed Put, a bucket that cannot be created ends the whole write, with its path in
    // the error.
    if (!made) return tome::Fail("bucket " + pathOf(path, name) + ": " + made.error().message());
    ++written.bucketsKept;
    if (tome::Status s = writeBucket(**made, *child, pathOf(path, name), side, written); !s)
      return s;
  }
  return {};
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a zero-byte write counts as failure so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

tl::expected<Written, tome::Error> writeKept(const RecoveredBucket& top, tome::Tx& tx,
                                             SideFile& side) {
  Written written;
  if (tome::Status s = writeBucket(*tx.Root(), top, "", side, written); !s)
    return tl::unexpected(s.error());
  return written;
}

SalvageResult<TempFile> TempFile::Create(const std::string& final) {
  const std::size_t slash = final.rfind('/');
  std::string dir = slash == std::string::npos ? "." : final.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? final : final.substr(slash + 1);
  // The temporary file sits in the final file's directory so it can later be hard-linked there:
  // "out/x.new" gives "out/.x.new.tmp-XXXXXX", and "x.new" gives "./.x.new.tmp-XXXXXX".
  std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  sys::Fd fd(::mkstemp(buf.data()));
  if (!fd.IsOpen()) return tl::unexpected(SalvageError{std::strerror(errno)});
  return TempFile(final, std::move(dir), buf.data(), std::move(fd));
}

TempFile::TempFile(std::string final, std::string dir, std::string path, sys::Fd fd)
    : final_(std::move(final)), dir_(std::move(dir)), path_(std::move(path)), fd_(std::move(fd)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : final_(std::move(other.final_)),
      dir_(std::move(other.dir_)),
      path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)) {}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

SalvageResult<> TempFile::Publish() {
  fd_.Close();
  // link fails when the final name already exists, so an existing file is never replaced.
  if (::link(path_.c_str(), final_.c_str()) != 0)
    return tl::unexpected(SalvageError{std::strerror(errno)});
  ::unlink(path_.c_str());
  path_.clear();
  // Syncing the directory makes the new name durable; a directory that cannot be opened is passed
  // over.
  sys::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.IsOpen()) ::fsync(dir.Get());
  return {};
}

SalvageResult<> writeLines(TempFile& file, const std::string& header,
                           const std::vector<std::string>& lines) {
  const int fd = file.File().Get();
  bool ok = writeAll(fd, header);
  for (std::size_t i = 0; ok && i < lines.size(); ++i) ok = writeAll(fd, lines[i] + "\n");
  // The data reaches the disk before the file is closed and later published.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) return tl::unexpected(SalvageError{std::strerror(errno)});
  if (file.File().Close() != 0) return tl::unexpected(SalvageError{std::strerror(errno)});
  return {};
}

}  // namespace tometool
