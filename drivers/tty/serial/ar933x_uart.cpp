// The AR933X's own UART: a 16-byte FIFO, a fractional baud generator and
// no modem lines, as the "ttyATH" lines and their console.
//
// The interrupt handler and every read-modify-write of the chip run under
// the port lock. The receive interrupt is on from startup to shutdown, the
// transmitter-empty interrupt only while the ring holds data.
#include <veska/of.h>
#include <veska/bug.h>
#include <veska/clk.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/devm_io.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/iomap.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/serial_core.h>
#include <veska/slab.h>
#include <mips/mach-ath79/ath79.h>
#include <veska/tty.h>
#include "ar933x_uart.h"

// The device tree's alias id of a node; the device-tree code provides it.

namespace {

// Drives a memory-mapped UART for the serial core and lets the kernel console print through it by
// polling. Init registers the uart driver and then the platform driver, whose probe maps the chip,
// starts its clock, works out the baud limits and adds the port. From then on the serial core
// calls in through the ops table, and the interrupt handler moves bytes between the data register
// and the tty buffers. The shadow ier is shared by the start, stop and interrupt paths, so it must
// change together with the enable register. The console finds its port through a small array that
// probe fills.
constexpr u32 AR933X_UART_DATA_REG = 0x00, AR933X_UART_CS_REG = 0x04, AR933X_UART_CLOCK_REG = 0x08,
              AR933X_UART_INT_REG = 0x0c, AR933X_UART_INT_EN_REG = 0x10;
// On a read these two bits report a received character and room to send; on a write they act on
// the FIFOs, taking a character off the receive side or queueing one to send.
constexpr u32 AR933X_UART_DATA_RX_CSR = 0x100, AR933X_UART_DATA_TX_CSR = 0x200;
constexpr u32 AR933X_UART_CS_PARITY_MASK = 0x3, AR933X_UART_CS_IF_MODE_MASK = 0xc, AR933X_UART_CS_IF_MODE_DCE = 0x8,
              AR933X_UART_CS_TX_BREAK = 0x800, AR933X_UART_CS_HOST_INT = 0x1000,
              AR933X_UART_CS_HOST_INT_EN = 0x2000;
constexpr u32 AR933X_UART_INT_RX_VALID = 0x001, AR933X_UART_INT_TX_EMPTY = 0x200, AR933X_UART_INT_ALLINTS = 0x3ff;
constexpr unsigned AR933X_UART_MAX_SCALE = 0xff, AR933X_UART_MAX_STEP = 0xffff;
constexpr unsigned AR933X_UART_MIN_BAUD = 300, AR933X_UART_MAX_BAUD = 3000000;
constexpr unsigned AR933X_UART_FIFO_SIZE = 16;
constexpr u32 PORT_AR933X = 99;
constexpr int CONFIG_SERIAL_AR933X_NR_UARTS = 2;

struct ar933x_uart_port {
  uart_port port;
  u32 ier;  // shadow of the interrupt-enable register
  // Probe computes both limits from the clock rate; set_termios and verify_port keep requested
  // rates within them.
  u32 min_baud;
  u32 max_baud;
  clk *clock;  // "uart", enabled while the port is registered
};

// Indexed by port line, which is also the console index. Probe fills a slot, and a null slot makes
// console setup return -ENODEV.
ar933x_uart_port *ar933x_console_ports[CONFIG_SERIAL_AR933X_NR_UARTS];

inline u32 ar933x_uart_read(ar933x_uart_port *up, u32 offset) { return ioread32(up->port.mem_base + offset); }
inline void ar933x_uart_write(ar933x_uart_port *up, u32 offset, u32 value) {
  iowrite32(value, up->port.mem_base + offset);
}
// Bits of val outside mask are still set, because val is ORed in after the mask is cleared. The
// set and clear helpers rely on this: one passes an empty mask, the other an empty val. The read
// and the write are separate accesses, so another writer in between would have its change undone.
inline void ar933x_uart_rmw(ar933x_uart_port *up, u32 offset, u32 mask, u32 val) {
  u32 t = ar933x_uart_read(up, offset);
  ar933x_uart_write(up, offset, (t & ~mask) | val);
}
inline void ar933x_uart_rmw_set(ar933x_uart_port *up, u32 offset, u32 val) { ar933x_uart_rmw(up, offset, 0, val); }
inline void ar933x_uart_rmw_clear(ar933x_uart_port *up, u32 offset, u32 val) { ar933x_uart_rmw(up, offset, val, 0); }

// Neither this nor its stop counterpart takes the port lock, so they can be called from the
// interrupt path, which already holds it.
inline void ar933x_uart_start_tx_interrupt(ar933x_uart_port *up) {
  up->ier |= AR933X_UART_INT_TX_EMPTY;
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, up->ier);
}
inline void ar933x_uart_stop_tx_interrupt(ar933x_uart_port *up) {
  up->ier &= ~AR933X_UART_INT_TX_EMPTY;
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, up->ier);
}

