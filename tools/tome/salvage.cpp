#include "tools/tome/salvage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "netmender/tome/db.h"
#include "tools/tome/quote.h"
#include "tools/tome/scan.h"

namespace tometool {

const char* const kSalvageHelp =
    "tome salvage FILE NEW\n"
    "  Copies every record that can still be read from the page file FILE into the new page\n"
    "  file NEW (which must not exist; FILE is only read). Stop the program that uses FILE first.\n"
    "  The tree is read from the newest meta page that validates. Where a page of it cannot be\n"
    "  read (or the file is cut short, or no meta page validates), every page of the file is\n"
    "  scanned: a leaf, branch or overflow run whose header, elements, key order and bounds hold\n"
    "  is used in the place of the lost part whose key range it fits, whoever pointed at it.\n"
    "  Which copy of a record is kept:\n"
    "   1. the copy in the tree of the newest valid meta page; nothing else competes with it;\n"
    "   2. pages listed on that tree's free list hold freed, older copies: never used;\n"
    "   3. with no valid meta page, a meta page whose checksum fails but whose root page reads\n"
    "      names the tree (the highest txid first); with none, the tree and free-list page found\n"
    "      by the scan that together account for the most pages (on a tie, the higher root page\n"
    "      id; where the tied trees differ, their copies go to the side file, not the new file);\n"
    "   4. a page that the tree of an older meta page names, where another page found by the\n"
    "      scan holds the same keys, is the older version and gives way to it;\n"
    "   5. still two copies: the one on the page with the higher id is kept, and the report\n"
    "      says so.\n"
    "  A tree found by the scan goes to the lost part where an older tree had the most of its\n"
    "  keys, else whose bounds share the longest prefix with them, else the narrowest; never\n"
    "  to one whose keys begin unlike its own.\n"
    "  With the top-level tree lost, a tree of records found by the scan goes into the top-level\n"
    "  bucket of an older tree that held most of its keys, or else into \"libnetwork\", where\n"
    "  the Docker engine keeps its networks.\n"
    "  Every copy not kept (and every record found on pages that no tree names) is written with\n"
    "  its exact bytes to the text file NEW.others (bucket path, key, page, reason, value).\n"
    "  Status 0: everything reachable was kept; 1: something was left behind or a copy was\n"
    "  chosen (see the report); 2: FILE is not a page file, or NEW exists or cannot be written.\n";

namespace {

constexpr int kKept = 0;
constexpr int kPartial = 1;
constexpr int kRefused = 2;
constexpr std::size_t kMaxWalkDepth = 2 * tome::maxDepth;
constexpr std::uint64_t kProgressBytes = 4 << 20;
constexpr std::size_t kHistoryTrees = 32;  // older top-level trees read for names, at most
const std::string kDockerBucket = "libnetwork";

using Bound = std::optional<std::string_view>;

// Where a copy of a record was found: in the tree of the current meta, on a page found by the
// scan, on a page found by the scan that the tree of an older meta names too, or in a tree that
// could as well have been the current one (no meta page tells).
enum class Source { kTree = 0, kScan = 1, kScanOlder = 2, kRival = 3, kNone = 4 };

struct Copy {
  std::string_view value;
  pgid page = 0;
  Source source = Source::kTree;
};

// One bucket as recovered: every copy of every key, the buckets inside it, and what is kept.
struct Out {
  std::uint64_t sequence = 0;
  Source sequenceFrom = Source::kNone;
  std::map<std::string, std::vector<Copy>, std::less<>> copies;
  std::map<std::string, Copy, std::less<>> kept;
  std::map<std::string, std::unique_ptr<Out>, std::less<>> children;

  Out& Child(std::string_view name) {
    auto it = children.find(name);
    if (it == children.end())
      it = children.emplace(std::string(name), std::make_unique<Out>()).first;
    return *it->second;
  }
};

// A part of a bucket that could not be read: its key range (lo ≤ key < hi) and the page lost.
struct Hole {
  Out* bucket = nullptr;
  std::string path;
  bool top = false;
  std::optional<std::string> lo, hi;
  pgid page = 0;
  std::string why;
  std::vector<pgid> filledFrom;
};

// How one walk goes: which pages it claims, whether its copies are scan finds, whether it
// records the parts it could not read.
struct Walk {
  std::vector<char>* mark = nullptr;
  std::vector<pgid>* claimed = nullptr;  // every page marked, to undo a trial walk
  bool fromScan = false;
  bool recordHoles = true;
  bool rival = false;
};

std::string PathOf(const std::string& parent, std::string_view name) {
  return parent.empty() ? Quote(name) : parent + "/" + Quote(name);
}

std::string RangeText(const Hole& h) {
  std::string lo = h.lo ? "from " + Quote(*h.lo) : "from the first";
  std::string hi = h.hi ? " to before " + Quote(*h.hi) : " to the last";
  return (h.path.empty() ? std::string("the top-level bucket") : h.path) + ", keys " + lo + hi;
}

bool InRange(std::string_view key, Bound lo, Bound hi) {
  return (!lo || key >= *lo) && (!hi || key < *hi);
}

std::string IdList(const std::vector<pgid>& ids, std::size_t limit = 12) {
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i)
    out += (i ? ", " : "") + std::to_string(ids[i]);
  if (ids.size() > limit) out += ", ... (" + std::to_string(ids.size()) + " in all)";
  return out;
}

class Progress {
 public:
  Progress(std::uint64_t total, bool on) : total_(total), on_(on) {}
  void Step(std::uint64_t done) {
    if (!on_ || (done % 4096 != 0 && done != total_)) return;
    std::fprintf(stderr, "\rtome salvage: scanned %llu of %llu pages",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
    if (done == total_) std::fputc('\n', stderr);
  }

 private:
  std::uint64_t total_;
  bool on_;
};

class Salvager {
 public:
  Salvager(const PageFile& file, bool progress) : f_(file), progress_(progress) {}

