// The serial core: one terminal driver per UART driver, one line state
// per port, the baud-rate and divisor arithmetic the hardware drivers
// share, received characters into the flip buffer, power states, suspend
// and resume, the port attributes and the serial consoles' helpers.
//
// Lock order: `uart_port_mutex`, a line's "&port->mutex", the port lock.
#include <veska/of.h>
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/ctype.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/delay.h>
#include <veska/interrupt.h>
#include <veska/kstrtox.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/serial_core.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/irq.h>
#include <mips/page.h>
#include <veska/sysfs.h>
#include <veska/tty.h>

// Ties each port of a UART driver to a slot in the driver's array of line states. Registering the
// driver allocates the slots; adding a port fills one, probes and powers the hardware and creates
// the terminal device. Removal hangs the line up and empties the slot, and unregistering frees the
// array. In between, interrupt code reports bytes and modem-line changes through the helpers here,
// and suspend leaves a bit in the tty_port flags that tells resume which lines to start again.
DEFINE_MUTEX(uart_port_mutex);

// The device-tree code says whether a port is the "stdout-path" console.
struct device_node;

namespace {

uart_state *state_of(uart_driver *drv, uart_port *port) { return drv->state + port->line; }

}  // namespace

// ---------------------------------------------------------------------------
// Speeds and timing.

unsigned uart_get_baud_rate(uart_port *port, tty_termios *new_t, tty_termios *old, unsigned min, unsigned max) {
  // Takes at most two passes to find a rate within `min` and `max`, both included. A rate out of
  // range is replaced in `new_t` and read back by the second pass, so the caller's termios shows
  // the rate in use. When neither pass succeeds the result is 0, by which uart_get_divisor and
  // uart_update_timeout must not be asked to divide.
  unsigned altbaud;
  switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI: altbaud = 57600; break;
    case UPF_SPD_VHI: altbaud = 115200; break;
    case UPF_SPD_SHI: altbaud = 230400; break;
    case UPF_SPD_WARP: altbaud = 460800; break;
    default: altbaud = 38400; break;
  }
  bool hung_up = false;
  for (int attempt = 0; attempt < 2; attempt++) {
    unsigned baud = tty_termios_baud_rate(new_t);
    // 38400 doubles as the request for a special speed: with UPF_SPD_VHI set it becomes 115200. A
    // 38400 taken over from the old settings in the second pass is used as it is.
    if (attempt == 0 && baud == 38400) baud = altbaud;
    if (baud == 0) {
      hung_up = true;
      baud = 9600;
    }
    if (baud >= min && baud <= max) return baud;
    new_t->c_cflag &= ~CBAUD;
    // The old rate gets the second pass. Without old settings the limit is applied at once:
    // 1000000 against a `max` of 115200 encodes 115199 for the second pass to read.
    if (old) {
      baud = tty_termios_baud_rate(old);
      if (!hung_up) tty_termios_encode_baud_rate(new_t, baud, baud);
      old = nullptr;
      continue;
    }
    if (!hung_up) {
      if (baud <= min) tty_termios_encode_baud_rate(new_t, min + 1, min + 1);
      else tty_termios_encode_baud_rate(new_t, max - 1, max - 1);
    }
  }
  WARN(1, "WARNING: at drivers/tty/serial/serial_core.c:413\n");
  return 0;
}

// Adding half of `16 * baud` rounds to the nearest divisor: a 25000000 Hz clock at 115200 gives
// 25921600 / 1843200 = 14, where plain division gives 13. With UPF_SPD_CUST, 38400 selects the
// user's own divisor instead.
unsigned uart_get_divisor(uart_port *port, unsigned baud) {
  if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST) return port->custom_divisor;
  return (port->uart_clock + 8 * baud) / (16 * baud);
}

