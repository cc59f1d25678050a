// The handler of every system-call number that has no implementation.
#include <veska/errno.h>
#include <asm/syscall.h>

long syscall_not_implemented() { return -ENOSYS; }