  void Run();
  // Writes what is kept into the open write transaction; copies left out go to `side`.
  tome::Status Write(tome::Tx& tx);
  int Status() const;
  void PrintReport(std::ostream& out, const std::string& sideName) const;
  const std::vector<std::string>& Side() const { return side_; }

 private:
  void ChooseCurrent();
  void InferFromScan();
  void WalkPage(Out& b, const std::string& path, bool top, pgid id, Bound lo, Bound hi,
                const Walk& w, std::size_t depth);
  void Lost(Out& b, const std::string& path, bool top, Bound lo, Bound hi, pgid page,
            std::string why, const Walk& w);
  void Claim(pgid id, const Walk& w);
  std::size_t TrialWalk(pgid root, Out& scratch);
  void FillHoles();
  void Resolve(Out& b, const std::string& path);
  tome::Status WriteBucket(tome::Bucket& dst, const Out& src, const std::string& path);
  void SideLine(const std::string& path, std::string_view key, const Copy& c,
                const std::string& why);

  const PageFile& f_;
  bool progress_;
  std::vector<Page> pages_;
  std::vector<char> used_, stale_, older_, scratchMark_;
  MetaPage metas_[2];
  std::uint64_t limit_ = 0;  // pages at or past the high-water mark hold nothing
  std::optional<pgid> root_;
  std::uint64_t rootSequence_ = 0;
  std::optional<pgid> freelist_;
  std::string current_;         // where the tree was taken from
  bool currentChosen_ = false;  // ... by a choice, not by a valid meta
  std::string freelistNote_;
  Out top_;
  std::vector<Hole> holes_;
  Out history_;  // what older trees hold: those of the other meta pages and of freed pages
  std::map<std::string, const Out*> historyByPath_;
  std::vector<pgid> namedAfterOlder_;  // trees put into a bucket named after an older tree
  std::vector<pgid> rivals_;           // trees as likely to be the current one as the one taken
  std::vector<pgid> unplaced_;         // roots of page trees found by the scan that fit nowhere
  std::size_t unplacedRecords_ = 0;
  std::vector<std::string> conflicts_;
  std::vector<std::string> side_;
  std::size_t leftOut_ = 0;  // records that could not go into the new file
  std::size_t keptTree_ = 0, keptScan_ = 0, bucketsKept_ = 0;
};

void Salvager::Claim(pgid id, const Walk& w) {
  std::vector<char>& mark = *w.mark;
  const std::uint64_t end = std::min<std::uint64_t>(mark.size(), id + pages_[id].overflow + 1);
  for (pgid p = id; p < end; ++p) {
    mark[p] = 1;
    if (w.claimed) w.claimed->push_back(p);
  }
}

void Salvager::Lost(Out& b, const std::string& path, bool top, Bound lo, Bound hi, pgid page,
                    std::string why, const Walk& w) {
  if (!w.recordHoles) return;
  Hole h;
  h.bucket = &b;
  h.path = path;
  h.top = top;
  if (lo) h.lo = std::string(*lo);
  if (hi) h.hi = std::string(*hi);
  h.page = page;
  h.why = std::move(why);
  holes_.push_back(std::move(h));
}

void Salvager::WalkPage(Out& b, const std::string& path, bool top, pgid id, Bound lo, Bound hi,
                        const Walk& w, std::size_t depth) {
  auto lost = [&](std::string why) { Lost(b, path, top, lo, hi, id, std::move(why), w); };
  if (depth > kMaxWalkDepth) return lost("lies deeper than any tree the engine builds");
  if (id >= pages_.size()) return lost("lies past the end of the file");
  if (id >= limit_) return lost("lies past the high-water mark");
  const Page& p = pages_[id];
  if (!p.IsTree()) return lost(p.why);
  // A page found by the scan that names a page of the tree or a freed page is not a current
  // page itself; that part is simply not taken from it.
  if (w.fromScan && (used_[id] || stale_[id])) return;
  if ((*w.mark)[id]) return w.fromScan ? void() : lost("is named twice");
  if (p.kind == Kind::Leaf) {
    for (const Entry& e : p.entries)
      if (!InRange(e.key, lo, hi)) return lost("holds keys outside the range its parent gives it");
  } else {
    for (std::size_t i = 0; i < p.children.size(); ++i)
      if ((i > 0 && lo && p.children[i].key < *lo) || (hi && p.children[i].key >= *hi))
        return lost("holds keys outside the range its parent gives it");
  }
  Claim(id, w);
  if (p.kind == Kind::Branch) {
    for (std::size_t i = 0; i < p.children.size(); ++i) {
      Bound clo = i == 0 ? lo : Bound(p.children[i].key);
      Bound chi = i + 1 < p.children.size() ? Bound(p.children[i + 1].key) : hi;
      WalkPage(b, path, top, p.children[i].page, clo, chi, w, depth + 1);
    }
    return;
  }
  const Source src = w.rival       ? Source::kRival
                     : !w.fromScan ? Source::kTree
                                   : (older_[id] ? Source::kScanOlder : Source::kScan);
  for (const Entry& e : p.entries) {
    if (!e.IsBucket()) {
      b.copies[std::string(e.key)].push_back(Copy{e.value, id, src});
      continue;
    }
    Out& child = b.Child(e.key);
    if (src < child.sequenceFrom) {
      child.sequence = BucketSequence(e.value);
      child.sequenceFrom = src;
    }
    const std::string childPath = PathOf(path, e.key);
    if (const pgid root = BucketRoot(e.value); root != 0) {
      WalkPage(child, childPath, false, root, std::nullopt, std::nullopt, w, depth + 1);
    } else {
      for (const Entry& ie : InlineEntries(e.value))
        child.copies[std::string(ie.key)].push_back(Copy{ie.value, id, src});
    }
  }
  if (p.cut != 0) {
    Bound from = p.entries.empty() ? lo : Bound(p.entries.back().key);
    Lost(b, path, top, from, hi, id,
         std::to_string(p.cut) + " of its entries lie past the end of the file", w);
  }
}

// Walks the tree at `root` into `scratch` without keeping anything; returns the pages it spans.
std::size_t Salvager::TrialWalk(pgid root, Out& scratch) {
  std::vector<pgid> claimed;
  Walk w{&scratchMark_, &claimed, true, false};
  WalkPage(scratch, "", false, root, std::nullopt, std::nullopt, w, 0);
  for (pgid p : claimed) scratchMark_[p] = 0;
  return claimed.size();
}

void Salvager::ChooseCurrent() {
  std::vector<const MetaPage*> valid, plausible;
  for (const MetaPage& m : metas_) {
    if (m.valid) {
      valid.push_back(&m);
    } else if (m.present && m.meta.root.root < pages_.size() && pages_[m.meta.root.root].IsTree()) {
      plausible.push_back(&m);
    }
  }
  auto newer = [](const MetaPage* a, const MetaPage* b) {
    return a->meta.txid != b->meta.txid ? a->meta.txid > b->meta.txid : a->page < b->page;
  };
  std::sort(valid.begin(), valid.end(), newer);
  std::sort(plausible.begin(), plausible.end(), newer);
  const MetaPage* cur = nullptr;
  if (!valid.empty()) {
    cur = valid.front();
    current_ =
        "meta page " + std::to_string(cur->page) + " (txid " + std::to_string(cur->meta.txid) + ")";
    limit_ = cur->meta.pgid;
  } else if (!plausible.empty()) {
    cur = plausible.front();
    current_ = "meta page " + std::to_string(cur->page) + " (txid " +
               std::to_string(cur->meta.txid) + "), which does not validate (" + cur->why +
               ") but names a readable root page; no meta page validates";
    currentChosen_ = true;
    limit_ = pages_.size();
  }
  if (cur == nullptr) {
    limit_ = pages_.size();
    InferFromScan();
  } else {
    root_ = cur->meta.root.root;
    rootSequence_ = cur->meta.root.sequence;
    freelist_ = cur->meta.freelist;
  }
  // The trees of the other meta pages are older: where one of their pages competes with another
  // page found by the scan, it is the older version.
  for (const MetaPage& m : metas_) {
    if (&m == cur || !m.present || m.meta.root.root >= pages_.size() ||
        !pages_[m.meta.root.root].IsTree())
      continue;
    Walk w{&older_, nullptr, false, false};
    WalkPage(history_, "", true, m.meta.root.root, std::nullopt, std::nullopt, w, 0);
  }
  // So do the older top-level trees that freed pages still hold: which bucket a key was in
  // tells where a tree of records found by the scan belongs.
  std::vector<char> named(pages_.size(), 0);
  for (const Page& p : pages_) {
    for (const Child& c : p.children)
      if (c.page < named.size()) named[c.page] = 1;
    for (const Entry& e : p.entries)
      if (e.IsBucket() && BucketRoot(e.value) < named.size()) named[BucketRoot(e.value)] = 1;
  }
  std::size_t walked = 0;
  for (pgid id = 2; id < pages_.size() && walked < kHistoryTrees; ++id) {
    const Page& p = pages_[id];
    if (p.kind != Kind::Leaf || named[id] || p.entries.empty() ||
        !std::all_of(p.entries.begin(), p.entries.end(),
                     [](const Entry& e) { return e.IsBucket(); }))
      continue;
    ++walked;
    std::vector<pgid> claimed;
    Walk w{&scratchMark_, &claimed, false, false};
    WalkPage(history_, "", true, id, std::nullopt, std::nullopt, w, 0);
    for (pgid c : claimed) scratchMark_[c] = 0;
  }
  std::vector<std::pair<std::string, const Out*>> stack{{"", &history_}};
  while (!stack.empty()) {
    auto [path, b] = stack.back();
    stack.pop_back();
    historyByPath_[path] = b;
    for (const auto& [name, c] : b->children) stack.emplace_back(PathOf(path, name), c.get());
  }
}

// No meta page names a tree: take the page tree (of top-level buckets) and the free-list page
// that do not contradict each other and together account for the most pages.
void Salvager::InferFromScan() {
  std::vector<char> named(pages_.size(), 0);
  for (const Page& p : pages_) {
    for (const Child& c : p.children)
      if (c.page < named.size()) named[c.page] = 1;
    for (const Entry& e : p.entries)
      if (e.IsBucket() && BucketRoot(e.value) != 0 && BucketRoot(e.value) < named.size())
        named[BucketRoot(e.value)] = 1;
  }
  std::vector<pgid> lists;
  for (pgid id = 2; id < pages_.size(); ++id)
    if (pages_[id].kind == Kind::Freelist) lists.push_back(id);
  struct Candidate {
    pgid root;
    std::optional<pgid> list;
    std::size_t pages;  // of the tree and the free list together
  };
  std::vector<Candidate> found;
  for (pgid id = 2; id < pages_.size(); ++id) {
    if (!pages_[id].IsTree() || named[id]) continue;
    Out scratch;
    std::vector<pgid> claimed;
    Walk w{&scratchMark_, &claimed, true, false};
    WalkPage(scratch, "", true, id, std::nullopt, std::nullopt, w, 0);
    if (scratch.copies.empty() && !scratch.children.empty()) {
      Candidate c{id, std::nullopt, claimed.size()};
      for (pgid l : lists) {
        const Page& fl = pages_[l];
        bool fits = !scratchMark_[l];
        for (pgid f : fl.freeIds) fits = fits && !(f < scratchMark_.size() && scratchMark_[f]);
        const std::size_t total = claimed.size() + fl.overflow + 1 + fl.freeIds.size();
        if (fits && total > c.pages) {
          c.pages = total;
          c.list = l;
        }
      }
      found.push_back(c);
    }
    for (pgid p : claimed) scratchMark_[p] = 0;
  }
  if (found.empty()) {
    current_ = "none: no meta page names a tree and the scan found no page of top-level buckets";
    return;
  }
  // The most pages accounted for first; on a tie, the higher root page id.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.pages != b.pages ? a.pages > b.pages : a.root > b.root;
  });
  root_ = found.front().root;
  freelist_ = found.front().list;
  for (std::size_t i = 1; i < found.size() && found[i].pages == found.front().pages; ++i)
    rivals_.push_back(found[i].root);
  currentChosen_ = true;
  current_ = "page " + std::to_string(*root_) + ", found by the scan: no meta page could be read";
  current_ += freelist_ ? "; with the free-list page " + std::to_string(*freelist_) +
                              " it accounts for " + std::to_string(found.front().pages) + " of " +
                              std::to_string(pages_.size()) + " pages"
                        : "";
  if (!rivals_.empty())
    current_ += "; the trees at pages " + IdList(rivals_) +
                " account for as many, and nothing tells which is newer: where they differ, "
                "their copies are in the side file";
  if (found.size() > 1 + rivals_.size())
    current_ += "; " + std::to_string(found.size() - 1 - rivals_.size()) +
                " other, smaller tree(s) of top-level buckets were left out";
}

