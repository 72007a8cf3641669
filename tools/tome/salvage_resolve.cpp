// Resolve and Status: one copy of every key, what was lost, and the run's status.
#include <algorithm>
#include <set>

#include "common/text/text.h"
#include "tools/tome/salvage_run.h"

namespace tometool {
namespace {

// A page that an older tree names gives way to a page found by the scan that no older tree
// names and that holds keys of the same span: it is the newer version of that page.
void MarkSuperseded(Out& b) {
  std::map<pgid, std::pair<std::string_view, std::string_view>> span;
  std::map<pgid, Source> source;
  for (const auto& [k, cs] : b.copies) {
    for (const Copy& c : cs) {
      if (c.source != Source::kScan && c.source != Source::kScanOlder) continue;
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
  for (auto& [k, cs] : b.copies)
    for (Copy& c : cs)
      if (auto it = replacedBy.find(c.page); it != replacedBy.end()) c.supersededBy = it->second;
}

void ResolveBucket(Run& r, Out& b, const std::string& path) {
  MarkSuperseded(b);
  for (auto& [key, cs] : b.copies) {
    const Choice choice = ChooseCopy(cs);
    for (const auto& [i, why] : choice.aside) r.SideLine(path, key, cs[i], why);
    if (!choice.conflict.empty()) r.conflicts.push_back(PathOf(path, key) + ": " + choice.conflict);
    if (!choice.keep) continue;
    const Copy& kept = cs[*choice.keep];
    b.kept.emplace(key, kept);
    if (kept.source == Source::kOrphan) r.fromOrphans.push_back(PathOf(path, key));
  }
  for (auto& [name, child] : b.children) ResolveBucket(r, *child, PathOf(path, name));
}

// The records that an older version of a bucket held in a part that could not be read, and
// that did not come back from anywhere else.
void CountLost(Run& r) {
  std::set<std::pair<const Out*, std::string>> seen;
  for (Hole& h : r.holes) {
    auto it = r.historyByPath.find(h.path);
    if (it == r.historyByPath.end()) continue;
    for (const auto& [key, cs] : it->second->copies) {
      if ((h.lo && key < *h.lo) || (h.hi && key >= *h.hi)) continue;
      h.historyKnown = true;
      if (h.bucket->kept.count(key) != 0 || !seen.emplace(h.bucket, key).second) continue;
      ++h.lostKnown;
      r.lost.push_back(LostKey{h.bucket, h.path, key});
    }
  }
}

}  // namespace

void Resolve(Run& r) {
  ResolveBucket(r, r.top, "");
  CountLost(r);
}

int Status(const Run& r) {
  // Without a free list, records on pages that no tree names cannot be told from freed ones:
  // the lost free list itself makes the status 1, and they are reported as older versions.
  const bool orphaned =
      !r.orphanRoots.empty() || (!r.unplaced.empty() && (r.accounted || !r.holes.empty()));
  const bool partial = r.currentChosen || !r.metaNotes.empty() || r.freelistLost ||
                       !r.holes.empty() || !r.conflicts.empty() || orphaned ||
                       !r.headerIdRepairs.empty() || r.leftOut != 0 || !r.root;
  return partial ? 1 : 0;
}

}  // namespace tometool
