/* liblinkcfg.so, the stand-in for the NAS's network-configuration library.
 * Interfaces are configured in /etc/config/nm.conf (one section per interface) and DHCP servers
 * in /etc/config/nm_dhcpd.conf. Text members are INI keys; members of other kinds, and texts an
 * INI line cannot hold, stay in a "json" key of the section, so every member a caller stores comes
 * back. Results are zero-terminated JSON texts written into the caller's buffer; 0 is success and
 * failures are negative errno-like codes. Every call is journaled and obeys its failure switch.
 * Entry points that change a configuration file hold its lock (hs_lock) from reading it to
 * writing it, so concurrent callers in different processes lose none of each other's changes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "hs.h"
#define LINKCFG_DEFINES_ENTRY_POINTS
#include "hostapi/liblinkcfg.h"

#define EXPORT __attribute__((visibility("default")))
#define NM_CONF "/etc/config/nm.conf"
#define DHCPD_CONF "/etc/config/nm_dhcpd.conf"

enum {
  LC_OK = 0,
  LC_ENOENT = -2,  /* no stored configuration for it */
  LC_EIO = -5,     /* a system command failed */
  LC_EEXIST = -17, /* it exists already */
  LC_ENODEV = -19, /* no interface with that index or name */
  LC_EINVAL = -22, /* bad argument or JSON */
  LC_ENOSPC = -28, /* the result does not fit the buffer */
};

/* ---- shared steps ---- */

static int name_of(int index, char name[IF_NAMESIZE]) {
  if (index <= 0 || !if_indextoname((unsigned)index, name)) return -1;
  return 0;
}

static int starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

static int is_port(const char* name) {
  return starts_with(name, "eth") || starts_with(name, "bond");
}

static int is_bridge(const char* name) {
  char path[80];
  snprintf(path, sizeof path, "/sys/class/net/%s/bridge", name);
  struct stat st;
  return hs_valid_ifname(name) && stat(path, &st) == 0;
}

static int ini_safe_text(const char* s, size_t len) {
  if (strlen(s) != len || strpbrk(s, "\n\r")) return 0;
  return len == 0 || (s[0] != ' ' && s[0] != '\t' && s[len - 1] != ' ' && s[len - 1] != '\t');
}

static int ini_safe_key(const char* k) {
  return *k && strcmp(k, "json") != 0 && !strpbrk(k, "=[]#;") && ini_safe_text(k, strlen(k));
}

static hs_json* section_json(const hs_section* s) {
  hs_json* obj = NULL;
  for (size_t i = 0; i < s->n; i++) {
    if (strcmp(s->kv[i].key, "json") == 0) {
      hs_json_free(obj);
      obj = hs_json_parse(s->kv[i].value, strlen(s->kv[i].value));
      if (obj && obj->t != HS_JOBJ) {
        hs_json_free(obj);
        obj = NULL;
      }
    }
  }
  if (!obj) obj = hs_json_new(HS_JOBJ);
  for (size_t i = 0; i < s->n; i++)
    if (strcmp(s->kv[i].key, "json") != 0)
      hs_json_put(obj, s->kv[i].key, hs_json_new_str(s->kv[i].value));
  return obj;
}

/* Replaces the section by the object's members; takes the object. */
static void store_section(hs_ini* ini, const char* name, hs_json* obj) {
  hs_ini_del_section(ini, name);
  hs_section* s = hs_ini_add_section(ini, name);
  hs_json* rest = hs_json_new(HS_JOBJ);
  for (size_t i = 0; i < obj->n; i++) {
    hs_json* v = obj->items[i];
    if (v->t == HS_JSTR && ini_safe_key(obj->keys[i]) && ini_safe_text(v->s, v->slen)) {
      hs_ini_set(s, obj->keys[i], v->s);
    } else {
      hs_json_put(rest, obj->keys[i], v);
      obj->items[i] = NULL;
    }
  }
  if (rest->n) {
    hs_buf text = {0};
    hs_json_write(rest, &text);
    hs_ini_set(s, "json", text.p);
    hs_buf_free(&text);
  }
  hs_json_free(rest);
  hs_json_free(obj);
}

