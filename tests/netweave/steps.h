// Small helpers shared by the end-to-end tests of the switch lifecycle, the DHCP service, the
// interface queries and the repair: setup texts that run netweave before the run under test, and
// readers of the journal and of `after` output. Header-only; every test file includes it once.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "sandbox.h"
#include "tests/support/temp_dir.h"

namespace nwsteps {

using Lines = std::vector<std::string>;

inline const std::string kFailed = "Cannot configure network by netweave: ";

// Setup text that forgets what the setup did in the log and the journal.
inline const std::string kForget = ": >/var/log/boxyard/netweave.log; : >/var/log/hostsim/journal;";

inline std::string shellWords(const Lines& args) {
  std::string line;
  for (const std::string& arg : args) line += " '" + arg + "'";
  return line;
}

// Setup text: netweave run with `args`, which must succeed; a failure ends the setup. The leak
// check at exit is left to the runs under test (every action is one of those somewhere): it
// costs a run about as much again as starting it.
inline std::string netweave(const Lines& args) {
  return "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " + nwtest::NetweaveBinary() +
         shellWords(args) + " || exit 1;";
}

// br1 at 10.0.3.1/24 with its display name, and its DHCP service for 10.0.3.100-150.
inline const Lines kCreateBr1 = {
    "-act",     "create_vswitch", "-bridge",       "br1",        "-addr",
    "10.0.3.1", "-mask",          "255.255.255.0", "-dhcprange", "10.0.3.2,10.0.3.254",
    "-display"};
inline Lines dhcpd(const std::string& action, const std::string& dns,
                   const std::string& range = "10.0.3.100,10.0.3.150",
                   const std::string& bridge = "br1") {
  return {"-act",  action + "_dhcpd", "-bridge",    bridge, "-addr",       "10.0.3.1",
          "-mask", "255.255.255.0",   "-dhcprange", range,  "-dnsservers", dns};
}

// A journal line's fields, unescaped.
inline Lines fields(const std::string& line) {
  Lines out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      out.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The journal without the security daemon's reload lines, which come at their own time.
inline Lines hostCalls(const nwtest::SandboxRun& run) {
  Lines calls = run.JournalLines();
  std::erase_if(calls, [](const std::string& line) { return line.starts_with("Aegix\t"); });
  return calls;
}

inline long countOf(const Lines& lines, const std::string& line) {
  return std::count(lines.begin(), lines.end(), line);
}

inline bool contains(const Lines& lines, const std::string& line) {
  return countOf(lines, line) > 0;
}

// The journal lines that begin with `name` and a TAB, as fields.
inline std::vector<Lines> callsOf(const nwtest::SandboxRun& run, const std::string& name) {
  std::vector<Lines> calls;
  for (const std::string& line : run.JournalLines()) {
    if (line.starts_with(name + "\t")) calls.push_back(fields(line));
  }
  return calls;
}

// `after` scripts print sections separated by lines "==".
inline Lines sections(const std::string& text) {
  Lines out(1);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line == "==") {
      out.emplace_back();
    } else {
      out.back() += line + "\n";
    }
    at = end + 1;
  }
  return out;
}

inline json::Value decode(const std::string& text) {
  auto value = json::Decode(text);
  if (!value) throw std::runtime_error("not JSON: " + text);
  return *value;
}

inline const std::string kAddDns =
    "svcsh\t-w\t60\tNetworkService.external_dev.add_dns_service\tip=10.0.3.1";

// A word for a bash command line: in single quotes, any single quote in it written '\''.
inline std::string shellWord(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A bash command that runs netweave (the binary under test, "$NW" in RunEach) with `args`.
inline std::string netweaveRun(const Lines& args) {
  std::string line = "\"$NW\"";
  for (const std::string& arg : args) line += " " + shellWord(arg);
  return line;
}

// The host state that RunEach compares before and after a command, read with as few programs as
// possible (each costs milliseconds): the interfaces, their addresses, the NAT rules, the host's
// configuration files and the running DHCP daemons' pid files, in sections headed "== ".
inline constexpr const char* kHostState = R"sh(
state() {
  local f pid
  echo "== interfaces"; for f in /sys/class/net/*; do echo "${f##*/}"; done
  echo "== addresses"; ip -o addr show
  echo "== nat"; iptables -t nat -S
  for f in ipsec.conf nm.conf nm_nat.conf nm_dhcpd.conf nm_dns.conf; do
    echo "== $f"; keep "/etc/config/$f"
  done
  echo "== dhcp daemons"
  for f in /var/run/dhcpd_*.pid; do [ -e "$f" ] && { read -r pid <"$f"; echo "$f $pid"; }; done
}
)sh";

