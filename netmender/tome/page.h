// The on-disk page layout: page header, element records, limits of the format.
// A PageRef is a view of one page (or run of pages, or an inline page image inside a value) with
// the number of bytes it may span; every element access is checked against that length, so a
// damaged page raises ConsistencyFailure instead of reading outside the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tome {

using pgid = std::uint64_t;
using txid = std::uint64_t;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the page format is little-endian");

constexpr std::size_t pageHeaderSize = 16;
constexpr std::size_t branchPageElementSize = 16;
constexpr std::size_t leafPageElementSize = 16;
constexpr std::size_t bucketHeaderSize = 16;

constexpr std::uint16_t branchPageFlag = 0x01;
constexpr std::uint16_t leafPageFlag = 0x02;
constexpr std::uint16_t metaPageFlag = 0x04;
constexpr std::uint16_t freelistPageFlag = 0x10;

constexpr std::uint32_t bucketLeafFlag = 0x01;

// What a page's type flags make of it. A writer sets exactly one type flag; a reader tests the
// bits: a page is a tree page when it has the branch or the leaf bit, and a leaf when it has the
// leaf bit. Every reader of a tree page (the read path, the page decoder) decides by these two.
inline bool isTreePageType(std::uint16_t flags) {
  return (flags & (branchPageFlag | leafPageFlag)) != 0;
}
inline bool isLeafPageType(std::uint16_t flags) {
  return (flags & leafPageFlag) != 0;
}

constexpr std::size_t MaxKeySize = 32768;
constexpr std::size_t MaxValueSize = 2147483646;  // 2^31 - 2
constexpr std::size_t maxAllocSize = 0x7FFFFFFF;
constexpr std::uint64_t maxMapSize = 0xFFFFFFFFFFFFULL;
constexpr std::uint64_t maxMmapStep = 1ULL << 30;
constexpr std::size_t maxElementsPerPage = 0xFFFF;  // count stays below this

// Deeper than any tree or nesting of buckets the engine builds (fan-out is at least two). Every
// walk over child pages or nested buckets (the cursor, the bucket's page walk, the check, the
// tool's listings) stops past this depth, so a damaged file that chains pages or buckets into a
// cycle is reported instead of followed. A tree's levels and the nesting of buckets are bounded
// each on their own: a bucket deep in the nesting may still have a tree of maxDepth levels.
constexpr std::size_t maxDepth = 256;

// Whether `levels` levels of a tree (its root is level 1), or of nested buckets (a child of the
// top-level bucket is level 1), are more than any the engine builds.
inline bool pastMaxDepth(std::size_t levels) {
  return levels > maxDepth;
}

