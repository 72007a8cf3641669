#include "netmender/tome/page.h"

#include "netmender/tome/errors.h"

namespace tome {
namespace {

[[noreturn]] void outOfBounds(const PageRef& p, std::size_t i) {
  if (p.inlined) Raise("inline bucket page: element %zu out of bounds", i);
  Raise("page %llu: element %zu out of bounds", ull(p.id()), i);
}

}  // namespace

void PageRef::checkTreePage() const {
  if (len < pageHeaderSize) {
    if (inlined) Raise("inline bucket page: shorter than its header");
    Raise("page %llu: shorter than its header", ull(id()));
  }
  if (!isBranch() && !isLeaf()) {
    Raise("invalid page type: %llu: %x", ull(id()), flags());
  }
  if (pageHeaderSize + std::size_t{count()} * leafPageElementSize > len) {
    if (inlined) Raise("inline bucket page: %u elements do not fit", count());
    Raise("page %llu: %u elements do not fit", ull(id()), count());
  }
}

std::string_view PageRef::leafKey(std::size_t i) const {
  std::size_t elem = pageHeaderSize + i * leafPageElementSize;
  std::uint64_t pos = load32(data + elem + 4);
  std::uint64_t ksize = load32(data + elem + 8);
  if (elem + pos + ksize > len) outOfBounds(*this, i);
  return {reinterpret_cast<const char*>(data + elem + pos), static_cast<std::size_t>(ksize)};
}

std::string_view PageRef::leafValue(std::size_t i) const {
  std::size_t elem = pageHeaderSize + i * leafPageElementSize;
  std::uint64_t pos = load32(data + elem + 4);
  std::uint64_t ksize = load32(data + elem + 8);
  std::uint64_t vsize = load32(data + elem + 12);
  if (elem + pos + ksize + vsize > len) outOfBounds(*this, i);
  return {reinterpret_cast<const char*>(data + elem + pos + ksize),
          static_cast<std::size_t>(vsize)};
}

std::string_view PageRef::branchKey(std::size_t i) const {
  std::size_t elem = pageHeaderSize + i * branchPageElementSize;
  std::uint64_t pos = load32(data + elem);
  std::uint64_t ksize = load32(data + elem + 4);
  if (elem + pos + ksize > len) outOfBounds(*this, i);
  return {reinterpret_cast<const char*>(data + elem + pos), static_cast<std::size_t>(ksize)};
}

}  // namespace tome
