// The cost floor of one netmender run: start, open the store file, take its exclusive lock
// (retrying every 50 ms while another process holds it, as the engine does), map it
// read-only with random-access advice, and exit. Anything netmender spends beyond this is
// its own work. Usage: nm_floor <file>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nm_floor <file>\n");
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
  ::munmap(map, size);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return 0;
}
