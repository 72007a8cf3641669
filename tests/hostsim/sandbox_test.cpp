// The sandbox and the host commands as the tools meet them: each test starts
// scripts/nas-sandbox (as root, in namespaces) with a small shell script and checks what the
// script saw, what the stand-ins journaled, and that nothing leaked out of the sandbox.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::RunResult;

// Runs the script under nas-sandbox with the build tree and extra options, and the script's own
// status passes through. 125 is the sandbox's refusal status, so it is flagged here while the
// result is still returned.
RunResult Sandbox(const std::vector<std::string>& options, const std::string& script) {
  std::vector<std::string> argv = {testsupport::SourceDir() + "/scripts/nas-sandbox", "--build-dir",
                                   testsupport::BuildDir()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", "sh", "-c", script});
  RunResult r = testsupport::Run(argv);
  EXPECT_NE(r.status, 125) << "nas-sandbox could not make the sandbox: " << r.err;
  return r;
}

// lstat, so a dangling symlink counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every process of this machine whose command line contains the marker.
std::vector<std::string> ProcessesWith(const std::string& marker) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  // Only numeric /proc entries are processes. cmdline holds NUL-separated arguments, so the marker
  // is found inside one argument, not across two. A /proc that cannot be opened gives an empty
  // list.
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos) found.push_back(e->d_name);
  }
  if (d) closedir(d);
  return found;
}

// SetUp aborts each test unless run as root. The non-root case gets its lack of privilege by
// calling setpriv itself.
class NasSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u)
        << "the sandbox needs root to create namespaces; run these tests as root";
  }
};

// command -v shows that svcsh and ps resolve to the sandbox's commands under /usr/local, not the
// system ones.
TEST_F(NasSandbox, ShowsTheNasPortsAndTheHostSettings) {
  RunResult r = Sandbox({}, R"sh(ls /sys/class/net
/sbin/iniquery Network "IP Security" -f /etc/config/Halcyon.conf -d 3
/sbin/iniquery Global firewall_status -f /etc/config/Wallgate.conf
test -d /var/log/boxyard && echo boxyard
command -v svcsh; command -v ps
pidof Aegix >/dev/null && echo Aegix
)sh");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bond0\neth0\neth1\neth2\neth3\nlo\n1\n0\nboxyard\n/usr/local/bin/svcsh\n/usr/local/"
            "sbin/ps\nAegix\n");
}

// With both options, test -d and pidof each return 1, and pidof prints nothing.
TEST_F(NasSandbox, OptionsLeaveOutTheLogDirectoryAndTheDaemon) {
  RunResult r = Sandbox({"--no-logdir", "--no-aegix"},
                        "test -d /var/log/boxyard; echo $?; pidof Aegix; echo $?");
  EXPECT_EQ(r.out, "1\n1\n");
}

// Records which paths exist beforehand. The script then leaves files, a bridge, a NAT chain, a
// renamed background sleeper (waited for up to about three seconds so it is alive at exit) and
// overwritten host binaries, then exits 7. Afterwards, the host must look as it did before.
TEST_F(NasSandbox, PassesOnTheStatusAndLeavesNothingBehind) {
  const std::vector<std::string> paths = {"/etc/config/hostsim-leak",
                                          "/etc/hostsim",
                                          "/sbin/iniquery",
                                          "/usr/local/bin/svcsh",
                                          "/var/log/boxyard/hostsim-leak",
                                          "/var/run/dhcpd_hsleak0.pid"};
  std::vector<bool> before;
  for (const auto& p : paths) before.push_back(Exists(p));
  RunResult r = Sandbox({}, R"sh(echo x > /etc/config/hostsim-leak
echo x > /var/log/boxyard/hostsim-leak
echo 1 > /var/run/dhcpd_hsleak0.pid
ip link add hsleak0 type bridge
iptables -t nat -N HSLEAK
bash -c 'exec -a hostsim-leak-sleeper sleep 300' &
for i in $(seq 300); do ps | grep -q "hostsim-leak-sleepe[r]" && break; sleep 0.01; done
for f in /sbin/iniquery /etc/init.d/network.sh /usr/local/bin/svcsh /usr/local/lib/liblinkcfg.so; do
  echo junk > $f
done
exit 7)sh");
  EXPECT_EQ(r.status, 7) << r.err;
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(Exists(paths[i]), before[i]) << paths[i];
  EXPECT_FALSE(Exists("/sys/class/net/hsleak0"));
  // Paths are relative to the build tree's sandbox-root. A copy still starting with the ELF magic
  // shows the script's junk went elsewhere. The literal is split because in \x7fELF the E would be
  // read as part of the hex escape.
  for (const char* f :
       {"sbin/iniquery", "etc/init.d/network.sh", "local/bin/svcsh", "local/lib/liblinkcfg.so"}) {
    std::ifstream in(testsupport::BuildDir() + "/hostsim/sandbox-root/" + f, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4),
              "\x7f"
              "ELF")
        << f << " in the build tree was written through";
  }
  // A nonzero status from iptables -S means the chain is absent from the host's nat table.
  EXPECT_NE(testsupport::Run({"iptables", "-t", "nat", "-S", "HSLEAK"}).status, 0)
      << "the NAT chain leaked out";
  EXPECT_TRUE(ProcessesWith("hostsim-leak-sleeper").empty()) << "a process outlived the sandbox";
}

