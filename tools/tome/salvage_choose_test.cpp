// The copy-choice rule of salvage, case by case: which copy of a key is kept, which are set
// aside, and when the report must name a conflict.
#include "tools/tome/salvage_choose.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/tome/salvage.h"

namespace {

using tometool::chooseCopy;
using tometool::Copy;
using tometool::Source;

// One row: the copies of one key, the index expected to be kept (none when nothing is), how many
// copies go aside, and whether a conflict line is expected.
struct Case {
  const char* name;
  std::vector<Copy> copies;
  std::optional<std::size_t> keep;
  std::size_t aside;
  bool conflict;
};

TEST(CopyChoice, Table) {
  const Case cases[] = {
      {"one copy in the tree", {{"a", 5, Source::kTree}}, 0, 0, false},
      {"the tree wins over a page found by the scan",
       {{"old", 9, Source::kScan}, {"new", 5, Source::kTree}},
       1,
       1,
       true},
      {"the tree wins over an orphaned page",
       {{"new", 5, Source::kTree}, {"o", 9, Source::kOrphan}},
       0,
       1,
       true},
      {"a scan find wins over an orphaned page",
       {{"o", 9, Source::kOrphan}, {"s", 4, Source::kScan}},
       1,
       1,
       true},
      {"a scan find wins over a page an older tree names",
       {{"old", 9, Source::kScanOlder}, {"new", 4, Source::kScan}},
       1,
       1,
       true},
      {"equal copies: neither set aside nor a conflict",
       {{"v", 5, Source::kTree}, {"v", 9, Source::kCompared}},
       0,
       0,
       false},
      {"an older commit's differing copy is set aside",
       {{"new", 5, Source::kTree}, {"old", 9, Source::kCompared}},
       0,
       1,
       true},
      {"a rival's differing copy is set aside",
       {{"new", 5, Source::kTree}, {"r", 9, Source::kRival}},
       0,
       1,
       true},
      {"only an older commit holds it: not kept",
       {{"old", 9, Source::kCompared}},
       std::nullopt,
       1,
       true},
      {"only a rival holds it: not kept",
       {{"r", 9, Source::kRival}, {"r2", 3, Source::kRival}},
       std::nullopt,
       2,
       true},
      {"two scan finds that differ: the higher page is kept",
       {{"b", 12, Source::kScan}, {"a", 30, Source::kScan}},
       1,
       1,
       true},
      {"a copy in place wins over one its page holds outside its parent's range",
       {{"wrong", 30, Source::kTree, 0, true}, {"right", 12, Source::kTree}},
       1,
       1,
       true},
      {"two copies out of place: the higher page is kept",
       {{"b", 12, Source::kTree, 0, true}, {"a", 30, Source::kTree, 0, true}},
       1,
       1,
       true},
      {"a superseded page is set aside whatever its value",
       {{"v", 7, Source::kScanOlder, 11}, {"v", 11, Source::kScan}},
       1,
       1,
       false},
      {"all copies superseded: nothing kept",
       {{"v", 7, Source::kScanOlder, 11}},
       std::nullopt,
       1,
       false},
  };
  // SCOPED_TRACE tags each failure with the case's name, since all the cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tometool::Choice got = chooseCopy(c.copies);
    EXPECT_EQ(got.keep, c.keep);
    EXPECT_EQ(got.aside.size(), c.aside);
    // Only whether the conflict is non-empty is checked; its text is printed on failure.
    EXPECT_EQ(!got.conflict.empty(), c.conflict) << got.conflict;
    // Every aside entry must name a copy other than the kept one and give a reason.
    for (const auto& [i, why] : got.aside) {
      EXPECT_NE(got.keep, std::optional<std::size_t>(i));
      EXPECT_FALSE(why.empty());
    }
  }
}

// The copy-choice table, row against row: a better-ranked source's copy is kept over every
// worse one, whatever the pages; a source never kept alone gives nothing when only it holds the
// key. The help text lists every row, in rank order.
TEST(CopyChoice, TheTableRanksEverySourceAndTheHelpListsIt) {
  const auto& table = tometool::kCopyTable;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    // A lone copy on page 7 is kept exactly when its row says keptAlone, which is false for kRival
    // and kCompared.
    const std::vector<Copy> alone = {{"x", 7, table[i].source}};
    EXPECT_EQ(chooseCopy(alone).keep.has_value(), table[i].keptAlone) << table[i].what;
    for (std::size_t j = i + 1; j < std::size(table); ++j) {
      SCOPED_TRACE(std::string(table[i].what) + " over " + table[j].what);
      // The worse copy sits on the higher page and comes first, so neither page order nor position
      // can make the better one win; rank alone must.
      const std::vector<Copy> copies = {{"worse", 90, table[j].source},
                                        {"better", 5, table[i].source}};
      const tometool::Choice got = chooseCopy(copies);
      if (table[i].keptAlone) {
        // Index 1 is the better-ranked copy, on page 5.
        EXPECT_EQ(got.keep, std::optional<std::size_t>(1));
      } else {
        // The only such pair is kRival over kCompared, both never kept alone, so nothing is kept.
        EXPECT_FALSE(got.keep.has_value());
      }
    }
  }
  // Newlines become spaces and runs of spaces collapse to one, so a row's text matches even where
  // the help wraps it across lines.
  std::string help = tometool::kSalvageHelp;
  for (char& c : help)
    if (c == '\n') c = ' ';
  std::string flat;
  for (std::size_t k = 0; k < help.size(); ++k)
    if (!(help[k] == ' ' && k > 0 && help[k - 1] == ' ')) flat += help[k];
  // Each search starts at the previous find, so the rows must appear numbered from 1 in rank
  // order.
  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const std::string row = std::to_string(i + 1) + ". " + table[i].what;
    const std::size_t found = flat.find(row, at);
    EXPECT_NE(found, std::string::npos) << row << "\n" << flat;
    // A missing row leaves at unchanged, so the rows after it are still checked.
    if (found != std::string::npos) at = found;
  }
}

// Two copies that nothing tells apart: the report must say so, and which page was kept.
TEST(CopyChoice, ATieSaysNothingTellsWhichIsNewer) {
  // Two kScan copies that differ, both in place: the higher page, 30, is kept, and the conflict
  // must say that nothing told them apart.
  const std::vector<Copy> copies = {{"a", 12, Source::kScan}, {"b", 30, Source::kScan}};
  const tometool::Choice got = chooseCopy(copies);
  EXPECT_NE(got.conflict.find("no page tells which copy is newer; kept the one on the page with "
                              "the highest id, 30"),
            std::string::npos)
      << got.conflict;
}

}  // namespace