inline void ar933x_uart_putc(ar933x_uart_port *up, int ch) {
  // The mask keeps stray high bits of ch out of the flag positions. 'A' (0x41) is written as
  // 0x241. The caller must have seen room in the FIFO first.
  u32 rdata = ((u32)ch & 0xff) | AR933X_UART_DATA_TX_CSR;
  ar933x_uart_write(up, AR933X_UART_DATA_REG, rdata);
}

ar933x_uart_port *to_ar(uart_port *port) { return container_of(port, ar933x_uart_port, port); }

// The data register's bit 9 reads 1 while the transmitter can take a
// character; with the FIFO drained that is the empty state.
unsigned ar933x_uart_tx_empty(uart_port *port) {
  ar933x_uart_port *up = to_ar(port);
  spin_lock_irqsave_guard g(&port->lock);
  u32 rdata = ar933x_uart_read(up, AR933X_UART_DATA_REG);
  return (rdata & AR933X_UART_DATA_TX_CSR) ? 1 : 0;
}

// With no carrier line to sample, carrier is reported as present, so an open that waits for it
// does not hang.
unsigned ar933x_uart_get_mctrl(uart_port *) { return TIOCM_CAR; }
void ar933x_uart_set_mctrl(uart_port *, unsigned) {}
void ar933x_uart_start_tx(uart_port *port) { ar933x_uart_start_tx_interrupt(to_ar(port)); }
void ar933x_uart_stop_tx(uart_port *port) { ar933x_uart_stop_tx_interrupt(to_ar(port)); }

void ar933x_uart_stop_rx(uart_port *port) {
  ar933x_uart_port *up = to_ar(port);
  up->ier &= ~AR933X_UART_INT_RX_VALID;
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, up->ier);
}

void ar933x_uart_break_ctl(uart_port *port, int break_state) {
  ar933x_uart_port *up = to_ar(port);
  spin_lock_irqsave_guard g(&port->lock);
  // The serial core passes -1 to begin a break; other values end it. The bit stays set in between,
  // so the line is held until the second call or shutdown.
  if (break_state == -1) ar933x_uart_rmw_set(up, AR933X_UART_CS_REG, AR933X_UART_CS_TX_BREAK);
  else ar933x_uart_rmw_clear(up, AR933X_UART_CS_REG, AR933X_UART_CS_TX_BREAK);
}

}  // namespace

// The rate of a scale and step: clock * step / (131072 * (scale + 1)),
// rounded to the nearest.
unsigned long ar933x_uart_get_baud(unsigned clk, unsigned scale, unsigned step) {
  // The product needs 64 bits: 25000000 * 603 is already past 32 bits. Adding half the divisor
  // before dividing gives the rounding.
  u64 t = (u64)clk * step;
  t += (scale + 1) * 65536ull;
  return (unsigned long)(t / ((scale + 1) * 131072ull));
}

// The scale and step closest to `baud`; the smallest scale wins ties.
void ar933x_uart_get_scale_step(unsigned clk, unsigned baud, unsigned *scale, unsigned *step) {
  // A candidate must beat an error equal to baud itself, so a step of 0, which yields rate 0, is
  // not accepted. If nothing fits, scale and step both stay 0.
  unsigned long min_diff = baud;
  *scale = 0;
  *step = 0;
  for (unsigned tscale = 0; tscale < AR933X_UART_MAX_SCALE; tscale++) {
    // The step is rounded down, so larger scales often come closer. For 115200 at a 25 MHz clock,
    // scale 0 gives step 603 and 115013 baud, off by 187; scale 1 gives step 1207 and 115108, off
    // by 92. The division needs a nonzero clk, which probe ensures.
    u64 tstep = (u64)baud * (tscale + 1) * 131072ull / clk;
    // The step grows with the scale, so once it overflows 16 bits later scales cannot fit either.
    // In the 115200 example this happens at scale 108.
    if (tstep > AR933X_UART_MAX_STEP) break;
    unsigned long b = ar933x_uart_get_baud(clk, tscale, (unsigned)tstep);
    unsigned long diff = b > baud ? b - baud : baud - b;
    if (diff < min_diff) {
      min_diff = diff;
      *scale = tscale;
      *step = (unsigned)tstep;
    }
  }
}

