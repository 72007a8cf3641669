#include "tools/tome/listings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd/fd.h"
#include "common/text/text.h"
#include "netmender/tome/page_decode.h"
#include "tools/tome/open.h"

namespace tometool {

const char* const kStatHelp =
    "tome stat FILE\n"
    "  The page size, transaction id, high-water mark, root and free-list pages and free pages\n"
    "  of the current meta page, then the buckets, inline buckets, keys and deepest nesting of\n"
    "  its tree. On a damaged tree the counts stop at the damaged page (they say \"at least\"),\n"
    "  status 2; `tome check FILE` names every problem.\n";

const char* const kDumpHelp =
    "tome dump pages FILE\n"
    "  One line per page or run of pages below the high-water mark: id, type, element count,\n"
    "  continuation pages; \"free\" for a page on the free list, \"(unused)\" for one that\n"
    "  nothing names, and \"(tree page that does not read: ...)\" for one the tree names whose\n"
    "  header or elements are damaged.\n"
    "tome dump buckets FILE\n"
    "  Every bucket, key and value of the current tree, indented by nesting; bytes outside\n"
    "  printable ASCII as \\xHH, long values cut after 64 bytes with their length.\n";

namespace {

// Listings cut keys and values after this many bytes, noting their whole length.
constexpr std::size_t kShownBytes = 64;

std::string quote(std::string_view s) {
  return text::QuoteBytes(s, kShownBytes);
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
  // Stops at the first damage, which it returns.
  template <class Fn>
  tome::Status Walk(tome::Bucket* b, const std::string& path, std::size_t depth, Fn&& fn) {
    if (tome::pastMaxDepth(depth))
      return tome::Fail(tome::Damaged(path + ": buckets nest too deeply"));
    tome::Cursor cur = b->Cursor();
    for (tome::KeyValue kv = cur.First(); kv.key; kv = cur.Next()) {
      if (kv.value) {
        fn(*kv.key, *kv.value, nullptr, depth);
        continue;
      }
      const std::string childPath = path + "/" + quote(*kv.key);
      auto child = b->Child(*kv.key);
      if (!child) return tome::Fail(child.error());
      if (*child == nullptr) continue;
      if ((*child)->Root() != 0 && !seen_.insert((*child)->Root()).second)
        return tome::Fail(tome::Damaged(childPath + ": its root page " +
                                        std::to_string((*child)->Root()) +
                                        " is used by another bucket (multiple references)"));
      fn(*kv.key, std::string_view(), *child, depth);
      if (tome::Status s = Walk(*child, childPath, depth + 1, fn); !s) return s;
    }
    return cur.Err();
  }

 private:
  std::set<tome::pgid> seen_;
};

tome::Status countBuckets(tome::Bucket* top, Counts& c) {
  BucketWalk walk(top);
  return walk.Walk(top, "", 0,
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

// Says why `command` could not read `path` and returns kCannotRun.
int failed(const char* command, const std::string& path, const tome::Error& e) {
  if (e.IsDamage()) return SayDamaged(command, path, e.message());
  std::cerr << "tome " << command << ": " << path << ": " << e.message() << "\n";
  return kCannotRun;
}

// What the current meta page `m` says, which needs no walk of the tree.
void printMeta(tome::DB& db, const tome::Meta& m) {
  std::cout << "page size:        " << db.PageSize() << "\n"
            << "txid:             " << m.txid << "\n"
            << "high-water mark:  " << m.pgid << " pages ("
            << m.pgid * static_cast<uint64_t>(db.PageSize()) << " bytes)\n"
            << "root page:        " << m.root.root << "\n"
            << "free-list page:   " << m.freelist << "\n";
  if (db.freelistDamage().empty()) {
    std::cout << "free pages:       " << db.freelist().count() << "\n";
  } else {
    std::cout << "free pages:       unreadable: " << db.freelistDamage() << "\n";
  }
}

void printCounts(const Counts& c, const char* atLeast) {
  std::cout << "buckets:          " << atLeast << c.buckets << " (" << c.inlineBuckets
            << " inline)\n"
            << "keys:             " << atLeast << c.keys << "\n"
            << "deepest nesting:  " << atLeast << c.maxDepth << "\n";
}

const char* pageType(uint16_t flags) {
  if (flags & tome::branchPageFlag) return "branch";
  if (flags & tome::leafPageFlag) return "leaf";
  if (flags & tome::metaPageFlag) return "meta";
  if (flags & tome::freelistPageFlag) return "freelist";
  return "unknown";
}

// A page the current tree names, with how deep: its level in its bucket's tree (the root is level
// 1) and the nesting of its bucket (the top-level bucket is 0).
struct TreePageAt {
  tome::pgid id = 0;
  std::size_t level = 1;
  std::size_t nesting = 0;
};

// The pages that a page names as the current tree reads it (branch children, nested buckets'
// roots), or why the page does not read as a tree page.
tl::expected<std::vector<TreePageAt>, std::string> treePageChildren(const tome::DB& db,
                                                                    const TreePageAt& at,
                                                                    tome::pgid hwm) {
  if (tome::pastMaxDepth(at.level))
    return tl::unexpected("tree deeper than " + std::to_string(tome::maxDepth) + " levels");
  if (tome::pastMaxDepth(at.nesting))
    return tl::unexpected("bucket nested deeper than " + std::to_string(tome::maxDepth) +
                          " levels");
  auto p = db.pageAt(at.id, hwm);
  if (!p) return tl::unexpected(p.error().message());
  if (p->id() != at.id) return tl::unexpected("its header names page " + std::to_string(p->id()));
  auto page = tome::decodeTreePage(tome::PageBytes{p->data, p->len, p->len}, at.id);
  if (!page) return tl::unexpected(page.error().what);
  std::vector<TreePageAt> children;
  for (const tome::BranchEntry& c : page->children)
    children.push_back({c.child, at.level + 1, at.nesting});
  for (const tome::LeafEntry& e : page->entries) {
    if (!e.isBucket()) continue;
    if (auto bucket = tome::decodeBucketValue(e.value); bucket && !bucket->isInline())
      children.push_back({bucket->header.root, 1, at.nesting + 1});
  }
  return children;
}

// The pages that the current tree names (its root, branch children, nested buckets' roots) and
// that do not read as tree pages, with why: as the read path, a page deeper than any tree or
// bucket the engine builds does not read either. Bounded: each page is visited once.
std::map<tome::pgid, std::string> unreadableTreePages(tome::DB& db, const tome::Meta& m) {
  std::map<tome::pgid, std::string> bad;
  std::set<tome::pgid> seen;
  std::vector<TreePageAt> todo{{m.root.root, 1, 0}};
  while (!todo.empty()) {
    const TreePageAt at = todo.back();
    todo.pop_back();
    if (!seen.insert(at.id).second) continue;
    auto children = treePageChildren(db, at, m.pgid);
    if (!children) {
      bad[at.id] = children.error();
      continue;
    }
    todo.insert(todo.end(), children->begin(), children->end());
  }
  return bad;
}

tome::Status dumpBuckets(tome::Bucket* top) {
  BucketWalk walk(top);
  return walk.Walk(
      top, "", 0,
      [](std::string_view key, std::string_view value, tome::Bucket* child, std::size_t depth) {
        const std::string indent(2 * depth, ' ');
        if (!child) {
          std::cout << indent << quote(key) << ": " << quote(value) << "\n";
          return;
        }
        std::cout << indent << quote(key) << " (bucket, ";
        if (child->Root() == 0)
          std::cout << "inline";
        else
          std::cout << "root " << child->Root();
        std::cout << ", sequence " << child->Sequence() << ")\n";
      });
}

}  // namespace

int Stat(const std::string& path, tome::DB& db) {
  auto m = db.CurrentMeta();
  if (!m) return failed("stat", path, m.error());
  printMeta(db, *m);
  Counts c;
  tome::Status s = db.View([&](tome::Tx& tx) { return countBuckets(tx.Root(), c); });
  if (s) {
    printCounts(c, "");
    return 0;
  }
  if (s.error().IsDamage()) printCounts(c, "at least ");
  return failed("stat", path, s.error());
}

// Reads page headers with plain reads, so a damaged header cannot lead anywhere, and takes their
// fields through the page layout's readers.
int DumpPages(const std::string& path, tome::DB& db) {
  auto m = db.CurrentMeta();
  if (!m) return failed("dump", path, m.error());
  const uint64_t hwm = m->pgid;
  const std::map<tome::pgid, std::string> unreadable = unreadableTreePages(db, *m);
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) {
    std::cerr << "tome dump: " << path << ": cannot be read\n";
    return kCannotRun;
  }
  const uint64_t ps = static_cast<uint64_t>(db.PageSize());
  std::printf("%-10s %-9s %7s %9s\n", "ID", "TYPE", "COUNT", "OVERFLOW");
  for (uint64_t id = 0; id < hwm;) {
    // The header, and a free list's count slot when its count needs one.
    uint8_t h[tome::pageHeaderSize + 8] = {};
    const auto at = static_cast<off_t>(id * ps);
    if (::pread(fd.Get(), h, tome::pageHeaderSize, at) !=
        static_cast<ssize_t>(tome::pageHeaderSize)) {
      std::printf("%-10llu (past the end of the file)\n", tome::ull(id));
      break;
    }
    const uint16_t flags = tome::pageFlags(h);
    const uint32_t overflow = tome::pageOverflow(h);
    bool free = db.freelist().freed(id);
    auto bad = unreadable.find(id);
    if (bad != unreadable.end() && !free) {
      std::printf("%-10llu (tree page that does not read: %s)\n", tome::ull(id),
                  bad->second.c_str());
      ++id;
      continue;
    }
    if (free || tome::pageId(h) != id) {
      std::printf("%-10llu %s\n", tome::ull(id), free ? "free" : "(unused)");
      ++id;
      continue;
    }
    uint64_t count = tome::pageCount(h);
    const std::size_t slot = tome::freelistIdsOffset(h) - tome::pageHeaderSize;
    if ((flags & tome::freelistPageFlag) && slot > 0 &&
        ::pread(fd.Get(), h + tome::pageHeaderSize, slot, at + off_t{tome::pageHeaderSize}) ==
            static_cast<ssize_t>(slot))
      count = tome::freelistIdCount(h);
    std::printf("%-10llu %-9s %7u %9u\n", tome::ull(id), pageType(flags),
                static_cast<uint32_t>(count), overflow);
    id += (flags & tome::metaPageFlag) ? 1 : uint64_t{overflow} + 1;
  }
  return 0;
}

int DumpBuckets(const std::string& path, tome::DB& db) {
  tome::Status s = db.View([&](tome::Tx& tx) { return dumpBuckets(tx.Root()); });
  if (s) return 0;
  return failed("dump", path, s.error());
}

}  // namespace tometool
