// checkInput: the engine's whole-file check, run on the input before salvage trusts any of it.
// Salvage can say that the new file holds exactly the newest commit only when this check finds
// nothing; the pages its findings name are the pages whose own bytes or place are suspect.
#include <algorithm>
#include <cctype>

#include "tools/tome/open.h"
#include "tools/tome/salvage_run.h"

namespace tometool {
namespace {

// The page a finding names: findings about one page begin "page N: ".
std::optional<pgid> pageOf(const std::string& finding) {
  constexpr std::string_view kPrefix = "page ";
  if (finding.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::size_t i = kPrefix.size();
  pgid id = 0;
  bool digits = false;
  for (; i < finding.size() && std::isdigit(static_cast<unsigned char>(finding[i])) != 0; ++i) {
    id = id * 10 + static_cast<pgid>(finding[i] - '0');
    digits = true;
  }
  if (!digits || i >= finding.size() || finding[i] != ':') return std::nullopt;
  return id;
}

}  // namespace

bool InputCheck::Flags(pgid id) const {
  return std::binary_search(flagged.begin(), flagged.end(), id);
}

InputCheck checkInput(const std::string& path) {
  InputCheck out;
  auto db = OpenForReading(path);
  if (!db) {
    out.findings.push_back(db.error().text);
    return out;
  }
  const tome::FileCheck c = (*db)->CheckFile();
  out.ok = c.ok();
  out.currentPage = c.currentPage;
  tome::Findings all = c.damage;
  all.append(c.otherMeta);
  out.findings = all.lines();
  for (const std::string& f : out.findings)
    if (auto id = pageOf(f)) out.flagged.push_back(*id);
  std::sort(out.flagged.begin(), out.flagged.end());
  out.flagged.erase(std::unique(out.flagged.begin(), out.flagged.end()), out.flagged.end());
  return out;
}

}  // namespace tometool
