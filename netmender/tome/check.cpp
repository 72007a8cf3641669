// The full consistency check: page accounting, page types, element bounds and key order of the
// state a transaction sees, and, for the whole file, both meta pages. It reads only committed
// pages (the mapping), never nodes, and turns every damaged page into a finding instead of a
// failure.
#include "netmender/tome/check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/page_decode.h"
#include "netmender/tome/tx.h"

namespace tome {
namespace {

// "40-47, 52, 60-62": the ids in ascending order as ranges, at most `limit` of them shown.
std::string idRanges(const std::vector<pgid>& ids, std::size_t limit) {
  std::string out;
  std::size_t ranges = 0;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (ranges < limit) {
      if (!out.empty()) out += ", ";
      out += std::to_string(ids[i]);
      if (j > i) {
        out += '-';
        out += std::to_string(ids[j]);
      }
    }
    ++ranges;
    i = j + 1;
  }
  if (ranges > limit) out += Format(" and %zu more ranges", ranges - limit);
  return out;
}

}  // namespace

void Findings::add(std::string text) {
  add(std::move(text), 1);
}

void Findings::add(std::string text, std::size_t count) {
  if (shown_.size() >= maxShown) {
    hidden_ += count;
    return;
  }
  shown_.push_back(std::move(text));
  counts_.push_back(count);
  counted_ += count;
}

void Findings::append(const Findings& other) {
  for (std::size_t i = 0; i < other.shown_.size(); ++i) add(other.shown_[i], other.counts_[i]);
  hidden_ += other.hidden_;
}

std::vector<std::string> Findings::lines() const {
  std::vector<std::string> out = shown_;
  if (hidden_ > 0) out.push_back(Format("%zu more findings not shown", hidden_));
  return out;
}

// Checks the state that one meta describes. `Scope::Tree` walks its tree only (to learn whether
// a meta that is not current names a tree that reads); `Scope::State` also reads its free list
// and accounts for every page below its high-water mark.
class Checker {
 public:
  enum class Scope { Tree, State };

  Checker(const DB& db, const Meta& m, Scope scope, Findings& out)
      : db_(db), meta_(m), hwm_(m.pgid), scope_(scope), out_(out) {}

  void run() {
    auto ps = static_cast<std::uint64_t>(db_.PageSize());
    std::uint64_t filePages = std::min<std::uint64_t>(db_.mappedSize(), db_.readable_.load()) / ps;
    state_.assign(std::min<std::uint64_t>(hwm_, filePages), 0);
    mark(0, reachable);
    mark(1, reachable);
    if (scope_ == Scope::State) readFreelist();
    checkTree(meta_.root.root, std::nullopt, std::nullopt, 0, std::nullopt);
    if (scope_ == Scope::State) reportUnaccounted();
  }

  // Values in every bucket of the tree (plain elements of leaves and of inline buckets).
  std::uint64_t keys() const { return keys_; }

