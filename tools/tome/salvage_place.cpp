// placeFinds: page trees that the scan found and that no tree names go where they belong.
#include <algorithm>
#include <tuple>

#include "common/text/text.h"
#include "tools/tome/salvage_adapter.h"
#include "tools/tome/salvage_run.h"

namespace tometool {
namespace {

struct Root {
  pgid page;
  std::vector<std::string> keys;  // its top-level keys and bucket names, ascending
  bool topLevel;                  // it holds only buckets
  bool placed = false;
  const std::string& first() const { return keys.front(); }
  const std::string& last() const { return keys.back(); }
};

Walk scanWalk(Walker& r) {
  return Walk{.mark = &r.used, .source = Source::kScan, .scanFind = true};
}

// The trees that pages found by the scan form: pages in use (not free, not kept) that no other
// such page names.
std::vector<Root> findRoots(const FoundTrees& found, Walker& r) {
  const std::size_t n = r.pages.size();
  auto available = [&](pgid id) {
    return id >= 2 && id < n && id < r.limit && r.pages[id].Trusted() && !r.used[id] &&
           !r.stale[id];
  };
  std::vector<Root> roots;
  for (pgid id = 0; id < n; ++id) {
    if (!available(id) ||
        std::any_of(found.parents[id].begin(), found.parents[id].end(), available))
      continue;
    RecoveredBucket scratch;
    trialWalk(r, scratch, id, {.source = Source::kScan, .scanFind = true});
    std::vector<std::string> keys;
    for (const auto& [k, v] : scratch.copies) keys.push_back(k);
    for (const auto& [k, v] : scratch.children) keys.push_back(k);
    if (keys.empty()) continue;
    std::sort(keys.begin(), keys.end());
    roots.push_back(Root{id, std::move(keys), scratch.copies.empty(), false});
  }
  return roots;
}

std::size_t sharedPrefix(const std::string& a, const std::optional<std::string>& b) {
  if (!b) return 0;
  std::size_t i = 0;
  while (i < a.size() && i < b->size() && a[i] == (*b)[i]) ++i;
  return i;
}

using Score = std::tuple<std::size_t, std::size_t, int>;

// How well a tree fits a lost part: the keys an older tree had there, then the bounds' shared
// prefix with its keys, then the narrowest range.
Score fit(const Walker& r, const Hole& h, const Root& root) {
  std::size_t known = 0;
  if (auto it = r.historyByPath.find(h.path); it != r.historyByPath.end())
    for (const std::string& k : root.keys)
      known += it->second->copies.count(k) + it->second->children.count(k);
  const std::size_t shared =
      std::max(sharedPrefix(root.first(), h.lo), sharedPrefix(root.last(), h.hi));
  const int open = (h.lo ? 0 : 1) + (h.hi ? 0 : 1);
  return {known, shared, -open};
}

// The keys of one bucket begin alike: a tree whose keys share nothing with the lost part's
// bounds (or, for a bucket lost whole, with the keys already found for it) belongs elsewhere.
bool alike(const Hole& h, const Root& root, const Score& score) {
  if (std::get<0>(score) != 0 || std::get<1>(score) != 0) return true;
  if (h.lo || h.hi) return false;
  if (h.bucket->copies.empty() && h.bucket->children.empty()) return true;
  for (const auto& [k, cs] : h.bucket->copies)
    if (k[0] == root.first()[0]) return true;
  for (const auto& [k, c] : h.bucket->children)
    if (k[0] == root.first()[0]) return true;
  return false;
}

bool fits(const Hole& h, const Root& root) {
  return !(h.top && !root.topLevel) && !(h.lo && root.first() < *h.lo) &&
         !(h.hi && root.last() >= *h.hi);
}

// Placing one tree can reveal further lost parts, so the best fit of all goes first, and again.
void fillHoles(Walker& r, Recovered& recovered, std::vector<Root>& roots) {
  for (;;) {
    Root* pick = nullptr;
    std::optional<std::size_t> best;
    Score bestScore{};
    for (Root& root : roots) {
      if (root.placed || r.used[root.page]) continue;
      for (std::size_t i = 0; i < recovered.holes.size(); ++i) {
        const Hole& h = recovered.holes[i];
        if (!fits(h, root)) continue;
        const Score sc = fit(r, h, root);
        if (!alike(h, root, sc)) continue;
        if (!best || sc > bestScore) {
          best = i;
          bestScore = sc;
          pick = &root;
        }
      }
    }
    if (!best) return;
    pick->placed = true;
    recovered.holes[*best].filledFrom.push_back(pick->page);
    const Hole h = recovered.holes[*best];
    Walk w = scanWalk(r);
    w.recordHoles = true;
    walkPage(r, *h.bucket, h.path, h.top, pick->page, h.lo ? Bound(*h.lo) : std::nullopt,
             h.hi ? Bound(*h.hi) : std::nullopt, w, 0);
  }
}

// With the top-level tree lost, a tree of records cannot tell its bucket's name: it takes the
// name of the top-level bucket of an older tree that holds the most of its keys, or else the
// store's own bucket, for keys that begin as the ones already put there do.
void nameBuckets(Walker& r, const RecoveredBucket& history, Recovered& recovered,
                 std::vector<Root>& roots, const StoreAdapter& adapter, Placement& out) {
  const std::optional<std::string> fallback = adapter.DefaultBucket();
  std::vector<Root*> bySize;
  for (Root& root : roots) bySize.push_back(&root);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const Root* a, const Root* b) { return a->keys.size() > b->keys.size(); });
  std::vector<Hole>& holes = recovered.holes;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    if (!holes[i].top || holes[i].lo || holes[i].hi) continue;
    for (Root* rp : bySize) {
      Root& root = *rp;
      if (root.placed || r.used[root.page] || root.topLevel) continue;
      const std::string* name = nullptr;
      std::size_t most = 0;
      for (const auto& [bucketName, b] : history.children) {
        std::size_t shared = 0;
        for (const std::string& k : root.keys) shared += b->copies.count(k);
        if (shared > most) {
          most = shared;
          name = &bucketName;
        }
      }
      if (name == nullptr && history.children.empty() && fallback) {
        const RecoveredBucket* there = recovered.top->Find(*fallback);
        bool alike = there == nullptr || there->copies.empty();
        if (!alike)
          for (const auto& [k, cs] : there->copies) alike = alike || k[0] == root.first()[0];
        if (alike) name = &*fallback;
      }
      if (name == nullptr) continue;
      root.placed = true;
      holes[i].filledFrom.push_back(root.page);
      RecoveredBucket& child = recovered.top->Child(*name);
      if (child.sequenceFrom == Source::kNone) {
        const RecoveredBucket* known = history.Find(*name);
        child.sequence = known == nullptr ? 0 : known->sequence;
        child.sequenceFrom = Source::kScanOlder;
      }
      Walk w = scanWalk(r);
      w.recordHoles = true;
      walkPage(r, child, text::QuoteBytes(*name, kShownBytes), false, root.page, std::nullopt,
               std::nullopt, w, 1);
      out.namedAfterOlder.push_back(root.page);
    }
  }
}

