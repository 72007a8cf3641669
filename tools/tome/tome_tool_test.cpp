// The maintenance tool run as a user would: on laid-out files, on a damaged file, and with a
// wrong command line.
#include <gtest/gtest.h>

#include <string>

#include "netmender/tome/testing/page_reader.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using tome::testing::Bucket;
using tome::testing::Build;
using tome::testing::GetU16;
using tome::testing::GetU32;
using tome::testing::GetU64;
using tome::testing::Image;
using tome::testing::PutU16;
using tome::testing::PutU64;

std::string Tool() {
  return testsupport::BuildDir() + "/tools/tome/tome";
}

Bucket Content() {
  Bucket top;
  Bucket& net = top.Child("libnetwork");
  net.sequence = 6;
  for (int i = 0; i < 10; ++i)
    net.Put("docker/network/v1.0/n" + std::to_string(i), "{\"id\":" + std::to_string(i) + "}");
  net.Put("bin", std::string("\x01\xff\"", 3));
  Bucket& in = net.Child("small");
  in.inlined = true;
  in.Put("a", "1");
  top.Child("other").Put("k", std::string(5000, 'v'));
  return top;
}

TEST(TomeTool, CheckStatAndDumpOnAGoodFile) {
  TempDir dir;
  const std::string path = dir.File("local-kv.db");
  Image img =
      Build(Content(), {.leafFanout = 3, .branchFanout = 2, .seed = 4, .freePages = 3, .txid = 9});
  img.WriteFile(path);

  auto check = testsupport::Run({Tool(), "check", path});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "OK\n");

  auto stat = testsupport::Run({Tool(), "stat", path});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_NE(stat.out.find("page size:        4096\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("txid:             9\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("high-water mark:  " + std::to_string(img.highWater) + " pages"),
            std::string::npos);
  EXPECT_NE(stat.out.find("free pages:       3\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("buckets:          3 (1 inline)\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("keys:             13\n"), std::string::npos) << stat.out;

  auto buckets = testsupport::Run({Tool(), "dump", "buckets", path});
  EXPECT_EQ(buckets.status, 0) << buckets.err;
  EXPECT_NE(buckets.out.find("\"libnetwork\" (bucket, root "), std::string::npos) << buckets.out;
  EXPECT_NE(buckets.out.find(", sequence 6)\n"), std::string::npos);
  EXPECT_NE(buckets.out.find("  \"bin\": \"\\x01\\xff\\\"\"\n"), std::string::npos) << buckets.out;
  EXPECT_NE(buckets.out.find("  \"small\" (bucket, inline, sequence 0)\n    \"a\": \"1\"\n"),
            std::string::npos);
  EXPECT_NE(buckets.out.find("\"k\": \"vvvv"), std::string::npos);
  EXPECT_NE(buckets.out.find("...(5000 bytes)"), std::string::npos);

  auto pages = testsupport::Run({Tool(), "dump", "pages", path});
  EXPECT_EQ(pages.status, 0) << pages.err;
  EXPECT_NE(pages.out.find("0          meta"), std::string::npos) << pages.out;
  EXPECT_NE(pages.out.find(std::to_string(img.freelistPage) + " " +
                           std::string(9 - std::to_string(img.freelistPage).size(), ' ') +
                           " freelist        3"),
            std::string::npos)
      << pages.out;
  EXPECT_NE(
      pages.out.find(std::to_string(img.freeIds.front()) +
                     std::string(10 - std::to_string(img.freeIds.front()).size(), ' ') + " free\n"),
      std::string::npos)
      << pages.out;
  EXPECT_NE(pages.out.find("branch"), std::string::npos);
}

TEST(TomeTool, CheckReportsDamage) {
  TempDir dir;
  const std::string path = dir.File("db");
  Image img = Build(Content(), {.leafFanout = 3, .seed = 5, .freePages = 2});
  // List a page of the tree as free as well: the page accounting must catch it.
  std::vector<uint8_t>& fl = img.runs.at(img.freelistPage);
  PutU64(fl, 16 + 8, img.rootPage);
  img.WriteFile(path);
  auto check = testsupport::Run({Tool(), "check", path});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find(" found; to copy what can still be read into a new file: tome salvage " +
                           path + " NEW\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(check.out.find("OK"), std::string::npos);

  // A free-list page past the high-water mark stops the open itself; still a problem found.
  const std::string badList = dir.File("bad-list");
  Image unlisted = Build(Content(), {.txid = 4, .zeroChecksums = true});
  PutU64(unlisted.runs.at(0), 48, unlisted.highWater + 5);
  unlisted.WriteFile(badList);
  auto list = testsupport::Run({Tool(), "check", badList});
  EXPECT_EQ(list.status, 1) << list.out << list.err;
  EXPECT_NE(list.out.find("beyond the high-water mark"), std::string::npos) << list.out;

  // A file that is not a page file at all is reported as a problem too.
  const std::string junk = dir.File("junk");
  Image bad = Build(Bucket{}, {});
  for (auto& [id, p] : bad.runs)
    if (id < 2) p[16] ^= 0xFF;  // both magics
  bad.WriteFile(junk);
  auto invalid = testsupport::Run({Tool(), "check", junk});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.out,
            "invalid database\n1 problem found; to copy what can still be read into "
            "a new file: tome salvage " +
                junk + " NEW\n");
}

TEST(TomeTool, SalvageCopiesWhatCanBeRead) {
  TempDir dir;
  Bucket content = Content();
  Image img = Build(content, {.leafFanout = 3, .seed = 6, .freePages = 2});
  img.WriteFile(dir.File("good"));
  auto good = testsupport::Run({Tool(), "salvage", dir.File("good"), dir.File("copy")});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("kept: 13 record(s) in 3 bucket(s) (13 from the tree, 0 found by the "
                          "page scan)\nstatus 0: everything reachable was kept\n"),
            std::string::npos)
      << good.out;
  auto copy = tome::testing::ReadPageFile(dir.File("copy"));
  EXPECT_EQ(copy.problems, std::vector<std::string>{});
  EXPECT_EQ(tome::testing::Diff(content, copy.top, true), "");

  // Damage the root leaf of "other" (the second top-level entry): "libnetwork" still comes over.
  const std::vector<uint8_t>& top = img.runs.at(img.rootPage);
  ASSERT_EQ(GetU16(top, 10), 2);
  size_t el = 16 + 16;
  uint64_t otherRoot = GetU64(top, el + GetU32(top, el + 4) + GetU32(top, el + 8));
  PutU16(img.runs.at(otherRoot), 10, 0xFFFE);
  img.WriteFile(dir.File("damaged"));
  auto damaged = testsupport::Run({Tool(), "salvage", dir.File("damaged"), dir.File("rescued")});
  EXPECT_EQ(damaged.status, 1) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("unreadable: page " + std::to_string(otherRoot) +
                             " the element table does not fit the page: \"other\", keys from the "
                             "first to the last; "
                             "nothing found to take its place\n"),
            std::string::npos)
      << damaged.out;
  auto rescued = tome::testing::ReadPageFile(dir.File("rescued"));
  EXPECT_EQ(rescued.problems, std::vector<std::string>{});
  Bucket want = content;
  for (auto& [name, b] : want.buckets)
    if (name == "other") b.values.clear();
  EXPECT_EQ(tome::testing::Diff(want, rescued.top, true), "");

  // Started with its standard streams closed, salvage still writes a valid file: the report
  // never lands in it.
  auto closed = testsupport::Run({"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", Tool(),
                                  "salvage", dir.File("damaged"), dir.File("rescued-closed")});
  EXPECT_EQ(closed.status, 1);
  auto rescuedClosed = tome::testing::ReadPageFile(dir.File("rescued-closed"));
  EXPECT_EQ(rescuedClosed.problems, std::vector<std::string>{});
  EXPECT_EQ(tome::testing::Diff(want, rescuedClosed.top, true), "");

  auto exists = testsupport::Run({Tool(), "salvage", dir.File("good"), dir.File("copy")});
  EXPECT_EQ(exists.status, 2);
  EXPECT_NE(exists.err.find("already exists"), std::string::npos);
}

