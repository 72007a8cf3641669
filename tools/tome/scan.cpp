#include "tools/tome/scan.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tometool {
namespace {

std::string_view AsView(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

std::string Nth(std::size_t i) {
  return "element " + std::to_string(i);
}

std::string CheckBucketValue(std::string_view value);

// Reads the leaf elements of the page image at `base`: `full` bytes belong to the page, of
// which `avail` are in the file. Returns what is wrong, or "" when the page holds.
std::string ReadLeaf(const std::uint8_t* base, std::size_t avail, std::size_t full,
                     bool inlineImage, std::vector<Entry>& out, std::size_t& cut) {
  const std::size_t count = tome::pageCount(base);
  if (count >= tome::maxElementsPerPage) return "element count " + std::to_string(count);
  std::size_t off = tome::pageHeaderSize + count * tome::leafPageElementSize;
  if (off > full) return "the element table does not fit the page";
  if (off > avail) return "the element table lies past the end of the file";
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t elem = tome::pageHeaderSize + i * tome::leafPageElementSize;
    const std::uint32_t flags = tome::load32(base + elem);
    const std::size_t at = elem + tome::load32(base + elem + 4);
    const std::size_t ksize = tome::load32(base + elem + 8);
    const std::size_t vsize = tome::load32(base + elem + 12);
    if (flags > tome::bucketLeafFlag || (inlineImage && flags != 0))
      return Nth(i) + " has unknown flags";
    if (at != off) return Nth(i) + " is not packed after the one before it";
    if (ksize == 0 || ksize > tome::MaxKeySize) return Nth(i) + " has a key of a wrong size";
    const std::size_t end = off + ksize + vsize;
    if (end > full) return Nth(i) + " reaches past its page";
    if (end > avail) {
      cut = count - i;
      return "";
    }
    Entry e{flags, AsView(base + off, ksize), AsView(base + off + ksize, vsize)};
    if (!out.empty() && out.back().key >= e.key) return "keys out of order at " + Nth(i);
    if (e.IsBucket()) {
      if (std::string w = CheckBucketValue(e.value); !w.empty()) return Nth(i) + ": " + w;
    }
    out.push_back(e);
    off = end;
  }
  if (inlineImage && off != full) return "bytes after the last entry of an inline bucket";
  return "";
}

std::string CheckBucketValue(std::string_view value) {
  if (value.size() < tome::bucketHeaderSize) return "a bucket value shorter than its header";
  const pgid root = BucketRoot(value);
  if (root != 0) {
    if (value.size() != tome::bucketHeaderSize) return "a bucket value of a wrong size";
    if (root < 2) return "a bucket whose root is a meta page";
    return "";
  }
  if (value.size() < tome::bucketHeaderSize + tome::pageHeaderSize)
    return "an inline bucket without its page";
  const auto* image = reinterpret_cast<const std::uint8_t*>(value.data()) + tome::bucketHeaderSize;
  const std::size_t len = value.size() - tome::bucketHeaderSize;
  if (tome::pageId(image) != 0 || tome::pageFlags(image) != tome::leafPageFlag ||
      tome::pageOverflow(image) != 0)
    return "an inline bucket whose page header is wrong";
  std::vector<Entry> entries;
  std::size_t cut = 0;
  std::string w = ReadLeaf(image, len, len, true, entries, cut);
  return w.empty() ? "" : "an inline bucket: " + w;
}

std::string ReadBranch(const std::uint8_t* base, std::size_t avail, std::size_t full, pgid self,
                       std::vector<Child>& out) {
  const std::size_t count = tome::pageCount(base);
  if (count == 0) return "a branch without elements";
  if (count >= tome::maxElementsPerPage) return "element count " + std::to_string(count);
  std::size_t off = tome::pageHeaderSize + count * tome::branchPageElementSize;
  if (off > full) return "the element table does not fit the page";
  if (off > avail) return "the element table lies past the end of the file";
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t elem = tome::pageHeaderSize + i * tome::branchPageElementSize;
    const std::size_t at = elem + tome::load32(base + elem);
    const std::size_t ksize = tome::load32(base + elem + 4);
    const pgid child = tome::load64(base + elem + 8);
    if (at != off) return Nth(i) + " is not packed after the one before it";
    if (ksize == 0 || ksize > tome::MaxKeySize) return Nth(i) + " has a key of a wrong size";
    if (off + ksize > full) return Nth(i) + " reaches past its page";
    if (off + ksize > avail) return Nth(i) + " lies past the end of the file";
    if (child < 2 || child == self) return Nth(i) + " names page " + std::to_string(child);
    Child c{AsView(base + off, ksize), child};
    if (!out.empty() && out.back().key >= c.key) return "keys out of order at " + Nth(i);
    out.push_back(c);
    off += ksize;
  }
  return "";
}

