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
  // One line that stands for `count` findings of one kind ("100 ids of the free list name meta
  // pages"): shown once, counted `count` times.
  void add(std::string text, std::size_t count);
  // Appends every finding of `other` (its unshown ones are counted as unshown here too).
  void append(const Findings& other);
  const std::vector<std::string>& shown() const { return shown_; }
  std::size_t total() const { return counted_ + hidden_; }
  std::size_t hidden() const { return hidden_; }
  bool empty() const { return total() == 0; }
  // The shown findings, then one line "N more findings not shown" when some were not.
  std::vector<std::string> lines() const;

 private:
  std::vector<std::string> shown_;
  std::vector<std::size_t> counts_;  // how many findings each shown line stands for
  std::size_t counted_ = 0;          // their sum
  std::size_t hidden_ = 0;
};

// What in meta page `n` outside its record breaks the layout every writer leaves: a header with
// id n, the meta type, no elements and no continuation pages, and zero bytes after the record
// up to the end of the page (`pageSize` bytes from `page`). Each as "meta page n: ...".
std::vector<std::string> metaPageLayoutFaults(const std::uint8_t* page, std::size_t pageSize,
                                              pgid n);

// The meta page that is not current fails to validate but names a newer transaction than the
// current one. A power cut during a commit's meta write leaves exactly this, with a tree that
// reads; a meta page damaged later may name a tree that no longer does. Either way the file reads
// as the older state, and the next commit would write its meta into that page and its pages into
// pages that the newer tree may still hold (free as the older state sees them), where a salvage
// can still find the newer records: no writer begins while it stands.
struct NewerMeta {
  pgid metaPage = 0;
  tome::txid txid = 0;
  // The values in every bucket of its tree when that tree reads; nullopt when it does not.
  std::optional<std::uint64_t> keys;
};

struct FileCheck {
  tome::txid current = 0;  // the transaction the file reads as
  pgid currentPage = 0;    // the meta page that names it
  // Damage in the state the file reads as, and the newer meta when there is one: what keeps a
  // writer out.
  Findings damage;
  // The meta page that is not current fails to validate or does not fit the file, and names
  // nothing newer (or only a commit of this process that failed and said so): the next commit
  // rewrites that page, so it keeps no writer out.
  Findings otherMeta;
  std::optional<NewerMeta> newer;

  bool ok() const { return damage.empty() && otherMeta.empty(); }
};

}  // namespace tome