// Time to send a full FIFO, in ticks at 100 a second, plus 2 ticks of slack. The bit count covers
// start, data and stop bits, so eight data bits make 10; a 16-byte FIFO at 1200 baud needs 16000 /
// 1200 = 13 and stores 15.
unsigned uart_update_timeout(uart_port *port, unsigned cflag, unsigned baud) {
  unsigned bits;
  switch (cflag & CSIZE) {
    case 0x00: bits = 7; break;
    case 0x10: bits = 8; break;
    case 0x20: bits = 9; break;
    default: bits = 10; break;
  }
  if (cflag & CSTOPB) bits++;
  if (cflag & PARENB) bits++;
  port->timeout = (100 * bits * port->fifo_size) / baud + 2;
  return port->timeout;
}

// ---------------------------------------------------------------------------
// Driver-side helpers, called with the port lock held.

namespace {

// A byte into the tail chunk directly when it fits, else the general path.
void insert_one(uart_port *port, tty_port *tport, u8 ch, u8 flag) {
  tty_flip_chunk *tb = tport->buf.tail;
  // A chunk either keeps a flag array behind its data, at `size + used`, or is marked
  // TTY_FLIP_NO_FLAGS and can hold normal bytes alone, so a flagged byte must then take the
  // general path.
  bool has_flags = !(tb->flags & TTY_FLIP_NO_FLAGS);
  if (tb->used < tb->size && (has_flags || flag == TTY_NORMAL)) {
    tb->data()[tb->used] = ch;
    if (has_flags) tb->data()[tb->size + tb->used] = flag;
    tb->used++;
    return;
  }
  if (tty_insert_flip_string_flags(tport, &ch, &flag, 1) == 0) port->icount.buf_overrun++;
}

}  // namespace

// `overrun` is the status bit for a lost byte and says nothing against the byte just read, so it
// is left out of the first test. It goes in afterwards as a separate zero byte flagged
// TTY_OVERRUN, which means one call can insert two entries, or none if `ignore_status_mask` covers
// the status.
void uart_insert_char(uart_port *port, unsigned status, unsigned overrun, unsigned ch, unsigned flag) {
  tty_port *tport = &port->state->port;
  if ((status & port->ignore_status_mask & ~overrun) == 0) insert_one(port, tport, (u8)ch, (u8)flag);
  if (status & ~port->ignore_status_mask & overrun) insert_one(port, tport, 0, TTY_OVERRUN);
}

// The counter moves in any case, because uart_wait_modem_status compares it. Carrier affects
// opening and hangup only under UPSTAT_DCD_ENABLE, which uart_change_speed sets when CLOCAL is
// off: a rise wakes openers on `open_wait`, a fall hangs the terminal up.
void uart_handle_dcd_change(uart_port *port, unsigned present) {
  tty_port *tport = &port->state->port;
  tty *t = tport->tty;
  if (t) {
    ldisc_instance *ld = tty_ldisc_ref(t);
    if (ld) {
      if (ld->ops->carrier_change) ld->ops->carrier_change(t, present);
      tty_ldisc_deref(ld);
    }
  }
  port->icount.dcd++;
  if (port->status & UPSTAT_DCD_ENABLE) {
    if (present) wake_up_interruptible(&tport->open_wait);
    else if (t) tty_port_tty_hangup(tport, false);
  }
}

// `hw_stopped` remembers that CTS stopped the transmitter, so a repeated report of the same level
// starts or stops nothing. Ports with UPSTAT_AUTOCTS are just counted.
void uart_handle_cts_change(uart_port *port, unsigned present) {
  port->icount.cts++;
  if (!(port->status & UPSTAT_CTS_ENABLE) || (port->status & UPSTAT_AUTOCTS)) return;
  if (port->hw_stopped) {
    if (present) {
      port->hw_stopped = 0;
      port->ops->start_tx(port);
      uart_write_wakeup(port);
    }
  } else if (!present) {
    port->hw_stopped = 1;
    port->ops->stop_tx(port);
  }
}

// The cached state saves repeated driver calls. A new port begins as UART_PM_STATE_UNDEFINED, so
// that its first change gets through.
void uart_change_pm(uart_state *state, unsigned pm_state) {
  uart_port *port = state->uart_port;
  if (state->pm_state == pm_state) return;
  if (port && port->ops->pm) port->ops->pm(port, pm_state, state->pm_state);
  state->pm_state = pm_state;
}

// ---------------------------------------------------------------------------
// Console helpers.

