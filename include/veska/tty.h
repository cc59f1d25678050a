// Terminal settings: the kernel's termios record with its MIPS flag and
// control-character numbering, the default settings and the speed helpers
// serial drivers use.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

constexpr unsigned NCCS = 23;

// Control characters, MIPS numbering.
enum : unsigned {
  VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6, VSWTC = 7,
  VSTART = 8, VSTOP = 9, VSUSP = 10, VREPRINT = 12, VDISCARD = 13, VWERASE = 14, VLNEXT = 15,
  VEOF = 16, VEOL = 17,
};

// Flag bits, MIPS values.
constexpr u32 IGNBRK = 0x01, BRKINT = 0x02, IGNPAR = 0x04, PARMRK = 0x08, INPCK = 0x10, ICRNL = 0x100, IXON = 0x400,
              IXANY = 0x800, IXOFF = 0x1000;
constexpr u32 OPOST = 0x1, ONLCR = 0x4;
constexpr u32 CBAUD = 0x100f, CBAUDEX = 0x1000, BOTHER = 0x1000, B38400 = 0xf, CS8 = 0x30,
              CREAD = 0x80, HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = CBAUD << 16;
constexpr u32 CSIZE = 0x30, CSTOPB = 0x40, PARENB = 0x100, PARODD = 0x200, CMSPAR = 0x40000000, CRTSCTS = 0x80000000;
constexpr unsigned IBSHIFT = 16;
// The flush request, which the line discipline and the tty layer both take.
constexpr unsigned TCFLSH = 0x5407;
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, IEXTEN = 0x100,
              ECHOCTL = 0x200, ECHOKE = 0x800;
constexpr u32 ECHONL = 0x40, NOFLSH = 0x80, TOSTOP = 0x8000, EXTPROC = 0x10000;

struct tty_termios {
  u32 c_iflag;
  u32 c_oflag;
  u32 c_cflag;
  u32 c_lflag;
  u8 c_line;
  u8 c_cc[NCCS];
  u32 c_ispeed;
  u32 c_ospeed;
};
static_assert(sizeof(tty_termios) == 48);
static_assert(__builtin_offsetof(tty_termios, c_cc) == 17);
static_assert(__builtin_offsetof(tty_termios, c_ispeed) == 40);

extern const tty_termios tty_std_termios;

// Speeds in bits per second from the flags (or the exact speed fields with
// BOTHER).
[[nodiscard]] u32 tty_termios_baud_rate(tty_termios *t);
[[nodiscard]] u32 tty_termios_input_baud_rate(tty_termios *t);
// Stores the speeds and the nearest standard codes (BOTHER when none is
// within 2%).
void tty_termios_encode_baud_rate(tty_termios *t, u32 ibaud, u32 obaud);
// For drivers without their own settings hook: the hardware keeps the
// old line settings except HUPCL, CREAD and CLOCAL.
void tty_termios_copy_hw(tty_termios *new_t, const tty_termios *old);
// 1 when the speeds or the line settings outside HUPCL, CREAD and CLOCAL
// differ.
[[nodiscard]] int tty_termios_hw_change(const tty_termios *a, const tty_termios *b);

// ---------------------------------------------------------------------------
// Terminal objects, line disciplines and the input queue.

#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

struct fasync_struct;
struct file;
struct file_operations;
struct module;
struct pid;
struct poll_table;
struct tty;
struct tty_driver;
struct tty_port;
struct task_struct;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_LDISC_MAGIC = 0x5403;

// Terminal flag bits (tty::flags).
enum : unsigned {
  TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3, TTY_DO_WRITE_WAKEUP = 5,
  TTY_LDISC_OPEN = 11, TTY_PTY_LOCK = 16, TTY_NO_WRITE_SPLIT = 17, TTY_HUPPED = 18, TTY_LDISC_HALTED = 22,
};

// Driver flags (tty_driver::flags).
constexpr unsigned long TTY_DRIVER_INSTALLED = 0x01, TTY_DRIVER_RESET_TERMIOS = 0x02,
                        TTY_DRIVER_REAL_RAW = 0x04, TTY_DRIVER_DYNAMIC_DEV = 0x08,
                        TTY_DRIVER_DEVPTS_MEM = 0x10, TTY_DRIVER_HARDWARE_BREAK = 0x20,
                        TTY_DRIVER_DYNAMIC_ALLOC = 0x40, TTY_DRIVER_UNNUMBERED_NODE = 0x80;

// Flags of received bytes.
enum : u8 { TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4 };

