// Salvage in steps, each taking what the one before returned and returning its own result:
//   findTrees  (Context) -> FoundTrees: every page and both metas judged, the tree taken as
//              current, the file's page accounting (free list, high-water mark) and the older
//              trees (history);
//   walkTrees  (FoundTrees) -> Recovered: the current tree's copies (recording the parts that
//              cannot be read), the rival trees' and, where a meta is damaged, the other metas';
//   placeFinds (Recovered) -> Placement: page trees that no tree names (found by the scan) go
//              into the lost parts whose key range they fit, or else into the bucket where
//              their keys belong;
//   resolve    (Recovered) -> Resolution: one copy of every key (chooseCopy in
//              salvage_choose.h), and the records lost with the older versions;
//   then salvage_write.h writes the new file (Written) and salvage_report.h says what happened.
// Later steps add to the Recovered tree that walkTrees returns (its copies, lost parts and kept
// records); every other result is written by its own step alone. Results hold views into the
// PageFile of the Context, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "tools/tome/salvage_choose.h"
#include "tools/tome/scan.h"

namespace tometool {

class StoreAdapter;

using Bound = std::optional<std::string_view>;

// The report and the side file's bucket paths cut keys and names after this many bytes.
inline constexpr std::size_t kShownBytes = 64;

// One bucket as recovered: every copy of every key, the buckets inside it, and what is kept.
struct RecoveredBucket {
  std::uint64_t sequence = 0;
  Source sequenceFrom = Source::kNone;
  std::map<std::string, std::vector<Copy>, std::less<>> copies;
  std::map<std::string, Copy, std::less<>> kept;
  std::map<std::string, std::unique_ptr<RecoveredBucket>, std::less<>> children;