void uart_console_write(uart_port *port, const char *s, unsigned count, void (*putchar)(uart_port *, int)) {
  // A carriage return goes before each line feed, so three bytes ending in a newline take four
  // `putchar` calls.
  for (unsigned i = 0; i < count; i++, s++) {
    if (*s == '\n') putchar(port, '\r');
    putchar(port, (u8)*s);
  }
}

// "115200n8r" gives 115200, 'n', 8 and 'r'. Parts missing at the end keep the caller's values, so
// those must be set beforehand; `baud` is written regardless and becomes 0 without leading digits.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow) {
  const char *s = options;
  *baud = (int)simple_strtoul(s, nullptr, 10);
  while (*s >= '0' && *s <= '9') s++;
  if (*s) *parity = *s++;
  if (*s) *bits = *s++ - '0';
  if (*s) *flow = *s;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow) {
  static constexpr struct {
    unsigned rate;
    u32 code;
  } baud_codes[] = {{921600, 0x1007}, {460800, 0x1004}, {230400, 0x1003}, {115200, 0x1002}, {57600, 0x1001},
                    {38400, 0x00f},   {19200, 0x00e},   {9600, 0x00d},    {4800, 0x00c},    {2400, 0x00b},
                    {1200, 0x009}};
  tty_termios termios = {};
  tty_termios dummy = {};
  u32 code = BOTHER;
  for (const auto &b : baud_codes)
    if (b.rate == (unsigned)baud) {
      code = b.code;
      break;
    }
  termios.c_cflag |= code;
  if (code == BOTHER) termios.c_ospeed = (u32)baud;
  termios.c_cflag |= bits == 7 ? 0xca0u : 0xcb0u;
  if (parity == 'o' || parity == 'O') termios.c_cflag |= PARODD | PARENB;
  else if (parity == 'e' || parity == 'E') termios.c_cflag |= PARENB;
  if (flow == 'r') termios.c_cflag |= CRTSCTS;
  port->mctrl |= TIOCM_DTR;
  port->ops->set_termios(port, &termios, &dummy);
  // Kept for uart_port_startup, which copies both into the terminal's termios; the rate travels
  // separately because `cflag` with BOTHER does not hold it.
  if (co) {
    co->cflag = (int)termios.c_cflag;
    co->baud = baud;
  }
  return 0;
}

// Splits "mmio32,0x18020000,115200n8" into UPIO_MEM32, 0x18020000 and "115200n8". `options` points
// into the caller's string, or is null without a second part. Each prefix includes its comma, so
// "mmio," cannot match "mmio32,".
int uart_parse_earlycon(char *p, u8 *io_type, u32 *addr, char **options) {
  static constexpr struct {
    const char *prefix;
    u8 type;
  } prefixes[] = {{"mmio32native,", UPIO_MEM32BE}, {"mmio32be,", UPIO_MEM32BE}, {"mmio32,", UPIO_MEM32},
                  {"mmio,", UPIO_MEM}, {"io,", UPIO_PORT}};
  bool found = false;
  for (const auto &e : prefixes) {
    size_t n = strlen(e.prefix);
    if (strncmp(p, e.prefix, n) == 0) {
      *io_type = e.type;
      p += n;
      found = true;
      break;
    }
  }
  if (!found) {
    if (strncmp(p, "0x", 2) != 0) return -EINVAL;
    *io_type = UPIO_MEM;
  }
  *addr = (u32)simple_strtoul(p, nullptr, 0);
  p = strchr(p, ',');
  *options = p ? p + 1 : nullptr;
  return 0;
}

tty_driver *uart_console_device_of(console *co, int *index) {
  uart_driver *drv = static_cast<uart_driver *>(co->data);
  *index = co->index;
  return drv->tty_driver;
}

// ---------------------------------------------------------------------------
// Port attributes.

