/* A scripted host library for the shim's unit tests: the twelve entry points record what they
 * were given and answer what the test set with the fake_* calls. One test at a time. */
#define LINKCFG_DEFINES_ENTRY_POINTS
#include <stdint.h>
#include <string.h>

#include "hostapi/liblinkcfg.h"

/* Every entry point returns this, except Get_dhcpserver_conf while busy_calls is positive. */
static int32_t code;
static const char* text; /* written into result buffers; NULL writes nothing */
static int fill_all;     /* fill the whole buffer with 'x', no zero byte at all */
static int busy_calls;   /* Get_dhcpserver_conf answers -4110 this many times first */
/* Counts entry-point calls, busy ones included; fake_reset sets it to zero. */
static int calls;
/* Each of these is -1 after fake_reset until an entry point records one. */
static int32_t last_idx;
static int32_t last_len;
static int32_t last_size;
/* Copies of the last name and JSON given, cut to fit. */
static char last_name[256];
static char last_json[4096];

/* Restores the default script (code 0, no text, no filling, no busy answers) and clears what was
   recorded. */
void fake_reset(void) {
  code = 0;
  text = NULL;
  fill_all = 0;
  busy_calls = 0;
  calls = 0;
  last_idx = last_len = last_size = -1;
  last_name[0] = last_json[0] = '\0';
}
void fake_set_code(int32_t c) {
  code = c;
}
/* Only the pointer is kept, so the caller's string must outlive the calls that copy it. */
void fake_set_text(const char* t) {
  text = t;
}
void fake_set_fill_all(int on) {
  fill_all = on;
}
void fake_set_busy(int n) {
  busy_calls = n;
}
int fake_calls(void) {
  return calls;
}
int32_t fake_last_idx(void) {
  return last_idx;
}
int32_t fake_last_len(void) {
  return last_len;
}
int32_t fake_last_size(void) {
  return last_size;
}
const char* fake_last_name(void) {
  return last_name;
}
const char* fake_last_json(void) {
  return last_json;
}

/* Copies at most size - 1 bytes and then terminates, so a longer source is cut; size must be at
   least 1. */
static void keep(char* dst, size_t size, const char* src) {
  strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

/* Counts the call and records size, then writes size bytes of 'x' with no terminator, or writes
   text cut to fit, or leaves buf untouched when text is NULL. */
static int32_t answer(char* buf, int32_t size) {
  calls++;
  last_size = size;
  if (fill_all) {
    memset(buf, 'x', (size_t)size);
  } else if (text != NULL) {
    keep(buf, (size_t)size, text);
  }
  return code;
}

int32_t New_bridge_config_wrapper(const char* name, char* buf, int32_t size) {
  keep(last_name, sizeof last_name, name);
  return answer(buf, size);
}
int32_t AUTO_Get_bridge_config_wrapper(int32_t idx, char* buf, int32_t size) {
  last_idx = idx;
  return answer(buf, size);
}
int32_t Set_bridge_config_by_ifname_wrapper(const char* name, const char* json, int32_t len) {
  calls++;
  keep(last_name, sizeof last_name, name);
  keep(last_json, sizeof last_json, json);
  last_len = len;
  return code;
}
int32_t Setup_by_config(const char* name) {
  calls++;
  keep(last_name, sizeof last_name, name);
  return code;
}
int32_t Del_bridge_config(int32_t idx) {
  calls++;
  last_idx = idx;
  return code;
}
int32_t Get_dhcpserver_conf(char* buf, int32_t size) {
  if (busy_calls > 0) {
    busy_calls--;
    /* A busy call still counts and fills the buffer as scripted. */
    answer(buf, size);
    return -4110;
  }
  return answer(buf, size);
}
int32_t Add_dhcpserver(int32_t idx, const char* json) {
  calls++;
  last_idx = idx;
  keep(last_json, sizeof last_json, json);
  return code;
}
int32_t Edit_dhcpserver(int32_t idx, const char* json) {
  return Add_dhcpserver(idx, json);
}
/* These getters share the bridge getter's recording and answer. */
int32_t Get_ethernet_config_wrapper(int32_t idx, char* buf, int32_t size) {
  return AUTO_Get_bridge_config_wrapper(idx, buf, size);
}
int32_t Get_bonding_config_wrapper(int32_t idx, char* buf, int32_t size) {
  return AUTO_Get_bridge_config_wrapper(idx, buf, size);
}
int32_t Get_iface_status(int32_t idx, char* buf, int32_t size) {
  return AUTO_Get_bridge_config_wrapper(idx, buf, size);
}
/* The argument is recorded in last_idx like an index. */
int32_t Get_interface_count(int32_t one) {
  calls++;
  last_idx = one;
  return code;
}