void Salvager::Run() {
  const std::uint64_t n = f_.Pages();
  Progress progress(n, progress_);
  pages_.reserve(n);
  for (pgid id = 0; id < n; ++id) {
    pages_.push_back(f_.Read(id));
    progress.Step(id + 1);
  }
  used_.assign(n, 0);
  stale_.assign(n, 0);
  older_.assign(n, 0);
  scratchMark_.assign(n, 0);
  for (pgid id = 0; id < std::min<std::uint64_t>(n, 2); ++id) used_[id] = 1;
  metas_[0] = f_.ReadMeta(0);
  metas_[1] = f_.ReadMeta(1);
  ChooseCurrent();

  if (freelist_) {
    const pgid fl = *freelist_;
    if (fl < n && pages_[fl].kind == Kind::Freelist) {
      for (pgid id : pages_[fl].freeIds)
        if (id < n) stale_[id] = 1;
      Walk w{&used_, nullptr, false, false};
      Claim(fl, w);
      freelistNote_ = "page " + std::to_string(fl) + ", " +
                      std::to_string(pages_[fl].freeIds.size()) +
                      " ids: copies on those pages are older and were left out";
    } else {
      freelistNote_ = "page " + std::to_string(fl) + " " +
                      (fl < n ? pages_[fl].why : std::string("lies past the end of the file")) +
                      "; the new file gets a fresh one";
    }
  }

  top_.sequence = rootSequence_;
  Walk w{&used_, nullptr, false, true};
  if (root_) {
    WalkPage(top_, "", true, *root_, std::nullopt, std::nullopt, w, 0);
  } else {
    Lost(top_, "", true, std::nullopt, std::nullopt, 0, "no tree could be found", w);
  }
  for (pgid r : rivals_) {
    std::vector<pgid> claimed;
    Walk rw{&scratchMark_, &claimed, false, false, true};
    WalkPage(top_, "", true, r, std::nullopt, std::nullopt, rw, 0);
    for (pgid c : claimed) scratchMark_[c] = 0;
  }
  FillHoles();
  Resolve(top_, "");
}

