#include "tools/tome/check_command.h"

#include <iostream>

#include "netmender/tome/db.h"
#include "tools/tome/open.h"

namespace tometool {

const char* const kCheckHelp =
    "tome check FILE\n"
    "  Checks the whole page file FILE (which is only read): the state it reads as (its tree,\n"
    "  free list and every page below its high-water mark, each accounted for once), and both\n"
    "  meta pages. Prints each problem found, then a last line that says what it means:\n"
    "   - \"OK\": nothing was found.\n"
    "   - the last commit did not complete: the meta page that is not current fails its\n"
    "     checksum but names a newer transaction whose tree reads. A power cut during a\n"
    "     commit's meta write leaves exactly this; the file reads as the transaction before.\n"
    "     netmender will not change such a file (a change would write over the newer tree);\n"
    "     `tome salvage` copies the newer records into a new file.\n"
    "   - only the meta page that is not current is damaged or unfinished: the state the file\n"
    "     reads as is sound, and the next change rewrites that page.\n"
    "   - anything else is damage: `tome salvage FILE NEW` copies what can still be read.\n"
    "  Pages that neither the tree nor the free list accounts for are named in ranges: they may\n"
    "  hold records that nothing reaches any more, which salvage reads.\n"
    "  Status 0: OK; 1: problems found; 2: FILE cannot be checked (no such file, not a page\n"
    "  file, held by another process: stop the Docker engine first).\n";

namespace {

std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The last line: what the findings mean for the state the file reads as, and what to do.
std::string Verdict(const std::string& path, const tome::FileCheck& r, std::size_t total) {
  const std::string salvage = "tome salvage " + path + " NEW";
  if (r.newer && r.damage.total() == 1) {
    return Plural(total, "problem") + " found: the last commit (transaction " +
           std::to_string(r.newer->txid) + ", meta page " + std::to_string(r.newer->metaPage) +
           ") did not complete: its tree reads, but its meta page does not validate, as a power "
           "cut during that commit's meta write leaves it. The file reads as transaction " +
           std::to_string(r.current) +
           ", which is sound; netmender will not change it, since a change would write over "
           "the newer tree. To keep the newer records, copy them into a new file: " +
           salvage;
  }
  if (r.damage.empty()) {
    return Plural(total, "problem") + " found, none in the state the file reads as (transaction " +
           std::to_string(r.current) + ", meta page " + std::to_string(r.currentPage) +
           "), which is sound: the other meta page is damaged or unfinished (a power cut "
           "during a commit's meta write leaves it so), and the next change rewrites it";
  }
  return Plural(total, "problem") +
         " found; to copy what can still be read into a new file: " + salvage;
}

int Report(const std::string& path, const tome::FileCheck& r) {
  if (r.ok()) {
    std::cout << "OK\n";
    return 0;
  }
  tome::Findings all = r.damage;
  all.append(r.otherMeta);
  for (const std::string& line : all.lines()) std::cout << line << "\n";
  std::cout << Verdict(path, r, all.total()) << "\n";
  return 1;
}

// A page file the engine cannot even open, or whose check stops at a damaged page: one finding.
int ReportDamage(const std::string& path, const std::string& finding) {
  tome::FileCheck r;
  r.damage.add(finding);
  return Report(path, r);
}

}  // namespace

int Check(const std::string& path) {
  auto db = OpenForReading(path);
  if (!db && db.error().damaged) return ReportDamage(path, db.error().text);
  if (!db) {
    std::cerr << "tome check: " << db.error().text << "\n";
    return kCannotRun;
  }
  return Report(path, (*db)->CheckFile());
}

}  // namespace tometool