 private:
  static constexpr std::uint8_t reachable = 1;
  static constexpr std::uint8_t freed = 2;

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    out_.add(buf);
  }

  void addText(std::string text) { out_.add(std::move(text)); }

  // One finding for all the pages that neither the tree nor the free list names: they may hold
  // records that nothing reaches (salvage reads them), and a file written by the engine has none.
  void reportUnaccounted() {
    std::vector<pgid> ids;
    for (pgid id = 0; id < state_.size(); ++id) {
      if (state_[id] == 0) ids.push_back(id);
    }
    if (ids.empty()) return;
    addText(Format("%zu page%s that neither the tree nor the free list accounts for: ", ids.size(),
                   ids.size() == 1 ? "" : "s") +
            idRanges(ids, 20));
  }

  enum class Mark { kTaken, kPastMark, kPastFile, kTwice, kReachableFreed };

  // Records page id as `kind` unless it is out of bounds or already accounted for.
  Mark take(pgid id, std::uint8_t kind) {
    if (id >= state_.size()) return id >= hwm_ ? Mark::kPastMark : Mark::kPastFile;
    std::uint8_t& s = state_[id];
    if (s == kind) return Mark::kTwice;
    if (s != 0) return Mark::kReachableFreed;
    s = kind;
    return Mark::kTaken;
  }

  std::string outOfBounds(pgid id, Mark m) const {
    if (m == Mark::kPastMark)
      return Format("page %llu: out of bounds: past the high-water mark %llu", ull(id), ull(hwm_));
    return Format("page %llu: out of bounds: past the end of the file (%zu pages)", ull(id),
                  state_.size());
  }

  // Records page id as `kind`; false, with a finding, when it is out of bounds or already
  // accounted for.
  bool mark(pgid id, std::uint8_t kind) {
    const Mark m = take(id, kind);
    switch (m) {
      case Mark::kTaken:
        return true;
      case Mark::kPastMark:
      case Mark::kPastFile:
        addText(outOfBounds(id, m));
        break;
      case Mark::kTwice:
        add(kind == freed ? "page %llu: already freed" : "page %llu: multiple references", ull(id));
        break;
      case Mark::kReachableFreed:
        add("page %llu: reachable freed", ull(id));
        break;
    }
    return false;
  }

  // The ids of the free list that break one rule: one finding for one id, as the walk words it,
  // and one line for many ("page 8: 100 ids of the free list name meta pages: 0-1"), counted
  // once for each id.
  struct Group {
    std::vector<pgid> ids;
    std::string single;  // the finding for one id, without "page N: "
    std::string many;    // after "page L: N ids of the free list "
  };

  void report(pgid list, const Group& g, bool nameList) {
    if (g.ids.empty()) return;
    if (g.ids.size() == 1) {
      const pgid at = nameList ? list : g.ids.front();
      std::string text = Format("page %llu: ", ull(at)) + g.single;
      if (nameList) text += Format(" at page %llu", ull(g.ids.front()));
      return addText(std::move(text));
    }
    std::vector<pgid> sorted = g.ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    out_.add(Format("page %llu: %zu ids of the free list ", ull(list), g.ids.size()) + g.many +
                 ": " + idRanges(sorted, 20),
             g.ids.size());
  }

  void readFreelist() {
    const pgid id = meta_.freelist;
    auto p = db_.pageAt(id, hwm_);
    if (!p) return addText(p.error().message());
    if ((p->flags() & freelistPageFlag) == 0) {
      add("page %llu: invalid type: freelist expected, flags %x", ull(id), p->flags());
      return;
    }
    for (pgid i = id; i <= id + p->overflow(); ++i) mark(i, reachable);
    auto ids = decodeFreelistIds(PageBytes{p->data, p->len, p->len}, true);
    if (!ids) return add("page %llu: %s", ull(id), ids.error().what.c_str());
    Group order{{}, "free list out of order", "are out of order"};
    Group metas{{}, "meta page listed as free", "name meta pages"};
    Group pastMark{{}, "", Format("lie past the high-water mark %llu", ull(hwm_))};
    Group pastFile{{}, "", Format("lie past the end of the file (%zu pages)", state_.size())};
    Group twice{{}, "already freed", "are listed more than once"};
    Group used{{}, "reachable freed", "name pages the tree uses"};
    for (std::size_t i = 0; i < ids->size(); ++i) {
      pgid f = (*ids)[i];
      if (i > 0 && f < (*ids)[i - 1]) order.ids.push_back(f);
      if (f < 2) {
        metas.ids.push_back(f);
        continue;
      }
      switch (take(f, freed)) {
        case Mark::kTaken:
          break;
        case Mark::kPastMark:
          pastMark.ids.push_back(f);
          break;
        case Mark::kPastFile:
          pastFile.ids.push_back(f);
          break;
        case Mark::kTwice:
          twice.ids.push_back(f);
          break;
        case Mark::kReachableFreed:
          used.ids.push_back(f);
          break;
      }
    }
    report(id, order, true);
    report(id, metas, false);
    if (pastMark.ids.size() == 1) addText(outOfBounds(pastMark.ids.front(), Mark::kPastMark));
    if (pastMark.ids.size() > 1) report(id, pastMark, false);
    if (pastFile.ids.size() == 1) addText(outOfBounds(pastFile.ids.front(), Mark::kPastFile));
    if (pastFile.ids.size() > 1) report(id, pastFile, false);
    report(id, twice, false);
    report(id, used, false);
  }

  // Walks the tree from page id, `depth` levels below its root. Keys must be ascending and lie in
  // the range [lo, hi) its parent gives it; a page with elements begins with the key `named` under
  // which its parent lists it (none for a root).
  void checkTree(pgid id, KeyBound lo, KeyBound hi, std::size_t depth, KeyBound named) {
    if (pastMaxDepth(depth + 1)) {
      add("page %llu: tree deeper than %zu levels", ull(id), maxDepth);
      return;
    }
    auto p = db_.pageAt(id, hwm_);
    if (!p) return addText(p.error().message());
    for (pgid i = id; i <= id + p->overflow(); ++i) {
      if (!mark(i, reachable)) return;
    }
    if (p->id() != id) add("page %llu: its header names page %llu", ull(id), ull(p->id()));
    auto page = decodeTreePage(PageBytes{p->data, p->len, p->len}, id);
    if (!page) {
      if (page.error().wrongType) return add("page %llu: invalid type: %x", ull(id), p->flags());
      return add("page %llu: %s", ull(id), page.error().what.c_str());
    }
    std::optional<std::string_view> first;
    if (page->leaf && !page->entries.empty()) first = page->entries.front().key;
    if (!page->leaf) first = page->children.front().key;
    if (named && first && *first != *named) {
      add("page %llu: its first key differs from its parent's key for it", ull(id));
    }
    if (page->leaf) return checkLeaf(*page, id, lo, hi);
    checkBranch(*page, id, lo, hi, depth);
  }

  // Key i of a page lies in the range [lo, hi) its parent gives it (a branch's first key may lie
  // below it: keyBelowRange).
  void checkRange(pgid id, std::size_t i, std::string_view k, KeyBound lo, KeyBound hi,
                  bool branch) {
    if (keyBelowRange(k, i, branch, lo))
      add("page %llu: key at element %zu below its parent's key", ull(id), i);
    if (keyPastRange(k, hi))
      add("page %llu: key at element %zu not below the next parent key", ull(id), i);
  }

  void checkLeaf(const TreePage& page, pgid id, KeyBound lo, KeyBound hi) {
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      const LeafEntry& e = page.entries[i];
      checkRange(id, i, e.key, lo, hi, false);
      if (e.isBucket()) {
        checkNestedBucket(e.key, e.value);
      } else {
        ++keys_;
      }
    }
  }

  void checkBranch(const TreePage& page, pgid id, KeyBound lo, KeyBound hi, std::size_t depth) {
    const auto& children = page.children;
    for (std::size_t i = 0; i < children.size(); ++i)
      checkRange(id, i, children[i].key, lo, hi, true);
    for (std::size_t i = 0; i < children.size(); ++i) {
      const KeyRange range = childKeyRange(children, i, lo, hi);
      checkTree(children[i].child, range.lo, range.hi, depth + 1, children[i].key);
    }
  }

  // A nested bucket, `nesting_` levels below the top-level bucket: its value, and its own tree.
  void checkNestedBucket(std::string_view name, std::string_view value) {
    if (pastMaxDepth(nesting_ + 1)) {
      return addText("bucket " + quoteBucketName(name) +
                     Format(": nested deeper than %zu levels", maxDepth));
    }
    auto bucket = decodeBucketValue(value);
    if (!bucket) return addText("bucket " + quoteBucketName(name) + ": " + bucket.error().what);
    if (!bucket->isInline()) {
      ++nesting_;
      checkTree(bucket->header.root, std::nullopt, std::nullopt, 0, std::nullopt);
      --nesting_;
      return;
    }
    keys_ += bucket->inlineEntries.size();
  }

  const DB& db_;
  const Meta& meta_;
  pgid hwm_;
  Scope scope_;
  Findings& out_;
  std::vector<std::uint8_t> state_;
  std::uint64_t keys_ = 0;
  std::size_t nesting_ = 0;  // of the bucket whose tree is being walked
};

