/* svcsh [-w SECONDS] OPERATION [key=value]...: the host's service shell.
 * The NAT operations keep one section per incoming interface in /etc/config/nm_nat.conf and apply
 * it as iptables masquerade rules; ShowNATrule prints the table as {"data":{IF:{...}}}.
 * The DNS operations record one section per served address in /etc/config/nm_dns.conf.
 * Each operation that changes a table holds the table's lock (hs_lock) from reading it to writing
 * it, and -w SECONDS bounds the wait for that lock.
 * Unknown operations or arguments fail with status 2; refused requests with status 1. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostsim/hs.h"
#include "tools.h"

#define NAT_CONF "/etc/config/nm_nat.conf"
#define DNS_CONF "/etc/config/nm_dns.conf"

/* -w SECONDS: how long an operation waits for the lock of its table (for ever without -w). */
static int lock_wait = -1;

/* Locks a table for one read-modify-write; on failure says why and returns -1. */
static int lock_table(const char* path) {
  /* hs_lock prints errno's reason; after a bounded -w wait that reason is EWOULDBLOCK. */
  int fd = hs_lock(path, lock_wait);
  if (fd < 0) fprintf(stderr, "svcsh: %s is busy or cannot be locked: %s\n", path, strerror(errno));
  return fd;
}

/* Locks a table and loads it: the lock's descriptor for hs_unlock, or -1 with nothing held. */
static int load_locked(const char* path, hs_ini* table) {
  int lock = lock_table(path);
  if (lock < 0) return -1;
  /* Only -1 (an unreadable file) fails; a missing table loads empty and returns 1, so the first
     rule creates the file. The lock is released here because the caller gets nothing to unlock. */
  if (hs_ini_load(path, table) < 0) {
    hs_unlock(lock);
    return -1;
  }
  return lock;
}

/* Each field points into argv just past the '=', or is NULL when the key was not given. */
struct args {
  const char *ip, *netmask, *incomingif, *outgoingif, *isvpn;
};

/* Status 2 marks a malformed request, unlike status 1 for a refused one. */
static int usage(const char* why) {
  fprintf(stderr, "svcsh: %s\n", why);
  return 2;
}

/* Accepts only the keys the operation takes; every one of them at most once. */
static int parse_args(int argc, char** argv, int nat, struct args* a) {
  memset(a, 0, sizeof *a);
  for (int i = 0; i < argc; i++) {
    char* eq = strchr(argv[i], '=');
    if (!eq) return -1;
    const char** slot = NULL;
    /* k is the key's length, so a key is matched whole: "ipx=1" matches no key and is rejected. */
    size_t k = (size_t)(eq - argv[i]);
    /* ip is taken by every operation; the other keys only by the NAT operations, so netmask= given
       to a DNS operation is an unknown argument. */
    if (k == 2 && !strncmp(argv[i], "ip", k))
      slot = &a->ip;
    else if (nat && k == 7 && !strncmp(argv[i], "netmask", k))
      slot = &a->netmask;
    else if (nat && k == 10 && !strncmp(argv[i], "incomingif", k))
      slot = &a->incomingif;
    else if (nat && k == 10 && !strncmp(argv[i], "outgoingif", k))
      slot = &a->outgoingif;
    else if (nat && k == 5 && !strncmp(argv[i], "isvpn", k))
      slot = &a->isvpn;
    if (!slot || *slot) return -1;
    *slot = eq + 1;
  }
  return 0;
}

/* The rule's source network, as iptables writes it: 10.0.3.1 and 24 give 10.0.3.0/24. */
static int network_of(const char* ip, int bits, char* out, size_t size) {
  struct in_addr a;
  if (inet_pton(AF_INET, ip, &a) != 1 || bits < 0 || bits > 32) return -1;
  /* bits 24 gives a low 32-bit mask of 0xffffff00; 0 is handled apart because shifting by 32 is
     undefined in C. */
  unsigned long mask = bits ? 0xffffffffUL << (32 - bits) : 0;
  a.s_addr = htonl((uint32_t)(ntohl(a.s_addr) & mask));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  snprintf(out, size, "%s/%d", text, bits);
  return 0;
}