// Puts the page trees that the scan found and that no tree names into the lost parts whose key
// range they fit.
void Salvager::FillHoles() {
  const std::size_t n = pages_.size();
  auto available = [&](pgid id) {
    return id >= 2 && id < n && id < limit_ && pages_[id].IsTree() && !used_[id] && !stale_[id];
  };
  std::vector<char> named(n, 0);
  for (pgid id = 0; id < n; ++id) {
    if (!available(id)) continue;
    for (const Child& c : pages_[id].children)
      if (available(c.page)) named[c.page] = 1;
    for (const Entry& e : pages_[id].entries)
      if (e.IsBucket() && available(BucketRoot(e.value))) named[BucketRoot(e.value)] = 1;
  }
  struct Root {
    pgid page;
    std::vector<std::string> keys;  // its top-level keys and bucket names, ascending
    bool topLevel;
    bool placed = false;
    const std::string& first() const { return keys.front(); }
    const std::string& last() const { return keys.back(); }
  };
  std::vector<Root> roots;
  for (pgid id = 0; id < n; ++id) {
    if (!available(id) || named[id]) continue;
    Out scratch;
    TrialWalk(id, scratch);
    std::vector<std::string> keys;
    for (const auto& [k, v] : scratch.copies) keys.push_back(k);
    for (const auto& [k, v] : scratch.children) keys.push_back(k);
    if (keys.empty()) continue;
    std::sort(keys.begin(), keys.end());
    roots.push_back(Root{id, std::move(keys), scratch.copies.empty(), false});
  }
  // Each tree goes to the lost part whose range it fits and where it belongs best: in the
  // bucket where an older tree had the most of its keys, then the one whose bounds share the
  // longest prefix with its keys, then the narrowest range. Placing one can reveal further lost
  // parts, so the best fit of all goes first, and again.
  auto prefix = [](const std::string& a, const std::optional<std::string>& b) -> std::size_t {
    if (!b) return 0;
    std::size_t i = 0;
    while (i < a.size() && i < b->size() && a[i] == (*b)[i]) ++i;
    return i;
  };
  auto score = [&](const Hole& h, const Root& r) {
    std::size_t known = 0;
    if (auto it = historyByPath_.find(h.path); it != historyByPath_.end())
      for (const std::string& k : r.keys)
        known += it->second->copies.count(k) + it->second->children.count(k);
    const std::size_t shared = std::max(prefix(r.first(), h.lo), prefix(r.last(), h.hi));
    const int open = (h.lo ? 0 : 1) + (h.hi ? 0 : 1);
    return std::make_tuple(known, shared, -open);
  };
  // The keys of one bucket begin alike: a tree whose keys share nothing with the lost part's
  // bounds (or, for a bucket lost whole, with the keys already found for it) belongs elsewhere.
  auto Alike = [](const Hole& h, const Root& r, std::size_t known, std::size_t shared) {
    if (known != 0 || shared != 0) return true;
    if (h.lo || h.hi) return false;
    if (h.bucket->copies.empty() && h.bucket->children.empty()) return true;
    for (const auto& [k, cs] : h.bucket->copies)
      if (k[0] == r.first()[0]) return true;
    for (const auto& [k, c] : h.bucket->children)
      if (k[0] == r.first()[0]) return true;
    return false;
  };
  for (;;) {
    Root* pick = nullptr;
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, int> bestScore{};
    for (Root& r : roots) {
      if (r.placed || used_[r.page]) continue;
      for (std::size_t i = 0; i < holes_.size(); ++i) {
        const Hole& h = holes_[i];
        if ((h.top && !r.topLevel) || (h.lo && r.first() < *h.lo) || (h.hi && r.last() >= *h.hi))
          continue;
        const auto sc = score(h, r);
        if (!Alike(h, r, std::get<0>(sc), std::get<1>(sc))) continue;
        if (!best || sc > bestScore) {
          best = i;
          bestScore = sc;
          pick = &r;
        }
      }
    }
    if (!best) break;
    pick->placed = true;
    holes_[*best].filledFrom.push_back(pick->page);
    Out* bucket = holes_[*best].bucket;
    const std::string path = holes_[*best].path;
    const bool top = holes_[*best].top;
    const std::optional<std::string> lo = holes_[*best].lo, hi = holes_[*best].hi;
    Walk w{&used_, nullptr, true, true};
    WalkPage(*bucket, path, top, pick->page, lo ? Bound(*lo) : std::nullopt,
             hi ? Bound(*hi) : std::nullopt, w, 0);
  }
  // With the top-level tree lost, a tree of records cannot tell its bucket's name: it takes the
  // name of the top-level bucket of an older tree that holds the most of its keys.
  std::vector<Root*> bySize;
  for (Root& r : roots) bySize.push_back(&r);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const Root* a, const Root* b) { return a->keys.size() > b->keys.size(); });
  for (std::size_t i = 0; i < holes_.size(); ++i) {
    if (!holes_[i].top || holes_[i].lo || holes_[i].hi) continue;
    for (Root* rp : bySize) {
      Root& r = *rp;
      if (r.placed || used_[r.page] || r.topLevel) continue;
      const std::string* name = nullptr;
      std::size_t most = 0;
      for (const auto& [bucketName, b] : history_.children) {
        std::size_t shared = 0;
        for (const std::string& k : r.keys) shared += b->copies.count(k);
        if (shared > most) {
          most = shared;
          name = &bucketName;
        }
      }
      // With no older tree either: the bucket where the Docker engine keeps its networks, for
      // keys that begin as the ones already put there do (another bucket's keys stay out).
      if (name == nullptr && history_.children.empty()) {
        auto there = top_.children.find(kDockerBucket);
        bool alike = there == top_.children.end() || there->second->copies.empty();
        if (!alike)
          for (const auto& [k, cs] : there->second->copies) alike = alike || k[0] == r.first()[0];
        if (alike) name = &kDockerBucket;
      }
      if (name == nullptr) continue;
      r.placed = true;
      holes_[i].filledFrom.push_back(r.page);
      Out& child = top_.Child(*name);
      if (child.sequenceFrom == Source::kNone) {
        auto known = history_.children.find(*name);
        child.sequence = known == history_.children.end() ? 0 : known->second->sequence;
        child.sequenceFrom = Source::kScanOlder;
      }
      Walk w{&used_, nullptr, true, true};
      WalkPage(child, Quote(*name), false, r.page, std::nullopt, std::nullopt, w, 1);
      namedAfterOlder_.push_back(r.page);
    }
  }
  for (const Root& r : roots) {
    if (r.placed || used_[r.page]) continue;
    unplaced_.push_back(r.page);
    Out scratch;
    TrialWalk(r.page, scratch);
    std::vector<std::pair<std::string, const Out*>> stack{{"(bucket unknown)", &scratch}};
    while (!stack.empty()) {
      auto [path, b] = stack.back();
      stack.pop_back();
      for (const auto& [k, cs] : b->copies) {
        for (const Copy& c : cs) SideLine(path, k, c, "on pages that no tree names");
        ++unplacedRecords_;
      }
      for (const auto& [k, c] : b->children) stack.emplace_back(PathOf(path, k), c.get());
    }
  }
}