namespace {

// What in a current meta does not fit the file; its magic, version and checksum hold.
void checkCurrentMeta(const Meta& m, int pageSize, std::uint64_t filePages, Findings& out) {
  if (m.pageSize != static_cast<std::uint32_t>(pageSize)) {
    out.add(Format("meta: page size %u differs from the page size the file is read with (%d)",
                   m.pageSize, pageSize));
  }
  if (m.pgid > filePages) {
    out.add(Format("high-water mark %llu beyond the end of the file (%llu pages)", ull(m.pgid),
                   ull(filePages)));
  }
  // The next commit's meta would wrap to transaction id 0, which loses to this one: every
  // change from then on would be reported committed and never be seen.
  if (m.txid == std::numeric_limits<txid>::max()) {
    out.add(Format("meta: transaction id %llu leaves no room for another commit", ull(m.txid)));
  }
}

// What in a meta page that is not current does not fit the file: its page size, its
// high-water mark, and the pages it names for the tree and the free list.
void checkOtherMetaFields(const Meta& m, pgid page, int pageSize, std::uint64_t filePages,
                          Findings& out) {
  const std::string at = Format("meta page %llu: ", ull(page));
  if (m.pageSize != static_cast<std::uint32_t>(pageSize)) {
    out.add(at + Format("page size %u differs from the file's %d", m.pageSize, pageSize));
  }
  if (m.pgid > filePages) {
    out.add(at + Format("high-water mark %llu beyond the end of the file (%llu pages)", ull(m.pgid),
                        ull(filePages)));
  }
  if (m.root.root < 2 || m.root.root >= m.pgid) {
    out.add(at + Format("root page %llu is not a page from 2 up to its high-water mark %llu",
                        ull(m.root.root), ull(m.pgid)));
  }
  if (m.freelist < 2 || m.freelist >= m.pgid) {
    out.add(at + Format("free-list page %llu is not a page from 2 up to its high-water mark %llu",
                        ull(m.freelist), ull(m.pgid)));
  }
}

}  // namespace

