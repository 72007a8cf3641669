/*
 * Turns page bytes into elements or a PageFault, never reading past the lengths in PageBytes.
 * judgeTreePage is the core: it checks the header, type and element table, then readLeaf or
 * readBranch walks the elements with a running offset `off`, which each key must start at, so keys
 * and values are packed back to back after the table. When no leaf was cut short, bytesPastFault
 * then requires zeros from `off` to the end of what is in the file. decodeTreePage keeps the
 * elements and treePageWholeFault only judges the page; decodeBucketValue runs decodeTreePage
 * again on an inline bucket's image.
 */
#include "netmender/tome/page_decode.h"

#include "common/text/text.h"
#include "netmender/tome/errors.h"

namespace tome {
namespace {

// Every fault built here has wrongType false; only a type mismatch sets it, and that is built
// inline.
PageFault fault(std::string what) {
  return PageFault{false, std::move(what)};
}

std::string nth(std::size_t i) {
  return "element " + std::to_string(i);
}

// The element table of `count` elements must lie in the page and in the file.
std::optional<PageFault> tableFault(PageBytes b, std::size_t count) {
  // First checked against `full`, which reports the same fault as the read path; only then against
  // `avail`, so a table cut off by the end of the file gets its own message.
  const std::size_t end = pageHeaderSize + count * leafPageElementSize;
  if (end > b.full) return treePageFault(TreePageShape::kTableDoesNotFit, b.data);
  if (end > b.avail) return fault("the element table lies past the end of the file");
  return std::nullopt;
}

// Where element i's key begins (page offset), from its `pos` field.
std::size_t keyOffset(const std::uint8_t* page, std::size_t i, bool leaf) {
  const std::uint8_t* e = elementAt(page, i);
  // The `pos` field is relative to the element's own start. It is 4 bytes into a leaf element,
  // after the flags, and the first field of a branch element.
  return elementOffset(i) + load32(leaf ? e + 4 : e);
}

// Keys are never empty. Their length has no limit of its own here: a key that a writer takes is
// at most MaxKeySize bytes, but the page's bounds are what reading relies on.
std::optional<PageFault> keyFault(std::size_t i, std::size_t ksize) {
  if (ksize == 0) return fault(nth(i) + " has an empty key");
  return std::nullopt;
}

// The leaf elements of `b`, each with every rule checked; `off` ends at the end of the last.
// Elements are kept in `out` when it is given (the read path only judges the page).
tl::expected<void, PageFault> readLeaf(PageBytes b, bool inlineImage, TreePage* out,
                                       std::size_t& off, std::size_t& cut) {
  const std::size_t count = pageCount(b.data);
  if (out) out->entries.reserve(count);
  std::optional<std::string_view> prev;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t flags = leafFlagsAt(b.data, i);
    // Checked before the unknown-flags test, so an inline bucket that nests a bucket gets the
    // clearer message.
    if (inlineImage && flags == bucketLeafFlag)
      return tl::unexpected(fault(nth(i) + " is a bucket, which an inline bucket cannot hold"));
    if (flags > bucketLeafFlag || (inlineImage && flags != 0))
      return tl::unexpected(fault(nth(i) + Format(" has unknown flags %x", flags)));
    if (keyOffset(b.data, i, true) != off)
      return tl::unexpected(fault(nth(i) + " is not packed after the one before it"));
    const std::uint8_t* e = elementAt(b.data, i);
    const std::size_t ksize = load32(e + 8);
    if (auto f = keyFault(i, ksize)) return tl::unexpected(*f);
    const std::size_t end = off + ksize + load32(e + 12);
    // Running past the page is a fault. Running past only the file, on a truncated last page, ends
    // the walk without a fault: e.g. count 5 with element 3 past `avail` keeps elements 0 to 2 and
    // sets cut = 2.
    if (end > b.full) return tl::unexpected(elementOutOfBounds(i));
    if (end > b.avail) {
      cut = count - i;
      return {};
    }
    const std::string_view key(reinterpret_cast<const char*>(b.data + off), ksize);
    // The test uses `>=`, so a duplicate key fails here just as a smaller one does.
    if (prev && *prev >= key) return tl::unexpected(fault("keys out of order at " + nth(i)));
    prev = key;
    // end <= full was checked just above, so leafEntryAt cannot give nullopt here.
    if (out) out->entries.push_back(*leafEntryAt(b.data, b.full, i));
    off = end;
  }
  return {};
}

tl::expected<void, PageFault> readBranch(PageBytes b, pgid self, TreePage* out, std::size_t& off) {
  const std::size_t count = pageCount(b.data);
  if (out) out->children.reserve(count);
  std::optional<std::string_view> prev;
  for (std::size_t i = 0; i < count; ++i) {
    if (keyOffset(b.data, i, false) != off)
      return tl::unexpected(fault(nth(i) + " is not packed after the one before it"));
    const std::size_t ksize = load32(elementAt(b.data, i) + 4);
    if (auto f = keyFault(i, ksize)) return tl::unexpected(*f);
    if (off + ksize > b.full) return tl::unexpected(elementOutOfBounds(i));
    // Unlike a leaf, a branch cut off by the end of the file is a fault: a branch with some of its
    // children missing is not returned.
    if (off + ksize > b.avail)
      return tl::unexpected(fault(nth(i) + " lies past the end of the file"));
    const BranchEntry entry{*branchKeyAt(b.data, b.full, i), branchChildAt(b.data, i)};
    // Ids 0 and 1 are taken as the meta pages, so no child may name them.
    if (entry.child < 2)
      return tl::unexpected(fault(nth(i) + Format(" names meta page %llu", ull(entry.child))));
    if (entry.child == self) return tl::unexpected(fault(nth(i) + " refers to its own page"));
    if (prev && *prev >= entry.key) return tl::unexpected(fault("keys out of order at " + nth(i)));
    prev = entry.key;
    if (out) out->children.push_back(entry);
    off += ksize;
  }
  return {};
}

// Every rule of a branch or leaf page (see decodeTreePage); the elements go to `out` when given.
tl::expected<void, PageFault> judgeTreePage(PageBytes b, pgid self, bool inlineImage,
                                            TreePage* out) {
  if (b.full < pageHeaderSize) return tl::unexpected(fault("shorter than its header"));
  if (b.avail < pageHeaderSize)
    return tl::unexpected(fault("the header lies past the end of the file"));
  const std::uint16_t flags = pageFlags(b.data);
  // A tree page as every reader takes it, that carries its one type flag and no other, as
  // every writer sets it.
  const bool leaf = isLeafPageType(flags);
  // Flags such as 0x03 pass isTreePageType and set leaf, but are not exactly 0x02, so they are
  // rejected as a wrong type.
  if (!isTreePageType(flags) || flags != (leaf ? leafPageFlag : branchPageFlag))
    return tl::unexpected(PageFault{true, Format("invalid page type %x", flags)});
  const std::size_t count = pageCount(b.data);
  if (count >= maxElementsPerPage)
    return tl::unexpected(fault(Format("%zu elements, more than a page holds", count)));
  // The short and type cases were ruled out above, so in practice only kTableDoesNotFit can come
  // from here.
  if (auto shape = treePageShape(b.data, b.full); shape != TreePageShape::kReads)
    return tl::unexpected(treePageFault(shape, b.data));
  if (out) out->leaf = leaf;
  // A leaf may be empty; a branch with no children leaves nothing to descend to.
  if (!leaf && count == 0) return tl::unexpected(fault("branch page without elements"));
  if (auto f = tableFault(b, count)) return tl::unexpected(*f);
  std::size_t off = pageHeaderSize + count * leafPageElementSize;
  std::size_t cut = 0;
  auto read = leaf ? readLeaf(b, inlineImage, out, off, cut) : readBranch(b, self, out, off);
  if (!read) return tl::unexpected(read.error());
  if (out) out->cut = cut;
  // An inline image has avail == full, so it can never be cut, and its last element must end
  // exactly at its last byte.
  if (inlineImage && off != b.full)
    return tl::unexpected(fault("page has bytes after its last element"));
  // On a cut, `off` stops at the first missing element, and the bytes after it are that element's
  // partial data, not padding, so they are not checked.
  if (cut == 0) {
    if (auto f = bytesPastFault(b, off)) return tl::unexpected(*f);
  }
  return {};
}

}  // namespace