namespace {

void ar933x_uart_set_termios(uart_port *port, tty_termios *new_t, tty_termios *old) {
  ar933x_uart_port *up = to_ar(port);
  u32 cs = 0;
  if (new_t->c_cflag & PARENB) cs |= (new_t->c_cflag & PARODD) ? 1 : 2;
  // The caller's termios is edited to show what is really applied: 8 data bits, one stop bit and
  // no mark or space parity, whatever was asked for.
  new_t->c_cflag &= ~(CMSPAR | CSTOPB | CSIZE);
  new_t->c_cflag |= CS8;
  unsigned baud = uart_get_baud_rate(port, new_t, old, up->min_baud, up->max_baud);
  unsigned scale, step;
  ar933x_uart_get_scale_step(port->uart_clock, baud, &scale, &step);
  {
    spin_lock_irqsave_guard g(&port->lock);
    // The interface is off while the clock and parity change.
    ar933x_uart_rmw_clear(up, AR933X_UART_CS_REG, AR933X_UART_CS_IF_MODE_MASK);
    (void)uart_update_timeout(port, new_t->c_cflag, baud);
    // Without CREAD, received bytes are still taken from the FIFO and counted, but rx_chars does
    // not pass them on.
    port->ignore_status_mask = (new_t->c_cflag & CREAD) ? 0 : 1;
    // Scale goes in the upper half and step in the lower: scale 1 with step 1207 is written as
    // 0x000104b7.
    ar933x_uart_write(up, AR933X_UART_CLOCK_REG, scale << 16 | step);
    ar933x_uart_rmw(up, AR933X_UART_CS_REG, AR933X_UART_CS_PARITY_MASK, cs);
    ar933x_uart_rmw_set(up, AR933X_UART_CS_REG, AR933X_UART_CS_HOST_INT_EN);
    // Switching the interface back on comes last, after the new clock and parity are in place.
    ar933x_uart_rmw(up, AR933X_UART_CS_REG, AR933X_UART_CS_IF_MODE_MASK, AR933X_UART_CS_IF_MODE_DCE);
  }
  // Reports the rate chosen within the port's limits back to the caller. A requested rate of zero
  // is left as it is, so a hang-up request is not overwritten.
  if (tty_termios_baud_rate(new_t)) tty_termios_encode_baud_rate(new_t, baud, baud);
}

// Runs with the port lock held. The loop is bounded so that a steady stream of input cannot keep
// the handler here forever.
void ar933x_uart_rx_chars(ar933x_uart_port *up) {
  tty_port *port = &up->port.state->port;
  int max_count = 256;
  for (int i = 0; i <= max_count; i++) {
    u32 rdata = ar933x_uart_read(up, AR933X_UART_DATA_REG);
    if (!(rdata & AR933X_UART_DATA_RX_CSR)) break;
    // Reading does not consume the character; writing the flag back does, so this must follow the
    // read. The send flag is clear in this write, so nothing is queued for transmission.
    ar933x_uart_write(up, AR933X_UART_DATA_REG, AR933X_UART_DATA_RX_CSR);
    up->port.icount.rx++;
    if (!(up->port.ignore_status_mask & 1)) uart_insert_char(&up->port, 0, 0, rdata & 0xff, TTY_NORMAL);
  }
  tty_flip_buffer_push(port);
}

// Called with the port lock held and the transmitter-empty interrupt already off. It sends at most
// one FIFO's worth, then turns the interrupt back on if data remains; a stopped port returns early
// and leaves it off until start_tx.
void ar933x_uart_tx_chars(ar933x_uart_port *up) {
  circ_buf *xmit = &up->port.state->xmit;
  if (uart_tx_stopped(&up->port)) return;
  unsigned count = up->port.fifo_size;
  do {
    u32 rdata = ar933x_uart_read(up, AR933X_UART_DATA_REG);
    if (!(rdata & AR933X_UART_DATA_TX_CSR)) break;
    // A pending flow-control character goes ahead of the ring data. The continue still runs the
    // loop condition, so it uses up one of the count.
    if (up->port.x_char) {
      ar933x_uart_putc(up, up->port.x_char);
      up->port.icount.tx++;
      up->port.x_char = 0;
      continue;
    }
    if (uart_circ_empty(xmit)) break;
    ar933x_uart_putc(up, (u8)xmit->buf[xmit->tail]);
    // The mask wraps the tail and works only for a power-of-two ring size: from UART_XMIT_SIZE - 1
    // the tail returns to 0.
    xmit->tail = (xmit->tail + 1) & (int)(UART_XMIT_SIZE - 1);
    up->port.icount.tx++;
  } while (--count > 0);
  // Writers are woken once the backlog falls under the threshold, not only when the ring is empty,
  // so they can refill it before the line goes idle.
  if (uart_circ_chars_pending(xmit) < (int)WAKEUP_CHARS) uart_write_wakeup(&up->port);
  if (!uart_circ_empty(xmit)) ar933x_uart_start_tx_interrupt(up);
}

irq_return_t ar933x_uart_interrupt(int, void *dev_id) {
  ar933x_uart_port *up = static_cast<ar933x_uart_port *>(dev_id);
  // No pending host interrupt means another device raised the line, and IRQ_RET_NONE tells the
  // interrupt core so.
  if ((ar933x_uart_read(up, AR933X_UART_CS_REG) & AR933X_UART_CS_HOST_INT) == 0) return IRQ_RET_NONE;
  spin_lock_irqsave_guard g(&up->port.lock);
  u32 status = ar933x_uart_read(up, AR933X_UART_INT_REG);
  // Sources that are switched off can still show as pending; masking with the enables keeps them
  // from being serviced.
  status &= ar933x_uart_read(up, AR933X_UART_INT_EN_REG);
  if (status & AR933X_UART_INT_RX_VALID) {
    // Acknowledged before draining, so a character that arrives during the drain can raise the
    // status again instead of having its event cleared afterwards.
    ar933x_uart_write(up, AR933X_UART_INT_REG, AR933X_UART_INT_RX_VALID);
    ar933x_uart_rx_chars(up);
  }
  if (status & AR933X_UART_INT_TX_EMPTY) {
    ar933x_uart_write(up, AR933X_UART_INT_REG, AR933X_UART_INT_TX_EMPTY);
    // Switched off before refilling, because tx_chars turns it on again only if the ring still
    // holds data. The reverse order would cancel that and stall the remaining output.
    ar933x_uart_stop_tx_interrupt(up);
    ar933x_uart_tx_chars(up);
  }
  return IRQ_RET_HANDLED;
}

int ar933x_uart_startup(uart_port *port) {
  ar933x_uart_port *up = to_ar(port);
  // The handler gets up, not the uart_port, as its cookie; free_irq in shutdown must pass the same
  // pointer.
  int ret = request_irq(port->irq, ar933x_uart_interrupt, port->irq_flags, dev_name(port->dev), up);
  if (ret) return ret;
  spin_lock_irqsave_guard g(&port->lock);
  ar933x_uart_rmw_set(up, AR933X_UART_CS_REG, AR933X_UART_CS_HOST_INT_EN);
  // A plain assignment, so enables left over from an earlier use do not carry over; the transmit
  // interrupt waits for start_tx.
  up->ier = AR933X_UART_INT_RX_VALID;
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, up->ier);
  return 0;
}

