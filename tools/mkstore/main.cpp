// mkstore: writes a Docker-like network store for demos and benchmarks.
//   mkstore [--networks N] [--empty] PATH
// With --networks N (default 3) the store holds the default "bridge", "host" and "none"
// networks and N user-defined bridge networks, with their bridge, endpoint and sandbox records.
// With --empty it only creates the page file, as a freshly started engine leaves it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fd/standard.h"
#include "tools/mkstore/layout.h"

namespace {

int usage() {
  std::fputs("usage: mkstore [--networks N] [--empty] PATH\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!sys::TakeStandardDescriptors()) return 2;
  int networks = 3;
  bool empty = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--empty") {
      empty = true;
    } else if (arg == "--networks" && i + 1 < argc) {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 0 || n > 100000) return usage();
      networks = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  tome::Status status =
      empty ? mkstore::CreateEmpty(path)
            : mkstore::Write(path, mkstore::StoreRecords(mkstore::DockerNetworks(networks)));
  if (!status) {
    std::fprintf(stderr, "mkstore: %s: %s\n", path.c_str(), status.error().message().c_str());
    return 1;
  }
  return 0;
}
