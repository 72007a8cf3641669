// The one reading of a tree page's layout, for every reader of a page file: the engine's read
// path, its full check and the page scan of salvage. Nothing here throws and nothing reads
// outside the bytes it is given; what is wrong with a page is a PageFault value whose text
// names no page, so that each caller says where the page lies ("page 7: ...", "inline bucket
// page: ...", "element 3: ...").
//
// Two depths of reading:
//  - the read path's: `treePageShape` once per page (header and element table), then elements
//    one at a time (`leafKeyAt`, `leafEntryAt`, `branchKeyAt`), each checked against the page's
//    length. Cheap enough for every step of a lookup.
//  - the whole page's: `decodeTreePage` checks every rule the layout has (element flags, keys
//    packed after the element table, non-empty keys in ascending order, child ids) and returns
//    the elements; `decodeBucketValue` (one value) and `bucketValuesFault` (all of a leaf's)
//    judge nested bucket values, and `decodeFreelistIds` reads a free-list page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "netmender/tome/page.h"

namespace tome {

struct PageFault {
  // The page's type flags are not exactly one of branch and leaf (the read path names the
  // page's flags for it).
  bool wrongType = false;
  std::string what;  // "3 elements do not fit", "keys out of order at element 2"
};

// A page image and how much of it there is: `full` bytes belong to the page (its whole run of
// pages, or an inline image), of which the first `avail` lie in the file. Only a page cut short
// by the end of a damaged file has `avail` < `full`.
struct PageBytes {
  const std::uint8_t* data = nullptr;
  std::size_t avail = 0;
  std::size_t full = 0;
};

// --- the read path -------------------------------------------------------------------------

// Whether the header and element table of a tree page image of `len` bytes can be read: then its
// elements can be read one at a time with the functions below. Inline and without words, since
// every step down a tree asks; treePageFault says what is wrong.
enum class TreePageShape : std::uint8_t { kReads, kShort, kNotTree, kTableDoesNotFit };
inline TreePageShape treePageShape(const std::uint8_t* page, std::size_t len) {
  if (len < pageHeaderSize) return TreePageShape::kShort;
  if (!isTreePageType(pageFlags(page))) return TreePageShape::kNotTree;
  if (pageHeaderSize + std::size_t{pageCount(page)} * leafPageElementSize > len)
    return TreePageShape::kTableDoesNotFit;
  return TreePageShape::kReads;
}

// The words for a shape other than kReads.
[[gnu::cold]] PageFault treePageFault(TreePageShape shape, const std::uint8_t* page);

// The fault of an element whose key or value reaches past its page.
PageFault elementOutOfBounds(std::size_t i);

// Element i of a leaf (inside the element table, which treePageShape checked): its key, or
// nullopt when the key reaches past `len`.
inline std::optional<std::string_view> leafKeyAt(const std::uint8_t* page, std::size_t len,
                                                 std::size_t i) {
  const std::size_t off = elementOffset(i);
  const std::uint8_t* e = page + off;
  const std::uint64_t at = off + std::uint64_t{load32(e + 4)};
  const std::uint64_t ksize = load32(e + 8);
  if (at + ksize > len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(page + at), ksize);
}

// Element i of a leaf: flags, key and value, or nullopt when they reach past `len`.
inline std::optional<LeafEntry> leafEntryAt(const std::uint8_t* page, std::size_t len,
                                            std::size_t i) {
  const std::size_t off = elementOffset(i);
  const std::uint8_t* e = page + off;
  const std::uint64_t at = off + std::uint64_t{load32(e + 4)};
  const std::uint64_t ksize = load32(e + 8);
  const std::uint64_t vsize = load32(e + 12);
  if (at + ksize + vsize > len) return std::nullopt;
  const auto* key = reinterpret_cast<const char*>(page + at);
  return LeafEntry{load32(e), std::string_view(key, ksize), std::string_view(key + ksize, vsize)};
}

// Element i of a branch: its key, or nullopt when the key reaches past `len`.
inline std::optional<std::string_view> branchKeyAt(const std::uint8_t* page, std::size_t len,
                                                   std::size_t i) {
  const std::size_t off = elementOffset(i);
  const std::uint8_t* e = page + off;
  const std::uint64_t at = off + std::uint64_t{load32(e)};
  const std::uint64_t ksize = load32(e + 4);
  if (at + ksize > len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(page + at), ksize);
}

// A nested bucket's value as the read path opens it: whether its bytes frame a bucket header (at
// least the header, and nothing after it when the bucket has a root page). The rest of what
// decodeBucketValue judges (the root, an inline bucket's page) is read as the bucket is walked.
// Inline and without words, as treePageShape; bucketValueShapeFault says what is wrong.
enum class BucketValueShape : std::uint8_t { kReads, kShort, kRootedWithMore };
inline BucketValueShape bucketValueShape(std::string_view value) {
  if (value.size() < bucketHeaderSize) return BucketValueShape::kShort;
  if (value.size() != bucketHeaderSize && load64(value.data()) != 0)
    return BucketValueShape::kRootedWithMore;
  return BucketValueShape::kReads;
}

// The words for a shape other than kReads ("value of 17 bytes for a bucket with a root page").
[[gnu::cold]] PageFault bucketValueShapeFault(BucketValueShape shape, std::string_view value);

// Where a free-list page's ids begin, from its header: a count from 0xFFFF on does not fit the
// header's field, which then holds 0xFFFF, and the count takes the first 8-byte slot before the
// ids. The page's bytes up to there must be read before freelistIdCount.
inline std::size_t freelistIdsOffset(const std::uint8_t* page) {
  return pageCount(page) == 0xFFFF ? pageHeaderSize + 8 : pageHeaderSize;
}
inline std::uint64_t freelistIdCount(const std::uint8_t* page) {
  const std::uint16_t count = pageCount(page);
  return count == 0xFFFF ? load64(page + pageHeaderSize) : count;
}

// --- a page's place in its tree ------------------------------------------------------------

// A bound of the keys a parent gives a page (lower: at or above it; upper: below it); none is
// no bound.
using KeyBound = std::optional<std::string_view>;

// Whether key i of a page lies below the lower bound its parent gives the page. A branch's first
// key may: its parent lists the branch under the key that it had when the parent was written, and
// smaller keys may have come into the branch's first child since.
inline bool keyBelowRange(std::string_view key, std::size_t i, bool branch, KeyBound lo) {
  return lo && key < *lo && !(branch && i == 0);
}

// Whether a key of a page lies at or above the upper bound its parent gives the page.
inline bool keyPastRange(std::string_view key, KeyBound hi) {
  return hi && key >= *hi;
}

// The bounds child i of a branch gives its child page, in a branch whose own bounds are `lo` and
// `hi`: from the child's key (the branch's lower bound for the first child) to the next child's
// key (the branch's upper bound for the last).
struct KeyRange {
  KeyBound lo, hi;
};
inline KeyRange childKeyRange(const std::vector<BranchEntry>& children, std::size_t i, KeyBound lo,
                              KeyBound hi) {
  return {i == 0 ? lo : KeyBound(children[i].key),
          i + 1 < children.size() ? KeyBound(children[i + 1].key) : hi};
}

// --- whole pages ---------------------------------------------------------------------------

struct TreePage {
  bool leaf = false;
  std::vector<LeafEntry> entries;     // leaf: every element whose bytes lie in the file
  std::vector<BranchEntry> children;  // branch
  std::size_t cut = 0;                // leaf: elements whose bytes lie past the end of the file
};

// A writer starts every page from zeroed bytes, so the bytes of a page from `end` (where its last
// record ends) to the end of what lies in the file must be zero; the first one that is not.
std::optional<PageFault> bytesPastFault(PageBytes bytes, std::size_t end);

// Every rule of a branch or leaf page: type, element count, an element table inside the page,
// known element flags, keys and values packed after the table in element order with no gaps,
// non-empty keys in ascending order, branch children that are neither a meta page nor the page
// itself (`self`), and zero bytes past the last record (bytesPastFault). An inline image
// (`inlineImage`) must be a leaf of plain values that ends with its last element. A leaf cut short
// by the end of the file gives the elements before the cut and counts the rest in `cut`. Nested
// bucket values are left to `decodeBucketValue`, so that a caller can judge each bucket on its own.
tl::expected<TreePage, PageFault> decodeTreePage(PageBytes bytes, pgid self,
                                                 bool inlineImage = false);

// The same rules as decodeTreePage for a page in a file, without keeping its elements: what the
// read path asks of every page it loads for a read transaction.
std::optional<PageFault> treePageWholeFault(PageBytes bytes, pgid self);

// A nested bucket's value, by every rule the layout has: its shape (bucketValueShape), a root that
// is not a meta page, and for an inline bucket (root 0) a page image that is a leaf of plain values
// by decodeTreePage's rules. Gives the bucket header and an inline bucket's values.
struct BucketValue {
  BucketHeader header;
  std::vector<LeafEntry> inlineEntries;
  bool isInline() const { return header.root == 0; }
};
tl::expected<BucketValue, PageFault> decodeBucketValue(std::string_view value);

// A nested bucket's name as faults and findings show it: in double quotes, at most 64 bytes, every
// byte outside printable ASCII and the quotes and backslashes as \xHH ("\"net\\x00\"").
std::string quoteBucketName(std::string_view name);

// The first nested bucket value of a leaf that does not decode ("element 2: ...").
std::optional<PageFault> bucketValuesFault(const TreePage& page);

// The page ids a free-list page lists, as stored (their order and range are the caller's
// rules); a fault when the count or the ids reach past the page or the file. `wholePage` also
// judges the bytes past the last id (bytesPastFault): the check and the page scan ask for it;
// the engine, which only needs the ids, does not.
tl::expected<std::vector<pgid>, PageFault> decodeFreelistIds(PageBytes bytes,
                                                             bool wholePage = false);

}  // namespace tome
