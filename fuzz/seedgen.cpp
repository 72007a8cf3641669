// Writes the generated part of the fuzz seed corpora (fuzz/make-seeds runs it):
//   seedgen store DIR   page files laid out by the scatter writer: small synthetic trees, and
//                       Docker-like network stores with deep trees (small fan-out, shuffled
//                       pages, empty leaves, free pages), none of them written by the engine
//   seedgen json DIR    the JSON records of a Docker-like network store, and the texts nested
//                       inside them, one file each
// The fuzzers start from these: random bytes rarely get past the meta checks of a page file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "tools/mkstore/layout.h"

namespace {

namespace fs = std::filesystem;
using tome::testing::Layout;

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A small tree with every kind of entry: values of many sizes, an overflow value, an inline
// bucket, a nested bucket and an empty top-level bucket.
tome::testing::Bucket SyntheticTree() {
  tome::testing::Bucket top;
  tome::testing::Bucket& b = top.Child("b");
  b.sequence = 3;
  for (size_t i = 0; i < 12; ++i) b.Put("k" + std::to_string(i), std::string(i * 3, 'v'));
  b.Put("big", std::string(1500, 'x'));
  tome::testing::Bucket& in = b.Child("in");
  in.inlined = true;
  in.Put("x", "1").Put("y", "");
  b.Child("nested").Child("deeper").Put("n", "2");
  top.Child("e");
  return top;
}

// The "libnetwork" bucket of a Docker engine with `networks` user networks, as the key-value
// layer stores it (every value behind its 8-byte index).
tome::testing::Bucket NetworkStore(int networks) {
  tome::testing::Bucket top;
  tome::testing::Bucket& kv = top.Child(mkstore::kBucket);
  for (const mkstore::Record& r : mkstore::StoreRecords(mkstore::DockerNetworks(networks)))
    kv.Put(r.key, mkstore::WithIndex(r.index, r.value));
  return top;
}

void Stores(const fs::path& dir) {
  const Layout synthetic[] = {
      {.pageSize = 1024, .leafFanout = 3, .branchFanout = 2, .seed = 1, .freePages = 2},
      {.pageSize = 1024,
       .leafFanout = 2,
       .branchFanout = 3,
       .seed = 2,
       .emptyLeafEvery = 2,
       .leadingEmptyLeaf = true,
       .trailingEmptyLeaf = true},
      {.pageSize = 4096, .leafFanout = 4, .seed = 3, .freePages = 1, .zeroChecksums = true},
  };
  int n = 0;
  for (const Layout& l : synthetic)
    tome::testing::Build(SyntheticTree(), l)
        .WriteFile((dir / ("synthetic-" + std::to_string(n++))).string());

  // Network stores: the fan-out is forced low so that even a few records make a tree several
  // branch levels deep, which a file of a few pages could not otherwise hold.
  struct NetworkSeed {
    const char* name;
    int networks;
    Layout layout;
  };
  const NetworkSeed network[] = {
      {"scatter-net3-deep", 3, {.pageSize = 1024, .leafFanout = 2, .branchFanout = 2, .seed = 4}},
      {"scatter-net3-free",
       3,
       {.pageSize = 4096,
        .leafFanout = 3,
        .branchFanout = 2,
        .seed = 5,
        .emptyLeafEvery = 2,
        .freePages = 3}},
      {"scatter-net12-deep",
       12,
       {.pageSize = 1024,
        .leafFanout = 3,
        .branchFanout = 3,
        .seed = 6,
        .leadingEmptyLeaf = true,
        .trailingEmptyLeaf = true,
        .freePages = 2}},
      {"scatter-net40", 40, {.pageSize = 4096, .leafFanout = 8, .branchFanout = 4, .seed = 7}},
  };
  for (const NetworkSeed& s : network)
    tome::testing::Build(NetworkStore(s.networks), s.layout).WriteFile((dir / s.name).string());
}

// Adds `text` and every JSON text nested inside it (the network record keeps its address
// configuration as JSON texts within its members).
void Collect(std::string_view text, std::set<std::string>& out, int depth = 0) {
  if (depth > 4 || !out.insert(std::string(text)).second) return;
  auto v = json::Decode(text);
  if (!v) return;
  std::vector<const json::Value*> todo{&*v};
  while (!todo.empty()) {
    const json::Value* x = todo.back();
    todo.pop_back();
    if (const std::string* s = x->AsText()) {
      if (!s->empty() && (s->front() == '{' || s->front() == '[')) Collect(*s, out, depth + 1);
    } else if (const json::List* l = x->AsList()) {
      for (const json::Value& e : *l) todo.push_back(&e);
    } else if (const json::Object* o = x->AsObject()) {
      for (const auto& [k, e] : *o) todo.push_back(&e);
    }
  }
}

void Json(const fs::path& dir) {
  std::set<std::string> texts;
  for (const mkstore::Record& r : mkstore::StoreRecords(mkstore::DockerNetworks(2)))
    Collect(r.value, texts);
  int n = 0;
  for (const std::string& t : texts) WriteText(dir / ("record-" + std::to_string(n++)), t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "store" && std::string_view(argv[1]) != "json")) {
    std::fputs("usage: seedgen store|json DIR\n", stderr);
    return 2;
  }
  try {
    fs::path dir(argv[2]);
    fs::create_directories(dir);
    if (std::string_view(argv[1]) == "store") {
      Stores(dir);
    } else {
      Json(dir);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seedgen: %s\n", e.what());
    return 1;
  }
  return 0;
}