// Unaligned little-endian loads and stores.
inline std::uint16_t load16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store16(void* p, std::uint16_t v) {
  std::memcpy(p, &v, 2);
}
inline void store32(void* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void store64(void* p, std::uint64_t v) {
  std::memcpy(p, &v, 8);
}

// Compares keys as unsigned byte strings (std::string_view does exactly this via char_traits).
inline int compareKeys(std::string_view a, std::string_view b) {
  return a.compare(b);
}

// A bucket header: 16 bytes at the start of a bucket value, or the meta's root pair.
struct BucketHeader {
  pgid root = 0;
  std::uint64_t sequence = 0;

  static BucketHeader decode(const std::uint8_t* p) { return {load64(p), load64(p + 8)}; }
  void encode(std::uint8_t* p) const {
    store64(p, root);
    store64(p + 8, sequence);
  }
};

// The page header's fields: where each lies, how it is read from a page image and how it is
// written into a page buffer. Every access to a header goes through these.
constexpr std::size_t pageIdOffset = 0;         // 8 bytes
constexpr std::size_t pageFlagsOffset = 8;      // 2 bytes
constexpr std::size_t pageCountOffset = 10;     // 2 bytes
constexpr std::size_t pageOverflowOffset = 12;  // 4 bytes

inline pgid pageId(const std::uint8_t* p) {
  return load64(p + pageIdOffset);
}
inline std::uint16_t pageFlags(const std::uint8_t* p) {
  return load16(p + pageFlagsOffset);
}
inline std::uint16_t pageCount(const std::uint8_t* p) {
  return load16(p + pageCountOffset);
}
inline std::uint32_t pageOverflow(const std::uint8_t* p) {
  return load32(p + pageOverflowOffset);
}

inline void setPageId(std::uint8_t* p, pgid id) {
  store64(p + pageIdOffset, id);
}
inline void setPageFlags(std::uint8_t* p, std::uint16_t flags) {
  store16(p + pageFlagsOffset, flags);
}
// Adds `flags` to those already set.
inline void addPageFlags(std::uint8_t* p, std::uint16_t flags) {
  setPageFlags(p, static_cast<std::uint16_t>(pageFlags(p) | flags));
}
inline void setPageCount(std::uint8_t* p, std::uint16_t count) {
  store16(p + pageCountOffset, count);
}
inline void setPageOverflow(std::uint8_t* p, std::uint32_t overflow) {
  store32(p + pageOverflowOffset, overflow);
}

// Where element i's 16 bytes begin (leaf and branch elements have the same size), and the two
// fields of an element that need no bounds beyond the element table's own.
inline std::size_t elementOffset(std::size_t i) {
  static_assert(leafPageElementSize == branchPageElementSize);
  return pageHeaderSize + i * leafPageElementSize;
}
inline const std::uint8_t* elementAt(const std::uint8_t* page, std::size_t i) {
  return page + elementOffset(i);
}
inline std::uint32_t leafFlagsAt(const std::uint8_t* page, std::size_t i) {
  return load32(elementAt(page, i));
}
inline pgid branchChildAt(const std::uint8_t* page, std::size_t i) {
  return load64(elementAt(page, i) + 8);
}

// One element of a leaf page (flags, key and value) and of a branch page (first key of the
// child, child page), as views into the page's bytes.
struct LeafEntry {
  std::uint32_t flags = 0;  // 0, or bucketLeafFlag for a nested bucket
  std::string_view key;
  std::string_view value;
  bool isBucket() const { return (flags & bucketLeafFlag) != 0; }
};

struct BranchEntry {
  std::string_view key;  // the first key of the child page
  pgid child = 0;
};

// View of a page image: `data` points at the page header and `len` bytes may be read from it.
// `inlined` marks the leaf image inside an inline bucket's value.
// Trivially constructible so that cursor stacks cost nothing to set up; value-initialise it
// (`PageRef{}`) for an empty reference.
struct PageRef {
  const std::uint8_t* data;
  std::size_t len;
  bool inlined;

  explicit operator bool() const { return data != nullptr; }

  pgid id() const { return pageId(data); }
  std::uint16_t flags() const { return pageFlags(data); }
  std::uint16_t count() const { return pageCount(data); }
  std::uint32_t overflow() const { return pageOverflow(data); }
  // Of a tree page (checkTreePage): a leaf, or else a branch.
  bool isLeaf() const { return isLeafPageType(flags()); }
  bool isBranch() const { return !isLeaf(); }

  // Raises ConsistencyFailure unless the page is a branch or leaf whose element array fits.
  // The checks are the page decoder's (page_decode.h); these accessors raise what it finds.
  void checkTreePage() const;

  // Element accessors; each checks its key/value range against `len`. Flags and child ids lie
  // in the element table, which checkTreePage has checked.
  std::uint32_t leafFlags(std::size_t i) const { return leafFlagsAt(data, i); }
  std::string_view leafKey(std::size_t i) const;  // the key alone, for bisection
  LeafEntry leafEntry(std::size_t i) const;
  std::string_view branchKey(std::size_t i) const;
  pgid branchPgid(std::size_t i) const { return branchChildAt(data, i); }

  // The page id for messages ("page %d"); inline images report 0.
  std::uint64_t nameId() const { return inlined ? 0 : id(); }
};

// Writes a whole page header into a page buffer.
inline void setPageHeader(std::uint8_t* p, pgid id, std::uint16_t flags, std::uint16_t count,
                          std::uint32_t overflow) {
  setPageId(p, id);
  setPageFlags(p, flags);
  setPageCount(p, count);
  setPageOverflow(p, overflow);
}

}  // namespace tome