void Salvager::SideLine(const std::string& path, std::string_view key, const Copy& c,
                        const std::string& why) {
  side_.push_back((path.empty() ? std::string("(top level)") : path) + " " + Quote(key, 0) +
                  " page " + std::to_string(c.page) + " (" + why + "): " + Quote(c.value, 0));
}

// Chooses the copy of each key to keep (see the help text for the rule).
void Salvager::Resolve(Out& b, const std::string& path) {
  // Each page's key span among the scan finds of this bucket, to see which older pages are
  // replaced by newer ones.
  std::map<pgid, std::pair<std::string_view, std::string_view>> span;
  std::map<pgid, Source> source;
  for (const auto& [k, cs] : b.copies) {
    for (const Copy& c : cs) {
      if (c.source == Source::kTree) continue;
      auto [it, fresh] = span.try_emplace(c.page, k, k);
      if (!fresh) it->second.second = k;
      source[c.page] = c.source;
    }
  }
  std::map<pgid, pgid> replacedBy;
  for (const auto& [older, os] : span) {
    if (source[older] != Source::kScanOlder) continue;
    for (const auto& [newer, ns] : span)
      if (source[newer] == Source::kScan && ns.first <= os.second && os.first <= ns.second) {
        replacedBy[older] = newer;
        break;
      }
  }
  for (auto& [key, cs] : b.copies) {
    std::vector<Copy> live;
    for (const Copy& c : cs) {
      if (auto it = replacedBy.find(c.page); it != replacedBy.end()) {
        SideLine(path, key, c,
                 "an older tree names this page; page " + std::to_string(it->second) +
                     " holds the same keys");
      } else {
        live.push_back(c);
      }
    }
    if (live.empty()) continue;
    // A copy that only a rival tree holds is not kept: the tree taken as current lacks the key.
    if (std::all_of(live.begin(), live.end(),
                    [](const Copy& c) { return c.source == Source::kRival; })) {
      for (const Copy& c : live)
        SideLine(path, key, c, "only in the tree at another root, not in the one taken");
      conflicts_.push_back(PathOf(path, key) +
                           ": only in a tree not taken as current; left out, in the side file");
      continue;
    }
    Source best = Source::kNone;
    for (const Copy& c : live) best = std::min(best, c.source);
    const Copy* keep = nullptr;
    bool differ = false;
    for (const Copy& c : live) {
      if (c.source != best) continue;
      if (keep && c.value != keep->value) differ = true;
      if (!keep || c.page > keep->page) keep = &c;
    }
    std::string why =
        differ ? "no page tells which copy is newer; kept the one on the page "
                 "with the highest id, " +
                     std::to_string(keep->page)
               : "kept the copy on page " + std::to_string(keep->page) +
                     (best == Source::kTree
                          ? ", in the tree taken as current"
                          : (best == Source::kScan ? ", which no older tree names" : ""));
    std::size_t others = 0;
    for (const Copy& c : live) {
      if (c.value == keep->value) continue;
      ++others;
      SideLine(path, key, c, "a competing copy; " + why);
    }
    if (others != 0)
      conflicts_.push_back(PathOf(path, key) + ": " + why + "; " + std::to_string(others) +
                           " other(s) in the side file");
    b.kept.emplace(key, *keep);
  }
  for (auto& [name, child] : b.children) Resolve(*child, PathOf(path, name));
}