TEST_F(NasSandbox, RefusesClearlyWithoutRoot) {
  // Drops to uid and gid 65534 with no groups, so the sandbox itself must detect that it is not
  // root.
  RunResult r = testsupport::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  testsupport::SourceDir() + "/scripts/nas-sandbox", "--build-dir",
                                  testsupport::BuildDir(), "--", "true"});
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(r.err.find("nas-sandbox: must run as root"), std::string::npos) << r.err;
}

// A failing unshare is put first on PATH. The sandbox must pass on its message and must not run
// touch, whose file would appear in the temporary directory.
TEST_F(NasSandbox, RefusesClearlyWhenNamespacesCannotBeMade) {
  testsupport::TempDir temp;
  const std::string dir = temp.Path().string();
  const std::string fake = dir + "/unshare";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n";
  }
  chmod(fake.c_str(), 0755);
  testsupport::RunOptions options;
  options.env = {{"PATH", dir + ":" + getenv("PATH")}};
  RunResult r = testsupport::Run({testsupport::SourceDir() + "/scripts/nas-sandbox", "--build-dir",
                                  testsupport::BuildDir(), "--", "touch", dir + "/ran"},
                                 options);
  EXPECT_EQ(r.status, 125);
  EXPECT_NE(
      r.err.find(
          "nas-sandbox: cannot create mount, network and pid namespaces: unshare: unshare failed: "
          "Operation not permitted"),
      std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir + "/ran")) << "the command ran without its sandbox";
}

