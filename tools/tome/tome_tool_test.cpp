// The maintenance tool run as a user would: on laid-out files, on a damaged file, and with a
// wrong command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/fd/fd.h"
#include "netmender/tome/bucket.h"
#include "netmender/tome/db.h"
#include "netmender/tome/meta.h"
#include "netmender/tome/testing/page_reader.h"
#include "netmender/tome/testing/scatter_writer.h"
#include "process.h"
#include "tests/support/temp_dir.h"
#include "tools/mkstore/layout.h"
#include "tools/tome/history_store.h"
#include "tools/tome/run_testing.h"

namespace {

using testsupport::TempDir;
using tome::testing::Bucket;
using tome::testing::Build;
using tome::testing::GetU16;
using tome::testing::GetU32;
using tome::testing::GetU64;
using tome::testing::Image;
using tome::testing::PutU16;
using tome::testing::PutU32;
using tome::testing::PutU64;

std::string Tool() {
  return testsupport::BuildDir() + "/tools/tome/tome";
}

// Most runs go through tome's entry point in a forked child (RunTome); the program itself starts
// where its start-up, command line and streams are the point (CommandLineErrors,
// BehavesLikeATool, closed standard streams).
using tometool::testing::RunTome;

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

  auto check = RunTome({"check", path});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "OK\n");

  auto stat = RunTome({"stat", path});
  EXPECT_EQ(stat.status, 0) << stat.err;
  EXPECT_NE(stat.out.find("page size:        4096\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("txid:             9\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("high-water mark:  " + std::to_string(img.highWater) + " pages"),
            std::string::npos);
  EXPECT_NE(stat.out.find("free pages:       3\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("buckets:          3 (1 inline)\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("keys:             13\n"), std::string::npos) << stat.out;

  auto buckets = RunTome({"dump", "buckets", path});
  EXPECT_EQ(buckets.status, 0) << buckets.err;
  EXPECT_NE(buckets.out.find("\"libnetwork\" (bucket, root "), std::string::npos) << buckets.out;
  EXPECT_NE(buckets.out.find(", sequence 6)\n"), std::string::npos);
  EXPECT_NE(buckets.out.find("  \"bin\": \"\\x01\\xff\\\"\"\n"), std::string::npos) << buckets.out;
  EXPECT_NE(buckets.out.find("  \"small\" (bucket, inline, sequence 0)\n    \"a\": \"1\"\n"),
            std::string::npos);
  EXPECT_NE(buckets.out.find("\"k\": \"vvvv"), std::string::npos);
  EXPECT_NE(buckets.out.find("...(5000 bytes)"), std::string::npos);

  auto pages = RunTome({"dump", "pages", path});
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
  auto check = RunTome({"check", path});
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
  auto list = RunTome({"check", badList});
  EXPECT_EQ(list.status, 1) << list.out << list.err;
  EXPECT_NE(list.out.find("beyond the high-water mark"), std::string::npos) << list.out;

  // Both meta pages without the format's magic number: not a page file (status 2), though
  // salvage may still find records on its pages.
  const std::string junk = dir.File("junk");
  Image bad = Build(Bucket{}, {});
  for (auto& [id, p] : bad.runs)
    if (id < 2) p[16] ^= 0xFF;  // both magics
  bad.WriteFile(junk);
  auto invalid = RunTome({"check", junk});
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "tome check: " + junk +
                             ": not a page file (no meta page carries the format's magic number); "
                             "if it held a store, `tome salvage " +
                             junk + " NEW` may still find records on its pages\n");

  // Both meta pages carry the magic but neither validates: a damaged page file, status 1.
  const std::string sums = dir.File("sums");
  Image badSums = Build(Content(), {});
  for (auto& [id, p] : badSums.runs)
    if (id < 2) p[16 + 56] ^= 0xFF;  // both checksums
  badSums.WriteFile(sums);
  auto noMeta = RunTome({"check", sums});
  EXPECT_EQ(noMeta.status, 1);
  // Each meta page is named, with why it fails and the transaction it names.
  auto names = [&](uint64_t page) {
    return "meta page " + std::to_string(page) + ": checksum error; it names transaction " +
           std::to_string(GetU64(badSums.runs.at(page), 16 + 48)) + "\n";
  };
  EXPECT_EQ(noMeta.out, names(0) + names(1) +
                            "2 problems found; to copy what can still be read into "
                            "a new file: tome salvage " +
                            sums + " NEW\n");
  // One meta page without its magic number, the other failing its checksum: each says why.
  for (auto& [id, p] : badSums.runs)
    if (id == 0) p[16] ^= 0xFF;
  badSums.WriteFile(sums);
  auto mixed = RunTome({"check", sums});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out.rfind("meta page 0: invalid database; it names transaction ", 0), 0u)
      << mixed.out;
  EXPECT_NE(mixed.out.find("\n" + names(1) + "2 problems found; "), std::string::npos) << mixed.out;
}

