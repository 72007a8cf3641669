// netmender's whole run, from the argument vector to the exit status: main is this call alone,
// and the end-to-end tests call it in a child process of their own in place of starting the
// program. A fatal stop ends the process itself (status 2), as it does in the program.
#pragma once

namespace netmender {

// One run of netmender with `argv` (argv[0] is the program as invoked, which places the store);
// returns the exit status. Standard input, output and error are the process's own.
int Main(int argc, char** argv);

}  // namespace netmender