std::optional<PageFault> bytesPastFault(PageBytes b, std::size_t end) {
  // Most of a page's room is zero: compare a block of words at a time, and look at single bytes
  // only from the block that holds the first one that is not.
  constexpr std::size_t kBlock = 64;
  std::size_t at = end;
  // Whole 64-byte blocks are taken only while they lie inside `avail`. E.g. end 100, avail 300:
  // blocks start at 100, 164 and 228, and the bytes 292 to 299 are left to the byte loop.
  for (; at + kBlock <= b.avail; at += kBlock) {
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < kBlock; w += 8) any |= load64(b.data + at + w);
    if (any != 0) break;
  }
  // Starts at the nonzero block, or at the tail shorter than a block, so the reported byte is the
  // first nonzero one. Bytes from `avail` to `full` are not read.
  for (; at < b.avail; ++at) {
    if (b.data[at] != 0) return fault(Format("byte %zu, past its last record, is not zero", at));
  }
  return std::nullopt;
}

PageFault treePageFault(TreePageShape shape, const std::uint8_t* page) {
  switch (shape) {
    case TreePageShape::kShort:
      return fault("shorter than its header");
    case TreePageShape::kNotTree:
      return PageFault{true, Format("invalid page type %x", pageFlags(page))};
    case TreePageShape::kTableDoesNotFit:
      return fault(Format("%u elements do not fit", pageCount(page)));
    case TreePageShape::kReads:
      break;
  }
  // Only reached for kReads: a PageFault with wrongType false and empty text.
  return {};  // nothing is wrong
}

