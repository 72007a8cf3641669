// findTrees, walkPage and walkTrees: which trees the file holds and what they hold.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/text/text.h"
#include "netmender/tome/db.h"
#include "tools/tome/salvage_run.h"

namespace tometool {
namespace {

// The walk counts a nested bucket's root one level below the leaf that names it, so one depth
// runs through the trees of every bucket on the way down; the engine bounds a tree's levels and
// the nesting of buckets each by maxDepth. Salvage follows damaged trees as far as their pages
// read, and takes a descent as a cycle or damage only past the two bounds together.
constexpr std::size_t kMaxWalkDepth = 2 * tome::maxDepth;
constexpr std::size_t kHistoryTrees = 32;  // older top-level trees read for names, at most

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

bool inRange(std::string_view key, Bound lo, Bound hi) {
  return (!lo || key >= *lo) && (!hi || key < *hi);
}

std::string metaName(const MetaPage& m) {
  return "meta page " + std::to_string(m.page) + " (txid " + std::to_string(m.meta.txid) + ")";
}

void claim(Walker& r, pgid id, const Walk& w) {
  std::vector<char>& mark = *w.mark;
  const std::uint64_t end = std::min<std::uint64_t>(mark.size(), id + r.pages[id].overflow + 1);
  for (pgid p = id; p < end; ++p) {
    mark[p] = 1;
    if (w.claimed) w.claimed->push_back(p);
  }
}

void recordHole(Walker& r, RecoveredBucket& b, const std::string& path, bool top, Bound lo,
                Bound hi, pgid page, std::string why, const Walk& w, std::size_t cut = 0) {
  if (!w.recordHoles) return;
  Hole h;
  h.bucket = &b;
  h.path = path;
  h.top = top;
  if (lo) h.lo = std::string(*lo);
  if (hi) h.hi = std::string(*hi);
  h.page = page;
  h.why = std::move(why);
  h.cut = cut;
  r.findings->holes.push_back(std::move(h));
}

// The walk of the tree taken as current, which records the parts it cannot read.
bool isCurrentWalk(const Walk& w) {
  return w.recordHoles && !w.scanFind && w.source == Source::kTree;
}

bool keysWithin(const Page& p, Bound lo, Bound hi) {
  const bool branch = p.kind == Kind::Branch;
  const std::size_t n = branch ? p.children.size() : p.entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = branch ? p.children[i].key : p.entries[i].key;
    if (tome::keyBelowRange(key, i, branch, lo) || tome::keyPastRange(key, hi)) return false;
  }
  return true;
}

// Whether a page other than `page` of an older tree holds `key` in the bucket at `path`.
bool olderHolds(const Walker& r, const std::string& path, std::string_view key, pgid page) {
  auto it = r.historyByPath.find(path);
  if (it == r.historyByPath.end()) return false;
  auto copies = it->second->copies.find(key);
  if (copies == it->second->copies.end()) return false;
  return std::any_of(copies->second.begin(), copies->second.end(),
                     [&](const Copy& c) { return c.page != page; });
}

// A leaf's first key and its parent's key for it are written equal. Where they differ, one of
// them is damaged: when another page holds the parent's key and none holds the leaf's, the
// leaf's key is the damaged one, and its record is set aside (the older copy of the parent's
// key stands in, see fillFromOlder); otherwise the leaf's records keep their place, named.
// Returns the number of leading entries the walk skips (0 or 1).
std::size_t judgeFirstKey(Walker& r, RecoveredBucket& b, const std::string& path, bool top, pgid id,
                          Bound hi, const Parent* parent) {
  const Page& p = r.pages[id];
  if (parent == nullptr || !parent->key || p.entries.empty() ||
      p.entries.front().key == *parent->key)
    return 0;
  const Entry& first = p.entries.front();
  const std::string at =
      "page " + std::to_string(id) + ": its first key " + text::QuoteBytes(first.key, kShownBytes) +
      " differs from its parent's key for it, " + text::QuoteBytes(*parent->key, kShownBytes);
  if (first.isBucket() || !olderHolds(r, path, *parent->key, id) ||
      olderHolds(r, path, first.key, id)) {
    r.findings->suspect.push_back(
        at + "; no other page tells which is damaged, so its records were kept");
    return 0;
  }
  r.findings->suspect.push_back(
      at +
      "; an older page holds the parent's key and none holds the leaf's, so "
      "the leaf's key is taken as damaged: its record is in the side file");
  r.side->Add(path, first.key, Copy{first.value, id, Source::kTree},
              "a damaged key: its page's parent names the page " +
                  text::QuoteBytes(*parent->key, kShownBytes));
  Hole h;
  h.bucket = &b;
  h.path = path;
  h.top = top;
  h.lo = std::string(*parent->key);
  if (p.entries.size() > 1) {
    h.hi = std::string(p.entries[1].key);
  } else if (hi) {
    h.hi = std::string(*hi);
  }
  h.page = id;
  h.why = "holds a damaged first key";
  r.findings->holes.push_back(std::move(h));
  return 1;
}

void readPages(const Context& context, FoundTrees& found) {
  const std::uint64_t n = context.file.Pages();
  Progress progress(n, context.progress);
  found.pages.reserve(n);
  for (pgid id = 0; id < n; ++id) {
    found.pages.push_back(context.file.Read(id));
    progress.Step(id + 1);
  }
  found.parents.assign(n, {});
  for (pgid id = 0; id < n; ++id) {
    const Page& p = found.pages[id];
    if (!p.Trusted()) continue;
    for (const Child& c : p.children)
      if (c.child < n) found.parents[c.child].push_back(id);
    for (const Entry& e : p.entries) {
      if (!e.isBucket()) continue;
      const pgid root = tome::decodeBucketValue(e.value)->header.root;  // the scan judged it
      if (root != 0 && root < n) found.parents[root].push_back(id);
    }
  }
  found.accounting.limit = n;
  found.accounting.freed.assign(n, 0);
  found.history.pages.assign(n, 0);
  found.claimed.assign(n, 0);
  for (pgid id = 0; id < std::min<std::uint64_t>(n, 2); ++id) found.claimed[id] = 1;
}

// A meta that fails its checksum still tells its age when its txid follows the other meta's
// (commits alternate between the two pages, one txid apart).
bool txidFollows(const MetaPage& m, const MetaPage& other) {
  if (!m.present || !other.present || m.meta.txid % 2 != m.page) return false;
  return m.meta.txid == other.meta.txid + 1 || other.meta.txid == m.meta.txid + 1;
}

// When the checksum matches once the txid is the one the alternation gives, the txid was the
// damaged field: the meta is mended to it. Returns whether it was.
bool mendTxid(MetaPage& m, const MetaPage& other) {
  if (!m.present || !other.valid || m.meta.checksum == 0) return false;
  for (const tome::txid txid : {other.meta.txid + 1, other.meta.txid - 1}) {
    tome::Meta mended = m.meta;
    mended.txid = txid;
    if (txid % 2 != m.page || mended.sum64() != m.meta.checksum) continue;
    m.meta.txid = txid;
    return true;
  }
  return false;
}

// Whether the tree at `root` reads as a tree of buckets, as the top level always is (an empty
// top level included); a page of records is not the root of the file's tree.
bool holdsBuckets(Walker& r, pgid root) {
  if (root >= r.pages.size() || !r.pages[root].IsTree()) return false;
  RecoveredBucket scratch;
  trialWalk(r, scratch, root, {.top = true});
  return scratch.copies.empty();
}

void judgeMetas(const Context& context, FoundTrees& found) {
  Walker walker(found, found.claimed, nullptr, nullptr);
  for (pgid m = 0; m < 2; ++m) found.metas[m].read = context.file.ReadMeta(m);
  for (pgid m = 0; m < 2; ++m) {
    MetaTree& t = found.metas[m];
    const tome::txid stored = t.Txid();
    const bool mended = !t.read.valid && mendTxid(t.read, found.metas[1 - m].read);
    const tome::Meta& meta = t.read.meta;
    t.rootReads = t.read.present && holdsBuckets(walker, meta.root.root);
    t.txidTrusted = t.read.valid || mended || txidFollows(t.read, found.metas[1 - m].read);
    if (t.read.valid) continue;
    std::string note = "meta page " + std::to_string(m) + " ";
    if (!t.read.present) {
      note += t.read.why;
    } else {
      note += "(txid " + std::to_string(meta.txid) + ") does not validate (" + t.read.why + ")";
      if (mended)
        note += "; its txid field says " + std::to_string(stored) +
                ", but the checksum matches txid " + std::to_string(meta.txid);
      note += t.rootReads ? "; its tree's root page " + std::to_string(meta.root.root) + " reads"
                          : "; its root page " + std::to_string(meta.root.root) +
                                " does not read as a tree of buckets";
      if (!t.txidTrusted)
        note += "; its txid does not follow the other meta's, so its age is unknown";
    }
    found.metaNotes.push_back(std::move(note));
  }
}

std::vector<const MetaTree*> newestFirst(const FoundTrees& found, bool (*keep)(const MetaTree&)) {
  std::vector<const MetaTree*> out;
  for (const MetaTree& t : found.metas)
    if (keep(t)) out.push_back(&t);
  std::sort(out.begin(), out.end(), [](const MetaTree* a, const MetaTree* b) {
    return a->Txid() != b->Txid() ? a->Txid() > b->Txid() : a->read.page < b->read.page;
  });
  return out;
}

bool isTrusted(const MetaTree& t) {
  return t.read.present && t.txidTrusted;
}

// The free list and high-water mark of the newest commit: pages that neither they nor a tree
// account for are orphaned. A meta that fails its checksum gives its free list, not its mark.
// Returns whether a meta gave them.
bool takeAccounting(FoundTrees& found) {
  Accounting& acc = found.accounting;
  acc.limit = found.pages.size();
  auto trusted = newestFirst(found, isTrusted);
  if (trusted.empty()) return false;
  const MetaTree& newest = *trusted.front();
  if (newest.read.valid)
    acc.limit = std::min<std::uint64_t>(newest.read.meta.pgid, found.pages.size());
  acc.freelist = newest.read.meta.freelist;
  return true;
}

void inferFromScan(FoundTrees& found);

// The newest commit's tree is taken, even when its meta fails its checksum or its root page
// does not read (the scan then finds what it can of it): an older tree never stands in for it.
// Returns the meta page that names it (none: the scan found it).
const MetaTree* chooseCurrent(FoundTrees& found) {
  auto trusted = newestFirst(found, isTrusted);
  auto readable = newestFirst(found, [](const MetaTree& t) { return t.rootReads; });
  const MetaTree* cur =
      !trusted.empty() ? trusted.front() : (!readable.empty() ? readable.front() : nullptr);
  if (cur == nullptr) {
    inferFromScan(found);
    return nullptr;
  }
  TakenTree& taken = found.taken;
  taken.root = cur->Root();
  taken.sequence = cur->read.meta.root.sequence;
  taken.metaPage = cur->read.page;
  taken.description = metaName(cur->read);
  if (!cur->read.valid) {
    taken.chosen = true;
    taken.description += ", which does not validate (" + cur->read.why + ")";
    taken.description += cur->txidTrusted ? " but names the newest commit"
                                          : "; no meta page tells the newest commit";
  }
  for (const MetaTree& t : found.metas)
    if (&t != cur && t.rootReads && !t.txidTrusted && t.Root() != *taken.root)
      taken.rivals.push_back(t.Root());
  if (!taken.rivals.empty())
    taken.description += "; the tree at page " + idList(taken.rivals) +
                         " has a meta whose age is unknown: where it differs, its copies are in "
                         "the side file";
  return cur;
}

// No meta page names a tree: take the page tree (of top-level buckets) and the free-list page
// that do not contradict each other and together account for the most pages.
void inferFromScan(FoundTrees& found) {
  const std::size_t n = found.pages.size();
  Walker walker(found, found.claimed, nullptr, nullptr);
  std::vector<pgid> lists;
  for (pgid id = 2; id < n; ++id)
    if (found.pages[id].kind == Kind::Freelist) lists.push_back(id);
  struct Candidate {
    pgid root;
    std::optional<pgid> list;
    std::size_t pages;  // of the tree and the free list together
  };
  std::vector<Candidate> candidates;
  for (pgid id = 2; id < n; ++id) {
    if (!found.pages[id].Trusted() || !found.parents[id].empty()) continue;
    RecoveredBucket scratch;
    std::vector<pgid> claimed =
        trialWalk(walker, scratch, id, {.source = Source::kScan, .scanFind = true, .top = true});
    std::sort(claimed.begin(), claimed.end());
    auto inTree = [&](pgid p) { return std::binary_search(claimed.begin(), claimed.end(), p); };
    if (scratch.copies.empty() && !scratch.children.empty()) {
      Candidate c{id, std::nullopt, claimed.size()};
      for (pgid l : lists) {
        const Page& fl = found.pages[l];
        bool fits = !inTree(l);
        for (pgid f : fl.freeIds) fits = fits && !inTree(f);
        const std::size_t total = claimed.size() + fl.overflow + 1 + fl.freeIds.size();
        if (fits && total > c.pages) {
          c.pages = total;
          c.list = l;
        }
      }
      candidates.push_back(c);
    }
  }
  if (candidates.empty()) {
    found.taken.description =
        "none: no meta page names a tree and the scan found no page of top-level buckets";
    return;
  }
  // The most pages accounted for first; on a tie, the higher root page id.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.pages != b.pages ? a.pages > b.pages : a.root > b.root;
  });
  // No meta gave the accounting, so the free-list page is the one that fits the tree.
  const Candidate& best = candidates.front();
  TakenTree& taken = found.taken;
  taken.root = best.root;
  found.accounting.freelist = best.list;
  for (std::size_t i = 1; i < candidates.size() && candidates[i].pages == best.pages; ++i)
    taken.rivals.push_back(candidates[i].root);
  taken.chosen = true;
  taken.description =
      "page " + std::to_string(best.root) + ", found by the scan: no meta page could be read";
  taken.description += best.list ? "; with the free-list page " + std::to_string(*best.list) +
                                       " it accounts for " + std::to_string(best.pages) + " of " +
                                       std::to_string(n) + " pages"
                                 : "";
  if (!taken.rivals.empty())
    taken.description += "; the trees at pages " + idList(taken.rivals) +
                         " account for as many, and nothing tells which is newer: where they "
                         "differ, their copies are in the side file";
  if (candidates.size() > 1 + taken.rivals.size())
    taken.description += "; " + std::to_string(candidates.size() - 1 - taken.rivals.size()) +
                         " other, smaller tree(s) of top-level buckets were left out";
}

