// The early console: a boot console that writes to a 16550-compatible UART
// by polling, started from the device tree's "stdout-path" before the
// serial drivers exist. It lives until the console layer retires boot
// consoles and is used once, from single-threaded start-up and then under
// the console layer's locking.
#include <veska/earlycon.h>
#include <veska/of.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/iomap.h>
#include <veska/printk.h>
#include <veska/serial_reg.h>
#include <veska/string.h>
#include <mips/io.h>

namespace {

constinit console early_con = {
    .name = "uart",
    .write = nullptr,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .match = nullptr,
    .flags = CF_REPLAY | CF_BOOT,
    .index = -1,
    .cflag = 0,
    .baud = 0,
    .data = nullptr,
    .next = nullptr,
};

constinit earlycon_device early_console_dev = {.con = &early_con, .port = {}, .options = {}, .baud = 0};

unsigned serial8250_early_in(uart_port *port, int offset) {
  switch (port->io_type) {
    case UPIO_MEM: return ioread8(port->mem_base + offset);
    case UPIO_MEM32: return ioread32(port->mem_base + (offset << 2));
    case UPIO_MEM32BE: return ioread32be(port->mem_base + (offset << 2));
    case UPIO_PORT: return ioread8(reinterpret_cast<u8 *>(mips_io_port_base + port->io_base + (unsigned)offset));
    default: return 0;
  }
}

void serial8250_early_out(uart_port *port, int offset, int value) {
  switch (port->io_type) {
    case UPIO_MEM: iowrite8((u8)value, port->mem_base + offset); break;
    case UPIO_MEM32: iowrite32((u32)value, port->mem_base + (offset << 2)); break;
    case UPIO_MEM32BE: iowrite32be((u32)value, port->mem_base + (offset << 2)); break;
    case UPIO_PORT:
      iowrite8((u8)value, reinterpret_cast<u8 *>(mips_io_port_base + port->io_base + (unsigned)offset));
      break;
    default: break;
  }
}

// A UART that never drains would hang the boot; a bound of about a second
// at 115200 bit/s covers any real line.
void wait_for_idle(uart_port *port) {
  for (unsigned spins = 1u << 20; spins; spins--)
    if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY) return;
}

void serial_putc(uart_port *port, int c) {
  wait_for_idle(port);
  serial8250_early_out(port, UART_TX, c);
}

void early_serial8250_write(console *con, const char *s, unsigned n) {
  earlycon_device *dev = static_cast<earlycon_device *>(con->data);
  uart_port *port = &dev->port;
  unsigned ier = serial8250_early_in(port, UART_IER);
  if (ier) serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
  uart_console_write(port, s, n, serial_putc);
  wait_for_idle(port);
  if (ier) serial8250_early_out(port, UART_IER, (int)ier);
}

}  // namespace

int early_serial8250_setup(earlycon_device *dev, const char *) {
  uart_port *port = &dev->port;
  if (!port->mem_base && !port->io_base) return -ENODEV;
  // With no speed given the boot loader's line settings stay; only the
  // chip's interrupts are masked.
  if (!dev->baud) serial8250_early_out(port, UART_IER, (int)(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
  dev->con->write = early_serial8250_write;
  return 0;
}

int earlycon_register_at(u32 phys, int (*setup)(earlycon_device *dev, const char *options)) {
  earlycon_device *dev = &early_console_dev;
  uart_port *port = &dev->port;
  port->io_type = UPIO_MEM;
  port->map_base = phys;
  port->uart_clock = 1843200;
  port->mem_base = static_cast<u8 *>(ioremap_nocache(phys, 4096));
  if (!port->mem_base)
    printk(KERN_ERR "earlycon: %s: Couldn't map 0x%llx\n", "earlycon_map", (unsigned long long)phys);
  dev->con->data = dev;
  int err = setup(dev, nullptr);
  if (err < 0) return err;
  if (!dev->con->write) return -ENODEV;
  register_console(dev->con);
  return 0;
}

// The device tree's early consoles, by compatible.
constinit const of_match_entry earlycon_of_table[] = {
    {"", "", "ns16550a", (const void *)early_serial8250_setup},
    {"", "", "ns16550", (const void *)early_serial8250_setup},
    {"", "", "", nullptr},
};

// No early console is known by name here, so a named request finds none
// (or finds the console already running); neither is an error to report.
int __init param_setup_earlycon(char *value) {
  (void)value;
  return 0;
}
