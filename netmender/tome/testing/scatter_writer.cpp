/*
 * Turns a logical bucket tree into a complete page-file image without using engine code. Build
 * hands the description to Builder, which recursively turns each bucket into page runs (leaves,
 * optional empty leaves, branch levels), nested buckets before their parents, and names each run
 * by its index in runs_. Finish then adds the free-list run, mixes runs and free pages into slots,
 * and numbers them from page 2. Only once every id is known does it serialize each run, because
 * branch elements and bucket headers hold their children's page ids. Two meta pages at ids 0 and 1
 * complete the image, which Flatten or WriteFile place at id times page size.
 */
#include "netmender/tome/testing/scatter_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/fd/fd.h"

namespace tome::testing {

// Folds each byte in by XOR then multiply, starting from the FNV-1a 64-bit offset basis, so an
// empty span returns that basis unchanged.
uint64_t Fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// Each Put writes v least significant byte first; vector::at throws std::out_of_range if the field
// runs past the buffer, so callers size the buffer before writing.
void PutU16(std::vector<uint8_t>& buf, size_t at, uint16_t v) {
  for (size_t i = 0; i < 2; ++i) buf.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutU32(std::vector<uint8_t>& buf, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) buf.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(std::vector<uint8_t>& buf, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) buf.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
// Reads from the highest byte down, shifting the value up 8 bits each step, which rebuilds a
// little-endian field; the range check comes first so a short buffer throws instead of being read
// past.
static uint64_t GetLE(std::span<const uint8_t> buf, size_t at, size_t width) {
  if (at + width > buf.size()) throw std::out_of_range("read past buffer");
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | buf[at + i];
  return v;
}
uint16_t GetU16(std::span<const uint8_t> buf, size_t at) {
  return static_cast<uint16_t>(GetLE(buf, at, 2));
}
uint32_t GetU32(std::span<const uint8_t> buf, size_t at) {
  return static_cast<uint32_t>(GetLE(buf, at, 4));
}
uint64_t GetU64(std::span<const uint8_t> buf, size_t at) {
  return GetLE(buf, at, 8);
}

// Assigning through the map replaces any earlier value for the same key; returning *this lets
// calls chain.
Bucket& Bucket::Put(std::string key, std::string value) {
  values[std::move(key)] = std::move(value);
  return *this;
}

// A missing child is appended regular and empty. The reference points into the vector, so a later
// Child that appends to this same bucket can invalidate it.
Bucket& Bucket::Child(const std::string& name) {
  for (auto& [n, b] : buckets)
    if (n == name) return b;
  buckets.push_back({name, {}});
  return buckets.back().bucket;
}

std::vector<uint8_t> MetaPage(uint64_t id, uint32_t pageSize, uint64_t root, uint64_t sequence,
                              uint64_t freelist, uint64_t pgid, uint64_t txid, bool zeroChecksum) {
  std::vector<uint8_t> p(pageSize, 0);
  PutU64(p, 0, id);
  PutU16(p, 8, kMetaFlag);
  PutU32(p, 16, kMagic);
  PutU32(p, 20, kVersion);
  PutU32(p, 24, pageSize);
  PutU32(p, 28, 0);
  PutU64(p, 32, root);
  PutU64(p, 40, sequence);
  PutU64(p, 48, freelist);
  PutU64(p, 56, pgid);
  PutU64(p, 64, txid);
  // The checksum covers the 56 bytes from 16 to 71, every field from the magic through the txid,
  // and excludes the page header and the checksum itself.
  uint64_t sum = zeroChecksum ? 0 : Fnv1a64(std::span<const uint8_t>(p).subspan(16, 56));
  PutU64(p, 72, sum);
  return p;
}

// Page header is id, flags, element count and an overflow word at 12 left 0; each 16-byte element
// holds flags, distance from the element to its key, key length and value length, and keys and
// values are packed after the element array.
std::vector<uint8_t> LeafImage(
    uint64_t id, const std::vector<std::tuple<uint32_t, std::string, std::string>>& entries,
    size_t padTo) {
  size_t size = 16;
  for (const auto& [f, k, v] : entries) size += 16 + k.size() + v.size();
  // Zero padding to padTo lets a multi-page run reuse this image with every unused byte zero.
  std::vector<uint8_t> p(std::max(size, padTo), 0);
  PutU64(p, 0, id);
  PutU16(p, 8, kLeafFlag);
  PutU16(p, 10, static_cast<uint16_t>(entries.size()));
  size_t data = 16 + 16 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [f, k, v] = entries[i];
    size_t el = 16 + 16 * i;
    PutU32(p, el, f);
    // Example: entries ('a','x') and ('bc','yz') put data at 48, so element 0 at 16 stores 32, and
    // element 1 at 32 stores 50 - 32 = 18.
    PutU32(p, el + 4, static_cast<uint32_t>(data - el));
    PutU32(p, el + 8, static_cast<uint32_t>(k.size()));
    PutU32(p, el + 12, static_cast<uint32_t>(v.size()));
    std::memcpy(p.data() + data, k.data(), k.size());
    data += k.size();
    std::memcpy(p.data() + data, v.data(), v.size());
    data += v.size();
  }
  return p;
}

namespace {

// A page run before page ids are known: children are named by their index in `Builder::runs`.
struct LeafEl {
  uint32_t flags = 0;
  std::string key;
  std::string value;   // plain value or inline bucket image
  int childRoot = -1;  // regular nested bucket: run of its root page
  uint64_t childSeq = 0;
  // Bytes the element adds to its page: the 16-byte element, the key, and either the 16-byte
  // bucket header Serialize writes for a regular child or the stored value.
  size_t Size() const { return 16 + key.size() + (childRoot >= 0 ? 16 : value.size()); }
};
struct BranchEl {
  std::string key;
  int child = -1;
};
// bytes starts at the 16-byte page header and Add fills in the rest; pages counts the consecutive
// ids the run occupies; id stays 0 until Finish numbers the slots.
struct Run {
  enum Kind { kLeaf, kBranch, kFreelist } kind = kLeaf;
  std::vector<LeafEl> leaf;
  std::vector<BranchEl> branch;
  size_t bytes = 16;
  uint64_t pages = 1;
  uint64_t id = 0;
};

class Builder {
 public:
  // Page sizes under 1024, a leaf fan-out of 0 or a branch fan-out under 2 are refused before any
  // run exists.
  explicit Builder(const Layout& l) : l_(l) {
    if (l.pageSize < 1024 || l.leafFanout < 1 || l.branchFanout < 2)
      throw std::invalid_argument("bad layout");
  }