static int parse_bits(const char* s) {
  /* Accepts one or two digits up to 32: "24" gives 24, while "33", "033", "" and "-1" give -1. */
  if (!s || !*s || strspn(s, "0123456789") != strlen(s) || strlen(s) > 2) return -1;
  int bits = atoi(s);
  return bits <= 32 ? bits : -1;
}

static int iptables(const char* op, const char* source, const char* in, const char* out) {
  /* Builds "iptables -t nat OP POSTROUTING -s SOURCE ... -j MASQUERADE"; at most 13 entries,
     within 16. */
  const char* argv[16] = {"iptables", "-t", "nat", op, "POSTROUTING", "-s", source};
  int n = 7;
  /* With outgoing "all" the rule covers packets leaving by any interface but the incoming one: "!
     -o eth1". */
  if (strcmp(out, "all") == 0) {
    argv[n++] = "!";
    argv[n++] = "-o";
    argv[n++] = in;
  } else {
    argv[n++] = "-o";
    argv[n++] = out;
  }
  argv[n++] = "-j";
  argv[n++] = "MASQUERADE";
  argv[n] = NULL;
  hs_buf err = {0};
  int rc = hs_run(argv, NULL, &err);
  if (rc != 0)
    fprintf(stderr, "svcsh: iptables %s failed: %s", op, err.p ? err.p : "(no message)\n");
  hs_buf_free(&err);
  return rc;
}

static int nat_add(struct args* a) {
  int bits = parse_bits(a->netmask);
  /* outgoingif defaults to "all" and isvpn to "0"; both defaults are stored in the table. */
  const char* out = a->outgoingif ? a->outgoingif : "all";
  const char* vpn = a->isvpn ? a->isvpn : "0";
  char source[40];
  if (!a->ip || !a->incomingif || bits < 0 || network_of(a->ip, bits, source, sizeof source) != 0 ||
      !hs_valid_ifname(a->incomingif) || (strcmp(out, "all") && !hs_valid_ifname(out)) ||
      (strcmp(vpn, "0") && strcmp(vpn, "1")))
    return usage(
        "AddNATrule needs ip=A.B.C.D netmask=BITS incomingif=IF [outgoingif=all|IF] [isvpn=0|1]");
  hs_ini nat;
  int lock = load_locked(NAT_CONF, &nat);
  if (lock < 0) return 1;
  int rc = 0;
  /* The table keeps one rule per incoming interface, keyed by its name. */
  if (hs_ini_find(&nat, a->incomingif)) {
    fprintf(stderr, "svcsh: a NAT rule for %s exists already\n", a->incomingif);
    rc = 1;
  } else if (iptables("-A", source, a->incomingif, out) != 0) {
    rc = 1;
  } else {
    hs_section* s = hs_ini_add_section(&nat, a->incomingif);
    char cidr[40];
    snprintf(cidr, sizeof cidr, "%s/%d", a->ip, bits);
    hs_ini_set(s, "source_IP", cidr);
    hs_ini_set(s, "incoming_if", a->incomingif);
    hs_ini_set(s, "outgoing_if", out);
    hs_ini_set(s, "is_vpn", vpn);
    if (hs_ini_save(NAT_CONF, &nat) != 0) rc = 1;
  }
  hs_unlock(lock);
  hs_ini_free(&nat);
  return rc;
}

static int nat_del(struct args* a) {
  int bits = parse_bits(a->netmask);
  char source[40], stored[40];
  if (!a->ip || !a->incomingif || bits < 0 || network_of(a->ip, bits, source, sizeof source) != 0)
    return usage("DelNATrule needs ip=A.B.C.D netmask=BITS incomingif=IF");
  hs_ini nat;
  int lock = load_locked(NAT_CONF, &nat);
  if (lock < 0) return 1;
  const char* cidr = hs_ini_get(&nat, a->incomingif, "source_IP");
  const char* out = hs_ini_get(&nat, a->incomingif, "outgoing_if");
  char ip[32] = "";
  int stored_bits = -1;
  if (cidr && sscanf(cidr, "%31[0-9.]/%d", ip, &stored_bits) == 2)
    network_of(ip, stored_bits, stored, sizeof stored);
  else
    stored[0] = 0;
  int rc = 0;
  if (!cidr || strcmp(stored, source) != 0) {
    fprintf(stderr, "svcsh: no NAT rule for %s from %s\n", a->incomingif, source);
    rc = 1;
  } else {
    /* The rule is deleted with the same outgoing setting it was added with; a failed delete still
       drops the section, so the table stays in line with the firewall. */
    if (iptables("-D", source, a->incomingif, out ? out : "all") != 0)
      fprintf(stderr, "svcsh: the firewall had lost the rule; it is dropped from the table\n");
    hs_ini_del_section(&nat, a->incomingif);
    if (hs_ini_save(NAT_CONF, &nat) != 0) rc = 1;
  }
  hs_unlock(lock);
  hs_ini_free(&nat);
  return rc;
}

