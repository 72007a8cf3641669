// tome: maintenance of page files. Opens the file read-only (shared lock) and
//   check FILE           runs the full consistency check; prints each problem, status 1 if any
//                        (a file that does not open as a page file is such a problem)
//   stat FILE            page size, txid, high-water mark, free pages, bucket and key counts
//   dump pages FILE      one line per page or run: id, type, element count, continuation pages
//   dump buckets FILE    every bucket, key and value as an indented tree
//   salvage FILE NEW     copies every record that survived into the new file NEW (salvage.h)
// Status 2 for a command-line error, a file that cannot be opened, or a damaged page met while
// walking the tree.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd/standard.h"
#include "netmender/tome/db.h"
#include "tools/tome/quote.h"
#include "tools/tome/salvage.h"

namespace {

constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: tome check FILE\n"
    "       tome stat FILE\n"
    "       tome dump pages FILE\n"
    "       tome dump buckets FILE\n"
    "       tome salvage FILE NEW\n";

using tometool::Quote;

tl::expected<std::unique_ptr<tome::DB>, tome::Error> OpenReadOnly(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return tome::Fail(path + ": no such file");
  tome::Options opts;
  opts.ReadOnly = true;
  opts.Timeout = std::chrono::seconds(1);
  return tome::Open(path, 0644, opts);
}

// The last line of a report with findings says how to keep what can still be read.
int Report(const std::string& path, const std::vector<std::string>& problems) {
  for (const std::string& p : problems) std::cout << p << "\n";
  if (problems.empty()) {
    std::cout << "OK\n";
    return 0;
  }
  std::cout << problems.size() << " problem" << (problems.size() == 1 ? "" : "s")
            << " found; to copy what can still be read into a new file: tome salvage " << path
            << " NEW\n";
  return 1;
}

// A file that cannot be opened as a page file, or whose check stops at a damaged page, is a
// problem found like any other.
int Check(const std::string& path) {
  tl::expected<std::unique_ptr<tome::DB>, tome::Error> db;
  try {
    db = OpenReadOnly(path);  // reading the free list may already meet a damaged page
  } catch (const tome::ConsistencyFailure& e) {
    return Report(path, {e.what()});
  }
  if (!db) {
    if (db.error() == tome::ErrTimeout || ::access(path.c_str(), R_OK) != 0) {
      std::cerr << "tome: " << path << ": " << db.error().message() << "\n";
      return kUsage;
    }
    return Report(path, {db.error().message()});
  }
  try {
    return Report(path, (*db)->Check());
  } catch (const tome::ConsistencyFailure& e) {
    return Report(path, {e.what()});
  }
}

struct Counts {
  uint64_t buckets = 0;
  uint64_t inlineBuckets = 0;
  uint64_t keys = 0;
  uint64_t maxDepth = 0;
};

// Every nested bucket once: a root page named twice (a bucket nested into itself or into its
// parent's tree) or nesting deeper than the engine allows stops the walk as a damaged file.
class BucketWalk {
 public:
  explicit BucketWalk(tome::Bucket* top) { seen_.insert(top->Root()); }

  // Calls fn(key, value, child, depth) for each entry; child is the opened bucket or null.
  template <class Fn>
  void Walk(tome::Bucket* b, const std::string& path, std::size_t depth, Fn&& fn) {
    if (depth > tome::maxDepth) throw tome::ConsistencyFailure(path + ": buckets nest too deeply");
    tome::Cursor cur = b->Cursor();
    for (tome::KeyValue kv = cur.First(); kv.key; kv = cur.Next()) {
      if (kv.value) {
        fn(*kv.key, *kv.value, nullptr, depth);
        continue;
      }
      const std::string childPath = path + "/" + Quote(*kv.key);
      tome::Bucket* child = b->Child(*kv.key);
      if (!child) continue;
      if (child->Root() != 0 && !seen_.insert(child->Root()).second)
        throw tome::ConsistencyFailure(childPath + ": its root page " +
                                       std::to_string(child->Root()) +
                                       " is used by another bucket (multiple references)");
      fn(*kv.key, std::string_view(), child, depth);
      Walk(child, childPath, depth + 1, fn);
    }
  }

