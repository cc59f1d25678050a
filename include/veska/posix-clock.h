// Clocks provided by drivers and reached through a character device: user
// space opens the device and passes the descriptor, turned into a clock id,
// to the clock and timer calls. The driver embeds a posix_clock in its own
// record and frees that record from `release`, which runs once the clock
// is unregistered and the last file on it is gone.
#pragma once
#include <veska/cdev.h>
#include <veska/kref.h>
#include <veska/posix-timers.h>
#include <veska/rwsem.h>
#include <veska/types.h>

struct posix_clock;
struct poll_table;
struct timex;
struct vm_area_struct;

// The driver's operations; any may be empty.
struct posix_clock_operations {
  module *owner;
  int (*clock_adjtime)(posix_clock *pc, timex *tx);
  int (*clock_gettime)(posix_clock *pc, timespec64 *ts);
  int (*clock_getres)(posix_clock *pc, timespec64 *ts);
  int (*clock_settime)(posix_clock *pc, const timespec64 *ts);
  int (*timer_create)(posix_clock *pc, posix_timer *timer);
  int (*timer_delete)(posix_clock *pc, posix_timer *timer);
  void (*timer_gettime)(posix_clock *pc, posix_timer *timer, itimerspec64 *cur);
  int (*timer_settime)(posix_clock *pc, posix_timer *timer, int flags, itimerspec64 *new_setting,
                       itimerspec64 *old_setting);
  int (*fasync)(posix_clock *pc, int fd, file *f, int on);
  long (*ioctl)(posix_clock *pc, unsigned int cmd, unsigned long arg);
  int (*mmap)(posix_clock *pc, vm_area_struct *vma);
  int (*open)(posix_clock *pc, fmode_t mode);
  unsigned int (*poll)(posix_clock *pc, file *f, poll_table *wait);
  int (*release)(posix_clock *pc);
  ssize_t (*read)(posix_clock *pc, unsigned int flags, char *ubuf, size_t count);
};

struct posix_clock {
  posix_clock_operations ops;
  cdev cdev;
  // One for the registration, one per open file, and one the character
  // device record holds until the file layer lets go of it.
  kref kref;
  // Held for reading by every operation, for writing by unregistration: no
  // operation runs on, or starts after, a clock being taken away.
  rwsem rwsem;
  bool zombie;
  void (*release)(posix_clock *pc);
  // The character device record's own release, run before the record's
  // reference on the clock is dropped.
  void (*cdev_release)(cdev_kobj *kobj);
};

// Clock ids of descriptors: the complement of the descriptor, shifted up
// three bits, with 3 in the low bits.
static inline int fd_to_clockid(unsigned int fd) { return (int)((~fd) << 3) | 3; }
static inline unsigned int clockid_to_fd(int id) { return (unsigned int)~(id >> 3); }

[[nodiscard]] int posix_clock_register(posix_clock *pc, dev_t devid);
void posix_clock_unregister(posix_clock *pc);

// The clock-call operations of every descriptor clock id.
extern const posix_clock_ops posix_clock_dynamic_ops;