std::string ReadFreelist(const std::uint8_t* base, std::size_t avail, std::size_t full,
                         std::vector<pgid>& out) {
  std::size_t start = tome::pageHeaderSize;
  std::uint64_t n = tome::pageCount(base);
  if (n == 0xFFFF) {
    if (start + 8 > avail) return "the id count lies past the end of the file";
    n = tome::load64(base + start);
    start += 8;
  }
  if (n > (full - std::min(full, start)) / 8) return "more ids than the page holds";
  if (start + n * 8 > avail) return "the ids lie past the end of the file";
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const pgid id = tome::load64(base + start + i * 8);
    if (id < 2 || (!out.empty() && out.back() >= id)) return "ids not ascending from 2";
    out.push_back(id);
  }
  return "";
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<Entry> InlineEntries(std::string_view value) {
  std::vector<Entry> entries;
  if (value.size() < tome::bucketHeaderSize + tome::pageHeaderSize) return entries;
  const auto* image = reinterpret_cast<const std::uint8_t*>(value.data()) + tome::bucketHeaderSize;
  const std::size_t len = value.size() - tome::bucketHeaderSize;
  std::size_t cut = 0;
  if (!ReadLeaf(image, len, len, true, entries, cut).empty()) entries.clear();
  return entries;
}

PageFile::PageFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  static constexpr std::array<std::uint64_t, 8> kSizes = {4096, 512,   1024,  2048,
                                                          8192, 16384, 32768, 65536};
  // A meta page that carries the magic number names the page size.
  for (std::uint64_t meta = 0; meta < 2 && !usable_; ++meta) {
    for (std::uint64_t size : kSizes) {
      const std::uint64_t at = meta * size;
      if (at + tome::pageHeaderSize + tome::metaSize > bytes_.size()) continue;
      tome::Meta m = tome::Meta::decode(bytes_.data() + at + tome::pageHeaderSize);
      if (m.magic == tome::magic && m.pageSize == size) {
        ps_ = size;
        usable_ = sizeFromMeta_ = true;
        break;
      }
    }
  }
  if (usable_) return;
  // Otherwise the size under which the most pages read as pages of the format (4096 first on a
  // tie); none at all: this is not a page file.
  std::size_t best = 0;
  std::uint64_t bestSize = 4096;
  for (std::uint64_t size : kSizes) {
    ps_ = size;
    std::size_t good = 0;
    for (pgid id = 2; id < Pages(); ++id) {
      const Page p = Read(id);
      good += p.kind != Kind::Unreadable && !p.headerId ? 1U : 0U;
    }
    if (good > best) {
      best = good;
      bestSize = size;
    }
  }
  ps_ = bestSize;
  usable_ = best > 0;
}

Page PageFile::Read(pgid id) const {
  Page p;
  if (id >= Pages()) {
    p.why = "lies past the end of the file";
    return p;
  }
  const std::size_t off = id * ps_;
  const std::uint8_t* base = bytes_.data() + off;
  const std::size_t inFile = bytes_.size() - off;
  if (inFile < tome::pageHeaderSize) {
    p.why = "is cut short by the end of the file";
    return p;
  }
  if (tome::pageId(base) != id) {
    if (AllZero(base, std::min<std::size_t>(ps_, inFile))) {
      p.why = "is all zero";
      return p;
    }
    p.headerId = tome::pageId(base);
  }
  const std::uint16_t flags = tome::pageFlags(base);
  p.overflow = tome::pageOverflow(base);
  const std::uint64_t pages = std::uint64_t{p.overflow} + 1;
  if (pages > tome::maxMapSize / ps_) {
    p.why = "claims a run of " + std::to_string(pages) + " pages";
    return p;
  }
  const std::size_t full = pages * ps_;
  const std::size_t avail = std::min(full, inFile);
  std::string why;
  switch (flags) {
    case tome::leafPageFlag:
      p.kind = Kind::Leaf;
      why = ReadLeaf(base, avail, full, false, p.entries, p.cut);
      break;
    case tome::branchPageFlag:
      p.kind = Kind::Branch;
      why = ReadBranch(base, avail, full, id, p.children);
      break;
    case tome::freelistPageFlag:
      p.kind = Kind::Freelist;
      why = ReadFreelist(base, avail, full, p.freeIds);
      break;
    default:
      why = "has the page type " + std::to_string(flags);
  }
  if (id < 2) why = "is a meta page";
  if (p.headerId && (!why.empty() || p.kind == Kind::Freelist))
    why = "does not carry its own id (its header says " + std::to_string(*p.headerId) + ")";
  if (!why.empty()) {
    Page bad;
    bad.overflow = p.overflow;
    bad.why = why;
    return bad;
  }
  return p;
}

MetaPage PageFile::ReadMeta(pgid id) const {
  MetaPage mp;
  mp.page = id;
  const std::uint64_t at = id * ps_;
  if (at + tome::pageHeaderSize + tome::metaSize > bytes_.size()) {
    mp.why = "lies past the end of the file";
    return mp;
  }
  mp.present = true;
  mp.meta = tome::Meta::decode(bytes_.data() + at + tome::pageHeaderSize);
  mp.magicOk = mp.meta.magic == tome::magic;
  if (tome::Status s = mp.meta.validate(); !s) {
    mp.why = s.error().message();
  } else if (mp.meta.pageSize != ps_) {
    mp.why = "page size " + std::to_string(mp.meta.pageSize);
  } else if (tome::pageFlags(bytes_.data() + at) != tome::metaPageFlag) {
    mp.why = "not marked as a meta page";
  } else {
    mp.valid = true;
  }
  return mp;
}

}  // namespace tometool