/* Writes the text and its terminating zero; nothing at all when it does not fit. */
static int fill(char* buf, int size, const hs_buf* text) {
  if (!buf || size <= 0) return LC_EINVAL;
  if (text->len + 1 > (size_t)size) return LC_ENOSPC;
  if (text->p)
    memcpy(buf, text->p, text->len + 1);
  else
    buf[0] = 0;
  return LC_OK;
}

/* Journals the call and reads its failure switch. */
static void enter(const char* entry, const char* operand, int argc, const char** argv, hs_fail* f) {
  hs_journal(entry, argc, argv);
  hs_fail_check(entry, operand, f);
}

/* The entry points that read one interface into the caller's buffer journal its index and the
 * buffer's size. */
static void enter_index_query(const char* entry, int index, int size, hs_fail* f) {
  char ix[16], sz[16];
  snprintf(ix, sizeof ix, "%d", index);
  snprintf(sz, sizeof sz, "%d", size);
  const char* args[] = {ix, sz};
  enter(entry, NULL, 2, args, f);
}

/* The entry points that take one number journal it. */
static void enter_number(const char* entry, int number, hs_fail* f) {
  char text[16];
  snprintf(text, sizeof text, "%d", number);
  const char* args[] = {text};
  enter(entry, NULL, 1, args, f);
}

static int leave(hs_fail* f, int rc) {
  if (f->active && f->has_code) rc = f->code;
  hs_fail_free(f);
  return rc;
}

/* A buffer entry point: rc and text come from its work; the switch may replace the text, empty the
 * buffer or change the code. */
static int leave_buffer(hs_fail* f, int rc, char* buf, int size, hs_buf* text) {
  if (f->active && f->print) {
    /* print=TEXT puts a text of the test's choice (broken JSON, a missing member) in its place. */
    text->len = 0;
    hs_buf_adds(text, f->print);
    rc = LC_OK;
  }
  if (rc == LC_OK && !(f->active && f->empty)) rc = fill(buf, size, text);
  hs_buf_free(text);
  return leave(f, rc);
}

static void json_of_section(const hs_section* s, hs_buf* out) {
  hs_json* obj = section_json(s);
  hs_json_write(obj, out);
  hs_json_free(obj);
}

static int run_ip(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                  const char* a6, const char* a7) {
  const char* argv[] = {"ip", a1, a2, a3, a4, a5, a6, a7, NULL};
  return hs_run(argv, NULL, NULL) == 0 ? 0 : -1;
}

/* ---- DHCP daemons: one dnsmasq per bridge, serving DHCP only ---- */

static void dhcpd_path(const char* name, const char* ext, char* path, size_t size) {
  snprintf(path, size, "/var/run/dhcpd_%s.%s", name, ext);
}

static pid_t dhcpd_pid(const char* name) {
  char path[128];
  dhcpd_path(name, "pid", path, sizeof path);
  hs_buf text = {0};
  if (hs_read_file(path, &text) != 0) return 0;
  pid_t pid = (pid_t)atoi(text.p);
  hs_buf_free(&text);
  if (pid <= 0) return 0;
  /* Only a live daemon of this bridge counts; the pid may have been reused. */
  char proc[64], needle[96];
  snprintf(proc, sizeof proc, "/proc/%d/cmdline", (int)pid);
  snprintf(needle, sizeof needle, "dhcpd_%s.pid", name);
  hs_buf cmd = {0};
  int ok = hs_read_file(proc, &cmd) == 0 && cmd.len > 0 &&
           memmem(cmd.p, cmd.len, needle, strlen(needle));
  hs_buf_free(&cmd);
  return ok ? pid : 0;
}

static void dhcpd_stop(const char* name) {
  pid_t pid = dhcpd_pid(name);
  if (pid > 0 && kill(pid, SIGTERM) == 0) {
    for (int i = 0; i < 300 && dhcpd_pid(name) == pid; i++) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
  }
  char path[128];
  dhcpd_path(name, "pid", path, sizeof path);
  unlink(path);
}

