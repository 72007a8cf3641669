// Cursors walk one bucket's B+tree in key order.
// A Cursor is a small value object made by Bucket::Cursor() or Tx::Cursor(); it holds a stack of
// positions, one per tree level, and allocates nothing for trees up to 16 levels deep. Keys and
// values it returns are views into the mapping (or the write transaction's memory), valid until
// the transaction ends. A cursor is used by one thread at a time and must not outlive its
// transaction. A move that meets a damaged page (or a cursor used after its transaction ended)
// finds no entry and keeps the error, which Err() reports: every walk checks Err() after its
// last move, to tell the end of the bucket from damage.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "netmender/tome/errors.h"
#include "netmender/tome/page.h"

namespace tome {

class Bucket;
class node;

// One entry as a cursor or ForEach hands it out. `key` absent: no entry. `value` absent: the
// entry is a child bucket (a plain value is present even when empty).
struct KeyValue {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;
};

// A position in one tree level: a page (mapping, inline image, or transaction buffer) or a node.
struct elemRef {
  PageRef page;
  tome::node* node;
  std::int64_t index;

  std::int64_t count() const;
  bool isLeaf() const;
};

// A stack with inline room for the usual tree depths; spills to the heap beyond that.
class ElemStack {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void resize(std::size_t n) { size_ = n; }
  elemRef& operator[](std::size_t i) { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  const elemRef& operator[](std::size_t i) const {
    return i < kInline ? inline_[i] : heap_[i - kInline];
  }
  elemRef& back() { return (*this)[size_ - 1]; }
  const elemRef& back() const { return (*this)[size_ - 1]; }
  void push(const elemRef& r) {
    if (size_ < kInline) {
      inline_[size_] = r;
    } else if (size_ - kInline < heap_.size()) {
      heap_[size_ - kInline] = r;
    } else {
      heap_.push_back(r);
    }
    ++size_;
  }

 private:
  static constexpr std::size_t kInline = 16;
  elemRef inline_[kInline];
  std::vector<elemRef> heap_;
  std::size_t size_ = 0;
};

class Cursor {
 public:
  // The bucket this cursor walks.
  tome::Bucket* Bucket() const { return bucket_; }

  // Moves to the first entry (skipping empty leaves); (absent, absent) on an empty bucket.
  KeyValue First();
  // Moves to the last entry. Last and Prev skip empty leaves as First and Next do.
  KeyValue Last();
  // Moves to the next entry; at the end returns (absent, absent) and stays on the last entry.
  KeyValue Next();
  // Moves to the previous entry; (absent, absent) before the first.
  KeyValue Prev();
  // Moves to the first entry whose key is not less than `seek`.
  KeyValue Seek(std::string_view seek);
  // Removes the entry under the cursor (write transactions only). ErrTxClosed, ErrTxNotWritable,
  // ErrIncompatibleValue when the entry is a child bucket.
  [[nodiscard]] Status Delete();
  // The damage that a move met (code Damage, the text naming the page); once set, every later
  // move finds no entry. Success while every move read cleanly.
  [[nodiscard]] Status Err() const;

 private:
  friend class Bucket;
  friend class Tx;
  friend class node;

  explicit Cursor(tome::Bucket* bucket) : bucket_(bucket) {}

  struct Found {
    std::optional<std::string_view> key;
    std::string_view value;
    std::uint32_t flags = 0;
  };

  // Runs one move; a ConsistencyFailure it raises becomes the cursor's error.
  template <class Fn>
  KeyValue guarded(Fn&& move);
  void keepDamage(const ConsistencyFailure& e);
  KeyValue firstEntry();
  KeyValue lastEntry();
  KeyValue nextEntry();
  KeyValue prevEntry();
  KeyValue seekEntry(std::string_view key);
  void checkOpen() const;
  Found seek(std::string_view key);
  void first();
  void last();
  Found next();
  void search(std::string_view key, pgid id);
  void searchNode(std::string_view key, tome::node* n);
  void searchPage(std::string_view key, const PageRef& p);
  void nsearch(std::string_view key);
  void push(const elemRef& ref, pgid id);
  void judge(const PageRef& p, pgid id) const;
  Found keyValue() const;
  static KeyValue result(const Found& f);
  tome::node* node();

  tome::Bucket* bucket_;
  ElemStack stack_;
  std::optional<Error> damage_;
};

}  // namespace tome