// The trees of the other meta pages are older: where one of their pages competes with another
// page found by the scan, it is the older version. So do the older top-level trees that freed
// pages still hold: which bucket a key was in tells where a tree found by the scan belongs.
void readHistory(FoundTrees& found, const MetaTree* cur) {
  History& history = found.history;
  Walker walker(found, found.claimed, nullptr, nullptr);
  for (const MetaTree& t : found.metas) {
    if (&t == cur || !t.rootReads) continue;
    Walk w{.mark = &history.pages, .source = Source::kOlderMeta};
    walkPage(walker, *history.tree, "", true, t.Root(), std::nullopt, std::nullopt, w, 0);
  }
  std::size_t walked = 0;
  for (pgid id = 2; id < found.pages.size() && walked < kHistoryTrees; ++id) {
    const Page& p = found.pages[id];
    if (cur != nullptr && id == cur->Root()) continue;  // the newest tree itself
    if (p.kind != Kind::Leaf || p.headerId || !found.parents[id].empty() || p.entries.empty() ||
        !std::all_of(p.entries.begin(), p.entries.end(),
                     [](const Entry& e) { return e.isBucket(); }))
      continue;
    ++walked;
    trialWalk(walker, *history.tree, id, {.source = Source::kOlderPage, .top = true});
  }
  std::vector<std::pair<std::string, const RecoveredBucket*>> stack{{"", history.tree.get()}};
  while (!stack.empty()) {
    auto [path, b] = stack.back();
    stack.pop_back();
    history.byPath[path] = b;
    for (const auto& [name, c] : b->children) stack.emplace_back(pathOf(path, name), c.get());
  }
}

