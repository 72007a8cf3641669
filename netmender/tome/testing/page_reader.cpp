/*
 * Checks a page file holding a tree of buckets and rebuilds that tree so tests can inspect it.
 * ReadPageFile maps the file and ReadImage hands the bytes to a Reader. The Reader picks a meta
 * page, walks the free list and then the tree under the meta's root, and records each deviation as
 * a text problem instead of stopping. A per-page state table is filled first by the free list and
 * then by the tree walk. It catches pages reached twice, pages both used and free, and pages never
 * reached. Diff compares an expected bucket tree with the one read and lists one difference per
 * line.
 */
#include "netmender/tome/testing/page_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/fd/fd.h"

namespace tome::testing {
namespace {

// Bounds the recursion: each branch level and each nested bucket adds one to the depth.
constexpr int kMaxDepth = 64;

// The `len` bytes at `at` of `p` (the caller has checked that they lie inside it).
std::string Text(std::span<const uint8_t> p, size_t at, size_t len) {
  auto bytes = p.subspan(at, len);
  return std::string(bytes.begin(), bytes.end());
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> f) : f_(f) {}

  // The order matters: the free list is marked before the tree walk, so PageRun can see a tree
  // page that is also listed as free.
  ReadResult Run() {
    try {
      if (!Metas()) return std::move(r_);
      Freelist(meta_.freelist);
      std::string prev;
      Tree(meta_.root, r_.top, prev, 0);
      r_.top.sequence = meta_.sequence;
      // After both walks, every page below the high-water mark must have been reached by one of
      // them.
      for (uint64_t id = 0; id < state_.size(); ++id)
        if (!state_[id]) Problem("page %llu: neither in use nor free", U(id));
    } catch (const std::exception& e) {
      // Any exception thrown during the walk becomes one more problem, and whatever was gathered
      // so far is still returned.
      Problem("read failed: %s", e.what());
    }
    return std::move(r_);
  }

 private:
  // Fields come from byte offsets 16 to 79 of a meta page. `computed` is the FNV-1a hash of bytes
  // 16 to 71, which is every field before the stored checksum.
  struct Meta {
    uint32_t magic, version, pageSize, flags;
    uint64_t root, sequence, freelist, pgid, txid, checksum, computed;
  };
  // Per-page state in `state_`, indexed by page id.
  enum : uint8_t { kUnseen = 0, kUsed = 1, kFree = 2 };

  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

  // Messages longer than the 300-byte buffer are cut off by vsnprintf.
  void Problem(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[300];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    r_.problems.emplace_back(buf);
  }

  std::optional<Meta> DecodeMeta(uint64_t off) const {
    // Returns nullopt when the file ends before the 80-byte meta record.
    if (off + 80 > f_.size()) return std::nullopt;
    auto p = f_.subspan(off, 80);
    Meta m{GetU32(p, 16),
           GetU32(p, 20),
           GetU32(p, 24),
           GetU32(p, 28),
           GetU64(p, 32),
           GetU64(p, 40),
           GetU64(p, 48),
           GetU64(p, 56),
           GetU64(p, 64),
           GetU64(p, 72),
           Fnv1a64(p.subspan(16, 56))};
    return m;
  }
  // A stored checksum of zero counts as absent and is not compared.
  static bool Valid(const std::optional<Meta>& m) {
    return m && m->magic == kMagic && m->version == kVersion &&
           (m->checksum == 0 || m->checksum == m->computed);
  }

