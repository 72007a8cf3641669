// The fatal stop of netmender: the one way a run ends on a broken store or record.
// It writes the text and a line feed on standard error, after flushing what standard output
// already holds, and ends the process at once with status 2: no destructors run, nothing is
// closed first (ending the process releases the store's file lock), and a committed change stays.
// Only the top of the run calls it: the command operations, for a failure that the network
// store's queries and change return (damage the engine met included), and main.
#pragma once

#include <string_view>

namespace cli {

inline constexpr int kFatalStatus = 2;

[[noreturn]] void FatalStop(std::string_view text);

}  // namespace cli