// The sections of a host state as kHostState prints it; an address line is kept as its interface
// and address only (lifetimes and flags change on their own), and addresses are sorted.
inline std::vector<std::pair<std::string, Lines>> hostStateSections(const std::string& text) {
  std::vector<std::pair<std::string, Lines>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      out.push_back({line.substr(3), {}});
      continue;
    }
    if (out.empty()) out.push_back({"", {}});
    if (out.back().first == "addresses") {
      std::istringstream words(line);
      std::string index, name, family, address;
      words >> index >> name >> family >> address;
      line = name + " " + address;
    }
    out.back().second.push_back(line);
  }
  for (auto& [name, lines] : out) {
    if (name == "addresses") std::sort(lines.begin(), lines.end());
  }
  return out;
}

// What changed between two host states: "" when nothing did, else each section that differs,
// with the lines it lost ("- ") and gained ("+ "), or, where only their order changed, all of
// its lines before and after.
inline std::string hostStateChange(const std::string& before, const std::string& now) {
  auto was = hostStateSections(before), is = hostStateSections(now);
  // The lines of `a` that `b` lacks, as many times as `a` has them more often.
  auto missing = [](Lines a, Lines b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    Lines out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  };
  std::string change;
  for (size_t i = 0; i < std::max(was.size(), is.size()); ++i) {
    static const std::pair<std::string, Lines> kNone;
    const auto& a = i < was.size() ? was[i] : kNone;
    const auto& b = i < is.size() ? is[i] : kNone;
    if (a == b) continue;
    change += "== " + (b.first.empty() ? a.first : b.first) + "\n";
    Lines lost = missing(a.second, b.second), gained = missing(b.second, a.second);
    if (lost.empty() && gained.empty()) lost = a.second, gained = b.second;  // reordered
    for (const std::string& line : lost) change += "- " + line + "\n";
    for (const std::string& line : gained) change += "+ " + line + "\n";
  }
  return change;
}

// Runs the bash commands one after the other in one sandbox, after `setup` (bash under set -e;
// its failure throws). Each command sees an empty log and journal and comes back as a run of its
// own: its standard output and error and exit status, the log and the journal it left, and in
// `after` the host's state changes it made (empty when it changed nothing; see hostStateChange):
// interfaces and their addresses, NAT rules, the host's configuration files, the running DHCP
// daemons. "$NW" names the netweave binary under test.
inline std::vector<nwtest::SandboxRun> RunEach(const std::string& setup, const Lines& commands,
                                               const Lines& options = {}) {
  namespace fs = std::filesystem;
  const testsupport::TempDir temp("/tmp");  // the sandbox shares the host's /tmp
  const fs::path& dir = temp.Path();
  auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  };
  write(dir / "setup.sh", setup);
  char name[32];
  for (size_t i = 0; i < commands.size(); ++i) {
    std::snprintf(name, sizeof name, "case-%04zu", i);
    fs::create_directory(dir / name);
    write(dir / name / "cmd.sh", commands[i]);
  }
  const std::string script = "D=" + shellWord(dir.string()) +
                             "; export NW=" + shellWord(nwtest::NetweaveBinary()) + "\n" +
                             nwtest::kShellKeep + kHostState +
                             R"sh(
bash -e "$D/setup.sh" >"$D/setup.out" 2>&1 || { echo "setup failed: $(cat "$D/setup.out")" >&2; exit 99; }
for c in "$D"/case-*; do
  state >"$c/before" 2>&1
  : >/var/log/boxyard/netweave.log; : >/var/log/hostsim/journal
  bash "$c/cmd.sh" >"$c/out" 2>"$c/err" </dev/null
  echo $? >"$c/status"
  keep /var/log/boxyard/netweave.log >"$c/log"; keep /var/log/hostsim/journal >"$c/journal"
  state >"$c/now" 2>&1
done
exit 0
)sh";
  testsupport::RunResult sandbox = nwtest::RunInSandbox(script, options);
  if (sandbox.status != 0) {
    throw std::runtime_error("sandbox run failed (status " + std::to_string(sandbox.status) +
                             "): " + sandbox.err);
  }
  std::vector<nwtest::SandboxRun> runs;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::snprintf(name, sizeof name, "case-%04zu", i);
    const fs::path c = dir / name;
    nwtest::SandboxRun run;
    run.out = read(c / "out");
    run.err = read(c / "err");
    run.status = std::stoi(read(c / "status"));
    run.log = read(c / "log");
    run.journal = read(c / "journal");
    run.after = hostStateChange(read(c / "before"), read(c / "now"));
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace nwsteps
