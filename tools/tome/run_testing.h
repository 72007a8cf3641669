// tome run by the tests through its entry point (tometool::Main) in a forked child, where what a
// command does to a file is the point and the program's start-up is not: the same argument
// vector, streams and status as the program, without loading it. Linking this library starts the
// launcher that the children come from before the first case (testsupport::RunEntry).
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace tometool::testing {

// The built tome program (argv[0] of every run).
std::string ToolPath();

// `tome args...` in a forked child.
testsupport::RunResult RunTome(const std::vector<std::string>& args);

}  // namespace tometool::testing
