/*
 * Turns a finished salvage (a Salvaged result plus the store adapter's report) into the text
 * report and the optional full list. printReport writes the sections in a fixed order, from the
 * summary through the losses, copies and scan finds to the kept tally and the status line. bounded
 * cuts long lists at kReportLines and points to the full list. fullLists builds that full list
 * only when some list runs past the cut. Every loop over recovered.holes reads resolution.holeLoss
 * at the same index, so the two must be the same length.
 */
#include "tools/tome/salvage_report.h"

#include <algorithm>

#include "common/text/text.h"

namespace tometool {
namespace {

// A missing lower or upper bound means the range runs from the first key or to the last one. The
// bounds shown are cut to kShownBytes, and an empty path names the top-level bucket.
std::string rangeText(const Hole& h) {
  std::string lo = h.lo ? "from " + text::QuoteBytes(*h.lo, kShownBytes) : "from the first";
  std::string hi = h.hi ? " to before " + text::QuoteBytes(*h.hi, kShownBytes) : " to the last";
  return (h.path.empty() ? std::string("the top-level bucket") : h.path) + ", keys " + lo + hi;
}

// The full list names keys whole; the report cuts long ones.
std::string lostText(const LostKey& l, bool whole = false) {
  // With whole set, the key is quoted without the kShownBytes cut and joined to its path by a
  // slash, or stands alone when the path is empty; otherwise pathOf formats it.
  return whole ? (l.path.empty() ? "" : l.path + "/") + text::QuoteBytes(l.key)
               : pathOf(l.path, l.key);
}

// Prints at most kReportLines of `lines`, indented, and says where the rest is.
void bounded(std::ostream& out, const std::vector<std::string>& lines,
             const std::string& listName) {
  // Example: with kReportLines + 3 lines, the first kReportLines are printed and the tail reads
  // "... (3 more, all in <listName>)". An empty listName drops the pointer to the list.
  for (std::size_t i = 0; i < lines.size() && i < kReportLines; ++i)
    out << "  " << lines[i] << "\n";
  if (lines.size() > kReportLines)
    out << "  ... (" << lines.size() - kReportLines << " more"
        << (listName.empty() ? std::string() : ", all in " + listName) << ")\n";
}

// Records lost that some older version names, or that a cut page counted; records written
// only by the newest commit on a page that did not read are known to nobody.
std::size_t lostAtLeast(const Salvaged& s) {
  std::size_t n = s.resolution.lost.size();
  // Cut counts are added only for holes without an older version, so a hole whose history is known
  // adds nothing beyond resolution.lost.
  for (std::size_t i = 0; i < s.recovered.holes.size(); ++i)
    n += s.resolution.holeLoss[i].historyKnown ? 0 : s.recovered.holes[i].cut;
  return n;
}

// A part that nothing tells the content of: no older version held records there, no count of
// cut entries, and the scan found nothing to take its place.
bool lossUnknown(const Hole& h, const HoleLoss& loss) {
  return !loss.historyKnown && h.cut == 0 && h.filledFrom.empty();
}

// How much was lost: the records some older version names, and how many parts held records
// that nothing names any more.
std::string lossText(const Salvaged& s) {
  // Holes for which lossUnknown holds are counted apart, since they add nothing to the known
  // figure.
  std::size_t unknown = 0;
  for (std::size_t i = 0; i < s.recovered.holes.size(); ++i)
    unknown += lossUnknown(s.recovered.holes[i], s.resolution.holeLoss[i]) ? 1U : 0U;
  const std::size_t known = lostAtLeast(s);
  const std::string untold =
      "no older version tells what " + std::to_string(unknown) + " of those parts held";
  // Example: known 5 and unknown 2 give "at least 5 record(s) lost, and no older version tells
  // what 2 of those parts held". Known 0 and unknown 0 give the every-record-came-back text.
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

void printSummary(const Salvaged& s, std::ostream& out) {
  // Each clause after the kept count appears only when it has something to report, so a clean
  // salvage prints little more than the kept count.
  out << "summary: kept " << s.written.Kept() << " record(s)";
  if (!s.recovered.holes.empty()) {
    out << "; " << s.recovered.holes.size()
        << " part(s) of the tree could not be read: " << lossText(s);
  }
  if (!s.resolution.conflicts.empty())
    out << "; " << s.resolution.conflicts.size() << " key(s) with competing copies";
  if (!s.placement.orphanRoots.empty() || !s.placement.unplaced.empty())
    out << "; " << s.placement.orphanRoots.size() + s.placement.unplaced.size()
        << " page tree(s) that no tree names";
  if (!s.found.metaNotes.empty())
    out << "; " << s.found.metaNotes.size() << " meta page(s) damaged";
  if (!s.resolution.fromOlder.empty())
    out << "; " << s.resolution.fromOlder.size()
        << " record(s) from a copy older than the newest commit";
  // This clause also appears for suspect pages alone, and then the flagged count reads 0.
  if (!s.resolution.fromFlagged.empty() || !s.recovered.suspect.empty())
    out << "; " << s.resolution.fromFlagged.size() << " record(s) kept from pages the check flags";
  if (!s.context.check.ok) out << "; the check found damage";
  out << "\n";
}

void printHoles(const Salvaged& s, std::ostream& out) {
  std::vector<pgid> unreadable;
  std::vector<std::string> lines;
  for (const Hole& h : s.recovered.holes) {
    // Pages are collected per hole and then sorted and deduplicated below, so a page behind
    // several holes is listed once.
    unreadable.push_back(h.page);
    std::string line =
        "unreadable: page " + std::to_string(h.page) + " " + h.why + ": " + rangeText(h) + "; ";
    line += h.filledFrom.empty()
                ? "nothing found to take its place"
                : "in its place the pages found by the scan at " + idList(h.filledFrom);
    lines.push_back(std::move(line));
  }
  // Unlike the lines from bounded, these are not indented and the tail names no list, though
  // fullLists does include every hole.
  for (std::size_t i = 0; i < lines.size() && i < kReportLines; ++i) out << lines[i] << "\n";
  if (lines.size() > kReportLines)
    out << "unreadable: ... (" << lines.size() - kReportLines << " more parts)\n";
  std::sort(unreadable.begin(), unreadable.end());
  unreadable.erase(std::unique(unreadable.begin(), unreadable.end()), unreadable.end());
  if (!unreadable.empty())
    out << "unreadable pages: " << idList(unreadable, 2 * kReportLines) << "\n";
}

std::string holeLossText(const Hole& h, const HoleLoss& loss) {
  // Evidence is tried in a fixed order: first an older version's records, then the cut count, then
  // scan pages that filled the part. Only when none of these applies is the content unknown.
  if (loss.historyKnown && loss.lostKnown == 0)
    return "every record that an older version held there came back";
  if (loss.historyKnown)
    return std::to_string(loss.lostKnown) +
           " record(s) that an older version held there did not come back";
  if (h.cut != 0) return std::to_string(h.cut) + " record(s) lie past the end of the file";
  if (!h.filledFrom.empty())
    return "pages found by the scan took its place; no older version tells whether they hold "
           "all of it";
  return "no older version tells what it held";
}

std::string gapText(const Gap& g) {
  // A gap's ends are keys that came back, so the range reads "after" one and "before" the other. A
  // missing end leaves that side open.
  const std::string from =
      g.after ? "after " + text::QuoteBytes(*g.after, kShownBytes) : std::string("from the first");
  const std::string to =
      g.before ? " to before " + text::QuoteBytes(*g.before, kShownBytes) : " to the last";
  return (g.path.empty() ? std::string("the top-level bucket") : g.path) + ", keys " + from + to +
         ": " + std::to_string(g.count) + " record(s) that an older version held did not come back";
}

void printLost(const Salvaged& s, std::ostream& out, const std::string& listName) {
  if (s.recovered.holes.empty()) return;
  out << "lost: " << lossText(s) << "; by the key ranges that could not be read:\n";
  std::vector<std::string> ranges;
  // Where older versions name the records lost, the range is bounded by the keys that came back.
  for (const Gap& g : s.resolution.gaps) ranges.push_back(gapText(g));
  // Holes with a nonzero lostKnown get no line of their own here, which leaves their ranges to the
  // gap lines. The rest get their range followed by holeLossText.
  for (std::size_t i = 0; i < s.recovered.holes.size(); ++i) {
    const Hole& h = s.recovered.holes[i];
    if (s.resolution.holeLoss[i].lostKnown == 0)
      ranges.push_back(rangeText(h) + ": " + holeLossText(h, s.resolution.holeLoss[i]));
  }
  bounded(out, ranges, listName);
  // The key list appears only when an older version names some lost record.
  if (s.resolution.lost.empty()) return;
  out << "lost records, as older versions name them (a later commit may have removed some):\n";
  std::vector<std::string> keys;
  for (const LostKey& l : s.resolution.lost) keys.push_back(lostText(l));
  bounded(out, keys, listName);
}

void printCopies(const Salvaged& s, std::ostream& out, const std::string& listName) {
  if (!s.resolution.conflicts.empty()) {
    out << "competing copies: " << s.resolution.conflicts.size() << " key(s)\n";
    // Conflict texts are printed as they are given; fullLists adds "competing " in front of each
    // one.
    bounded(out, s.resolution.conflicts, listName);
  }
}

std::vector<std::string> texts(const std::vector<KeptFrom>& records) {
  std::vector<std::string> out;
  for (const KeptFrom& k : records) out.push_back(k.Text());
  return out;
}

void printCheck(const Salvaged& s, std::ostream& out) {
  // A passing check prints a single line and skips its findings.
  if (s.context.check.ok) {
    out << "check: OK\n";
    return;
  }
  out << "check: the whole-file check (tome check) found:\n";
  // Findings are cut at kReportLines, and the tail refers to tome check because fullLists does not
  // carry the findings.
  for (std::size_t i = 0; i < s.context.check.findings.size() && i < kReportLines; ++i)
    out << "  " << s.context.check.findings[i] << "\n";
  if (s.context.check.findings.size() > kReportLines)
    out << "  ... (" << s.context.check.findings.size() - kReportLines
        << " more: tome check names all)\n";
}

void printDepartures(const Salvaged& s, std::ostream& out, const std::string& listName) {
  // Suspect pages are printed in full, without the kReportLines cut.
  for (const std::string& page : s.recovered.suspect) out << "suspect: " << page << "\n";
  if (!s.resolution.fromOlder.empty()) {
    out << "older copies: " << s.resolution.fromOlder.size()
        << " record(s) came back from a copy older than the newest commit, since the newest "
        << "copy of their range did not read (a later commit may have changed or removed "
        << "them):\n";
    bounded(out, texts(s.resolution.fromOlder), listName);
  }
  if (!s.resolution.fromFlagged.empty()) {
    out << "flagged pages: " << s.resolution.fromFlagged.size()
        << " record(s) were kept from pages of the newest tree that the check flags; their "
        << "bytes may be damaged:\n";
    bounded(out, texts(s.resolution.fromFlagged), listName);
  }
}

void printFinds(const Salvaged& s, std::ostream& out, const std::string& listName) {
  if (!s.recovered.headerIdRepairs.empty())
    out << "page header: pages " << idList(s.recovered.headerIdRepairs)
        << " carry another page's id in their header; a tree names them and their keys fit, so "
        << "their records were used\n";
  if (!s.placement.namedAfterOlder.empty())
    out << "named: the trees at pages " << idList(s.placement.namedAfterOlder)
        << " went into the top-level bucket of an older tree that holds most of their keys\n";
  if (!s.placement.orphanRoots.empty())
    out << "orphaned: the trees at pages " << idList(s.placement.orphanRoots)
        << ", on pages that neither a tree nor the free list accounts for, went into the "
        << "buckets that hold their keys (the tree's own copies win)\n";
  if (!s.resolution.fromOrphans.empty()) {
    out << "orphaned records: " << s.resolution.fromOrphans.size()
        << " record(s) came back from those pages alone; the tree lacks them, so they may have "
        << "been removed since:\n";
    bounded(out, s.resolution.fromOrphans, listName);
  }
  // Trees that could not be placed are reported as possibly current when the free list accounted
  // for the pages or the tree has unreadable parts. Otherwise the tree is whole, and their records
  // are called older versions.
  if (!s.placement.unplaced.empty() && s.placement.unplacedMayBeCurrent)
    out << "left out: " << s.placement.unplacedRecords
        << " record(s) on pages that no tree names and that "
        << "fit no lost part or bucket (trees at pages " << idList(s.placement.unplaced) << ")\n";
  else if (!s.placement.unplaced.empty())
    out << "older versions: " << s.placement.unplacedRecords
        << " record(s) on pages that no tree names "
        << "(trees at pages " << idList(s.placement.unplaced)
        << "); the tree is whole, so they are not "
        << "current\n";
  // This counts records that came back but that the written file does not hold.
  if (s.written.leftOut != 0)
    out << "left out: " << s.written.leftOut << " record(s) the new file cannot hold\n";
}

}  // namespace

std::vector<std::string> fullLists(const Salvaged& s, const AdapterReport& store) {
  // One long list is enough to write every list in full, short ones included; the store's details
  // and the unreadable parts count toward this as well.
  const bool long_ =
      s.resolution.lost.size() > kReportLines || s.resolution.fromOrphans.size() > kReportLines ||
      s.resolution.fromOlder.size() > kReportLines ||
      s.resolution.fromFlagged.size() > kReportLines || s.resolution.gaps.size() > kReportLines ||
      s.resolution.conflicts.size() > kReportLines || store.details.size() > kReportLines ||
      s.recovered.holes.size() > kReportLines;
  // An empty result means no list in the report was cut.
  if (!long_) return {};
  std::vector<std::string> lines;
  for (const Hole& h : s.recovered.holes)
    lines.push_back("unreadable page " + std::to_string(h.page) + ": " + rangeText(h));
  for (const LostKey& l : s.resolution.lost) lines.push_back("lost " + lostText(l, true));
  for (const std::string& c : s.resolution.conflicts) lines.push_back("competing " + c);
  for (const std::string& k : s.resolution.fromOrphans) lines.push_back("orphaned " + k);
  for (const KeptFrom& k : s.resolution.fromOlder) lines.push_back("older copy " + k.Text(true));
  for (const KeptFrom& k : s.resolution.fromFlagged)
    lines.push_back("flagged page " + k.Text(true));
  for (const Gap& g : s.resolution.gaps) lines.push_back("lost range " + gapText(g));
  for (const std::string& d : store.details) lines.push_back(d);
  return lines;
}

void printReport(const Salvaged& s, int status, const AdapterReport& store,
                 const std::string& sideName, const std::string& listName, std::ostream& out) {
  printSummary(s, out);
  out << "tree: " << s.found.taken.description << "\n";
  for (const std::string& note : s.found.metaNotes) out << "meta: " << note << "\n";
  if (!s.recovered.compared.empty())
    out << "compared: the tree at page " << idList(s.recovered.compared)
        << " (the other meta's) with the one kept; where they differ, the copies not kept are "
        << "in the side file\n";
  if (!s.found.accounting.note.empty()) out << "free list: " << s.found.accounting.note << "\n";
  printCheck(s, out);
  printHoles(s, out);
  printLost(s, out, listName);
  printCopies(s, out, listName);
  printDepartures(s, out, listName);
  printFinds(s, out, listName);
  for (const std::string& line : store.summary) out << line << "\n";
  // The store's summary lines are printed whole, while its details go through the same cut as the
  // other lists.
  bounded(out, store.details, listName);
  out << "kept: " << s.written.Kept() << " record(s) in " << s.written.bucketsKept << " bucket(s) ("
      << s.written.keptTree << " from the tree, " << s.written.keptScan << " found by the page scan"
      << (s.written.keptOlder != 0
              ? ", " + std::to_string(s.written.keptOlder) + " from older copies"
              : "")
      << ")\n";
  if (!s.side.Lines().empty())
    out << "side file: " << sideName << " (" << s.side.Lines().size() << " copies not kept)\n";
  // The full-list line is printed only when the caller passes a list name.
  if (!listName.empty())
    out << "full list: " << listName << " (everything that did not come back)\n";
  // Any status other than 0 gets the damaged-or-left-behind line.
  out << (status == 0
              ? "status 0: everything reachable was kept\n"
              : "status 1: the file is damaged, or something was left behind or chosen (above)\n");
}

}  // namespace tometool
