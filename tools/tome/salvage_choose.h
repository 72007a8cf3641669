// Which copy of a record salvage keeps, when the file holds more than one: one table of where a
// copy can come from (its rank, whether it may be kept when nothing better holds the key, and
// the words the report and the help text use for it), read by chooseCopy, its test and
// `tome help salvage`. chooseCopy reads nothing but its argument and the table.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netmender/tome/page.h"

namespace tometool {

using tome::pgid;

// Where a copy was found, from the most to the least trusted: the order is the rank.
enum class Source {
  kTree = 0,       // the tree taken as current: the newest commit's
  kScan = 1,       // a page found by the scan that the file accounts as in use and no tree names
  kOrphan = 2,     // such a page that fills no lost part: put where its keys belong
  kScanOlder = 3,  // a page found by the scan that the tree of an older commit names
  kOlderMeta = 4,  // the tree of the older meta page, where the newest copy did not read
  kOlderPage = 5,  // an intact page of an older tree found by the scan, where neither read
  kRival = 6,      // a tree as likely to be the current one as the one taken: nothing tells which
  kCompared = 7,   // the tree of an older commit, read to compare it with the one kept
  kNone = 8,
};

// One row of the copy-choice table.
struct SourceRule {
  Source source;
  bool keptAlone;  // a key only copies of this source hold is kept
  bool newest;     // its copies are the newest commit's
  // Its copies are older than the newest commit's range they stand in: they give way to any
  // copy that is not, and a record kept from one is named in the report.
  bool older;
  const char* what;     // where such a copy lies, for the help text
  const char* keptWhy;  // why a copy of it was kept, after "kept the copy on page N"
  // A source never kept alone: why its copy is set aside, and what the report says of the key.
  const char* aloneWhy;
  const char* aloneConflict;
};

// The table, in rank order (the best first).
inline constexpr SourceRule kCopyTable[] = {
    {Source::kTree, true, true, false, "the tree of the newest commit",
     ", in the tree taken as current", "", ""},
    {Source::kScan, true, true, false,
     "a page found by the scan in a lost part of the newest tree, which no older tree names",
     ", which no older tree names", "", ""},
    {Source::kOrphan, true, true, false,
     "a page the newest commit accounts as in use that no tree names, put where its keys belong",
     ", which no tree names", "", ""},
    {Source::kScanOlder, true, false, false,
     "a page found by the scan in a lost part of the newest tree that an older tree names", "", "",
     ""},
    {Source::kOlderMeta, true, false, true,
     "the tree of the older meta page (one commit back), only where no newer copy of the range "
     "reads",
     ", in the older meta's tree: the newest copy did not read", "", ""},
    {Source::kOlderPage, true, false, true,
     "an intact page of an older tree found by the scan (free or not), only where no newer copy "
     "of the range reads",
     ", an older page: neither the newest nor the older meta's copy read", "", ""},
    {Source::kRival, false, false, true,
     "a tree as likely to be the newest as the one taken: never kept alone", "",
     "only in the tree at another root, not in the one taken",
     "only in a tree not taken as current; left out, in the side file"},
    {Source::kCompared, false, false, true,
     "the tree of the other meta, compared with the one taken: never kept alone", "",
     "only in the tree of an older commit; the tree kept lacks it",
     "only in the tree of an older commit; left out, in the side file"},
};

[[nodiscard]] const SourceRule& ruleOf(Source s);

// Whether a bucket that copies of `from` gave is written: as for records, one that only a
// source never kept alone holds is not (a bucket no walk gave a source for is).
[[nodiscard]] bool keepsBucket(Source from);

struct Copy {
  std::string_view value;
  pgid page = 0;
  Source source = Source::kTree;
  pgid supersededBy = 0;  // a page found by the scan that holds the same keys (kScanOlder only)
  // The key lies outside the range the page's parent gives the page (a page kept in place under
  // a damaged separator): where it stands is itself suspect.
  bool outOfPlace = false;
};

struct Choice {
  std::optional<std::size_t> keep;                         // index into the copies
  std::vector<std::pair<std::size_t, std::string>> aside;  // copies not kept, and why
  std::string conflict;  // for the report when a copy with another value was set aside
};

// The rules, in order:
//  1. a page that an older tree names, where a page found by the scan holds the same keys, is
//     the older version: set aside;
//  2. a key that only sources never kept alone hold is not kept (the tree kept lacks it);
//  3. the best-ranked source wins (kCopyTable);
//  4. of its copies, one that lies where its parent places it wins over one whose page holds it
//     outside the range its parent gives that page;
//  5. still two copies with different values: the one on the page with the higher id is kept,
//     and the conflict says that nothing told which is newer.
// Copies equal to the one kept are neither set aside nor reported.
[[nodiscard]] Choice chooseCopy(std::span<const Copy> copies);

}  // namespace tometool
