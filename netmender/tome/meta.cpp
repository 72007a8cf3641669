/*
 * Converts the 64-byte meta record to and from bytes at fixed offsets. It checksums the record
 * with FNV-1a 64 over every field but the checksum and checks magic, then version, then checksum.
 * It writes the record into the meta page picked by the transaction id.
 */
#include "netmender/tome/meta.h"

#include <cstring>

namespace tome {

std::uint64_t fnv1a64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ULL;
  }
  return h;
}

Meta Meta::decode(const std::uint8_t* p) {
  Meta m;
  m.magic = load32(p);
  m.version = load32(p + 4);
  m.pageSize = load32(p + 8);
  m.flags = load32(p + 12);
  m.root = BucketHeader::decode(p + 16);
  m.freelist = load64(p + 32);
  m.pgid = load64(p + 40);
  m.txid = load64(p + 48);
  m.checksum = load64(p + 56);
  return m;
}

void Meta::encode(std::uint8_t* p) const {
  store32(p, magic);
  store32(p + 4, version);
  store32(p + 8, pageSize);
  store32(p + 12, flags);
  root.encode(p + 16);
  store64(p + 32, freelist);
  store64(p + 40, pgid);
  store64(p + 48, txid);
  store64(p + 56, checksum);
}

std::uint64_t Meta::sum64() const {
  std::uint8_t buf[metaSize];
  encode(buf);
  // Only the 56 bytes before the checksum field are hashed, so the sum never depends on the stored
  // checksum.
  return fnv1a64(buf, 56);
}

Status Meta::validate() const {
  if (magic != tome::magic) return Fail(ErrInvalid);
  if (version != tome::version) return Fail(ErrVersionMismatch);
  // A stored checksum of 0 is accepted without comparison.
  if (checksum != 0 && checksum != sum64()) return Fail(ErrChecksum);
  return {};
}

void Meta::write(std::uint8_t* page) {
  if (root.root >= pgid) {
    Raise("root bucket pgid (%llu) above high water mark (%llu)", ull(root.root), ull(pgid));
  }
  if (freelist >= pgid) {
    Raise("freelist pgid (%llu) above high water mark (%llu)", ull(freelist), ull(pgid));
  }
  // Using txid % 2 as the page id makes consecutive transactions alternate between meta pages 0
  // and 1.
  setPageHeader(page, txid % 2, metaPageFlag, 0, 0);
  // The checksum is set before encoding so that the page carries it; the hashed bytes exclude it,
  // so this assignment cannot change the sum.
  checksum = sum64();
  encode(page + pageHeaderSize);
}

}  // namespace tome
