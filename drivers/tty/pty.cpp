// Pseudo-terminal pairs: a master made by opening "/dev/ptmx" and its
// slave, a node of devpts. Each side is the other's driver: bytes written
// on one arrive as input on the other.
//
// Lock order: tty_mutex, the master's terminal lock, the slave's.
// devpts_mutex guards binding a slave node to its terminal (lookup) and
// removing the node.
#include <veska/bitops.h>
#include <veska/cdev.h>
#include <veska/device.h>
#include <veska/devpts.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/open.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tty.h>
#include <mips/uaccess.h>

namespace {

// Implements both ends of a terminal pair over one shared set of callbacks, with per-side
// behaviour chosen by the driver subtype. Opening the multiplexer reserves an index, builds master
// and slave together, publishes the slave's node and then opens the master. A write goes straight
// into the peer's port buffer, so neither side queues output of its own. Packet mode is a flag on
// the master, while the pending status bits gather on the slave. Teardown is driven by the master:
// its close removes the node and hangs up the slave, and the shutdown callback gives back the
// index.
constexpr int UNIX98_PTY_MASTER_MAJOR = 128, UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr int PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;
constexpr u8 TIOCPKT_FLUSHWRITE = 0x02, TIOCPKT_STOP = 0x04, TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10,
             TIOCPKT_DOSTOP = 0x20, TIOCPKT_IOCTL = 0x40;
constexpr unsigned TIOCSPTLCK = 0x80045431, TIOCGPTLCK = 0x40045439, TIOCPKT = 0x5470, TIOCGPKT = 0x40045438,
                   TIOCGPTN = 0x40045430, TIOCSIG = 0x80045436;
constexpr int PTY_INPUT_LIMIT = 8192;

constinit DEFINE_MUTEX(devpts_mutex);
tty_driver *ptm_driver;
tty_driver *pts_driver;
file_operations ptmx_fops;

// Matters most for driver_data, which holds a devpts_instance on a master but the node's inode on
// a slave; check the side before casting.
bool is_master(const tty *t) { return t->driver->subtype == PTY_TYPE_MASTER; }

void wake_readers(tty *t) { wake_up_interruptible_poll(&t->read_wait, POLLIN); }
void wake_writers(tty *t) { wake_up_interruptible_poll(&t->write_wait, POLLOUT); }

int pty_open(tty *t, file *) {
  if (!t || !t->link) return -ENODEV;
  // A slave opens only while its master is unlocked and has a count of exactly 1. Either side is
  // refused once its peer has closed.
  bool refuse = test_bit(TTY_OTHER_CLOSED, &t->flags) ||
                (!is_master(t) && (test_bit(TTY_PTY_LOCK, &t->link->flags) || t->link->count != 1));
  if (refuse) {
    // The bit also tells pty_close that this slave open was refused, so closing it leaves the
    // master unmarked.
    set_bit(TTY_IO_ERROR, &t->flags);
    return -EIO;
  }
  clear_bit(TTY_IO_ERROR, &t->flags);
  // Lets a master whose last slave user had gone carry on when the slave is opened again.
  clear_bit(TTY_OTHER_CLOSED, &t->link->flags);
  // Set from the start, and again after each pty_unthrottle, so that a reader draining its input
  // keeps calling back to wake the writing peer.
  set_bit(TTY_THROTTLED, &t->flags);
  return 0;
}

void pty_close(tty *t, file *) {
  if (is_master(t)) {
    if (t->count > 1) printk(KERN_WARNING "master pty_close: count = %d!!\n", t->count);
  } else {
    // The master's open holds one count of the slave.
    if (test_bit(TTY_IO_ERROR, &t->flags) || t->count > 2) return;
  }
  set_bit(TTY_IO_ERROR, &t->flags);
  wake_readers(t);
  wake_writers(t);
  t->packet = false;
  tty *link = t->link;
  if (!link) return;
  // The peer is flagged before its sleepers are woken, so they see the closed state when they
  // recheck.
  set_bit(TTY_OTHER_CLOSED, &link->flags);
  wake_readers(link);
  wake_writers(link);
  if (is_master(t)) {
    set_bit(TTY_OTHER_CLOSED, &t->flags);
    {
      mutex_guard g(&devpts_mutex);
      // Null if node creation failed in ptmx_open or the node is already gone. Clearing the
      // pointer under the mutex stops a second removal.
      if (link->driver_data) {
        devpts_pty_node_remove(static_cast<inode *>(link->driver_data));
        link->driver_data = nullptr;
      }
    }
    // Runs after devpts_mutex is dropped, so the hangup never happens with that lock held.
    tty_vhangup(link);
  }
}

// Returns how many bytes the peer's buffer accepted, which may be fewer than c; the caller must
// offer the rest again. A stopped side accepts none.
int pty_write(tty *t, const u8 *buf, int c) {
  if (t->stopped) return 0;
  if (c <= 0) return c;
  tty_port *to = t->link->port;
  c = tty_insert_flip_string_fixed_flag(to, buf, TTY_NORMAL, (size_t)c);
  if (c) tty_flip_buffer_push(to);
  return c;
}

int pty_write_room(tty *t) {
  if (t->stopped) return 0;
  int n = tty_buffer_space_avail(t->link->port);
  return n < 0 ? 0 : n;
}

// Nothing is ever pending here, since pty_write puts bytes directly into the peer's port.
int pty_chars_in_buffer(tty *) { return 0; }

void pty_unthrottle(tty *t) {
  tty_wakeup(t->link);
  set_bit(TTY_THROTTLED, &t->flags);
}

// Output flushed on this side is the other side's unread input.
void pty_flush_buffer(tty *t) {
  tty *to = t->link;
  if (!to) return;
  ldisc_instance *ld = tty_ldisc_ref(to);
  tty_flip_discard(to, ld);
  if (ld) tty_ldisc_deref(ld);
  // The flush is reported only to a peer in packet mode. The bit is stored on the flushed side,
  // and the wakeup lets the peer's reader collect it.
  if (to->packet) {
    {
      irq_save_guard g;
      t->ctrl_status |= TIOCPKT_FLUSHWRITE;
    }
    wake_readers(to);
  }
}

// Replaces one status bit with its opposite and keeps the others. With 0x0A pending, a stop clears
// 0x08 and sets 0x04, leaving 0x06, so an unreported flush bit survives. Interrupts are off so
// that the read-modify-write is not split.
void pty_set_status(tty *t, u8 clear, u8 set) {
  {
    irq_save_guard g;
    t->ctrl_status = (u8)((t->ctrl_status & ~clear) | set);
  }
  wake_readers(t->link);
}

void pty_stop(tty *t) {
  if (t->link->packet) pty_set_status(t, TIOCPKT_START, TIOCPKT_STOP);
}

void pty_start(tty *t) {
  if (t->link->packet) pty_set_status(t, TIOCPKT_STOP, TIOCPKT_START);
}

// True only if IXON is on and both characters have exactly these values; remapping either one
// counts as no flow control.
bool flow_active(const tty_termios *tm) {
  return (tm->c_iflag & IXON) && tm->c_cc[VSTOP] == 0x13 && tm->c_cc[VSTART] == 0x11;
}

void pty_set_termios(tty *t, tty_termios *old) {
  if (t->link->packet) {
    // The old settings are checked too, so that the change which turns EXTPROC off is still
    // reported.
    bool extproc = (old && (old->c_lflag & EXTPROC)) || (t->termios.c_lflag & EXTPROC);
    // With no old settings the previous state counts as inactive. If IXON is then cleared on an
    // active terminal, was is true and now is false, so NOSTOP replaces any pending DOSTOP.
    bool was = old && flow_active(old), now = flow_active(&t->termios);
    bool flow_change = was != now;
    if (flow_change || extproc) {
      {
        irq_save_guard g;
        if (flow_change) {
          t->ctrl_status &= (u8)~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
          t->ctrl_status |= now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
        }
        if (extproc) t->ctrl_status |= TIOCPKT_IOCTL;
      }
      wake_readers(t->link);
    }
  }
  // Applied whether or not packet mode is on: a pair always carries 8-bit characters without
  // parity, whatever the caller asked for.
  t->termios.c_cflag &= ~(CSIZE | PARENB);
  t->termios.c_cflag |= CS8 | CREAD;
}

// An unchanged size returns early without signalling. Otherwise the foreground groups of both
// sides get SIGWINCH, just once if they are the same group, and both terminals store the new size.
int pty_resize(tty *t, void *arg) {
  const tty_winsize *ws = static_cast<const tty_winsize *>(arg);
  tty *pty = t->link;
  mutex_guard g(&t->winsize_mutex);
  if (!memcmp(ws, &t->winsize, sizeof *ws)) return 0;
  struct pid *pgrp = tty_get_pgrp(t);
  if (pgrp) (void)kill_pgrp(pgrp, SIGWINCH, 1);
  struct pid *rpgrp = tty_get_pgrp(pty);
  if (rpgrp && rpgrp != pgrp) (void)kill_pgrp(rpgrp, SIGWINCH, 1);
  put_pid(pgrp);
  put_pid(rpgrp);
  t->winsize = *ws;
  pty->winsize = *ws;
  return 0;
}

// Pair creation, for the master; a slave is never made first.
int pty_unix98_install(tty_driver *d, tty *t) {
  if (d->subtype != PTY_TYPE_MASTER) return -EIO;
  auto *ports = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
  auto *mports = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
  // The slave takes the master's index, which is why shutdown can free the index from either side.
  tty *o = (ports && mports) ? alloc_tty_struct(pts_driver, t->index) : nullptr;
  if (!o) {
    kfree(ports);
    kfree(mports);
    return -ENOMEM;
  }
  memset(&t->termios_locked, 0, sizeof t->termios_locked);
  memset(&o->termios_locked, 0, sizeof o->termios_locked);
  t->termios = d->init_termios;
  o->termios = pts_driver->init_termios;
  __atomic_fetch_add(&pts_driver->refcount, 1, __ATOMIC_RELAXED);
  o->link = t;
  t->link = o;
  tty_flip_init(ports);
  tty_flip_init(mports);
  (void)tty_buffer_set_limit(ports, PTY_INPUT_LIMIT);
  (void)tty_buffer_set_limit(mports, PTY_INPUT_LIMIT);
  // Each port holds the input of its own terminal, so the master's writes land in the slave's port
  // and the reverse.
  o->port = ports;
  t->port = mports;
  ports->tty = o;
  ports->itty = o;
  mports->itty = t;
  __atomic_fetch_add(&d->refcount, 1, __ATOMIC_RELAXED);
  t->count = 1;
  // The hold on the slave that pty_close allows for when it compares the count with 2.
  o->count = 1;
  return 0;
}

void pty_unix98_remove(tty_driver *, tty *) {}

// A master can't be reached by lookup; each one comes from a fresh open of the multiplexer.
tty *ptm_unix98_lookup(tty_driver *, file *, int) { return static_cast<tty *>(ERR_PTR(-EIO)); }

tty *pts_unix98_lookup(tty_driver *, file *f, int) {
  // Keeps the master's close from removing the node while it is being resolved to a terminal.
  mutex_guard g(&devpts_mutex);
  tty *t = devpts_node_tty(f->f_inode);
  return t ? t : static_cast<tty *>(ERR_PTR(-EIO));
}

// May run for either side. The instance pointer lives on the master and is cleared after use, so
// the index and the instance reference are given up once per pair.
void pty_unix98_shutdown(tty *t) {
  tty *master = is_master(t) ? t : t->link;
  auto *fsi = static_cast<devpts_instance *>(master->driver_data);
  if (!fsi) return;
  devpts_index_free(fsi, t->index);
  devpts_sb_put(fsi);
  master->driver_data = nullptr;
}

void pty_cleanup(tty *t) {
  tty_port *port = t->port;
  t->port = nullptr;
  if (port) {
    tty_flip_free_all(port);
    kfree(port);
  }
}

// The lock bit sits on the master, where pty_open looks for it through the slave's link. Any
// nonzero value locks, zero unlocks.
int pty_set_lock(tty *t, unsigned long arg) {
  u32 val;
  if (get_user_u32(val, (u32)arg)) return -EFAULT;
  if (val) set_bit(TTY_PTY_LOCK, &t->flags);
  else clear_bit(TTY_PTY_LOCK, &t->flags);
  return 0;
}

int pty_set_pktmode(tty *t, unsigned long arg) {
  u32 val;
  if (get_user_u32(val, (u32)arg)) return -EFAULT;
  irq_save_guard g;
  if (val) {
    if (!t->packet) {
      // Old status is dropped before the mode goes on, so the master never reads events from
      // before it. Enabling it again while on keeps what is pending.
      t->link->ctrl_status = 0;
      t->packet = true;
    }
  } else {
    t->packet = false;
  }
  return 0;
}

// Lets the master raise one of three keyboard signals in the slave's foreground group; other
// numbers are rejected.
int pty_signal(tty *t, int sig) {
  if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP) return -EINVAL;
  if (t->link) tty_signal_pgrp(t->link, sig);
  return 0;
}