static int dhcpd_start(const char* name, const hs_ini* conf) {
  dhcpd_stop(name);
  const char* start = hs_ini_get(conf, name, "dhcp_ip_range_s");
  const char* end = hs_ini_get(conf, name, "dhcp_ip_range_e");
  const char* mask = hs_ini_get(conf, name, "dhcp_mask");
  const char* lease = hs_ini_get(conf, name, "max_lease_time");
  const char* router = hs_ini_get(conf, name, "option_routers");
  const char* dns1 = hs_ini_get(conf, name, "DNS_primary");
  const char* dns2 = hs_ini_get(conf, name, "DNS_secondary");
  if (!start || !end || !mask || !hs_valid_ipv4(start) || !hs_valid_ipv4(end) ||
      hs_mask_bits(mask) < 0)
    return LC_EINVAL;
  int lease_ok =
      lease && *lease && strlen(lease) < 10 && strspn(lease, "0123456789") == strlen(lease);
  char iface[64], range[160], pidfile[128], leases[128], opt_router[96], opt_dns[128];
  snprintf(iface, sizeof iface, "--interface=%s", name);
  snprintf(range, sizeof range, "--dhcp-range=%s,%s,%s,%s", start, end, mask,
           lease_ok ? lease : "43200");
  dhcpd_path(name, "pid", pidfile, sizeof pidfile);
  dhcpd_path(name, "leases", leases, sizeof leases);
  char pidopt[160], leaseopt[160];
  snprintf(pidopt, sizeof pidopt, "--pid-file=%s", pidfile);
  snprintf(leaseopt, sizeof leaseopt, "--dhcp-leasefile=%s", leases);
  /* DHCP only (no DNS port), bound to this bridge so each bridge has a daemon of its own; no ping
   * before an offer, which would hold a client back for seconds. It runs under the name
   * dhcpd_<bridge>, as the NAS's DHCP daemons do, so that ps shows whose daemon it is. */
  char daemon[64];
  snprintf(daemon, sizeof daemon, "dhcpd_%s", name);
  const char* argv[16] = {daemon,
                          "--port=0",
                          "--conf-file=/dev/null",
                          "--user=root",
                          "--group=root",
                          iface,
                          "--bind-interfaces",
                          "--except-interface=lo",
                          "--no-ping",
                          range,
                          pidopt,
                          leaseopt};
  int n = 12;
  if (router && hs_valid_ipv4(router)) {
    snprintf(opt_router, sizeof opt_router, "--dhcp-option=option:router,%s", router);
    argv[n++] = opt_router;
  }
  if (dns1 && hs_valid_ipv4(dns1)) {
    snprintf(opt_dns, sizeof opt_dns, "--dhcp-option=option:dns-server,%s%s%s", dns1,
             dns2 && hs_valid_ipv4(dns2) ? "," : "", dns2 && hs_valid_ipv4(dns2) ? dns2 : "");
    argv[n++] = opt_dns;
  }
  argv[n] = NULL;
  return hs_run_as("dnsmasq", argv, NULL, NULL) == 0 ? LC_OK : LC_EIO;
}

/* Checks a DHCP server object for the interface and turns it into the section's keys. */
static int dhcp_object(const char* name, const char* json, hs_json** out) {
  if (!json) return LC_EINVAL;
  hs_json* obj = hs_json_parse(json, strlen(json));
  if (!obj || obj->t != HS_JOBJ) goto bad;
  for (size_t i = 0; i < obj->n; i++)
    if (obj->items[i]->t != HS_JSTR || !ini_safe_key(obj->keys[i]) ||
        !ini_safe_text(obj->items[i]->s, obj->items[i]->slen))
      goto bad;
  hs_json* ifname = hs_json_get(obj, "ifname");
  hs_json* status = hs_json_get(obj, "dhcp_status");
  if (!ifname || strcmp(ifname->s, name) != 0 || !status) goto bad;
  if (strcmp(status->s, "enable") == 0) {
    static const char* const addresses[] = {"dhcp_ip_range_s", "dhcp_ip_range_e", "dhcp_mask"};
    for (size_t i = 0; i < 3; i++) {
      hs_json* a = hs_json_get(obj, addresses[i]);
      if (!a || !hs_valid_ipv4(a->s)) goto bad;
    }
    if (hs_mask_bits(hs_json_get(obj, "dhcp_mask")->s) < 0) goto bad;
  } else if (strcmp(status->s, "disable") != 0) {
    goto bad;
  }
  *out = obj;
  return LC_OK;
bad:
  hs_json_free(obj);
  return LC_EINVAL;
}

