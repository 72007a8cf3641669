// tome check: the engine's whole-file check, with a last line that says whether the state the
// file reads as is sound and what to do.
#pragma once

#include <string>

namespace tometool {

// The help text of the command, with its statuses.
extern const char* const kCheckHelp;

// Prints the findings and the verdict on standard output. Status 0: "OK", nothing found; 1:
// something found (the verdict says what it means); 2: `path` cannot be checked (no such file,
// not a page file, held by another process), said on standard error.
int Check(const std::string& path);

}  // namespace tometool