std::vector<std::string> metaPageLayoutFaults(const std::uint8_t* page, std::size_t pageSize,
                                              pgid n) {
  std::vector<std::string> out;
  const std::string at = Format("meta page %llu: ", ull(n));
  if (pageId(page) != n)
    out.push_back(at + Format("its header names page %llu", ull(pageId(page))));
  if (pageFlags(page) != metaPageFlag)
    out.push_back(at + Format("its header's type is %x, not a meta page's", pageFlags(page)));
  if (pageCount(page) != 0)
    out.push_back(at + Format("its header counts %u elements, not 0", pageCount(page)));
  if (pageOverflow(page) != 0)
    out.push_back(at +
                  Format("its header claims %u continuation pages, not 0", pageOverflow(page)));
  const std::size_t end = pageHeaderSize + metaSize;
  if (auto f = bytesPastFault(PageBytes{page, pageSize, pageSize}, end)) {
    // The decoder's words are a tree page's; a meta page's record is its meta record.
    std::size_t byte = end;
    while (byte < pageSize && page[byte] == 0) ++byte;
    out.push_back(at + Format("byte %zu, past its meta record, is not zero", byte));
  }
  return out;
}

std::vector<std::string> Tx::Check() {
  if (closed()) return {ErrTxClosed.message()};
  Findings f;
  Status s = Guarded([&]() -> Status {
    checkCurrentMeta(meta_, db_->PageSize(), db_->filePages(), f);
    Checker(*db_, meta_, Checker::Scope::State, f).run();
    return {};
  });
  // Damage that stops the check before it ends is a finding too.
  if (!s) f.add(s.error().message());
  return f.lines();
}

