// In-memory nodes of a write transaction: the materialised form of a branch or leaf page.
// Nodes belong to the transaction's bucket and live until the transaction ends. Keys and values
// are views into the mapping until detached (dereference), or into the transaction's arena.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "netmender/tome/errors.h"
#include "netmender/tome/page.h"

namespace tome {

class Bucket;

struct inode {
  std::uint32_t flags = 0;
  tome::pgid pgid = 0;
  std::string_view key;
  std::string_view value;
};

class node {
 public:
  Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool spilling = false;  // its spill is under way (guards against cycles in a damaged tree)
  bool dropped = false;   // removed from its bucket's nodes by rebalance
  // May hold views into the mapping (read from a page, or given entries of such a node since it
  // was last detached); dereference copies only these nodes.
  bool mapped = false;
  std::string_view key;
  tome::pgid pgid = 0;
  node* parent = nullptr;
  std::vector<node*> children;
  std::vector<inode> inodes;

  node* root();
  std::size_t minKeys() const { return isLeaf ? 1 : 2; }
  std::size_t size() const;
  bool sizeLessThan(std::size_t v) const;
  node* childAt(std::size_t index);
  std::size_t childIndex(const node* child) const;
  std::size_t numChildren() const { return inodes.size(); }
  node* nextSibling();
  node* prevSibling();
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, tome::pgid id,
           std::uint32_t flags);
  void del(std::string_view key);
  void read(const PageRef& p);
  void write(std::uint8_t* p) const;
  std::vector<node*> split(std::size_t pageSize);
  node* splitTwo(std::size_t pageSize);
  std::size_t splitIndex(std::size_t start, std::size_t threshold) const;
  std::size_t splitPoint(std::size_t start, std::size_t pageSize) const;
  std::vector<node*> cutAt(const std::vector<std::size_t>& cuts);
  // Writes this node (split to page size) and its children to newly allocated pages.
  [[nodiscard]] tl::expected<void, Error> spill();
  void rebalance();
  void removeChild(node* target);
  // Removes the inode that refers to `child` (by key, else by page id).
  void removeInodeOf(const node* child);
  void mergeInto(node* target);
  void dropFromParent();
  void dereference();
  void free();

  // Lowest inode index whose key is not less than `key`.
  std::size_t lowerBound(std::string_view key) const;
};

}  // namespace tome
