/* The native calls into the host network library, one per entry point, each made through the
 * shim's context `shim` (cdriver.h) while it holds a library. Buffer calls return a zero-filled
 * CDRIVER_BUFSIZE buffer that the caller owns and releases with free(); the host writes a
 * zero-terminated text into it. The other calls put the host's code unchanged into *code and
 * return 0. A call that cannot be made (a missing entry point, named by the loader in a shim line;
 * no memory for the buffer) returns NULL or -1 without calling the host: the run must then end
 * with status 1 without another line. */
#ifndef NETWEAVE_DRIVERS_HALDEN_CDRIVER_LINKCFG_H
#define NETWEAVE_DRIVERS_HALDEN_CDRIVER_LINKCFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CDRIVER_BUFSIZE = 4096 };

struct cdriver;

char* new_bridge(const struct cdriver* shim, const char* name);
char* get_bridge_conf(const struct cdriver* shim, int32_t idx);
int set_bridge_conf(const struct cdriver* shim, const char* name, const char* json, int32_t len,
                    int32_t* code);
int set_bridge_up(const struct cdriver* shim, const char* name, int32_t* code);
int delete_bridge(const struct cdriver* shim, int32_t idx, int32_t* code);
/* Retries while the host answers -4110 (six calls at most); gives a blank buffer if it never
 * stops. */
char* get_dhcpd_conf(const struct cdriver* shim);
int create_dhcp_server(const struct cdriver* shim, int32_t idx, const char* json, int32_t* code);
int update_dhcp_server(const struct cdriver* shim, int32_t idx, const char* json, int32_t* code);
char* get_ethernet_conf(const struct cdriver* shim, int32_t idx);
char* get_bounding_conf(const struct cdriver* shim, int32_t idx);
char* get_if_status(const struct cdriver* shim, int32_t idx);
int get_if_count(const struct cdriver* shim, int32_t* count);

#ifdef __cplusplus
}
#endif

#endif