  // Returns the index of the bucket's root run; Entries builds regular children first, so their
  // runs precede this bucket's leaves in runs_.
  int BuildBucket(const Bucket& b) {
    std::vector<LeafEl> els = Entries(b);
    std::vector<int> leaves;
    // Sorted entries are cut into leaves of leafFanout each, the last possibly shorter: 7 entries
    // with fan-out 3 give leaves of 3, 3 and 1.
    for (size_t i = 0; i < els.size(); i += l_.leafFanout) {
      Run r;
      r.kind = Run::kLeaf;
      auto first = std::next(els.begin(), static_cast<std::ptrdiff_t>(i));
      r.leaf.assign(first, std::next(first, static_cast<std::ptrdiff_t>(
                                                std::min(els.size() - i, size_t{l_.leafFanout}))));
      leaves.push_back(Add(std::move(r)));
    }
    if (leaves.empty()) return Add(Run{});  // an empty bucket: its root is an empty leaf
    // Every leaf here holds at least one entry, which WithEmptyLeaves needs for first and last
    // keys; levels are then stacked until one run remains, and a single leaf is its own root.
    std::vector<std::pair<std::string, int>> level = WithEmptyLeaves(leaves);
    while (level.size() > 1) level = BranchLevel(level);
    return level.front().second;
  }

