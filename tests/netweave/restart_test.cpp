// restart_network_service in the sandbox: which host commands run (the journal), what the log says,
// and that the action succeeds whatever its steps report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

using nwtest::RunNetweave;
using nwtest::Sandbox;
using Lines = std::vector<std::string>;

// The journal records each host command as its arguments joined by tabs; this is the IP Security
// read, whose -d 3 is what the reader prints when the key is absent.
const std::string kReadIpsec =
    "iniquery\tNetwork\tIP Security\t-f\t/etc/config/Halcyon.conf\t-d\t3";
const std::string kReadFirewall =
    "iniquery\tGlobal\tfirewall_status\t-f\t/etc/config/Wallgate.conf";
// The whole journal when both reads let the restart go on: the two reads, then the five restart
// and reload steps in this order, without the daemon's own lines.
const Lines kRestartSteps = {
    kReadIpsec,          kReadFirewall,        "network.sh\trestart",       "pktwall",
    "thttpd.sh\treload", "stunnel.sh\treload", "Webvane.sh\treload_apache",
};

// Aegix reloads on its own time; wait for its count before the journal is read.
const char* kAwaitAegix =
    "for i in $(seq 500); do [ -s /var/run/Aegix.reloads ] && break; sleep 0.01; done;"
    "cat /var/run/Aegix.reloads 2>/dev/null || echo none";

nwtest::SandboxRun Restart(Sandbox box = {}) {
  return RunNetweave({"-act", "restart_network_service"}, box);
}

// The journal without the daemon's own reload lines, which may come at any point after the signal.
Lines HostCalls(const nwtest::SandboxRun& run) {
  Lines calls = run.JournalLines();
  // rfind at position 0 only tests the prefix, so only lines whose first field is Aegix are
  // dropped; a step that merely mentions it stays.
  std::erase_if(calls, [](const std::string& line) { return line.rfind("Aegix\t", 0) == 0; });
  return calls;
}