void ar933x_uart_shutdown(uart_port *port) {
  ar933x_uart_port *up = to_ar(port);
  up->ier = 0;
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, up->ier);
  ar933x_uart_rmw_clear(up, AR933X_UART_CS_REG, AR933X_UART_CS_TX_BREAK);
  free_irq(port->irq, up);
}

const char *ar933x_uart_type(uart_port *port) { return port->type == PORT_AR933X ? "AR933X UART" : nullptr; }
void ar933x_uart_release_port(uart_port *) {}
int ar933x_uart_request_port(uart_port *) { return 0; }
void ar933x_uart_config_port(uart_port *port, int flags) {
  if (flags & UART_CONFIG_TYPE) port->type = PORT_AR933X;
}

int ar933x_uart_verify_port(uart_port *port, serial_struct *ser) {
  ar933x_uart_port *up = to_ar(port);
  if (ser->type != 0 && ser->type != (int)PORT_AR933X) return -EINVAL;
  if ((unsigned)ser->irq > 50) return -EINVAL;
  if ((unsigned)ser->baud_base < up->min_baud || (unsigned)ser->baud_base > up->max_baud) return -EINVAL;
  return 0;
}

constinit const uart_ops ar933x_uart_ops = {
    .tx_empty = ar933x_uart_tx_empty,
    .set_mctrl = ar933x_uart_set_mctrl,
    .get_mctrl = ar933x_uart_get_mctrl,
    .stop_tx = ar933x_uart_stop_tx,
    .start_tx = ar933x_uart_start_tx,
    .throttle = nullptr,
    .unthrottle = nullptr,
    .send_xchar = nullptr,
    .stop_rx = ar933x_uart_stop_rx,
    .enable_ms = nullptr,
    .break_ctl = ar933x_uart_break_ctl,
    .startup = ar933x_uart_startup,
    .shutdown = ar933x_uart_shutdown,
    .flush_buffer = nullptr,
    .set_termios = ar933x_uart_set_termios,
    .set_ldisc = nullptr,
    .pm = nullptr,
    .type = ar933x_uart_type,
    .release_port = ar933x_uart_release_port,
    .request_port = ar933x_uart_request_port,
    .config_port = ar933x_uart_config_port,
    .verify_port = ar933x_uart_verify_port,
    .ioctl = nullptr,
};