constexpr int N_TTY = 0;
constexpr int NR_LDISCS = 30;

struct ldisc_ops {
  int magic;
  const char *name;
  int num;
  int flags;
  int (*open)(tty *t);
  void (*close)(tty *t);
  void (*flush_buffer)(tty *t);
  ssize_t (*chars_in_buffer)(tty *t);
  ssize_t (*read)(tty *t, file *f, u32 ubuf, size_t count);
  ssize_t (*write)(tty *t, file *f, const u8 *buf, size_t count);
  int (*ioctl)(tty *t, file *f, unsigned cmd, unsigned long arg);
  long (*ioctl_compat)(tty *t, file *f, unsigned cmd, unsigned long arg);
  void (*set_termios)(tty *t, tty_termios *old);
  unsigned (*poll)(tty *t, file *f, poll_table *pt);
  int (*hangup)(tty *t);
  void (*receive)(tty *t, const u8 *cp, const u8 *fp, int count);
  void (*write_wakeup)(tty *t);
  void (*carrier_change)(tty *t, unsigned status);
  int (*fasync)(tty *t, int on);
  int (*receive_counted)(tty *t, const u8 *cp, const u8 *fp, int count);
  module *owner;
  int refcount;  // live instances; guarded by the registry lock
};

struct ldisc_instance {
  ldisc_ops *ops;
  tty *tty;
};

// The per-terminal reader/writer semaphore of the discipline: readers use
// the discipline, a switch, a hangup or the final release write-hold it.
struct ldisc_sem {
  int count;  // atomic; low 16 bits active holders, multiples of -65536 per waiter or writer
  spinlock_t wait_lock;
  unsigned int wait_readers;
  list_head read_wait;
  list_head write_wait;
};

constexpr int LDSEM_ACTIVE_BIAS = 1, LDSEM_ACTIVE_MASK = 0xffff, LDSEM_WAIT_BIAS = -0x10000,
              LDSEM_READ_BIAS = LDSEM_ACTIVE_BIAS, LDSEM_WRITE_BIAS = LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS;

// One chunk of a port's input queue: `size` characters followed by `size`
// flags, or 2 * `size` characters when every byte is normal.
struct tty_flip_chunk {
  tty_flip_chunk *next;
  int used;
  int size;
  int commit;  // published to the consumer; written before `next`
  int read;
  int flags;
  // The character and flag areas follow the header.
  u8 *data() { return reinterpret_cast<u8 *>(this + 1); }
};
constexpr int TTY_FLIP_NO_FLAGS = 0x1;
constexpr int TTY_FLIP_MIN_SIZE = 256;
constexpr int TTY_FLIP_MAX_STEP = 1792;

struct tty_flip_queue {
  tty_flip_chunk *head;
  work_item work;
  mutex lock;    // "&buf->lock": the consumer and exclusive users
  int priority;  // atomic; non-zero makes the consumer stop at its next step
  tty_flip_chunk sentinel;
  tty_flip_chunk *free;  // released 256-byte chunks
  int mem_used;          // atomic
  int mem_limit;
  tty_flip_chunk *tail;
};

struct tty_port_ops {
  int (*carrier_raised)(tty_port *port);
  void (*dtr_rts)(tty_port *port, int on);
  void (*shutdown)(tty_port *port);
  int (*activate)(tty_port *port, tty *t);
  void (*destruct)(tty_port *port);
};

// Port flag bits (tty_port::flags); the others belong to the serial core.
enum : unsigned {
  ASYNCB_HUP_NOTIFY = 0, ASYNCB_CLOSING = 27, ASYNCB_NORMAL_ACTIVE = 29, ASYNCB_INITIALIZED = 31,
};

// The per-line object that outlives an open terminal: the input queue, the
// open count across re-opens, the hardware state and the close timing.
struct tty_port {
  tty_flip_queue buf;
  tty *tty;   // counted; changed under `lock`
  struct tty *itty;  // the terminal whose release is pending; the input work uses it
  const tty_port_ops *ops;
  // Guards `tty`, `blocked_open` and `count` (interrupts masked).
  spinlock_t lock;
  int blocked_open;  // openers waiting for carrier
  int count;
  waitqueue_head open_wait;
  waitqueue_head delta_msr_wait;  // modem-status changes
  unsigned long flags;  // ASYNCB_*, and the serial core's bits
  unsigned console : 1;  // a console's hardware is never shut down
  unsigned low_latency : 1;
  ::mutex mutex;      // open and shutdown
  ::mutex buf_mutex;  // the transmit buffer
  u8 *xmit_buf;
  unsigned close_delay;   // jiffies
  unsigned closing_wait;  // jiffies; 0xffff: do not wait
  int drain_delay;        // FIFO size in characters; 0: no timed drain
  int refcount;
};
constexpr unsigned ASYNC_CLOSING_WAIT_NONE = 0xffff;

