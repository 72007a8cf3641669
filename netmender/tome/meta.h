// The meta record of pages 0 and 1: which tree, free list and high-water mark are current.
#pragma once

#include <cstdint>

#include "netmender/tome/errors.h"
#include "netmender/tome/page.h"

namespace tome {

constexpr std::uint32_t magic = 0xED0CDAED;
constexpr std::uint32_t version = 2;
constexpr std::size_t metaSize = 64;  // bytes 16..79 of a meta page

struct Meta {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t pageSize = 0;
  std::uint32_t flags = 0;
  BucketHeader root;
  tome::pgid freelist = 0;
  tome::pgid pgid = 0;
  tome::txid txid = 0;
  std::uint64_t checksum = 0;

  // Reads the 64-byte record at `p` (page start + 16).
  static Meta decode(const std::uint8_t* p);
  // Stores the 64-byte record at `p`.
  void encode(std::uint8_t* p) const;
  // FNV-1a 64 over the 56 bytes from magic through txid.
  std::uint64_t sum64() const;
  // magic, then version, then a non-zero checksum that differs.
  [[nodiscard]] Status validate() const;
  // Fills a zeroed page buffer with this meta as page txid % 2, with its checksum computed.
  // Raises ConsistencyFailure when root or freelist lie at or above the high-water mark.
  void write(std::uint8_t* page);
};

// FNV-1a 64 of a byte range.
std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n);

}  // namespace tome
