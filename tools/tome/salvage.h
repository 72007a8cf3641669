// tome salvage: copies every record that survived in a damaged page file into a new one.
#pragma once

#include <string>

namespace tometool {

// The suffix of the side file that holds the copies salvage did not put into the new file.
inline constexpr const char* kSideSuffix = ".others";
// The suffix of the file that lists everything that did not come back, when the report cannot.
inline constexpr const char* kListSuffix = ".lost";

// The help text of the command: what it reads, which copy it keeps, what the statuses mean.
extern const char* const kSalvageHelp;

// Reads `input` (never writes it) and writes the new page file `output`, which must not exist;
// prints the report on standard output. Status 0: the new file holds exactly the newest
// commit's records (the whole-file check found nothing, its tree was read whole, nothing came
// from elsewhere); 1: anything else, named in the report; 2:
// `input` is not a page file, or the command cannot run (a bad path, an output that exists or
// cannot be written).
int Salvage(const std::string& input, const std::string& output);

}  // namespace tometool