struct tty_ops;

// The window size as the ioctls exchange it.
struct tty_winsize {
  u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};
static_assert(sizeof(tty_winsize) == 8);

struct tty {
  int magic;
  int refcount;  // atomic
  tty_driver *driver;
  const tty_ops *ops;
  int index;
  ldisc_sem ldisc_sem;
  ldisc_instance *ldisc;
  mutex atomic_write_lock;
  mutex legacy_mutex;
  mutex throttle_mutex;
  rwsem termios_rwsem;
  mutex winsize_mutex;
  spinlock_t ctrl_lock;
  spinlock_t flow_lock;
  tty_termios termios;
  tty_termios termios_locked;
  char name[64];
  unsigned long flags;
  int count;
  waitqueue_head write_wait;
  waitqueue_head read_wait;
  void *disc_data;
  void *driver_data;
  int receive_room;
  tty *link;
  tty_port *port;
  // Queued when the last reference goes, to free the record.
  work_item hangup_work;
  tty_winsize winsize;  // guarded by winsize_mutex
  list_head tty_files;  // tty_file_private entries; guarded by the terminal lock
  // Foreground process group and session: counted, changed under ctrl_lock.
  struct pid *pgrp;
  struct pid *session;
  // Output flow: stopped by stop_tty, and by the flow-control characters
  // (both under flow_lock).
  bool stopped;
  bool flow_stopped;
  // Packet mode (on a master) and the events it reports (kept on the
  // slave); under ctrl_lock.
  bool packet;
  u8 ctrl_status;
  fasync_struct *fasync;  // guarded by the terminal lock
  work_item SAK_work;
  // The chunk buffer of writers; guarded by atomic_write_lock.
  u8 *write_buf;
  size_t write_cnt;
  int flow_change;  // TTY_THROTTLE_SAFE or TTY_UNTHROTTLE_SAFE while one is asked for
};

constexpr int TTY_THROTTLE_SAFE = 1, TTY_UNTHROTTLE_SAFE = 2;

// One open file of a terminal.
struct tty_file_private {
  tty *tty;
  file *file;
  list_head list;
};

struct tty_ops {
  tty *(*lookup)(tty_driver *d, file *f, int idx);
  int (*install)(tty_driver *d, tty *t);
  void (*remove)(tty_driver *d, tty *t);
  int (*open)(tty *t, file *f);
  void (*close)(tty *t, file *f);
  void (*shutdown)(tty *t);
  void (*cleanup)(tty *t);
  int (*write)(tty *t, const u8 *buf, int count);
  int (*put_char)(tty *t, u8 ch);
  void (*flush_chars)(tty *t);
  int (*write_room)(tty *t);
  int (*chars_in_buffer)(tty *t);
  int (*ioctl)(tty *t, unsigned cmd, unsigned long arg);
  long (*ioctl_compat)(tty *t, unsigned cmd, unsigned long arg);
  void (*set_termios)(tty *t, tty_termios *old);
  void (*throttle)(tty *t);
  void (*unthrottle)(tty *t);
  void (*stop)(tty *t);
  void (*start)(tty *t);
  void (*hangup)(tty *t);
  int (*set_break)(tty *t, int state);
  void (*flush_buffer)(tty *t);
  void (*ldisc_changed)(tty *t);
  void (*wait_until_sent)(tty *t, int timeout);
  void (*send_priority_char)(tty *t, u8 ch);
  int (*get_modem_lines)(tty *t);
  int (*set_modem_lines)(tty *t, unsigned set, unsigned clear);
  int (*resize)(tty *t, void *ws);
  int (*set_extended_termios)(tty *t, void *tx);
  int (*get_counters)(tty *t, void *icount);
  const void *proc_fops;
};

struct tty_driver {
  int magic;
  int refcount;
  void **cdevs;
  module *owner;
  const char *driver_name;
  const char *name;
  int name_base;
  int major;
  int minor_start;
  unsigned int num;
  short type;
  short subtype;
  tty_termios init_termios;
  unsigned long flags;
  void *proc_entry;
  tty_driver *other;
  tty **ttys;
  tty_port **ports;
  tty_termios **termios;
  void *driver_state;
  const tty_ops *ops;
  list_head tty_drivers;
};

