// TCP segment output: options on the wire, the offered window, MSS
// conversions and the small-queue throttle.
#include <veska/tcp_output.h>
