#include "netmender/tome/page.h"

#include "netmender/tome/errors.h"
#include "netmender/tome/page_decode.h"

namespace tome {
namespace {

// Raises what the page decoder found, naming where the page lies.
[[noreturn]] void raiseFault(const PageRef& p, const PageFault& f) {
  if (p.inlined) Raise("inline bucket page: %s", f.what.c_str());
  if (f.wrongType) Raise("invalid page type: %llu: %x", ull(p.id()), p.flags());
  Raise("page %llu: %s", ull(p.id()), f.what.c_str());
}

}  // namespace

void PageRef::checkTreePage() const {
  if (auto fault = treePageFault(data, len)) raiseFault(*this, *fault);
}

std::string_view PageRef::leafKey(std::size_t i) const {
  if (auto key = leafKeyAt(data, len, i)) return *key;
  raiseFault(*this, elementOutOfBounds(i));
}

std::string_view PageRef::leafValue(std::size_t i) const {
  if (auto entry = leafEntryAt(data, len, i)) return entry->value;
  raiseFault(*this, elementOutOfBounds(i));
}

std::string_view PageRef::branchKey(std::size_t i) const {
  if (auto key = branchKeyAt(data, len, i)) return *key;
  raiseFault(*this, elementOutOfBounds(i));
}

}  // namespace tome