static int dhcp_store(int index, const char* json, int create) {
  char name[IF_NAMESIZE];
  if (name_of(index, name) != 0) return LC_ENODEV;
  hs_json* obj;
  int rc = dhcp_object(name, json, &obj);
  if (rc != LC_OK) return rc;
  hs_ini conf;
  int lock = hs_lock(DHCPD_CONF, -1);
  if (lock < 0 || hs_ini_load(DHCPD_CONF, &conf) < 0) {
    hs_unlock(lock);
    hs_json_free(obj);
    return LC_EIO;
  }
  int exists = hs_ini_find(&conf, name) != NULL;
  if (create && exists) rc = LC_EEXIST;
  if (!create && !exists) rc = LC_ENOENT;
  if (rc == LC_OK) {
    int enable = strcmp(hs_json_get(obj, "dhcp_status")->s, "enable") == 0;
    store_section(&conf, name, obj);
    obj = NULL;
    if (hs_ini_save(DHCPD_CONF, &conf) != 0)
      rc = LC_EIO;
    else if (enable)
      rc = dhcpd_start(name, &conf);
    else
      dhcpd_stop(name);
  }
  hs_unlock(lock);
  hs_json_free(obj);
  hs_ini_free(&conf);
  return rc;
}

/* ---- bridges ---- */

static void bridge_template(const char* name, hs_buf* out) {
  /* Besides what the tools set, a new bridge carries members of every kind, which callers must
   * hand back unchanged. */
  hs_buf_adds(out, "{\"ifname\":");
  hs_json_write_str(out, name, strlen(name));
  hs_buf_adds(
      out,
      ",\"display_name\":\"\",\"ip4_type\":\"DISABLED\",\"ip\":\"\",\"subnet_mask\":\"\","
      "\"default_gateway\":\"\",\"ip6_type\":\"DISABLED\",\"iptables_forward\":\"0\","
      "\"domain_name_server_type\":\"AUTO\",\"domain_name_server_1\":\"\",\"domain_name_server_2\":"
      "\"\","
      "\"physical_nic\":\"\",\"number_of_physical_nic\":0,\"mtu\":1500,\"forward_delay\":1.5,"
      "\"hello_time\":2.0,\"max_age\":2e1,\"stp\":false,\"enabled\":true,\"dhcp_lease_owner\":null,"
      "\"ports\":[],\"vlan\":{\"enabled\":false,\"id\":0,\"tags\":[\"untagged\",1]},"
      "\"notes\":\"<managed> & \\\"quoted\\\" \\u00e9t\\u00e9\"}");
}

/* A static bridge gets its address. A bridge over a port (physical_nic) takes the port in, and
 * with it the port's DHCP lease: the address moves from the port to the bridge. */
static int bridge_apply(const char* name, const hs_section* s) {
  const char *type = NULL, *ip = NULL, *mask = NULL, *nic = NULL;
  for (size_t i = 0; i < s->n; i++) {
    if (strcmp(s->kv[i].key, "ip4_type") == 0) type = s->kv[i].value;
    if (strcmp(s->kv[i].key, "ip") == 0) ip = s->kv[i].value;
    if (strcmp(s->kv[i].key, "subnet_mask") == 0) mask = s->kv[i].value;
    if (strcmp(s->kv[i].key, "physical_nic") == 0) nic = s->kv[i].value;
  }
  int has_nic = nic && *nic && hs_iface_exists(nic);
  int static_ip = type && strcmp(type, "STATIC") == 0;
  int leased_ip = type && strcmp(type, "DHCP") == 0 && has_nic && ip && hs_valid_ipv4(ip) && mask &&
                  hs_mask_bits(mask) >= 0;
  int bits = static_ip || leased_ip ? hs_mask_bits(mask ? mask : "") : 0;
  if (static_ip && (!ip || !hs_valid_ipv4(ip) || bits < 0)) return LC_EINVAL;
  if (!hs_iface_exists(name) && run_ip("link", "add", "name", name, "type", "bridge", NULL) != 0)
    return LC_EIO;
  if (!is_bridge(name)) return LC_EEXIST;
  if (run_ip("-4", "addr", "flush", "dev", name, NULL, NULL) != 0) return LC_EIO;
  if (has_nic && (run_ip("-4", "addr", "flush", "dev", nic, NULL, NULL) != 0 ||
                  run_ip("link", "set", nic, "master", name, NULL, NULL) != 0))
    return LC_EIO;
  if (static_ip || leased_ip) {
    char cidr[64];
    snprintf(cidr, sizeof cidr, "%s/%d", ip, bits);
    if (run_ip("addr", "add", cidr, "dev", name, NULL, NULL) != 0) return LC_EIO;
  }
  if (run_ip("link", "set", name, "up", NULL, NULL, NULL) != 0) return LC_EIO;
  return LC_OK;
}

