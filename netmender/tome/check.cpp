// The full consistency check: page accounting, page types, element bounds and key order of the
// state a transaction sees. It reads only committed pages (the mapping), never nodes, and turns
// every damaged page into a finding instead of a failure.
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/tx.h"

namespace tome {

class Checker {
 public:
  explicit Checker(Tx& tx) : tx_(tx), db_(*tx.db_), hwm_(tx.meta_.pgid) {}

  std::vector<std::string> run() {
    auto ps = static_cast<std::uint64_t>(db_.PageSize());
    std::uint64_t filePages = std::min<std::uint64_t>(db_.mappedSize(), db_.readable_.load()) / ps;
    if (hwm_ > filePages) {
      add("high-water mark %llu beyond the end of the file (%llu pages)", ull(hwm_),
          ull(filePages));
    }
    // The next commit's meta would wrap to transaction id 0, which loses to this one: every
    // change from then on would be reported committed and never be seen.
    if (tx_.meta_.txid == std::numeric_limits<txid>::max()) {
      add("meta: transaction id %llu leaves no room for another commit", ull(tx_.meta_.txid));
    }
    state_.assign(std::min<std::uint64_t>(hwm_, filePages), 0);
    mark(0, reachable);
    mark(1, reachable);
    readFreelist();
    checkTree(tx_.meta_.root.root, std::string_view(), std::nullopt, 0, std::nullopt);
    for (pgid id = 0; id < state_.size(); ++id) {
      if (state_[id] == 0) add("page %llu: unreachable unfreed", ull(id));
    }
    if (suppressed_ > 0) {
      findings_.push_back(Format("%zu more findings not shown", suppressed_));
    }
    return std::move(findings_);
  }

 private:
  static constexpr std::uint8_t reachable = 1;
  static constexpr std::uint8_t freed = 2;

  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  // A wildly damaged file (say, a high-water mark far past its end) would otherwise give one
  // finding per page; the report keeps the first ones and counts the rest.
  static constexpr std::size_t maxFindings = 999;  // and one line for the rest

  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (findings_.size() >= maxFindings) {
      ++suppressed_;
      return;
    }
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    findings_.emplace_back(buf);
  }

  void addText(std::string text) {
    if (findings_.size() >= maxFindings) {
      ++suppressed_;
      return;
    }
    findings_.push_back(std::move(text));
  }

  // Records page id as `kind`; false when it is out of bounds or already accounted for.
  bool mark(pgid id, std::uint8_t kind) {
    if (id >= state_.size()) {
      add("page %llu: out of bounds: %llu", ull(id), ull(hwm_));
      return false;
    }
    std::uint8_t& s = state_[id];
    if (s == kind) {
      add(kind == freed ? "page %llu: already freed" : "page %llu: multiple references", ull(id));
      return false;
    }
    if (s != 0) {
      add("page %llu: reachable freed", ull(id));
      return false;
    }
    s = kind;
    return true;
  }

