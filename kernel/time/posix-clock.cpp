// Driver clocks behind character devices: the file operations that forward
// to the clock's driver, and the clock-call operations of descriptor clock
// ids. Every operation holds the clock's semaphore for reading and fails
// with -ENODEV once the clock was unregistered, however long the file on
// it stays open.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/kernel.h>
#include <veska/poll.h>
#include <veska/posix-clock.h>
#include <veska/read_write.h>

namespace {

// The clock an operation may use: held for reading; null (nothing held)
// when it is gone.
posix_clock *get_posix_clock(file *f) {
  auto *pc = static_cast<posix_clock *>(f->private_data);
  if (!pc) return nullptr;
  down_read(&pc->rwsem);
  if (!pc->zombie) return pc;
  up_read(&pc->rwsem);
  return nullptr;
}

void put_posix_clock(posix_clock *pc) { up_read(&pc->rwsem); }

void delete_clock(kref *k) {
  posix_clock *pc = container_of(k, posix_clock, kref);
  if (pc->release) pc->release(pc);
}

// The character device record lives inside the clock, and the file layer
// drops its reference on it only after the file's release: the record's
// last user, not the file's release, lets the clock go.
void posix_clock_cdev_release(cdev_kobj *kobj) {
  posix_clock *pc = container_of(container_of(kobj, cdev, kobj), posix_clock, cdev);
  pc->cdev_release(kobj);
  kref_put(&pc->kref, delete_clock);
}

ssize_t posix_clock_read(file *f, char *ubuf, size_t count, loff_t *) {
  posix_clock *pc = get_posix_clock(f);
  if (!pc) return -ENODEV;
  ssize_t err = pc->ops.read ? pc->ops.read(pc, f->f_flags, ubuf, count) : -EINVAL;
  put_posix_clock(pc);
  return err;
}

unsigned int posix_clock_poll(file *f, poll_table *wait) {
  posix_clock *pc = get_posix_clock(f);
  if (!pc) return POLLERR;
  unsigned int result = pc->ops.poll ? pc->ops.poll(pc, f, wait) : 0;
  put_posix_clock(pc);
  return result;
}

long posix_clock_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  posix_clock *pc = get_posix_clock(f);
  if (!pc) return -ENODEV;
  long err = pc->ops.ioctl ? pc->ops.ioctl(pc, cmd, arg) : -ENOTTY;
  put_posix_clock(pc);
  return err;
}

int posix_clock_mmap(file *f, vm_area_struct *vma) {
  posix_clock *pc = get_posix_clock(f);
  if (!pc) return -ENODEV;
  int err = pc->ops.mmap ? pc->ops.mmap(pc, vma) : -ENODEV;
  put_posix_clock(pc);
  return err;
}

int posix_clock_fasync(int fd, file *f, int on) {
  posix_clock *pc = get_posix_clock(f);
  if (!pc) return -ENODEV;
  int err = pc->ops.fasync ? pc->ops.fasync(pc, fd, f, on) : 0;
  put_posix_clock(pc);
  return err;
}

int posix_clock_open(inode *ino, file *f) {
  posix_clock *pc = container_of(static_cast<cdev *>(ino->i_cdev), posix_clock, cdev);
  down_read(&pc->rwsem);
  int err = -ENODEV;
  if (!pc->zombie) {
    err = pc->ops.open ? pc->ops.open(pc, f->f_mode) : 0;
    if (!err) {
      kref_get(&pc->kref);
      f->private_data = pc;
    }
  }
  up_read(&pc->rwsem);
  return err;
}

int posix_clock_release(inode *, file *f) {
  auto *pc = static_cast<posix_clock *>(f->private_data);
  int err = pc->ops.release ? pc->ops.release(pc) : 0;
  kref_put(&pc->kref, delete_clock);
  f->private_data = nullptr;
  return err;
}