EXPORT int32_t New_bridge_config_wrapper(const char* name, char* buf, int32_t size) {
  hs_fail f;
  char sz[16];
  snprintf(sz, sizeof sz, "%d", size);
  const char* args[] = {name ? name : "", sz};
  enter("New_bridge_config_wrapper", name, 2, args, &f);
  hs_buf text = {0};
  int rc = LC_OK;
  if (!name || !hs_valid_ifname(name))
    rc = LC_EINVAL;
  else if (hs_iface_exists(name) && !is_bridge(name))
    rc = LC_EEXIST;
  else
    bridge_template(name, &text);
  return leave_buffer(&f, rc, buf, size, &text);
}

/* One interface's stored section as JSON, for the entry points that read a configuration by
 * index; `prefix` names the interfaces the entry point answers for ("" for any). */
static int section_conf(const char* entry, const char* prefix, int index, char* buf, int size) {
  hs_fail f;
  enter_index_query(entry, index, size, &f);
  hs_buf text = {0};
  char name[IF_NAMESIZE];
  int rc = LC_OK;
  hs_ini nm = {0};
  if (name_of(index, name) != 0)
    rc = LC_ENODEV;
  else if (!starts_with(name, prefix))
    rc = LC_EINVAL;
  else if (hs_ini_load(NM_CONF, &nm) < 0)
    rc = LC_EIO;
  else if (!hs_ini_find(&nm, name))
    rc = LC_ENOENT;
  else
    json_of_section(hs_ini_find(&nm, name), &text);
  hs_ini_free(&nm);
  return leave_buffer(&f, rc, buf, size, &text);
}

EXPORT int32_t AUTO_Get_bridge_config_wrapper(int32_t index, char* buf, int32_t size) {
  return section_conf("AUTO_Get_bridge_config_wrapper", "", index, buf, size);
}

EXPORT int32_t Set_bridge_config_by_ifname_wrapper(const char* name, const char* json,
                                                   int32_t len) {
  hs_fail f;
  char ln[16];
  snprintf(ln, sizeof ln, "%d", len);
  const char* args[] = {name ? name : "", json ? json : "", ln};
  enter("Set_bridge_config_by_ifname_wrapper", name, 3, args, &f);
  if (f.active && f.has_code) return leave(&f, 0);
  int rc = LC_OK, lock = -1;
  hs_json* obj = NULL;
  hs_ini nm = {0};
  /* The length must be the text's own: a caller that counts wrongly is told so. */
  if (!name || !hs_valid_ifname(name) || !json || len < 0 || strlen(json) != (size_t)len)
    rc = LC_EINVAL;
  else if (is_port(name))
    rc = LC_EINVAL;
  else if (!(obj = hs_json_parse(json, (size_t)len)) || obj->t != HS_JOBJ)
    rc = LC_EINVAL;
  else if ((lock = hs_lock(NM_CONF, -1)) < 0 || hs_ini_load(NM_CONF, &nm) < 0)
    rc = LC_EIO;
  else {
    store_section(&nm, name, obj);
    obj = NULL;
    if (hs_ini_save(NM_CONF, &nm) != 0) rc = LC_EIO;
  }
  hs_unlock(lock);
  hs_json_free(obj);
  hs_ini_free(&nm);
  return leave(&f, rc);
}

