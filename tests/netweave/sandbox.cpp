/*
 * Runs netweave, or any program, inside the nas-sandbox script under a timeout, and gathers what
 * the run leaves into a SandboxRun. RunProgram makes a results directory in the shared /tmp and
 * hands bash the embedded script. The script runs the setup text under set -e, then the program,
 * then the after text, and writes the output, status, log and journal there as files that
 * RunProgram reads back. RunAll spreads such runs over a few threads and keeps job order, and
 * LogLines parses the collected log in its two layouts.
 */
#include "sandbox.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace nwtest {
namespace {

namespace fs = std::filesystem;

// Inside the sandbox, after kShellKeep: $1 is the results directory (on the host's /tmp, which the
// sandbox shares), the rest is netweave's command line. Netweave's own status goes to a file; the
// script's status says whether the sandbox run itself worked.
const char* kScript = R"sh(D=$1; shift
setup=$NWTEST_SETUP after=$NWTEST_AFTER
unset NWTEST_SETUP NWTEST_AFTER
# The subshell stands outside any condition so that set -e stops it at the first failing step.
( set -e; eval "$setup" ) >"$D/setup" 2>&1
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "setup failed ($rc): $(cat "$D/setup")" >&2
  exit 99
fi
"$@" >"$D/out" 2>"$D/err" </dev/null
echo $? >"$D/status"
( eval "$after" ) >"$D/after" 2>&1
keep /var/log/boxyard/netweave.log >"$D/log"
keep /var/log/hostsim/journal >"$D/journal"
exit 0
)sh";

// Binary mode keeps the bytes as written, so a trailing newline or carriage return in the
// program's output survives for the tests to compare.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// getline drops each newline; a final newline adds no empty line, but a blank line inside the text
// does, so "a\n\nb\n" gives three lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// timeout signals after 120 seconds and kills outright 5 seconds later; its nonzero status then
// makes RunProgram throw for that test alone.
std::vector<std::string> SandboxCommand(const std::vector<std::string>& options) {
  // A sandbox that hangs (a stand-in out of step with the script) fails its test, not the suite.
  std::vector<std::string> argv = {"timeout", "--kill-after=5", "120"};
  argv.insert(argv.end(),
              {testsupport::SourceDir() + "/scripts/nas-sandbox", "-b", testsupport::BuildDir()});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  return argv;
}

}  // namespace

std::string NetweaveBinary() {
  return testsupport::BuildDir() + "/netweave/netweave";
}

std::vector<std::string> NetweaveArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {NetweaveBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

SandboxRun RunNetweave(const std::vector<std::string>& args, const Sandbox& sandbox) {
  return RunProgram(NetweaveArgv(args), sandbox);
}

std::vector<SandboxRun> RunAll(const std::vector<Job>& jobs) {
  // A few at a time: enough to fill the waits, few enough not to crowd two cores.
  // NWTEST_SANDBOXES_AT_ONCE (1 to 16) sets another number, e.g. 1 to compare.
  size_t atOnce = 4;
  // Only a whole number from 1 to 16 replaces the default: an empty value, trailing text such as
  // 3x, or 20 all leave 4.
  if (const char* wanted = std::getenv("NWTEST_SANDBOXES_AT_ONCE")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(wanted, &end, 10);
    if (*wanted != '\0' && *end == '\0' && n >= 1 && n <= 16) atOnce = n;
  }
  std::vector<SandboxRun> runs(jobs.size());
  std::vector<std::exception_ptr> failures(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Each worker takes the next index from the shared counter until it passes the end, so every
    // job runs exactly once and its result lands at its own index, keeping job order.
    for (size_t i = next++; i < jobs.size(); i = next++) {
      try {
        runs[i] = RunProgram(jobs[i].argv, jobs[i].sandbox);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t n = 0; n < std::min(atOnce, jobs.size()); ++n) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  // Failures are rethrown only after every worker has joined, the first in job order; the results
  // of the other runs are then lost.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return runs;
}

SandboxRun RunProgram(const std::vector<std::string>& program, const Sandbox& sandbox) {
  testsupport::TempDir dir("/tmp");  // the sandbox shares the host's /tmp
  std::vector<std::string> argv = SandboxCommand(sandbox.options);
  // bash takes the script as -c text, "bash" as $0 and the results directory as $1, so the
  // program's own arguments follow as $@ with no quoting.
  argv.insert(argv.end(),
              {"bash", "-c", std::string(kShellKeep) + kScript, "bash", dir.Path().string()});
  argv.insert(argv.end(), program.begin(), program.end());
  testsupport::RunOptions options;
  options.env = {{"NWTEST_SETUP", sandbox.setup}, {"NWTEST_AFTER", sandbox.after}};
  testsupport::RunResult sandboxRun = testsupport::Run(argv, options);
  // A nonzero status here is the sandbox run's own failure, such as a setup that the script ends
  // with 99, not netweave's, whose status only lives in the status file.
  if (sandboxRun.status != 0) {
    throw std::runtime_error("sandbox run failed (status " + std::to_string(sandboxRun.status) +
                             "): " + sandboxRun.err);
  }
  SandboxRun run;
  run.out = ReadFile(dir.Path() / "out");
  run.err = ReadFile(dir.Path() / "err");
  run.status = std::stoi(ReadFile(dir.Path() / "status"));
  // The shell reports a program killed by signal n as 128+n, e.g. 137 for SIGKILL; every such run
  // becomes -1.
  if (run.status > 128) run.status = -1;
  run.log = ReadFile(dir.Path() / "log");
  run.journal = ReadFile(dir.Path() / "journal");
  run.after = ReadFile(dir.Path() / "after");
  return run;
}

testsupport::RunResult RunInSandbox(const std::string& script,
                                    const std::vector<std::string>& options) {
  std::vector<std::string> argv = SandboxCommand(options);
  argv.insert(argv.end(), {"bash", "-c", script});
  return testsupport::Run(argv);
}

std::string UnquoteValue(const std::string& value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c != '\\' || i + 2 >= value.size()) {
      out += c;
      continue;
    }
    char e = value[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        // \x takes exactly two hex digits, so \x09 gives a tab and the loop steps past both.
        out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default:
        out += e;  // \" and \\ (\u forms are left to the tests that need them)
    }
  }
  return out;
}

std::vector<LogLine> SandboxRun::LogLines() const {
  // Compiled once for all calls; the driver layout captures the time zone, the level and the raw
  // msg value, which may or may not be quoted.
  static const std::regex driver(
      R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})re"
      R"re((Z|[+-][0-9]{2}:[0-9]{2})" level=(info|error|fatal) msg=(.*))re");
  static const std::regex shim(
      R"re([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2} \[netweave-cdriver\] (.*))re");
  std::vector<LogLine> lines;
  for (const std::string& line : SplitLines(log)) {
    std::smatch m;
    if (std::regex_match(line, m, driver)) {
      lines.push_back({m[2], UnquoteValue(m[3])});
    } else if (std::regex_match(line, m, shim)) {
      lines.push_back({"shim", m[1]});
    } else {
      // Any other layout throws, so an unexpected log line fails the test instead of vanishing
      // from its messages.
      throw std::runtime_error("log line of no known layout: " + line);
    }
  }
  return lines;
}

std::vector<std::string> SandboxRun::Messages() const {
  std::vector<std::string> messages;
  for (const LogLine& line : LogLines()) messages.push_back(line.msg);
  return messages;
}

std::vector<std::string> SandboxRun::JournalLines() const {
  return SplitLines(journal);
}

}  // namespace nwtest
