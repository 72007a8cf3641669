// resolve and statusOf: one copy of every key, what was lost, and the run's status.
#include <algorithm>
#include <iterator>
#include <set>

#include "common/text/text.h"
#include "tools/tome/salvage_run.h"

namespace tometool {
namespace {

// A page that an older tree names gives way to a page found by the scan that no older tree
// names and that holds keys of the same span: it is the newer version of that page.
void markSuperseded(RecoveredBucket& b) {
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

// The key spans of the pages that gave a bucket newer copies than the older ones: a key inside
// such a span that the page lacks was removed by then (or never there), and no older copy
// brings it back. `except` is the page of the lost part itself.
std::vector<std::pair<std::string_view, std::string_view>> newerSpans(const RecoveredBucket& b,
                                                                      pgid except) {
  std::map<pgid, std::pair<std::string_view, std::string_view>> span;
  for (const auto& [k, cs] : b.copies) {
    for (const Copy& c : cs) {
      if (ruleOf(c.source).older) continue;
      if (c.page == except) continue;
      auto [it, fresh] = span.try_emplace(c.page, k, k);
      if (!fresh) it->second.second = k;
    }
  }
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const auto& [page, s] : span) out.push_back(s);
  return out;
}

bool inside(const std::vector<std::pair<std::string_view, std::string_view>>& spans,
            std::string_view key) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& s) { return s.first <= key && key <= s.second; });
}

bool hasNewer(const std::vector<Copy>& cs) {
  return std::any_of(cs.begin(), cs.end(), [](const Copy& c) { return !ruleOf(c.source).older; });
}

// Adds the copies of `older` (within lo..hi) to `into` as candidates, where no newer copy of
// the key was found; buckets inside go in whole, with the same rule.
void addOlder(const std::vector<char>& used, RecoveredBucket& into, const RecoveredBucket& older,
              const std::optional<std::string>& lo, const std::optional<std::string>& hi,
              pgid except) {
  const auto spans = newerSpans(into, except);
  for (const auto& [key, cs] : older.copies) {
    if ((lo && key < *lo) || (hi && key >= *hi)) continue;
    if (inside(spans, key)) continue;
    auto& have = into.copies[key];
    if (hasNewer(have)) continue;
    for (const Copy& c : cs) {
      // A page the newest tree holds, or the lost part's own, gives no older copy.
      if (c.source != Source::kOlderMeta && c.source != Source::kOlderPage) continue;
      if (c.page == except || used[c.page]) continue;
      const bool dup = std::any_of(have.begin(), have.end(), [&](const Copy& h) {
        return h.page == c.page && h.value == c.value;
      });
      if (!dup) have.push_back(c);
    }
    if (have.empty()) into.copies.erase(into.copies.find(key));
  }
  for (const auto& [name, child] : older.children) {
    if ((lo && name < *lo) || (hi && name >= *hi)) continue;
    if (into.copies.count(name) != 0) continue;
    RecoveredBucket& mine = into.Child(name);
    if (mine.sequenceFrom == Source::kNone) {
      mine.sequence = child->sequence;
      mine.sequenceFrom = child->sequenceFrom;
    }
    addOlder(used, mine, *child, std::nullopt, std::nullopt, except);
  }
}

// Where the newest copy of a range did not read and nothing newer took its place, the older
// copies of that range are candidates: those the older trees hold (the older meta's first) and
// those of an older page that a damaged pointer reached instead.
void fillFromOlder(Walker& r, Recovered& recovered) {
  for (std::size_t i = 0; i < recovered.holes.size(); ++i) {
    const Hole h = recovered.holes[i];
    RecoveredBucket older;
    for (pgid page : h.olderPages) trialWalk(r, older, page, {.source = Source::kOlderPage});
    // The lost part's own page gives no copy, unless it is the older page a pointer reached.
    const pgid except = h.olderPages.empty() ? h.page : 0;
    addOlder(recovered.used, *h.bucket, older, h.lo, h.hi, except);
    if (auto it = r.historyByPath.find(h.path); it != r.historyByPath.end())
      addOlder(recovered.used, *h.bucket, *it->second, h.lo, h.hi, except);
  }
}

void resolveBucket(const InputCheck& check, RecoveredBucket& b, const std::string& path,
                   SideFile& side, Resolution& out) {
  markSuperseded(b);
  for (auto& [key, cs] : b.copies) {
    const Choice choice = chooseCopy(cs);
    for (const auto& [i, why] : choice.aside) side.Add(path, key, cs[i], why);
    if (!choice.conflict.empty())
      out.conflicts.push_back(pathOf(path, key) + ": " + choice.conflict);
    if (!choice.keep) continue;
    const Copy& kept = cs[*choice.keep];
    b.kept.emplace(key, kept);
    if (kept.source != Source::kTree) ++out.keptElsewhere;
    if (kept.source == Source::kOrphan) out.fromOrphans.push_back(pathOf(path, key));
    if (ruleOf(kept.source).older)
      out.fromOlder.push_back(KeptFrom{
          path, key,
          "page " + std::to_string(kept.page) + ", " +
              (kept.source == Source::kOlderMeta ? "the older meta's tree" : "an older page")});
    if (kept.source == Source::kTree && check.Flags(kept.page))
      out.fromFlagged.push_back(KeptFrom{path, key, "page " + std::to_string(kept.page)});
  }
  for (auto& [name, child] : b.children)
    resolveBucket(check, *child, pathOf(path, name), side, out);
}

