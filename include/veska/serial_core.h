// The serial core: UART hardware drivers describe themselves with a
// `uart_driver` and each port with a `uart_port` and its `uart_ops`; the
// core turns them into one terminal driver with one `uart_state` (the
// line's `tty_port` and its transmit ring) per line.
//
// Lock order: the global serial port mutex, then a line's port mutex
// ("&port->mutex"), then the `uart_port` lock (interrupts masked), which
// guards the ring, x_char, mctrl, status, hw_stopped and icount.
#pragma once
#include <veska/bug.h>
#include <veska/console.h>
#include <veska/mutex.h>
#include <veska/spinlock.h>
#include <veska/tty.h>
#include <veska/types.h>

struct device;
struct attribute_group;
struct module;
struct uart_port;
struct uart_state;

// Port flags (`uart_port::flags`; the serial-info "flags" field carries the same bits).
constexpr u32 UPF_FOUR_PORT = 0x2, UPF_SAK = 0x4, UPF_SPD_HI = 0x10, UPF_SPD_VHI = 0x20, UPF_SPD_CUST = 0x30,
              UPF_SPD_SHI = 0x1000, UPF_SPD_WARP = 0x1010, UPF_SPD_MASK = 0x1030, UPF_SKIP_TEST = 0x40,
              UPF_AUTO_IRQ = 0x80, UPF_HARDPPS_CD = 0x800, UPF_LOW_LATENCY = 0x2000, UPF_BUGGY_UART = 0x4000,
              UPF_NO_TXEN_TEST = 0x8000, UPF_MAGIC_MULTIPLIER = 0x10000, UPF_SOFT_FLOW = 0x400000,
              UPF_CONS_FLOW = 0x800000, UPF_SHARE_IRQ = 0x1000000, UPF_EXAR_EFR = 0x2000000,
              UPF_BUG_THRE = 0x4000000, UPF_FIXED_TYPE = 0x8000000, UPF_BOOT_AUTOCONF = 0x10000000,
              UPF_FIXED_PORT = 0x20000000, UPF_DEAD = 0x40000000, UPF_IOREMAP = 0x80000000;
constexpr u32 UPF_USR_MASK = 0x3030, UPF_CHANGE_MASK = 0x17fff;

// Port status bits (`uart_port::status`).
constexpr u32 UPSTAT_CTS_ENABLE = 0x1, UPSTAT_DCD_ENABLE = 0x2, UPSTAT_AUTORTS = 0x4, UPSTAT_AUTOCTS = 0x8,
              UPSTAT_AUTOXOFF = 0x10;

// Modem-line bits.
constexpr u32 TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x040, TIOCM_CAR = 0x100, TIOCM_RNG = 0x200,
              TIOCM_DSR = 0x400, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000, TIOCM_LOOP = 0x8000;
// Setting a port's serial parameters, which the tty layer passes on.
constexpr unsigned TIOCSSERIAL = 0x5485;

// Register access kinds (`uart_port::io_type`).
enum : u8 { UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4, UPIO_TSI = 5, UPIO_MEM32BE = 6 };

// config_port flags.
constexpr int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;

// Power states.
enum : u32 { UART_PM_STATE_ON = 0, UART_PM_STATE_OFF = 3, UART_PM_STATE_UNDEFINED = 4 };

// `tty_port` flag bits the serial core uses.
enum : unsigned { TTY_PORT_SUSPENDED = 30 };

constexpr unsigned UART_XMIT_SIZE = 4096;
constexpr unsigned WAKEUP_CHARS = 256;

// The user layout of the get/set serial-info ioctls (big-endian words).
struct serial_struct {
  int type;
  int line;
  u32 port;
  int irq;
  int flags;
  int xmit_fifo_size;
  int custom_divisor;
  int baud_base;
  u16 close_delay;
  u8 io_type;
  u8 reserved_char;
  int hub6;
  u16 closing_wait;
  u16 closing_wait2;
  u32 iomem_base;
  u16 iomem_reg_shift;
  u16 pad;
  u32 port_high;
  u32 iomap_base;
};
static_assert(sizeof(serial_struct) == 60);
static_assert(__builtin_offsetof(serial_struct, close_delay) == 32);
static_assert(__builtin_offsetof(serial_struct, closing_wait) == 40);
static_assert(__builtin_offsetof(serial_struct, iomem_base) == 44);
static_assert(__builtin_offsetof(serial_struct, iomem_reg_shift) == 48);

// The RS-485 settings, copied to and from user space whole.
struct serial_rs485 {
  u32 flags;
  u32 delay_rts_before_send;
  u32 delay_rts_after_send;
  u32 padding[5];
};
static_assert(sizeof(serial_rs485) == 32);

struct uart_icount {
  u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};
static_assert(sizeof(uart_icount) == 44);

struct uart_ops {
  unsigned (*tx_empty)(uart_port *port);
  void (*set_mctrl)(uart_port *port, unsigned mctrl);
  unsigned (*get_mctrl)(uart_port *port);
  void (*stop_tx)(uart_port *port);
  void (*start_tx)(uart_port *port);
  void (*throttle)(uart_port *port);
  void (*unthrottle)(uart_port *port);
  void (*send_xchar)(uart_port *port, char ch);
  void (*stop_rx)(uart_port *port);
  void (*enable_ms)(uart_port *port);
  void (*break_ctl)(uart_port *port, int state);
  int (*startup)(uart_port *port);
  void (*shutdown)(uart_port *port);
  void (*flush_buffer)(uart_port *port);
  void (*set_termios)(uart_port *port, tty_termios *new_t, tty_termios *old);
  void (*set_ldisc)(uart_port *port, tty_termios *t);
  void (*pm)(uart_port *port, unsigned state, unsigned oldstate);
  const char *(*type)(uart_port *port);
  void (*release_port)(uart_port *port);
  int (*request_port)(uart_port *port);
  void (*config_port)(uart_port *port, int flags);
  int (*verify_port)(uart_port *port, serial_struct *ser);
  int (*ioctl)(uart_port *port, unsigned cmd, unsigned long arg);
};