// Marks the pages the free list lists as freed and claims its own; `fromMeta`: the newest
// commit's meta named it, so pages outside it and every tree are orphaned.
void markFreelist(FoundTrees& found, bool fromMeta) {
  Accounting& acc = found.accounting;
  if (!acc.freelist) return;
  const pgid fl = *acc.freelist;
  const std::uint64_t n = found.pages.size();
  const bool reads = fl < n && found.pages[fl].kind == Kind::Freelist;
  acc.accounted = fromMeta && reads;
  if (reads) {
    for (pgid id : found.pages[fl].freeIds)
      if (id < n) acc.freed[id] = 1;
    Walker walker(found, found.claimed, nullptr, nullptr);
    claim(walker, fl, Walk{.mark = &found.claimed});
    acc.note = "page " + std::to_string(fl) + ", " +
               std::to_string(found.pages[fl].freeIds.size()) +
               " ids: copies on those pages are older and were left out";
  } else {
    acc.freelistLost = true;
    acc.note = "page " + std::to_string(fl) + " " +
               (fl < n ? found.pages[fl].why : std::string("lies past the end of the file")) +
               "; the new file gets a fresh one";
  }
}

}  // namespace

RecoveredBucket& RecoveredBucket::Child(std::string_view name) {
  auto it = children.find(name);
  if (it == children.end())
    it = children.emplace(std::string(name), std::make_unique<RecoveredBucket>()).first;
  return *it->second;
}