  bool Metas() {
    std::optional<Meta> m0 = DecodeMeta(0);
    // Page 1 is located by this size, so an invalid page 0 falls back to 4096.
    ps_ = Valid(m0) ? m0->pageSize : 4096;
    // The check passes only powers of two of at least 512. For example, 4096 & 4095 is 0 and
    // passes, while 3000 & 2999 is non-zero and fails.
    if (ps_ < 512 || (ps_ & (ps_ - 1))) {
      Problem("page size %u", ps_);
      return false;
    }
    std::optional<Meta> m1 = DecodeMeta(ps_);
    bool v0 = Valid(m0), v1 = Valid(m1);
    if (!v0 && !v1) {
      Problem("no valid meta page");
      return false;
    }
    // The higher txid first (page 0 on a tie); the other one when that fails.
    bool first1 = m1 && m0 && m1->txid > m0->txid;
    // Without page 0, page 1 must be valid, since both being invalid returned above.
    if (!m0) first1 = true;
    // Example: page 0 is valid with txid 7 and page 1 is invalid with txid 8. Then first1 is true,
    // use1 = v1 = false, and page 0 is used.
    bool use1 = first1 ? v1 : !v0;
    meta_ = use1 ? *m1 : *m0;
    r_.metaPage = use1 ? 1 : 0;
    r_.pageSize = ps_;
    r_.txid = meta_.txid;
    r_.highWater = hwm_ = meta_.pgid;
    if (v0 && v1 && m0->pageSize != m1->pageSize) Problem("meta pages disagree on the page size");
    for (uint64_t id : {uint64_t{0}, uint64_t{1}}) {
      // Only valid meta pages lying wholly inside the file are checked. The header must carry its
      // own id and the meta flag, with zero count and overflow fields and a zero meta flags word.
      if ((id ? v1 : v0) && (id + 1) * ps_ <= f_.size()) {
        auto p = f_.subspan(id * ps_, ps_);
        if (GetU64(p, 0) != id || GetU16(p, 8) != kMetaFlag || GetU16(p, 10) || GetU32(p, 12) ||
            GetU32(p, 28))
          Problem("meta page %llu: header or flags field", U(id));
        ZeroFrom(p, 80, id);
      }
    }
    // The mark is clamped to the number of whole pages in the file, so later reads of page runs
    // stay inside it.
    if (hwm_ < 2 || hwm_ * ps_ > f_.size()) {
      Problem("high-water mark %llu beyond the file (%zu bytes)", U(hwm_), f_.size());
      hwm_ = std::min<uint64_t>(hwm_, f_.size() / ps_);
    }
    state_.assign(hwm_, kUnseen);
    // The two meta pages count as used; they are never reached by either walk.
    if (hwm_ >= 2) state_[0] = state_[1] = kUsed;
    return true;
  }

  void ZeroFrom(std::span<const uint8_t> run, size_t from, uint64_t id) {
    for (size_t i = from; i < run.size(); ++i) {
      if (run[i]) {
        Problem("page %llu: byte %zu not covered by any record is not zero", U(id), i);
        return;
      }
    }
  }

  // The run starting at page id, marked in use; empty when it cannot be read.
  std::span<const uint8_t> PageRun(uint64_t id) {
    if (id < 2 || id >= hwm_) {
      Problem("page %llu: out of range (high-water mark %llu)", U(id), U(hwm_));
      return {};
    }
    auto first = f_.subspan(id * ps_, ps_);
    if (GetU64(first, 0) != id) Problem("page %llu: header id %llu", U(id), U(GetU64(first, 0)));
    // The overflow field counts the extra pages. For example, an overflow of 2 gives a run of 3
    // pages, id to id+2.
    uint64_t n = uint64_t{GetU32(first, 12)} + 1;
    if (id + n > hwm_) {
      Problem("page %llu: run of %llu pages past the high-water mark", U(id), U(n));
      return {};
    }
    // Every page of a multi-page run is claimed. A page already used ends the read of this run.
    for (uint64_t i = id; i < id + n; ++i) {
      if (state_[i] == kUsed) {
        Problem("page %llu: reached twice", U(i));
        return {};
      }
      if (state_[i] == kFree) Problem("page %llu: in use and on the free list", U(i));
      state_[i] = kUsed;
    }
    return f_.subspan(id * ps_, n * ps_);
  }

  void Freelist(uint64_t id) {
    auto p = PageRun(id);
    if (p.empty()) return;
    if (GetU16(p, 8) != kFreelistFlag)
      Problem("page %llu: free list expected, flags %x", U(id), GetU16(p, 8));
    uint64_t n = GetU16(p, 10), at = 16;
    // A count of 0xFFFF means the real count is the u64 at byte 16, and ids then start at byte 24.
    if (n == 0xFFFF) {
      n = GetU64(p, 16);
      at = 24;
      if (n < 0xFFFF) Problem("page %llu: long form for %llu ids", U(id), U(n));
    }
    if (at + 8 * n > p.size()) {
      Problem("page %llu: %llu ids do not fit", U(id), U(n));
      return;
    }
    // Starting from 1 means that ids 0 and 1, the meta pages, are reported as not ascending.
    uint64_t prev = 1;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t f = GetU64(p, at + 8 * i);
      if (f <= prev) Problem("free list: id %llu not ascending or a meta page", U(f));
      prev = std::max(prev, f);
      // Each id is kept in `freeIds`, even one that is out of range or already used.
      r_.freeIds.push_back(f);
      if (f >= hwm_) {
        Problem("free list: id %llu past the high-water mark", U(f));
      } else if (state_[f] != kUnseen) {
        Problem("page %llu: in use and on the free list", U(f));
      } else {
        state_[f] = kFree;
      }
    }
    ZeroFrom(p, at + 8 * n, id);
  }

