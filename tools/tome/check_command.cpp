#include "tools/tome/check_command.h"

#include <fstream>
#include <iostream>
#include <vector>

#include "netmender/tome/check.h"
#include "netmender/tome/db.h"
#include "netmender/tome/meta.h"
#include "tools/tome/open.h"
#include "tools/tome/records_check.h"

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

std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The last line when the only damage is a newer meta page that does not validate: the file reads
// as the transaction before, which is sound, and no change is made over the newer one.
std::string newerVerdict(const tome::NewerMeta& newer, tome::txid current,
                         const std::string& salvage, std::size_t total) {
  const std::string reads = "The file reads as transaction " + std::to_string(current) +
                            ", which is sound; netmender will not change it, since a change would "
                            "write over ";
  const std::string txid = std::to_string(newer.txid);
  const std::string page = std::to_string(newer.metaPage);
  if (newer.keys) {
    return plural(total, "problem") + " found: the last commit (transaction " + txid +
           ", meta page " + page +
           ") did not complete: its tree reads, but its meta page does not validate, as a power "
           "cut during that commit's meta write leaves it. " +
           reads +
           "the newer tree. To keep the newer records, copy them into a new file: " + salvage;
  }
  return plural(total, "problem") + " found: a newer meta page (page " + page +
         ") names transaction " + txid + " but does not validate, and its tree does not read. " +
         reads +
         "the pages that may still hold the newer records. To copy what a scan of the pages "
         "still finds of them into a new file: " +
         salvage;
}

// The last line: what the findings mean for the state the file reads as, and what to do.
std::string verdict(const std::string& path, const tome::FileCheck& r, std::size_t total) {
  const std::string salvage = "tome salvage " + path + " NEW";
  if (r.newer && r.damage.total() == 1) return newerVerdict(*r.newer, r.current, salvage, total);
  if (r.damage.empty()) {
    return plural(total, "problem") + " found, none in the state the file reads as (transaction " +
           std::to_string(r.current) + ", meta page " + std::to_string(r.currentPage) +
           "), which is sound: the other meta page is damaged or unfinished (a power cut "
           "during a commit's meta write leaves it so), and the next change rewrites it";
  }
  return plural(total, "problem") +
         " found; to copy what can still be read into a new file: " + salvage;
}

// The records of the network store that netmender cannot read: one finding each, and what the
// owner does about them.
struct Records {
  std::vector<tometool::UndecodableRecord> undecodable;
};

std::string recordsVerdict(const Records& records) {
  std::string ids;
  std::string last;
  for (const UndecodableRecord& u : records.undecodable) {
    const std::string id = NetworkIdOfKey(u.key);
    if (id == last) continue;
    ids += (ids.empty() ? "" : " ") + id;
    last = id;
  }
  const bool one = records.undecodable.size() == 1;
  return plural(records.undecodable.size(), "record") + " of the network store" +
         (one ? " does" : " do") +
         " not decode, and netmender stops on them: remove and create again the networks " + ids;
}

int report(const std::string& path, const tome::FileCheck& r, const Records& records = {}) {
  if (r.ok() && records.undecodable.empty()) {
    std::cout << "OK\n";
    return 0;
  }
  tome::Findings all = r.damage;
  all.append(r.otherMeta);
  for (const UndecodableRecord& u : records.undecodable)
    all.add("record " + u.key + ": its value does not decode: " + u.why);
  for (const std::string& line : all.lines()) std::cout << line << "\n";
  if (r.ok()) {
    std::cout << plural(all.total(), "problem") << " found: " << recordsVerdict(records) << "\n";
    return 1;
  }
  std::cout << verdict(path, r, all.total());
  if (!records.undecodable.empty()) std::cout << "; " << recordsVerdict(records);
  std::cout << "\n";
  return 1;
}

// A page file the engine cannot even open, or whose check stops at a damaged page: one finding.
int reportDamage(const std::string& path, const std::string& finding) {
  tome::FileCheck r;
  r.damage.add(finding);
  return report(path, r);
}

bool plausiblePageSize(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The page size of a file whose meta pages may both be damaged: the one a meta page states
// when it is plausible, else where the second meta page's magic number lies, else 4096.
std::size_t guessPageSize(const std::vector<std::uint8_t>& head) {
  for (std::size_t n = 0; n < 2; ++n) {
    for (std::size_t ps = 512; ps <= 65536; ps *= 2) {
      const std::size_t at = n * ps + tome::pageHeaderSize;
      if (at + tome::metaSize > head.size()) break;
      const tome::Meta m = tome::Meta::decode(head.data() + at);
      if (m.magic == tome::magic && (n == 1 || plausiblePageSize(m.pageSize))) {
        return n == 1 ? ps : m.pageSize;
      }
      if (n == 0) break;  // page 0 sits at 0 whatever the page size: one look is enough
    }
  }
  return 4096;
}

// Each meta page of `path` that does not validate, and why ("meta page 0: checksum error; it
// names transaction 7"), for a file that does not open because neither does.
std::vector<std::string> failingMetaPages(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> head(2 * 65536);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t ps = guessPageSize(head);
  std::vector<std::string> out;
  for (std::size_t n = 0; n < 2; ++n) {
    const std::string at = "meta page " + std::to_string(n) + ": ";
    if (head.size() < n * ps + tome::pageHeaderSize + tome::metaSize) {
      out.push_back(at + "lies past the end of the file");
      continue;
    }
    const tome::Meta m = tome::Meta::decode(head.data() + n * ps + tome::pageHeaderSize);
    if (tome::Status valid = m.validate(); !valid) {
      out.push_back(at + valid.error().message() + "; it names transaction " +
                    std::to_string(m.txid));
    }
  }
  return out;
}

// The engine refuses a file whose meta pages both fail to validate with the first one's error;
// the check names each page and why.
bool noMetaValidates(tome::Error::Code code) {
  using Code = tome::Error::Code;
  return code == Code::kInvalid || code == Code::kVersionMismatch || code == Code::kChecksum;
}

}  // namespace

int Check(const std::string& path) {
  auto db = OpenForReading(path);
  if (!db && db.error().damaged && noMetaValidates(db.error().code)) {
    tome::FileCheck r;
    for (std::string& f : failingMetaPages(path)) r.damage.add(std::move(f));
    if (r.damage.empty()) r.damage.add(db.error().text);
    return report(path, r);
  }
  if (!db && db.error().damaged) return reportDamage(path, db.error().text);
  if (!db) {
    std::cerr << "tome check: " << db.error().text << "\n";
    return kCannotRun;
  }
  const tome::FileCheck r = (*db)->CheckFile();
  // A file that holds the network store: its records are read as netmender reads them. The walk
  // stops at a damaged page, which the check above has named.
  Records records;
  (void)(*db)->View([&](tome::Tx& tx) -> tome::Status {
    std::string damage;
    if (auto found = UndecodableNetworkRecords(tx, &damage)) records.undecodable = *found;
    return {};
  });
  return report(path, r, records);
}

}  // namespace tometool