const RecoveredBucket* RecoveredBucket::Find(std::string_view name) const {
  auto it = children.find(name);
  return it == children.end() ? nullptr : it->second.get();
}

std::string pathOf(const std::string& parent, std::string_view name) {
  return parent.empty() ? text::QuoteBytes(name, kShownBytes)
                        : parent + "/" + text::QuoteBytes(name, kShownBytes);
}

std::string idList(const std::vector<pgid>& ids, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < limit; ++i)
    out += (i ? ", " : "") + std::to_string(ids[i]);
  if (ids.size() > limit) out += ", ... (" + std::to_string(ids.size()) + " in all)";
  return out;
}

void SideFile::Add(const std::string& path, std::string_view key, const Copy& c,
                   const std::string& why) {
  lines_.push_back((path.empty() ? std::string("(top level)") : path) + " " +
                   text::QuoteBytes(key) + " page " + std::to_string(c.page) + " (" + why +
                   "): " + text::QuoteBytes(c.value));
}

Walker::Walker(const FoundTrees& found, std::vector<char>& claims, Recovered* into,
               SideFile* sideFile)
    : pages(found.pages),
      limit(found.accounting.limit),
      stale(found.accounting.freed),
      older(found.history.pages),
      historyByPath(found.history.byPath),
      used(claims),
      scratchMark(found.pages.size(), 0),
      findings(into),
      side(sideFile) {}