std::uint64_t DB::filePages() const {
  return std::min<std::uint64_t>(datasz_, readable_.load()) / static_cast<std::uint64_t>(pageSize_);
}

std::optional<NewerMeta> DB::newerMeta(const Meta& current, pgid currentPage,
                                       std::string* why) const {
  const pgid page = 1 - currentPage;
  const Meta other = Meta::decode(page == 0 ? meta0_ : meta1_);
  if (other.validate() || other.txid <= current.txid) return std::nullopt;
  // This process wrote that meta in a commit that failed and said so: nothing it holds was
  // ever reported committed.
  if (other.txid == abandonedMeta_) {
    if (why) *why = "a commit of this process that failed";
    return std::nullopt;
  }
  NewerMeta newer{page, other.txid, std::nullopt};
  Findings tree;
  Checker c(*this, other, Checker::Scope::Tree, tree);
  c.run();
  if (tree.empty()) {
    newer.keys = c.keys();
  } else if (why) {
    *why = "its tree does not read: " + tree.shown().front();
  }
  return newer;
}

FileCheck DB::CheckFile() {
  FileCheck r;
  Status s = View([&](Tx& tx) -> Status {
    r.current = tx.meta_.txid;
    r.currentPage = static_cast<pgid>(currentMetaPage());
    checkCurrentMeta(tx.meta_, pageSize_, filePages(), r.damage);
    // The meta pages' bytes outside their records: the current one's keep a writer out, as any
    // damage in the state the file reads as; the other's are rewritten by the next commit.
    const auto ps = static_cast<std::size_t>(pageSize_);
    for (pgid n : {pgid{0}, pgid{1}}) {
      for (std::string& f : metaPageLayoutFaults(data_ + n * ps, ps, n))
        (n == r.currentPage ? r.damage : r.otherMeta).add(std::move(f));
    }
    Checker(*this, tx.meta_, Checker::Scope::State, r.damage).run();
    checkOtherMeta(tx.meta_, r);
    return {};
  });
  if (!s) r.damage.add(s.error().message());
  return r;
}

void DB::checkOtherMeta(const Meta& current, FileCheck& r) const {
  const pgid page = 1 - r.currentPage;
  const Meta other = Meta::decode(page == 0 ? meta0_ : meta1_);
  Status valid = other.validate();
  if (valid) {
    checkOtherMetaFields(other, page, pageSize_, filePages(), r.otherMeta);
    return;
  }
  const std::string what = Format("meta page %llu: %s; it names transaction %llu", ull(page),
                                  valid.error().message().c_str(), ull(other.txid));
  std::string why;
  r.newer = newerMeta(current, r.currentPage, &why);
  if (!r.newer && other.txid <= current.txid) {
    r.otherMeta.add(what + Format(", not newer than the current %llu", ull(current.txid)));
    return;
  }
  const std::string newerThan = Format(", newer than the current %llu, ", ull(current.txid));
  const bool reads = r.newer && r.newer->keys;
  std::string finding =
      what + newerThan +
      (reads ? Format("and its tree reads (%llu keys)", ull(*r.newer->keys)) : "but " + why);
  // Only a commit of this process that failed, and said so, may be written over.
  (r.newer ? r.damage : r.otherMeta).add(std::move(finding));
}

std::vector<std::string> DB::Check() {
  FileCheck r = CheckFile();
  return r.damage.lines();
}

}  // namespace tome
