// Applying terminal settings and the ioctls that read and write them:
// the locked-settings mask, output draining, flushing, and the command
// tables of the discipline helper and the mode ioctls.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/tty.h>
#include <veska/wait.h>
#include <mips/uaccess.h>

namespace {

// Reads and changes a terminal's settings, drains and flushes its data, and starts or stops flow.
// Requests enter at n_tty_ioctl_helper, which handles flushing and flow control itself and passes
// the rest to tty_mode_ioctl. A settings change is copied from the user, may flush input and wait
// for output, and ends in tty_set_termios, which applies the lock mask and then tells the driver
// and the line discipline. The settings are guarded by termios_rwsem, the safe throttle pair by
// throttle_mutex.
constexpr unsigned TCGETS = 0x540d, TCSETS = 0x540e, TCSETSW = 0x540f, TCSETSF = 0x5410,
                   TCGETS2 = 0x4030542a, TCSETS2 = 0x8030542b, TCSETSW2 = 0x8030542c, TCSETSF2 = 0x8030542d,
                   TIOCGLCKTRMIOS = 0x548b, TIOCSLCKTRMIOS = 0x548c, TIOCGSOFTCAR = 0x5481,
                   TIOCSSOFTCAR = 0x5482;
constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_OLD = 8;
// The user's termios: the record without the two speed words.
constexpr u32 OLD_TERMIOS_SIZE = 40;
// The old commands copy just the first 40 bytes, so the speed words must start exactly there.
static_assert(__builtin_offsetof(tty_termios, c_ispeed) == OLD_TERMIOS_SIZE);

// A pty master (type 4, subtype 1) stands for its linked end, so mode ioctls on the master act on
// the other side's settings. Without a link the terminal itself is used.
tty *real_tty(tty *t) {
  return (t->driver->type == 4 && t->driver->subtype == 1 && t->link) ? t->link : t;
}

void unset_locked_termios(tty_termios *cur, const tty_termios *old, const tty_termios *locked) {
  // A set lock bit keeps the old value and a clear one lets the new value in: cur 0b1100, old
  // 0b1010, lock 0b0110 gives 0b1000 | 0b0010 = 0b1010.
  auto keep = [](u32 cur_v, u32 old_v, u32 lock) { return (cur_v & ~lock) | (old_v & lock); };
  cur->c_iflag = keep(cur->c_iflag, old->c_iflag, locked->c_iflag);
  cur->c_oflag = keep(cur->c_oflag, old->c_oflag, locked->c_oflag);
  cur->c_cflag = keep(cur->c_cflag, old->c_cflag, locked->c_cflag);
  cur->c_lflag = keep(cur->c_lflag, old->c_lflag, locked->c_lflag);
  // The line number and control characters are locked whole: any nonzero lock value keeps the old
  // one.
  if (locked->c_line) cur->c_line = old->c_line;
  for (unsigned i = 0; i < NCCS; i++)
    if (locked->c_cc[i]) cur->c_cc[i] = old->c_cc[i];
}

int set_termios_from_user(tty *t, unsigned long arg, int opt) {
  int ret = tty_check_change(t);
  if (ret) return ret;
  tty_termios tmp;
  down_read(&t->termios_rwsem);
  // Start from the current settings, because a 40-byte copy leaves the speed words untouched and
  // they would otherwise be uninitialised.
  tmp = t->termios;
  up_read(&t->termios_rwsem);
  u32 size = (opt & TERMIOS_OLD) ? OLD_TERMIOS_SIZE : (u32)sizeof(tty_termios);
  if (copy_from_user(&tmp, (u32)arg, size)) return -EFAULT;
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);
  ldisc_instance *ld = tty_ldisc_ref(t);
  if (ld) {
    // Input is dropped before the wait, so a wait cut short by a signal returns with the flush
    // done but the settings unchanged.
    if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer) ld->ops->flush_buffer(t);
    tty_ldisc_deref(ld);
  }
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(t, 0);
    if (signal_pending(current)) return -ERESTARTSYS;
  }
  return tty_set_termios(t, &tmp);
}

int copy_termios_out(tty *t, unsigned long arg, u32 size) {
  tty_termios tmp;
  down_read(&t->termios_rwsem);
  tmp = t->termios;
  up_read(&t->termios_rwsem);
  return copy_to_user((u32)arg, &tmp, size) ? -EFAULT : 0;
}

}  // namespace