constinit const file_operations posix_clock_file_operations = {
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

// A clock id resolved to its file and clock, the clock held for reading.
struct posix_clock_desc {
  file *fp;
  posix_clock *clk;
};

int get_clock_desc(int id, bool atomic, posix_clock_desc *cd) {
  file *fp = fget(clockid_to_fd(id));
  if (!fp) return -EINVAL;
  auto *pc = static_cast<posix_clock *>(fp->private_data);
  if (!fp->f_op || fp->f_op->open != posix_clock_open || !pc) {
    fput(fp);
    return -EINVAL;
  }
  // The timer calls run with the timer's lock held and may not sleep: while
  // an unregistration holds the semaphore they are told to try again
  // (-EBUSY here), and the timer layer lets go of its lock, yields and
  // retries, so they answer once the unregistration is through.
  if (!atomic)
    down_read(&pc->rwsem);
  else if (!down_read_trylock(&pc->rwsem)) {
    fput(fp);
    return -EBUSY;
  }
  if (pc->zombie) {
    up_read(&pc->rwsem);
    fput(fp);
    return -ENODEV;
  }
  cd->fp = fp;
  cd->clk = pc;
  return 0;
}

void put_clock_desc(posix_clock_desc *cd) {
  put_posix_clock(cd->clk);
  fput(cd->fp);
}

// Resolves the id, refuses a file not open for writing where the call sets
// the clock, runs op on the clock and lets go of the clock and the file.
template <typename Op>
int with_clock(int id, bool atomic, bool sets, Op op) {
  posix_clock_desc cd;
  int err = get_clock_desc(id, atomic, &cd);
  if (err) return err;
  err = sets && !(cd.fp->f_mode & FMODE_WRITE) ? -EACCES : op(cd.clk);
  put_clock_desc(&cd);
  return err;
}

// The driver's operation `slot`, or -EOPNOTSUPP where it has none.
#define PC_CALL(id, atomic, sets, slot, ...) \
  with_clock(id, atomic, sets,                \
             [&](posix_clock *pc) { return pc->ops.slot ? pc->ops.slot(pc, __VA_ARGS__) : -EOPNOTSUPP; })

int pc_clock_getres(int id, timespec64 *ts) { return PC_CALL(id, false, false, clock_getres, ts); }
int pc_clock_settime(int id, const timespec64 *ts) { return PC_CALL(id, false, true, clock_settime, ts); }
int pc_clock_gettime(int id, timespec64 *ts) { return PC_CALL(id, false, false, clock_gettime, ts); }
int pc_clock_adjtime(int id, timex *tx) { return PC_CALL(id, false, true, clock_adjtime, tx); }
int pc_timer_create(posix_timer *t) { return PC_CALL(t->clock_id, false, false, timer_create, t); }
// A busy clock asks the timer layer to retry (1).
int retry_when_busy(int err) { return err == -EBUSY ? 1 : err; }
int pc_timer_settime(posix_timer *t, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting) {
  return retry_when_busy(
      PC_CALL(t->clock_id, true, false, timer_settime, t, flags, new_setting, old_setting));
}
int pc_timer_delete(posix_timer *t) {
  return retry_when_busy(PC_CALL(t->clock_id, true, false, timer_delete, t));
}
#undef PC_CALL

void pc_timer_gettime(posix_timer *t, itimerspec64 *cur) {
  // Nothing to report: a clock that is gone or has no such operation
  // leaves cur as it was.
  (void)with_clock(t->clock_id, true, false, [&](posix_clock *pc) {
    if (pc->ops.timer_gettime) pc->ops.timer_gettime(pc, t, cur);
    return 0;
  });
}

}  // namespace

constinit const posix_clock_ops posix_clock_dynamic_ops = {
    .getres = pc_clock_getres,
    .set = pc_clock_settime,
    .get = pc_clock_gettime,
    .adjust = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nanosleep = nullptr,
    .nanosleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_delete = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

int posix_clock_register(posix_clock *pc, dev_t devid) {
  kref_init(&pc->kref);
  init_rwsem(&pc->rwsem);
  pc->zombie = false;
  cdev_init(&pc->cdev, &posix_clock_file_operations);
  pc->cdev.owner = pc->ops.owner;
  pc->cdev_release = pc->cdev.kobj.release;
  pc->cdev.kobj.release = posix_clock_cdev_release;
  int err = cdev_add(&pc->cdev, devid, 1);
  // The record's reference on the clock; a failed add leaves nothing that
  // could drop it.
  if (!err) kref_get(&pc->kref);
  return err;
}

void posix_clock_unregister(posix_clock *pc) {
  cdev_del(&pc->cdev);
  down_write(&pc->rwsem);
  pc->zombie = true;
  up_write(&pc->rwsem);
  kref_put(&pc->kref, delete_clock);
}
