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
std::string wrap(const std::string& first, const std::string& indent, const std::string& text) {
  // The first line starts with `first`; every later line starts with `indent`.
  std::string out, line = first;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // A line breaks only when it already holds a word past its indent, so a word longer than 96
    // columns still gets a line of its own.
    if (line.size() + word.size() + 1 > 96 && line.size() > indent.size()) {
      out += line + "\n";
      line = indent;
    }
    // A word placed right after the prefix gets no space: "   1. " plus "Foo" gives "   1. Foo".
    if (line.size() > indent.size() && line != first) line += ' ';
    line += word;
    // Skips the space; after the last word `at` passes the end of the text and the loop stops.
    at = end + 1;
  }
  return out + line + "\n";
}

std::string buildHelp() {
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
  // The copy table's order is its ranking: its first rule prints as "1.", and rules of the newest
  // commit are marked as such.
  int rank = 1;
  for (const SourceRule& rule : kCopyTable) {
    text += wrap("   " + std::to_string(rank) + ". ", "      ",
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

// A function-local static, built on the first call and living until the program exits, so the
// pointer that kSalvageHelp takes stays valid.
const std::string& helpText() {
  static const std::string text = buildHelp();
  return text;
}

}  // namespace

// run.cpp's helpOf hands out this pointer for `tome help salvage` and `tome salvage --help`.
const char* const kSalvageHelp = helpText().c_str();

namespace {

// The same status as kCannotRun: the command line or the files make the run impossible.
constexpr int kRefused = 2;
// 4 << 20 is 4 MiB; smaller inputs are salvaged without progress output.
constexpr std::uint64_t kProgressBytes = 4 << 20;

bool exists(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link at the name counts as taken even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

SalvageResult<std::vector<std::uint8_t>> readAll(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  // Reads until end of file in 64 KiB chunks, so the bytes are whatever the file holds when
  // reading ends, whatever size fstat gave.
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return tl::unexpected(SalvageError{std::strerror(errno)});
    }
    if (got == 0) return out;
    out.insert(out.end(), buf, buf + got);
  }
}

// Reads the whole input under a shared lock, so that no writer changes it meanwhile.
SalvageResult<std::vector<std::uint8_t>> readInput(const std::string& input) {
  sys::Fd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) return tl::unexpected(SalvageError{std::strerror(errno)}.Of(input));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(SalvageError{"not a regular file"}.Of(input));
  // LOCK_NB makes a process holding an exclusive lock fail the run at once with the shared "in
  // use" words; OpenForReading waits a second instead.
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
    return tl::unexpected(SalvageError{HeldByAnother(input)});
  // The lock lasts only while the file is read: the descriptor closes at return, and every later
  // step works on the copy in memory.
  return readAll(fd.Get()).map_error([&](const SalvageError& e) { return e.Of(input); });
}

// Writes the kept records into the new file through the engine.
SalvageResult<Written> writeNewFile(const RecoveredBucket& top, TempFile& tmp, SideFile& side) {
  // The temporary file's descriptor is closed first because the engine opens the file again by its
  // path.
  tmp.File().Close();  // the engine opens it by name
  auto engineFailed = [](const tome::Error& e) {
    return tl::unexpected(SalvageError{e.message()});
  };
  tome::Options options;
  options.Notice = text::PrintStamped;  // the engine's notices, such as a failed unlock
  auto db = tome::Open(tmp.Path(), 0600, options);
  if (!db) return engineFailed(db.error());
  Written written;
  // All kept records go in through one Update. An error from writeKept is returned from the
  // callback, so Update fails and the run reports the new file as not writable. `written` is set
  // only on success.
  tome::Status s = (*db)->Update([&](tome::Tx& tx) -> tome::Status {
    auto done = writeKept(top, tx, side);
    if (!done) return tl::unexpected(done.error());
    written = *done;
    return {};
  });
  if (!s) return engineFailed(s.error());
  // A failing Close also stops the run, before anything is published.
  if (tome::Status c = (*db)->Close(); !c) return engineFailed(c.error());
  return written;
}

// A text file beside the new one, written whole under a temporary name.
SalvageResult<TempFile> writeTextFile(const std::string& name, const std::string& header,
                                      const std::vector<std::string>& lines) {
  auto file = TempFile::Create(name);
  // The creation error is returned as is; the caller adds the file's name.
  if (!file) return file;
  if (auto written = writeLines(*file, header, lines); !written)
    return tl::unexpected(written.error());
  return file;
}

SalvageError cannotWrite(const std::string& name, const SalvageError& cause) {
  return cause.Of(name + ": cannot be written");
}

// The whole run; an error only when the command cannot run.
SalvageResult<int> salvageFile(const std::string& input, const std::string& output) {
  const std::string sideName = output + kSideSuffix, listName = output + kListSuffix;
  // This check must come before the existence checks: lstat of an empty name fails, so the name
  // would pass as free.
  if (output.empty()) return tl::unexpected(SalvageError{"the new file needs a name"});
  // All three names are checked before the input is read, so a taken name refuses the run with
  // status 2 before any salvage work.
  for (const std::string& name : {output, sideName, listName})
    if (exists(name))
      return tl::unexpected(SalvageError{"already exists; give the name of a new file"}.Of(name));
  auto bytes = readInput(input);
  if (!bytes) return tl::unexpected(bytes.error());
  // Progress is shown only when standard error is a terminal and the input is over 4 MiB, so pipes
  // and logs get no progress lines.
  const bool progress = ::isatty(STDERR_FILENO) == 1 && bytes->size() > kProgressBytes;
  PageFile file(std::move(*bytes));
  // Usable is false when the bytes hold neither a meta page nor any page of the format; that
  // refusal is status 2.
  if (!file.Usable())
    return tl::unexpected(
        SalvageError{"not a page file (no meta page and no page of the format)"}.Of(input));

  // The new file is first written under a temporary name and only takes the name `output` at
  // Publish, after the side files are built.
  auto tmp = TempFile::Create(output);
  if (!tmp) return tl::unexpected(cannotWrite(output, tmp.error()));

  const NetworkStore store;
  // checkInput runs the whole-file check on the input, whose findings the report shows first.
  const Context context{file, checkInput(input), progress};
  SideFile side;
  // The steps run in this order, each reading what the earlier ones produced: findTrees picks the
  // candidate trees, walkTrees reads their records, placeFinds places what the scan found, and
  // resolve chooses among copies. `side` collects lines from each step.
  const FoundTrees found = findTrees(context);
  Recovered recovered = walkTrees(found, side);
  const Placement placement = placeFinds(found, recovered, store, side);
  const Resolution resolution = resolve(context, found, recovered, side);
  // writeNewFile also receives `side`, so it can still add lines; the side file is therefore built
  // only after it.
  auto written = writeNewFile(*recovered.top, *tmp, side);
  if (!written) return tl::unexpected(cannotWrite(output, written.error()));
  const Salvaged salvaged{context, found, recovered, placement, resolution, *written, side};
  const int status = statusOf(salvaged);
  // statusOf has chosen 0 or 1; the store's explanation is told whether that status is nonzero.
  const AdapterReport storeReport = store.Explain(*recovered.top, resolution.lost, status != 0);
  // The lines for NEW.lost; when the list is empty, no list file is made.
  const std::vector<std::string> lists = fullLists(salvaged, storeReport);

  std::optional<TempFile> sideFile, listFile;
  // A side file is made only when some step set a copy aside.
  if (!side.Lines().empty()) {
    auto made = writeTextFile(
        sideName,
        "# tome salvage: copies not put into the new file, one a line: bucket path, key, page, "
        "reason, value (bytes outside printable ASCII as \\xHH)\n",
        side.Lines());
    if (!made) return tl::unexpected(cannotWrite(sideName, made.error()));
    sideFile.emplace(std::move(*made));
  }
  if (!lists.empty()) {
    auto made = writeTextFile(
        listName, "# tome salvage: everything that did not come back, one a line\n", lists);
    if (!made) return tl::unexpected(cannotWrite(listName, made.error()));
    listFile.emplace(std::move(*made));
  }
  // Publishing happens last, in a fixed order: the new file, then the side file, then the list.
  // When a later one fails, status 2 is returned with the earlier files already in place.
  if (auto done = tmp->Publish(); !done) return tl::unexpected(done.error().Of(output));
  if (sideFile)
    if (auto done = sideFile->Publish(); !done) return tl::unexpected(done.error().Of(sideName));
  if (listFile)
    if (auto done = listFile->Publish(); !done) return tl::unexpected(done.error().Of(listName));
  std::cout << "tome salvage: " << input << " -> " << output << "\n";
  // The report goes out only after every file is published. It names the list file only when one
  // was written.
  printReport(salvaged, status, storeReport, sideName, listFile ? listName : std::string(),
              std::cout);
  return status;
}

}  // namespace

int Salvage(const std::string& input, const std::string& output) {
  const SalvageResult<int> status = salvageFile(input, output);
  if (status) return *status;
  // Standard output is flushed first so that anything already printed comes before the error line.
  // Every error that salvageFile returns becomes status 2.
  std::cout.flush();
  std::cerr << "tome salvage: " << status.error().message << "\n";
  return kRefused;
}

}  // namespace tometool
