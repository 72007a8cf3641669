/* Loads liblinkcfg.so as the host's programs do and drives each of its twelve entry points
 * against the sandbox's real interfaces, bridges and DHCP daemons. Run inside nas-sandbox.
 *   linkcfg_drive           the whole walk; prints every failed check, status 1 if any
 *   linkcfg_drive symbols   loads the library and prints "name yes|no" per entry point
 * A library that does not load gives status 3 and the loader's message. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostapi/liblinkcfg.h"

/* One string per entry point named by LINKCFG_ENTRY_POINTS, in the header's order; only the
   symbols mode uses it, and its output order is the order the sandbox test compares against. */
static const char* const entry_names[] = {
#define NAME(name) #name,
    LINKCFG_ENTRY_POINTS(NAME)
#undef NAME
};

/* One typed pointer per entry point, filled by RESOLVE in main before any walk step runs; every
   step calls the library only through these. add_dhcpd and edit_dhcpd share the Add_dhcpserver_fn
   type, so Edit_dhcpserver is called with that signature. */
static struct {
  New_bridge_config_wrapper_fn* new_bridge;
  AUTO_Get_bridge_config_wrapper_fn* get_bridge;
  Set_bridge_config_by_ifname_wrapper_fn* set_bridge;
  Setup_by_config_fn* setup;
  Del_bridge_config_fn* del_bridge;
  Get_dhcpserver_conf_fn* get_dhcpd;
  Add_dhcpserver_fn *add_dhcpd, *edit_dhcpd;
  Get_ethernet_config_wrapper_fn* get_eth;
  Get_bonding_config_wrapper_fn* get_bond;
  Get_iface_status_fn* get_status;
  Get_interface_count_fn* count;
} lib;

/* Number of failed checks so far; main turns any nonzero count into status 1. */
static int failures;

/* Records and prints only on failure and never stops the walk, so later steps still run, possibly
   on state an earlier failure left behind. fmt and its arguments follow printf rules. */
static void check(int ok, const char* fmt, ...) {
  if (ok) return;
  failures++;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "FAILED: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
}

