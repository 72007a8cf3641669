#include "tools/tome/run_testing.h"

#include <gtest/gtest.h>

#include "tests/support/entry_launcher.h"
#include "tools/tome/run.h"

namespace tometool::testing {

std::string ToolPath() {
  return testsupport::BuildDir() + "/tools/tome/tome";
}

testsupport::RunResult RunTome(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunEntry(argv);
}

namespace {

// RunTome's children come from a process forked before the first case.
[[maybe_unused]] ::testing::Environment* const kEntryLauncher =
    testsupport::AddEntryLauncher(&tometool::Main);

}  // namespace

}  // namespace tometool::testing