void uart_fill_serial_info(uart_port *port, serial_struct *ser) {
  memset(ser, 0, sizeof *ser);
  tty_port *tport = &port->state->port;
  ser->type = (int)port->type;
  ser->line = (int)port->line;
  ser->port = port->io_base;
  ser->irq = (int)port->irq;
  ser->flags = (int)port->flags;
  ser->xmit_fifo_size = (int)port->fifo_size;
  ser->custom_divisor = (int)port->custom_divisor;
  // The remainder of the division is lost: 1843200 gives 115200 exactly, but 33333333 gives
  // 2083333, which the `uartclk` attribute shows as 33333328.
  ser->baud_base = (int)(port->uart_clock / 16);
  ser->close_delay = (u16)(jiffies_to_msecs(tport->close_delay) / 10);
  ser->closing_wait = tport->closing_wait == ASYNC_CLOSING_WAIT_NONE
                          ? (u16)ASYNC_CLOSING_WAIT_NONE
                          : (u16)(jiffies_to_msecs(tport->closing_wait) / 10);
  ser->hub6 = port->hub6;
  ser->io_type = port->io_type;
  ser->iomem_reg_shift = port->reg_shift;
  ser->iomem_base = port->map_base;
}

namespace {

enum attr_field : int { F_TYPE, F_LINE, F_PORT, F_IRQ, F_FLAGS, F_FIFO, F_UARTCLK, F_CLOSE_DELAY, F_CLOSING_WAIT,
                        F_CUSTOM_DIVISOR, F_IO_TYPE, F_IOMEM_BASE, F_IOMEM_REG_SHIFT };

// Gathers the values under the port mutex into a local copy and prints after releasing it. A slot
// without a port reads as zeros.
ssize_t uart_attr_show(device *dev, device_attribute *attr, char *buf, attr_field field) {
  (void)attr;
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  serial_struct ser;
  mutex_lock(&state->port.mutex);
  if (state->uart_port) uart_fill_serial_info(state->uart_port, &ser);
  else memset(&ser, 0, sizeof ser);
  mutex_unlock(&state->port.mutex);
  switch (field) {
    case F_TYPE: return snprintf(buf, PAGE_SIZE, "%d\n", ser.type);
    case F_LINE: return snprintf(buf, PAGE_SIZE, "%d\n", ser.line);
    case F_PORT: return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)ser.port);
    case F_IRQ: return snprintf(buf, PAGE_SIZE, "%d\n", ser.irq);
    case F_FLAGS: return snprintf(buf, PAGE_SIZE, "0x%X\n", (unsigned)ser.flags);
    case F_FIFO: return snprintf(buf, PAGE_SIZE, "%d\n", ser.xmit_fifo_size);
    case F_UARTCLK: return snprintf(buf, PAGE_SIZE, "%d\n", ser.baud_base * 16);
    case F_CLOSE_DELAY: return snprintf(buf, PAGE_SIZE, "%d\n", ser.close_delay);
    case F_CLOSING_WAIT: return snprintf(buf, PAGE_SIZE, "%d\n", ser.closing_wait);
    case F_CUSTOM_DIVISOR: return snprintf(buf, PAGE_SIZE, "%d\n", ser.custom_divisor);
    case F_IO_TYPE: return snprintf(buf, PAGE_SIZE, "%d\n", ser.io_type);
    case F_IOMEM_BASE: return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)ser.iomem_base);
    case F_IOMEM_REG_SHIFT: return snprintf(buf, PAGE_SIZE, "%d\n", ser.iomem_reg_shift);
  }
  return -EINVAL;
}

// Makes a read-only attribute named after `fname`. A new one also needs an entry in
// `tty_dev_attrs`, before the closing null.
#define UART_ATTR(fname, field)                                                                   \
  ssize_t fname##_show(device *dev, device_attribute *attr, char *buf) {                          \
    return uart_attr_show(dev, attr, buf, field);                                                 \
  }                                                                                               \
  constinit device_attribute dev_attr_##fname = {.attr = {.name = #fname, .mode = 0440}, .show = fname##_show, \
                                                 .store = nullptr};