/* Runs a command without a shell; returns its status and its standard output in out. */
static int run(char* out, size_t size, const char* cmd, ...) {
  /* Up to 14 arguments after cmd are taken; the caller must end the list with NULL. Slot 15 stays
     NULL from the initializer, so argv is terminated even if more are passed. */
  const char* argv[16] = {cmd};
  va_list ap;
  va_start(ap, cmd);
  for (int i = 1; i < 15 && (argv[i] = va_arg(ap, const char*)) != NULL; i++) {
  }
  va_end(ap);
  int p[2];
  /* A failed pipe gives -1, the same value as a child that did not exit normally. */
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  /* In the child, standard output goes into the pipe and standard error to /dev/null, so a
     command's complaints never mix with the FAILED lines. The original pipe descriptors are closed
     so that only fd 1 holds the write end. */
  if (pid == 0) {
    dup2(p[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(p[0]);
    close(p[1]);
    execvp(cmd, (char* const*)argv);
    /* _exit skips flushing stdio buffers copied from the parent, which would otherwise print them
       twice; 127 is the shell's status for a command that cannot be run. */
    _exit(127);
  }
  /* Without closing the parent's write end, read would never see end of file and the loop would
     block. */
  close(p[1]);
  size_t len = 0;
  ssize_t n;
  char sink[4096];
  /* One byte of out is always kept for the terminator: reads fill out up to size-1 bytes, then
     further output is read into sink and dropped, so the child never blocks on a full pipe. With
     size 10 and a first read of 9 bytes, len becomes 9, later reads go to sink, and out[9] ends
     the text. */
  while ((n = read(p[0], len + 1 < size ? out + len : sink,
                   len + 1 < size ? size - len - 1 : sizeof sink)) > 0)
    if (len + 1 < size) len += (size_t)n;
  close(p[0]);
  out[len] = 0;
  int status;
  /* Waiting only after the pipe is drained; waiting first could deadlock on output larger than the
     pipe holds. */
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Counts lines containing needle, not occurrences. memmem is used because a line is not
   NUL-terminated at its own end. A last line without a newline still counts, and empty text gives
   0. */
static int count_lines_with(const char* text, const char* needle) {
  int n = 0;
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    if (memmem(line, len, needle, strlen(needle))) n++;
    /* Steps over the newline only when there was one, so an unterminated last line lands on the
       NUL and ends the loop. */
    line += len + (end != NULL);
  }
  return n;
}

/* Writes a failure switch named after an entry point, which the library under test reads;
   switches() shows the words it obeys. If the file cannot be opened, this counts as a failed check
   and nothing is written. */
static void write_switch(const char* name, const char* words) {
  char path[256];
  snprintf(path, sizeof path, "/etc/hostsim/fail/%s", name);
  FILE* fp = fopen(path, "w");
  if (!fp) {
    check(0, "cannot write %s", path);
    return;
  }
  fprintf(fp, "%s\n", words);
  fclose(fp);
}

/* Opened by bare name through the loader's search, so whichever liblinkcfg.so the environment
   provides is loaded. Status 3 and the loader's message are what the sandbox test expects for a
   missing library. */
static int load(void** handle) {
  *handle = dlopen("liblinkcfg.so", RTLD_LAZY);
  if (!*handle) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  return 0;
}

static void ports(void) {
  char buf[4096], out[8192];
  check(lib.count(1) == 4, "Get_interface_count(1) gives the four Ethernet ports");
  /* if_nametoindex gives 0 for an unknown name, so a missing port shows up as a failed call rather
     than a crash. */
  int eth0 = (int)if_nametoindex("eth0"), eth2 = (int)if_nametoindex("eth2"),
      bond0 = (int)if_nametoindex("bond0");
  memset(buf, 0, sizeof buf);
  check(lib.get_eth(eth0, buf, sizeof buf) == 0 && strstr(buf, "\"ip4_type\":\"DHCP\"") &&
            strstr(buf, "\"mtu\":1500"),
        "eth0's configuration: %s", buf);
  memset(buf, 0, sizeof buf);
  check(lib.get_eth(eth2, buf, sizeof buf) == 0 && strstr(buf, "\"bonding_name\":\"bond0\""),
        "eth2 is in bond0: %s", buf);
  memset(buf, 0, sizeof buf);
  check(
      lib.get_bond(bond0, buf, sizeof buf) == 0 && strstr(buf, "\"bonding_mode\":\"balance-alb\""),
      "bond0: %s", buf);
  memset(buf, 0, sizeof buf);
  /* buf was zeroed just before, so any write by the failing call would show in buf[0]. */
  check(lib.get_eth(bond0, buf, sizeof buf) != 0 && buf[0] == 0, "bond0 is no Ethernet port");
  /* buf is not cleared again here; the empty-buffer test relies on the previous call having left
     it empty. */
  check(lib.get_bond(-1, buf, sizeof buf) != 0 && buf[0] == 0,
        "a negative index fails with an empty buffer");
  memset(buf, 0, sizeof buf);
  check(lib.get_status(eth0, buf, sizeof buf) == 0 &&
            strstr(buf, "\"IPv4\":[{\"ip\":\"192.168.10.23\",\"netmask\":\"255.255.255.0\"}]") &&
            strstr(buf, "\"default_gateway\":\"192.168.10.1\""),
        "eth0 has its DHCP address: %s", buf);
  memset(buf, 0, sizeof buf);
  check(lib.get_status(bond0, buf, sizeof buf) == 0 && strstr(buf, "\"IPv4\":[]"),
        "bond0 has no address yet: %s", buf);
  /* Dropping eth0's address must turn its status into an empty IPv4 list. */
  run(out, sizeof out, "ip", "addr", "flush", "dev", "eth0", NULL);
  memset(buf, 0, sizeof buf);
  check(lib.get_status(eth0, buf, sizeof buf) == 0 && strstr(buf, "\"IPv4\":[]"),
        "eth0 without its lease: %s", buf);
}

static const char* bridge_json =
    "{\"ifname\":\"br1\",\"display_name\":\"Container Network "
    "(br1)\",\"ip4_type\":\"STATIC\",\"ip\":\"10.0.3.1\","
    "\"subnet_mask\":\"255.255.255.0\",\"default_gateway\":\"10.0.3.254\",\"ip6_type\":"
    "\"DISABLED\","
    "\"iptables_forward\":\"1\",\"mtu\":1500,\"stp\":false,\"vlan\":{\"id\":0,\"tags\":[\"a\",1]},"
    "\"ports\":[],\"note\":\"\\u003cx\\u003e \\\"q\\\"\\n\",\"weight\":1e-7,\"owner\":null}";

/* Only dhcp_status varies. The text lives in one static buffer that each call overwrites, so each
   result must be used before the next call. */
static const char* dhcp_json(const char* status) {
  static char text[512];
  snprintf(
      text, sizeof text,
      "{\"ifname\":\"br1\",\"dhcp_ip_range_s\":\"10.0.3.2\",\"dhcp_ip_range_e\":\"10.0.3.254\","
      "\"dhcp_mask\":\"255.255.255.0\",\"dhcp_status\":\"%s\",\"max_lease_time\":\"43200\","
      "\"DNS_primary\":\"10.0.3.1\",\"DNS_secondary\":\"\",\"option_routers\":\"10.0.3.1\"}",
      status);
  return text;
}

/* Counts ps lines that mention dhcpd_br1, which the walk takes as the number of DHCP daemons
   serving br1. */
static int dhcpd_lines(void) {
  char out[16384];
  run(out, sizeof out, "ps", NULL);
  return count_lines_with(out, "dhcpd_br1");
}

/* Walks br1 through its whole life. Stored configuration changes nothing until Setup_by_config.
   After Del_bridge_config, a second setup tears down the kernel bridge and its daemon, and a third
   finds nothing left and returns -2. */
static void bridges(void) {
  char buf[4096], out[8192];
  memset(buf, 0, sizeof buf);
  check(lib.new_bridge("br1", buf, sizeof buf) == 0, "New_bridge_config_wrapper(br1)");
  /* A fresh template must contain each JSON kind, including a fractional number. */
  static const char* const kinds[] = {
      "\"ifname\":\"br1\"", "\"mtu\":1500", "false", "true", "null", "{\"", "[", "1.5"};
  for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
    check(strstr(buf, kinds[i]) != NULL, "a new bridge carries %s: %s", kinds[i], buf);
  /* The length argument is trusted over the terminator: one byte short fails with -22, the same
     code as broken JSON. */
  check(lib.set_bridge("br1", bridge_json, (int)strlen(bridge_json) - 1) == -22,
        "a wrong length is refused");
  check(lib.set_bridge("br1", "{\"ip\":", 6) == -22, "broken JSON is refused");
  check(lib.set_bridge("br1", bridge_json, (int)strlen(bridge_json)) == 0,
        "Set_bridge_config_by_ifname_wrapper");
  check(lib.setup("br1") == 0, "Setup_by_config(br1) creates it");
  run(out, sizeof out, "ip", "-o", "link", "show", "type", "bridge", NULL);
  check(strstr(out, ": br1:") != NULL, "br1 is a bridge: %s", out);
  run(out, sizeof out, "ip", "-o", "-4", "addr", "show", "dev", "br1", NULL);
  check(strstr(out, "inet 10.0.3.1/24") != NULL, "br1 has its address: %s", out);
  check(run(out, sizeof out, "brctl", "showmacs", "br1", NULL) == 0, "brctl showmacs br1 succeeds");
  int br1 = (int)if_nametoindex("br1");
  memset(buf, 0, sizeof buf);
  check(lib.get_bridge(br1, buf, sizeof buf) == 0, "AUTO_Get_bridge_config_wrapper(br1)");
  static const char* const kept[] = {"\"vlan\":{\"id\":0,\"tags\":[\"a\",1]}",
                                     "\"weight\":1e-7",
                                     "\"owner\":null",
                                     "\"stp\":false",
                                     "\"ports\":[]",
                                     "\"note\":\"<x> \\\"q\\\"\\n\"",
                                     "\"ip\":\"10.0.3.1\"",
                                     "\"display_name\":\"Container Network (br1)\""};
  for (size_t i = 0; i < sizeof kept / sizeof kept[0]; i++)
    check(strstr(buf, kept[i]) != NULL, "the stored bridge keeps %s: %s", kept[i], buf);

  /* Add starts one daemon. A second add for the same bridge is refused with -17. */
  check(lib.add_dhcpd(br1, dhcp_json("enable")) == 0, "Add_dhcpserver(br1)");
  check(dhcpd_lines() == 1, "one dnsmasq runs for br1 (%d)", dhcpd_lines());
  check(lib.add_dhcpd(br1, dhcp_json("enable")) == -17, "a second Add_dhcpserver is refused");
  memset(buf, 0, sizeof buf);
  check(lib.get_dhcpd(buf, sizeof buf) == 0 && strstr(buf, "{\"br1\":{\"ifname\":\"br1\"") &&
            strstr(buf, "\"dhcp_status\":\"enable\""),
        "Get_dhcpserver_conf: %s", buf);
  /* The && means the daemon count is read only after the edit itself returned 0. */
  check(lib.edit_dhcpd(br1, dhcp_json("disable")) == 0 && dhcpd_lines() == 0,
        "disabling stops dnsmasq");
  check(lib.edit_dhcpd(br1, dhcp_json("enable")) == 0 && dhcpd_lines() == 1,
        "enabling starts it again");
  /* The ifname in the JSON must name the bridge whose index is passed. */
  check(lib.edit_dhcpd(br1, "{\"ifname\":\"br9\",\"dhcp_status\":\"enable\"}") == -22,
        "an ifname of another bridge");

  check(lib.del_bridge(br1) == 0, "Del_bridge_config(br1)");
  memset(buf, 0, sizeof buf);
  check(lib.get_bridge(br1, buf, sizeof buf) != 0 && buf[0] == 0,
        "a deleted configuration is gone");
  /* Setup after deletion returns 0 and applies the absence, removing the bridge and its dnsmasq. */
  check(lib.setup("br1") == 0, "Setup_by_config(br1) after deletion");
  run(out, sizeof out, "ip", "-o", "link", "show", "type", "bridge", NULL);
  check(strstr(out, "br1") == NULL, "br1 was removed: %s", out);
  check(run(out, sizeof out, "brctl", "showmacs", "br1", NULL) != 0,
        "brctl showmacs br1 fails now");
  check(dhcpd_lines() == 0, "its dnsmasq went with it");
  check(lib.setup("br1") == -2, "nothing to set up for br1 any more");
}

/* Each part writes one switch, calls the entry point, then unlinks the switch so later calls and
   steps run unaffected. A switch with times= removes itself once used up. */
static void switches(void) {
  char buf[4096], out[8192];
  write_switch("Setup_by_config", "code=-4110");
  const char* br2 = "{\"ip4_type\":\"DISABLED\"}";
  check(lib.set_bridge("br2", br2, (int)strlen(br2)) == 0, "store br2");
  /* br2's configuration stays stored, but the failed setup must not create the bridge. */
  check(lib.setup("br2") == -4110, "Setup_by_config obeys code=-4110");
  run(out, sizeof out, "ip", "-o", "link", "show", "type", "bridge", NULL);
  check(strstr(out, "br2") == NULL, "a failed Setup_by_config changed nothing: %s", out);
  unlink("/etc/hostsim/fail/Setup_by_config");

  /* (i < 3) == (buf[0] == 0): calls 1 to 3 must leave the buffer empty and call 4 must fill it. */
  write_switch("Get_dhcpserver_conf", "code=-4110 empty times=3");
  int codes[4];
  for (int i = 0; i < 4; i++) {
    memset(buf, 0, sizeof buf);
    codes[i] = lib.get_dhcpd(buf, sizeof buf);
    check((i < 3) == (buf[0] == 0), "call %d: buffer %s", i + 1, buf[0] ? "filled" : "empty");
  }
  check(codes[0] == -4110 && codes[1] == -4110 && codes[2] == -4110 && codes[3] == 0,
        "-4110 three times, then success (%d %d %d %d)", codes[0], codes[1], codes[2], codes[3]);
  check(access("/etc/hostsim/fail/Get_dhcpserver_conf", F_OK) != 0,
        "the used-up switch is removed");

  write_switch("New_bridge_config_wrapper", "empty");
  memset(buf, 0, sizeof buf);
  check(lib.new_bridge("br3", buf, sizeof buf) == 0 && buf[0] == 0,
        "empty leaves the buffer empty, code 0");
  unlink("/etc/hostsim/fail/New_bridge_config_wrapper");

  /* print= output is passed through verbatim with code 0, even when it is not valid JSON. */
  write_switch("Get_ethernet_config_wrapper", "print={\"ip4_type\": [");
  memset(buf, 0, sizeof buf);
  check(lib.get_eth((int)if_nametoindex("eth1"), buf, sizeof buf) == 0 &&
            strcmp(buf, "{\"ip4_type\": [") == 0,
        "print= replaces the result: %s", buf);
  unlink("/etc/hostsim/fail/Get_ethernet_config_wrapper");

  /* On a buffer entry point, code= changes only the return value; the buffer still holds eth1's
     real status. */
  write_switch("Get_iface_status", "code=5");
  memset(buf, 0, sizeof buf);
  check(lib.get_status((int)if_nametoindex("eth1"), buf, sizeof buf) == 5 &&
            strstr(buf, "172.17.1.5"),
        "code=5 on a buffer entry point still fills it: %s", buf);
  unlink("/etc/hostsim/fail/Get_iface_status");
}

/* A bridge over a DHCP port takes the port in, and the port's address moves to the bridge. */
static void physical(void) {
  char out[8192];
  /* Restores the address that ports() flushed, so the move to br0 can be seen. */
  run(out, sizeof out, "ip", "addr", "replace", "192.168.10.23/24", "dev", "eth0", NULL);
  const char* br0 =
      "{\"ip4_type\":\"DHCP\",\"ip\":\"192.168.10.23\",\"subnet_mask\":\"255.255.255.0\","
      "\"physical_nic\":\"eth0\",\"number_of_physical_nic\":1,\"domain_name_server_1\":null}";
  check(lib.set_bridge("br0", br0, (int)strlen(br0)) == 0 && lib.setup("br0") == 0,
        "set up br0 over eth0");
  run(out, sizeof out, "ip", "-o", "link", "show", "master", "br0", NULL);
  check(strstr(out, ": eth0:") != NULL, "eth0 is a port of br0: %s", out);
  run(out, sizeof out, "ip", "-o", "-4", "addr", "show", NULL);
  /* The match relies on ip -o's spacing between the interface name and the address family. */
  check(strstr(out, "br0    inet 192.168.10.23/24") && !strstr(out, "eth0    inet"),
        "the lease moved to br0: %s", out);
}

/* A client on the bridge gets its lease, router and DNS server from the bridge's daemon. */
static void lease(void) {
  char out[8192];
  const char* br5 =
      "{\"ip4_type\":\"STATIC\",\"ip\":\"10.0.5.1\",\"subnet_mask\":\"255.255.255.0\"}";
  check(lib.set_bridge("br5", br5, (int)strlen(br5)) == 0 && lib.setup("br5") == 0, "set up br5");
  check(lib.add_dhcpd(
            (int)if_nametoindex("br5"),
            "{\"ifname\":\"br5\",\"dhcp_ip_range_s\":\"10.0.5.100\",\"dhcp_ip_range_e\":\"10.0.5."
            "100\","
            "\"dhcp_mask\":\"255.255.255.0\",\"dhcp_status\":\"enable\",\"max_lease_time\":\"600\","
            "\"DNS_primary\":\"10.0.5.1\",\"DNS_secondary\":\"9.9.9.9\",\"option_routers\":\"10.0."
            "5.1\"}") == 0,
        "Add_dhcpserver(br5)");
  /* Writes a udhcpc hook that prints a bound line, puts one veth end in a client namespace and the
     other on br5, then runs udhcpc with -q (quit after a lease), -n (fail without one) and -t 10
     -T 1 (up to ten tries, one second apart). */
  run(out, sizeof out, "sh", "-c",
      "printf '#!/bin/sh\\n[ \"$1\" = bound ] && echo \"bound $ip $subnet $router $dns "
      "$lease\"\\nexit 0\\n' "
      "> /run/lease.sh && chmod +x /run/lease.sh && ip netns add client && "
      "ip link add veth0 type veth peer name veth1 && ip link set veth1 netns client && "
      "ip link set veth0 master br5 up && ip netns exec client ip link set veth1 up && "
      "ip netns exec client busybox udhcpc -i veth1 -n -q -t 10 -T 1 -s /run/lease.sh",
      NULL);
  /* $dns expands to both servers separated by a space, and 600 is the lease time set in
     max_lease_time. */
  check(strstr(out, "bound 10.0.5.100 255.255.255.0 10.0.5.1 10.0.5.1 9.9.9.9 600") != NULL,
        "the client's lease: %s", out);
}

/* Reads at most 65535 bytes; if the journal cannot be opened, the text is empty and the checks
   fail instead of crashing. Each search starts at the previous match, so the three calls from
   bridges() must appear in that order. Journal lines are tab-separated, name first. */
static void journal(void) {
  char text[65536];
  int fd = open("/var/log/hostsim/journal", O_RDONLY);
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  text[n > 0 ? n : 0] = 0;
  const char* a = strstr(text, "Setup_by_config\tbr1\n");
  const char* b = a ? strstr(a, "Add_dhcpserver\t") : NULL;
  const char* c = b ? strstr(b, "Del_bridge_config\t") : NULL;
  check(a && b && c, "the journal has the calls in order");
  check(strstr(text, "Get_interface_count\t1\n") != NULL,
        "Get_interface_count is journaled with its argument");
}

/* The symbols mode returns before any resolving, so it works on libraries that lack entry points.
   The walk order matters: ports() must precede physical(), and journal() comes last because it
   reads what all the steps called. */
int main(int argc, char** argv) {
  void* handle;
  int rc = load(&handle);
  if (rc) return rc;
  if (argc > 1 && strcmp(argv[1], "symbols") == 0) {
    for (size_t i = 0; i < sizeof entry_names / sizeof entry_names[0]; i++)
      printf("%s %s\n", entry_names[i], dlsym(handle, entry_names[i]) ? "yes" : "no");
    return 0;
  }
  /* Each slot by its entry point's name; memcpy since ISO C has no conversion from object to
   * function pointers. */
#define RESOLVE(slot, name)               \
  do {                                    \
    void* sym = dlsym(handle, #name);     \
    if (!sym) {                           \
      fprintf(stderr, "%s\n", dlerror()); \
      return 3;                           \
    }                                     \
    name##_fn* typed;                     \
    memcpy(&typed, &sym, sizeof typed);   \
    lib.slot = typed;                     \
  } while (0)
  /* The first missing symbol ends the run with status 3, so no step ever calls through an empty
     slot. */
  RESOLVE(new_bridge, New_bridge_config_wrapper);
  RESOLVE(get_bridge, AUTO_Get_bridge_config_wrapper);
  RESOLVE(set_bridge, Set_bridge_config_by_ifname_wrapper);
  RESOLVE(setup, Setup_by_config);
  RESOLVE(del_bridge, Del_bridge_config);
  RESOLVE(get_dhcpd, Get_dhcpserver_conf);
  RESOLVE(add_dhcpd, Add_dhcpserver);
  RESOLVE(edit_dhcpd, Edit_dhcpserver);
  RESOLVE(get_eth, Get_ethernet_config_wrapper);
  RESOLVE(get_bond, Get_bonding_config_wrapper);
  RESOLVE(get_status, Get_iface_status);
  RESOLVE(count, Get_interface_count);
#undef RESOLVE
  bridges();
  switches();
  ports();
  physical();
  lease();
  journal();
  dlclose(handle);
  /* Exit status is 1 when any check failed. */
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
