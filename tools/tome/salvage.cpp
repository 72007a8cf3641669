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
#include <string>

#include "common/fd/fd.h"
#include "common/text/stamped.h"
#include "netmender/tome/db.h"
#include "tools/tome/open.h"
#include "tools/tome/salvage_network.h"
#include "tools/tome/salvage_report.h"
#include "tools/tome/salvage_run.h"
#include "tools/tome/salvage_write.h"

namespace tometool {

namespace {

// Wraps `text` at 96 columns, each line beginning with `indent` (the first with `first`).
std::string Wrap(const std::string& first, const std::string& indent, const std::string& text) {
  std::string out, line = first;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (line.size() + word.size() + 1 > 96 && line.size() > indent.size()) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size() && line != first) line += ' ';
    line += word;
    at = end + 1;
  }
  return out + line + "\n";
}

std::string BuildHelp() {
  std::string text =
      "tome salvage FILE NEW\n"
      "  Copies every record that can still be read from the page file FILE into the new page\n"
      "  file NEW (which must not exist; FILE is only read). Stop the program that uses FILE "
      "first.\n"
      "  It first runs the whole-file check (the one `tome check` runs) and reports what it "
      "finds.\n"
      "  Every tree the file still holds is considered, the newest first: the tree of the meta\n"
      "  page with the highest txid is taken, even when that meta fails its checksum, as long as\n"
      "  its txid follows the other meta's (commits alternate between the two, one txid apart).\n"
      "  Each page is judged by itself before a pointer to it is trusted: a page the newest tree\n"
      "  names but the same commit lists as free is an older page behind a damaged pointer, and\n"
      "  counts as a lost part; a leaf whose keys leave the range its parent gives it, but not "
      "its\n"
      "  parent's own, keeps its place (the parent's key is damaged); a leaf whose first key\n"
      "  differs from its parent's key for it, where only an older page holds the parent's key,\n"
      "  has a damaged key: that record goes to the side file. Where a part cannot be read (its\n"
      "  root included, or the file is cut short, or no meta page names a tree), every page of "
      "the\n"
      "  file is scanned: a leaf, branch or overflow run whose header, elements, key order, bytes\n"
      "  past the last record and bounds hold is used in the place of the lost part whose key\n"
      "  range it fits. Pages that the newest commit's free list and high-water mark account as "
      "in\n"
      "  use but that no tree names are orphaned: their records go into the bucket that holds\n"
      "  their keys. Where no newer copy of a lost part's records is found, the older meta's tree\n"
      "  and intact older pages give them (whatever the free list says of those pages), except\n"
      "  keys inside the span of a newer page that lacks them (removed since).\n"
      "  Which copy of a record is kept: the best-ranked source below; a source marked \"never\n"
      "  alone\" gives no record that only it holds. Of two copies of one rank, one that lies\n"
      "  where its parent places it wins over one whose page holds it outside the range its\n"
      "  parent gives that page. Still two copies of one rank that differ: the one on the page\n"
      "  with the higher id, and the report says that nothing told which is newer.\n";
  int rank = 1;
  for (const SourceRule& rule : kCopyTable) {
    text += Wrap("   " + std::to_string(rank) + ". ", "      ",
                 std::string(rule.what) + (rule.newest ? " (the newest commit)" : ""));
    ++rank;
  }
  text +=
      "  A tree found by the scan goes to the lost part where an older tree had the most of its\n"
      "  keys, else whose bounds share the longest prefix with them, else the narrowest; never\n"
      "  to one whose keys begin unlike its own. With the top-level tree lost, a tree of records\n"
      "  found by the scan goes into the top-level bucket of an older tree that held most of its\n"
      "  keys, or else into \"libnetwork\", where the Docker engine keeps its networks.\n"
      "  The report begins with a summary, then what the check found. It names every record kept\n"
      "  from a copy older than the newest commit, every record kept from a page the check\n"
      "  flags, and the records lost by key range, each range bounded by the keys around it that\n"
      "  came back (counted where older versions name them; \"unknown\" only where nothing\n"
      "  does). It names the networks whose network or bridge record did not come back (a\n"
      "  network without a bridge record by its other records), and records whose value does not\n"
      "  decode. Every copy not kept (and every record found on pages that no tree names and\n"
      "  that fit nowhere) is written with its exact bytes to the text file NEW.others (bucket\n"
      "  path, key, page, reason, value); when a list is too long for the report, all of it is\n"
      "  in NEW.lost.\n"
      "  Status 0: NEW holds exactly the records of the newest commit: the check found nothing,\n"
      "  the tree of the meta it reads as was read whole, and no record came from anywhere else.\n"
      "  1: anything else (damage, a lost part, an older or chosen copy, a flagged page: see the\n"
      "  report). 2: FILE is not a page file, or NEW exists or cannot be written.\n";
  return text;
}

const std::string& HelpText() {
  static const std::string text = BuildHelp();
  return text;
}

}  // namespace

const char* const kSalvageHelp = HelpText().c_str();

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
  tome::Options options;
  options.Notice = text::PrintStamped;  // the engine's notices, such as a failed unlock
  auto db = tome::Open(tmp.Path(), 0600, options);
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
