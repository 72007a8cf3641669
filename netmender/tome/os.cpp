/*
 * Wraps the POSIX calls the engine needs and turns each failure into an Error built from errno's
 * text. Reads and writes are positioned (pread, pwrite, pwritev), so they never move a shared file
 * offset. The write helpers loop until every byte is out and retry on EINTR, while readAt stops
 * early at end of file. mapMemory hands out anonymous memory, aligned to hugePageSize when the
 * size is a multiple of it, and unmapMemory returns that memory.
 */
#include "netmender/tome/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tome::os {
namespace {

// Reads errno at the moment it is called, so it must run right after the failing call; an empty
// prefix yields only the system text, and otherwise the text is prefix + ": " + the system text.
Error sysError(const std::string& prefix) {
  return Error(prefix.empty() ? std::string(std::strerror(errno))
                              : prefix + ": " + std::strerror(errno));
}

}  // namespace

Status close(File& file) {
  // Any nonzero result from File::Close counts as failure and is reported with errno's text.
  if (file.Close() != 0) return Fail(sysError(""));
  return {};
}

tl::expected<File, Error> openFile(const std::string& path, bool readOnly, mode_t mode) {
  // O_CREAT is passed even for read-only opens, so a missing file is created either way; O_CLOEXEC
  // keeps the descriptor out of exec'd children.
  int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sysError("open " + path));
  return File(fd);
}

tl::expected<bool, Error> tryLock(int fd, bool exclusive) {
  // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting when another open file holds a
  // conflicting lock.
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Fail(sysError(""));
}

Status unlock(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return Fail(sysError(""));
  return {};
}

tl::expected<std::int64_t, Error> fileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(sysError(""));
  return static_cast<std::int64_t>(st.st_size);
}

tl::expected<std::size_t, Error> readAt(int fd, void* buf, std::size_t len, std::uint64_t off) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n =
        ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(""));
    }
    // At end of file the returned count is short: asking for 4096 bytes with 100 left returns 100.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status writeAt(int fd, std::span<const std::byte> data, std::uint64_t off) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(""));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status writevAt(int fd, std::span<const std::span<const std::byte>> bufs, std::uint64_t off) {
  iovec iov[maxIov];
  std::size_t next = 0;  // first buffer not yet in iov
  std::size_t skip = 0;  // bytes of bufs[next] already written
  while (next < bufs.size()) {
    int n = 0;
    std::size_t len = 0;
    // Refills iov from the first unfinished buffer, starting skip bytes into it, with at most
    // maxIov buffers per call.
    for (std::size_t i = next; i < bufs.size() && n < static_cast<int>(maxIov); ++i) {
      std::size_t from = i == next ? skip : 0;
      iov[n].iov_base = const_cast<std::byte*>(bufs[i].data() + from);
      iov[n].iov_len = bufs[i].size() - from;
      len += iov[n].iov_len;
      ++n;
    }
    ssize_t w = ::pwritev(fd, iov, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError(""));
    }
    // A zero-byte write with bytes pending would repeat forever, so it is reported as EIO; len is
    // 0 only when every remaining buffer is empty, and the step below then passes over them.
    if (w == 0 && len > 0) {
      errno = EIO;
      return Fail(sysError(""));
    }
    off += static_cast<std::uint64_t>(w);
    // Step past what was written, which may end inside a buffer.
    auto left = static_cast<std::size_t>(w);
    // With buffers of 100 and 200 bytes and w = 150, the first buffer is consumed whole (left
    // becomes 50), the loop stops inside the second, and skip becomes 50, so the next round writes
    // its last 150 bytes.
    while (next < bufs.size() && left >= bufs[next].size() - skip) {
      left -= bufs[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  return {};
}

Status truncate(int fd, std::int64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(sysError(""));
  return {};
}

Status fsync(int fd) {
  if (::fsync(fd) != 0) return Fail(sysError(""));
  return {};
}

Status fdatasync(int fd) {
  if (::fdatasync(fd) != 0) return Fail(sysError(""));
  return {};
}

tl::expected<const std::uint8_t*, Error> mapReadOnly(int fd, std::size_t size, int flags) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | flags, fd, 0);
  if (p == MAP_FAILED) return Fail(sysError(""));
  return static_cast<const std::uint8_t*>(p);
}

Status unmap(const std::uint8_t* data, std::size_t size) {
  if (::munmap(const_cast<std::uint8_t*>(data), size) != 0) return Fail(sysError(""));
  return {};
}

Status adviseRandom(const std::uint8_t* data, std::size_t size) {
  if (::madvise(const_cast<std::uint8_t*>(data), size, MADV_RANDOM) != 0) {
    return Fail(sysError(""));
  }
  return {};
}

std::uint8_t* mapMemory(std::size_t size) {
  constexpr int prot = PROT_READ | PROT_WRITE;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Sizes of zero or not a multiple of hugePageSize get a plain mapping; mmap rejects a zero
  // length, so size 0 returns null.
  if (size == 0 || size % hugePageSize != 0) {
    void* p = ::mmap(nullptr, size, prot, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // Map one huge page more than asked and trim both ends to an aligned range.
  void* raw = ::mmap(nullptr, size + hugePageSize, prot, flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto at = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up to the next 2 MiB boundary: an address 4096 bytes past a boundary moves forward by 2
  // MiB minus 4096, and that distance is lead.
  std::uintptr_t start = (at + hugePageSize - 1) & ~(std::uintptr_t{hugePageSize} - 1);
  std::size_t lead = start - at;
  if (lead > 0) ::munmap(raw, lead);
  // The tail past start + size is hugePageSize - lead bytes, so lead, size and tail together cover
  // the size + hugePageSize that was mapped; an address that is already aligned frees the whole
  // extra huge page at the end.
  if (hugePageSize - lead > 0) {
    ::munmap(reinterpret_cast<void*>(start + size), hugePageSize - lead);
  }
  // Only advice: without transparent huge pages the range works the same in small pages.
  (void)::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<std::uint8_t*>(start);
}

void unmapMemory(std::uint8_t* data, std::size_t size) {
  // A null pointer is ignored, which matches mapMemory's result on failure.
  if (data != nullptr) ::munmap(data, size);
}

int pageSize() {
  return static_cast<int>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tome::os
