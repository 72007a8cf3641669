// Reading a page file that may be damaged, page by page, without opening it with the engine:
// every page is judged on its own by the engine's page decoder (header, element table, key
// order, bounds, nested bucket values), so a page that holds can be used whoever points at it,
// and nothing is read outside the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netmender/tome/meta.h"
#include "netmender/tome/page.h"
#include "netmender/tome/page_decode.h"

namespace tometool {

using tome::pgid;

// A leaf element (flags, key, value) and a branch element (first key, child page), as views
// into the file's bytes; the engine's page decoder reads both.
using Entry = tome::LeafEntry;
using Child = tome::BranchEntry;

enum class Kind { Unreadable, Leaf, Branch, Freelist };

// What one page (with its continuation pages) holds, or why it holds nothing usable.
struct Page {
  Kind kind = Kind::Unreadable;
  std::uint32_t overflow = 0;
  std::vector<Entry> entries;   // leaf: the elements whose bytes are all in the file
  std::size_t cut = 0;          // leaf: elements whose bytes lie past the end of the file
  std::vector<Child> children;  // branch
  std::vector<pgid> freeIds;    // free-list page
  std::string why;              // unreadable: what is wrong with it
  // Set when the header names another page but the rest of the page reads: its content does
  // not depend on that field, so a tree that names this page may still use it; nothing else may.
  std::optional<pgid> headerId;

  bool IsTree() const { return kind == Kind::Leaf || kind == Kind::Branch; }
  // A tree page that can be used whoever points at it (or nobody does).
  bool Trusted() const { return IsTree() && !headerId; }
};

// One of the two meta pages as found.
struct MetaPage {
  pgid page = 0;
  bool present = false;  // the page is in the file
  bool valid = false;    // magic, version and checksum hold
  bool magicOk = false;  // the magic number is there (checksum or version may fail)
  std::string why;       // why it does not validate
  tome::Meta meta;
};

class PageFile {
 public:
  // Takes the file's bytes; finds the page size from a meta page, or else from the layout of
  // the pages themselves. `Usable` is false when neither gives anything.
  explicit PageFile(std::vector<std::uint8_t> bytes);

  bool Usable() const { return usable_; }
  bool PageSizeFromMeta() const { return sizeFromMeta_; }
  std::uint64_t PageSize() const { return ps_; }
  std::uint64_t Size() const { return bytes_.size(); }
  // Pages that begin inside the file (a page cut short by the end of the file included).
  std::uint64_t Pages() const { return (bytes_.size() + ps_ - 1) / ps_; }

  Page Read(pgid id) const;
  MetaPage ReadMeta(pgid id) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t ps_ = 4096;
  bool usable_ = false;
  bool sizeFromMeta_ = false;
};

}  // namespace tometool