TEST_F(NasSandbox, RejectsBadUse) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::string sandbox = testsupport::SourceDir() + "/scripts/nas-sandbox";
  // Each misuse must end with 125 and name the problem; a --fail name containing a slash is
  // refused.
  const std::vector<Case> cases = {
      {{sandbox, "--build-dir", testsupport::BuildDir()}, "no command given"},
      {{sandbox, "--build-dir", "/nonexistent", "true"}, "build the 'hostsim' target"},
      {{sandbox, "--bogus", "true"}, "unknown option --bogus"},
      {{sandbox, "--lib-lacks", "dlopen", "true"}, "not an entry point"},
      {{sandbox, "--fail", "../x=exit", "true"}, "--fail wants NAME=WORDS"},
  };
  for (const auto& c : cases) {
    RunResult r = testsupport::Run(c.argv);
    EXPECT_EQ(r.status, 125) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(NasSandbox, SvcshKeepsNatRulesInTheFirewall) {
  RunResult r = Sandbox({}, R"sh(nat=NetworkService.firewall.nat
svcsh -w 60 $nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0; echo "add $?"
iptables -t nat -S POSTROUTING | grep MASQUERADE
svcsh -w 60 $nat.ShowNATrule
svcsh -w 60 $nat.AddNATrule ip=10.0.5.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0 2>/dev/null; echo "again $?"
svcsh -w 60 $nat.DelNATrule ip=10.0.4.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0 2>/dev/null; echo "other net $?"
grep -q br1 /etc/config/nm_nat.conf && echo "stored"
svcsh -w 60 $nat.DelNATrule ip=10.0.3.1 netmask=24 incomingif=br1 outgoingif=all isvpn=0; echo "del $?"
iptables -t nat -S POSTROUTING | grep -c MASQUERADE
svcsh -w 60 $nat.ShowNATrule
)sh");
  EXPECT_EQ(
      r.out,
      "add 0\n"
      "-A POSTROUTING -s 10.0.3.0/24 ! -o br1 -j MASQUERADE\n"
      R"({"data":{"br1":{"source_IP":"10.0.3.1/24","incoming_if":"br1","outgoing_if":"all","is_vpn":"0"}}})"
      "\n"
      "again 1\n"
      "other net 1\n"
      "stored\n"
      "del 0\n"
      "0\n"
      R"({"data":{}})"
      "\n");
}

// The NAT table is changed under its lock; -w bounds the wait, and a caller that gives up
// changes neither the table nor the firewall.
TEST_F(NasSandbox, SvcshWaitsForTheTableLockAtMostTheGivenTime) {
  // fd 9 holds the lock until exec 9>&- closes it. With -w 0 the add fails at once with status 1,
  // adding no rule, while ShowNATrule still prints the empty table.
  RunResult r = Sandbox({}, R"sh(nat=NetworkService.firewall.nat
exec 9>/etc/config/nm_nat.conf.lock
flock 9
svcsh -w 0 $nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1; echo "held $?"
iptables -t nat -S POSTROUTING | grep -c MASQUERADE
svcsh -w 0 $nat.ShowNATrule
exec 9>&-
svcsh -w 0 $nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1; echo "released $?"
iptables -t nat -S POSTROUTING | grep -c MASQUERADE
)sh");
  EXPECT_EQ(r.out,
            "held 1\n"
            "0\n"
            R"({"data":{}})"
            "\n"
            "released 0\n"
            "1\n");
  EXPECT_NE(r.err.find("svcsh: /etc/config/nm_nat.conf is busy or cannot be locked: "),
            std::string::npos)
      << r.err;
}

TEST_F(NasSandbox, SvcshRefusesUnknownOperationsAndBadArguments) {
  // Every malformed call must exit 2. The final count shows that none of the refused adds reached
  // the firewall.
  const std::vector<std::string> calls = {
      "svcsh -w 60 NetworkService.firewall.nat.Flush",
      "svcsh -w 60",
      "svcsh -w soon NetworkService.firewall.nat.ShowNATrule",
      "svcsh -w 60 NetworkService.firewall.nat.ShowNATrule ip=1.2.3.4",
      "svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 netmask=33 incomingif=br1",
      "svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3 netmask=24 incomingif=br1",
      "svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 netmask=24",
      "svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 ip=10.0.3.2 netmask=24 "
      "incomingif=br1",
      "svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1 "
      "colour=red",
      "svcsh -w 60 NetworkService.external_dev.add_dns_service ip=nowhere",
  };
  std::string script;
  for (const auto& c : calls) script += c + " 2>/dev/null; echo $?\n";
  script += "iptables -t nat -S POSTROUTING | grep -c MASQUERADE\n";
  RunResult r = Sandbox({}, script);
  std::string expected;
  for (size_t i = 0; i < calls.size(); ++i) expected += "2\n";
  EXPECT_EQ(r.out, expected + "0\n");
}

// The && chain gives status 0 only if every call succeeded, including deleting an address never
// added. Repeated adds for one address count up requests, and a delete removes that address's
// section.
TEST_F(NasSandbox, SvcshRecordsTheDnsServicePerAddress) {
  RunResult r = Sandbox({}, R"sh(dns=NetworkService.external_dev
svcsh -w 60 $dns.add_dns_service ip=10.0.3.1 && svcsh -w 60 $dns.add_dns_service ip=10.0.3.1 &&
svcsh -w 60 $dns.add_dns_service ip=10.0.4.1 && svcsh -w 60 $dns.del_dns_service ip=10.0.4.1 &&
svcsh -w 60 $dns.del_dns_service ip=10.0.9.9 && cat /etc/config/nm_dns.conf)sh");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[10.0.3.1]\nservice = dns\nrequests = 2\n");
}