  // Must come after every bucket is built: it adds the free-list run last and assigns all ids at
  // once.
  Image Finish(int topRoot, uint64_t topSeq) {
    Run fl;
    fl.kind = Run::kFreelist;
    // Header plus 8 bytes per free id, plus an 8-byte count when the long form is needed at 0xFFFF
    // ids or more; Add keeps this preset size and only rounds it to pages.
    fl.bytes = 16 + 8 * l_.freePages + (l_.freePages >= 0xFFFF ? 8 : 0);
    int flIndex = Add(std::move(fl));

    // Slots: each run, and each free page (-1). Shuffled, then numbered from page 2.
    std::vector<int> slots;
    for (size_t i = 0; i < runs_.size(); ++i) slots.push_back(static_cast<int>(i));
    slots.insert(slots.end(), l_.freePages, -1);
    if (l_.scatter) {
      std::mt19937_64 rng(l_.seed);
      std::shuffle(slots.begin(), slots.end(), rng);
    }
    Image img;
    img.pageSize = l_.pageSize;
    uint64_t next = 2;
    for (int s : slots) {
      if (s < 0) {
        // Free ids are taken as next grows, so freeIds comes out ascending.
        img.freeIds.push_back(next++);
      } else {
        run(s).id = next;
        // A run takes as many consecutive ids as it has pages, keeping multi-page runs contiguous.
        next += run(s).pages;
      }
    }
    // next ends one past the last id used, which is the meta's pgid and the file's page count.
    img.highWater = next;
    img.rootPage = run(topRoot).id;
    img.freelistPage = run(flIndex).id;
    // Serializing waits until here because branch elements and bucket headers need their
    // children's final ids.
    for (const Run& r : runs_) img.runs[r.id] = Serialize(r, img.freeIds);

    // With txid 7 page 1 gets txid 7 and page 0 gets 6; both metas name the same root, free list
    // and high water, so either opens the same content.
    uint64_t cur = l_.txid % 2;
    uint64_t older = l_.txid == 0 ? 0 : l_.txid - 1;
    img.runs[cur] = MetaPage(cur, l_.pageSize, img.rootPage, topSeq, img.freelistPage,
                             img.highWater, l_.txid, l_.zeroChecksums);
    img.runs[1 - cur] = MetaPage(1 - cur, l_.pageSize, img.rootPage, topSeq, img.freelistPage,
                                 img.highWater, older, l_.zeroChecksums);
    return img;
  }

 private:
  // Runs are named by their index; -1 (no run) is no index and throws.
  Run& run(int index) { return runs_.at(static_cast<size_t>(index)); }
  const Run& run(int index) const { return runs_.at(static_cast<size_t>(index)); }

  // Leaf elements are sized by LeafEl::Size, branch elements as 16 bytes plus the key, and pages
  // rounds up with a minimum of 1: key 'key1000' with a 5000-byte value needs 16 + 16 + 7 + 5000 =
  // 5039 bytes, 2 pages of 4096.
  int Add(Run r) {
    if (r.kind == Run::kLeaf)
      for (const auto& e : r.leaf) r.bytes += e.Size();
    else if (r.kind == Run::kBranch)
      for (const auto& e : r.branch) r.bytes += 16 + e.key.size();
    r.pages = std::max<uint64_t>(1, (r.bytes + l_.pageSize - 1) / l_.pageSize);
    runs_.push_back(std::move(r));
    return static_cast<int>(runs_.size() - 1);
  }

  // Values and child buckets share one map, so they come out in key order and a name used twice,
  // as value and bucket or as two buckets, is refused.
  std::vector<LeafEl> Entries(const Bucket& b) {
    std::map<std::string, LeafEl> sorted;
    auto insert = [&](const std::string& key, LeafEl el) {
      if (key.empty()) throw std::invalid_argument("empty key");
      el.key = key;
      if (!sorted.emplace(key, std::move(el)).second)
        throw std::invalid_argument("duplicate key " + key);
    };
    for (const auto& [k, v] : b.values) insert(k, LeafEl{0, k, v});
    for (const auto& [name, child] : b.buckets) {
      LeafEl el;
      el.flags = kBucketLeafFlag;
      // A regular child is built recursively here; its root run index and sequence wait for
      // Serialize to become a header.
      if (child.inlined) {
        el.value = InlineValue(child);
      } else {
        el.childRoot = BuildBucket(child);
        el.childSeq = child.sequence;
      }
      insert(name, std::move(el));
    }
    std::vector<LeafEl> out;
    for (auto& [k, e] : sorted) out.push_back(std::move(e));
    return out;
  }

