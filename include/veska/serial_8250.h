// 16550-compatible UARTs: the per-port record, the port-type table, the
// board's platform description of its ports and the table of "ttyS" lines.
#pragma once
#include <veska/list.h>
#include <veska/serial_core.h>
#include <veska/timer.h>

struct serial8250_port;

struct uart_8250_dma {
  int (*tx_dma)(serial8250_port *p);
  int (*rx_dma)(serial8250_port *p, unsigned iir);
  int tx_err;
};

struct uart_8250_irq_ops {
  int (*irq_chain_join)(serial8250_port *p);
  void (*irq_chain_leave)(serial8250_port *p);
};

struct serial8250_port {
  uart_port port;
  wheel_timer timer;   // polling, or the transmit backup with the THRE quirk
  list_head list;      // the interrupt chain of the port's irq
  u16 capabilities;    // UART_CAP_*
  u16 bugs;            // UART_BUG_*
  u8 fifo_bug;         // the receive trigger must stay at 1 byte
  u32 tx_loadsz;
  u8 acr, fcr, ier, lcr, mcr, mcr_mask, mcr_force;
  u8 cur_iotype;       // 0xff: no access routines chosen yet
  u32 rpm_tx_active;
  u8 canary;
  u8 probe;
  u8 lsr_saved_flags;
  u8 msr_saved_flags;
  uart_8250_dma *dma;
  const uart_8250_irq_ops *irq_ops;
  unsigned (*dl_read)(serial8250_port *p);
  void (*dl_write)(serial8250_port *p, unsigned value);
};

static inline serial8250_port *up_to_u8250p(uart_port *port) {
  return container_of(port, serial8250_port, port);
}

// Capabilities and quirks.
constexpr u16 UART_NATSEMI = 0x0008, UART_CAP_FIFO = 0x0100, UART_CAP_EFR = 0x0200, UART_CAP_SLEEP = 0x0400,
              UART_CAP_AFE = 0x0800, UART_CAP_UUE = 0x1000, UART_CAP_RTOIE = 0x2000, UART_CAP_HFIFO = 0x4000,
              UART_CAP_RPM = 0x8000;
constexpr u16 UART_BUG_QUOT = 0x01, UART_BUG_TXEN = 0x02, UART_BUG_NOMSR = 0x04, UART_BUG_THRE = 0x08,
              UART_BUG_PARITY = 0x10;

// Port types.
enum : u32 {
  PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4, PORT_CIRRUS = 5,
  PORT_16650 = 6, PORT_16650V2 = 7, PORT_16750 = 8, PORT_STARTECH = 9, PORT_16C950 = 10, PORT_16654 = 11,
  PORT_16850 = 12, PORT_RSA = 13, PORT_NS16550A = 14, PORT_XSCALE = 15, PORT_OCTEON = 17, PORT_AR7 = 18,
  PORT_U6_16550A = 19, PORT_TEGRA = 20, PORT_XR17D15X = 21, PORT_LPC3220 = 22, PORT_8250_CIR = 23,
  PORT_XR17V35X = 24, PORT_BRCM_TRUMANAGE = 25, PORT_ALTR_16550_F32 = 26, PORT_ALTR_16550_F64 = 27,
  PORT_ALTR_16550_F128 = 28, PORT_RT2880 = 29, PORT_16550A_FSL64 = 30, PORT_MAX_8250 = 30,
};

struct serial8250_type_info {
  const char *name;
  u16 fifo_size;
  u16 tx_loadsz;
  u8 fcr;
  u8 rxtrig_bytes[4];
  u32 flags;
};
extern const serial8250_type_info serial8250_type_info_table[PORT_MAX_8250 + 1];

// The board's description of one port; an array ends with flags 0.
struct serial8250_platform_port {
  u32 io_base;
  u8 *mem_base;
  u32 map_base;
  u32 irq;
  u32 irq_flags;
  u32 uart_clock;
  void *private_data;
  u8 reg_shift;
  u8 io_type;
  u8 hub6;
  u8 spare;
  u32 flags;
  u32 type;
  unsigned (*read_reg)(uart_port *port, int reg);
  void (*write_reg)(uart_port *port, int reg, int value);
  void (*set_termios)(uart_port *port, tty_termios *new_t, tty_termios *old);
  int (*irq_handler)(uart_port *port);
  void (*pm)(uart_port *port, unsigned state, unsigned old);
  void (*break_hook)(uart_port *port);
};

// Port handling.
void serial8250_init_port(serial8250_port *up);
void serial8250_set_defaults(serial8250_port *up);
[[nodiscard]] int serial8250_do_startup(uart_port *port);
void serial8250_do_shutdown(uart_port *port);
void serial8250_do_set_termios(uart_port *port, tty_termios *new_t, tty_termios *old);
void serial8250_do_set_mctrl(uart_port *port, unsigned mctrl);
void serial8250_do_pm(uart_port *port, unsigned state, unsigned oldstate);
int serial8250_handle_irq(uart_port *port, unsigned iir);
unsigned serial8250_rx_chars(serial8250_port *up, unsigned lsr);
void serial8250_tx_chars(serial8250_port *up);
unsigned serial8250_modem_status(serial8250_port *up);
void serial8250_clear_and_reinit_fifos(serial8250_port *up);
void serial8250_rpm_get(serial8250_port *up);
void serial8250_rpm_put(serial8250_port *up);
void serial8250_console_write(serial8250_port *up, const char *s, unsigned count);
[[nodiscard]] int serial8250_console_setup(uart_port *port, char *options, bool probe);
unsigned serial_port_in(uart_port *port, int offset);
void serial_port_out(uart_port *port, int offset, int value);

// The port table.
[[nodiscard]] int serial8250_register_8250_port(serial8250_port *up);
void serial8250_unregister_port(int line);
serial8250_port *serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
[[nodiscard]] int serial8250_early_setup(uart_port *port);