tome::Status Salvager::WriteBucket(tome::Bucket& dst, const Out& src, const std::string& path) {
  if (tome::Status s = dst.SetSequence(src.sequence); !s) return s;
  for (const auto& [key, c] : src.kept) {
    if (src.children.count(key) != 0) {
      SideLine(path, key, c, "a bucket of the same name was kept");
      ++leftOut_;
      continue;
    }
    if (tome::Status s = dst.Put(key, c.value); !s) {
      SideLine(path, key, c, "cannot be stored: " + s.error().message());
      ++leftOut_;
      continue;
    }
    ++(c.source == Source::kTree ? keptTree_ : keptScan_);
  }
  for (const auto& [name, child] : src.children) {
    if (child->sequenceFrom == Source::kRival) continue;  // only a tree not taken has it
    auto made = dst.CreateBucket(name);
    if (!made) return tome::Fail("bucket " + PathOf(path, name) + ": " + made.error().message());
    ++bucketsKept_;
    if (tome::Status s = WriteBucket(**made, *child, PathOf(path, name)); !s) return s;
  }
  return {};
}

tome::Status Salvager::Write(tome::Tx& tx) {
  if (tome::Status s = tx.Root()->SetSequence(top_.sequence); !s) return s;
  for (const auto& [key, c] : top_.kept) {
    SideLine("", key, c, "a plain value among the top-level buckets, where the format keeps none");
    ++leftOut_;
  }
  for (const auto& [name, child] : top_.children) {
    if (child->sequenceFrom == Source::kRival) continue;
    auto made = tx.CreateBucket(name);
    if (!made) return tome::Fail("bucket " + Quote(name) + ": " + made.error().message());
    ++bucketsKept_;
    if (tome::Status s = WriteBucket(**made, *child, Quote(name)); !s) return s;
  }
  return {};
}

