// What the in-process tests of tome salvage share: a file's bytes, and one salvage run of given
// bytes with everything it wrote read back. Test-only (it checks with GoogleTest that the input
// was left as it was).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tools/tome/history_store.h"

namespace tometool::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);  // "" when there is no such file
void WriteBytes(const std::string& path, const Bytes& bytes);

// One salvage run: its status, the report it printed, its side files and the new file's state
// (empty when nothing was written).
struct Outcome {
  int status = -1;
  std::string report, side, list;
  State state;
};

// Salvages `bytes`, written to `<dir>/<name>.db`, into `<dir>/<name>.new` (both replaced).
Outcome SalvageBytes(const testsupport::TempDir& dir, const Bytes& bytes, const std::string& name);

}  // namespace tometool::testing