// The bucket of the kept tree that already holds the most of a tree's keys.
struct Home {
  RecoveredBucket* bucket = nullptr;
  std::string path;
  bool top = false;
  std::size_t known = 0;
};

void bestHome(RecoveredBucket& b, const std::string& path, bool top, const Root& root, Home& best) {
  if (!root.topLevel || top) {
    std::size_t known = 0;
    for (const std::string& k : root.keys) known += b.copies.count(k) + b.children.count(k);
    if (known > best.known) best = Home{&b, path, top, known};
  }
  for (auto& [name, child] : b.children) bestHome(*child, pathOf(path, name), false, root, best);
}

// Pages that the newest commit accounts as in use but that no tree names are parts of its tree
// that lost their link: their records go into the bucket that holds their neighbours.
void adoptOrphans(Walker& r, bool accounted, Recovered& recovered, std::vector<Root>& roots,
                  Placement& out) {
  if (!accounted) return;
  for (Root& root : roots) {
    if (root.placed || r.used[root.page]) continue;
    Home home;
    bestHome(*recovered.top, "", true, root, home);
    if (home.bucket == nullptr) continue;
    root.placed = true;
    out.orphanRoots.push_back(root.page);
    Walk w = scanWalk(r);
    w.source = Source::kOrphan;
    walkPage(r, *home.bucket, home.path, home.top, root.page, std::nullopt, std::nullopt, w, 0);
  }
}

void setAsideUnplaced(Walker& r, bool accounted, const Recovered& recovered,
                      const std::vector<Root>& roots, SideFile& side, Placement& out) {
  // Without a free list, records on pages that no tree names cannot be told from freed ones
  // unless the tree has lost parts they may belong to.
  out.unplacedMayBeCurrent = accounted || !recovered.holes.empty();
  for (const Root& root : roots) {
    if (root.placed || r.used[root.page]) continue;
    out.unplaced.push_back(root.page);
    RecoveredBucket scratch;
    trialWalk(r, scratch, root.page, {.source = Source::kScan, .scanFind = true});
    std::vector<std::pair<std::string, const RecoveredBucket*>> stack{
        {"(bucket unknown)", &scratch}};
    while (!stack.empty()) {
      auto [path, b] = stack.back();
      stack.pop_back();
      for (const auto& [k, cs] : b->copies) {
        for (const Copy& c : cs) side.Add(path, k, c, "on pages that no tree names");
        ++out.unplacedRecords;
      }
      for (const auto& [k, c] : b->children) stack.emplace_back(pathOf(path, k), c.get());
    }
  }
}

}  // namespace

Placement placeFinds(const FoundTrees& found, Recovered& recovered, const StoreAdapter& adapter,
                     SideFile& side) {
  Placement out;
  Walker r(found, recovered.used, &recovered, &side);
  const bool accounted = found.accounting.accounted;
  std::vector<Root> roots = findRoots(found, r);
  fillHoles(r, recovered, roots);
  nameBuckets(r, *found.history.tree, recovered, roots, adapter, out);
  adoptOrphans(r, accounted, recovered, roots, out);
  setAsideUnplaced(r, accounted, recovered, roots, side, out);
  return out;
}

}  // namespace tometool