  RecoveredBucket& Child(std::string_view name);
  const RecoveredBucket* Find(std::string_view name) const;
};

// A part of a bucket that could not be read: its key range (lo ≤ key < hi) and the page lost.
struct Hole {
  RecoveredBucket* bucket = nullptr;
  std::string path;
  bool top = false;
  std::optional<std::string> lo, hi;
  pgid page = 0;
  std::string why;
  std::size_t cut = 0;  // entries known to lie past the end of the file
  std::vector<pgid> filledFrom;
  // Older pages that held the range: an older page a damaged pointer reached in its place.
  std::vector<pgid> olderPages;
};

// A record that did not come back, known from an older version of its bucket.
struct LostKey {
  const RecoveredBucket* bucket = nullptr;
  std::string path;  // the bucket, as the report writes it
  std::string key;
};

// A page's parent as a walk sees it: the key under which the parent names the page, and the
// parent's own key range (a page whose keys leave the range its parent gives it but stay
// within the parent's own has a damaged separator above it, not damaged keys).
struct Parent {
  Bound key;
  Bound lo, hi;
};

// What the engine's whole-file check says of the input (the check `tome check` runs).
struct InputCheck {
  bool ok = false;                    // it opened the file and found nothing
  std::optional<pgid> currentPage;    // the meta page the engine reads the file as
  std::vector<std::string> findings;  // its findings, bounded
  std::vector<pgid> flagged;          // pages its findings name, ascending
  bool Flags(pgid id) const;
};

// A run of lost records that no kept key interrupts, bounded by the kept keys around it.
struct Gap {
  std::string path;
  std::optional<std::string> after, before;  // the kept keys around it; none: the bucket's end
  std::string first, last;                   // its first and last lost key
  std::size_t count = 0;
};

// A record kept from somewhere other than the newest tree's intact pages, and from where.
struct KeptFrom {
  std::string path;  // the bucket, as the report writes it
  std::string key;
  std::string where;
  // The report cuts the key; the full list writes it whole.
  std::string Text(bool whole = false) const;
};

// How one walk goes. `mark` collects the pages it claims (a page is claimed once); `claimed`,
// when set, lists them so that a trial walk can be undone; `source` is what its copies are;
// `scanFind`: its pages were found by the scan, so a page that a kept tree or the free list
// accounts for is not taken from it; `recordHoles`: the parts it cannot read and the pages it
// finds suspect go to the Walker's `findings`.
struct Walk {
  std::vector<char>* mark = nullptr;
  std::vector<pgid>* claimed = nullptr;
  Source source = Source::kTree;
  bool scanFind = false;
  bool recordHoles = false;
};

// Why salvage cannot go on: the command says it on standard error, with status 2.
struct SalvageError {
  std::string message;
  // The same cause said of `subject`: "<subject>: <message>".
  SalvageError Of(const std::string& subject) const { return {subject + ": " + message}; }
};
template <class T = void>
using SalvageResult = tl::expected<T, SalvageError>;

// The copies salvage does not put into the new file, a line each: bucket path, key, page, why,
// value. Every step that sets a copy aside adds its line here.
class SideFile {
 public:
  void Add(const std::string& path, std::string_view key, const Copy& c, const std::string& why);
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// What every step reads and none changes: the file, what the engine's check says of it, and
// whether to show progress.
struct Context {
  const PageFile& file;
  InputCheck check;
  bool progress = false;
};

// One meta page judged as the root of a tree.
struct MetaTree {
  MetaPage read;
  bool rootReads = false;    // its root page reads as the root of a tree of buckets
  bool txidTrusted = false;  // it validates, its txid follows the other meta's, or was mended
  pgid Root() const { return read.meta.root.root; }
  tome::txid Txid() const { return read.meta.txid; }
};

// The tree taken as current and how it was chosen.
struct TakenTree {
  std::optional<pgid> root;
  std::uint64_t sequence = 0;  // the top level's
  std::string description;     // where the tree was taken from, for the report
  bool chosen = false;         // ... by a choice, not by the newest meta that validates
  std::optional<pgid> metaPage;
  std::vector<pgid> rivals;  // trees as likely to be the current one as the one taken
};

// The page accounting: the free list and high-water mark of the newest meta that has them (or,
// with no meta, the free-list page the scan pairs with the tree taken).
struct Accounting {
  std::optional<pgid> freelist;
  bool accounted = false;     // the meta's free list read: pages outside trees and it are orphaned
  bool freelistLost = false;  // the free list named does not read
  std::uint64_t limit = 0;    // pages at or past the high-water mark hold nothing
  std::string note;
  std::vector<char> freed;  // the pages the free list lists
};

// What older trees hold: those of the other meta pages and of freed pages.
struct History {
  std::unique_ptr<RecoveredBucket> tree = std::make_unique<RecoveredBucket>();
  std::map<std::string, const RecoveredBucket*>
      byPath;               // its buckets, by the path the report writes
  std::vector<char> pages;  // the pages their walks claimed
};

// What findTrees returns.
struct FoundTrees {
  std::vector<Page> pages;
  // parents[id]: the pages that name page id (as a branch child or a bucket root), computed
  // once from every page that reads; each use filters them by its own condition.
  std::vector<std::vector<pgid>> parents;
  MetaTree metas[2];
  std::vector<std::string> metaNotes;  // what is wrong with each meta page
  TakenTree taken;
  Accounting accounting;
  History history;
  std::vector<char> claimed;  // pages in use before any tree is walked: the metas, the free list
};

// What walkTrees returns, and what the later steps add to: the top-level bucket as recovered,
// the parts that could not be read, the pages whose keys or header are suspect, and the pages
// the recovered tree claims.
struct Recovered {
  std::unique_ptr<RecoveredBucket> top = std::make_unique<RecoveredBucket>();
  std::vector<Hole> holes;
  std::vector<std::string> suspect;   // tree pages whose keys or parent's keys are damaged
  std::vector<pgid> headerIdRepairs;  // pages a tree names whose header names another page
  std::vector<pgid> compared;         // roots of older meta trees compared with the one kept
  std::vector<char> used;             // pages claimed: the metas, the free list, the tree's own
};

// What placeFinds returns: where the page trees that no tree names went.
struct Placement {
  std::vector<pgid> namedAfterOlder;  // trees put into a bucket named after an older tree
  std::vector<pgid> orphanRoots;      // trees the scan found outside every tree, put in place
  std::vector<pgid> unplaced;         // roots of page trees found by the scan that fit nowhere
  std::size_t unplacedRecords = 0;
  // The unplaced trees may be current (a free list tells them from freed pages, or the tree has
  // lost parts): left out, they make the status 1. Otherwise they are older versions.
  bool unplacedMayBeCurrent = false;
};

// What the older versions tell of one lost part.
struct HoleLoss {
  bool historyKnown = false;  // an older version of the bucket held records in the range
  std::size_t lostKnown = 0;  // records it held there that did not come back
};

// What resolve returns: where the kept copies came from, and what did not come back.
struct Resolution {
  std::vector<std::string> conflicts;
  std::vector<std::string> fromOrphans;  // records kept from orphaned pages alone
  std::vector<KeptFrom> fromOlder;       // records kept from an older copy than the newest
  std::vector<KeptFrom> fromFlagged;     // records kept from tree pages the check flags
  std::size_t keptElsewhere = 0;         // records kept from a copy outside the newest tree
  std::vector<LostKey> lost;             // records an older version held in a part not read
  std::vector<HoleLoss> holeLoss;        // one for each recovered hole, in the same order
  std::vector<Gap> gaps;                 // the lost records as ranges
};

// What writing the new file returns.
struct Written {
  std::size_t leftOut = 0;  // records that could not go into the new file
  std::size_t keptTree = 0, keptScan = 0, keptOlder = 0, bucketsKept = 0;
  std::size_t Kept() const { return keptTree + keptScan + keptOlder; }
};

// Every step's result, for the status and the report.
struct Salvaged {
  const Context& context;
  const FoundTrees& found;
  const Recovered& recovered;
  const Placement& placement;
  const Resolution& resolution;
  const Written& written;
  const SideFile& side;
};

// How a walk sees the file: the pages and what findTrees says of them, the marks it leaves, and
// where the parts it cannot read are recorded. A walk of findTrees' own sees what is found so
// far and records nothing.
struct Walker {
  Walker(const FoundTrees& found, std::vector<char>& claims, Recovered* into, SideFile* sideFile);