// A driver without the hook reports nothing pending, so tty_wait_until_sent does not sleep on it.
int tty_chars_in_buffer(tty *t) { return t->ops->chars_in_buffer ? t->ops->chars_in_buffer(t) : 0; }
int tty_write_room(tty *t) { return t->ops->write_room ? t->ops->write_room(t) : 2048; }
void tty_driver_flush_buffer(tty *t) {
  if (t->ops->flush_buffer) t->ops->flush_buffer(t);
}

void tty_wait_until_sent(tty *t, long timeout) {
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  DEFINE_WAIT_FUNC(wait, woken_wake_function);
  // Join the queue before the first test of the buffer; a wakeup arriving between test and sleep
  // would otherwise be lost.
  add_wait_queue(&t->write_wait, &wait);
  while (tty_chars_in_buffer(t) && timeout > 0 && !signal_pending(current))
    timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
  remove_wait_queue(&t->write_wait, &wait);
  if (timeout == MAX_SCHEDULE_TIMEOUT) timeout = 0;
  if (timeout > 0 && t->ops->wait_until_sent) t->ops->wait_until_sent(t, (int)timeout);
}

// Takes termios_rwsem for writing and holds it through both hooks, so callers must not already
// hold it. Both hooks get the previous settings for comparison.
int tty_set_termios(tty *t, tty_termios *new_t) {
  WARN_ON(t->driver->type == 4 && t->driver->subtype == 1);
  down_write(&t->termios_rwsem);
  tty_termios old = t->termios;
  t->termios = *new_t;
  // Masking comes before the hooks, so the driver never sees a change to a locked setting.
  unset_locked_termios(&t->termios, &old, &t->termios_locked);
  if (t->ops->set_termios) t->ops->set_termios(t, &old);
  else tty_termios_copy_hw(&t->termios, &old);
  ldisc_instance *ld = tty_ldisc_ref(t);
  if (ld) {
    if (ld->ops->set_termios) ld->ops->set_termios(t, &old);
    tty_ldisc_deref(ld);
  }
  up_write(&t->termios_rwsem);
  return 0;
}

// Argument 0 drops input, 1 drops output and 2 drops both; others give -EINVAL. A background
// caller may be stopped or refused first.
int tty_perform_flush(tty *t, unsigned long arg) {
  int ret = tty_check_change(t);
  if (ret) return ret;
  ldisc_instance *ld = tty_ldisc_ref_wait(t);
  switch (arg) {
    case 0:
    case 2:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(t);
        // The emptied buffer has room again, so a throttled sender is released. This takes
        // termios_rwsem for writing.
        tty_unthrottle(t);
      }
      if (arg == 2) tty_driver_flush_buffer(t);
      break;
    case 1:
      tty_driver_flush_buffer(t);
      break;
    default:
      ret = -EINVAL;
  }
  if (ld) tty_ldisc_deref(ld);
  return ret;
}