// Line-discipline registry and references.
[[nodiscard]] int tty_register_ldisc(int disc, ldisc_ops *ops);
[[nodiscard]] int tty_unregister_ldisc(int disc);
[[nodiscard]] ldisc_instance *tty_ldisc_ref_wait(tty *t);
[[nodiscard]] ldisc_instance *tty_ldisc_ref(tty *t);
void tty_ldisc_deref(ldisc_instance *ld);
void tty_ldisc_flush(tty *t);
void ldisc_attach_default(tty *t);
void ldisc_detach(tty *t);
[[nodiscard]] int ldisc_open_pair(tty *t, tty *link);
[[nodiscard]] int ldisc_switch(tty *t, int disc);
void ldisc_hangup_reset(tty *t);
void ldisc_release_pair(tty *t);

void tty_ldisc_sem_init(ldisc_sem *sem);
[[nodiscard]] bool tty_ldisc_sem_read_wait(ldisc_sem *sem, long timeout);
[[nodiscard]] bool tty_ldisc_sem_write_wait(ldisc_sem *sem, long timeout);
[[nodiscard]] bool tty_ldisc_sem_read_trylock(ldisc_sem *sem);
void tty_ldisc_sem_read_release(ldisc_sem *sem);
void tty_ldisc_sem_write_release(ldisc_sem *sem);
[[nodiscard]] int tty_ldisc_lock_halted(tty *t, long timeout);
void tty_ldisc_unlock_halted(tty *t);

// The driver registry and the terminal objects.
extern mutex tty_mutex;
extern struct class_ *tty_class;
[[nodiscard]] tty_driver *__tty_alloc_driver(unsigned lines, module *owner, unsigned long flags);
[[nodiscard]] int tty_register_driver(tty_driver *d);
int tty_unregister_driver(tty_driver *d);
void tty_driver_kref_put(tty_driver *d);
static inline void put_tty_driver(tty_driver *d) { tty_driver_kref_put(d); }
void tty_set_operations(tty_driver *d, const tty_ops *ops);
struct device;
[[nodiscard]] device *tty_register_device(tty_driver *d, unsigned index, device *parent);
struct attribute_group;
[[nodiscard]] device *tty_register_device_attr(tty_driver *d, unsigned index, device *parent, void *drvdata,
                                               const attribute_group **groups);
void tty_unregister_device(tty_driver *d, unsigned index);
[[nodiscard]] int tty_standard_install(tty_driver *d, tty *t);
int tty_init_termios(tty *t);
void tty_free_termios(tty *t);
struct inode;
[[nodiscard]] int tty_file_check(tty *t, inode *ino, const char *routine);
[[nodiscard]] u32 tty_devnum(const tty *t);
// The references are taken and dropped inline, on every transmit
// interrupt's wake-up among others; the last put queues the release.
void tty_kref_release(tty *t);
[[nodiscard]] static inline tty *tty_kref_get(tty *t) {
  if (t) __atomic_fetch_add(&t->refcount, 1, __ATOMIC_RELAXED);
  return t;
}
static inline void tty_kref_put(tty *t) {
  if (t && !__atomic_sub_fetch(&t->refcount, 1, __ATOMIC_ACQ_REL)) tty_kref_release(t);
}
int tty_open(inode *ino, file *f);
// For opens that make their terminal themselves ("/dev/ptmx").
[[nodiscard]] tty *alloc_tty_struct(tty_driver *d, int idx);
[[nodiscard]] tty *tty_init_dev(tty_driver *d, int idx);
[[nodiscard]] int tty_alloc_file(file *f);
void tty_add_file(tty *t, file *f);
void tty_free_file(file *f);
int tty_release(inode *ino, file *f);
// Makes 5:0 and 5:1; the end of the character-device start-up.
void tty_aux_nodes_init();

