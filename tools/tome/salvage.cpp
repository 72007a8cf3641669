// tome salvage: reads the damaged file, runs the steps of salvage_run.h, writes the new file
// and the side files, and prints the report.
#include "tools/tome/salvage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "common/fd/fd.h"
#include "netmender/tome/db.h"
#include "tools/tome/open.h"
#include "tools/tome/salvage_network.h"
#include "tools/tome/salvage_report.h"
#include "tools/tome/salvage_run.h"
#include "tools/tome/salvage_write.h"

namespace tometool {

const char* const kSalvageHelp =
    "tome salvage FILE NEW\n"
    "  Copies every record that can still be read from the page file FILE into the new page\n"
    "  file NEW (which must not exist; FILE is only read). Stop the program that uses FILE first.\n"
    "  Every tree the file still holds is considered, the newest first: the tree of the meta\n"
    "  page with the highest txid is taken, even when that meta fails its checksum, as long as\n"
    "  its txid follows the other meta's (commits alternate between the two, one txid apart);\n"
    "  the tree of an older commit never stands in for it. Where a page of it cannot be read\n"
    "  (its root included, or the file is cut short, or no meta page names a tree), every page\n"
    "  of the file is scanned: a leaf, branch or overflow run whose header, elements, key order\n"
    "  and bounds hold is used in the place of the lost part whose key range it fits, whoever\n"
    "  pointed at it. Pages that the newest commit's free list and high-water mark account as in\n"
    "  use but that no tree names are orphaned: their records go into the bucket that holds\n"
    "  their keys. A page that a tree names whose only fault is the page id in its header still\n"
    "  gives its records when its keys fit the range.\n"
    "  Which copy of a record is kept:\n"
    "   1. the copy in the tree of the newest commit; nothing else competes with it;\n"
    "   2. pages listed on the newest commit's free list hold freed, older copies: never used;\n"
    "   3. with no meta page naming a tree, the tree and free-list page found by the scan that\n"
    "      together account for the most pages (on a tie, the higher root page id; where the\n"
    "      tied trees differ, their copies go to the side file, not the new file);\n"
    "   4. a page that the tree of an older meta page names, where another page found by the\n"
    "      scan holds the same keys, is the older version and gives way to it;\n"
    "   5. where a meta page is damaged, the other meta's tree is compared with the one taken:\n"
    "      its copies that differ, and its records the tree taken lacks, go to the side file;\n"
    "   6. still two copies: the one on the page with the higher id is kept, and the report\n"
    "      says so.\n"
    "  A tree found by the scan goes to the lost part where an older tree had the most of its\n"
    "  keys, else whose bounds share the longest prefix with them, else the narrowest; never\n"
    "  to one whose keys begin unlike its own.\n"
    "  With the top-level tree lost, a tree of records found by the scan goes into the top-level\n"
    "  bucket of an older tree that held most of its keys, or else into \"libnetwork\", where\n"
    "  the Docker engine keeps its networks.\n"
    "  The report begins with a summary; it counts the records lost by key range (those that\n"
    "  older versions still name), and names the networks whose network or bridge record did\n"
    "  not come back. Every copy not kept (and every record found on pages that no tree names\n"
    "  and that fit nowhere) is written with its exact bytes to the text file NEW.others (bucket\n"
    "  path, key, page, reason, value); when a list is too long for the report, all of it is\n"
    "  in NEW.lost.\n"
    "  Status 0: the newest commit was read whole and nothing newer, orphaned or unreadable was\n"
    "  found; 1: something was left behind, damaged or chosen (see the report); 2: FILE is not a\n"
    "  page file, or NEW exists or cannot be written.\n";

namespace {

constexpr int kRefused = 2;
constexpr std::uint64_t kProgressBytes = 4 << 20;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool ReadAll(int fd, std::vector<std::uint8_t>& out, std::string& why) {
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    out.insert(out.end(), buf, buf + got);
  }
}

int Refuse(const std::string& what) {
  std::cout.flush();
  std::cerr << "tome salvage: " << what << "\n";
  return kRefused;
}

// Reads the whole input under a shared lock, so that no writer changes it meanwhile.
std::optional<std::string> ReadInput(const std::string& input, std::vector<std::uint8_t>& bytes) {
  sys::Fd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return input + ": " + std::strerror(errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return input + ": not a regular file";
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return HeldByAnother(input);
  std::string why;
  if (!ReadAll(fd.Get(), bytes, why)) return input + ": " + why;
  return std::nullopt;
}

std::optional<std::string> WriteNewFile(Run& r, TempFile& tmp) {
  tmp.File().Close();  // the engine opens it by name
  auto db = tome::Open(tmp.Path(), 0600);
  if (!db) return db.error().message();
  if (tome::Status s = (*db)->Update([&](tome::Tx& tx) { return WriteKept(r, tx); }); !s)
    return s.error().message();
  if (tome::Status c = (*db)->Close(); !c) return c.error().message();
  return std::nullopt;
}

}  // namespace

int Salvage(const std::string& input, const std::string& output) {
  const std::string sideName = output + kSideSuffix, listName = output + kListSuffix;
  if (output.empty()) return Refuse("the new file needs a name");
  for (const std::string& name : {output, sideName, listName})
    if (Exists(name)) return Refuse(name + ": already exists; give the name of a new file");
  std::vector<std::uint8_t> bytes;
  if (auto why = ReadInput(input, bytes)) return Refuse(*why);
  const bool progress = ::isatty(STDERR_FILENO) == 1 && bytes.size() > kProgressBytes;
  PageFile file(std::move(bytes));
  if (!file.Usable())
    return Refuse(input + ": not a page file (no meta page and no page of the format)");

  TempFile tmp(output);
  if (!tmp.Ok()) return Refuse(output + ": cannot be written: " + tmp.Error());

  const NetworkStore store;
  Run r(file, CheckInput(input));
  r.progress = progress;
  FindTrees(r);
  WalkTrees(r);
  PlaceFinds(r, store);
  Resolve(r);
  if (auto why = WriteNewFile(r, tmp)) return Refuse(output + ": cannot be written: " + *why);
  const AdapterReport storeReport = store.Explain(r.top, r.lost, Status(r) != 0);
  const std::vector<std::string> lists = FullLists(r, storeReport);

  std::string why;
  std::optional<TempFile> side, list;
  if (!r.side.empty()) {
    side.emplace(sideName);
    if (!side->Ok() ||
        !WriteLines(*side,
                    "# tome salvage: copies not put into the new file, one a line: bucket path, "
                    "key, page, reason, value (bytes outside printable ASCII as \\xHH)\n",
                    r.side, why))
      return Refuse(sideName + ": cannot be written: " + (side->Ok() ? why : side->Error()));
  }
  if (!lists.empty()) {
    list.emplace(listName);
    if (!list->Ok() ||
        !WriteLines(*list, "# tome salvage: everything that did not come back, one a line\n", lists,
                    why))
      return Refuse(listName + ": cannot be written: " + (list->Ok() ? why : list->Error()));
  }
  if (!tmp.Publish(why)) return Refuse(output + ": " + why);
  if (side && !side->Publish(why)) return Refuse(sideName + ": " + why);
  if (list && !list->Publish(why)) return Refuse(listName + ": " + why);
  std::cout << "tome salvage: " << input << " -> " << output << "\n";
  PrintReport(r, storeReport, sideName, list ? listName : std::string(), std::cout);
  return Status(r);
}

}  // namespace tometool