 private:
  std::set<tome::pgid> seen_;
};

void CountBuckets(tome::Bucket* top, Counts& c) {
  BucketWalk walk(top);
  walk.Walk(top, "", 0,
            [&](std::string_view, std::string_view, tome::Bucket* child, std::size_t depth) {
              c.maxDepth = std::max<uint64_t>(c.maxDepth, depth + (child ? 1 : 0));
              if (!child) {
                ++c.keys;
                return;
              }
              ++c.buckets;
              if (child->Root() == 0) ++c.inlineBuckets;
            });
}

int Stat(tome::DB& db) {
  Counts c;
  uint64_t txid = 0, hwm = 0, rootPage = 0, freelistPage = 0;
  tome::Status s = db.View([&](tome::Tx& tx) -> tome::Status {
    txid = tx.ID();
    hwm = tx.meta().pgid;
    rootPage = tx.meta().root.root;
    freelistPage = tx.meta().freelist;
    CountBuckets(tx.Root(), c);
    return {};
  });
  if (!s) {
    std::cerr << "tome: " << s.error().message() << "\n";
    return kUsage;
  }
  std::cout << "page size:        " << db.PageSize() << "\n"
            << "txid:             " << txid << "\n"
            << "high-water mark:  " << hwm << " pages ("
            << hwm * static_cast<uint64_t>(db.PageSize()) << " bytes)\n"
            << "root page:        " << rootPage << "\n"
            << "free-list page:   " << freelistPage << "\n"
            << "free pages:       " << db.freelist().count() << "\n"
            << "buckets:          " << c.buckets << " (" << c.inlineBuckets << " inline)\n"
            << "keys:             " << c.keys << "\n"
            << "deepest nesting:  " << c.maxDepth << "\n";
  return 0;
}

const char* PageType(uint16_t flags) {
  if (flags & tome::branchPageFlag) return "branch";
  if (flags & tome::leafPageFlag) return "leaf";
  if (flags & tome::metaPageFlag) return "meta";
  if (flags & tome::freelistPageFlag) return "freelist";
  return "unknown";
}

// Reads page headers with plain reads, so a damaged header cannot lead anywhere.
int DumpPages(const std::string& path, tome::DB& db) {
  uint64_t hwm = 0;
  (void)db.View([&](tome::Tx& tx) -> tome::Status {
    hwm = tx.meta().pgid;
    return {};
  });
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    std::cerr << "tome: cannot read " << path << "\n";
    return kUsage;
  }
  const uint64_t ps = static_cast<uint64_t>(db.PageSize());
  std::printf("%-10s %-9s %7s %9s\n", "ID", "TYPE", "COUNT", "OVERFLOW");
  for (uint64_t id = 0; id < hwm;) {
    uint8_t h[16] = {};
    if (::pread(fd, h, sizeof h, static_cast<off_t>(id * ps)) != static_cast<ssize_t>(sizeof h)) {
      std::printf("%-10llu (past the end of the file)\n", static_cast<unsigned long long>(id));
      break;
    }
    uint64_t storedId = tome::load64(h);
    uint16_t flags = tome::load16(h + 8);
    uint32_t count = tome::load16(h + 10);
    uint32_t overflow = tome::load32(h + 12);
    bool free = db.freelist().freed(id);
    if (free || storedId != id) {
      std::printf("%-10llu %s\n", static_cast<unsigned long long>(id), free ? "free" : "(unused)");
      ++id;
      continue;
    }
    if (flags & tome::freelistPageFlag && count == 0xFFFF) {
      uint8_t n[8] = {};
      if (::pread(fd, n, sizeof n, static_cast<off_t>(id * ps + 16)) == 8)
        count = static_cast<uint32_t>(tome::load64(n));
    }
    std::printf("%-10llu %-9s %7u %9u\n", static_cast<unsigned long long>(id), PageType(flags),
                count, overflow);
    id += (flags & tome::metaPageFlag) ? 1 : uint64_t{overflow} + 1;
  }
  ::close(fd);
  return 0;
}

void DumpBuckets(tome::Bucket* top) {
  BucketWalk walk(top);
  walk.Walk(
      top, "", 0,
      [](std::string_view key, std::string_view value, tome::Bucket* child, std::size_t depth) {
        const std::string indent(2 * depth, ' ');
        if (!child) {
          std::cout << indent << Quote(key) << ": " << Quote(value) << "\n";
          return;
        }
        std::cout << indent << Quote(key) << " (bucket, ";
        if (child->Root() == 0)
          std::cout << "inline";
        else
          std::cout << "root " << child->Root();
        std::cout << ", sequence " << child->Sequence() << ")\n";
      });
}

int DumpBuckets(tome::DB& db) {
  tome::Status s = db.View([&](tome::Tx& tx) -> tome::Status {
    DumpBuckets(tx.Root());
    return {};
  });
  if (!s) {
    std::cerr << "tome: " << s.error().message() << "\n";
    return kUsage;
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "salvage") return tometool::Salvage(args[1], args[2]);
  if (args.size() == 2 && args[0] == "check") return Check(args[1]);
  if (args.size() == 2 && args[0] == "stat") {
    auto db = OpenReadOnly(args[1]);
    if (!db) {
      std::cerr << "tome: " << args[1] << ": " << db.error().message() << "\n";
      return kUsage;
    }
    return Stat(**db);
  }
  if (args.size() == 3 && args[0] == "dump" && (args[1] == "pages" || args[1] == "buckets")) {
    auto db = OpenReadOnly(args[2]);
    if (!db) {
      std::cerr << "tome: " << args[2] << ": " << db.error().message() << "\n";
      return kUsage;
    }
    return args[1] == "pages" ? DumpPages(args[2], **db) : DumpBuckets(**db);
  }
  std::cerr << kUsageText;
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: salvage's new file opened on the number of a closed standard
  // stream would receive the report written to that stream.
  if (!sys::TakeStandardDescriptors()) return kUsage;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsageText << "\n" << tometool::kSalvageHelp;
    return 0;
  }
  try {
    return Run(args);
  } catch (const tome::ConsistencyFailure& e) {
    std::cout.flush();
    std::cerr << "tome: damaged file: " << e.what() << "\n";
    return kUsage;
  }
}