UART_ATTR(type, F_TYPE)
UART_ATTR(line, F_LINE)
UART_ATTR(port, F_PORT)
UART_ATTR(irq, F_IRQ)
UART_ATTR(flags, F_FLAGS)
UART_ATTR(xmit_fifo_size, F_FIFO)
UART_ATTR(uartclk, F_UARTCLK)
UART_ATTR(close_delay, F_CLOSE_DELAY)
UART_ATTR(closing_wait, F_CLOSING_WAIT)
UART_ATTR(custom_divisor, F_CUSTOM_DIVISOR)
UART_ATTR(io_type, F_IO_TYPE)
UART_ATTR(iomem_base, F_IOMEM_BASE)
UART_ATTR(iomem_reg_shift, F_IOMEM_REG_SHIFT)

constinit attribute *tty_dev_attrs[] = {
    &dev_attr_type.attr,        &dev_attr_line.attr,           &dev_attr_port.attr,
    &dev_attr_irq.attr,         &dev_attr_flags.attr,          &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,     &dev_attr_close_delay.attr,    &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,     &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};

constinit const attribute_group tty_dev_attr_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = tty_dev_attrs, .bin_attrs = nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// Drivers and ports.

int uart_register_driver(uart_driver *drv) {
  BUG_ON(drv->state);
  drv->state = static_cast<uart_state *>(kzalloc(sizeof(uart_state) * (size_t)drv->nr, GFP_KERNEL));
  if (!drv->state) return -ENOMEM;
  tty_driver *normal = __tty_alloc_driver((unsigned)drv->nr, drv->owner, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
  if (IS_ERR(normal)) {
    kfree(drv->state);
    drv->state = nullptr;
    return -ENOMEM;
  }
  drv->tty_driver = normal;
  normal->driver_name = drv->driver_name;
  normal->name = drv->dev_name;
  normal->major = drv->major;
  normal->minor_start = drv->minor;
  normal->type = 3;
  normal->subtype = 1;
  normal->init_termios = tty_std_termios;
  // The low digit 0xd is the 9600 code in uart_set_options' table and must agree with the speeds
  // below; the rest is the 0xcb0 used there for eight data bits.
  normal->init_termios.c_cflag = 0xcbd;
  normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
  normal->driver_state = drv;
  tty_set_operations(normal, &uart_tty_ops);
  for (int i = 0; i < drv->nr; i++) {
    tty_port *port = &drv->state[i].port;
    tty_port_init(port);
    port->ops = &uart_port_ops;
  }
  int retval = tty_register_driver(normal);
  if (retval >= 0) return retval;
  for (int i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
  put_tty_driver(normal);
  drv->tty_driver = nullptr;
  kfree(drv->state);
  drv->state = nullptr;
  return -ENOMEM;
}

// The ports must have been removed by uart_remove_one_port beforehand, because the states they
// point to are freed here.
void uart_unregister_driver(uart_driver *drv) {
  tty_driver *p = drv->tty_driver;
  (void)tty_unregister_driver(p);
  put_tty_driver(p);
  for (int i = 0; i < drv->nr; i++) tty_port_destroy(&drv->state[i].port);
  kfree(drv->state);
  drv->state = nullptr;
  drv->tty_driver = nullptr;
}

namespace {

void uart_report_port(uart_driver *drv, uart_port *port) {
  char address[64];
  switch (port->io_type) {
    case UPIO_PORT: snprintf(address, sizeof address, "I/O 0x%lx", (unsigned long)port->io_base); break;
    case UPIO_HUB6:
      snprintf(address, sizeof address, "I/O 0x%lx offset 0x%x", (unsigned long)port->io_base, port->hub6);
      break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32BE:
      snprintf(address, sizeof address, "MMIO 0x%llx", (unsigned long long)port->map_base);
      break;
    default: strlcpy(address, "*unknown*", sizeof address); break;
  }
  const char *type = port->ops->type ? port->ops->type(port) : nullptr;
  printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
         port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)port->line, address,
         (int)port->irq, (int)(port->uart_clock / 16), type ? type : "unknown");
}

// Runs with both mutexes held and the slot filled. A port without an address, or still of type 0
// after config_port, has no hardware to set up. UPF_AUTO_IRQ takes effect just with
// UPF_BOOT_AUTOCONF.
void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port) {
  if (!port->io_base && !port->map_base && !port->mem_base) return;
  int flags = 0;
  if (port->flags & UPF_AUTO_IRQ) flags |= UART_CONFIG_IRQ;
  if (port->flags & UPF_BOOT_AUTOCONF) {
    if (!(port->flags & UPF_FIXED_TYPE)) {
      port->type = 0;
      flags |= UART_CONFIG_TYPE;
    }
    port->ops->config_port(port, flags);
  }
  if (!port->type) return;
  uart_report_port(drv, port);
  uart_change_pm(state, UART_PM_STATE_ON);
  {
    spin_lock_irqsave_guard g(&port->lock);
    port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
  }
  // The port must be powered by now, since registering a console may print through it at once. A
  // console port then stays on.
  if (port->cons && !(port->cons->flags & CF_ENABLED)) register_console(port->cons);
  if (!uart_console(port)) uart_change_pm(state, UART_PM_STATE_OFF);
}

}  // namespace