int Salvager::Status() const {
  // Records on pages that no tree names are older versions when nothing of the tree was lost.
  const bool partial = currentChosen_ || !holes_.empty() || !conflicts_.empty() ||
                       (unplacedRecords_ != 0 && !holes_.empty()) || leftOut_ != 0 || !root_;
  return partial ? kPartial : kKept;
}

void Salvager::PrintReport(std::ostream& out, const std::string& sideName) const {
  out << "tree: " << current_ << "\n";
  if (!freelistNote_.empty()) out << "free list: " << freelistNote_ << "\n";
  std::vector<pgid> unreadable;
  for (const Hole& h : holes_) {
    unreadable.push_back(h.page);
    out << "unreadable: page " << h.page << " " << h.why << ": " << RangeText(h) << "; ";
    if (h.filledFrom.empty())
      out << "nothing found to take its place\n";
    else
      out << "in its place the pages found by the scan at " << IdList(h.filledFrom) << "\n";
  }
  std::sort(unreadable.begin(), unreadable.end());
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  if (!unreadable.empty()) out << "unreadable pages: " << IdList(unreadable, 1000) << "\n";
  if (!conflicts_.empty()) {
    out << "competing copies: " << conflicts_.size() << " key(s)\n";
    for (std::size_t i = 0; i < conflicts_.size() && i < 20; ++i)
      out << "  " << conflicts_[i] << "\n";
    if (conflicts_.size() > 20) out << "  ... (" << conflicts_.size() - 20 << " more)\n";
  }
  if (!namedAfterOlder_.empty())
    out << "named: the trees at pages " << IdList(namedAfterOlder_)
        << " went into the top-level bucket of an older tree that holds most of their keys\n";
  if (!unplaced_.empty() && !holes_.empty())
    out << "left out: " << unplacedRecords_ << " record(s) on pages that no tree names and that "
        << "fit no lost part (trees at pages " << IdList(unplaced_) << ")\n";
  else if (!unplaced_.empty())
    out << "older versions: " << unplacedRecords_ << " record(s) on pages that no tree names "
        << "(trees at pages " << IdList(unplaced_) << "); the tree is whole, so they are not "
        << "current\n";
  if (leftOut_ != 0) out << "left out: " << leftOut_ << " record(s) the new file cannot hold\n";
  out << "kept: " << keptTree_ + keptScan_ << " record(s) in " << bucketsKept_ << " bucket(s) ("
      << keptTree_ << " from the tree, " << keptScan_ << " found by the page scan)\n";
  if (!side_.empty())
    out << "side file: " << sideName << " (" << side_.size() << " copies not kept)\n";
  out << (Status() == kKept ? "status 0: everything reachable was kept\n"
                            : "status 1: something was left behind or a copy was chosen (above)\n");
}

