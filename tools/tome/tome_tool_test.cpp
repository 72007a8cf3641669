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
#include "netmender/tome/db.h"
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
using tome::testing::PutU32;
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

  // Both meta pages without the format's magic number: not a page file (status 2), though
  // salvage may still find records on its pages.
  const std::string junk = dir.File("junk");
  Image bad = Build(Bucket{}, {});
  for (auto& [id, p] : bad.runs)
    if (id < 2) p[16] ^= 0xFF;  // both magics
  bad.WriteFile(junk);
  auto invalid = testsupport::Run({Tool(), "check", junk});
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
  auto noMeta = testsupport::Run({Tool(), "check", sums});
  EXPECT_EQ(noMeta.status, 1);
  EXPECT_EQ(noMeta.out,
            "checksum error\n1 problem found; to copy what can still be read into "
            "a new file: tome salvage " +
                sums + " NEW\n");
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
  h.newest = (*db)->meta().txid;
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

      auto r = testsupport::Run({Tool(), "check", path});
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
  std::string bytes = ReadBytes(h.path);
  const uint64_t page = (h.newest + 1) % 2;
  auto put64 = [&](size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i)
      bytes[page * 4096 + 16 + at + i] = static_cast<char>(v >> (8 * i));
  };
  put64(16, 1u << 20);  // root, far past the high-water mark
  put64(56, 0);         // checksum: not computed
  WriteBytes(h.path, bytes);
  auto r = testsupport::Run({Tool(), "check", h.path});
  EXPECT_EQ(r.status, 1);
  const std::string hwm = std::to_string(tome::load64(bytes.data() + page * 4096 + 16 + 40));
  EXPECT_EQ(r.out, "meta page " + std::to_string(page) +
                       ": root page 1048576 is not a page from 2 up to its high-water mark " + hwm +
                       "\n1 problem found, none in the state the file reads as (transaction " +
                       std::to_string(h.newest) + ", meta page " + std::to_string(h.newest % 2) +
                       "), which is sound: the other meta page is damaged or unfinished (a power "
                       "cut during a commit's meta write leaves it so), and the next change "
                       "rewrites it\n");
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
  auto r = testsupport::Run({Tool(), "check", path});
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
  auto r = testsupport::Run({Tool(), "check", path});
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
  auto stat = testsupport::Run({Tool(), "stat", path});
  EXPECT_EQ(stat.status, 2);
  EXPECT_NE(stat.out.find("txid:             9\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("root page:        " + std::to_string(root) + "\n"), std::string::npos);
  EXPECT_NE(stat.out.find("keys:             at least 0\n"), std::string::npos) << stat.out;
  EXPECT_EQ(stat.err.rfind("tome stat: " + path + ": damaged file: ", 0), 0u) << stat.err;
  auto pages = testsupport::Run({Tool(), "dump", "pages", path});
  EXPECT_EQ(pages.status, 0);
  const std::string id = std::to_string(root);
  EXPECT_NE(pages.out.find(id + std::string(10 - id.size(), ' ') +
                           " (tree page that does not read: its header names page 0)\n"),
            std::string::npos)
      << pages.out;
}

}  // namespace
