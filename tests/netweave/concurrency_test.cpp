// Concurrent netweave runs on one NAS: six switches created at once, then deleted at once. Each
// run changes the same host files (the library's configuration, the NAT table, the IP-security
// rules file), so a run that loses another's change shows as a missing or surviving bridge, NAT
// rule or rule line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sandbox.h"
#include "steps.h"

namespace {

using nwsteps::Lines;
using nwsteps::sections;

constexpr int kSwitches = 6;

// Starts one netweave run per switch at the same moment (each waits for a common start signal)
// and prints "brN STATUS" for each once all have ended.
std::string AllAtOnce(const std::string& action, bool withAddress) {
  std::string args = "-act " + action + " -bridge br$i";
  if (withAddress) args += " -addr 10.0.$i.1 -mask 255.255.255.0 -dhcprange 10.0.$i.2,10.0.$i.254";
  return "rm -f $gate; for i in $(seq " + std::to_string(kSwitches) +
         "); do\n"
         "  ( while [ ! -e $gate ]; do sleep 0.01; done\n"
         "    " +
         nwtest::NetweaveBinary() + " " + args +
         " </dev/null >/dev/null 2>&1\n"
         "    echo \"br$i $?\" >$results/$i ) &\n"
         "done\n"
         "touch $gate; wait; cat $results/*; echo ==\n";
}

// What the host holds, one section each: the bridges and their addresses, the NAT rules in the
// firewall, the service shell's NAT table, the rule lines without their time stamps, and the
// library's stored bridge sections.
const std::string kHostState =
    "for b in $(ip -o link show type bridge | awk -F': ' '{print $2}'); do\n"
    "  echo \"$b $(ip -o -4 addr show dev $b | awk '{print $4}')\"; done | sort; echo ==\n"
    "iptables -t nat -S POSTROUTING | grep MASQUERADE | sort; echo ==\n"
    "svcsh -w 60 NetworkService.firewall.nat.ShowNATrule; echo ==\n"
    "cut -d: -f1-4 /etc/config/ipsec.conf | sort; echo ==\n"
    "grep -o '^\\[br[0-9]*\\]' /etc/config/nm.conf | sort; echo ==\n";

// The host's own rule lines, without their time stamps.
const Lines kHostRules = {"0:203.0.113.9:255.255.255.255:1", "1:172.17.0.0:255.255.0.0:0",
                          "1:192.168.10.0:255.255.255.0:0"};

std::string SortedLines(Lines lines) {
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(Concurrency, SixSwitchesCreatedAndDeletedAtOnceLoseNothing) {
  std::string script =
      "set -u; gate=/var/run/nwtest-go; results=$(mktemp -d /var/run/nwtest-XXXXXX)\n" +
      AllAtOnce("create_vswitch", true) + kHostState + "rm -f $results/*\n" +
      AllAtOnce("delete_vswitch", false) + kHostState +
      "grep -c 'failed' /var/log/boxyard/netweave.log; exit 0\n";
  auto run = nwtest::RunInSandbox(script);
  ASSERT_EQ(run.status, 0) << run.err;
  Lines shown = sections(run.out);
  ASSERT_EQ(shown.size(), 13u) << run.out;

  std::string statuses, bridges, firewall, table, stored;
  Lines rules = kHostRules;
  for (int i = 1; i <= kSwitches; ++i) {
    std::string n = std::to_string(i), br = "br" + n, net = "10.0." + n;
    statuses += br + " 0\n";
    bridges += br + " " + net + ".1/24\n";
    firewall += "-A POSTROUTING -s " + net + ".0/24 ! -o " + br + " -j MASQUERADE\n";
    table += std::string(table.empty() ? "" : ",") + "\"" + br + "\":{\"source_IP\":\"" + net +
             ".1/24\",\"incoming_if\":\"" + br + "\",\"outgoing_if\":\"all\",\"is_vpn\":\"0\"}";
    rules.push_back("1:" + net + ".0:255.255.255.0:0");
    stored += "[" + br + "]\n";
  }
  // The NAT table lists its entries in the order they were added, which races decide.
  auto sortedEntries = [](std::string json) {
    Lines entries;
    for (size_t at = json.find("\"br"); at != std::string::npos; at = json.find("\"br", at + 1)) {
      size_t end = json.find('}', at);
      entries.push_back(json.substr(at, end + 1 - at));
      at = end;
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
    return joined;
  };

  EXPECT_EQ(shown[0], statuses) << "create";
  EXPECT_EQ(shown[1], bridges);
  EXPECT_EQ(shown[2], firewall);
  EXPECT_EQ(sortedEntries(shown[3]), table) << shown[3];
  EXPECT_EQ(shown[4], SortedLines(rules));
  EXPECT_EQ(shown[5], stored);

  EXPECT_EQ(shown[6], statuses) << "delete";
  EXPECT_EQ(shown[7], "");
  EXPECT_EQ(shown[8], "");
  EXPECT_EQ(shown[9], "{\"data\":{}}\n");
  EXPECT_EQ(shown[10], SortedLines(kHostRules));
  EXPECT_EQ(shown[11], "");
  EXPECT_EQ(shown[12], "0\n") << "no step of any run failed";
}

}  // namespace
