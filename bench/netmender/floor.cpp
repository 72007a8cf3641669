// The cost floors of one netmender run. The first: start, open the store file, take its
// exclusive lock (retrying every 50 ms while another process holds it, as the engine does), map
// it read-only with random-access advice, and exit. Anything netmender spends beyond this is its
// own work. The second (--read and --get) opens the store through the engine instead, which
// does the same open, lock and map, and then reads what a command must read, in one read
// transaction: with --read PREFIX one cursor pass over every record under the prefix, with
// --get KEY one lookup, touching every byte of each value and decoding nothing. The difference
// between the two floors is the cost of reading the store; what netmender spends beyond the
// second is the cost of understanding the records. With --commits N either floor also makes N
// commits' worth of durable writes: each rewrites page 2 and then a meta page (the bytes already
// there) with an fdatasync after each, the least a synced commit can do.
// Usage: nm_floor [--commits N] [--read PREFIX]... [--get KEY]... <file>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netmender/tome/bucket.h"
#include "netmender/tome/cursor.h"
#include "netmender/tome/db.h"
#include "netmender/tome/tx.h"

namespace {

// The network store's bucket.
constexpr std::string_view kBucket = "libnetwork";

// Where the touched bytes go, so that reading them is not optimised away.
volatile std::uint64_t sink;

int Die(const char* what) {
  std::fprintf(stderr, "nm_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int DieText(const std::string& what) {
  std::fprintf(stderr, "nm_floor: %s\n", what.c_str());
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

bool Commit(int fd, long commits) {
  long pageSize = ::sysconf(_SC_PAGESIZE);
  for (long i = 0; i < commits; ++i) {
    if (!RewritePage(fd, pageSize, 2) || !RewritePage(fd, pageSize, i % 2)) return false;
  }
  return true;
}

// Reads every byte of `value`, eight at a time.
std::uint64_t Touch(std::string_view value) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, value.data() + i, 8);
    sum += word;
  }
  for (; i < value.size(); ++i) sum += static_cast<unsigned char>(value[i]);
  return sum;
}

// The first floor: open, lock, map, then the commits' writes.
int OpenAndMap(const char* path, long commits) {
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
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
  if (!Commit(fd, commits)) return Die("commit");
  ::munmap(map, size);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return 0;
}

// The second floor: the engine opens, locks and maps; one read transaction reads the records.
int OpenAndRead(const char* path, long commits, const std::vector<std::string>& prefixes,
                const std::vector<std::string>& keys) {
  tome::Options options;
  options.Timeout = std::chrono::seconds(3);
  auto db = tome::Open(path, 0600, options);
  if (!db) return DieText("open: " + db.error().message());
  std::uint64_t sum = 0, records = 0;
  tome::Status read = (*db)->View([&](tome::Tx& tx) -> tome::Status {
    auto bucket = tx.Bucket(kBucket);
    if (!bucket) return tl::unexpected(bucket.error());
    if (*bucket == nullptr) return {};
    for (const std::string& prefix : prefixes) {
      tome::Cursor cursor = (*bucket)->Cursor();
      for (tome::KeyValue kv = cursor.Seek(prefix); kv.key && kv.key->starts_with(prefix);
           kv = cursor.Next()) {
        if (!kv.value) continue;
        sum += Touch(*kv.value);
        ++records;
      }
      if (tome::Status s = cursor.Err(); !s) return s;
    }
    for (const std::string& key : keys) {
      auto value = (*bucket)->Get(key);
      if (!value) return tl::unexpected(value.error());
      if (*value) sum += Touch(**value), ++records;
    }
    return {};
  });
  if (!read) return DieText("read: " + read.error().message());
  if (records == 0) return DieText("read: no record under the given prefixes and keys");
  sink = sum;
  if (commits > 0) {
    // The engine holds the lock on its own descriptor; the writes go through another one.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Die("open");
    if (!Commit(fd, commits)) return Die("commit");
    ::close(fd);
  }
  if (auto closed = (*db)->Close(); !closed) return DieText("close: " + closed.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long commits = 0;
  std::vector<std::string> prefixes, keys;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--commits") {
      commits = std::atol(argv[i + 1]);
    } else if (flag == "--read") {
      prefixes.push_back(argv[i + 1]);
    } else if (flag == "--get") {
      keys.push_back(argv[i + 1]);
    } else {
      break;
    }
  }
  if (i != argc - 1 || commits < 0) {
    std::fprintf(stderr,
                 "usage: nm_floor [--commits N] [--read PREFIX]... [--get KEY]... <file>\n");
    return 2;
  }
  if (prefixes.empty() && keys.empty()) return OpenAndMap(argv[i], commits);
  return OpenAndRead(argv[i], commits, prefixes, keys);
}