// ---------------------------------------------------------------------------
// Console.

void ar933x_uart_wait_xmitr(ar933x_uart_port *up) {
  // The wait ends after 60000 polls of at least 1 microsecond, roughly 60 ms, so a stuck
  // transmitter cannot hang the caller. There is no result, and putchar writes its character even
  // after a timeout.
  for (unsigned timeout = 60000; timeout; timeout--) {
    if (ar933x_uart_read(up, AR933X_UART_DATA_REG) & AR933X_UART_DATA_TX_CSR) break;
    udelay(1);
  }
}

void ar933x_uart_console_putchar(uart_port *port, int ch) {
  ar933x_uart_port *up = to_ar(port);
  ar933x_uart_wait_xmitr(up);
  ar933x_uart_putc(up, ch);
}

// Prints by polling under the port lock with the chip's interrupts masked. Setup has already
// checked that the index is in range and its slot filled.
void ar933x_uart_console_write(console *co, const char *s, unsigned count) {
  ar933x_uart_port *up = ar933x_console_ports[co->index];
  spin_lock_irqsave_guard g(&up->port.lock);
  // The enables are saved from the register and put back afterwards; the shadow ier is not
  // touched, so the two agree again on exit.
  u32 int_en = ar933x_uart_read(up, AR933X_UART_INT_EN_REG);
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, 0);
  uart_console_write(&up->port, s, count, ar933x_uart_console_putchar);
  ar933x_uart_wait_xmitr(up);
  ar933x_uart_write(up, AR933X_UART_INT_EN_REG, int_en);
  ar933x_uart_write(up, AR933X_UART_INT_REG, AR933X_UART_INT_ALLINTS);
}

int ar933x_uart_console_setup(console *co, char *options) {
  // The cast turns a negative index into a large one, so -1 becomes 65535 and fails the same range
  // check.
  if ((u16)co->index >= CONFIG_SERIAL_AR933X_NR_UARTS) return -EINVAL;
  ar933x_uart_port *up = ar933x_console_ports[co->index];
  if (!up) return -ENODEV;
  int baud = 115200, bits = 8, parity = 'n', flow = 'n';
  if (options) uart_parse_options(options, &baud, &parity, &bits, &flow);
  return uart_set_options(&up->port, co, baud, parity, bits, flow);
}

// Declared ahead because the console's data points at the driver, which is defined after it. The
// link back, cons, is filled in by init.
extern uart_driver ar933x_uart_driver;

console ar933x_uart_console = {
    .name = "ttyATH",
    .write = ar933x_uart_console_write,
    .read = nullptr,
    .device = uart_console_device_of,
    .unblank = nullptr,
    .setup = ar933x_uart_console_setup,
    .match = nullptr,
    .flags = CF_REPLAY,
    .index = -1,
    .cflag = 0,
    .baud = 0,
    .data = &ar933x_uart_driver,
    .next = nullptr,
};

uart_driver ar933x_uart_driver = {
    .owner = nullptr,
    .driver_name = "ar933x-uart",
    .dev_name = "ttyATH",
    .major = 0,
    .minor = 0,
    .nr = CONFIG_SERIAL_AR933X_NR_UARTS,
    .cons = nullptr,
    .state = nullptr,
    .tty_driver = nullptr,
};