TEST(Restart, RunsEveryStepInOrderAndSignalsAegix) {
  Sandbox box;
  // The after script polls 500 times at 10 ms, up to five seconds, for the reload count, so 1
  // means the daemon reloaded exactly once and none means it never did.
  box.after = kAwaitAegix;
  auto run = Restart(box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(HostCalls(run), kRestartSteps);
  EXPECT_EQ(run.after, "1\n");
  EXPECT_EQ(run.Messages(),
            (Lines{"[netweave]restart network service", "[netweave]restart network service done"}));
}

// Only the value 1 lets the restart go on: 0, a missing key read as 3, and on all end the action
// after the first read, without the closing log line.
TEST(Restart, StopsAfterTheFirstReadUnlessIpSecurityIsOn) {
  const char* setups[] = {
      "sed -i 's/^IP Security = 1/IP Security = 0/' /etc/config/Halcyon.conf",
      "sed -i '/^IP Security/d' /etc/config/Halcyon.conf",  // absent: the reader prints 3
      "sed -i 's/^IP Security = 1/IP Security = on/' /etc/config/Halcyon.conf",
  };
  for (const char* setup : setups) {
    Sandbox box;
    box.setup = setup;
    auto run = Restart(box);
    EXPECT_EQ(run.status, 0) << setup;
    EXPECT_EQ(run.JournalLines(), Lines{kReadIpsec}) << setup;
    EXPECT_EQ(run.Messages(), Lines{"[netweave]restart network service"}) << setup;
  }
}

TEST(Restart, AFailedIpSecurityReadIsLoggedAndItsOutputStillCounts) {
  struct Case {
    const char* words;  // the reader's failure switch
    const char* logged;
    bool restarts;
  };
  // print= sets what the failing reader writes and silent makes it write nothing; the log quotes
  // that output, newline included, and a printed 1 still lets the restart run in full.
  const Case cases[] = {
      {"exit=1 print=1", "[netweave]get ip security failed: 1\n", true},
      {"exit=1 print=0", "[netweave]get ip security failed: 0\n", false},
      {"exit=1 silent", "[netweave]get ip security failed: ", false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.options = {"--fail", std::string("iniquery.Network=") + c.words};
    auto run = Restart(box);
    EXPECT_EQ(run.status, 0) << c.words;
    auto lines = run.LogLines();
    // lines[0] is the opening info line, so the failure is the second entry.
    ASSERT_GE(lines.size(), 2u) << run.log;
    EXPECT_EQ(lines[1].level, "error");
    EXPECT_EQ(lines[1].msg, c.logged);
    if (c.restarts) {
      EXPECT_EQ(HostCalls(run), kRestartSteps) << c.words;
    } else {
      EXPECT_EQ(run.JournalLines(), Lines{kReadIpsec}) << c.words;
      EXPECT_EQ(lines.size(), 2u) << c.words;
    }
  }
}

TEST(Restart, AnEnabledFirewallStopsItButAFailedReadDoesNot) {
  Sandbox enabled;
  enabled.setup = "sed -i 's/^firewall_status = 0/firewall_status = 1/' /etc/config/Wallgate.conf";
  auto run = Restart(enabled);
  EXPECT_EQ(run.status, 0);
  // An enabled firewall ends the action after the second read, before any restart step and without
  // the done line.
  EXPECT_EQ(run.JournalLines(), (Lines{kReadIpsec, kReadFirewall}));
  EXPECT_EQ(run.Messages(), Lines{"[netweave]restart network service"});

  Sandbox unreadable;
  // Unlike the IP Security read, a failed firewall read is not taken as enabled even though it
  // prints 1: every step still runs.
  unreadable.options = {"--fail", "iniquery.Global=exit=1 print=1"};
  auto failed = Restart(unreadable);
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(HostCalls(failed), kRestartSteps);
  EXPECT_EQ(failed.Messages(),
            (Lines{"[netweave]restart network service", "[netweave]get firewall status failed: 1\n",
                   "[netweave]restart network service done"}));
}

TEST(Restart, EachFailedStepIsLoggedWithItsOutputAndTheRestStillRun) {
  Sandbox box;
  // Each step fails in its own way; a step with no printed output is logged with nothing after the
  // colon, and no failure stops the later steps.
  box.options = {
      "--fail", "network.sh=exit=1 print=network is down", "--fail", "pktwall=exit=2 silent",
      "--fail", "thttpd.sh=exit=1 print=no proxy",         "--fail", "stunnel.sh=exit=1",
      "--fail", "Webvane.sh=exit=7 print=apache"};
  box.after = kAwaitAegix;
  auto run = Restart(box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(HostCalls(run), kRestartSteps);
  EXPECT_EQ(run.after, "1\n");  // the daemon was still told to reload
  auto lines = run.LogLines();
  Lines errors;
  for (const auto& line : lines) {
    if (line.level == "error") errors.push_back(line.msg);
  }
  EXPECT_EQ(
      errors,
      (Lines{
          "[netweave]restart network failed: network is down\n",
          "[netweave]execute ip filter failed: ", "[netweave]reload http proxy failed: no proxy\n",
          "[netweave]reload https proxy failed: ", "[netweave]reload apache failed: apache\n"}));
  EXPECT_EQ(lines.back().msg, "[netweave]restart network service done");
}

TEST(Restart, WithoutAegixTheSignalIsSkipped) {
  Sandbox box;
  // Without the daemon its pid lookup fails; that is logged with an empty reason, and the action
  // still ends with its done line.
  box.options = {"--no-aegix"};
  auto run = Restart(box);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(HostCalls(run), kRestartSteps);
  EXPECT_EQ(run.Messages(),
            (Lines{"[netweave]restart network service",
                   "[netweave]get Aegix pid failed: ", "[netweave]restart network service done"}));
}

}  // namespace