// The records that an older version of a bucket (and of the buckets inside it, for a part
// that held buckets) held in a part that could not be read, and that did not come back.
void countLostIn(const std::vector<char>& used, const Hole& h, HoleLoss& loss,
                 const RecoveredBucket* kept, const RecoveredBucket& older, const std::string& path,
                 const std::optional<std::string>& lo, const std::optional<std::string>& hi,
                 std::set<std::pair<std::string, std::string>>& seen, std::vector<LostKey>& lost) {
  const auto spans = kept == nullptr ? std::vector<std::pair<std::string_view, std::string_view>>{}
                                     : newerSpans(*kept, h.olderPages.empty() ? h.page : 0);
  for (const auto& [key, cs] : older.copies) {
    if ((lo && key < *lo) || (hi && key >= *hi)) continue;
    // Inside the span of a newer page that lacks it, the record was removed by then.
    if (inside(spans, key)) continue;
    // Only a copy on a page outside the newest tree tells of a record the newest tree lost.
    if (std::all_of(cs.begin(), cs.end(), [&](const Copy& c) {
          return used[c.page] || (c.page == h.page && h.olderPages.empty());
        }))
      continue;
    loss.historyKnown = true;
    if ((kept != nullptr && kept->kept.count(key) != 0) || !seen.emplace(path, key).second)
      continue;
    ++loss.lostKnown;
    lost.push_back(LostKey{kept, path, key});
  }
  for (const auto& [name, child] : older.children) {
    if ((lo && name < *lo) || (hi && name >= *hi)) continue;
    countLostIn(used, h, loss, kept == nullptr ? nullptr : kept->Find(name), *child,
                pathOf(path, name), std::nullopt, std::nullopt, seen, lost);
  }
}

void countLost(const std::map<std::string, const RecoveredBucket*>& historyByPath,
               const Recovered& recovered, Resolution& out) {
  std::set<std::pair<std::string, std::string>> seen;
  out.holeLoss.assign(recovered.holes.size(), {});
  for (std::size_t i = 0; i < recovered.holes.size(); ++i) {
    const Hole& h = recovered.holes[i];
    auto it = historyByPath.find(h.path);
    if (it == historyByPath.end()) continue;
    countLostIn(recovered.used, h, out.holeLoss[i], h.bucket, *it->second, h.path, h.lo, h.hi, seen,
                out.lost);
  }
}

// The lost records as ranges bounded by the keys around them that did come back.
std::vector<Gap> boundGaps(const std::vector<LostKey>& lost) {
  std::vector<Gap> gaps;
  std::map<std::string, std::pair<const RecoveredBucket*, std::vector<std::string_view>>> byPath;
  for (const LostKey& l : lost) {
    auto& [bucket, keys] = byPath[l.path];
    bucket = l.bucket;
    keys.push_back(l.key);
  }
  for (auto& [path, entry] : byPath) {
    auto& [bucket, keys] = entry;
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size();) {
      Gap g{path, std::nullopt, std::nullopt, std::string(keys[i]), std::string(keys[i]), 0};
      if (bucket != nullptr) {
        auto below = bucket->kept.lower_bound(keys[i]);
        if (below != bucket->kept.begin()) g.after = std::prev(below)->first;
        auto above = bucket->kept.upper_bound(keys[i]);
        if (above != bucket->kept.end()) g.before = above->first;
      }
      std::size_t j = i;
      while (j < keys.size() && (!g.before || keys[j] < *g.before)) ++j;
      g.last = std::string(keys[j - 1]);
      g.count = j - i;
      gaps.push_back(std::move(g));
      i = j;
    }
  }
  return gaps;
}

}  // namespace

std::string KeptFrom::Text(bool whole) const {
  const std::string name =
      whole ? (path.empty() ? "" : path + "/") + text::QuoteBytes(key) : pathOf(path, key);
  return name + " (" + where + ")";
}

Resolution resolve(const Context& context, const FoundTrees& found, Recovered& recovered,
                   SideFile& side) {
  Resolution out;
  Walker r(found, recovered.used, &recovered, &side);
  fillFromOlder(r, recovered);
  resolveBucket(context.check, *recovered.top, "", side, out);
  countLost(found.history.byPath, recovered, out);
  out.gaps = boundGaps(out.lost);
  return out;
}

int statusOf(const Salvaged& s) {
  const InputCheck& check = s.context.check;
  const TakenTree& taken = s.found.taken;
  const Recovered& recovered = s.recovered;
  const Placement& placed = s.placement;
  const Resolution& resolved = s.resolution;
  // Without a free list, records on pages that no tree names cannot be told from freed ones:
  // the lost free list itself makes the status 1, and they are reported as older versions.
  const bool orphaned =
      !placed.orphanRoots.empty() || (!placed.unplaced.empty() && placed.unplacedMayBeCurrent);
  const bool partial = taken.chosen || !s.found.metaNotes.empty() ||
                       s.found.accounting.freelistLost || !recovered.holes.empty() ||
                       !resolved.conflicts.empty() || orphaned ||
                       !recovered.headerIdRepairs.empty() || s.written.leftOut != 0 || !taken.root;
  // The engine's own check must find nothing, read the file as the same commit, and every
  // record kept must come from that commit's tree, on a page nothing flags.
  const bool unchecked = !check.ok || check.currentPage != taken.metaPage ||
                         resolved.keptElsewhere != 0 || !recovered.suspect.empty() ||
                         !resolved.fromFlagged.empty() || !resolved.fromOlder.empty();
  return partial || unchecked ? 1 : 0;
}

}  // namespace tometool
