// Socket multicast memberships and source filters.
#include <veska/igmp_sock.h>
