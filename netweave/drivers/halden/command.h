// Runs host commands. A command is an argument vector (argv[0] is searched in the absolute
// entries of PATH when it has no slash); no shell ever sees it. Standard input is empty
// (/dev/null), standard output is captured, standard error is captured and dropped. The call waits
// for the command to end.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halden {

using Argv = std::vector<std::string>;

struct CommandResult {
  std::string out;      // what the command wrote on standard output (also on failure)
  std::string failure;  // empty on success; "exit status 3", "signal: killed", or why it could not
                        // start, e.g. `exec: "svcsh": executable file not found in $PATH`
  bool Ok() const { return failure.empty(); }
};

CommandResult RunCommand(const Argv& argv);

// `first | second`: the first command's standard output feeds the second's standard input, both run
// at the same time; only the second's output is captured. The first's exit status is not judged.
struct PipeResult {
  std::optional<std::string> pipeFailure;   // the pipe could not be made; nothing was started
  std::optional<std::string> firstFailure;  // the first command could not be started
  CommandResult second;                     // the second command, as RunCommand reports it
};

PipeResult RunPipe(const Argv& first, const Argv& second);

}  // namespace halden
