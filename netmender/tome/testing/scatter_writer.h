// A test-only page-file writer that shares no code with the engine. It lays out a logical
// description (buckets, nested and inline buckets, values, sequences) byte by byte, with the
// pages in a shuffled order, small forced fan-out, empty leaves and a free list, so that the
// engine's read path can be checked against files it did not write itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tome::testing {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranchFlag = 0x01;
inline constexpr uint16_t kLeafFlag = 0x02;
inline constexpr uint16_t kMetaFlag = 0x04;
inline constexpr uint16_t kFreelistFlag = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;

// FNV-1a, 64 bits.
uint64_t Fnv1a64(std::span<const uint8_t> bytes);

// Little-endian field access on a byte buffer.
void PutU16(std::vector<uint8_t>& buf, size_t at, uint16_t v);
void PutU32(std::vector<uint8_t>& buf, size_t at, uint32_t v);
void PutU64(std::vector<uint8_t>& buf, size_t at, uint64_t v);
uint16_t GetU16(std::span<const uint8_t> buf, size_t at);
uint32_t GetU32(std::span<const uint8_t> buf, size_t at);
uint64_t GetU64(std::span<const uint8_t> buf, size_t at);

struct NamedBucket;

// The logical content of one bucket. Keys of `values` and names of `buckets` must not overlap.
struct Bucket {
  uint64_t sequence = 0;
  bool inlined = false;  // stored inside its parent's value; only plain values allowed
  std::map<std::string, std::string> values;
  std::vector<NamedBucket> buckets;

  Bucket& Put(std::string key, std::string value);
  // The child bucket `name`, created (regular, empty) if missing.
  Bucket& Child(const std::string& name);
};

struct NamedBucket {
  std::string name;
  Bucket bucket;
};

// How the pages are laid out. Everything here changes only the placement, never the content.
struct Layout {
  uint32_t pageSize = 4096;
  size_t leafFanout = 4;      // at most this many entries per leaf page
  size_t branchFanout = 3;    // this many children per branch page at most (at least 2; one more
                              // where that avoids a branch with a single child)
  uint64_t seed = 1;          // page order
  bool scatter = true;        // false: pages in creation order
  size_t emptyLeafEvery = 0;  // an empty leaf after every Nth leaf of a bucket (0: none)
  bool leadingEmptyLeaf = false;   // an empty leaf before the first leaf of each bucket
  bool trailingEmptyLeaf = false;  // an empty leaf after the last leaf of each bucket
  size_t freePages = 0;            // page ids listed on the free list, interleaved with used pages
  uint64_t txid = 7;               // txid of the current meta; the other meta holds txid - 1
  bool zeroChecksums = false;      // store checksum 0 in both metas (accepted without computing)
};

// One laid-out file. Only written page runs are kept; everything else is zero.
struct Image {
  uint32_t pageSize = 0;
  uint64_t highWater = 0;  // the meta's pgid
  uint64_t rootPage = 0;
  uint64_t freelistPage = 0;
  std::vector<uint64_t> freeIds;  // ascending
  std::map<uint64_t, std::vector<uint8_t>>
      runs;  // first page id -> bytes of the run (metas included)

  uint64_t FileSize() const { return highWater * pageSize; }
  std::vector<uint8_t> Flatten() const;
  // Writes a sparse file of FileSize() bytes; throws std::runtime_error on failure.
  void WriteFile(const std::string& path) const;
};

// Lays out `top` (the top-level bucket; its `inlined` is ignored). Throws std::invalid_argument
// for descriptions the format cannot hold (duplicate keys, empty keys, nested buckets inside an
// inline bucket).
Image Build(const Bucket& top, const Layout& layout = {});

// The meta page image (pageSize bytes) for page `id` with the given fields; the checksum is
// computed unless `zeroChecksum`.
std::vector<uint8_t> MetaPage(uint64_t id, uint32_t pageSize, uint64_t root, uint64_t sequence,
                              uint64_t freelist, uint64_t pgid, uint64_t txid,
                              bool zeroChecksum = false);

// The image of one leaf page body with header `id` (0 for an inline image) and the entries
// in order (flags, key, value); the result is padded to `padTo` bytes when that is larger.
std::vector<uint8_t> LeafImage(
    uint64_t id, const std::vector<std::tuple<uint32_t, std::string, std::string>>& entries,
    size_t padTo = 0);

}  // namespace tome::testing
