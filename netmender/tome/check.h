// What the consistency check reports. The findings of a check are bounded: a wildly damaged file
// would otherwise give one line per page, so the report keeps the first ones and counts the
// rest. The whole-file check (DB::CheckFile) also judges both meta pages and names the pages
// that nothing accounts for; its result says which findings keep a writer out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netmender/tome/page.h"

namespace tome {

// A bounded list of findings with the count of every finding, shown or not.
class Findings {
 public:
  static constexpr std::size_t maxShown = 999;

  void add(std::string text);
  // Appends every finding of `other` (its unshown ones are counted as unshown here too).
  void append(const Findings& other);
  const std::vector<std::string>& shown() const { return shown_; }
  std::size_t total() const { return shown_.size() + hidden_; }
  std::size_t hidden() const { return hidden_; }
  bool empty() const { return total() == 0; }
  // The shown findings, then one line "N more findings not shown" when some were not.
  std::vector<std::string> lines() const;

 private:
  std::vector<std::string> shown_;
  std::size_t hidden_ = 0;
};

// The meta page that is not current names a newer transaction whose tree reads: the last
// commit was cut short after its pages were written and before its meta page was whole (a
// power cut during the meta write leaves exactly this). The file reads as the older state,
// and the next commit would write its meta into that page and its pages over that tree.
struct NewerTree {
  pgid metaPage = 0;
  tome::txid txid = 0;
  std::uint64_t keys = 0;  // values in every bucket of that tree
};

struct FileCheck {
  tome::txid current = 0;  // the transaction the file reads as
  pgid currentPage = 0;    // the meta page that names it
  // Damage in the state the file reads as, and the newer tree when there is one: what keeps a
  // writer out.
  Findings damage;
  // The meta page that is not current fails to validate or does not fit the file, and names
  // nothing newer that reads: the next commit rewrites that page, so it keeps no writer out.
  Findings otherMeta;
  std::optional<NewerTree> newer;

  bool ok() const { return damage.empty() && otherMeta.empty(); }
};

}  // namespace tome
