// The IPv6 family's boot parameters. "ipv6.disable" set at boot keeps the
// family from registering at all: a reboot is needed to enable it.
#include <veska/moduleparam.h>

int ipv6_disable;
MODULE_PARAM("ipv6.disable", ipv6_disable, int, 0444);