TEST_F(NasSandbox, IniqueryReadsSectionsKeysAndDefaults) {
  struct Case {
    std::string args, out;
    int status;
  };
  // A missing key or file prints the -d default if one is given and otherwise exits 1. A key with
  // an empty value prints an empty line. Options placed before SECTION and KEY, or a missing -f,
  // give 2.
  const std::vector<Case> cases = {
      {R"(Network "IP Security" -f /etc/config/Halcyon.conf -d 3)", "1\n", 0},
      {R"(-odd key -f /etc/config/odd.conf)", "v\n", 0},  // SECTION and KEY go by position
      {R"(-f /etc/config/Halcyon.conf Network "IP Security")", "", 2},
      {R"(Network "No Such Key" -f /etc/config/Halcyon.conf -d 3)", "3\n", 0},
      {R"(Network "No Such Key" -f /etc/config/Halcyon.conf)", "", 1},
      {R"(eth2 bonding_name -f /etc/config/nm.conf)", "bond0\n", 0},
      {R"(eth0 bonding_name -f /etc/config/nm.conf)", "\n", 0},
      {R"(br1 ifname -f /etc/config/nm_dhcpd.conf)", "", 1},
      {R"(Global firewall_status -f /etc/config/Missing.conf -d 0)", "0\n", 0},
      {R"(Global firewall_status -f /etc/config/Missing.conf)", "", 1},
      {R"(Global firewall_status)", "", 2},
  };
  std::string script = "printf '[-odd]\\nkey = v\\n' > /etc/config/odd.conf\n", expected;
  for (const auto& c : cases) {
    script += "/sbin/iniquery " + c.args + " 2>/dev/null; echo \"status $?\"\n";
    expected += c.out + "status " + std::to_string(c.status) + "\n";
  }
  EXPECT_EQ(Sandbox({}, script).out, expected);
}

TEST_F(NasSandbox, InitScriptsAcceptTheirVerbsOnly) {
  // Each script accepts only its own verbs. pktwall accepts no argument.
  RunResult r =
      Sandbox({}, R"sh(for call in "network.sh restart" "thttpd.sh reload" "stunnel.sh reload" \
    "Webvane.sh reload_apache" "network.sh reload_apache" "thttpd.sh"; do
  /etc/init.d/$call 2>/dev/null; echo $?
done
/sbin/pktwall; echo $?; /sbin/pktwall now 2>/dev/null; echo $?)sh");
  EXPECT_EQ(r.out, "0\n0\n0\n0\n1\n1\n0\n1\n");
}

TEST_F(NasSandbox, JournalRecordsEveryHostCallInOrder) {
  // The loop waits up to about three seconds for Aegix to record the reload, so its journal line
  // is written before cat. Tabs and backslashes in arguments are journaled as \t and \\, keeping
  // one line per call.
  RunResult r = Sandbox(
      {}, R"sh(/sbin/iniquery Network "IP Security" -f /etc/config/Halcyon.conf -d 3 >/dev/null
/etc/init.d/network.sh restart
/sbin/pktwall
kill -HUP "$(pidof Aegix)"
for i in $(seq 300); do [ "$(cat /var/run/Aegix.reloads 2>/dev/null)" = 1 ] && break; sleep 0.01; done
/etc/init.d/Webvane.sh reload_apache
svcsh -w 60 NetworkService.firewall.nat.ShowNATrule >/dev/null
ps >/dev/null
/sbin/iniquery 'tab	here' 'back\slash' -f /dev/null 2>/dev/null
cat /var/log/hostsim/journal)sh");
  EXPECT_EQ(r.out,
            "iniquery\tNetwork\tIP Security\t-f\t/etc/config/Halcyon.conf\t-d\t3\n"
            "network.sh\trestart\n"
            "pktwall\n"
            "Aegix\treload\t3\n"
            "Webvane.sh\treload_apache\n"
            "svcsh\t-w\t60\tNetworkService.firewall.nat.ShowNATrule\n"
            "ps\n"
            "iniquery\ttab\\there\tback\\\\slash\t-f\t/dev/null\n");
}

TEST_F(NasSandbox, PsListsEveryProcessWithItsWholeCommandLine) {
  // The [d] bracket keeps grep from matching its own command line. awk blanks the PID and VSZ
  // columns, which vary between runs, and the last count shows br78 matches nothing.
  RunResult r = Sandbox({}, R"sh(n=br7
bash -c 'exec -a "dnsmasq --interface=$1 --pid-file=/var/run/dhcpd_$1.pid" sleep 30' - $n &
for i in $(seq 300); do ps | grep -q "[d]hcpd_$n" && break; sleep 0.01; done
ps | head -1
ps | grep "[d]hcpd_$n" | awk '$1 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+m?$/ { $1 = ""; $3 = ""; print }'
ps | grep -c "[d]hcpd_${n}8")sh");
  EXPECT_EQ(r.out,
            "  PID USER        VSZ STAT COMMAND\n"
            " root  S dnsmasq --interface=br7 --pid-file=/var/run/dhcpd_br7.pid 30\n"
            "0\n");
}

