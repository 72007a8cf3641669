/*
 * Reads a possibly damaged page file page by page without the engine. The constructor settles the
 * page size: first from a meta page whose magic number and page-size field agree, otherwise by
 * trying each candidate size and keeping the one under which the most pages from 2 read as pages
 * that carry their own id. Read decodes one page with its continuation run, and ReadMeta decodes a
 * meta record; both work off ps_.
 */
#include "tools/tome/scan.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tometool {
namespace {

// Free ids are ascending from page 2; a page that lists anything else is not a free list that
// can be trusted.
bool ascendingFrom2(const std::vector<pgid>& ids) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A repeated id fails too, so {2, 3, 3} is rejected; an empty list passes.
    if (ids[i] < 2 || (i > 0 && ids[i - 1] >= ids[i])) return false;
  }
  return true;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

PageFile::PageFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  static constexpr std::array<std::uint64_t, 8> kSizes = {4096, 512,   1024,  2048,
                                                          8192, 16384, 32768, 65536};
  // A meta page that carries the magic number names the page size.
  for (std::uint64_t meta = 0; meta < 2 && !usable_; ++meta) {
    for (std::uint64_t size : kSizes) {
      // Meta page 0 sits at offset 0 under every size, so there only the page-size field decides;
      // meta page 1 moves with the size, e.g. offset 8192 for 8192.
      const std::uint64_t at = meta * size;
      if (at + tome::pageHeaderSize + tome::metaSize > bytes_.size()) continue;
      tome::Meta m = tome::Meta::decode(bytes_.data() + at + tome::pageHeaderSize);
      if (m.magic == tome::magic && m.pageSize == size) {
        ps_ = size;
        usable_ = sizeFromMeta_ = true;
        // Leaves only the size loop; the outer loop then stops on usable_.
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
    // Set before each trial because Pages() and Read both divide by ps_.
    ps_ = size;
    std::size_t good = 0;
    for (pgid id = 2; id < Pages(); ++id) {
      const Page p = Read(id);
      // Pages whose header names another id do not count toward a size.
      good += p.kind != Kind::Unreadable && !p.headerId ? 1U : 0U;
    }
    if (good > best) {
      best = good;
      bestSize = size;
    }
  }
  ps_ = bestSize;
  // With fewer than three pages at every size the count stays 0, so the file is not usable.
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
  // id < Pages() keeps off inside the file, so inFile is at least 1.
  const std::size_t inFile = bytes_.size() - off;
  if (inFile < tome::pageHeaderSize) {
    p.why = "is cut short by the end of the file";
    return p;
  }
  if (tome::pageId(base) != id) {
    if (allZero(base, std::min<std::size_t>(ps_, inFile))) {
      p.why = "is all zero";
      return p;
    }
    // The rest of the page is still decoded; the foreign id only decides who may use it.
    p.headerId = tome::pageId(base);
  }
  const std::uint16_t flags = tome::pageFlags(base);
  p.overflow = tome::pageOverflow(base);
  const std::uint64_t pages = std::uint64_t{p.overflow} + 1;
  // overflow is 32-bit, so the sum cannot wrap; the bound keeps pages * ps_ within maxMapSize.
  if (pages > tome::maxMapSize / ps_) {
    p.why = "claims a run of " + std::to_string(pages) + " pages";
    return p;
  }
  // Passes the bytes present, capped at the end of the file, beside the full length the run
  // claims.
  const tome::PageBytes bytes{base, std::min<std::size_t>(pages * ps_, inFile), pages * ps_};
  std::string why;
  switch (flags) {
    case tome::leafPageFlag:
    case tome::branchPageFlag:
      if (auto tree = tome::decodeTreePage(bytes, id); !tree) {
        why = "does not read (" + tree.error().what + ")";
      } else if (auto bad = tome::bucketValuesFault(*tree)) {
        why = "does not read (" + bad->what + ")";
      } else {
        p.kind = tree->leaf ? Kind::Leaf : Kind::Branch;
        p.entries = std::move(tree->entries);
        p.children = std::move(tree->children);
        p.cut = tree->cut;
      }
      break;
    case tome::freelistPageFlag:
      if (auto ids = tome::decodeFreelistIds(bytes, true); !ids) {
        why = "does not read (" + ids.error().what + ")";
      } else if (!ascendingFrom2(*ids)) {
        why = "lists ids that do not ascend from 2";
      } else {
        p.kind = Kind::Freelist;
        p.freeIds = std::move(*ids);
      }
      break;
    default:
      why = "has the page type " + std::to_string(flags);
  }
  // Overrides whatever the decode found.
  if (id < 2) why = "is a meta page";
  // A foreign header id is tolerated only on a tree page that reads; otherwise it becomes the
  // reason, replacing the decoder's.
  if (p.headerId && (!why.empty() || p.kind == Kind::Freelist))
    why = "does not carry its own id (its header says " + std::to_string(*p.headerId) + ")";
  if (!why.empty()) {
    // A fresh Page, so no decoded entries leak out; overflow is kept so callers can step over the
    // run.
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
  // Only the first failing check is kept as the reason; magicOk is set whatever the outcome.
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
