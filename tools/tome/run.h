// tome's whole run, from the argument vector to the exit status (run.cpp): main is this call
// alone, and the tool's tests call it in a child process of their own in place of starting the
// program.
#pragma once

namespace tometool {

// One run of tome with `argv` (argv[0] the program); returns the exit status. Standard input,
// output and error are the process's own.
int Main(int argc, char** argv);

}  // namespace tometool