TEST_F(NasSandbox, CommandsObeyTheirFailureSwitches) {
  // Switch files are named after the command, or the command plus its first argument, and touch
  // only that call. silent suppresses output with status 0; print= replaces output; exit=N with
  // times=M counts down in place and is removed when used up; an empty switch gives 1; --fail
  // installs a switch before the script starts. A failed add leaves no rule behind.
  RunResult r = Sandbox({"--fail", "stunnel.sh=exit=5"}, R"sh(cd /etc/hostsim/fail
report() { echo "$1 $?"; }
echo exit=3 > iniquery.Network
/sbin/iniquery Network "IP Security" -f /etc/config/Halcyon.conf -d 3; report "switched section:"
/sbin/iniquery Global firewall_status -f /etc/config/Wallgate.conf; report "other section:"
rm iniquery.Network; echo silent > iniquery
/sbin/iniquery Network "IP Security" -f /etc/config/Halcyon.conf -d 3; report "silent:"
rm iniquery
echo 'print={"data": {' > svcsh.NetworkService.firewall.nat.ShowNATrule
svcsh -w 60 NetworkService.firewall.nat.ShowNATrule; report "printed:"
echo exit=1 > svcsh.NetworkService.firewall.nat.AddNATrule
svcsh -w 60 NetworkService.firewall.nat.AddNATrule ip=10.0.3.1 netmask=24 incomingif=br1 2>/dev/null; report "add:"
echo "rules: $(iptables -t nat -S POSTROUTING | grep -c MASQUERADE)"
echo exit=1 > network.sh.restart
/etc/init.d/network.sh restart 2>/dev/null; report "restart:"
/etc/init.d/network.sh reload; report "reload:"
echo 'exit=4 times=2' > pktwall
/sbin/pktwall 2>/dev/null; report "first:"
cat pktwall
/sbin/pktwall 2>/dev/null; report "second:"
/sbin/pktwall; report "third:"
test -e pktwall || echo "used up"
echo silent > ps
echo "ps lines: $(ps | wc -l)"
: > thttpd.sh
/etc/init.d/thttpd.sh reload 2>/dev/null; report "empty switch:"
/etc/init.d/stunnel.sh reload 2>/dev/null; report "from --fail:"
)sh");
  EXPECT_EQ(r.out,
            "switched section: 3\n"
            "0\nother section: 0\n"
            "silent: 0\n"
            "{\"data\": {\nprinted: 0\n"
            "add: 1\n"
            "rules: 0\n"
            "restart: 1\n"
            "reload: 0\n"
            "first: 4\n"
            "exit=4 times=1\n"
            "second: 4\n"
            "third: 0\n"
            "used up\n"
            "ps lines: 0\n"
            "empty switch: 1\n"
            "from --fail: 5\n");
}

TEST_F(NasSandbox, TheLibraryCanBeMissingOrLackAnEntryPoint) {
  // --no-lib must make load fail with status 3 and the loader's message.
  const std::string drive = LINKCFG_DRIVE;
  RunResult missing = Sandbox({"--no-lib"}, drive + " symbols");
  EXPECT_EQ(missing.status, 3);
  EXPECT_NE(missing.err.find("liblinkcfg.so: cannot open shared object file"), std::string::npos)
      << missing.err;

  // The names must stay in the driver's entry_names order, since the whole output is compared.
  auto exported = [](const std::string& lacking) {
    std::string out;
    for (const char* e :
         {"New_bridge_config_wrapper", "AUTO_Get_bridge_config_wrapper",
          "Set_bridge_config_by_ifname_wrapper", "Setup_by_config", "Del_bridge_config",
          "Get_dhcpserver_conf", "Add_dhcpserver", "Edit_dhcpserver", "Get_ethernet_config_wrapper",
          "Get_bonding_config_wrapper", "Get_iface_status", "Get_interface_count"})
      out += std::string(e) + (lacking == e ? " no\n" : " yes\n");
    return out;
  };
  EXPECT_EQ(Sandbox({}, drive + " symbols").out, exported(""));
  EXPECT_EQ(Sandbox({"--lib-lacks", "Setup_by_config"}, drive + " symbols").out,
            exported("Setup_by_config"));
  // Replacing the library through a symlink with a variant lacking one entry point shows that the
  // driver loads whatever liblinkcfg.so the loader finds.
  RunResult swapped = Sandbox(
      {},
      "ln -sf linkcfg-lacks/liblinkcfg-lacks-Get_iface_status.so /usr/local/lib/liblinkcfg.so && " +
          drive + " symbols");
  EXPECT_EQ(swapped.out, exported("Get_iface_status"));
}

}  // namespace