FoundTrees findTrees(const Context& context) {
  FoundTrees found;
  readPages(context, found);
  judgeMetas(context, found);
  const bool fromMeta = takeAccounting(found);
  const MetaTree* cur = chooseCurrent(found);
  markFreelist(found, fromMeta);
  readHistory(found, cur);
  return found;
}

void walkPage(Walker& r, RecoveredBucket& b, const std::string& path, bool top, pgid id, Bound lo,
              Bound hi, const Walk& w, std::size_t depth, const Parent* parent) {
  auto lost = [&](std::string why) { recordHole(r, b, path, top, lo, hi, id, std::move(why), w); };
  if (depth > kMaxWalkDepth) return lost("lies deeper than any tree the engine builds");
  if (id >= r.pages.size()) return lost("lies past the end of the file");
  if (id >= r.limit) return lost("lies past the high-water mark");
  const Page& p = r.pages[id];
  if (!p.IsTree()) return lost(p.why);
  // A page found by the scan that names a page of the tree or a freed page is not a current
  // page itself; that part is simply not taken from it. Nor is a page that names another.
  if (w.scanFind && (r.used[id] || r.stale[id] || p.headerId)) return;
  if ((*w.mark)[id]) return w.scanFind ? void() : lost("is named twice");
  // The newest tree names a page that the same commit lists as free: the pointer is damaged and
  // reaches an older page, whose copies are older ones; the newest lie elsewhere, if anywhere.
  const bool current = isCurrentWalk(w);
  if (current && r.stale[id]) {
    lost("is listed as free by the same commit: an older page, reached by a damaged pointer");
    std::vector<Hole>& holes = r.findings->holes;
    if (!holes.empty() && holes.back().page == id) holes.back().olderPages.push_back(id);
    return;
  }
  const bool inPlace = keysWithin(p, lo, hi);
  if (!inPlace) {
    // Keys in order that leave the range the parent gives but stay within the parent's own: the
    // separator above is damaged, not the page, which keeps its place.
    if (!current || parent == nullptr || !keysWithin(p, parent->lo, parent->hi))
      return lost("holds keys outside the range its parent gives it");
    r.findings->suspect.push_back(
        "page " + std::to_string(id) +
        ": its keys leave the range its parent gives it, but not its parent's "
        "own: a damaged key in the parent; its records were kept in place");
  }
  if (p.headerId && w.recordHoles) r.findings->headerIdRepairs.push_back(id);
  claim(r, id, w);
  if (p.kind == Kind::Branch) {
    for (std::size_t i = 0; i < p.children.size(); ++i) {
      const tome::KeyRange range = tome::childKeyRange(p.children, i, lo, hi);
      const Parent named{p.children[i].key, lo, hi};
      walkPage(r, b, path, top, p.children[i].child, range.lo, range.hi, w, depth + 1, &named);
    }
    return;
  }
  const std::size_t skip = current ? judgeFirstKey(r, b, path, top, id, hi, parent) : 0;
  const Source src = w.scanFind && r.older[id] ? Source::kScanOlder : w.source;
  for (std::size_t i = skip; i < p.entries.size(); ++i) {
    const Entry& e = p.entries[i];
    if (!e.isBucket()) {
      Copy copy{e.value, id, src};
      copy.outOfPlace = !inPlace && !inRange(e.key, lo, hi);
      b.copies[std::string(e.key)].push_back(copy);
      continue;
    }
    RecoveredBucket& child = b.Child(e.key);
    const tome::BucketValue bucket = *tome::decodeBucketValue(e.value);  // the scan judged it
    if (src < child.sequenceFrom) {
      child.sequence = bucket.header.sequence;
      child.sequenceFrom = src;
    }
    const std::string childPath = pathOf(path, e.key);
    if (!bucket.isInline()) {
      walkPage(r, child, childPath, false, bucket.header.root, std::nullopt, std::nullopt, w,
               depth + 1);
    } else {
      for (const Entry& ie : bucket.inlineEntries)
        child.copies[std::string(ie.key)].push_back(Copy{ie.value, id, src});
    }
  }
  if (p.cut != 0) {
    Bound from = p.entries.empty() ? lo : Bound(p.entries.back().key);
    recordHole(r, b, path, top, from, hi, id,
               std::to_string(p.cut) + " of its entries lie past the end of the file", w, p.cut);
  }
}

