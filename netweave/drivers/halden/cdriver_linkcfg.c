/* The twelve calls into the host network library. Each call resolves its entry point by
 * name at the moment of use (the library may be replaced under us between runs, and a
 * missing entry point must only matter to the action that needs it), logs its input and
 * return code on the shim's stream, and hands back either the return code or a 4096-byte
 * result buffer that the caller owns and must free(). */
#include "netweave/drivers/halden/cdriver_linkcfg.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hostapi/liblinkcfg.h"
#include "netweave/drivers/halden/cdriver.h"

/* Several entry points share one shape; their calls share a helper. */
typedef AUTO_Get_bridge_config_wrapper_fn index_buffer_fn;
typedef Add_dhcpserver_fn index_json_fn;

enum { DHCPD_BUSY = -4110, DHCPD_MAX_CALLS = 6 };

/* Fills an entry point's slot from cdriver_symbol; 0 on success, -1 (the call is not made) on a
 * loader error. The address is copied through memcpy since ISO C has no conversion from object to
 * function pointers. */
static int resolve(const struct cdriver* shim, const char* name, void* slot, size_t slot_size) {
  void* sym = NULL;
  if (cdriver_symbol(shim, name, &sym) != 0) return -1;
  memcpy(slot, &sym, slot_size);
  return 0;
}

/* Declares the slot of entry point `fn`, filled anew for this call; a call whose entry point is
 * missing returns at once with `not_made`: NULL for a buffer call, -1 otherwise. */
#define SLOT_OR(fn, not_made)                                        \
  fn##_fn* fn = NULL;                                                \
  do {                                                               \
    if (resolve(shim, #fn, &(fn), sizeof(fn)) != 0) return not_made; \
  } while (0)

/* NULL when there is no memory for it, after a shim line that says so. */
static char* new_buffer(const struct cdriver* shim) {
  char* buf = calloc(1, CDRIVER_BUFSIZE);
  if (buf == NULL) cdriver_logf(shim, "out of memory for a %d-byte result buffer", CDRIVER_BUFSIZE);
  return buf;
}

static void log_code(const struct cdriver* shim, const char* fn, int32_t code) {
  cdriver_logf(shim, "[%s] return code=0x%x", fn, (unsigned)(uint32_t)code);
}

char* new_bridge(const struct cdriver* shim, const char* name) {
  SLOT_OR(New_bridge_config_wrapper, NULL);
  char* buf = new_buffer(shim);
  if (buf == NULL) return NULL;
  cdriver_logf(shim, "[New_bridge_config_wrapper] input=%s", name);
  int32_t code = New_bridge_config_wrapper(name, buf, CDRIVER_BUFSIZE);
  log_code(shim, "New_bridge_config_wrapper", code);
  return buf;
}

static char* index_buffer_call(const struct cdriver* shim, index_buffer_fn* fn, const char* fn_name,
                               int32_t idx) {
  char* buf = new_buffer(shim);
  if (buf == NULL) return NULL;
  cdriver_logf(shim, "[%s] input=%d", fn_name, (int)idx);
  int32_t code = fn(idx, buf, CDRIVER_BUFSIZE);
  log_code(shim, fn_name, code);
  return buf;
}

char* get_bridge_conf(const struct cdriver* shim, int32_t idx) {
  SLOT_OR(AUTO_Get_bridge_config_wrapper, NULL);
  return index_buffer_call(shim, AUTO_Get_bridge_config_wrapper, "AUTO_Get_bridge_config_wrapper",
                           idx);
}

int set_bridge_conf(const struct cdriver* shim, const char* name, const char* json, int32_t len,
                    int32_t* code) {
  SLOT_OR(Set_bridge_config_by_ifname_wrapper, -1);
  cdriver_logf(shim, "[Set_bridge_config_by_ifname_wrapper] input=%s, %s", name, json);
  *code = Set_bridge_config_by_ifname_wrapper(name, json, len);
  log_code(shim, "Set_bridge_config_by_ifname_wrapper", *code);
  return 0;
}

int set_bridge_up(const struct cdriver* shim, const char* name, int32_t* code) {
  SLOT_OR(Setup_by_config, -1);
  cdriver_logf(shim, "[Setup_by_config] input=%s", name);
  *code = Setup_by_config(name);
  log_code(shim, "Setup_by_config", *code);
  return 0;
}

int delete_bridge(const struct cdriver* shim, int32_t idx, int32_t* code) {
  SLOT_OR(Del_bridge_config, -1);
  cdriver_logf(shim, "[Del_bridge_config] input=%d", (int)idx);
  *code = Del_bridge_config(idx);
  log_code(shim, "Del_bridge_config", *code);
  return 0;
}

/* The library answers -4110 while its DHCP state is being rewritten; asking again at once
 * usually succeeds. The buffer is kept between tries, so a give-up must blank it: whatever a
 * busy call left there is not a configuration. */
char* get_dhcpd_conf(const struct cdriver* shim) {
  SLOT_OR(Get_dhcpserver_conf, NULL);
  char* buf = new_buffer(shim);
  if (buf == NULL) return NULL;
  int32_t code = Get_dhcpserver_conf(buf, CDRIVER_BUFSIZE);
  log_code(shim, "Get_dhcpserver_conf", code);
  for (int calls = 1; code == DHCPD_BUSY && calls < DHCPD_MAX_CALLS; calls++) {
    code = Get_dhcpserver_conf(buf, CDRIVER_BUFSIZE);
    log_code(shim, "Get_dhcpserver_conf", code);
  }
  if (code == DHCPD_BUSY) {
    memset(buf, 0, CDRIVER_BUFSIZE);
  }
  return buf;
}

static int index_json_call(const struct cdriver* shim, index_json_fn* fn, const char* fn_name,
                           int32_t idx, const char* json, int32_t* code) {
  cdriver_logf(shim, "[%s] input=%d, %s", fn_name, (int)idx, json);
  *code = fn(idx, json);
  log_code(shim, fn_name, *code);
  return 0;
}

int create_dhcp_server(const struct cdriver* shim, int32_t idx, const char* json, int32_t* code) {
  SLOT_OR(Add_dhcpserver, -1);
  return index_json_call(shim, Add_dhcpserver, "Add_dhcpserver", idx, json, code);
}

int update_dhcp_server(const struct cdriver* shim, int32_t idx, const char* json, int32_t* code) {
  SLOT_OR(Edit_dhcpserver, -1);
  return index_json_call(shim, Edit_dhcpserver, "Edit_dhcpserver", idx, json, code);
}

char* get_ethernet_conf(const struct cdriver* shim, int32_t idx) {
  SLOT_OR(Get_ethernet_config_wrapper, NULL);
  return index_buffer_call(shim, Get_ethernet_config_wrapper, "Get_ethernet_config_wrapper", idx);
}

char* get_bounding_conf(const struct cdriver* shim, int32_t idx) {
  SLOT_OR(Get_bonding_config_wrapper, NULL);
  return index_buffer_call(shim, Get_bonding_config_wrapper, "Get_bonding_config_wrapper", idx);
}

char* get_if_status(const struct cdriver* shim, int32_t idx) {
  SLOT_OR(Get_iface_status, NULL);
  return index_buffer_call(shim, Get_iface_status, "Get_iface_status", idx);
}

int get_if_count(const struct cdriver* shim, int32_t* count) {
  SLOT_OR(Get_interface_count, -1);
  cdriver_logf(shim, "[Get_interface_count] input=");
  *count = Get_interface_count(1);
  log_code(shim, "Get_interface_count", *count);
  return 0;
}
