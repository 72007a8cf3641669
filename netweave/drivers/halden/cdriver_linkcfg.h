/* The native calls into the host network library, one per entry point. Usable only between
 * cdriver_init and cdriver_exit. Buffer calls return a zero-filled CDRIVER_BUFSIZE buffer that
 * the caller owns and releases with free(); the host writes a zero-terminated text into it. The
 * other calls return the host's code unchanged. A call that cannot be made (a missing entry
 * point, named by the loader in a shim line; no memory for the buffer) stops the shim (see
 * cdriver_stopped) and returns NULL or -1 without calling the host. */
#ifndef NETWEAVE_DRIVERS_HALDEN_CDRIVER_LINKCFG_H
#define NETWEAVE_DRIVERS_HALDEN_CDRIVER_LINKCFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CDRIVER_BUFSIZE = 4096 };

char* new_bridge(const char* name);
char* get_bridge_conf(int32_t idx);
int32_t set_bridge_conf(const char* name, const char* json, int32_t len);
int32_t set_bridge_up(const char* name);
int32_t delete_bridge(int32_t idx);
/* Retries while the host answers -4110 (six calls at most); gives a blank buffer if it never
 * stops. */
char* get_dhcpd_conf(void);
int32_t create_dhcp_server(int32_t idx, const char* json);
int32_t update_dhcp_server(int32_t idx, const char* json);
char* get_ethernet_conf(int32_t idx);
char* get_bounding_conf(int32_t idx);
char* get_if_status(int32_t idx);
int32_t get_if_count(void);

#ifdef __cplusplus
}
#endif

#endif