  // The value is a 16-byte bucket header with root 0 and the child's sequence, then an id-0 leaf
  // image of its values in map order; one pair ('k','v') gives 16 + 16 + 16 + 1 + 1 = 50 bytes.
  static std::string InlineValue(const Bucket& b) {
    if (!b.buckets.empty()) throw std::invalid_argument("an inline bucket holds only plain values");
    std::vector<std::tuple<uint32_t, std::string, std::string>> entries;
    for (const auto& [k, v] : b.values) {
      if (k.empty()) throw std::invalid_argument("empty key");
      entries.emplace_back(0, k, v);
    }
    std::vector<uint8_t> image = LeafImage(0, entries);
    std::vector<uint8_t> header(16, 0);
    PutU64(header, 8, b.sequence);
    std::string v(header.begin(), header.end());
    v.append(image.begin(), image.end());
    return v;
  }

  // Leaves with their first keys, and empty leaves inserted where a separating key exists.
  std::vector<std::pair<std::string, int>> WithEmptyLeaves(const std::vector<int>& leaves) {
    std::vector<std::pair<std::string, int>> out;
    auto firstKey = [&](int r) { return run(r).leaf.front().key; };
    auto lastKey = [&](int r) { return run(r).leaf.back().key; };
    // A leading empty leaf is keyed by a single zero byte, the smallest non-empty key, and only
    // when the first real key is larger, so branch keys stay strictly increasing.
    if (l_.leadingEmptyLeaf && firstKey(leaves.front()) > std::string(1, '\0'))
      out.emplace_back(std::string(1, '\0'), Add(Run{}));
    for (size_t i = 0; i < leaves.size(); ++i) {
      out.emplace_back(firstKey(leaves[i]), leaves[i]);
      // lastKey plus a zero byte is the smallest key above lastKey; the empty leaf is added only
      // if that key is still below the next leaf's first key, so after 'ab' it is skipped when the
      // next leaf starts with 'ab' and a zero byte.
      std::string between = lastKey(leaves[i]) + std::string(1, '\0');
      bool last = i + 1 == leaves.size();
      bool wanted =
          last ? l_.trailingEmptyLeaf : (l_.emptyLeafEvery && (i + 1) % l_.emptyLeafEvery == 0);
      if (wanted && (last || between < firstKey(leaves[i + 1])))
        out.emplace_back(between, Add(Run{}));
    }
    return out;
  }

  // Groups a level into branch pages of at most branchFanout children, spread evenly. No branch
  // gets a lone child (a group may take one more instead): the engine's rebalance, like the
  // engine that writes these files, relies on every parent having at least two.
  std::vector<std::pair<std::string, int>> BranchLevel(
      const std::vector<std::pair<std::string, int>>& level) {
    // Fewest groups within branchFanout, capped at half the level so each group has two or more: 3
    // children at fan-out 2 give one group of 3, 5 give groups of 3 and 2. The cap also shrinks
    // every level, so the loop in BuildBucket ends.
    size_t groups = std::max<size_t>(
        1, std::min((level.size() + l_.branchFanout - 1) / l_.branchFanout, level.size() / 2));
    std::vector<std::pair<std::string, int>> out;
    size_t at = 0;
    for (size_t g = 0; g < groups; ++g) {
      size_t n = level.size() / groups + (g < level.size() % groups ? 1 : 0);
      Run r;
      r.kind = Run::kBranch;
      for (size_t i = 0; i < n; ++i, ++at) r.branch.push_back({level[at].first, level[at].second});
      // A branch is keyed by its first child's key, so every key at higher levels is the first key
      // of some leaf.
      std::string key = r.branch.front().key;
      out.emplace_back(key, Add(std::move(r)));
    }
    return out;
  }

