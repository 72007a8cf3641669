// What salvage tells its user: a summary first, then each finding with its details bounded, so
// that the report stays readable on a large store; the full lists go to a file beside NEW.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/tome/salvage_adapter.h"
#include "tools/tome/salvage_run.h"

namespace tometool {

// Lines the report shows of each list before it points to the full list.
inline constexpr std::size_t kReportLines = 20;

// The full lists of what did not come back, one item a line, when some list is longer than the
// report shows; empty otherwise.
[[nodiscard]] std::vector<std::string> fullLists(const Salvaged& s, const AdapterReport& store);

// Prints the report of a run whose status is `status`. `sideName` and `listName` are the side
// file's and the full list's names (the latter empty when no list was written).
void printReport(const Salvaged& s, int status, const AdapterReport& store,
                 const std::string& sideName, const std::string& listName, std::ostream& out);

}  // namespace tometool
