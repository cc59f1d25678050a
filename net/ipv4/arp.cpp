// ARP: the IPv4 neighbour table and the ARP protocol.
#include <veska/arp.h>
#include <veska/ip_options.h>