int tty_mode_ioctl(tty *t, file *, unsigned cmd, unsigned long arg) {
  tty *rt = real_tty(t);
  switch (cmd) {
    case TCGETS:
      return copy_termios_out(rt, arg, OLD_TERMIOS_SIZE);
    case TCGETS2:
      return copy_termios_out(rt, arg, sizeof(tty_termios));
    case TCSETSF:
      return set_termios_from_user(rt, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios_from_user(rt, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios_from_user(rt, arg, TERMIOS_OLD);
    case TCSETSF2:
      return set_termios_from_user(rt, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios_from_user(rt, arg, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios_from_user(rt, arg, 0);
    case TIOCGLCKTRMIOS: {
      tty_termios tmp;
      down_read(&rt->termios_rwsem);
      tmp = rt->termios_locked;
      up_read(&rt->termios_rwsem);
      return copy_to_user((u32)arg, &tmp, OLD_TERMIOS_SIZE) ? -EFAULT : 0;
    }
    case TIOCSLCKTRMIOS: {
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_termios tmp = rt->termios_locked;
      if (copy_from_user(&tmp, (u32)arg, OLD_TERMIOS_SIZE)) return -EFAULT;
      down_write(&rt->termios_rwsem);
      rt->termios_locked = tmp;
      up_write(&rt->termios_rwsem);
      return 0;
    }
    case TIOCGSOFTCAR: {
      down_read(&rt->termios_rwsem);
      int v = (rt->termios.c_cflag & CLOCAL) ? 1 : 0;
      up_read(&rt->termios_rwsem);
      return copy_to_user((u32)arg, &v, 4) ? -EFAULT : 0;
    }
    case TIOCSSOFTCAR: {
      int v;
      if (copy_from_user(&v, (u32)arg, 4)) return -EFAULT;
      down_write(&rt->termios_rwsem);
      tty_termios old = rt->termios;
      rt->termios.c_cflag = (rt->termios.c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
      if (rt->ops->set_termios) rt->ops->set_termios(rt, &old);
      // The driver's hook may have altered the flag, so the result is read back: asking for 1 and
      // finding CLOCAL clear gives -EINVAL.
      int ret = ((rt->termios.c_cflag & CLOCAL) != 0) != (v != 0) ? -EINVAL : 0;
      up_write(&rt->termios_rwsem);
      return ret;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

int n_tty_ioctl_helper(tty *t, file *f, unsigned cmd, unsigned long arg) {
  constexpr unsigned TCXONC = 0x5406;
  constexpr unsigned long TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
  if (cmd == TCFLSH) return tty_perform_flush(t, arg);
  if (cmd != TCXONC) return tty_mode_ioctl(t, f, cmd, arg);
  int ret = tty_check_change(t);
  if (ret) return ret;
  switch (arg) {
    case TCOOFF: {
      irq_save_guard g;
      if (!t->flow_stopped) {
        t->flow_stopped = true;
        __stop_tty(t);
      }
      return 0;
    }
    case TCOON: {
      irq_save_guard g;
      // Output is restarted only if TCOOFF stopped it; a repeated TCOON does nothing.
      if (t->flow_stopped) {
        t->flow_stopped = false;
        __start_tty(t);
      }
      return 0;
    }
    case TCIOFF:
      // This asks the other end to stop sending. A zero character means none is configured, and
      // the call succeeds without sending.
      return t->termios.c_cc[VSTOP] ? tty_send_xchar(t, t->termios.c_cc[VSTOP]) : 0;
    case TCION:
      return t->termios.c_cc[VSTART] ? tty_send_xchar(t, t->termios.c_cc[VSTART]) : 0;
    default:
      return -EINVAL;
  }
}

void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud) { tty_termios_encode_baud_rate(&t->termios, ibaud, obaud); }

void tty_throttle(tty *t) {
  rwsem_write_guard g(&t->termios_rwsem);
  // The driver is called only when the flag goes from clear to set, so repeated calls reach it
  // once.
  if (!test_and_set_bit(TTY_THROTTLED, &t->flags) && t->ops->throttle) t->ops->throttle(t);
  t->flow_change = 0;
}

void tty_unthrottle(tty *t) {
  rwsem_write_guard g(&t->termios_rwsem);
  if (test_and_clear_bit(TTY_THROTTLED, &t->flags) && t->ops->unthrottle) t->ops->unthrottle(t);
  t->flow_change = 0;
}

// For line disciplines: the request counts only while the flow-change
// state still asks for it; 1 tells the caller it was overtaken.
int tty_throttle_safe(tty *t) {
  mutex_guard g(&t->throttle_mutex);
  if (test_bit(TTY_THROTTLED, &t->flags)) return 0;
  if (t->flow_change != TTY_THROTTLE_SAFE) return 1;
  set_bit(TTY_THROTTLED, &t->flags);
  if (t->ops->throttle) t->ops->throttle(t);
  return 0;
}

// Mirrors tty_throttle_safe: 0 means the terminal is now, or already was, unthrottled, and 1 means
// flow_change no longer asks for it, leaving the flag and driver untouched.
int tty_unthrottle_safe(tty *t) {
  mutex_guard g(&t->throttle_mutex);
  if (!test_bit(TTY_THROTTLED, &t->flags)) return 0;
  if (t->flow_change != TTY_UNTHROTTLE_SAFE) return 1;
  clear_bit(TTY_THROTTLED, &t->flags);
  if (t->ops->unthrottle) t->ops->unthrottle(t);
  return 0;
}