PageFault elementOutOfBounds(std::size_t i) {
  return fault(nth(i) + " out of bounds");
}

tl::expected<TreePage, PageFault> decodeTreePage(PageBytes b, pgid self, bool inlineImage) {
  TreePage page;
  if (auto judged = judgeTreePage(b, self, inlineImage, &page); !judged)
    return tl::unexpected(judged.error());
  return page;
}

std::optional<PageFault> treePageWholeFault(PageBytes b, pgid self) {
  if (auto judged = judgeTreePage(b, self, false, nullptr); !judged) return judged.error();
  return std::nullopt;
}

std::string quoteBucketName(std::string_view name) {
  return text::QuoteBytes(
      name, text::ByteQuoting{.limit = 64, .noteLength = false, .hexDelimiters = true});
}

std::optional<PageFault> bucketValuesFault(const TreePage& page) {
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    // Plain values are skipped; the first bucket value that fails, counted in element order, is
    // reported.
    if (!page.entries[i].isBucket()) continue;
    if (auto v = decodeBucketValue(page.entries[i].value); !v)
      return fault(nth(i) + ": " + v.error().what);
  }
  return std::nullopt;
}

PageFault bucketValueShapeFault(BucketValueShape shape, std::string_view value) {
  switch (shape) {
    case BucketValueShape::kShort:
      return fault(Format("value of %zu bytes is shorter than a bucket header", value.size()));
    case BucketValueShape::kRootedWithMore:
      return fault(Format("value of %zu bytes for a bucket with a root page", value.size()));
    case BucketValueShape::kReads:
      break;
  }
  return {};  // nothing is wrong
}

tl::expected<BucketValue, PageFault> decodeBucketValue(std::string_view value) {
  if (auto shape = bucketValueShape(value); shape != BucketValueShape::kReads)
    return tl::unexpected(bucketValueShapeFault(shape, value));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  BucketValue out{BucketHeader::decode(bytes), {}};
  // A nonzero root means the value is exactly the 16-byte header, which bucketValueShape has
  // already required.
  if (!out.isInline()) {
    if (out.header.root < 2)
      return tl::unexpected(fault(Format("its root is meta page %llu", ull(out.header.root))));
    return out;
  }
  const std::uint8_t* image = bytes + bucketHeaderSize;
  // Never negative: the shape check guaranteed at least bucketHeaderSize bytes. A value of exactly
  // 16 bytes with root 0 gives len 0 and fails the check on the next line.
  const std::size_t len = value.size() - bucketHeaderSize;
  if (len < pageHeaderSize) return tl::unexpected(fault("inline page shorter than its header"));
  if (pageId(image) != 0)
    return tl::unexpected(fault(Format("inline page names page %llu", ull(pageId(image)))));
  if (pageFlags(image) != leafPageFlag) return tl::unexpected(fault("inline page is not a leaf"));
  if (pageOverflow(image) != 0)
    return tl::unexpected(fault("inline page claims continuation pages"));
  // The image is wholly in memory, so avail and full are both len. Self 0 is passed, the same id
  // the image must carry.
  auto page = decodeTreePage(PageBytes{image, len, len}, 0, true);
  if (!page) return tl::unexpected(fault("inline " + page.error().what));
  out.inlineEntries = std::move(page->entries);
  return out;
}

tl::expected<std::vector<pgid>, PageFault> decodeFreelistIds(PageBytes b, bool wholePage) {
  if (b.full < pageHeaderSize) return tl::unexpected(fault("shorter than its header"));
  if (b.avail < pageHeaderSize)
    return tl::unexpected(fault("the header lies past the end of the file"));
  const std::size_t start = freelistIdsOffset(b.data);
  // The overflow count takes an 8-byte slot after the header, so even the count may lie outside a
  // short page or file.
  if (b.full < start) return tl::unexpected(fault("free list count out of bounds"));
  if (b.avail < start)
    return tl::unexpected(fault("the free list count lies past the end of the file"));
  const std::uint64_t n = freelistIdCount(b.data);
  // Division keeps a huge stored 64-bit count from overflowing n * 8. E.g. start 16 and full 4096
  // allow at most 510 ids. After this check start + n * 8 is at most full, so the next line cannot
  // overflow.
  if (n > (b.full - start) / 8)
    return tl::unexpected(fault(Format("free list of %llu ids out of bounds", ull(n))));
  if (start + n * 8 > b.avail)
    return tl::unexpected(fault("the free list's ids lie past the end of the file"));
  std::vector<pgid> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) ids[i] = load64(b.data + start + i * 8);
  if (wholePage) {
    if (auto f = bytesPastFault(b, start + n * 8)) return tl::unexpected(*f);
  }
  return ids;
}

}  // namespace tome