  void Tree(uint64_t id, Bucket& out, std::string& prev, int depth) {
    if (depth > kMaxDepth) {
      Problem("page %llu: tree too deep", U(id));
      return;
    }
    auto p = PageRun(id);
    if (p.empty()) return;
    uint16_t flags = GetU16(p, 8);
    // Leaf elements go straight into `out`, which is the bucket owning this whole tree.
    if (flags == kLeafFlag) return Leaf(p, id, false, out, prev, depth);
    if (flags != kBranchFlag) {
      Problem("page %llu: flags %x in a tree", U(id), flags);
      return;
    }
    size_t n = GetU16(p, 10);
    if (n == 0) Problem("page %llu: branch without elements", U(id));
    // Keys must follow the element array back to back. For example, with n = 2 the array ends at
    // 48, so element 0 at 16 needs pos 32, and key 1 starts at 48 plus key 0's size.
    size_t data = 16 + 16 * n;
    std::vector<std::pair<std::string, uint64_t>> children;
    for (size_t i = 0; i < n; ++i) {
      size_t el = 16 + 16 * i;
      size_t pos = GetU32(p, el), ks = GetU32(p, el + 4);
      if (el + pos != data) Problem("page %llu: branch key %zu not packed", U(id), i);
      if (el + pos + ks > p.size()) {
        Problem("page %llu: branch key %zu past the run", U(id), i);
        return;
      }
      std::string key = Text(p, el + pos, ks);
      if (key.empty()) Problem("page %llu: empty branch key", U(id));
      if (i > 0 && key <= children.back().first)
        Problem("page %llu: branch keys not ascending", U(id));
      uint64_t child = GetU64(p, el + 8);
      if (child == id) Problem("page %llu: branch refers to itself", U(id));
      children.emplace_back(std::move(key), child);
      data = el + pos + ks;
    }
    ZeroFrom(p, data, id);
    // Children are walked only after every key is checked, in key order. The shared `prev`
    // therefore checks that leaf keys ascend across the whole tree.
    for (const auto& [key, child] : children) Tree(child, out, prev, depth + 1);
  }

