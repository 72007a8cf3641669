// tome: maintenance of page files. Opens the file read-only (shared lock) and
//   check FILE           runs the full consistency check; prints each problem, status 1 if any
//                        (a file that does not open as a page file is such a problem)
//   stat FILE            page size, txid, high-water mark, free pages, bucket and key counts
//   dump pages FILE      one line per page or run: id, type, element count, continuation pages
//   dump buckets FILE    every bucket, key and value as an indented tree
//   salvage FILE NEW     copies every entry that can still be read into the new file NEW;
//                        names what it had to leave behind, status 1 if anything
// Status 2 for a command-line error, a file that cannot be opened, or a damaged page met while
// walking the tree.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "netmender/tome/db.h"

namespace {

constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: tome check FILE\n"
    "       tome stat FILE\n"
    "       tome dump pages FILE\n"
    "       tome dump buckets FILE\n"
    "       tome salvage FILE NEW\n";

// Printable bytes as they are, others as \xHH; long texts are cut with their length noted.
std::string Quote(std::string_view s, size_t limit = 64) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  out += '"';
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

tl::expected<std::unique_ptr<tome::DB>, tome::Error> OpenReadOnly(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return tome::Fail(path + ": no such file");
  tome::Options opts;
  opts.ReadOnly = true;
  opts.Timeout = std::chrono::seconds(1);
  return tome::Open(path, 0644, opts);
}

int Report(const std::vector<std::string>& problems) {
  for (const std::string& p : problems) std::cout << p << "\n";
  if (problems.empty()) {
    std::cout << "OK\n";
    return 0;
  }
  std::cout << problems.size() << " problem" << (problems.size() == 1 ? "" : "s") << " found\n";
  return 1;
}

// A file that cannot be opened as a page file, or whose check stops at a damaged page, is a
// problem found like any other.
int Check(const std::string& path) {
  tl::expected<std::unique_ptr<tome::DB>, tome::Error> db;
  try {
    db = OpenReadOnly(path);  // reading the free list may already meet a damaged page
  } catch (const tome::ConsistencyFailure& e) {
    return Report({e.what()});
  }
  if (!db) {
    if (db.error() == tome::ErrTimeout || ::access(path.c_str(), R_OK) != 0) {
      std::cerr << "tome: " << path << ": " << db.error().message() << "\n";
      return kUsage;
    }
    return Report({db.error().message()});
  }
  try {
    return Report((*db)->Check());
  } catch (const tome::ConsistencyFailure& e) {
    return Report({e.what()});
  }
}

struct Counts {
  uint64_t buckets = 0;
  uint64_t inlineBuckets = 0;
  uint64_t keys = 0;
  uint64_t maxDepth = 0;
};

void CountBucket(tome::Bucket* b, uint64_t depth, Counts& c) {
  c.maxDepth = std::max(c.maxDepth, depth);
  tome::Cursor cur = b->Cursor();
  for (tome::KeyValue kv = cur.First(); kv.key; kv = cur.Next()) {
    if (kv.value) {
      ++c.keys;
      continue;
    }
    tome::Bucket* child = b->Child(*kv.key);
    if (!child) continue;
    ++c.buckets;
    if (child->Root() == 0) ++c.inlineBuckets;
    CountBucket(child, depth + 1, c);
  }
}

int Stat(tome::DB& db) {
  Counts c;
  uint64_t txid = 0, hwm = 0, rootPage = 0, freelistPage = 0;
  tome::Status s = db.View([&](tome::Tx& tx) -> tome::Status {
    txid = tx.ID();
    hwm = tx.meta().pgid;
    rootPage = tx.meta().root.root;
    freelistPage = tx.meta().freelist;
    CountBucket(tx.Root(), 0, c);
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

void DumpBucket(tome::Bucket* b, size_t depth) {
  std::string indent(2 * depth, ' ');
  tome::Cursor cur = b->Cursor();
  for (tome::KeyValue kv = cur.First(); kv.key; kv = cur.Next()) {
    if (kv.value) {
      std::cout << indent << Quote(*kv.key) << ": " << Quote(*kv.value) << "\n";
      continue;
    }
    tome::Bucket* child = b->Child(*kv.key);
    if (!child) continue;
    std::cout << indent << Quote(*kv.key) << " (bucket, ";
    if (child->Root() == 0)
      std::cout << "inline";
    else
      std::cout << "root " << child->Root();
    std::cout << ", sequence " << child->Sequence() << ")\n";
    DumpBucket(child, depth + 1);
  }
}

int DumpBuckets(tome::DB& db) {
  tome::Status s = db.View([&](tome::Tx& tx) -> tome::Status {
    DumpBucket(tx.Root(), 0);
    return {};
  });
  if (!s) {
    std::cerr << "tome: " << s.error().message() << "\n";
    return kUsage;
  }
  return 0;
}

// Copies what can be read of one bucket; a damaged page ends the copy of that bucket (the
// entries before it are kept) but not of its siblings.
struct Salvager {
  uint64_t copied = 0;
  std::vector<std::string> lost;

  void Copy(tome::Bucket* from, tome::Bucket* to, const std::string& path) {
    (void)to->SetSequence(from->Sequence());
    tome::Cursor c = from->Cursor();
    std::string at;
    try {
      for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next()) {
        at = std::string(*kv.key);
        if (kv.value) {
          if (tome::Status s = to->Put(*kv.key, *kv.value); !s) {
            lost.push_back(path + "/" + Quote(at) + ": " + s.error().message());
          } else {
            ++copied;
          }
          continue;
        }
        CopyChild(from, to, at, path);
      }
    } catch (const tome::ConsistencyFailure& e) {
      lost.push_back(path + (at.empty() ? "" : " after " + Quote(at)) + ": " + e.what());
    }
  }

  void CopyChild(tome::Bucket* from, tome::Bucket* to, const std::string& name,
                 const std::string& path) {
    std::string childPath = path + "/" + Quote(name);
    try {
      tome::Bucket* child = from->Child(name);
      auto made = to->CreateBucketIfNotExists(name);
      if (!child || !made) {
        lost.push_back(childPath + ": " + (made ? "unreadable bucket" : made.error().message()));
        return;
      }
      Copy(child, *made, childPath);
    } catch (const tome::ConsistencyFailure& e) {
      lost.push_back(childPath + ": " + e.what());
    }
  }
};

int Salvage(const std::string& from, const std::string& to) {
  if (::access(to.c_str(), F_OK) == 0) {
    std::cerr << "tome: " << to << ": already exists\n";
    return kUsage;
  }
  auto src = OpenReadOnly(from);
  if (!src) {
    std::cerr << "tome: " << from << ": " << src.error().message() << "\n";
    return kUsage;
  }
  auto dst = tome::Open(to, 0644);
  if (!dst) {
    std::cerr << "tome: " << to << ": " << dst.error().message() << "\n";
    return kUsage;
  }
  Salvager s;
  tome::Status st = (*src)->View([&](tome::Tx& in) -> tome::Status {
    return (*dst)->Update([&](tome::Tx& out) -> tome::Status {
      tome::Bucket* top = in.Root();
      (void)out.Root()->SetSequence(top->Sequence());
      tome::Cursor c = top->Cursor();
      std::string at;
      try {
        for (tome::KeyValue kv = c.First(); kv.key; kv = c.Next()) {
          at = std::string(*kv.key);
          if (kv.value) {
            s.lost.push_back(Quote(at) + ": a plain value among the top-level buckets");
            continue;
          }
          s.CopyChild(top, out.Root(), at, "");
        }
      } catch (const tome::ConsistencyFailure& e) {
        s.lost.push_back(std::string("top level") + (at.empty() ? "" : " after " + Quote(at)) +
                         ": " + e.what());
      }
      return {};
    });
  });
  if (!st) {
    std::cerr << "tome: " << st.error().message() << "\n";
    return kUsage;
  }
  for (const std::string& l : s.lost) std::cout << "lost: " << l << "\n";
  std::cout << s.copied << " entries copied to " << to << "\n";
  return s.lost.empty() ? 0 : 1;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "salvage") return Salvage(args[1], args[2]);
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
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsageText;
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