std::vector<pgid> trialWalk(Walker& r, RecoveredBucket& into, pgid root, const Trial& how) {
  std::vector<pgid> claimed;
  Walk w{
      .mark = &r.scratchMark, .claimed = &claimed, .source = how.source, .scanFind = how.scanFind};
  walkPage(r, into, "", how.top, root, std::nullopt, std::nullopt, w, 0);
  for (pgid p : claimed) r.scratchMark[p] = 0;
  return claimed;
}

Recovered walkTrees(const FoundTrees& found, SideFile& side) {
  Recovered out;
  out.used = found.claimed;
  RecoveredBucket& top = *out.top;
  const TakenTree& taken = found.taken;
  top.sequence = taken.sequence;
  Walker r(found, out.used, &out, &side);
  Walk w{.mark = &out.used, .source = Source::kTree, .recordHoles = true};
  if (taken.root && taken.metaPage && !found.metas[*taken.metaPage].rootReads &&
      *taken.root < found.pages.size() && found.pages[*taken.root].IsTree()) {
    recordHole(r, top, "", true, std::nullopt, std::nullopt, *taken.root,
               "holds records, not the buckets of the top level", w);
  } else if (taken.root) {
    walkPage(r, top, "", true, *taken.root, std::nullopt, std::nullopt, w, 0);
  } else {
    recordHole(r, top, "", true, std::nullopt, std::nullopt, 0, "no tree could be found", w);
  }
  for (pgid root : taken.rivals) trialWalk(r, top, root, {.source = Source::kRival, .top = true});
  // Where a meta page is damaged, nothing says the other commit is only the one before: the
  // trees are compared, and where they differ the report says which copy was kept.
  if (found.metaNotes.empty() || !taken.metaPage) return out;
  for (const MetaTree& t : found.metas) {
    if (t.read.page == *taken.metaPage || !t.rootReads || !t.txidTrusted || t.Root() == taken.root)
      continue;
    out.compared.push_back(t.Root());
    trialWalk(r, top, t.Root(), {.top = true});
  }
  return out;
}

}  // namespace tometool