int ar933x_uart_probe(platform_device *pdev) {
  int id;
  device_node *np = pdev->dev.of_node;
  if (np) {
    id = of_alias_get_id(np, "serial");
    if (id < 0) {
      dev_err(&pdev->dev, "unable to get alias id, err=%d\n", id);
      return id;
    }
  } else {
    id = pdev->id;
    if (id == -1) id = 0;
  }
  if (id >= CONFIG_SERIAL_AR933X_NR_UARTS) return -EINVAL;
  int irq = platform_get_irq(pdev, 0);
  if (irq < 0) {
    dev_err(&pdev->dev, "no IRQ resource\n");
    return -EINVAL;
  }
  // Zeroed and tied to the device, as are the clock handle and the mapping, so the error returns
  // need not release them. Only the clock enable further down must be undone by hand.
  auto *up = static_cast<ar933x_uart_port *>(devm_kzalloc(&pdev->dev, sizeof(ar933x_uart_port), GFP_KERNEL));
  if (!up) return -ENOMEM;
  up->clock = devm_clk_get(&pdev->dev, "uart");
  if (IS_ERR(up->clock)) {
    dev_err(&pdev->dev, "unable to get UART clock\n");
    return (int)PTR_ERR(up->clock);
  }
  resource *mem_res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  void *base = devm_ioremap_resource(&pdev->dev, mem_res);
  if (IS_ERR(base)) return (int)PTR_ERR(base);
  int ret = clk_prepare_enable(up->clock);
  if (ret) return ret;
  uart_port *port = &up->port;
  spin_lock_init(&port->lock);
  port->uart_clock = (u32)clk_get_rate(up->clock);
  // A zero rate would later be a divisor in get_scale_step, so the port is refused here and the
  // clock switched off again.
  if (!port->uart_clock) {
    clk_disable_unprepare(up->clock);
    return -EINVAL;
  }
  port->mem_base = static_cast<u8 *>(base);
  port->map_base = (u32)mem_res->start;
  port->line = (u32)id;
  port->irq = (u32)irq;
  port->dev = &pdev->dev;
  port->type = PORT_AR933X;
  port->io_type = UPIO_MEM32;
  port->reg_shift = 2;
  port->fifo_size = AR933X_UART_FIFO_SIZE;
  port->ops = &ar933x_uart_ops;
  // The limits are the slowest and fastest rates the divider can make, narrowed to 300 and
  // 3000000. At 25 MHz the divider spans 1 to 12499809 baud, so the fixed bounds apply at both
  // ends.
  unsigned long baud = ar933x_uart_get_baud(port->uart_clock, AR933X_UART_MAX_SCALE, 1);
  up->min_baud = (u32)(baud > AR933X_UART_MIN_BAUD ? baud : AR933X_UART_MIN_BAUD);
  baud = ar933x_uart_get_baud(port->uart_clock, 0, AR933X_UART_MAX_STEP);
  up->max_baud = (u32)(baud < AR933X_UART_MAX_BAUD ? baud : AR933X_UART_MAX_BAUD);
  // Filled before the port is added, since adding it can run the console setup, which looks the
  // port up here.
  ar933x_console_ports[up->port.line] = up;
  ret = uart_add_one_port(&ar933x_uart_driver, &up->port);
  if (ret) {
    clk_disable_unprepare(up->clock);
    return ret;
  }
  // Set only on success; remove treats a null pointer as nothing to undo.
  platform_set_drvdata(pdev, up);
  return 0;
}

int ar933x_uart_remove(platform_device *pdev) {
  auto *up = static_cast<ar933x_uart_port *>(platform_get_drvdata(pdev));
  if (up) {
    (void)uart_remove_one_port(&ar933x_uart_driver, &up->port);
    // The clock goes off only after the port is removed, as the port's callbacks still access the
    // registers until then.
    clk_disable_unprepare(up->clock);
  }
  return 0;
}

// The empty entry ends the table for the matching code.
constinit const of_match_entry ar933x_uart_of_match[] = {
    {.name = "", .type = "", .compatible = "qca,ar9330-uart", .data = nullptr},
    {},
};

platform_driver ar933x_uart_platform_driver = {
    .probe = ar933x_uart_probe,
    .remove = ar933x_uart_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ar933x-uart", .of_match_table = ar933x_uart_of_match},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init ar933x_uart_init() {
  ar933x_uart_driver.cons = &ar933x_uart_console;
  // The uart driver must be registered first, because registering the platform driver can run
  // probe at once, and probe adds ports to it. If the second step fails, the first is undone.
  int ret = uart_register_driver(&ar933x_uart_driver);
  if (ret) return ret;
  ret = platform_driver_register(&ar933x_uart_platform_driver);
  if (ret) uart_unregister_driver(&ar933x_uart_driver);
  return ret;
}

}  // namespace

device_initcall(ar933x_uart_init);