  // A leaf page (or the inline image inside a bucket value, `inlined`).
  void Leaf(std::span<const uint8_t> p, uint64_t id, bool inlined, Bucket& out, std::string& prev,
            int depth) {
    size_t n = GetU16(p, 10);
    size_t data = 16 + 16 * n;
    // Leaf elements are 16 bytes each (flags, pos, key size, value size), and each key is followed
    // directly by its value.
    if (data > p.size()) {
      Problem("page %llu: %zu elements do not fit", U(id), n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      size_t el = 16 + 16 * i;
      uint32_t flags = GetU32(p, el);
      size_t pos = GetU32(p, el + 4), ks = GetU32(p, el + 8), vs = GetU32(p, el + 12);
      if (el + pos != data) Problem("page %llu: leaf element %zu not packed", U(id), i);
      if (el + pos + ks + vs > p.size()) {
        Problem("page %llu: leaf element %zu past the page", U(id), i);
        return;
      }
      std::string key = Text(p, el + pos, ks);
      std::string value = Text(p, el + pos + ks, vs);
      data = el + pos + ks + vs;
      if (key.empty()) Problem("page %llu: empty key", U(id));
      // `prev` is carried across every leaf of one bucket, so ordering is checked between pages as
      // well as within one.
      if (!prev.empty() && key <= prev) Problem("page %llu: key not ascending", U(id));
      prev = key;
      if (flags == 0) {
        out.values[key] = value;
        continue;
      }
      // Only plain values (flags 0) and bucket elements are accepted, and an inline image may hold
      // plain values only.
      if (flags != kBucketLeafFlag || inlined) {
        Problem("page %llu: element flags %x%s", U(id), flags,
                inlined ? " in an inline bucket" : "");
        continue;
      }
      NestedBucket(key, value, out, depth);
    }
    if (inlined) {
      // An inline image has no padding, so it must end exactly at its last value.
      if (data != p.size()) Problem("inline bucket image of %zu bytes holds %zu", p.size(), data);
    } else {
      ZeroFrom(p, data, id);
    }
  }

  void NestedBucket(const std::string& name, const std::string& value, Bucket& out, int depth) {
    // A bucket value starts with a 16-byte header: root page id at 0 and sequence at 8.
    if (value.size() < 16) {
      Problem("bucket %s: value of %zu bytes", name.c_str(), value.size());
      return;
    }
    std::span<const uint8_t> v(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    Bucket& child = out.Child(name);
    child.sequence = GetU64(v, 8);
    // Each bucket's keys are ordered independently of the parent's, so ordering starts afresh
    // here.
    std::string prev;
    uint64_t root = GetU64(v, 0);
    if (root != 0) {
      if (value.size() != 16)
        Problem("bucket %s: regular bucket value of %zu bytes", name.c_str(), value.size());
      Tree(root, child, prev, depth + 1);
      return;
    }
    child.inlined = true;
    auto image = v.subspan(16);
    // The image must look like a one-page leaf whose header id and overflow are both zero.
    if (image.size() < 16 || GetU64(image, 0) != 0 || GetU16(image, 8) != kLeafFlag ||
        GetU32(image, 12) != 0) {
      Problem("bucket %s: inline page header", name.c_str());
      return;
    }
    // The writing engine keeps a bucket inline only while its image fits in a quarter page.
    if (image.size() > ps_ / 4)
      Problem("bucket %s: inline image of %zu bytes", name.c_str(), image.size());
    // Id 0 is passed only for messages, so problems inside an inline image are reported as page 0.
    Leaf(image, 0, true, child, prev, depth + 1);
  }

  std::span<const uint8_t> f_;
  uint32_t ps_ = 0;
  uint64_t hwm_ = 0;
  Meta meta_{};
  std::vector<uint8_t> state_;
  ReadResult r_;
};

// Appends one line per difference to `out`. Paths are built as "/name/child", so root-level lines
// begin with ":" or "/", and value keys are cut to 40 characters.
void DiffInto(const Bucket& want, const Bucket& got, bool ignoreInline, const std::string& path,
              std::string& out) {
  if (want.sequence != got.sequence)
    out += path + ": sequence " + std::to_string(got.sequence) + ", want " +
           std::to_string(want.sequence) + "\n";
  if (!ignoreInline && want.inlined != got.inlined)
    out +=
        path + (got.inlined ? ": inline, want a page of its own\n" : ": has a page, want inline\n");
  for (const auto& [k, v] : want.values) {
    auto it = got.values.find(k);
    if (it == got.values.end())
      out += path + "/" + k.substr(0, 40) + ": missing\n";
    else if (it->second != v)
      out += path + "/" + k.substr(0, 40) + ": value differs\n";
  }
  for (const auto& [k, v] : got.values)
    if (!want.values.count(k)) out += path + "/" + k.substr(0, 40) + ": unexpected value\n";
  // Buckets that were read, by name. Each match is erased, so the names left over are the
  // unexpected buckets.
  std::map<std::string, const Bucket*> g;
  for (const auto& [n, b] : got.buckets) g[n] = &b;
  for (const auto& [n, b] : want.buckets) {
    if (!g.count(n)) {
      out += path + "/" + n + ": bucket missing\n";
      continue;
    }
    DiffInto(b, *g[n], ignoreInline, path + "/" + n, out);
    g.erase(n);
  }
  for (const auto& [n, b] : g) out += path + "/" + n + ": unexpected bucket\n";
}

}  // namespace

ReadResult ReadImage(std::span<const uint8_t> file) {
  return Reader(file).Run();
}

ReadResult ReadPageFile(const std::string& path) {
  ReadResult failed;
  sys::Fd fd(::open(path.c_str(), O_RDONLY));
  struct stat st {};
  if (!fd.IsOpen() || ::fstat(fd.Get(), &st) != 0) {
    failed.problems.push_back("cannot open " + path);
    return failed;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // Mapped, not read: files with long free lists are large and mostly holes.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.Get(), 0) : nullptr;
  // The mapping stays valid after its descriptor is closed.
  fd.Close();
  if (map == MAP_FAILED) {
    failed.problems.push_back("cannot map " + path);
    return failed;
  }
  ReadResult r = ReadImage({static_cast<const uint8_t*>(map), size});
  // Unmapped only after ReadImage has finished with the bytes.
  if (map) ::munmap(map, size);
  return r;
}

// An empty result means the two trees match.
std::string Diff(const Bucket& want, const Bucket& got, bool ignoreInline) {
  std::string out;
  DiffInto(want, got, ignoreInline, "", out);
  return out;
}

}  // namespace tome::testing
