#include "netmender/tome/page.h"

#include "netmender/tome/errors.h"
#include "netmender/tome/page_decode.h"

namespace tome {
namespace {

// Raises what the page decoder found, naming where the page lies.
[[noreturn, gnu::cold, gnu::noinline]] void raiseFault(const PageRef& p, const PageFault& f) {
  if (f.wrongType) Raise("invalid page type: %llu: %x", ull(p.id()), p.flags());
  if (p.inlined) Raise("inline bucket page: %s", f.what.c_str());
  Raise("page %llu: %s", ull(p.id()), f.what.c_str());
}

// Out of line and cold, so that the accessors' fast path builds no fault and needs no frame.
[[noreturn, gnu::cold, gnu::noinline]] void raiseOutOfBounds(const PageRef& p, std::size_t i) {
  raiseFault(p, elementOutOfBounds(i));
}

}  // namespace

void PageRef::checkTreePage() const {
  if (auto shape = treePageShape(data, len); shape != TreePageShape::kReads) [[unlikely]]
    raiseFault(*this, treePageFault(shape, data));
}

std::string_view PageRef::leafKey(std::size_t i) const {
  if (auto key = leafKeyAt(data, len, i)) return *key;
  raiseOutOfBounds(*this, i);
}

LeafEntry PageRef::leafEntry(std::size_t i) const {
  if (auto entry = leafEntryAt(data, len, i)) return *entry;
  raiseOutOfBounds(*this, i);
}

std::string_view PageRef::branchKey(std::size_t i) const {
  if (auto key = branchKeyAt(data, len, i)) return *key;
  raiseOutOfBounds(*this, i);
}

}  // namespace tome
