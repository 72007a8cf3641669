// Small helpers shared by the end-to-end tests of the switch lifecycle, the DHCP service, the
// interface queries and the repair: setup texts that run netweave before the run under test, and readers of the journal and
// of `after` output. Header-only; every test file includes it once.
#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "sandbox.h"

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

// Setup text: netweave run with `args`, which must succeed; a failure ends the setup.
inline std::string netweave(const Lines& args) {
  return nwtest::NetweaveBinary() + shellWords(args) + " || exit 1;";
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

}  // namespace nwsteps