// A nested bucket whose root is the top-level root page: the tree refers to itself. No command
// dies on it; each says what is wrong, and salvage still writes a valid file with every record.
TEST(TomeTool, ABucketRootedAtTheTopLevelPageStopsEveryCommandCleanly) {
  TempDir dir;
  Bucket top;
  top.Child("a").Put("k", "v");
  top.Child("b").Put("k2", "v2");
  Image img = Build(top, {.seed = 3});
  std::vector<uint8_t>& root = img.runs.at(img.rootPage);
  ASSERT_EQ(GetU16(root, 10), 2);
  const size_t el = 16;  // element 0: bucket "a"
  PutU64(root, el + GetU32(root, el + 4) + GetU32(root, el + 8), img.rootPage);
  const std::string path = dir.File("loop.db");
  img.WriteFile(path);
  struct Expect {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"check", path}, 1, "tome salvage " + path + " NEW\n"},
      {{"stat", path}, 2, "tome: damaged file: "},
      {{"dump", "buckets", path}, 2, "tome: damaged file: "},
      {{"dump", "pages", path}, 0, "leaf"},
      {{"salvage", path, dir.File("new.db")}, 1, "is named twice"},
  };
  for (const Expect& c : cases) {
    std::vector<std::string> argv{Tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    EXPECT_EQ(r.signal, 0) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  auto saved = tome::testing::ReadPageFile(dir.File("new.db"));
  EXPECT_EQ(saved.problems, std::vector<std::string>{});
  // The leaf that held bucket "a" is intact: the page scan finds it and puts it back in place.
  Bucket want;
  want.Child("a").Put("k", "v");
  want.Child("b").Put("k2", "v2");
  EXPECT_EQ(tome::testing::Diff(want, saved.top, true), "");
}

TEST(TomeTool, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 2},
      {{"check"}, 2},
      {{"dump", "nodes", "x"}, 2},
      {{"frob", "x"}, 2},
      {{"stat", "/nonexistent/file"}, 2},
      {{"check", "/nonexistent/file"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.out.empty());
  }
  auto help = testsupport::Run({Tool(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: tome check FILE"), std::string::npos);
}

}  // namespace
