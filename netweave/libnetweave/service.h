// Restarting the host's network service after a change of its IP-security rules. It runs only while
// "IP Security" is on in Halcyon.conf and the firewall application is not enabled in Wallgate.conf;
// every failing step is logged at error level with the command's output and the restart goes on.
#pragma once

#include "netweave/libnetweave/libnetweave.h"