EXPORT int32_t Setup_by_config(const char* name) {
  hs_fail f;
  const char* args[] = {name ? name : ""};
  enter("Setup_by_config", name, 1, args, &f);
  if (f.active && f.has_code) return leave(&f, 0);
  int rc = LC_OK;
  hs_ini nm = {0}, dhcpd = {0};
  if (!name || !hs_valid_ifname(name))
    rc = LC_EINVAL;
  else if (hs_ini_load(NM_CONF, &nm) < 0 || hs_ini_load(DHCPD_CONF, &dhcpd) < 0)
    rc = LC_EIO;
  else if (is_port(name))
    rc = hs_iface_exists(name) ? LC_OK : LC_ENODEV; /* ports belong to network.sh */
  else if (hs_ini_find(&nm, name)) {
    rc = bridge_apply(name, hs_ini_find(&nm, name));
    const char* status = hs_ini_get(&dhcpd, name, "dhcp_status");
    if (rc == LC_OK && status && strcmp(status, "enable") == 0 && dhcpd_pid(name) == 0)
      rc = dhcpd_start(name, &dhcpd);
  } else if (is_bridge(name)) {
    /* Its configuration was deleted: the bridge goes, and its DHCP daemon with it. */
    dhcpd_stop(name);
    rc = run_ip("link", "del", name, NULL, NULL, NULL, NULL) == 0 ? LC_OK : LC_EIO;
  } else {
    rc = hs_iface_exists(name) ? LC_EINVAL : LC_ENOENT;
  }
  hs_ini_free(&nm);
  hs_ini_free(&dhcpd);
  return leave(&f, rc);
}

EXPORT int32_t Del_bridge_config(int32_t index) {
  hs_fail f;
  enter_number("Del_bridge_config", index, &f);
  if (f.active && f.has_code) return leave(&f, 0);
  char name[IF_NAMESIZE];
  int rc = LC_OK, lock = -1;
  hs_ini nm = {0};
  if (name_of(index, name) != 0)
    rc = LC_ENODEV;
  else if (is_port(name))
    rc = LC_EINVAL;
  else if ((lock = hs_lock(NM_CONF, -1)) < 0 || hs_ini_load(NM_CONF, &nm) < 0)
    rc = LC_EIO;
  else if (!hs_ini_find(&nm, name))
    rc = LC_ENOENT;
  else {
    hs_ini_del_section(&nm, name);
    if (hs_ini_save(NM_CONF, &nm) != 0) rc = LC_EIO;
  }
  hs_unlock(lock);
  hs_ini_free(&nm);
  return leave(&f, rc);
}

/* ---- DHCP servers ---- */

EXPORT int32_t Get_dhcpserver_conf(char* buf, int32_t size) {
  hs_fail f;
  char sz[16];
  snprintf(sz, sizeof sz, "%d", size);
  const char* args[] = {sz};
  enter("Get_dhcpserver_conf", NULL, 1, args, &f);
  hs_buf text = {0};
  hs_ini conf;
  int rc = LC_OK;
  if (hs_ini_load(DHCPD_CONF, &conf) < 0) {
    rc = LC_EIO;
  } else {
    hs_buf_adds(&text, "{");
    for (size_t i = 0; i < conf.n; i++) {
      if (i) hs_buf_adds(&text, ",");
      hs_json_write_str(&text, conf.sec[i].name, strlen(conf.sec[i].name));
      hs_buf_adds(&text, ":");
      json_of_section(&conf.sec[i], &text);
    }
    hs_buf_adds(&text, "}");
  }
  hs_ini_free(&conf);
  return leave_buffer(&f, rc, buf, size, &text);
}

/* Add_dhcpserver (create 1) and Edit_dhcpserver (create 0): journaled as `name`. */
static int32_t dhcp_entry(const char* name, int32_t index, const char* json, int create) {
  hs_fail f;
  char ix[16];
  snprintf(ix, sizeof ix, "%d", index);
  const char* args[] = {ix, json ? json : ""};
  enter(name, NULL, 2, args, &f);
  if (f.active && f.has_code) return leave(&f, 0);
  return leave(&f, dhcp_store(index, json, create));
}

EXPORT int32_t Add_dhcpserver(int32_t index, const char* json) {
  return dhcp_entry("Add_dhcpserver", index, json, 1);
}

EXPORT int32_t Edit_dhcpserver(int32_t index, const char* json) {
  return dhcp_entry("Edit_dhcpserver", index, json, 0);
}

/* ---- ports ---- */

EXPORT int32_t Get_ethernet_config_wrapper(int32_t index, char* buf, int32_t size) {
  return section_conf("Get_ethernet_config_wrapper", "eth", index, buf, size);
}

EXPORT int32_t Get_bonding_config_wrapper(int32_t index, char* buf, int32_t size) {
  return section_conf("Get_bonding_config_wrapper", "bond", index, buf, size);
}

