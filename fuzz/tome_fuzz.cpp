// Opens arbitrary bytes as a page file and walks every bucket with every cursor move, Get and
// Child, reading every byte handed out, then runs the consistency check; then changes the buckets
// of the first levels in one write transaction (materialising, merging, freeing and spilling
// damaged pages) and walks the result. Any input may give an open error or an error of code
// Damage; none may crash, throw, trip a sanitizer or hang.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netmender/tome/db.h"
#include "netmender/tome/page_decode.h"

namespace {

// Bounds the walk itself: a damaged file may name one bucket from many places (or from inside
// itself), so the walk, not the engine, would otherwise grow without end.
class Walker {
 public:
  void Walk(tome::Bucket* b, int depth) {
    if (!b || depth > 8 || !Spend()) return;
    tome::Cursor c = b->Cursor();
    std::vector<std::string> keys;
    for (tome::KeyValue kv = c.First(); kv.key && Spend(); kv = c.Next()) {
      Touch(kv);
      keys.emplace_back(*kv.key);
    }
    Touch(c.Next());
    Touch(c.Prev());
    for (tome::KeyValue kv = c.Last(); kv.key && Spend(); kv = c.Prev()) Touch(kv);
    Touch(c.Prev());
    Touch(c.Next());
    Touch(c.Seek(std::string_view("\0", 1)));
    Touch(c.Seek("\xff\xff\xff\xff"));
    for (const std::string& k : keys) {
      if (!Spend()) return;
      Touch(c.Seek(k));
      Touch(c.Next());
      Touch(c.Seek(k + '\0'));
      Touch(c.Prev());
      if (auto v = b->Get(k); v && *v) Touch(**v);
      if (auto child = b->Child(k)) Walk(*child, depth + 1);
    }
  }

  uint64_t sum = 0;

 private:
  bool Spend() { return --budget_ > 0; }
  void Touch(std::string_view s) {
    for (char ch : s) sum = sum * 31 + static_cast<unsigned char>(ch);
  }
  void Touch(const tome::KeyValue& kv) {
    if (kv.key) Touch(*kv.key);
    if (kv.value) Touch(*kv.value);
  }

  int budget_ = 20000;
};

// Keeps the reads of every handed-out byte from being optimised away.
volatile uint64_t sink;

// A name for this process's page file (under $TMPDIR); the file itself exists only while one
// input runs.
std::string TempPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/tome-fuzz-XXXXXX";
  int fd = ::mkstemp(t.data());
  if (fd >= 0) ::close(fd);
  ::unlink(t.c_str());
  return t;
}

// One write transaction over the buckets of the first few levels: in each, every other value
// deleted (so that leaves underfill and merge), small and overflowing values put, a nested
// bucket created, the sequence raised; then in each top-level bucket its first nested bucket
// deleted with all its pages.
tome::Status Change(tome::Tx& tx) {
  std::vector<std::pair<tome::Bucket*, int>> buckets;
  std::vector<std::pair<tome::Bucket*, int>> todo = {{tx.Root(), 0}};
  while (!todo.empty() && buckets.size() < 16) {
    auto [b, depth] = todo.back();
    todo.pop_back();
    if (depth > 0) buckets.emplace_back(b, depth);
    if (depth == 3) continue;
    tome::Cursor c = b->Cursor();
    int n = 0;
    for (tome::KeyValue kv = c.First(); kv.key && n < 4; kv = c.Next()) {
      if (kv.value) continue;
      if (auto child = b->Child(*kv.key); child && *child) todo.emplace_back(*child, depth + 1);
      ++n;
    }
  }
  std::vector<std::pair<tome::Bucket*, std::string>> doomed;
  for (auto [b, depth] : buckets) {
    std::vector<std::string> values, nested;
    tome::Cursor c = b->Cursor();
    for (tome::KeyValue kv = c.First(); kv.key && values.size() < 200; kv = c.Next())
      (kv.value ? values : nested).emplace_back(*kv.key);
    for (std::size_t i = 0; i < values.size(); i += 2) (void)b->Delete(values[i]);
    (void)b->Put("fuzz-key", std::string(100, 'v'));
    (void)b->Put("fuzz-big", std::string(5000, 'w'));
    if (auto nb = b->CreateBucketIfNotExists("fuzz-bucket")) (void)(*nb)->Put("k", "v");
    (void)b->NextSequence();
    if (depth == 1 && !nested.empty() && nested.front() != "fuzz-bucket")
      doomed.emplace_back(b, nested.front());
  }
  for (const auto& [b, name] : doomed) (void)b->DeleteBucket(name);
  return {};
}

uint64_t RunOne(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  if (!written) return 0;

  tome::Options opts;
  opts.ReadOnly = true;
  Walker w;
  {
    auto db = tome::Open(path, 0600, opts);
    if (!db) return 0;
    (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
      w.Walk(tx.Root(), 0);
      return {};
    });
    (void)(*db)->Check();
    (void)(*db)->Close();
  }

  tome::Options writeOpts;
  writeOpts.NoGrowSync = true;
  auto db = tome::Open(path, 0600, writeOpts);
  if (!db) return 0;
  (*db)->NoSync = true;
  (*db)->StrictMode = true;
  (void)(*db)->Update(Change);
  Walker after;
  (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
    after.Walk(tx.Root(), 0);
    return {};
  });
  w.sum += after.sum;
  (void)(*db)->Close();
  return w.sum;
}

}  // namespace

// The page decoder on the input as one page image, whole and cut short by the end of a file, as
// a nested bucket's value and as a free-list page: it reads only the bytes it is given (a copy of
// exactly that size, so that the sanitizer sees any read past them).
std::size_t Sum(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n = n * 31 + static_cast<unsigned char>(ch);
  return n;
}

std::size_t DecodeAsOnePage(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> page(data, data + size);
  std::size_t n = 0;
  for (size_t avail : {size, size / 2}) {
    const tome::PageBytes b{page.data(), avail, size};
    if (auto tree = tome::decodeTreePage(b, 7)) {
      n += tree->entries.size() + tree->children.size() + tree->cut;
      for (const tome::LeafEntry& e : tree->entries) n += Sum(e.key) + Sum(e.value);
      if (!tome::bucketValuesFault(*tree)) ++n;
    }
    if (auto ids = tome::decodeFreelistIds(b)) n += ids->size();
  }
  const std::string_view value(reinterpret_cast<const char*>(page.data()), size);
  if (auto bucket = tome::decodeBucketValue(value)) {
    for (const tome::LeafEntry& e : bucket->inlineEntries) n += Sum(e.key) + Sum(e.value);
  }
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = TempPath();
  sink += DecodeAsOnePage(data, size);
  // An empty file would be initialised as a new database; that is not the read path.
  if (size == 0) return 0;
  sink = RunOne(path, data, size);
  ::unlink(path.c_str());
  return 0;
}
