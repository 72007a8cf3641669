/* The twelve calls into the host network library. Each call resolves its entry point by
 * name at the moment of use (the library may be replaced under us between runs, and a
 * missing entry point must only matter to the action that needs it), logs its input and
 * return code on the shim's stream, and hands back either the return code or a 4096-byte
 * result buffer that the caller owns and must free(). */
#include "netweave/drivers/halden/cdriver_linkcfg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "netweave/drivers/halden/cdriver.h"
#include "netweave/drivers/halden/liblinkcfg.h"

/* Several entry points share one shape; their calls share a helper. */
typedef AUTO_Get_bridge_config_wrapper_fn index_buffer_fn;
typedef Add_dhcpserver_fn index_json_fn;

/* One slot per host function, refilled before every call. */
#define SLOT(name) static name##_fn* name;
LINKCFG_ENTRY_POINTS(SLOT)
#undef SLOT

enum { DHCPD_BUSY = -4110, DHCPD_MAX_CALLS = 6 };

/* Fills a slot from cdriver_symbol; 0 on success, -1 (the shim stopped) on a loader error. The
 * address is copied through memcpy since ISO C has no conversion from object to function
 * pointers. */
static int resolve(const char* name, void* slot, size_t slot_size) {
  void* sym = NULL;
  if (cdriver_symbol(name, &sym) != 0) return -1;
  memcpy(slot, &sym, slot_size);
  return 0;
}

/* A call whose entry point is missing returns at once: NULL for a buffer call, -1 otherwise. */
#define RESOLVE_OR(fn, stopped_value)                               \
  do {                                                              \
    if (resolve(#fn, &(fn), sizeof(fn)) != 0) return stopped_value; \
  } while (0)

/* NULL, and the shim stopped, when there is no memory for it. */
static char* new_buffer(void) {
  char* buf = calloc(1, CDRIVER_BUFSIZE);
  if (buf == NULL) {
    cdriver_logf("out of memory for a %d-byte result buffer", CDRIVER_BUFSIZE);
    cdriver_stop();
  }
  return buf;
}

static void log_code(const char* fn, int32_t code) {
  cdriver_logf("[%s] return code=0x%x", fn, (unsigned)(uint32_t)code);
}

char* new_bridge(const char* name) {
  RESOLVE_OR(New_bridge_config_wrapper, NULL);
  char* buf = new_buffer();
  if (buf == NULL) return NULL;
  cdriver_logf("[New_bridge_config_wrapper] input=%s", name);
  int32_t code = New_bridge_config_wrapper(name, buf, CDRIVER_BUFSIZE);
  log_code("New_bridge_config_wrapper", code);
  return buf;
}

static char* index_buffer_call(index_buffer_fn* fn, const char* fn_name, int32_t idx) {
  char* buf = new_buffer();
  if (buf == NULL) return NULL;
  cdriver_logf("[%s] input=%d", fn_name, (int)idx);
  int32_t code = fn(idx, buf, CDRIVER_BUFSIZE);
  log_code(fn_name, code);
  return buf;
}

char* get_bridge_conf(int32_t idx) {
  RESOLVE_OR(AUTO_Get_bridge_config_wrapper, NULL);
  return index_buffer_call(AUTO_Get_bridge_config_wrapper, "AUTO_Get_bridge_config_wrapper", idx);
}

int32_t set_bridge_conf(const char* name, const char* json, int32_t len) {
  RESOLVE_OR(Set_bridge_config_by_ifname_wrapper, -1);
  cdriver_logf("[Set_bridge_config_by_ifname_wrapper] input=%s, %s", name, json);
  int32_t code = Set_bridge_config_by_ifname_wrapper(name, json, len);
  log_code("Set_bridge_config_by_ifname_wrapper", code);
  return code;
}

int32_t set_bridge_up(const char* name) {
  RESOLVE_OR(Setup_by_config, -1);
  cdriver_logf("[Setup_by_config] input=%s", name);
  int32_t code = Setup_by_config(name);
  log_code("Setup_by_config", code);
  return code;
}

int32_t delete_bridge(int32_t idx) {
  RESOLVE_OR(Del_bridge_config, -1);
  cdriver_logf("[Del_bridge_config] input=%d", (int)idx);
  int32_t code = Del_bridge_config(idx);
  log_code("Del_bridge_config", code);
  return code;
}

/* The library answers -4110 while its DHCP state is being rewritten; asking again at once
 * usually succeeds. The buffer is kept between tries, so a give-up must blank it: whatever a
 * busy call left there is not a configuration. */
char* get_dhcpd_conf(void) {
  RESOLVE_OR(Get_dhcpserver_conf, NULL);
  char* buf = new_buffer();
  if (buf == NULL) return NULL;
  int32_t code = Get_dhcpserver_conf(buf, CDRIVER_BUFSIZE);
  log_code("Get_dhcpserver_conf", code);
  for (int calls = 1; code == DHCPD_BUSY && calls < DHCPD_MAX_CALLS; calls++) {
    code = Get_dhcpserver_conf(buf, CDRIVER_BUFSIZE);
    log_code("Get_dhcpserver_conf", code);
  }
  if (code == DHCPD_BUSY) {
    memset(buf, 0, CDRIVER_BUFSIZE);
  }
  return buf;
}

static int32_t index_json_call(index_json_fn* fn, const char* fn_name, int32_t idx,
                               const char* json) {
  cdriver_logf("[%s] input=%d, %s", fn_name, (int)idx, json);
  int32_t code = fn(idx, json);
  log_code(fn_name, code);
  return code;
}

int32_t create_dhcp_server(int32_t idx, const char* json) {
  RESOLVE_OR(Add_dhcpserver, -1);
  return index_json_call(Add_dhcpserver, "Add_dhcpserver", idx, json);
}

int32_t update_dhcp_server(int32_t idx, const char* json) {
  RESOLVE_OR(Edit_dhcpserver, -1);
  return index_json_call(Edit_dhcpserver, "Edit_dhcpserver", idx, json);
}

char* get_ethernet_conf(int32_t idx) {
  RESOLVE_OR(Get_ethernet_config_wrapper, NULL);
  return index_buffer_call(Get_ethernet_config_wrapper, "Get_ethernet_config_wrapper", idx);
}

char* get_bounding_conf(int32_t idx) {
  RESOLVE_OR(Get_bonding_config_wrapper, NULL);
  return index_buffer_call(Get_bonding_config_wrapper, "Get_bonding_config_wrapper", idx);
}

char* get_if_status(int32_t idx) {
  RESOLVE_OR(Get_iface_status, NULL);
  return index_buffer_call(Get_iface_status, "Get_iface_status", idx);
}

int32_t get_if_count(void) {
  RESOLVE_OR(Get_interface_count, -1);
  cdriver_logf("[Get_interface_count] input=");
  int32_t code = Get_interface_count(1);
  log_code("Get_interface_count", code);
  return code;
}
