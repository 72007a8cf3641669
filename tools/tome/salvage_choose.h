// Which copy of a record salvage keeps, when the file holds more than one: one rule, in one
// function, over the copies found for one key. It reads nothing but its argument.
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

// Where a copy was found, from the most to the least trusted.
enum class Source {
  kTree = 0,       // the tree taken as current: the newest commit's
  kScan = 1,       // a page found by the scan that the file accounts as in use and no tree names
  kOrphan = 2,     // such a page that fills no lost part: put where its keys belong
  kScanOlder = 3,  // a page found by the scan that the tree of an older commit names
  kRival = 4,      // a tree as likely to be current as the one taken: nothing tells which
  kCompared = 5,   // the tree of an older commit, read to compare it with the one kept
  kNone = 6,
};

struct Copy {
  std::string_view value;
  pgid page = 0;
  Source source = Source::kTree;
  pgid supersededBy = 0;  // a page found by the scan that holds the same keys (kScanOlder only)
};

struct Choice {
  std::optional<std::size_t> keep;                         // index into the copies
  std::vector<std::pair<std::size_t, std::string>> aside;  // copies not kept, and why
  std::string conflict;  // for the report when a copy with another value was set aside
};

// The rules, in order:
//  1. a page that an older tree names, where a page found by the scan holds the same keys, is
//     the older version: set aside;
//  2. a key that only rival or older compared trees hold is not kept (the tree kept lacks it);
//  3. the most trusted source wins (see Source);
//  4. still two copies with different values: the one on the page with the higher id is kept,
//     and the conflict says that nothing told which is newer.
// Copies equal to the one kept are neither set aside nor reported.
Choice ChooseCopy(std::span<const Copy> copies);

}  // namespace tometool
