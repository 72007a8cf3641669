/*
 * Applies the copy-choice table: ruleOf finds a Source's row, keepsBucket applies its keep-alone
 * flag to buckets, and chooseCopy splits one key's copies into the one kept and those set aside,
 * each with a reason, plus a conflict line when a differing value was set aside. No state outlives
 * a call.
 */
#include "tools/tome/salvage_choose.h"

#include <algorithm>

namespace tometool {
namespace {

bool neverKeptAlone(Source s) {
  return !ruleOf(s).keptAlone;
}

std::string whyKept(const Copy& keep, Source best, bool differ) {
  const std::string page = std::to_string(keep.page);
  if (differ)
    return "no page tells which copy is newer; kept the one on the page with the highest id, " +
           page;
  return "kept the copy on page " + page + ruleOf(best).keptWhy;
}

}  // namespace

// kNone has no row in the table, so it gets the fallback rule, which is not kept alone.
const SourceRule& ruleOf(Source s) {
  for (const SourceRule& rule : kCopyTable)
    if (rule.source == s) return rule;
  static constexpr SourceRule kNoRule{Source::kNone, false, false, false, "nowhere", "", "", ""};
  return kNoRule;
}

// kNone is tested first because its fallback rule says not kept alone, yet a bucket that no walk
// gave a source for is still written.
bool keepsBucket(Source from) {
  return from == Source::kNone || ruleOf(from).keptAlone;
}

Choice chooseCopy(std::span<const Copy> copies) {
  Choice out;
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].supersededBy != 0) {
      out.aside.emplace_back(i, "an older tree names this page; page " +
                                    std::to_string(copies[i].supersededBy) +
                                    " holds the same keys");
    } else {
      live.push_back(i);
    }
  }
  if (live.empty()) return out;
  if (std::all_of(live.begin(), live.end(),
                  [&](std::size_t i) { return neverKeptAlone(copies[i].source); })) {
    for (std::size_t i : live) out.aside.emplace_back(i, ruleOf(copies[i].source).aloneWhy);
    out.conflict = ruleOf(copies[live.front()].source).aloneConflict;
    return out;
  }
  // Sources never kept alone rank last, so here best is always a source that may be kept.
  Source best = Source::kNone;
  for (std::size_t i : live) best = std::min(best, copies[i].source);
  const bool anyInPlace = std::any_of(live.begin(), live.end(), [&](std::size_t i) {
    return copies[i].source == best && !copies[i].outOfPlace;
  });
  bool differ = false;
  for (std::size_t i : live) {
    // Out-of-place copies of the best source compete only when none of its copies is in place.
    if (copies[i].source != best || (anyInPlace && copies[i].outOfPlace)) continue;
    if (out.keep && copies[i].value != copies[*out.keep].value) differ = true;
    // For example, kScan "b" on page 12 then kScan "a" on page 30: keep ends at 30 and differ is
    // set.
    if (!out.keep || copies[i].page > copies[*out.keep].page) out.keep = i;
  }
  const Copy& keep = copies[*out.keep];
  const std::string why = whyKept(keep, best, differ);
  std::size_t others = 0;
  for (std::size_t i : live) {
    // Copies equal to the kept value, from any source, are neither set aside nor counted.
    if (copies[i].value == keep.value) continue;
    ++others;
    out.aside.emplace_back(i, copies[i].outOfPlace && !keep.outOfPlace
                                  ? "its page holds it outside the range its parent gives that "
                                    "page; " +
                                        why
                                  : "a competing copy; " + why);
  }
  if (others != 0)
    out.conflict = why + "; " + std::to_string(others) + " other(s) in the side file";
  return out;
}

}  // namespace tometool