  const std::vector<Page>& pages;
  const std::uint64_t limit;
  const std::vector<char>& stale;  // listed as free by the commit taken
  const std::vector<char>& older;  // claimed by an older tree
  const std::map<std::string, const RecoveredBucket*>& historyByPath;
  std::vector<char>& used;        // the claims the walks of this step add to
  std::vector<char> scratchMark;  // a trial walk's marks, cleared when it ends
  Recovered* findings;            // where walks that record holes record them
  SideFile* side;
};

std::string pathOf(const std::string& parent, std::string_view name);
std::string idList(const std::vector<pgid>& ids, std::size_t limit = 12);

// Reads every page and both metas; takes the current tree, the accounting, the history.
[[nodiscard]] FoundTrees findTrees(const Context& context);
// Walks `root` into `b` as `w` says (see Walk), recording holes there.
// `parent`, when given, lets a page whose keys leave its range keep its place (see Parent).
void walkPage(Walker& r, RecoveredBucket& b, const std::string& path, bool top, pgid id, Bound lo,
              Bound hi, const Walk& w, std::size_t depth, const Parent* parent = nullptr);
// How a trial walk goes: what its copies are, whether its pages were found by the scan (see
// Walk), and whether `root` is the top level's.
struct Trial {
  Source source = Source::kCompared;
  bool scanFind = false;
  bool top = false;
};
// Walks the tree at `root` into `into` as a trial: its pages are marked (on r.scratchMark) only
// while it runs, then returned, so that the walk claims nothing for good and records no hole.
std::vector<pgid> trialWalk(Walker& r, RecoveredBucket& into, pgid root, const Trial& how);
// Walks the current tree, the rivals and, where a meta is damaged, the other metas' trees.
[[nodiscard]] Recovered walkTrees(const FoundTrees& found, SideFile& side);
// Puts the page trees that no tree names into the lost parts or buckets where they belong.
[[nodiscard]] Placement placeFinds(const FoundTrees& found, Recovered& recovered,
                                   const StoreAdapter& adapter, SideFile& side);
// Chooses the copy of each key to keep (into the recovered buckets' `kept`); counts the records
// lost with the older versions.
[[nodiscard]] Resolution resolve(const Context& context, const FoundTrees& found,
                                 Recovered& recovered, SideFile& side);
// Runs the engine's whole-file check on the page file at `path`.
[[nodiscard]] InputCheck checkInput(const std::string& path);
// 0 only when the new file holds exactly the newest commit's records: the check found nothing,
// the tree taken is the one the engine reads, read whole, and nothing was kept from elsewhere;
// 1 otherwise.
[[nodiscard]] int statusOf(const Salvaged& s);

}  // namespace tometool
