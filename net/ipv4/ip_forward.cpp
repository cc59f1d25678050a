// Forwarding of IPv4 packets that input routing sent on.
#include <veska/ip_output.h>

// Bits 1-4 of the type of service select the queueing band: the
// low-delay bit (0x10) the interactive one, throughput (0x08) bulk.
constinit const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
