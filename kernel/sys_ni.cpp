// The handler of every system-call number that has no implementation.
#include <veska/errno.h>
#include <mips/syscall.h>

long syscall_not_implemented() { return -ENOSYS; }