int pty_unix98_ioctl(tty *t, unsigned cmd, unsigned long arg) {
  switch (cmd) {
    case TIOCSPTLCK:
      return pty_set_lock(t, arg);
    case TIOCGPTLCK:
      return put_user_u32(test_bit(TTY_PTY_LOCK, &t->flags) ? 1 : 0, (u32)arg) ? -EFAULT : 0;
    case TIOCPKT:
      return pty_set_pktmode(t, arg);
    case TIOCGPKT:
      return put_user_u32(t->packet ? 1 : 0, (u32)arg) ? -EFAULT : 0;
    case TIOCGPTN:
      return put_user_u32((u32)t->index, (u32)arg) ? -EFAULT : 0;
    case TIOCSIG:
      return pty_signal(t, (int)arg);
    default:
      return -ENOIOCTLCMD;
  }
}

constinit const tty_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

constinit const tty_ops pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// Up to tty_init_dev, each failure undoes the earlier steps by hand. Once the file is attached,
// tty_release does the unwinding through the close and shutdown callbacks.
int ptmx_open(inode *ino, file *f) {
  int ret = nonseekable_open(ino, f);
  if (ret) return ret;
  ret = tty_alloc_file(f);
  if (ret) return ret;
  devpts_instance *fsi = devpts_sb_get();
  if (!fsi) {
    tty_free_file(f);
    return -ENODEV;
  }
  int index;
  {
    mutex_guard g(&devpts_mutex);
    index = devpts_index_alloc(fsi);
  }
  if (index < 0) {
    devpts_sb_put(fsi);
    tty_free_file(f);
    return index;
  }
  tty *t;
  {
    mutex_guard g(&tty_mutex);
    t = tty_init_dev(ptm_driver, index);
  }
  if (IS_ERR(t)) {
    {
      mutex_guard g(&devpts_mutex);
      devpts_index_free(fsi, index);
    }
    devpts_sb_put(fsi);
    tty_free_file(f);
    return (int)PTR_ERR(t);
  }
  // Set before the node exists, so no one can open the slave until the master's owner unlocks it.
  set_bit(TTY_PTY_LOCK, &t->flags);
  // From here shutdown owns the index and the instance reference. Setting it only after
  // tty_init_dev succeeds keeps the error path above from freeing them twice.
  t->driver_data = fsi;
  tty_add_file(t, f);
  inode *slave = devpts_pty_node_create(fsi, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned)index), index, t->link);
  if (IS_ERR(slave)) {
    ret = (int)PTR_ERR(slave);
  } else {
    t->link->driver_data = slave;
    ret = ptm_driver->ops->open(t, f);
  }
  // The terminal comes back from tty_init_dev locked, and must be unlocked before the release
  // below.
  tty_unlock(t);
  if (ret) (void)tty_release(ino, f);
  return ret;
}