  void readFreelist() {
    pgid id = tx_.meta_.freelist;
    try {
      PageRef p = db_.page(id, hwm_);
      if ((p.flags() & freelistPageFlag) == 0) {
        add("page %llu: invalid type: freelist expected, flags %x", ull(id), p.flags());
        return;
      }
      for (pgid i = id; i <= id + p.overflow(); ++i) mark(i, reachable);
      std::vector<pgid> ids = freelist::stored(p);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        pgid f = ids[i];
        if (i > 0 && f < ids[i - 1])
          add("page %llu: free list out of order at page %llu", ull(id), ull(f));
        if (f < 2) {
          add("page %llu: meta page listed as free", ull(f));
          continue;
        }
        mark(f, freed);
      }
    } catch (const ConsistencyFailure& e) {
      addText(e.what());
    }
  }

  // Walks the tree from page id. Keys must be ascending, at or above `lo` and below `hi`; a page
  // with elements begins with the key `named` under which its parent lists it (none for a root).
  void checkTree(pgid id, std::string_view lo, std::optional<std::string_view> hi, int depth,
                 std::optional<std::string_view> named) {
    if (depth > 256) {
      add("page %llu: tree deeper than 256 levels", ull(id));
      return;
    }
    PageRef p{};
    try {
      p = db_.page(id, hwm_);
    } catch (const ConsistencyFailure& e) {
      addText(e.what());
      return;
    }
    for (pgid i = id; i <= id + p.overflow(); ++i) {
      if (!mark(i, reachable)) return;
    }
    if (!p.isBranch() && !p.isLeaf()) {
      add("page %llu: invalid type: %x", ull(id), p.flags());
      return;
    }
    if (p.id() != id) add("page %llu: its header names page %llu", ull(id), ull(p.id()));
    try {
      p.checkTreePage();
      if (named && p.count() > 0 && (p.isLeaf() ? p.leafKey(0) : p.branchKey(0)) != *named) {
        add("page %llu: its first key differs from its parent's key for it", ull(id));
      }
      checkPage(p, id, lo, hi, depth);
    } catch (const ConsistencyFailure& e) {
      addText(e.what());
    }
  }

  void checkPage(const PageRef& p, pgid id, std::string_view lo, std::optional<std::string_view> hi,
                 int depth) {
    std::size_t n = p.count();
    if (p.isBranch() && n == 0) {
      add("page %llu: branch page without elements", ull(id));
      return;
    }
    std::string_view prev;
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view k = p.isLeaf() ? p.leafKey(i) : p.branchKey(i);
      if (p.isLeaf()) (void)p.leafValue(i);
      if (k.empty()) add("page %llu: element %zu has an empty key", ull(id), i);
      if (i > 0 && k <= prev) add("page %llu: keys out of order at element %zu", ull(id), i);
      if (k < lo && (p.isLeaf() || i > 0)) {
        add("page %llu: key at element %zu below its parent's key", ull(id), i);
      }
      if (hi && k >= *hi)
        add("page %llu: key at element %zu not below the next parent key", ull(id), i);
      prev = k;
    }
    if (p.isBranch()) {
      for (std::size_t i = 0; i < n; ++i) {
        pgid child = p.branchPgid(i);
        if (child == id) {
          add("page %llu: element %zu refers to its own page", ull(id), i);
          continue;
        }
        std::string_view clo = i == 0 ? lo : p.branchKey(i);
        std::optional<std::string_view> chi = i + 1 < n ? std::optional(p.branchKey(i + 1)) : hi;
        checkTree(child, clo, chi, depth + 1, p.branchKey(i));
      }
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if ((p.leafFlags(i) & bucketLeafFlag) == 0) continue;
      checkNestedBucket(p.leafKey(i), p.leafValue(i), depth);
    }
  }

  void checkNestedBucket(std::string_view name, std::string_view value, int depth) {
    if (value.size() < bucketHeaderSize) {
      add("bucket %s: value of %zu bytes is shorter than a bucket header", printable(name).c_str(),
          value.size());
      return;
    }
    BucketHeader h = BucketHeader::decode(reinterpret_cast<const std::uint8_t*>(value.data()));
    if (h.root != 0) {
      checkTree(h.root, std::string_view(), std::nullopt, depth + 1, std::nullopt);
      return;
    }
    std::string_view image = value.substr(bucketHeaderSize);
    PageRef p{reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), true};
    try {
      p.checkTreePage();
      if (!p.isLeaf()) {
        add("bucket %s: inline page is not a leaf", printable(name).c_str());
        return;
      }
      std::string_view prev;
      for (std::size_t i = 0; i < p.count(); ++i) {
        std::string_view k = p.leafKey(i);
        (void)p.leafValue(i);
        if (k.empty())
          add("bucket %s: inline element %zu has an empty key", printable(name).c_str(), i);
        if (i > 0 && k <= prev) {
          add("bucket %s: inline keys out of order at element %zu", printable(name).c_str(), i);
        }
        if ((p.leafFlags(i) & bucketLeafFlag) != 0) {
          add("bucket %s: inline bucket holds a bucket", printable(name).c_str());
        }
        prev = k;
      }
    } catch (const ConsistencyFailure& e) {
      addText("bucket " + printable(name) + ": " + e.what());
    }
  }

  static std::string printable(std::string_view s) {
    std::string out = "\"";
    for (char byte : s.substr(0, 64)) {
      auto c = static_cast<unsigned char>(byte);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        out.push_back(static_cast<char>(c));
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    return out + "\"";
  }

  Tx& tx_;
  DB& db_;
  pgid hwm_;
  std::vector<std::uint8_t> state_;
  std::vector<std::string> findings_;
  std::size_t suppressed_ = 0;
};

std::vector<std::string> Tx::Check() {
  if (closed()) return {ErrTxClosed.message()};
  return Checker(*this).run();
}

}  // namespace tome