struct uart_port {
  u32 io_base;
  u8 *mem_base;
  unsigned (*read_reg)(uart_port *port, int reg);
  void (*write_reg)(uart_port *port, int reg, int value);
  // Driver hooks that replace the generic 16550 routines when set.
  void (*set_termios)(uart_port *port, tty_termios *new_t, tty_termios *old);
  void (*set_mctrl)(uart_port *port, unsigned mctrl);
  int (*startup)(uart_port *port);
  void (*shutdown)(uart_port *port);
  void (*throttle)(uart_port *port);
  void (*unthrottle)(uart_port *port);
  int (*irq_handler)(uart_port *port);
  void (*pm)(uart_port *port, unsigned state, unsigned old);
  void (*break_hook)(uart_port *port);
  int (*rs485_config)(uart_port *port, serial_rs485 *rs485);
  u32 irq;
  u32 irq_flags;
  u32 uart_clock;
  u32 fifo_size;
  u8 x_char;
  u8 reg_shift;
  u8 io_type;
  u8 spare0;
  u32 read_status_mask;
  u32 ignore_status_mask;
  uart_state *state;
  uart_icount icount;
  console *cons;
  u32 sysrq;
  u32 flags;
  u32 status;
  int hw_stopped;
  u32 mctrl;
  u32 timeout;
  u32 type;
  const uart_ops *ops;
  u32 custom_divisor;
  u32 line;
  u32 minor;
  u32 map_base;
  u32 map_size;
  device *dev;
  u8 hub6;
  u8 suspended;
  u8 irq_wake;
  u8 spare1;
  const attribute_group *attr_group;
  const attribute_group **tty_groups;
  serial_rs485 rs485;
  void *private_data;
  spinlock_t lock;
};

struct circ_buf {
  char *buf;
  int head;
  int tail;
};

static inline int uart_circ_chars_pending(const circ_buf *c) { return (c->head - c->tail) & (UART_XMIT_SIZE - 1); }
static inline int uart_circ_chars_free(const circ_buf *c) { return (c->tail - c->head - 1) & (UART_XMIT_SIZE - 1); }
static inline bool uart_circ_empty(const circ_buf *c) { return c->head == c->tail; }
static inline void uart_circ_clear(circ_buf *c) { c->head = c->tail = 0; }

struct uart_state {
  tty_port port;
  u32 pm_state;
  circ_buf xmit;
  uart_port *uart_port;
};

struct uart_driver {
  module *owner;
  const char *driver_name;
  const char *dev_name;
  int major;
  int minor;
  int nr;
  console *cons;
  uart_state *state;
  tty_driver *tty_driver;
};

// Registration (process context).
[[nodiscard]] int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
[[nodiscard]] int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);
int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);
[[nodiscard]] int uart_match_port(uart_port *a, uart_port *b);

// Helpers for hardware drivers.
[[nodiscard]] unsigned uart_get_baud_rate(uart_port *port, tty_termios *new_t, tty_termios *old, unsigned min,
                                          unsigned max);
[[nodiscard]] unsigned uart_get_divisor(uart_port *port, unsigned baud);
unsigned uart_update_timeout(uart_port *port, unsigned cflag, unsigned baud);
// Inline: every transmit interrupt calls it.
static inline void uart_write_wakeup(uart_port *port) {
  BUG_ON(!port->state);
  tty_port_tty_wakeup(&port->state->port);
}
// Whether output waits: the terminal is stopped (flow control, TCXONC) or
// CTS holds the transmitter back. Under the port lock; inline, as every
// transmit interrupt asks.
static inline bool uart_tx_stopped(const uart_port *port) {
  tty *t = port->state ? port->state->port.tty : nullptr;
  return port->hw_stopped || (t && t->stopped);
}
void uart_insert_char(uart_port *port, unsigned status, unsigned overrun, unsigned ch, unsigned flag);
void uart_handle_dcd_change(uart_port *port, unsigned present);
void uart_handle_cts_change(uart_port *port, unsigned present);

// Console helpers.
void uart_console_write(uart_port *port, const char *s, unsigned count, void (*putchar)(uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
[[nodiscard]] int uart_parse_earlycon(char *p, u8 *io_type, u32 *addr, char **options);
tty_driver *uart_console_device_of(console *co, int *index);

// The port is the console line: its console's index is the port's line.
static inline bool uart_console(const uart_port *port) {
  return port->cons && port->cons->index == (int)port->line;
}

// The terminal operations every UART terminal driver gets, and the line
// start-up and shutdown they share with the serial ioctls.
extern const tty_ops uart_tty_ops;
extern const tty_port_ops uart_port_ops;
void uart_change_pm(uart_state *state, unsigned pm_state);
void uart_change_speed(tty *t, uart_state *state, tty_termios *old);
[[nodiscard]] int uart_startup(tty *t, uart_state *state, int init_hw);
void uart_shutdown(tty *t, uart_state *state);
void uart_fill_serial_info(uart_port *port, serial_struct *ser);
extern mutex uart_port_mutex;
