// The single o32 entry through which user space reaches System V IPC: the
// low 16 bits of `call` select the operation, the high 16 bits a version.
#include <veska/ipc.h>
#include <veska/errno.h>
#include <mips/uaccess.h>

namespace {
enum : unsigned {
  SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4,
  MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14,
  SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24,
};
}  // namespace

long ipc(unsigned call, int first, unsigned long second, unsigned long third, u32 ptr, long fifth) {
  unsigned version = call >> 16;
  switch (call & 0xffff) {
    case SEMOP:
      return semtimedop(first, ptr, (unsigned)second, 0);
    case SEMTIMEDOP:
      return semtimedop(first, ptr, (unsigned)second, (u32)fifth);
    case SEMGET:
      return semget(first, (int)second, (int)third);
    case SEMCTL: {
      if (!ptr) return -EINVAL;
      u32 arg;
      if (get_user_u32(arg, ptr)) return -EFAULT;
      return semctl(first, (int)second, (int)third, arg);
    }
    case MSGSND:
      return msgsnd(first, ptr, second, (int)third);
    case MSGRCV:
      if (version == 0) {
        if (!ptr) return -EINVAL;
        u32 buf, type;
        if (get_user_u32(buf, ptr) || get_user_u32(type, ptr + 4)) return -EFAULT;
        return msgrcv(first, buf, second, (long)(s32)type, (int)third);
      }
      return msgrcv(first, ptr, second, fifth, (int)third);
    case MSGGET:
      return msgget(first, (int)second);
    case MSGCTL:
      return msgctl(first, (int)second, ptr);
    case SHMAT: {
      // The attach address goes to user space through `third`.
      if (version == 1) return -EINVAL;
      unsigned long raddr;
      long err = do_shmat(first, ptr, (int)second, &raddr, 0x40000);
      if (err) return err;
      return put_user_u32((u32)raddr, (u32)third) ? -EFAULT : 0;
    }
    case SHMDT:
      return shmdt(ptr);
    case SHMGET:
      return shmget(first, second, (int)third);
    case SHMCTL:
      return shmctl(first, (int)second, ptr);
  }
  return -ENOSYS;
}