static void default_gateway(const char* name, hs_buf* out) {
  FILE* fp = fopen("/proc/net/route", "re");
  char iface[64];
  unsigned dest, gw, flags;
  char line[256];
  while (fp && fgets(line, sizeof line, fp)) {
    if (sscanf(line, "%63s %x %x %x", iface, &dest, &gw, &flags) == 4 && dest == 0 &&
        strcmp(iface, name) == 0) {
      struct in_addr a = {.s_addr = gw};
      hs_buf_adds(out, inet_ntoa(a));
      break;
    }
  }
  if (fp) fclose(fp);
}

static void sys_value(const char* name, const char* attr, hs_buf* out) {
  char path[96];
  snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, attr);
  hs_buf v = {0};
  if (hs_read_file(path, &v) == 0) {
    while (v.len && (v.p[v.len - 1] == '\n' || v.p[v.len - 1] == ' ')) v.p[--v.len] = 0;
    hs_buf_adds(out, v.p);
  }
  hs_buf_free(&v);
}

static void iface_status(const char* name, hs_buf* out) {
  hs_json* obj = hs_json_new(HS_JOBJ);
  hs_json_put(obj, "ifname", hs_json_new_str(name));
  hs_buf v = {0};
  sys_value(name, "operstate", &v);
  hs_json_put(obj, "link_state", hs_json_new_str(v.p ? v.p : ""));
  hs_buf_free(&v);
  sys_value(name, "address", &v);
  hs_json_put(obj, "mac", hs_json_new_str(v.p ? v.p : ""));
  hs_buf_free(&v);
  sys_value(name, "mtu", &v);
  hs_json* mtu = hs_json_new(HS_JNUM);
  mtu->s = strdup(v.len ? v.p : "0");
  mtu->slen = strlen(mtu->s);
  hs_json_put(obj, "mtu", mtu);
  hs_buf_free(&v);
  hs_json* list = hs_json_new(HS_JARR);
  struct ifaddrs* all = NULL;
  if (getifaddrs(&all) == 0) {
    for (struct ifaddrs* a = all; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || strcmp(a->ifa_name, name) != 0)
        continue;
      char ip[INET_ADDRSTRLEN] = "", mask[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &((struct sockaddr_in*)a->ifa_addr)->sin_addr, ip, sizeof ip);
      if (a->ifa_netmask)
        inet_ntop(AF_INET, &((struct sockaddr_in*)a->ifa_netmask)->sin_addr, mask, sizeof mask);
      hs_json* entry = hs_json_new(HS_JOBJ);
      hs_json_put(entry, "ip", hs_json_new_str(ip));
      hs_json_put(entry, "netmask", hs_json_new_str(mask));
      hs_json_push(list, entry);
    }
    freeifaddrs(all);
  }
  hs_json_put(obj, "IPv4", list);
  default_gateway(name, &v);
  hs_json_put(obj, "default_gateway", hs_json_new_str(v.p ? v.p : ""));
  hs_buf_free(&v);
  hs_json_write(obj, out);
  hs_json_free(obj);
}

EXPORT int32_t Get_iface_status(int32_t index, char* buf, int32_t size) {
  hs_fail f;
  enter_index_query("Get_iface_status", index, size, &f);
  hs_buf text = {0};
  char name[IF_NAMESIZE];
  int rc = LC_OK;
  if (name_of(index, name) != 0)
    rc = LC_ENODEV;
  else
    iface_status(name, &text);
  return leave_buffer(&f, rc, buf, size, &text);
}

EXPORT int32_t Get_interface_count(int32_t which) {
  hs_fail f;
  enter_number("Get_interface_count", which, &f);
  if (f.active && f.has_code) return leave(&f, 0);
  /* 1 asks for the Ethernet ports: the eth<N> sections of the configuration. */
  if (which != 1) return leave(&f, LC_EINVAL);
  hs_ini nm;
  if (hs_ini_load(NM_CONF, &nm) < 0) return leave(&f, LC_EIO);
  int count = 0;
  for (size_t i = 0; i < nm.n; i++) {
    const char* s = nm.sec[i].name;
    if (starts_with(s, "eth") && s[3] && strspn(s + 3, "0123456789") == strlen(s + 3)) count++;
  }
  hs_ini_free(&nm);
  return leave(&f, count);
}