static int nat_show(void) {
  hs_ini nat;
  if (hs_ini_load(NAT_CONF, &nat) < 0) return 1;
  hs_buf out = {0};
  hs_buf_adds(&out, "{\"data\":{");
  for (size_t i = 0; i < nat.n; i++) {
    hs_section* s = &nat.sec[i];
    if (i) hs_buf_adds(&out, ",");
    hs_json_write_str(&out, s->name, strlen(s->name));
    hs_buf_adds(&out, ":{");
    for (size_t k = 0; k < s->n; k++) {
      if (k) hs_buf_adds(&out, ",");
      hs_json_write_str(&out, s->kv[k].key, strlen(s->kv[k].key));
      hs_buf_adds(&out, ":");
      hs_json_write_str(&out, s->kv[k].value, strlen(s->kv[k].value));
    }
    hs_buf_adds(&out, "}");
  }
  hs_buf_adds(&out, "}}\n");
  fputs(out.p, stdout);
  hs_buf_free(&out);
  hs_ini_free(&nat);
  return 0;
}

static int dns(struct args* a, int add) {
  if (!a->ip || !hs_valid_ipv4(a->ip)) return usage("the DNS operations need ip=A.B.C.D");
  hs_ini conf;
  int lock = load_locked(DNS_CONF, &conf);
  if (lock < 0) return 1;
  if (add) {
    /* Adding returns an existing section, so a repeated request for one address increments its
       counter: the second add_dns_service for it leaves requests = 2. */
    hs_section* s = hs_ini_add_section(&conf, a->ip);
    const char* before = hs_ini_get(&conf, a->ip, "requests");
    char n[16];
    snprintf(n, sizeof n, "%d", before ? atoi(before) + 1 : 1);
    hs_ini_set(s, "service", "dns");
    hs_ini_set(s, "requests", n);
  } else {
    /* Deleting an address that has no section still saves the table unchanged and succeeds. */
    hs_ini_del_section(&conf, a->ip);
  }
  int rc = hs_ini_save(DNS_CONF, &conf) == 0 ? 0 : 1;
  hs_unlock(lock);
  hs_ini_free(&conf);
  return rc;
}

int svcsh_main(int argc, char** argv) {
  int i = 1;
  /* -w is recognised only as the first argument; elsewhere it is an unknown argument. */
  if (i + 1 < argc && !strcmp(argv[i], "-w")) {
    if (strspn(argv[i + 1], "0123456789") != strlen(argv[i + 1]) || !argv[i + 1][0])
      return usage("-w takes a number of seconds");
    /* More than six digits are capped at 999999 seconds, so atoi cannot overflow. */
    lock_wait = strlen(argv[i + 1]) > 6 ? 999999 : atoi(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return usage("usage: svcsh [-w SECONDS] OPERATION [key=value]...");
  const char* op = argv[i++];
  struct args a;
  /* The 28-character prefix "NetworkService.firewall.nat." decides which keys parse_args accepts. */
  int nat = strncmp(op, "NetworkService.firewall.nat.", 28) == 0;
  if (parse_args(argc - i, argv + i, nat, &a) != 0) return usage("unknown or repeated argument");
  if (!strcmp(op, "NetworkService.firewall.nat.AddNATrule")) return nat_add(&a);
  if (!strcmp(op, "NetworkService.firewall.nat.DelNATrule")) return nat_del(&a);
  if (!strcmp(op, "NetworkService.firewall.nat.ShowNATrule"))
    return i == argc ? nat_show() : usage("ShowNATrule takes no arguments");
  if (!strcmp(op, "NetworkService.external_dev.add_dns_service")) return dns(&a, 1);
  if (!strcmp(op, "NetworkService.external_dev.del_dns_service")) return dns(&a, 0);
  fprintf(stderr, "svcsh: unknown operation %s\n", op);
  return 2;
}