// A file created under a temporary name beside its final path; removed unless Publish()ed.
class TempFile {
 public:
  explicit TempFile(const std::string& final) : final_(final) {
    const std::size_t slash = final.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : final.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final : final.substr(slash + 1);
    dir_ = dir;
    std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + "." + base + ".tmp-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    ::close(fd);
    path_ = buf.data();
  }
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }

  // Gives the file its final name, unless something has taken that name meanwhile.
  bool Publish(std::string& why) {
    if (::link(path_.c_str(), final_.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    ::unlink(path_.c_str());
    path_.clear();
    const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }

 private:
  std::string final_, dir_, path_, error_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool ReadAll(int fd, std::vector<std::uint8_t>& out, std::string& why) {
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    out.insert(out.end(), buf, buf + got);
  }
}

int Refuse(const std::string& what) {
  std::cout.flush();
  std::cerr << "tome salvage: " << what << "\n";
  return kRefused;
}

}  // namespace

int Salvage(const std::string& input, const std::string& output) {
  const std::string sideName = output + kSideSuffix;
  if (output.empty()) return Refuse("the new file needs a name");
  if (Exists(output)) return Refuse(output + ": already exists; give the name of a new file");
  if (Exists(sideName)) return Refuse(sideName + ": already exists; give the name of a new file");
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refuse(input + ": " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::string why;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refuse(input + ": not a regular file");
  }
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return Refuse(input + ": in use by another process; stop it (the Docker engine) first");
  }
  const bool read = ReadAll(fd, bytes, why);
  ::close(fd);
  if (!read) return Refuse(input + ": " + why);
  const bool progress = ::isatty(STDERR_FILENO) == 1 && bytes.size() > kProgressBytes;
  PageFile file(std::move(bytes));
  if (!file.Usable())
    return Refuse(input + ": not a page file (no meta page and no page of the format)");

  TempFile tmp(output);
  if (!tmp.Ok()) return Refuse(output + ": cannot be written: " + tmp.Error());

  Salvager s(file, progress);
  s.Run();
  {
    auto db = tome::Open(tmp.Path(), 0600);
    if (!db) return Refuse(output + ": cannot be written: " + db.error().message());
    tome::Status st2 = (*db)->Update([&](tome::Tx& tx) { return s.Write(tx); });
    if (!st2) return Refuse(output + ": cannot be written: " + st2.error().message());
    if (tome::Status c = (*db)->Close(); !c)
      return Refuse(output + ": cannot be written: " + c.error().message());
  }
  std::optional<TempFile> side;
  if (!s.Side().empty()) {
    side.emplace(sideName);
    if (!side->Ok()) return Refuse(sideName + ": cannot be written: " + side->Error());
    std::FILE* f = std::fopen(side->Path().c_str(), "w");
    bool ok = f != nullptr;
    if (ok) {
      std::fputs(
          "# tome salvage: copies not put into the new file, one a line: bucket path, key, "
          "page, reason, value (bytes outside printable ASCII as \\xHH)\n",
          f);
      for (const std::string& line : s.Side()) ok = ok && std::fprintf(f, "%s\n", line.c_str()) > 0;
      ok = std::fflush(f) == 0 && ok && ::fsync(::fileno(f)) == 0;
      ok = std::fclose(f) == 0 && ok;
    }
    if (!ok) return Refuse(sideName + ": cannot be written: " + std::strerror(errno));
  }
  if (!tmp.Publish(why)) return Refuse(output + ": " + why);
  if (side && !side->Publish(why)) return Refuse(sideName + ": " + why);
  std::cout << "tome salvage: " << input << " -> " << output << "\n";
  s.PrintReport(std::cout, sideName);
  return s.Status();
}

}  // namespace tometool
