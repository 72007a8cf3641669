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
    "   - a newer meta page is damaged: the meta page that is not current does not validate\n"
    "     and names a newer transaction, but its tree does not read. The file reads as the\n"
    "     transaction before; netmender will not change it either (a change would write over\n"
    "     the pages that may still hold the newer records), and `tome salvage FILE NEW`\n"
    "     recovers what it can of them from its scan of the pages.\n"
    "   - only the meta page that is not current is damaged or unfinished, and it names no\n"
    "     newer transaction: the state the file reads as is sound, and the next change\n"
    "     rewrites that page.\n"
    "   - anything else is damage: `tome salvage FILE NEW` copies what can still be read.\n"
    "  Pages that neither the tree nor the free list accounts for are named in ranges: they may\n"
    "  hold records that nothing reaches any more, which salvage reads.\n"
    "  Status 0: OK; 1: problems found; 2: FILE cannot be checked (no such file, not a page\n"
    "  file, held by another process: stop the Docker engine first).\n";

namespace {

std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The last line when the only damage is a newer meta page that does not validate: the file reads
// as the transaction before, which is sound, and no change is made over the newer one.
std::string NewerVerdict(const tome::NewerMeta& newer, tome::txid current,
                         const std::string& salvage, std::size_t total) {
  const std::string reads = "The file reads as transaction " + std::to_string(current) +
                            ", which is sound; netmender will not change it, since a change would "
                            "write over ";
  const std::string txid = std::to_string(newer.txid);
  const std::string page = std::to_string(newer.metaPage);
  if (newer.keys) {
    return Plural(total, "problem") + " found: the last commit (transaction " + txid +
           ", meta page " + page +
           ") did not complete: its tree reads, but its meta page does not validate, as a power "
           "cut during that commit's meta write leaves it. " +
           reads +
           "the newer tree. To keep the newer records, copy them into a new file: " + salvage;
  }
  return Plural(total, "problem") + " found: a newer meta page (page " + page +
         ") names transaction " + txid + " but does not validate, and its tree does not read. " +
         reads +
         "the pages that may still hold the newer records. To copy what a scan of the pages "
         "still finds of them into a new file: " +
         salvage;
}

// The last line: what the findings mean for the state the file reads as, and what to do.
std::string Verdict(const std::string& path, const tome::FileCheck& r, std::size_t total) {
  const std::string salvage = "tome salvage " + path + " NEW";
  if (r.newer && r.damage.total() == 1) return NewerVerdict(*r.newer, r.current, salvage, total);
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
