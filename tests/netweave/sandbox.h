// The end-to-end fixture of netweave: every run happens in a fresh stand-in NAS made by
// scripts/nas-sandbox (its own /etc/config, /var/log, /sys, bridges, svcsh, liblinkcfg.so, ...),
// and comes back with what a test needs to judge it: netweave's stdout, stderr and exit status,
// the log file, the hostsim call journal, and the output of a snippet run after netweave.
//
//   nwtest::SandboxRun run = nwtest::RunNetweave({"-act", "list_vswitch"});
//   EXPECT_EQ(run.status, 0);
//   EXPECT_EQ(run.Messages(), (std::vector<std::string>{"[netweave]..."}));
//
//   nwtest::Sandbox box;
//   box.options = {"--fail", "svcsh=exit=3"};          // nas-sandbox options (see its --help)
//   box.setup = "ip link add br7 type bridge";           // bash, before netweave, under set -e
//   box.after = "cat /etc/config/ipsec.conf";           // bash, after netweave; stdout+stderr kept
//   auto run = nwtest::RunNetweave({"-act", "delete_vswitch", "-bridge", "br7"}, box);
//
// A sandbox that cannot be made, or a setup that fails, throws std::runtime_error (the test fails
// with the sandbox's stderr). Runs use the build tree the tests were built in.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace nwtest {

struct Sandbox {
  std::vector<std::string> options;  // options of scripts/nas-sandbox, e.g. "--no-lib"
  std::string setup;                 // bash run inside before netweave, under `set -e`
  std::string after;                 // bash run inside after netweave

  static Sandbox WithOptions(std::vector<std::string> options) {
    Sandbox box;
    box.options = std::move(options);
    return box;
  }
};

// One line of the log file: a driver line (level and unquoted msg) or a shim line (level "shim",
// msg the text after "[netweave-cdriver] ").
struct LogLine {
  std::string level;
  std::string msg;
};

struct SandboxRun {
  std::string out, err;  // the program's standard output and standard error
  int status = -1;       // the program's exit status (-1: ended by a signal)
  std::string log;       // /var/log/boxyard/netweave.log after the run, "" when there is none
  std::string journal;   // /var/log/hostsim/journal: one line per host call, fields by TAB
  std::string after;     // what Sandbox::after printed

  std::vector<LogLine> LogLines() const;      // throws on a line of neither layout
  std::vector<std::string> Messages() const;  // msg of every LogLine, in order
  std::vector<std::string> JournalLines() const;
};

// Path of the netweave binary under test; it is also the program path the usage text names.
std::string NetweaveBinary();

// Runs netweave with `args` in a fresh sandbox.
SandboxRun RunNetweave(const std::vector<std::string>& args, const Sandbox& sandbox = {});

// The same for any program (argument vector; the first element is searched on PATH inside),
// e.g. netweave started through setpriv, or a test program that drives one driver operation.
SandboxRun RunProgram(const std::vector<std::string>& argv, const Sandbox& sandbox = {});

// One run for RunAll: a program's argument vector (as RunProgram takes it) and its sandbox.
struct Job {
  std::vector<std::string> argv;
  Sandbox sandbox;
};

// The runs of a table of cases at once, each in a fresh sandbox of its own (sandboxes share
// nothing, and most of a run is spent waiting on the kernel and on process start-up), with their
// results in the order of `jobs`, four at a time (NWTEST_SANDBOXES_AT_ONCE=N for another number).
// Throws as RunProgram does, once every run has ended.
//
//   auto runs = nwtest::RunCases(cases, [](const Case& c) { return nwtest::NetweaveJob(c.args); });
//   for (size_t i = 0; i < std::size(cases); ++i) { const SandboxRun& run = runs[i]; ... }
std::vector<SandboxRun> RunAll(const std::vector<Job>& jobs);

// RunAll over a table: `job(c)` is the Job of case `c`.
template <typename Cases, typename MakeJob>
std::vector<SandboxRun> RunCases(const Cases& cases, MakeJob job) {
  std::vector<Job> jobs;
  for (const auto& c : cases) jobs.push_back(job(c));
  return RunAll(jobs);
}

// netweave's argument vector for RunProgram and Job: the binary under test, then `args`.
std::vector<std::string> NetweaveArgv(const std::vector<std::string>& args);

// The Job that runs netweave with `args` in `sandbox`.
inline Job NetweaveJob(const std::vector<std::string>& args, Sandbox sandbox = {}) {
  return Job{NetweaveArgv(args), std::move(sandbox)};
}

// Runs a bash script in a fresh sandbox and returns what the sandbox printed and its status.
testsupport::RunResult RunInSandbox(const std::string& script,
                                    const std::vector<std::string>& options = {});

// A bash function for the scripts run inside: `keep FILE` prints FILE as it is (nothing when it
// does not exist), read by the shell itself, since a program started there costs more than the
// copy.
inline constexpr const char* kShellKeep =
    "keep() { local l; mapfile l 2>/dev/null <\"$1\" || return 0; printf '%s' \"${l[@]}\"; }\n";

// Undoes the key=value quoting of a logged value ("\"a\\nb\"" gives a, line feed, b).
std::string UnquoteValue(const std::string& value);

}  // namespace nwtest
