// The cost floor of one netmender run: start, open the store file, take its exclusive lock
// (retrying every 50 ms while another process holds it, as the engine does), map it
// read-only with random-access advice, and exit. Anything netmender spends beyond this is
// its own work. With --commits N it also makes N commits' worth of durable writes: each
// rewrites page 2 and then a meta page (the bytes already there) with an fdatasync after each,
// the least a synced commit can do. Usage: nm_floor [--commits N] <file>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Die(const char* what) {
  std::fprintf(stderr, "nm_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// The engine maps at least 32 KiB and doubles from there.
size_t MapSize(off_t fileSize) {
  size_t size = 32768;
  while (size < static_cast<size_t>(fileSize)) size *= 2;
  return size;
}

// Writes the page at `index` back in place and syncs the data.
bool RewritePage(int fd, long pageSize, long index) {
  std::vector<char> buf(static_cast<size_t>(pageSize));
  off_t off = static_cast<off_t>(index) * pageSize;
  return ::pread(fd, buf.data(), buf.size(), off) == pageSize &&
         ::pwrite(fd, buf.data(), buf.size(), off) == pageSize && ::fdatasync(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long commits = 0;
  if (argc == 4 && std::string(argv[1]) == "--commits") {
    commits = std::atol(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc != 2 || commits < 0) {
    std::fprintf(stderr, "usage: nm_floor [--commits N] <file>\n");
    return 2;
  }
  int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return Die("open");
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Die("flock");
    ::usleep(50000);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Die("fstat");
  size_t size = MapSize(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Die("mmap");
  if (::madvise(map, size, MADV_RANDOM) != 0) return Die("madvise");
  long pageSize = ::sysconf(_SC_PAGESIZE);
  for (long i = 0; i < commits; ++i) {
    if (!RewritePage(fd, pageSize, 2) || !RewritePage(fd, pageSize, i % 2)) return Die("commit");
  }
  ::munmap(map, size);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return 0;
}
