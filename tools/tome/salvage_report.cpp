#include "tools/tome/salvage_report.h"

#include <algorithm>

#include "common/text/text.h"

namespace tometool {
namespace {

std::string RangeText(const Hole& h) {
  std::string lo = h.lo ? "from " + text::QuoteBytes(*h.lo, kShownBytes) : "from the first";
  std::string hi = h.hi ? " to before " + text::QuoteBytes(*h.hi, kShownBytes) : " to the last";
  return (h.path.empty() ? std::string("the top-level bucket") : h.path) + ", keys " + lo + hi;
}

// The full list names keys whole; the report cuts long ones.
std::string LostText(const LostKey& l, bool whole = false) {
  return whole ? (l.path.empty() ? "" : l.path + "/") + text::QuoteBytes(l.key)
               : PathOf(l.path, l.key);
}

// Prints at most kReportLines of `lines`, indented, and says where the rest is.
void Bounded(std::ostream& out, const std::vector<std::string>& lines,
             const std::string& listName) {
  for (std::size_t i = 0; i < lines.size() && i < kReportLines; ++i)
    out << "  " << lines[i] << "\n";
  if (lines.size() > kReportLines)
    out << "  ... (" << lines.size() - kReportLines << " more"
        << (listName.empty() ? std::string() : ", all in " + listName) << ")\n";
}

// Records lost that some older version names, or that a cut page counted; records written
// only by the newest commit on a page that did not read are known to nobody.
std::size_t LostAtLeast(const Run& r) {
  std::size_t n = r.lost.size();
  for (const Hole& h : r.holes) n += h.historyKnown ? 0 : h.cut;
  return n;
}

// A part that nothing tells the content of: no older version held records there, no count of
// cut entries, and the scan found nothing to take its place.
bool Unknown(const Hole& h) {
  return !h.historyKnown && h.cut == 0 && h.filledFrom.empty();
}

// How much was lost: the records some older version names, and how many parts held records
// that nothing names any more.
std::string LossText(const Run& r) {
  const auto unknown =
      static_cast<std::size_t>(std::count_if(r.holes.begin(), r.holes.end(), Unknown));
  const std::size_t known = LostAtLeast(r);
  const std::string untold =
      "no older version tells what " + std::to_string(unknown) + " of those parts held";
  if (known == 0 && unknown == 0)
    return "every record that an older version held there came back (records only the newest "
           "commit wrote there would be lost unseen)";
  // "at least 0 lost" would read as nothing lost where nothing tells how much was.
  if (known == 0) {
    return unknown != 0 ? "an unknown number of records lost: " + untold
                        : "an unknown number of records lost: no older version tells what those "
                          "parts held";
  }
  std::string text = "at least " + std::to_string(known) + " record(s) lost";
  if (unknown != 0) text += ", and " + untold;
  return text;
}

void PrintSummary(const Run& r, std::ostream& out) {
  out << "summary: kept " << r.keptTree + r.keptScan + r.keptOlder << " record(s)";
  if (!r.holes.empty()) {
    out << "; " << r.holes.size() << " part(s) of the tree could not be read: " << LossText(r);
  }
  if (!r.conflicts.empty()) out << "; " << r.conflicts.size() << " key(s) with competing copies";
  if (!r.orphanRoots.empty() || !r.unplaced.empty())
    out << "; " << r.orphanRoots.size() + r.unplaced.size() << " page tree(s) that no tree names";
  if (!r.metaNotes.empty()) out << "; " << r.metaNotes.size() << " meta page(s) damaged";
  if (!r.fromOlder.empty())
    out << "; " << r.fromOlder.size() << " record(s) from a copy older than the newest commit";
  if (!r.fromFlagged.empty() || !r.suspect.empty())
    out << "; " << r.fromFlagged.size() << " record(s) kept from pages the check flags";
  if (!r.check.ok) out << "; the check found damage";
  out << "\n";
}

void PrintHoles(const Run& r, std::ostream& out) {
  std::vector<pgid> unreadable;
  std::vector<std::string> lines;
  for (const Hole& h : r.holes) {
    unreadable.push_back(h.page);
    std::string line =
        "unreadable: page " + std::to_string(h.page) + " " + h.why + ": " + RangeText(h) + "; ";
    line += h.filledFrom.empty()
                ? "nothing found to take its place"
                : "in its place the pages found by the scan at " + IdList(h.filledFrom);
    lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < lines.size() && i < kReportLines; ++i) out << lines[i] << "\n";
  if (lines.size() > kReportLines)
    out << "unreadable: ... (" << lines.size() - kReportLines << " more parts)\n";
  std::sort(unreadable.begin(), unreadable.end());
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  if (!unreadable.empty())
    out << "unreadable pages: " << IdList(unreadable, 2 * kReportLines) << "\n";
}

std::string HoleLoss(const Hole& h) {
  if (h.historyKnown && h.lostKnown == 0)
    return "every record that an older version held there came back";
  if (h.historyKnown)
    return std::to_string(h.lostKnown) +
           " record(s) that an older version held there did not come back";
  if (h.cut != 0) return std::to_string(h.cut) + " record(s) lie past the end of the file";
  if (!h.filledFrom.empty())
    return "pages found by the scan took its place; no older version tells whether they hold "
           "all of it";
  return "no older version tells what it held";
}

std::string GapText(const Gap& g) {
  const std::string from =
      g.after ? "after " + text::QuoteBytes(*g.after, kShownBytes) : std::string("from the first");
  const std::string to =
      g.before ? " to before " + text::QuoteBytes(*g.before, kShownBytes) : " to the last";
  return (g.path.empty() ? std::string("the top-level bucket") : g.path) + ", keys " + from + to +
         ": " + std::to_string(g.count) + " record(s) that an older version held did not come back";
}

void PrintLost(const Run& r, std::ostream& out, const std::string& listName) {
  if (r.holes.empty()) return;
  out << "lost: " << LossText(r) << "; by the key ranges that could not be read:\n";
  std::vector<std::string> ranges;
  // Where older versions name the records lost, the range is bounded by the keys that came back.
  for (const Gap& g : r.gaps) ranges.push_back(GapText(g));
  for (const Hole& h : r.holes)
    if (h.lostKnown == 0) ranges.push_back(RangeText(h) + ": " + HoleLoss(h));
  Bounded(out, ranges, listName);
  if (r.lost.empty()) return;
  out << "lost records, as older versions name them (a later commit may have removed some):\n";
  std::vector<std::string> keys;
  for (const LostKey& l : r.lost) keys.push_back(LostText(l));
  Bounded(out, keys, listName);
}

void PrintCopies(const Run& r, std::ostream& out, const std::string& listName) {
  if (!r.conflicts.empty()) {
    out << "competing copies: " << r.conflicts.size() << " key(s)\n";
    Bounded(out, r.conflicts, listName);
  }
}

std::vector<std::string> Texts(const std::vector<KeptFrom>& records) {
  std::vector<std::string> out;
  for (const KeptFrom& k : records) out.push_back(k.Text());
  return out;
}

void PrintCheck(const Run& r, std::ostream& out) {
  if (r.check.ok) {
    out << "check: OK\n";
    return;
  }
  out << "check: the whole-file check (tome check) found:\n";
  for (std::size_t i = 0; i < r.check.findings.size() && i < kReportLines; ++i)
    out << "  " << r.check.findings[i] << "\n";
  if (r.check.findings.size() > kReportLines)
    out << "  ... (" << r.check.findings.size() - kReportLines << " more: tome check names all)\n";
}

void PrintDepartures(const Run& r, std::ostream& out, const std::string& listName) {
  for (const std::string& s : r.suspect) out << "suspect: " << s << "\n";
  if (!r.fromOlder.empty()) {
    out << "older copies: " << r.fromOlder.size()
        << " record(s) came back from a copy older than the newest commit, since the newest "
        << "copy of their range did not read (a later commit may have changed or removed "
        << "them):\n";
    Bounded(out, Texts(r.fromOlder), listName);
  }
  if (!r.fromFlagged.empty()) {
    out << "flagged pages: " << r.fromFlagged.size()
        << " record(s) were kept from pages of the newest tree that the check flags; their "
        << "bytes may be damaged:\n";
    Bounded(out, Texts(r.fromFlagged), listName);
  }
}

void PrintFinds(const Run& r, std::ostream& out, const std::string& listName) {
  if (!r.headerIdRepairs.empty())
    out << "page header: pages " << IdList(r.headerIdRepairs)
        << " carry another page's id in their header; a tree names them and their keys fit, so "
        << "their records were used\n";
  if (!r.namedAfterOlder.empty())
    out << "named: the trees at pages " << IdList(r.namedAfterOlder)
        << " went into the top-level bucket of an older tree that holds most of their keys\n";
  if (!r.orphanRoots.empty())
    out << "orphaned: the trees at pages " << IdList(r.orphanRoots)
        << ", on pages that neither a tree nor the free list accounts for, went into the "
        << "buckets that hold their keys (the tree's own copies win)\n";
  if (!r.fromOrphans.empty()) {
    out << "orphaned records: " << r.fromOrphans.size()
        << " record(s) came back from those pages alone; the tree lacks them, so they may have "
        << "been removed since:\n";
    Bounded(out, r.fromOrphans, listName);
  }
  if (!r.unplaced.empty() && r.unplacedMayBeCurrent)
    out << "left out: " << r.unplacedRecords << " record(s) on pages that no tree names and that "
        << "fit no lost part or bucket (trees at pages " << IdList(r.unplaced) << ")\n";
  else if (!r.unplaced.empty())
    out << "older versions: " << r.unplacedRecords << " record(s) on pages that no tree names "
        << "(trees at pages " << IdList(r.unplaced) << "); the tree is whole, so they are not "
        << "current\n";
  if (r.leftOut != 0) out << "left out: " << r.leftOut << " record(s) the new file cannot hold\n";
}

}  // namespace

std::vector<std::string> FullLists(const Run& r, const AdapterReport& store) {
  const bool long_ = r.lost.size() > kReportLines || r.fromOrphans.size() > kReportLines ||
                     r.fromOlder.size() > kReportLines || r.fromFlagged.size() > kReportLines ||
                     r.gaps.size() > kReportLines || r.conflicts.size() > kReportLines ||
                     store.details.size() > kReportLines || r.holes.size() > kReportLines;
  if (!long_) return {};
  std::vector<std::string> lines;
  for (const Hole& h : r.holes)
    lines.push_back("unreadable page " + std::to_string(h.page) + ": " + RangeText(h));
  for (const LostKey& l : r.lost) lines.push_back("lost " + LostText(l, true));
  for (const std::string& c : r.conflicts) lines.push_back("competing " + c);
  for (const std::string& k : r.fromOrphans) lines.push_back("orphaned " + k);
  for (const KeptFrom& k : r.fromOlder) lines.push_back("older copy " + k.Text(true));
  for (const KeptFrom& k : r.fromFlagged) lines.push_back("flagged page " + k.Text(true));
  for (const Gap& g : r.gaps) lines.push_back("lost range " + GapText(g));
  for (const std::string& d : store.details) lines.push_back(d);
  return lines;
}

void PrintReport(const Run& r, const AdapterReport& store, const std::string& sideName,
                 const std::string& listName, std::ostream& out) {
  PrintSummary(r, out);
  out << "tree: " << r.current << "\n";
  for (const std::string& note : r.metaNotes) out << "meta: " << note << "\n";
  if (!r.compared.empty())
    out << "compared: the tree at page " << IdList(r.compared)
        << " (the other meta's) with the one kept; where they differ, the copies not kept are "
        << "in the side file\n";
  if (!r.freelistNote.empty()) out << "free list: " << r.freelistNote << "\n";
  PrintCheck(r, out);
  PrintHoles(r, out);
  PrintLost(r, out, listName);
  PrintCopies(r, out, listName);
  PrintDepartures(r, out, listName);
  PrintFinds(r, out, listName);
  for (const std::string& line : store.summary) out << line << "\n";
  Bounded(out, store.details, listName);
  out << "kept: " << r.keptTree + r.keptScan + r.keptOlder << " record(s) in " << r.bucketsKept
      << " bucket(s) (" << r.keptTree << " from the tree, " << r.keptScan
      << " found by the page scan"
      << (r.keptOlder != 0 ? ", " + std::to_string(r.keptOlder) + " from older copies" : "")
      << ")\n";
  if (!r.side.empty())
    out << "side file: " << sideName << " (" << r.side.size() << " copies not kept)\n";
  if (!listName.empty())
    out << "full list: " << listName << " (everything that did not come back)\n";
  out << (Status(r) == 0
              ? "status 0: everything reachable was kept\n"
              : "status 1: the file is damaged, or something was left behind or chosen (above)\n");
}

}  // namespace tometool