// Sessions, job control, flow and hangup.
[[nodiscard]] bool tty_hung_up_p(file *f);
[[nodiscard]] int __tty_check_change(tty *t, int sig);
[[nodiscard]] struct pid *tty_get_pgrp(tty *t);
[[nodiscard]] tty *get_current_tty();
void tty_wakeup(tty *t);
int tty_put_char(tty *t, u8 ch);
void tty_fops_copy(file_operations *out);
void stop_tty(tty *t);
void start_tty(tty *t);
void __stop_tty(tty *t);
void __start_tty(tty *t);
void tty_hangup(tty *t);
void tty_vhangup(tty *t);
void do_SAK(tty *t);
[[nodiscard]] int tty_send_xchar(tty *t, u8 ch);
void tty_drop_controlling_terminal(int on_exit);
void tty_clear_task_ctty(task_struct *p);
void tty_hangup_current_ctty();
// Hangs up at once, also signalling the foreground group (a session
// leader's exit).
void tty_vhangup_session(tty *t);
void tty_open_proc_set_tty(file *f, tty *t);
// Interrupts off.
void session_clear_tty(struct pid *session);
void __proc_set_tty(tty *t);
// The session rules of the ioctls, for the terminal file.
[[nodiscard]] long tty_jobctrl_ioctl(tty *t, tty *real_tty, file *f, unsigned cmd, unsigned long arg);
// Sends sig to the foreground group (the line discipline's signal keys).
void tty_signal_pgrp(tty *t, int sig);
// The file is the one console writes are redirected to.
[[nodiscard]] bool tty_is_redirect(file *f);

// Settings, flushing and the mode ioctls.
int tty_set_termios(tty *t, tty_termios *new_t);
[[nodiscard]] int tty_chars_in_buffer(tty *t);
[[nodiscard]] int tty_write_room(tty *t);
void tty_driver_flush_buffer(tty *t);
void tty_wait_until_sent(tty *t, long timeout);
[[nodiscard]] int tty_check_change(tty *t);
[[nodiscard]] int tty_perform_flush(tty *t, unsigned long arg);
[[nodiscard]] int tty_mode_ioctl(tty *t, file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int n_tty_ioctl_helper(tty *t, file *f, unsigned cmd, unsigned long arg);
[[nodiscard]] int tty_do_resize(tty *t, const tty_winsize *ws);
void tty_encode_baud_rate(tty *t, u32 ibaud, u32 obaud);
void tty_throttle(tty *t);
void tty_unthrottle(tty *t);
[[nodiscard]] int tty_throttle_safe(tty *t);
[[nodiscard]] int tty_unthrottle_safe(tty *t);
void n_tty_inherit_ops(ldisc_ops *ops);

// Registers N_TTY in slot 0 (start-up, and after a test borrowed the slot).
void n_tty_init();

// The terminal lock.
[[nodiscard]] int tty_lock_or_signal(tty *t);
void tty_lock_partner(tty *t, tty *partner);
void tty_unlock_partner(tty *t, tty *partner);
void tty_lock(tty *t);
void tty_unlock(tty *t);
const char *tty_name(const tty *t);

// The input queue.
[[nodiscard]] int tty_buffer_request_room(tty_port *port, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size);
int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size);
int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
void tty_schedule_flip(tty_port *port);
[[nodiscard]] int tty_buffer_space_avail(tty_port *port);
[[nodiscard]] int tty_buffer_set_limit(tty_port *port, int limit);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_flip_init(tty_port *port);
void tty_flip_free_all(tty_port *port);
void tty_flip_discard(tty *t, ldisc_instance *ld);
void tty_flip_restart(tty_port *port);
void tty_flip_cancel(tty_port *port);
void tty_flip_wait_idle(tty_port *port);

// Ports: open and close timing, carrier waits and hangup.
void tty_port_init(tty_port *port);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index);
[[nodiscard]] device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent);
struct attribute_group;
[[nodiscard]] device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index,
                                                    device *parent, void *drvdata,
                                                    const attribute_group **groups);
[[nodiscard]] int tty_port_install(tty_port *port, tty_driver *driver, tty *t);
[[nodiscard]] tty *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty *t);
[[nodiscard]] int tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
void tty_port_hangup(tty_port *port);
void tty_port_tty_hangup(tty_port *port, bool check_clocal);
void tty_port_tty_wakeup(tty_port *port);
[[nodiscard]] int tty_port_open(tty_port *port, tty *t, file *f);
[[nodiscard]] int tty_port_block_til_ready(tty_port *port, tty *t, file *f);
[[nodiscard]] int tty_port_close_start(tty_port *port, tty *t, file *f);
void tty_port_close_end(tty_port *port, tty *t);
void tty_port_close(tty_port *port, tty *t, file *f);
static inline bool tty_port_initialized(const tty_port *port) {
  return port->flags & (1ul << ASYNCB_INITIALIZED);
}

// Wakes the terminal's writers (and its discipline's write_wakeup when the
// terminal asked for it); drivers call it when output space frees up.
void tty_wakeup(tty *t);

static inline int tty_insert_flip_char(tty_port *port, u8 ch, u8 flag) {
  return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}