  // Returns pages times pageSize bytes, zero past the data, and every kind gets the overflow count
  // pages - 1 at offset 12.
  std::vector<uint8_t> Serialize(const Run& r, const std::vector<uint64_t>& freeIds) const {
    const size_t len = r.pages * l_.pageSize;
    std::vector<uint8_t> p;
    if (r.kind == Run::kLeaf) {
      std::vector<std::tuple<uint32_t, std::string, std::string>> entries;
      for (const auto& e : r.leaf) {
        std::string v = e.value;
        // A regular child's value becomes its bucket header: the root page id Finish assigned,
        // then its sequence.
        if (e.childRoot >= 0) {
          std::vector<uint8_t> h(16, 0);
          PutU64(h, 0, run(e.childRoot).id);
          PutU64(h, 8, e.childSeq);
          v.assign(h.begin(), h.end());
        }
        entries.emplace_back(e.flags, e.key, v);
      }
      p = LeafImage(r.id, entries, len);
    } else if (r.kind == Run::kBranch) {
      p.assign(len, 0);
      PutU64(p, 0, r.id);
      PutU16(p, 8, kBranchFlag);
      PutU16(p, 10, static_cast<uint16_t>(r.branch.size()));
      size_t data = 16 + 16 * r.branch.size();
      for (size_t i = 0; i < r.branch.size(); ++i) {
        // Branch element: distance to its key at 0, key length at 4, child page id at 8; keys
        // follow the element array.
        size_t el = 16 + 16 * i;
        PutU32(p, el, static_cast<uint32_t>(data - el));
        PutU32(p, el + 4, static_cast<uint32_t>(r.branch[i].key.size()));
        PutU64(p, el + 8, run(r.branch[i].child).id);
        std::memcpy(p.data() + data, r.branch[i].key.data(), r.branch[i].key.size());
        data += r.branch[i].key.size();
      }
    } else {
      p.assign(len, 0);
      PutU64(p, 0, r.id);
      PutU16(p, 8, kFreelistFlag);
      size_t at = 16;
      // In the long form the count word holds 0xFFFF and the real count moves to a u64 at 16, so
      // ids start at 24 instead of 16.
      if (freeIds.size() >= 0xFFFF) {
        PutU16(p, 10, 0xFFFF);
        PutU64(p, 16, freeIds.size());
        at = 24;
      } else {
        PutU16(p, 10, static_cast<uint16_t>(freeIds.size()));
      }
      for (uint64_t id : freeIds) {
        PutU64(p, at, id);
        at += 8;
      }
    }
    PutU32(p, 12, static_cast<uint32_t>(r.pages - 1));
    return p;
  }

  Layout l_;
  std::vector<Run> runs_;
};

}  // namespace

// Clearing inlined on a copy makes the top bucket always build as regular; its sequence goes only
// to the metas.
Image Build(const Bucket& top, const Layout& layout) {
  Builder b(layout);
  Bucket regular = top;
  regular.inlined = false;
  int root = b.BuildBucket(regular);
  return b.Finish(root, top.sequence);
}

std::vector<uint8_t> Image::Flatten() const {
  std::vector<uint8_t> out(FileSize(), 0);
  for (const auto& [id, bytes] : runs)
    std::memcpy(out.data() + id * pageSize, bytes.data(), bytes.size());
  return out;
}

void Image::WriteFile(const std::string& path) const {
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
  if (!fd.IsOpen()) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // The full size is set first so pages no run covers read as zero; if it fails, no run is
  // written.
  bool ok = ::ftruncate(fd.Get(), static_cast<off_t>(FileSize())) == 0;
  for (const auto& [id, bytes] : runs) {
    if (!ok) break;
    ok = ::pwrite(fd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(id * pageSize)) ==
         static_cast<ssize_t>(bytes.size());
  }
  // errno is saved before Close so the message reports the call that failed.
  int err = errno;
  fd.Close();
  if (!ok) throw std::runtime_error("write " + path + ": " + std::strerror(err));
}

}  // namespace tome::testing