int uart_add_one_port(uart_driver *drv, uart_port *port) {
  BUG_ON(in_interrupt());
  if (port->line >= (u32)drv->nr) return -EINVAL;
  uart_state *state = state_of(drv, port);
  tty_port *tport = &state->port;
  int ret = 0;
  mutex_lock(&uart_port_mutex);
  mutex_lock(&tport->mutex);
  if (state->uart_port) {
    ret = -EINVAL;
    goto out;
  }
  state->uart_port = port;
  state->pm_state = UART_PM_STATE_UNDEFINED;
  port->cons = drv->cons;
  port->minor = (u32)drv->tty_driver->minor_start + port->line;
  port->state = state;
  if (port->cons && port->dev)
    (void)of_console_check(port->dev->of_node, port->cons->name, (int)port->line);
  uart_configure_port(drv, state, port);
  {
    // The extra zeroed entry ends the list of groups.
    int groups = port->attr_group ? 3 : 2;
    port->tty_groups = static_cast<const attribute_group **>(kzalloc((size_t)groups * sizeof(void *), GFP_KERNEL));
    if (!port->tty_groups) {
      ret = -ENOMEM;
      goto out;
    }
    port->tty_groups[0] = &tty_dev_attr_group;
    if (port->attr_group) port->tty_groups[1] = port->attr_group;
  }
  {
    device *tty_dev = tty_port_register_device_attr(tport, drv->tty_driver, port->line, port->dev, state,
                                                    port->tty_groups);
    if (IS_ERR(tty_dev)) dev_err(port->dev, "Cannot register tty device on line %d\n", (int)port->line);
  }
  port->flags &= ~UPF_DEAD;
out:
  mutex_unlock(&tport->mutex);
  mutex_unlock(&uart_port_mutex);
  return ret;
}

// Hangs up an open line when the terminal layer can.

int uart_remove_one_port(uart_driver *drv, uart_port *port) {
  // `uart_port` stays set until the hangup is done, because uart_hangup and uart_shutdown read it.
  // A mismatched `port` is reported but removal goes on; an empty slot gives -EINVAL.
  BUG_ON(in_interrupt());
  uart_state *state = state_of(drv, port);
  tty_port *tport = &state->port;
  if (state->uart_port != port)
    printk(KERN_ALERT "Removing wrong port: %p != %p\n", (void *)state->uart_port, (void *)port);
  mutex_lock(&uart_port_mutex);
  mutex_lock(&tport->mutex);
  if (!state->uart_port) {
    mutex_unlock(&tport->mutex);
    mutex_unlock(&uart_port_mutex);
    return -EINVAL;
  }
  // From here uart_open answers -ENXIO. The mutex has to be dropped before tty_vhangup, since
  // uart_hangup takes it again and would deadlock.
  port->flags |= UPF_DEAD;
  mutex_unlock(&tport->mutex);
  tty_unregister_device(drv->tty_driver, port->line);
  tty *t = tty_port_tty_get(tport);
  if (t) {
    tty_vhangup(t);
    tty_kref_put(t);
  }
  if (uart_console(port)) (void)unregister_console(port->cons);
  if (port->type && port->ops->release_port) port->ops->release_port(port);
  kfree(port->tty_groups);
  port->tty_groups = nullptr;
  port->type = 0;
  state->uart_port = nullptr;
  mutex_unlock(&uart_port_mutex);
  return 0;
}