TEST(TomeTool, SalvageCopiesWhatCanBeRead) {
  TempDir dir;
  Bucket content = Content();
  Image img = Build(content, {.leafFanout = 3, .seed = 6, .freePages = 2});
  img.WriteFile(dir.File("good"));
  auto good = RunTome({"salvage", dir.File("good"), dir.File("copy")});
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
  auto damaged = RunTome({"salvage", dir.File("damaged"), dir.File("rescued")});
  EXPECT_EQ(damaged.status, 1) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("unreadable: page " + std::to_string(otherRoot) +
                             " does not read (65534 elements do not fit): \"other\", keys from the "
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
      {{"stat", path}, 2, "tome stat: " + path + ": damaged file: "},
      {{"dump", "buckets", path}, 2, "tome dump: " + path + ": damaged file: "},
      {{"dump", "pages", path}, 0, "leaf"},
      {{"salvage", path, dir.File("new.db")}, 1, "is named twice"},
  };
  for (const Expect& c : cases) {
    std::vector<std::string> argv{Tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::RunEntry(argv);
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

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A store changed four times through the engine, so that both meta pages name real trees: the
// newest holds 43 values, the one before it 42.
struct History {
  std::string path;
  uint64_t newest = 0;  // txid of the current meta
};

constexpr uint64_t kNewestKeys = 43;
constexpr uint64_t kOlderKeys = 42;

History MakeHistory(const std::string& path) {
  History h{path};
  auto db = tome::Open(path, 0644);
  EXPECT_TRUE(db) << db.error().message();
  for (int round = 0; round < 4; ++round) {
    tome::Status s = (*db)->Update([&](tome::Tx& tx) -> tome::Status {
      auto b = tx.CreateBucketIfNotExists("libnetwork");
      if (!b) return tome::Fail(b.error());
      for (int i = 0; i < 40 + round; ++i) {
        auto put = (*b)->Put("docker/network/v1.0/n" + std::to_string(i),
                             "{\"round\":" + std::to_string(round) + "}");
        if (!put) return put;
      }
      return {};
    });
    EXPECT_TRUE(s) << s.error().message();
  }
  h.newest = (*db)->CurrentMeta().value().txid;
  return h;
}

// Each field of a meta page damaged (its most significant byte flipped), on the newest meta and
// on the older one. What check says, and what a writer through the engine does: a newer meta is
// never written over, whether or not its tree still reads, and the file is left as it was; a
// damaged meta that names nothing newer is rewritten by the next commit.
TEST(TomeTool, CheckJudgesBothMetaPagesOfAStoreWithHistory) {
  enum Expect { NewerReads, NewerUnreadable, NotNewer };
  struct Field {
    const char* name;
    size_t at, width;
    const char* error;
  } fields[] = {
      {"magic", 0, 4, "invalid database"},    {"version", 4, 4, "version mismatch"},
      {"page size", 8, 4, "checksum error"},  {"flags", 12, 4, "checksum error"},
      {"root", 16, 8, "checksum error"},      {"sequence", 24, 8, "checksum error"},
      {"free list", 32, 8, "checksum error"}, {"high-water mark", 40, 8, "checksum error"},
      {"txid", 48, 8, "checksum error"},      {"checksum", 56, 8, "checksum error"},
  };
  TempDir dir;
  const History h = MakeHistory(dir.File("history.db"));
  const std::string good = ReadBytes(h.path);
  for (bool newest : {true, false}) {
    for (const Field& f : fields) {
      SCOPED_TRACE(std::string(newest ? "newest" : "older") + " meta, " + f.name);
      const uint64_t page = newest ? h.newest % 2 : (h.newest + 1) % 2;
      const uint64_t current = newest ? h.newest - 1 : h.newest;
      const uint64_t named = newest ? h.newest : h.newest - 1;
      const bool txidHit = std::string(f.name) == "txid";
      // A newest meta names a newer tree, which reads unless its root is gone; an older one
      // names nothing newer unless its txid is what was damaged.
      Expect expect = newest ? (std::string(f.name) == "root" ? NewerUnreadable : NewerReads)
                             : (txidHit ? NewerReads : NotNewer);
      std::string bytes = good;
      const size_t at = page * 4096 + 16 + f.at + f.width - 1;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
      const std::string path = dir.File("damaged.db");
      WriteBytes(path, bytes);
      const uint64_t txid = txidHit ? named ^ (uint64_t{0x80} << 56) : named;

      auto r = RunTome({"check", path});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
      const std::string finding = "meta page " + std::to_string(page) + ": " + f.error +
                                  "; it names transaction " + std::to_string(txid);
      EXPECT_EQ(r.out.rfind(finding, 0), 0u) << r.out;
      if (expect == NewerReads) {
        const uint64_t keys = newest ? kNewestKeys : kOlderKeys;
        EXPECT_NE(r.out.find(", newer than the current " + std::to_string(current) +
                             ", and its tree reads (" + std::to_string(keys) + " keys)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("did not complete"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("tome salvage " + path + " NEW\n"), std::string::npos) << r.out;
      } else if (expect == NewerUnreadable) {
        EXPECT_NE(r.out.find(", newer than the current " + std::to_string(current) +
                             ", but its tree does not read: "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find("\n1 problem found: a newer meta page (page " + std::to_string(page) +
                       ") names transaction " + std::to_string(txid) +
                       " but does not validate, and its tree does not read. The file "
                       "reads as transaction " +
                       std::to_string(current) + ", which is sound; netmender will not change it"),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("tome salvage " + path + " NEW\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("rewrites it"), std::string::npos) << r.out;
      } else {
        EXPECT_NE(r.out.find(", not newer than the current " + std::to_string(current) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("none in the state the file reads as (transaction " +
                             std::to_string(current)),
                  std::string::npos)
            << r.out;
      }

      // A write: refused, the file byte for byte as it was, where a newer meta stands; else done.
      auto db = tome::Open(path, 0644);
      ASSERT_TRUE(db) << db.error().message();
      tome::Status s = (*db)->Update([](tome::Tx& tx) -> tome::Status {
        return tx.Bucket("libnetwork").value()->Put("docker/network/v1.0/n0", "{}");
      });
      std::string refused;
      if (!s) {
        EXPECT_TRUE(s.error().IsDamage()) << s.error().message();
        refused = s.error().message();
      }
      ASSERT_TRUE((*db)->Close());
      if (expect != NotNewer) {
        const std::string names =
            "meta page " + std::to_string(page) +
            (expect == NewerReads ? " names" : " does not validate and names") + " transaction " +
            std::to_string(txid) + ", newer than the current " + std::to_string(current);
        EXPECT_EQ(refused.rfind(names, 0), 0u) << refused;
        EXPECT_NE(refused.find(expect == NewerReads ? "and its tree reads: " : "does not read, "),
                  std::string::npos)
            << refused;
        EXPECT_TRUE(refused.ends_with(": a commit would write over it")) << refused;
        EXPECT_TRUE(ReadBytes(path) == bytes) << "the file was changed";
      } else {
        EXPECT_EQ(refused, "");
        auto after = tome::Open(path, 0644);
        ASSERT_TRUE(after);
        EXPECT_TRUE((*after)->CheckFile().ok()) << "the commit rewrote the damaged meta page";
      }
    }
  }
}

// An older meta page that validates (a stored checksum of 0 is accepted unchecked) but whose
// fields do not fit the file: a finding that names the page; the current state stays sound.
TEST(TomeTool, CheckNamesAnOlderMetaWhoseFieldsDoNotFitTheFile) {
  TempDir dir;
  const History h = MakeHistory(dir.File("history.db"));
  const std::string good = ReadBytes(h.path);
  const uint64_t page = (h.newest + 1) % 2;
  const uint64_t hwm = tome::load64(good.data() + page * 4096 + 16 + 40);
  const uint64_t filePages = good.size() / 4096;
  struct Case {
    const char* name;
    size_t at;  // the field of the meta record
    uint64_t value;
    std::string finding;  // after "meta page N: "
  } cases[] = {
      {"root far past the high-water mark", 16, 1u << 20,
       "root page 1048576 is not a page from 2 up to its high-water mark " + std::to_string(hwm)},
      {"root at its own high-water mark", 16, hwm,
       "root page " + std::to_string(hwm) + " is not a page from 2 up to its high-water mark " +
           std::to_string(hwm)},
      {"high-water mark past the end of the file", 40, filePages + 1,
       "high-water mark " + std::to_string(filePages + 1) + " beyond the end of the file (" +
           std::to_string(filePages) + " pages)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    auto put64 = [&](size_t at, uint64_t v) {
      for (size_t i = 0; i < 8; ++i)
        bytes[page * 4096 + 16 + at + i] = static_cast<char>(v >> (8 * i));
    };
    put64(c.at, c.value);
    put64(56, 0);  // checksum: not computed
    WriteBytes(h.path, bytes);
    auto r = RunTome({"check", h.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "meta page " + std::to_string(page) + ": " + c.finding +
                         "\n1 problem found, none in the state the file reads as (transaction " +
                         std::to_string(h.newest) + ", meta page " + std::to_string(h.newest % 2) +
                         "), which is sound: the other meta page is damaged or unfinished (a "
                         "power cut during a commit's meta write leaves it so), and the next "
                         "change rewrites it\n");
  }
}

// The older meta page damaged so that it names the current transaction: a meta page that does
// not validate is newer only when its transaction id is greater. It is reported as not newer,
// the state the file reads as is sound, and a write goes on and rewrites it.
TEST(TomeTool, CheckTakesADamagedMetaNamingTheCurrentTransactionAsNotNewer) {
  TempDir dir;
  const History h = MakeHistory(dir.File("history.db"));
  std::string bytes = ReadBytes(h.path);
  const uint64_t page = (h.newest + 1) % 2;
  for (size_t i = 0; i < 8; ++i)
    bytes[page * 4096 + 16 + 48 + i] = static_cast<char>(h.newest >> (8 * i));
  WriteBytes(h.path, bytes);  // its checksum is the one of the transaction before
  auto r = RunTome({"check", h.path});
  EXPECT_EQ(r.status, 1);
  const std::string current = std::to_string(h.newest);
  EXPECT_EQ(
      r.out.rfind("meta page " + std::to_string(page) + ": checksum error; it names transaction " +
                      current + ", not newer than the current " + current + "\n",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("none in the state the file reads as"), std::string::npos) << r.out;
  auto db = tome::Open(h.path, 0644);
  ASSERT_TRUE(db) << db.error().message();
  tome::Status s = (*db)->Update([](tome::Tx& tx) -> tome::Status {
    return tx.Bucket("libnetwork").value()->Put("docker/network/v1.0/n0", "{}");
  });
  EXPECT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*db)->Close());
  auto after = tome::Open(h.path, 0644);
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)->CheckFile().ok()) << "the commit rewrote the damaged meta page";
}

// Pages that neither the tree nor the free list names are one finding, in ranges; check never
// says OK on them.
TEST(TomeTool, CheckNamesUnaccountedPagesInRanges) {
  TempDir dir;
  Image img = Build(Content(), {.leafFanout = 3, .seed = 7, .freePages = 3});
  ASSERT_EQ(img.freeIds.size(), 3u);
  // The list forgets its pages: a sound, empty free list (its ids zeroed as a writer leaves them).
  auto& list = img.runs.at(img.freelistPage);
  PutU16(list, 10, 0);
  std::fill(list.begin() + 16, list.begin() + 16 + 8 * 3, 0);
  const std::string path = dir.File("orphans.db");
  img.WriteFile(path);
  std::string ranges;
  for (size_t i = 0; i < img.freeIds.size();) {
    size_t j = i;
    while (j + 1 < img.freeIds.size() && img.freeIds[j + 1] == img.freeIds[j] + 1) ++j;
    ranges += (ranges.empty() ? "" : ", ") + std::to_string(img.freeIds[i]) +
              (j > i ? "-" + std::to_string(img.freeIds[j]) : "");
    i = j + 1;
  }
  auto r = RunTome({"check", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "3 pages that neither the tree nor the free list accounts for: " + ranges +
                       "\n1 problem found; to copy what can still be read into a new file: "
                       "tome salvage " +
                       path + " NEW\n");
}

// Thousands of findings: the count in the last line counts the ones not shown as well.
TEST(TomeTool, CheckCountsEveryFindingOfALargeDamagedFile) {
  TempDir dir;
  Bucket top;
  Bucket& net = top.Child("libnetwork");
  for (int i = 0; i < 1500; ++i) net.Put("key" + std::to_string(100000 + i), "v");
  Image img = Build(top, {.leafFanout = 200});
  for (auto& [id, run] : img.runs) {
    if (id == img.rootPage || GetU16(run, 8) != tome::testing::kLeafFlag) continue;
    // Every key of every leaf moves from "key..." to "ley...": still in order within its page,
    // but each one at or above the key its parent lists for the next leaf.
    for (size_t i = 0; i < GetU16(run, 10); ++i) {
      const size_t el = 16 + 16 * i;
      run[el + GetU32(run, el + 4)] = 'l';
    }
  }
  const std::string path = dir.File("many.db");
  img.WriteFile(path);
  auto r = RunTome({"check", path});
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::string line;
  size_t shown = 0, hidden = 0, total = 0;
  while (std::getline(lines, line)) {
    // A number, then the words that say what it counts.
    auto count = [&line](const std::string& words, size_t& n) {
      const size_t at = line.find(words);
      if (at == std::string::npos || at == 0 || line.size() != at + words.size()) return false;
      n = std::stoul(line.substr(0, at));
      return true;
    };
    if (count(" more findings not shown", hidden)) continue;
    if (count(" problems found; to copy what can still be read into a new file: tome salvage " +
                  path + " NEW",
              total))
      continue;
    ++shown;
  }
  EXPECT_EQ(shown, 999u);
  EXPECT_GT(hidden, 0u);
  EXPECT_EQ(total, shown + hidden) << r.out.substr(r.out.size() - 300);
}

// The rough edges of a command-line tool: help for every command, the file named once,
// status 2 for what is not a page file, and one explanation of a lock another process holds.
TEST(TomeTool, BehavesLikeATool) {
  TempDir dir;
  const std::string store = dir.File("store.db");
  Build(Content(), {}).WriteFile(store);
  const std::string noise = dir.File("noise");
  {
    std::string bytes(20000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
    WriteBytes(noise, bytes);
  }
  const std::string nosuch = dir.File("nosuch.db");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // all of standard error
  } cases[] = {
      {{"help"}, 0, "usage: tome check FILE\n", ""},
      {{"--help"}, 0, "usage: tome check FILE\n", ""},
      {{"help", "check"}, 0, "tome check FILE\n", ""},
      {{"check", "--help"}, 0, "tome check FILE\n", ""},
      {{"stat", "-h"}, 0, "tome stat FILE\n", ""},
      {{"dump", "pages", "--help"}, 0, "tome dump pages FILE\n", ""},
      {{"help", "salvage"}, 0, "tome salvage FILE NEW\n", ""},
      {{"salvage", "--help"}, 0, "tome salvage FILE NEW\n", ""},
      {{"help", "frob"}, 2, "", "usage: tome check FILE\n"},
      {{"check", nosuch}, 2, "", "tome check: " + nosuch + ": no such file\n"},
      {{"stat", nosuch}, 2, "", "tome stat: " + nosuch + ": no such file\n"},
      {{"dump", "pages", nosuch}, 2, "", "tome dump: " + nosuch + ": no such file\n"},
      {{"check", dir.File("")}, 2, "", "tome check: " + dir.File("") + ": not a regular file\n"},
      {{"stat", noise},
       2,
       "",
       "tome stat: " + noise +
           ": not a page file (no meta page carries the format's magic number); if it held a "
           "store, `tome salvage " +
           noise + " NEW` may still find records on its pages\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{Tool()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run(argv);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }

  // Held by another process: every command says so in the same words.
  sys::Fd held(::open(store.c_str(), O_RDWR));
  ASSERT_TRUE(held.IsOpen());
  ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
  const std::string inUse =
      store + ": in use by another process; stop it (the Docker engine) first\n";
  for (const char* command : {"check", "stat"}) {
    auto r = testsupport::Run({Tool(), command, store});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, std::string("tome ") + command + ": " + inUse);
  }
  auto salvage = testsupport::Run({Tool(), "salvage", store, dir.File("new.db")});
  EXPECT_EQ(salvage.status, 2);
  EXPECT_EQ(salvage.err, "tome salvage: " + inUse);
}

// A damaged tree: stat prints what it read and names the file; dump pages marks the tree page
// that does not read instead of calling it unused.
TEST(TomeTool, StatAndDumpOnADamagedTree) {
  TempDir dir;
  Image img = Build(Content(), {.leafFanout = 3, .seed = 4, .txid = 9});
  const uint64_t root = img.rootPage;
  std::fill(img.runs.at(root).begin(), img.runs.at(root).end(), 0);
  const std::string path = dir.File("zeroed.db");
  img.WriteFile(path);
  auto stat = RunTome({"stat", path});
  EXPECT_EQ(stat.status, 2);
  EXPECT_NE(stat.out.find("txid:             9\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("root page:        " + std::to_string(root) + "\n"), std::string::npos);
  EXPECT_NE(stat.out.find("keys:             at least 0\n"), std::string::npos) << stat.out;
  EXPECT_EQ(stat.err.rfind("tome stat: " + path + ": damaged file: ", 0), 0u) << stat.err;
  auto pages = RunTome({"dump", "pages", path});
  EXPECT_EQ(pages.status, 0);
  const std::string id = std::to_string(root);
  EXPECT_NE(pages.out.find(id + std::string(10 - id.size(), ' ') +
                           " (tree page that does not read: its header names page 0)\n"),
            std::string::npos)
      << pages.out;
}

// A store with history (both meta pages name real trees, older page versions on the free list)
// and one value long enough for a run of pages, and where its pages lie.
struct Layout {
  uint64_t currentMeta = 0, freelist = 0, hwm = 0, bucketRoot = 0;
  std::vector<uint64_t> leaves, branches, free;
  uint64_t overflowLeaf = 0;
};

constexpr size_t kPage = 4096;

Layout LayoutOf(const std::string& path) {
  Layout l;
  tome::Options ro;
  ro.ReadOnly = true;
  auto db = tome::Open(path, 0644, ro);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return l;
  l.currentMeta = (*db)->CurrentMeta().value().txid % 2;
  l.freelist = (*db)->CurrentMeta().value().freelist;
  l.hwm = (*db)->CurrentMeta().value().pgid;
  l.free = (*db)->freelist().ids();
  EXPECT_TRUE((*db)->View([&](tome::Tx& tx) -> tome::Status {
    tome::Bucket* net = tx.Bucket("libnetwork").value();
    l.bucketRoot = net->Root();
    net->forEachPageNode([&](tome::pgid id, const tome::PageRef& p, tome::node*, int) {
      if (p.isBranch()) l.branches.push_back(id);
      if (!p.isLeaf()) return;
      l.leaves.push_back(id);
      if (p.overflow() > 0) l.overflowLeaf = id;
    });
    return {};
  }));
  return l;
}

std::string HistoryWithARun(const std::string& path) {
  tometool::testing::BuildHistoryStore(path, 20, 3);
  auto db = tome::Open(path, 0644);
  EXPECT_TRUE(db);
  EXPECT_TRUE((*db)->Update([](tome::Tx& tx) -> tome::Status {
    return tx.Bucket("libnetwork")
        .value()
        ->Put("docker/network/v1.0/zz-long", mkstore::WithIndex(9, std::string(6000, 'x')));
  }));
  EXPECT_TRUE((*db)->Close());
  return ReadBytes(path);
}

uint64_t Get(const std::string& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void Put(std::string& b, size_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Where element i's key of a page begins, and where its last record ends (leaf).
size_t LeafKeyAt(const std::string& b, uint64_t page, size_t i) {
  const size_t e = page * kPage + 16 + 16 * i;
  return e + Get(b, e + 4, 4);
}

size_t BranchKeyAt(const std::string& b, uint64_t page, size_t i) {
  const size_t e = page * kPage + 16 + 16 * i;
  return e + Get(b, e, 4);
}

// "page P: byte N, past its last record, is not zero" for the first byte at or after `from`
// (an offset in the page) that is not zero.
std::string FirstByteNotZero(const std::string& b, uint64_t page, size_t from) {
  size_t at = from;
  while (b[page * kPage + at] == 0) ++at;
  return "page " + std::to_string(page) + ": byte " + std::to_string(at) +
         ", past its last record, is not zero";
}

// Damage that the page format makes visible, on a store with history: check names the page and
// the rule, and a read transaction that walks the bucket stops at it instead of handing out part
// of the bucket as the whole.
TEST(TomeTool, CheckSeesWhatTheFormatMakesVisible) {
  TempDir dir;
  const std::string good = HistoryWithARun(dir.File("history.db"));
  const Layout l = LayoutOf(dir.File("history.db"));
  ASSERT_GE(l.leaves.size(), 4u);
  ASSERT_FALSE(l.branches.empty());
  ASSERT_NE(l.overflowLeaf, 0u);
  ASSERT_FALSE(l.free.empty());
  const uint64_t branch = l.bucketRoot;
  ASSERT_EQ(Get(good, branch * kPage + 8, 2), 1u) << "the bucket's root is a branch";
  const uint64_t branchCount = Get(good, branch * kPage + 10, 2);
  ASSERT_GE(branchCount, 3u);
  // A leaf that holds at least 3 records and is not its parent's first child.
  uint64_t leaf = 0;
  const uint64_t second = Get(good, branch * kPage + 16 + 16 + 8, 8);
  for (uint64_t id : l.leaves)
    if (id != l.overflowLeaf && Get(good, id * kPage + 10, 2) >= 3 && id == second) leaf = id;
  ASSERT_NE(leaf, 0u) << "the second child of the bucket's root is a leaf of 3 or more records";
  const size_t leafCount = Get(good, leaf * kPage + 10, 2);
  // The end of the leaf's last record.
  const size_t lastEl = leaf * kPage + 16 + 16 * (leafCount - 1);
  const size_t leafEnd = LeafKeyAt(good, leaf, leafCount - 1) - leaf * kPage +
                         Get(good, lastEl + 8, 4) + Get(good, lastEl + 12, 4);
  // An older copy of a leaf, on the free list of the newest commit.
  uint64_t olderLeaf = 0;
  for (uint64_t id : l.free)
    if (Get(good, id * kPage + 8, 2) == 2 && Get(good, id * kPage, 8) == id) olderLeaf = id;
  ASSERT_NE(olderLeaf, 0u);
  const uint64_t runEnd = (l.overflowLeaf + 1 + Get(good, l.overflowLeaf * kPage + 12, 4)) * kPage;
  const std::string p = "page ";

  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string finding;  // one line of check's output
    bool sound;           // the state the file reads as is sound (only the other meta is hit)
    bool readStops;       // a walk of the bucket in a read transaction stops
  };
  const std::vector<Case> cases = {
      {"a leaf's count dropped from " + std::to_string(leafCount) + " to 1",
       [&](std::string& b) { Put(b, leaf * kPage + 10, 2, 1); },
       p + std::to_string(leaf) + ": element 0 is not packed after the one before it", false, true},
      {"a leaf's count dropped to 0", [&](std::string& b) { Put(b, leaf * kPage + 10, 2, 0); },
       FirstByteNotZero(good, leaf, 16), false, true},
      {"the last value of a leaf 2 bytes shorter",
       [&](std::string& b) { Put(b, lastEl + 12, 4, Get(b, lastEl + 12, 4) - 2); },
       FirstByteNotZero(good, leaf, leafEnd - 2), false, true},
      {"garbage past the value's end on the last page of a run",
       [&](std::string& b) { b[runEnd - 3] = 'g'; },
       p + std::to_string(l.overflowLeaf) + ": byte " +
           std::to_string(runEnd - 3 - l.overflowLeaf * kPage) +
           ", past its last record, is not zero",
       false, true},
      {"a leaf's first key one bit off, its keys still in order",
       [&](std::string& b) {
         const size_t key = LeafKeyAt(b, leaf, 0);
         b[key + Get(b, leaf * kPage + 16 + 8, 4) - 1] ^= 1;  // the trailing "/" becomes "."
       },
       p + std::to_string(leaf) + ": its first key differs from its parent's key for it", false,
       true},
      {"a branch's key for a leaf one bit off",
       [&](std::string& b) {
         const size_t key = BranchKeyAt(b, branch, 1);
         b[key + Get(b, branch * kPage + 16 + 16 + 4, 4) - 1] ^= 1;
       },
       p + std::to_string(second) + ": its first key differs from its parent's key for it", false,
       true},
      {"a branch names an older copy of a leaf, which the same commit lists as free",
       [&](std::string& b) { Put(b, branch * kPage + 16 + 16 + 8, 8, olderLeaf); },
       p + std::to_string(olderLeaf) + ": reachable freed", false, true},
      {"a byte past the current meta page's record",
       [&](std::string& b) { b[l.currentMeta * kPage + 100] = 1; },
       "meta page " + std::to_string(l.currentMeta) +
           ": byte 100, past its meta record, is not zero",
       false, false},
      {"a byte past the other meta page's record",
       [&](std::string& b) { b[(1 - l.currentMeta) * kPage + 4095] = 1; },
       "meta page " + std::to_string(1 - l.currentMeta) +
           ": byte 4095, past its meta record, is not zero",
       true, false},
      {"the other meta page's header names another page",
       [&](std::string& b) { Put(b, (1 - l.currentMeta) * kPage, 8, 7); },
       "meta page " + std::to_string(1 - l.currentMeta) + ": its header names page 7", true, false},
      {"100 ids of the free list name meta pages",
       [&](std::string& b) {
         const size_t at = l.freelist * kPage;
         const uint64_t n = Get(b, at + 10, 2);
         std::string ids = b.substr(at + 16, 8 * n);
         for (size_t i = 0; i < 100; ++i) Put(b, at + 16 + 8 * i, 8, i < 50 ? 0 : 1);
         b.replace(at + 16 + 800, ids.size(), ids);
         Put(b, at + 10, 2, n + 100);
       },
       p + std::to_string(l.freelist) + ": 100 ids of the free list name meta pages: 0-1", false,
       false},
      {"an id of the free list at the high-water mark",
       [&](std::string& b) {
         const size_t at = l.freelist * kPage;
         const uint64_t n = Get(b, at + 10, 2);
         Put(b, at + 16 + 8 * n, 8, l.hwm);
         Put(b, at + 10, 2, n + 1);
       },
       p + std::to_string(l.hwm) + ": out of bounds: past the high-water mark " +
           std::to_string(l.hwm),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    const std::string path = dir.File("damaged.db");
    WriteBytes(path, bytes);
    auto r = RunTome({"check", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(("\n" + r.out).find("\n" + c.finding + "\n"), std::string::npos) << r.out;
    // A line that stands for many findings counts each of them.
    if (c.finding.find(": 100 ids of the free list ") != std::string::npos) {
      EXPECT_NE(r.out.find("\n100 problems found; "), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("none in the state the file reads as") != std::string::npos, c.sound)
        << r.out;

    tome::Options ro;
    ro.ReadOnly = true;
    auto db = tome::Open(path, 0644, ro);
    ASSERT_TRUE(db) << db.error().message();
    size_t records = 0;
    tome::Status walked = (*db)->View([&](tome::Tx& tx) -> tome::Status {
      tx.JudgePages();  // as the network store's queries read it
      return tx.Bucket("libnetwork")
          .value()
          ->ForEach([&](std::string_view, std::optional<std::string_view>) -> tome::Status {
            ++records;
            return {};
          });
    });
    EXPECT_EQ(!walked, c.readStops) << records << " records read";
    if (!walked) {
      EXPECT_TRUE(walked.error().IsDamage()) << walked.error().message();
    }
  }
}

// A network or bridge record whose value does not decode as JSON: netmender would stop on it
// with the decoder's message and no key. check names the key and says what to do.
TEST(TomeTool, CheckNamesTheRecordsThatDoNotDecode) {
  TempDir dir;
  const std::string path = dir.File("records.db");
  std::vector<mkstore::Network> networks = mkstore::DockerNetworks(3);
  std::vector<mkstore::Record> records = mkstore::StoreRecords(networks);
  const std::string& id = networks.back().id;  // a user network: a network and a bridge record
  for (mkstore::Record& rec : records) {
    if (rec.key == mkstore::NetworkKey(id)) {
      rec.value = mkstore::WithIndex(1, "[1:2]");
    } else if (rec.key == mkstore::BridgeKey(id)) {
      rec.value = "{}";  // shorter than its index
    } else {
      rec.value = mkstore::WithIndex(rec.index, rec.value);
    }
  }
  ASSERT_TRUE(mkstore::Write(path, records, /*rawValues=*/true));
  auto r = RunTome({"check", path});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "record " + mkstore::NetworkKey(id) +
                       ": its value does not decode: invalid character ':' after array element\n"
                       "record " +
                       mkstore::BridgeKey(id) +
                       ": its value does not decode: the stored value has 2 bytes, fewer than "
                       "its 8-byte index\n"
                       "2 problems found: 2 records of the network store do not decode, and "
                       "netmender stops on them: remove and create again the networks " +
                       id + "\n");
  // The same store with sound records: OK.
  ASSERT_TRUE(mkstore::Write(dir.File("sound.db"), mkstore::StoreRecords(networks)));
  EXPECT_EQ(RunTome({"check", dir.File("sound.db")}).out, "OK\n");
}

}  // namespace