tty_driver *pty_alloc(const char *which, const char *driver_name, const char *name, int major, short subtype) {
  tty_driver *d = __tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr,
                                     TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                         TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC);
  if (IS_ERR(d)) panic("Couldn't allocate Unix98 %s driver", which);
  d->driver_name = driver_name;
  d->name = name;
  d->major = major;
  d->minor_start = 0;
  d->type = 4;
  d->subtype = subtype;
  d->init_termios = tty_std_termios;
  d->init_termios.c_cflag = B38400 | CS8 | CREAD;
  d->init_termios.c_ispeed = d->init_termios.c_ospeed = 38400;
  return d;
}

int __init pty_init() {
  ptm_driver = pty_alloc("ptm", "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER);
  pts_driver = pty_alloc("pts", "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE);
  // The master passes bytes through raw; line processing such as echo belongs to the slave, which
  // keeps the standard flags.
  ptm_driver->init_termios.c_iflag = 0;
  ptm_driver->init_termios.c_oflag = 0;
  ptm_driver->init_termios.c_lflag = 0;
  ptm_driver->other = pts_driver;
  pts_driver->other = ptm_driver;
  tty_set_operations(ptm_driver, &ptm_unix98_ops);
  tty_set_operations(pts_driver, &pty_unix98_ops);
  if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
  if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");
  // Takes the ordinary terminal file operations and replaces only open. The device is added last
  // because opening it needs both drivers registered.
  tty_fops_copy(&ptmx_fops);
  ptmx_fops.open = ptmx_open;
  cdev *c = cdev_alloc();
  if (c) cdev_init(c, &ptmx_fops);
  if (!c || cdev_add(c, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
    panic("Couldn't register /dev/ptmx driver");
  (void)device_create(tty_class, nullptr, MKDEV(5, 2), nullptr, "ptmx");
  return 0;
}

}  // namespace

device_initcall(pty_init);