// Memory ports compare the physical `map_base`, as `mem_base` can differ between two mappings of
// one chip. An access type not listed never matches.
int uart_match_port(uart_port *a, uart_port *b) {
  if (a->io_type != b->io_type) return 0;
  switch (a->io_type) {
    case UPIO_PORT: return a->io_base == b->io_base;
    case UPIO_HUB6: return a->io_base == b->io_base && a->hub6 == b->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32BE: return a->map_base == b->map_base;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Suspend and resume. No terminal device is a wake-up source here, so a
// suspended line always stops its hardware.

int uart_suspend_port(uart_driver *drv, uart_port *port) {
  uart_state *state = state_of(drv, port);
  tty_port *tport = &state->port;
  mutex_lock(&tport->mutex);
  if (!console_suspend_enabled && uart_console(port)) goto unlock;
  port->suspended = 1;
  if (tty_port_initialized(tport)) {
    // The suspended bit tells uart_resume_port to start the line again. The driver's shutdown is
    // called directly, because uart_shutdown would free the ring and lose its unsent bytes.
    set_bit(TTY_PORT_SUSPENDED, &tport->flags);
    clear_bit(ASYNCB_INITIALIZED, &tport->flags);
    {
      spin_lock_irqsave_guard g(&port->lock);
      port->ops->stop_tx(port);
      port->ops->set_mctrl(port, 0);
      port->ops->stop_rx(port);
    }
    // Bytes already in the chip get three sleeps of 10 ms to leave; after that the line is shut
    // down anyway.
    int tries = 3;
    while (!port->ops->tx_empty(port) && tries--) msleep(10);
    if (!port->ops->tx_empty(port))
      dev_err(port->dev, "%s%d: Unable to drain transmitter\n", drv->dev_name,
              drv->tty_driver->name_base + (int)port->line);
    port->ops->shutdown(port);
  }
  if (uart_console(port)) console_stop(port->cons);
  uart_change_pm(state, UART_PM_STATE_OFF);
unlock:
  mutex_unlock(&tport->mutex);
  return 0;
}

int uart_resume_port(uart_driver *drv, uart_port *port) {
  uart_state *state = state_of(drv, port);
  tty_port *tport = &state->port;
  mutex_lock(&tport->mutex);
  port->suspended = 0;
  // uart_port_startup zeroes the console's `cflag` when a terminal takes the settings over, and
  // then the terminal's own termios is used.
  if (uart_console(port)) {
    tty_termios termios = {};
    termios.c_cflag = (u32)port->cons->cflag;
    tty *t = tport->tty;
    if (!port->cons->cflag && t) termios = t->termios;
    if (console_suspend_enabled) uart_change_pm(state, UART_PM_STATE_ON);
    port->ops->set_termios(port, &termios, nullptr);
    if (console_suspend_enabled) console_start(port->cons);
  }
  if (test_bit(TTY_PORT_SUSPENDED, &tport->flags)) {
    uart_change_pm(state, UART_PM_STATE_ON);
    {
      spin_lock_irqsave_guard g(&port->lock);
      port->ops->set_mctrl(port, 0);
    }
    if (console_suspend_enabled || !uart_console(port)) {
      tty *t = tport->tty;
      int ret = port->ops->startup(port);
      if (ret == 0) {
        if (t) uart_change_speed(t, state, nullptr);
        {
          // Suspend gave the driver 0 without changing `port->mctrl`, so the earlier lines can be
          // restored from it; start_tx then goes on with what the ring still holds.
          spin_lock_irqsave_guard g(&port->lock);
          port->ops->set_mctrl(port, port->mctrl);
          port->ops->start_tx(port);
        }
        set_bit(ASYNCB_INITIALIZED, &tport->flags);
      } else {
        // The initialized bit is clear already, so this skips the hardware, marks the terminal
        // with TTY_IO_ERROR and frees the ring.
        uart_shutdown(t, state);
      }
    }
    clear_bit(TTY_PORT_SUSPENDED, &tport->flags);
  }
  mutex_unlock(&tport->mutex);
  return 0;
}
