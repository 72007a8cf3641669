/* The host's network-configuration library liblinkcfg.so as the host exports it: the twelve entry
 * points, their arguments and results. The shim resolves them by name (one slot of the function
 * type per entry point); the stand-in host library and the test fakes define them, declaring them
 * first (LINKCFG_DEFINES_ENTRY_POINTS) so that the compiler checks every definition.
 *
 * Every entry point returns a 32-bit signed code, 0 for success. Names and JSON texts are
 * zero-terminated; an entry point with a buffer writes a zero-terminated JSON text of at most
 * `size` bytes into it. Indexes are the kernel's interface indexes.
 *
 * LINKCFG_ENTRY_POINTS(X) lists the names, one X(name) a line; the build (the stand-in's export
 * list) and scripts/nas-sandbox read the names from those lines. */
#ifndef HOSTAPI_LIBLINKCFG_H
#define HOSTAPI_LIBLINKCFG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t New_bridge_config_wrapper_fn(const char* name, char* buf, int32_t size);
typedef int32_t AUTO_Get_bridge_config_wrapper_fn(int32_t index, char* buf, int32_t size);
typedef int32_t Set_bridge_config_by_ifname_wrapper_fn(const char* name, const char* json,
                                                       int32_t len);
typedef int32_t Setup_by_config_fn(const char* name);
typedef int32_t Del_bridge_config_fn(int32_t index);
typedef int32_t Get_dhcpserver_conf_fn(char* buf, int32_t size);
typedef int32_t Add_dhcpserver_fn(int32_t index, const char* json);
typedef int32_t Edit_dhcpserver_fn(int32_t index, const char* json);
typedef int32_t Get_ethernet_config_wrapper_fn(int32_t index, char* buf, int32_t size);
typedef int32_t Get_bonding_config_wrapper_fn(int32_t index, char* buf, int32_t size);
typedef int32_t Get_iface_status_fn(int32_t index, char* buf, int32_t size);
typedef int32_t Get_interface_count_fn(int32_t which);

/* clang-format off */
#define LINKCFG_ENTRY_POINTS(X)              \
  X(New_bridge_config_wrapper)               \
  X(AUTO_Get_bridge_config_wrapper)          \
  X(Set_bridge_config_by_ifname_wrapper)     \
  X(Setup_by_config)                         \
  X(Del_bridge_config)                       \
  X(Get_dhcpserver_conf)                     \
  X(Add_dhcpserver)                          \
  X(Edit_dhcpserver)                         \
  X(Get_ethernet_config_wrapper)             \
  X(Get_bonding_config_wrapper)              \
  X(Get_iface_status)                        \
  X(Get_interface_count)
/* clang-format on */

#ifdef LINKCFG_DEFINES_ENTRY_POINTS
#define LINKCFG_DECLARE(name) name##_fn name;
LINKCFG_ENTRY_POINTS(LINKCFG_DECLARE)
#undef LINKCFG_DECLARE
#endif

#ifdef __cplusplus
}
#endif

#endif
