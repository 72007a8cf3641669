// The tools as they ship: tome beside netmender in <pkg>/bin, both fully static in the release
// build, and the README's steps for a damaged store run with the installed paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netmender/tome/db.h"
#include "package.h"
#include "process.h"
#include "tools/mkstore/layout.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

std::string BuiltTome() {
  return testsupport::BuildDir() + "/tools/tome/tome";
}

RunResult CheckStatic(const std::vector<std::string>& programs) {
  std::vector<std::string> argv{testsupport::SourceDir() + "/scripts/check-static"};
  argv.insert(argv.end(), programs.begin(), programs.end());
  return testsupport::Run(argv);
}

// `make install` copies the release build's programs and refuses a netmender or tome that is
// not fully static, by the rule of scripts/check-static. Every build without the sanitizers links
// both fully static, as the release build does; a sanitizer build keeps them dynamic (the
// sanitizers' runtimes are shared libraries). The rule must tell the two apart in either build:
// this test program, never linked static, is the dynamic one beside them.
TEST(Install, ShippedProgramsAreStatic) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string dynamicLine =
      ": dynamically linked (it has a program interpreter or a dynamic section)\n";
  RunResult dynamic = CheckStatic({self});
  EXPECT_EQ(dynamic.status, 1);
  EXPECT_EQ(dynamic.err, self + dynamicLine);

  const std::vector<std::string> built{nmtest::ProgramPath(), BuiltTome()};
  RunResult asBuilt = CheckStatic(built);
  if (NW_PROGRAMS_STATIC) {
    EXPECT_EQ(asBuilt.status, 0) << asBuilt.err;
    EXPECT_EQ(asBuilt.out, built[0] + ": statically linked\n" + built[1] + ": statically linked\n");
  } else {
    EXPECT_EQ(asBuilt.status, 1);
    EXPECT_EQ(asBuilt.err, built[0] + dynamicLine + built[1] + dynamicLine);
  }

  const std::string release = testsupport::SourceDir() + "/build/release";
  const std::vector<std::string> shipped{release + "/netmender/netmender",
                                         release + "/tools/tome/tome"};
  for (const std::string& program : shipped) {
    if (!fs::exists(program)) GTEST_SKIP() << "no release build of " << program;
  }
  RunResult r = CheckStatic(shipped);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shipped[0] + ": statically linked\n" + shipped[1] + ": statically linked\n");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "When the network store is damaged", step by step, with <pkg>/bin/tome, on a store whose last
// commit was cut short by a power cut during its meta write.
TEST(Install, TheReadmeStepsForADamagedStoreRunWithTheInstalledTome) {
  nmtest::Package pkg;
  const std::string tome = pkg.root() + "/bin/tome";
  fs::create_symlink(BuiltTome(), tome);
  const std::string store = pkg.storeFile();
  fs::create_directories(fs::path(store).parent_path());
  const std::vector<mkstore::Network> networks = mkstore::DockerNetworks(3);
  ASSERT_TRUE(mkstore::Write(store, mkstore::StoreRecords(networks)));
  const std::string& id = networks.back().id;
  for (const char* subnet : {"10.1.0.0/16", "10.2.0.0/16"}) {
    RunResult r = pkg.Run({"--network-id", id, "--new-subnet", subnet, "change-subnet"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint64_t newest = 0;
  {
    auto db = tome::Open(store, 0644);
    ASSERT_TRUE(db);
    newest = (*db)->CurrentMeta().value().txid;
  }
  std::string bytes = ReadFile(store);
  bytes[(newest % 2) * 4096 + 16 + 56] ^= 0x01;  // the newest meta's checksum: a torn meta write
  std::ofstream(store, std::ios::binary | std::ios::trunc) << bytes;

  // 2. Check it: the findings end with the salvage command to run.
  RunResult check = testsupport::Run({tome, "check", store});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("did not complete"), std::string::npos) << check.out;
  EXPECT_EQ(check.out.substr(check.out.rfind(':') + 2), "tome salvage " + store + " NEW\n");

  // 3. Salvage it into a new file beside it; the damaged file is only read.
  RunResult salvage = testsupport::Run({tome, "salvage", store, store + ".new"});
  EXPECT_LE(salvage.status, 1) << salvage.out << salvage.err;
  EXPECT_TRUE(ReadFile(store) == bytes);

  // 4. Keep the damaged file, put the new one in its place, check it, use it.
  fs::rename(store, store + ".damaged");
  fs::rename(store + ".new", store);
  RunResult again = testsupport::Run({tome, "check", store});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "OK\n");
  RunResult pool = pkg.Run({"--network-id", id, "get-ipam-pool"});
  EXPECT_EQ(pool.status, 0) << pool.err;
  EXPECT_EQ(pool.out, "10.2.0.0/16\n");
}

}  // namespace
