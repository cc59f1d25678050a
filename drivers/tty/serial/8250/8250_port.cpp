// One 16550-compatible port: register access per access kind, the chip
// recognised by a fixed sequence of probes, line settings and divisor,
// characters moved between the chip and the serial core in the interrupt
// handler, and console output by polling.
//
// The interrupt handler, start_tx/stop_tx, the modem lines, tx_empty and
// the console write run under the port lock; line- and modem-status bits
// seen on other paths are kept in the saved-flag bytes so that reading
// the register there does not lose them.
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/iomap.h>
#include <veska/ioport.h>
#include <veska/irq.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/serial_8250.h>
#include <veska/serial_reg.h>
#include <veska/string.h>
#include <mips/irq.h>
#include <mips/page.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>
#include <veska/device.h>
#include <mips/io.h>
#include <veska/tty.h>

namespace {

// Drives a single 16550-style chip for the serial core, which calls in through serial8250_pops.
// Configuration claims the registers, picks accessors for the access kind, probes the chip type
// and loads defaults from the type table; startup then tests for quirks and joins the interrupt,
// and set_termios programs the line. After that the interrupt handler moves data between the chip
// and the core's buffers. Registers that are rewritten piecemeal have shadow copies (ier, lcr,
// mcr, fcr, acr), which the methods change before writing the chip. Console output bypasses the
// ring and polls the status register.
constexpr u8 UART_ACR_TXDIS = 0x02, UART_ACR_ICRRD = 0x40;

// Upper bound on characters taken in one receive pass, so that a chip whose status never clears
// cannot hold the handler for ever.
constexpr unsigned MAX_RX_COUNT = 256;

}  // namespace

// Indexed by port type, so the order of the rows is part of the interface and the row with a null
// name only keeps later indexes in place. Each row holds the name, the FIFO size, the bytes to
// load per transmit interrupt, the FIFO control value, the four receive trigger levels and the
// capability bits. Empty trigger levels mean the level cannot be read or set through sysfs.
constinit const serial8250_type_info serial8250_type_info_table[PORT_MAX_8250 + 1] = {
    {"unknown", 1, 1, 0x00, {}, 0},
    {"8250", 1, 1, 0x00, {}, 0},
    {"16450", 1, 1, 0x00, {}, 0},
    {"16550", 1, 1, 0x00, {}, 0},
    {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, 0x0100},
    {"Cirrus", 1, 1, 0x00, {}, 0},
    {"ST16650", 1, 1, 0x00, {}, 0x0700},
    {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, 0x0700},
    {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, 0x0d00},
    {"Startech", 1, 1, 0x00, {}, 0},
    {"16C950/954", 128, 128, 0x81, {}, 0x0500},
    {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, 0x0700},
    {"XR16850", 128, 128, 0x81, {}, 0x0700},
    {"RSA", 2048, 2048, 0xc1, {}, 0x0100},
    {"NS16550A", 16, 16, 0x81, {}, 0x0108},
    {"XScale", 32, 32, 0x81, {}, 0x3100},
    {nullptr, 0, 0, 0x00, {}, 0},
    {"OCTEON", 64, 64, 0x81, {}, 0x0100},
    {"AR7", 16, 16, 0x01, {}, 0x0900},
    {"U6_16550A", 64, 64, 0x81, {}, 0x0900},
    {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, 0x2100},
    {"XR17D15X", 64, 64, 0x81, {}, 0x0f00},
    {"LPC3220", 64, 32, 0x09, {}, 0x0100},
    {"CIR port", 0, 0, 0x00, {}, 0},
    {"XR17V35X", 256, 256, 0xf1, {}, 0x0f00},
    {"TruManage", 1, 1024, 0x00, {}, 0x4000},
    {"Altera 16550 FIFO32", 32, 32, 0x81, {}, 0x0900},
    {"Altera 16550 FIFO64", 64, 64, 0x81, {}, 0x0900},
    {"Altera 16550 FIFO128", 128, 128, 0x81, {}, 0x0900},
    {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, 0x0100},
    {"16550A_FSL64", 64, 63, 0xa1, {}, 0x0100},
};
// The array bound follows PORT_MAX_8250, so raising that constant stops the build here until the
// new row and this count are dealt with.
static_assert(sizeof(serial8250_type_info_table) / sizeof(serial8250_type_info_table[0]) == 31);

namespace {

// A type beyond the table falls back to the "unknown" row rather than reading past the end.
const serial8250_type_info &type_row(u32 type) {
  return serial8250_type_info_table[type <= PORT_MAX_8250 ? type : 0];
}

// ---------------------------------------------------------------------------
// Register access.

u8 *io_port_addr(u32 port) { return reinterpret_cast<u8 *>(mips_io_port_base + port); }

// The register number goes out through io_base and the data passes through io_base + 1. The hub6
// field is one more than the offset it adds: with shift 0 and hub6 9, register 5 becomes index 13.
unsigned hub6_serial_in(uart_port *p, int offset) {
  offset = (offset << p->reg_shift) + p->hub6 - 1;
  iowrite8((u8)offset, io_port_addr(p->io_base));
  return ioread8(io_port_addr(p->io_base + 1));
}
void hub6_serial_out(uart_port *p, int offset, int value) {
  offset = (offset << p->reg_shift) + p->hub6 - 1;
  iowrite8((u8)offset, io_port_addr(p->io_base));
  iowrite8((u8)value, io_port_addr(p->io_base + 1));
}
// Registers lie 1 << reg_shift bytes apart: with a shift of 2, register 5 is at mem_base + 20.
unsigned mem_serial_in(uart_port *p, int offset) { return ioread8(p->mem_base + (offset << p->reg_shift)); }
void mem_serial_out(uart_port *p, int offset, int value) {
  iowrite8((u8)value, p->mem_base + (offset << p->reg_shift));
}
// The SoC's own UART sits behind this access kind: single loads and
// stores in processor order.
unsigned mem32_serial_in(uart_port *p, int offset) {
  return *reinterpret_cast<volatile u32 *>(p->mem_base + (offset << p->reg_shift));
}
// serial8250_tx_chars recognises this function by its address and then stores to the transmit
// register itself, so a change in how the write is done must be made there as well.
void mem32_serial_out(uart_port *p, int offset, int value) {
  *reinterpret_cast<volatile u32 *>(p->mem_base + (offset << p->reg_shift)) = (u32)value;
}
unsigned mem32be_serial_in(uart_port *p, int offset) {
  return ioread32be(p->mem_base + (offset << p->reg_shift));
}
void mem32be_serial_out(uart_port *p, int offset, int value) {
  iowrite32be((u32)value, p->mem_base + (offset << p->reg_shift));
}
unsigned io_serial_in(uart_port *p, int offset) { return ioread8(io_port_addr(p->io_base + (offset << p->reg_shift))); }
void io_serial_out(uart_port *p, int offset, int value) {
  iowrite8((u8)value, io_port_addr(p->io_base + (offset << p->reg_shift)));
}

// Valid only while the line control register has its divisor latch bit set; otherwise the same two
// addresses are the data and interrupt enable registers, and a read would swallow a received
// character.
unsigned default_serial_dl_read(serial8250_port *up) {
  return serial_port_in(&up->port, UART_DLL) | serial_port_in(&up->port, UART_DLM) << 8;
}
// A divisor of 384 goes out as 0x80 in the low register and 0x01 in the high one. The latch must
// be open here too, or the bytes would be transmitted and written to the interrupt enables.
void default_serial_dl_write(serial8250_port *up, unsigned value) {
  serial_port_out(&up->port, UART_DLL, (int)(value & 0xff));
  serial_port_out(&up->port, UART_DLM, (int)(value >> 8 & 0xff));
}

inline unsigned serial_in(serial8250_port *up, int offset) { return up->port.read_reg(&up->port, offset); }
inline void serial_out(serial8250_port *up, int offset, int value) { up->port.write_reg(&up->port, offset, value); }
inline unsigned serial_dl_read(serial8250_port *up) { return up->dl_read(up); }
inline void serial_dl_write(serial8250_port *up, unsigned v) { up->dl_write(up, v); }

// A write that must reach the chip before a delay: reading back flushes
// posted writes on memory-mapped chips.
void serial_out_sync(serial8250_port *up, int offset, int value) {
  uart_port *p = &up->port;
  serial_out(up, offset, value);
  // The line control register is read back because reading it changes nothing, while reading the
  // status, identification or data registers would lose events.
  switch (p->io_type) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU: (void)p->read_reg(p, UART_LCR); break;
    default: break;
  }
}

// Reading the identification register may itself acknowledge a transmit interrupt, so it is read
// once and the value passed on.
int serial8250_default_handle_irq(uart_port *port) {
  unsigned iir = serial_port_in(port, UART_IIR);
  return serial8250_handle_irq(port, iir);
}

// Overwrites the accessors, the divisor functions and the interrupt handler, so custom ones must
// be installed afterwards. cur_iotype records what was set up, and later callers run this again
// only when io_type differs from it.
void set_io_from_upio(uart_port *p) {
  serial8250_port *up = up_to_u8250p(p);
  up->dl_read = default_serial_dl_read;
  up->dl_write = default_serial_dl_write;
  switch (p->io_type) {
    case UPIO_HUB6: p->read_reg = hub6_serial_in; p->write_reg = hub6_serial_out; break;
    case UPIO_MEM: p->read_reg = mem_serial_in; p->write_reg = mem_serial_out; break;
    case UPIO_MEM32: p->read_reg = mem32_serial_in; p->write_reg = mem32_serial_out; break;
    case UPIO_MEM32BE: p->read_reg = mem32be_serial_in; p->write_reg = mem32be_serial_out; break;
    default: p->read_reg = io_serial_in; p->write_reg = io_serial_out; break;
  }
  up->cur_iotype = p->io_type;
  p->irq_handler = serial8250_default_handle_irq;
}

// The 16C950 reaches its extra registers indirectly: the scratch register takes the index, then
// UART_ICR takes the data. The scratch contents are lost.
void serial_icr_write(serial8250_port *up, int offset, int value) {
  serial_out(up, UART_SCR, offset);
  serial_out(up, UART_ICR, value);
}

// UART_ICR normally reads as line status. Setting UART_ACR_ICRRD for a moment makes it return the
// indexed register; the shadow acr is written back so that status reads work again.
unsigned serial_icr_read(serial8250_port *up, int offset) {
  serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
  serial_out(up, UART_SCR, offset);
  unsigned value = serial_in(up, UART_ICR);
  serial_icr_write(up, UART_ACR, up->acr);
  return value;
}

// The last write turns the FIFOs off. Whoever wants them on again must write fcr afterwards, as
// serial8250_clear_and_reinit_fifos and rx_trig_bytes_store do.
void serial8250_clear_fifos(serial8250_port *p) {
  if (p->capabilities & UART_CAP_FIFO) {
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(p, UART_FCR, 0);
  }
}

}  // namespace

unsigned serial_port_in(uart_port *port, int offset) { return port->read_reg(port, offset); }
void serial_port_out(uart_port *port, int offset, int value) { port->write_reg(port, offset, value); }

void serial8250_clear_and_reinit_fifos(serial8250_port *p) {
  serial8250_clear_fifos(p);
  serial_out(p, UART_FCR, p->fcr);
}

void serial8250_rpm_get(serial8250_port *) {}
void serial8250_rpm_put(serial8250_port *) {}

namespace {

// Some chips have a sleep register of their own; the others use a bit in the interrupt enable
// register, which on chips with an EFR takes effect only while the ECB bit is set. That register
// is replaced as a whole, so the interrupt enables are gone until the shadow ier is written again.
void serial8250_set_sleep(serial8250_port *p, int sleep) {
  if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
    serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
    return;
  }
  if (!(p->capabilities & UART_CAP_SLEEP)) return;
  u8 lcr = 0, efr = 0;
  if (p->capabilities & UART_CAP_EFR) {
    lcr = (u8)serial_in(p, UART_LCR);
    efr = (u8)serial_in(p, UART_EFR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(p, UART_EFR, UART_EFR_ECB);
    serial_out(p, UART_LCR, 0);
  }
  serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
  if (p->capabilities & UART_CAP_EFR) {
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(p, UART_EFR, efr);
    serial_out(p, UART_LCR, lcr);
  }
}

// ---------------------------------------------------------------------------
// Autoconfiguration.

// Sends 256 characters round the loop-back and counts what comes back. The
// 20 ms wait runs with the port lock released (and interrupts on), so the
// probe does not hold the tick off; the caller holds the console lock, so
// no console prints on the chip meanwhile.
unsigned size_fifo(serial8250_port *up, unsigned long *flags) {
  unsigned old_lcr = serial_in(up, UART_LCR);
  serial_out(up, UART_LCR, 0);
  unsigned old_fcr = serial_in(up, UART_FCR);
  unsigned old_mcr = serial_in(up, UART_MCR);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
  serial_out(up, UART_MCR, UART_MCR_LOOP);
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
  unsigned old_dl = serial_dl_read(up);
  // Divisor 1 is the fastest rate. With a 1.8432 MHz clock that is 115200 baud, and 64 characters
  // of ten bits take about 5.6 ms, well within the wait.
  serial_dl_write(up, 1);
  serial_out(up, UART_LCR, 0x03);
  for (int count = 0; count < 256; count++) serial_out(up, UART_TX, count);
  spin_unlock_irqrestore(&up->port.lock, *flags);
  msleep(20);
  spin_lock_irqsave(&up->port.lock, *flags);
  unsigned count = 0;
  for (; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++) (void)serial_in(up, UART_RX);
  serial_out(up, UART_FCR, (int)old_fcr);
  serial_out(up, UART_MCR, (int)old_mcr);
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
  serial_dl_write(up, old_dl);
  serial_out(up, UART_LCR, (int)old_lcr);
  return count;
}

// Some chips answer with an identification when the divisor is read back after 0 was written; an
// ordinary chip just returns 0. The result has the high register in bits 8-15, so 0x1001 means
// 0x10 there. The old divisor and line control are restored.
unsigned autoconfig_read_divisor_id(serial8250_port *p) {
  unsigned old_lcr = serial_in(p, UART_LCR);
  serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
  unsigned old_dl = serial_dl_read(p);
  serial_dl_write(p, 0);
  unsigned id = serial_dl_read(p);
  serial_dl_write(p, old_dl);
  serial_out(p, UART_LCR, (int)old_lcr);
  return id;
}

// Sorts out chips known to have an enhanced feature register. The 16C950 family is recognised by
// its indexed ID registers, the 16850 by its divisor ID, and what is left is split by FIFO size.
void autoconfig_has_efr(serial8250_port *up, unsigned long *flags) {
  up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
  up->acr = 0;
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, UART_EFR_ECB);
  serial_out(up, UART_LCR, 0x00);
  unsigned id1 = serial_icr_read(up, UART_ID1);
  unsigned id2 = serial_icr_read(up, UART_ID2);
  unsigned id3 = serial_icr_read(up, UART_ID3);
  unsigned rev = serial_icr_read(up, UART_REV);
  if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
    up->port.type = PORT_16C950;
    // This revision mishandles divisors with a zero low byte; serial8250_get_divisor steps around
    // them when the bug bit is set.
    if (id3 == 0x52 && rev == 0x01) up->bugs |= UART_BUG_QUOT;
    return;
  }
  unsigned id = autoconfig_read_divisor_id(up);
  unsigned hi = id >> 8;
  if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
    up->port.type = PORT_16850;
    return;
  }
  up->port.type = size_fifo(up, flags) == 64 ? PORT_16654 : PORT_16650V2;
}

// The 16450 has a scratch register and the 8250 does not. Two complementary patterns are tried, so
// a bus that keeps returning one value cannot pass both.
void autoconfig_8250(serial8250_port *up) {
  up->port.type = PORT_8250;
  unsigned scratch = serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, 0xa5);
  unsigned status1 = serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, 0x5a);
  unsigned status2 = serial_in(up, UART_SCR);
  serial_out(up, UART_SCR, (int)scratch);
  if (status1 == 0xa5 && status2 == 0x5a) up->port.type = PORT_16450;
}

// Starts from the plain 16550A and looks for better chips, returning at the first match. The order
// matters because later tests write registers that mean something else on chips caught earlier.
// Line control may be left changed; autoconfig_locked restores it.
void autoconfig_16550a(serial8250_port *up, unsigned long *flags) {
  up->port.type = PORT_16550A;
  up->capabilities |= UART_CAP_FIFO;

  if (up->port.flags & UPF_EXAR_EFR) {
    unsigned id = serial_in(up, UART_EXAR_DVID);
    if (id == 0x82 || id == 0x84 || id == 0x88) {
      up->port.type = PORT_XR17V35X;
      up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
      return;
    }
  }

  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
  // With its FIFO on, an ordinary 16550A shows its interrupt identification at this address, such
  // as 0xc1, so a zero already hints at a different chip. If a written value then sticks, a real
  // EFR is there.
  if (serial_in(up, UART_EFR) == 0) {
    serial_out(up, UART_EFR, 0xa8);
    if (serial_in(up, UART_EFR) != 0) {
      up->port.type = PORT_16650;
      up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    } else {
      serial_out(up, UART_LCR, 0);
      serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
      unsigned status1 = serial_in(up, UART_IIR) >> 5;
      serial_out(up, UART_FCR, 0);
      serial_out(up, UART_LCR, 0);
      // The top three identification bits all set (0xe1 >> 5 is 7) after asking for 64-byte mode
      // mean the large FIFO is active.
      if (status1 == 7) up->port.type = PORT_16550A_FSL64;
    }
    serial_out(up, UART_EFR, 0);
    return;
  }

  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  // A zero EFR under the 0xbf setting normally means the register exists. The exception is a chip
  // with divisor ID 0x0201 and a 16-byte FIFO, which goes on as if it had none. The FIFO is
  // measured only when the ID matches, so other chips are spared the 20 ms test.
  if (serial_in(up, UART_EFR) == 0 && !(autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up, flags) == 16)) {
    autoconfig_has_efr(up, flags);
    return;
  }

  // National Semiconductor's high-speed mode.
  serial_out(up, UART_LCR, 0);
  unsigned status1 = serial_in(up, UART_MCR);
  serial_out(up, UART_LCR, 0xe0);
  unsigned status2 = serial_in(up, UART_EXCR1);
  // With 0xe0 in line control, a National chip mirrors the loop bit of the modem control register
  // in UART_EXCR1. First the two must agree, then flipping the bit in one must show in the other.
  // Modem control is put back before the result is used.
  if (!((status2 ^ status1) & UART_MCR_LOOP)) {
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, (int)(status1 ^ UART_MCR_LOOP));
    serial_out(up, UART_LCR, 0xe0);
    status2 = serial_in(up, UART_EXCR1);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_MCR, (int)status1);
    if ((status2 ^ status1) & UART_MCR_LOOP) {
      serial_out(up, UART_LCR, 0xe0);
      unsigned quot = serial_dl_read(up);
      unsigned excr2 = serial_in(up, UART_EXCR2);
      // The clock preset is switched to eight times the rate, and the divisor is multiplied by 8
      // so that a running console keeps its speed: 12 becomes 96, and 14745600 / 16 / 96 is still
      // 9600 baud.
      if ((excr2 & 0x30) != 0x10) {
        serial_out(up, UART_EXCR2, (int)((excr2 & 0x4f) | 0x10));
        serial_dl_write(up, (quot << 3) & 0xfff8);
      }
      serial_out(up, UART_LCR, 0);
      up->port.uart_clock = 921600 * 16;
      up->port.type = PORT_NS16550A;
      up->capabilities |= UART_NATSEMI;
      return;
    }
  }

  // The 64-byte FIFO of the TI16750 shows only with the divisor latch open.
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  status1 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
  status2 = serial_in(up, UART_IIR) >> 5;
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  serial_out(up, UART_LCR, 0);
  // 6 corresponds to an identification of 0xc1, 7 to 0xe1: the 64-byte bit was ignored with the
  // latch closed and accepted with it open.
  if (status1 == 6 && status2 == 7) {
    up->port.type = PORT_16750;
    up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
    return;
  }

  // XScale's unit-enable bit sticks.
  unsigned iersave = serial_in(up, UART_IER);
  serial_out(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
  // The bit must read back as 0 and as 1 to count. On a match the unit is left enabled, and
  // autoconfig_locked keeps UART_IER_UUE set through the capability bit, as the chip does not work
  // without it.
  if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
    serial_out(up, UART_IER, (int)(iersave | UART_IER_UUE));
    if (serial_in(up, UART_IER) & UART_IER_UUE) {
      up->port.type = PORT_XSCALE;
      up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
      return;
    }
  }
  serial_out(up, UART_IER, (int)iersave);

  if (up->port.flags & UPF_EXAR_EFR) {
    up->port.type = PORT_XR17D15X;
    up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
    return;
  }
  // Comes last because by now the features that tell the other 64-byte chips apart have been ruled
  // out.
  if (up->port.type == PORT_16550A && size_fifo(up, flags) == 64) {
    up->port.type = PORT_U6_16550A;
    up->capabilities |= UART_CAP_AFE;
  }
}

int autoconfig_locked(serial8250_port *up, unsigned long *flags);

// The probes run under the port lock; boot consoles may print on this very
// chip, so the console lock keeps them off while it is in loop-back.
void autoconfig(serial8250_port *up) {
  uart_port *port = &up->port;
  // With no address of any kind there is nothing to probe, and the port keeps its type.
  if (!port->io_base && !port->map_base && !port->mem_base) return;
  // console_lock may sleep, so it has to be taken before the spinlock.
  console_lock();
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  int detected = autoconfig_locked(up, &flags);
  spin_unlock_irqrestore(&port->lock, flags);
  console_unlock();
  // Tells of a disagreement between what the probes saw and the type's table row. It only warns;
  // the row's capabilities are the ones in force.
  if (detected >= 0 && detected != up->capabilities)
    printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", (int)port->line, (unsigned)detected,
           up->capabilities);
}

// The capabilities the probes found, or -1 when no chip answered.
int autoconfig_locked(serial8250_port *up, unsigned long *flags) {
  uart_port *port = &up->port;
  up->capabilities = 0;
  up->bugs = 0;
  // Only the low four enable bits exist on all these chips, so they must read back as 0 and as
  // 0x0f. An empty address that returns 0xff fails the first test. Returning -1 leaves port->type
  // as it was.
  if (!(port->flags & UPF_BUGGY_UART)) {
    unsigned scratch = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
    unsigned scratch2 = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, 0x0f);
    unsigned scratch3 = serial_in(up, UART_IER) & 0x0f;
    serial_out(up, UART_IER, (int)scratch);
    if (scratch2 != 0 || scratch3 != 0x0f) return -1;
  }
  unsigned save_mcr = serial_in(up, UART_MCR);
  unsigned save_lcr = serial_in(up, UART_LCR);
  if (!(port->flags & UPF_SKIP_TEST)) {
    // In loop-back RTS feeds CTS (0x10) and OUT2 feeds DCD (0x80), so driving those two must give
    // 0x90 in the upper status bits.
    serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
    unsigned status1 = serial_in(up, UART_MSR) & 0xf0;
    serial_out(up, UART_MCR, (int)save_mcr);
    if (status1 != 0x90) return -1;
  }
  // A leftover enhanced mode could change how the FIFO register behaves, so the EFR is cleared
  // before the FIFO is tried.
  serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
  serial_out(up, UART_EFR, 0);
  serial_out(up, UART_LCR, 0);
  serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
  // The top two bits report the FIFO: 0 is none, 2 is enabled but unusable as on the first 16550,
  // and 3 is working.
  unsigned scratch = serial_in(up, UART_IIR) >> 6;
  switch (scratch) {
    case 0: autoconfig_8250(up); break;
    case 1: port->type = PORT_UNKNOWN; break;
    case 2: port->type = PORT_16550; break;
    case 3: autoconfig_16550a(up, flags); break;
  }
  serial_out(up, UART_LCR, (int)save_lcr);
  // Saved before the table row replaces it, so that the caller can compare the two.
  u16 detected = up->capabilities;
  const serial8250_type_info &row = type_row(port->type);
  port->fifo_size = row.fifo_size;
  up->capabilities = (u16)row.flags;
  up->tx_loadsz = row.tx_loadsz;
  // The probes leave characters and modem lines in odd states; the chip is put back to quiet with
  // only the unit-enable bit kept where the type needs it.
  if (port->type != PORT_UNKNOWN) {
    serial_out(up, UART_MCR, (int)save_mcr);
    serial8250_clear_fifos(up);
    (void)serial_in(up, UART_RX);
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  }
  return detected;
}

// Finds the interrupt number by making the chip raise one while the kernel watches unassigned
// lines. It sleeps and sends a character, so it runs only at configuration time.
void autoconfig_irq(serial8250_port *up) {
  uart_port *port = &up->port;
  unsigned char save_ICP = 0;
  unsigned ICP = 0;
  if (port->flags & UPF_FOUR_PORT) {
    // On these boards the interrupt control port is at the end of the 32-byte block that holds the
    // chip: base 0x1a0 gives 0x1bf. Its old value is written back when the search is over.
    ICP = (port->io_base & 0xfe0) | 0x1f;
    save_ICP = (u8)ioread8(io_port_addr(ICP));
    iowrite8(0x80, io_port_addr(ICP));
    (void)ioread8(io_port_addr(ICP));
  }
  if (uart_console(port)) console_lock();
  (void)probe_irq_off(probe_irq_on());
  unsigned save_mcr = serial_in(up, UART_MCR);
  unsigned save_ier = serial_in(up, UART_IER);
  // Sets the outputs that may gate the interrupt line before watching begins; then the real modem
  // lines are raised with all four sources enabled.
  serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
  unsigned long irqs = probe_irq_on();
  serial_out(up, UART_MCR, 0);
  udelay(10);
  serial_out(up, UART_MCR, (port->flags & UPF_FOUR_PORT) ? UART_MCR_DTR | UART_MCR_RTS
                                                         : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
  serial_out(up, UART_IER, 0x0f);
  (void)serial_in(up, UART_LSR);
  (void)serial_in(up, UART_RX);
  (void)serial_in(up, UART_IIR);
  (void)serial_in(up, UART_MSR);
  // Pending causes were cleared by the reads above, so the character sent here, and the empty
  // transmitter after it, must produce a fresh interrupt.
  serial_out(up, UART_TX, 0xff);
  udelay(20);
  int irq = probe_irq_off(irqs);
  serial_out(up, UART_MCR, (int)save_mcr);
  serial_out(up, UART_IER, (int)save_ier);
  if (port->flags & UPF_FOUR_PORT) iowrite8(save_ICP, io_port_addr(ICP));
  if (uart_console(port)) console_unlock();
  // probe_irq_off gives 0 when nothing fired and a negative number when several lines did; both
  // become 0, which makes the port run from the polling timer.
  port->irq = irq > 0 ? (u32)irq : 0;
}

// ---------------------------------------------------------------------------
// Register resources.

unsigned serial8250_port_size(serial8250_port *pt) {
  if (pt->port.map_size) return pt->port.map_size;
  if (pt->port.io_type == UPIO_AU) return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
  return 8u << pt->port.reg_shift;
}

// Claims the register range and, with UPF_IOREMAP, maps it. A memory port without a physical
// address succeeds without claiming anything, relying on the mem_base it was given.
int serial8250_request_std_resource(serial8250_port *up) {
  unsigned size = serial8250_port_size(up);
  uart_port *port = &up->port;
  switch (port->io_type) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM:
      if (!port->map_base) break;
      if (!request_mem_region(port->map_base, size, "serial")) return -EBUSY;
      if (port->flags & UPF_IOREMAP) {
        port->mem_base = static_cast<u8 *>(ioremap_nocache(port->map_base, size));
        if (!port->mem_base) {
          // The region is given up again so that a failed call leaves nothing claimed and may be
          // repeated.
          release_mem_region(port->map_base, size);
          return -ENOMEM;
        }
      }
      break;
    case UPIO_HUB6:
    case UPIO_PORT:
      if (!request_region(port->io_base, size, "serial")) return -EBUSY;
      break;
  }
  return 0;
}

void serial8250_release_std_resource(serial8250_port *up) {
  unsigned size = serial8250_port_size(up);
  uart_port *port = &up->port;
  switch (port->io_type) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM:
      if (!port->map_base) break;
      // Only a mapping made by the request step is undone; the pointer is cleared so that no stale
      // address is left. A mem_base supplied by the board stays as it is.
      if (port->flags & UPF_IOREMAP) {
        iounmap(port->mem_base);
        port->mem_base = nullptr;
      }
      release_mem_region(port->map_base, size);
      break;
    case UPIO_HUB6:
    case UPIO_PORT: release_region(port->io_base, size); break;
  }
}

// ---------------------------------------------------------------------------
// Transmit and receive.

inline void __stop_tx(serial8250_port *p) {
  // Writing only when the bit changes saves a slow register access, since this is called each time
  // the ring runs dry.
  if (p->ier & UART_IER_THRI) {
    p->ier &= (u8)~UART_IER_THRI;
    serial_out(p, UART_IER, p->ier);
    if (p->capabilities & UART_CAP_RPM) p->rpm_tx_active = 0;
  }
}

void serial8250_stop_tx(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  __stop_tx(up);
  // The 16C950 can also halt its transmitter, which stops characters already in the FIFO, not just
  // the refilling; serial8250_start_tx lifts it again.
  if (port->type == PORT_16C950) {
    up->acr |= UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr);
  }
}

void serial8250_start_tx(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  if (up->capabilities & UART_CAP_RPM) up->rpm_tx_active = 1;
  // A zero result means DMA has taken the data. Anything else falls through to the interrupt path,
  // which is how default_tx_dma declines.
  if (up->dma && !up->dma->tx_dma(up)) return;
  if (!(up->ier & UART_IER_THRI)) {
    up->ier |= UART_IER_THRI;
    serial_out(up, UART_IER, up->ier);
    // Enabling the interrupt with an empty transmitter normally raises it at once and starts the
    // flow. On a chip with this bug it does not, so the first load is pushed from here.
    if (up->bugs & UART_BUG_TXEN) {
      unsigned lsr = serial_in(up, UART_LSR);
      up->lsr_saved_flags |= (u8)(lsr & 0x9e);
      if (lsr & UART_LSR_THRE) serial8250_tx_chars(up);
    }
  }
  if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
    up->acr &= (u8)~UART_ACR_TXDIS;
    serial_icr_write(up, UART_ACR, up->acr);
  }
}

void serial8250_throttle(uart_port *port) {
  if (port->throttle) port->throttle(port);
}
void serial8250_unthrottle(uart_port *port) {
  if (port->unthrottle) port->unthrottle(port);
}

void serial8250_stop_rx(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  up->ier &= (u8)~(UART_IER_RLSI | UART_IER_RDI);
  // serial8250_do_set_termios puts the data-ready bit back into the mask, and startup sets the two
  // enable bits again.
  up->port.read_status_mask &= ~UART_LSR_DR;
  serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  // Ports without usable modem status never get the enable bit, and serial8250_modem_status
  // ignores changes while it is clear.
  if (up->bugs & UART_BUG_NOMSR) return;
  up->ier |= UART_IER_MSI;
  serial_out(up, UART_IER, up->ier);
}

void serial8250_disable_ms(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  if (up->bugs & UART_BUG_NOMSR) return;
  up->ier &= (u8)~UART_IER_MSI;
  serial_out(up, UART_IER, up->ier);
}

}  // namespace

// Empties the receive FIFO into the tty buffer, at most 256 characters a call. `lsr` is the status
// already read by the caller, and the last one read is returned so that the handler can test the
// transmitter without another access. The port lock must be held.
unsigned serial8250_rx_chars(serial8250_port *up, unsigned lsr) {
  uart_port *port = &up->port;
  unsigned max_count = MAX_RX_COUNT;
  do {
    // A break may be flagged without data ready; it is then delivered with character 0 and the
    // data register is left alone.
    unsigned ch = (lsr & UART_LSR_DR) ? serial_in(up, UART_RX) : 0;
    unsigned flag = TTY_NORMAL;
    port->icount.rx++;
    // Errors that another path saw when it read the status are added to this character, then
    // forgotten so that they count once.
    lsr |= up->lsr_saved_flags;
    up->lsr_saved_flags = 0;
    if (lsr & UART_LSR_BRK_ERROR_BITS) {
      if (lsr & UART_LSR_BI) {
        // A break also looks like a framing and parity error; only the break is to be counted.
        lsr &= ~(UART_LSR_FE | UART_LSR_PE);
        port->icount.brk++;
        if (port->break_hook) port->break_hook(port);
        if (uart_console(port)) {
          // A break on the console opens a window for a SysRq key; the
          // break itself is not delivered.
          if (!port->sysrq) {
            port->sysrq = (u32)(jiffies + 500);
            goto ignore_char;
          }
          port->sysrq = 0;
        }
      } else if (lsr & UART_LSR_PE) {
        port->icount.parity++;
      } else if (lsr & UART_LSR_FE) {
        port->icount.frame++;
      }
      if (lsr & UART_LSR_OE) port->icount.overrun++;
      // Errors the terminal settings do not ask for are masked here, after counting, so the
      // character arrives as a normal one but the statistics still show the fault.
      lsr &= port->read_status_mask;
      if (lsr & UART_LSR_BI) flag = TTY_BREAK;
      else if (lsr & UART_LSR_PE) flag = TTY_PARITY;
      else if (lsr & UART_LSR_FE) flag = TTY_FRAME;
    }
    uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
  ignore_char:
    lsr = serial_in(up, UART_LSR);
  } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
  // Runs once after the loop, so a burst of characters wakes the reader a single time.
  tty_flip_buffer_push(&port->state->port);
  return lsr;
}

namespace {

// The transmit loop through the port's register writer; out of line so
// that the common path above keeps a short frame.
noinline unsigned tx_through_port(serial8250_port *up, const char *buf, int *tailp, unsigned count, bool hfifo) {
  uart_port *port = &up->port;
  void (*out)(uart_port *, int, int) = port->write_reg;
  int tail = *tailp;
  unsigned sent = 0;
  while (sent < count) {
    out(port, UART_TX, (u8)buf[tail]);
    // Wrapping by mask needs a ring size that is a power of two: in a 4096-byte ring, 4095 is
    // followed by 0.
    tail = (tail + 1) & (int)(UART_XMIT_SIZE - 1);
    sent++;
    // With a hardware-driven FIFO the loop goes on only while both transmit stages read empty, so
    // fewer than `count` bytes may go out; the caller uses the returned number.
    if (hfifo && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY) break;
  }
  *tailp = tail;
  return sent;
}

}  // namespace

// Loads the transmitter with the next characters. The port lock must be held and the transmitter
// must have reported itself empty, because up to tx_loadsz bytes are written without looking at
// the status again.
void serial8250_tx_chars(serial8250_port *up) {
  uart_port *port = &up->port;
  circ_buf *xmit = &port->state->xmit;
  // The flow-control character goes ahead of the ring and is sent even when output is stopped, or
  // the other side could never be told to pause or resume.
  if (port->x_char) {
    serial_out(up, UART_TX, port->x_char);
    port->icount.tx++;
    port->x_char = 0;
    return;
  }
  if (uart_tx_stopped(port)) {
    serial8250_stop_tx(port);
    return;
  }
  if (uart_circ_empty(xmit)) {
    __stop_tx(up);
    return;
  }
  // The ring's indexes stay in registers across the register writes; only
  // this interrupt path moves the tail while the port lock is held.
  unsigned count = up->tx_loadsz;
  int pending = uart_circ_chars_pending(xmit);
  // With 16 bytes per load and 5 waiting, 5 are sent; a longer queue is continued by the next
  // interrupt.
  if ((int)count > pending) count = (unsigned)pending;
  const char *buf = xmit->buf;
  int tail = xmit->tail;
  bool hfifo = up->capabilities & UART_CAP_HFIFO;
  void (*out)(uart_port *, int, int) = port->write_reg;
  unsigned sent;
  if (out == mem32_serial_out && !hfifo) {
    // The SoC's own UART: the stores go straight to the holding register,
    // without a call per byte.
    // The ring is sent in runs that do not wrap.
    volatile u32 *thr = reinterpret_cast<volatile u32 *>(port->mem_base + (UART_TX << port->reg_shift));
    for (unsigned left = count; left;) {
      // A run ends at the end of the buffer. With tail 4090 in a 4096-byte ring and 16 to send,
      // the first run has 6 bytes (one group of four, two singly) and the second has 10 from the
      // start.
      unsigned run = min(left, (unsigned)(UART_XMIT_SIZE - (unsigned)tail));
      const u8 *p = reinterpret_cast<const u8 *>(buf) + tail, *end = p + run;
      for (; end - p >= 4; p += 4) {
        *thr = p[0];
        *thr = p[1];
        *thr = p[2];
        *thr = p[3];
      }
      while (p != end) *thr = *p++;
      tail = (tail + (int)run) & (int)(UART_XMIT_SIZE - 1);
      left -= run;
    }
    sent = count;
  } else {
    sent = tx_through_port(up, buf, &tail, count, hfifo);
  }
  // The tail moves only after the bytes have been read, since writers may reuse the space behind
  // it.
  xmit->tail = tail;
  port->icount.tx += sent;
  // Writers are woken while some data is still queued, which gives them time to refill before the
  // line goes idle.
  if (uart_circ_chars_pending(xmit) < (int)WAKEUP_CHARS) uart_write_wakeup(port);
  // With nothing left to send, the transmit interrupt would keep firing, so it is switched off
  // until start_tx. Ports with UART_CAP_RPM leave it on for one more interrupt, which finds the
  // ring empty.
  if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM)) __stop_tx(up);
}

// Reading the modem status clears its change bits, so those saved by the polling loops are merged
// in first. Changes are acted on only while modem interrupts are enabled and the port is attached
// to a tty state; the status is returned either way.
unsigned serial8250_modem_status(serial8250_port *up) {
  uart_port *port = &up->port;
  unsigned status = serial_in(up, UART_MSR);
  status |= up->msr_saved_flags;
  up->msr_saved_flags = 0;
  if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
    if (status & UART_MSR_TERI) port->icount.rng++;
    if (status & UART_MSR_DDSR) port->icount.dsr++;
    if (status & UART_MSR_DDCD) uart_handle_dcd_change(port, status & UART_MSR_DCD);
    if (status & UART_MSR_DCTS) uart_handle_cts_change(port, status & UART_MSR_CTS);
    // Wakes processes waiting in an ioctl for a modem line to change.
    wake_up_interruptible(&port->state->port.delta_msr_wait);
  }
  return status;
}

// Returns 0 when the chip has nothing pending, which tells the chain dispatcher that the port is
// idle. Otherwise receive, modem and transmit are all served from the status registers, whatever
// cause was reported, so several causes are dealt with in one call.
int serial8250_handle_irq(uart_port *port, unsigned iir) {
  serial8250_port *up = up_to_u8250p(port);
  if (iir & UART_IIR_NO_INT) return 0;
  spin_lock_irqsave_guard g(&port->lock);
  unsigned status = serial_in(up, UART_LSR);
  if (status & (UART_LSR_DR | UART_LSR_BI)) {
    // A nonzero rx_dma result means DMA could not take the data, and the characters are read by
    // hand.
    if (!up->dma || up->dma->rx_dma(up, iir)) status = serial8250_rx_chars(up, status);
  }
  (void)serial8250_modem_status(up);
  if ((!up->dma || up->dma->tx_err) && (status & UART_LSR_THRE)) serial8250_tx_chars(up);
  return 1;
}

namespace {

// Both the holding register and the shift register must be empty, so that the last stop bit has
// left before the caller changes the line or closes it.
unsigned serial8250_tx_empty(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  spin_lock_irqsave_guard g(&port->lock);
  unsigned lsr = serial_in(up, UART_LSR);
  up->lsr_saved_flags |= (u8)(lsr & 0x9e);
  return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? 1 : 0;
}

unsigned serial8250_get_mctrl(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  unsigned status = serial8250_modem_status(up);
  unsigned ret = 0;
  if (status & UART_MSR_DCD) ret |= TIOCM_CAR;
  if (status & UART_MSR_RI) ret |= TIOCM_RNG;
  if (status & UART_MSR_DSR) ret |= TIOCM_DSR;
  if (status & UART_MSR_CTS) ret |= TIOCM_CTS;
  return ret;
}

}  // namespace

// The shadow mcr is added last, which keeps automatic flow control on when the core sets only RTS
// and DTR: those two give 0x03, and with the 0x20 bit in the shadow 0x23 is written. A driver's
// set_mctrl hook may call this after its own work.
void serial8250_do_set_mctrl(uart_port *port, unsigned mctrl) {
  serial8250_port *up = up_to_u8250p(port);
  unsigned mcr = 0;
  if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
  if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
  if (mctrl & TIOCM_OUT1) mcr |= UART_MCR_OUT1;
  if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
  if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
  mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
  serial_out(up, UART_MCR, (int)mcr);
}

namespace {

void serial8250_set_mctrl(uart_port *port, unsigned mctrl) {
  if (port->set_mctrl) port->set_mctrl(port, mctrl);
  else serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_break_ctl(uart_port *port, int break_state) {
  serial8250_port *up = up_to_u8250p(port);
  spin_lock_irqsave_guard g(&port->lock);
  // The core passes -1 to start a break and 0 to end it. The shadow is changed so that a later
  // rewrite of line control from it does not cut the break short.
  if (break_state == -1) up->lcr |= UART_LCR_SBC;
  else up->lcr &= (u8)~UART_LCR_SBC;
  serial_out(up, UART_LCR, up->lcr);
}

// Waits (at most 10 ms) for the transmitter bits, then for CTS when the
// console follows it; `status` is the first line status read.
void wait_for_xmitr_after(serial8250_port *up, unsigned bits, unsigned status) {
  unsigned tmout = 10000;
  for (;;) {
    up->lsr_saved_flags |= (u8)(status & 0x9e);
    if ((status & bits) == bits) break;
    // On a timeout the writer goes on regardless: a lost character is better than a console that
    // hangs the machine.
    if (--tmout == 0) break;
    udelay(1);
    status = serial_in(up, UART_LSR);
  }
  if (up->port.flags & UPF_CONS_FLOW) {
    // Waits up to about one second for CTS. The change bits seen on the way are saved, and
    // serial8250_console_write passes them to serial8250_modem_status at the end.
    for (tmout = 1000000; tmout; tmout--) {
      unsigned msr = serial_in(up, UART_MSR);
      up->msr_saved_flags |= (u8)(msr & UART_MSR_ANY_DELTA);
      if (msr & UART_MSR_CTS) break;
      udelay(1);
    }
  }
}

void wait_for_xmitr(serial8250_port *up, unsigned bits) { wait_for_xmitr_after(up, bits, serial_in(up, UART_LSR)); }

DEFINE_RATELIMIT_WINDOW(serial_rs, 5 * HZ, 10);

}  // namespace

// Brings a configured port into use: fills missing settings from the type row, resets the chip,
// tests for transmit quirks, joins the interrupt and sets the receive enables in the shadow. The
// line speed and the final FIFO setting come later from set_termios. A driver's startup hook may
// call this for the common part.
int serial8250_do_startup(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  const serial8250_type_info &row = type_row(port->type);
  if (!port->fifo_size) port->fifo_size = row.fifo_size;
  if (!up->tx_loadsz) up->tx_loadsz = row.tx_loadsz;
  if (!up->capabilities) up->capabilities = (u16)row.flags;
  up->mcr = 0;
  if (port->io_type != up->cur_iotype) set_io_from_upio(port);

  // Wakes the chip and resets it through UART_CSR. The enhanced mode bit is set again afterwards
  // because the reset clears it.
  if (port->type == PORT_16C950) {
    up->acr = 0;
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_port_out(port, UART_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_IER, 0);
    serial_port_out(port, UART_LCR, 0);
    serial_icr_write(up, UART_CSR, 0);
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_port_out(port, UART_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_LCR, 0);
  }
  if (port->type == PORT_XR17V35X) {
    serial_port_out(port, UART_EXAR_EFR, UART_EFR_ECB);
    serial_port_out(port, UART_IER, 0);
  }

  serial8250_clear_fifos(up);
  (void)serial_port_in(port, UART_LSR);
  (void)serial_port_in(port, UART_RX);
  (void)serial_port_in(port, UART_IIR);
  (void)serial_port_in(port, UART_MSR);

  // All ones is what an address with no chip behind it returns. Leaving here is simple, as the
  // interrupt has not been joined yet. UPF_BUGGY_UART turns the check off for hardware that trips
  // it wrongly.
  if (!(port->flags & UPF_BUGGY_UART) && serial_port_in(port, UART_LSR) == 0xff) {
    if (__ratelimit(&serial_rs)) printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", (int)port->minor - 64);
    return -ENODEV;
  }

  if (port->type == PORT_16850) {
    serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
    // Bit 7 of UART_FCTR chooses which trigger level the next UART_TRG write sets: clear for
    // receive, set for transmit. Both become 0x60, that is 96 bytes.
    unsigned fctr = serial_in(up, UART_FCTR) & ~0x80u;
    serial_port_out(port, UART_FCTR, (int)(fctr | 0x30));
    serial_port_out(port, UART_TRG, 0x60);
    serial_port_out(port, UART_FCTR, (int)(fctr | 0xb0));
    serial_port_out(port, UART_TRG, 0x60);
    serial_port_out(port, UART_LCR, 0);
  }

  if (port->irq) {
    // Some chips raise the transmit interrupt only on the empty edge;
    // seen here, the backup timer makes up for it.
    bool shared = port->irq_flags & IRQ_REQ_SHARED;
    // Another port may already have the shared line requested, and the test would set off its
    // handler. disable_irq waits for a running handler, so it comes before the port lock is taken.
    if (shared) disable_irq(port->irq);
    unsigned iir1, iir;
    {
      spin_lock_irqsave_guard g(&port->lock);
      wait_for_xmitr(up, UART_LSR_THRE);
      // The transmit interrupt is enabled twice with the transmitter empty. A good chip reports it
      // both times; one that reports it the first time but not the second signals only the change
      // to empty, and gets UART_BUG_THRE. UPF_BUG_THRE forces the same result.
      serial_out_sync(up, UART_IER, UART_IER_THRI);
      udelay(1);
      iir1 = serial_port_in(port, UART_IIR);
      serial_port_out(port, UART_IER, 0);
      serial_out_sync(up, UART_IER, UART_IER_THRI);
      udelay(1);
      iir = serial_port_in(port, UART_IIR);
      serial_port_out(port, UART_IER, 0);
    }
    if (shared) enable_irq(port->irq);
    if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
      up->bugs |= UART_BUG_THRE;
  }

  // Must follow the test above, because univ8250_setup_irq looks at UART_BUG_THRE to decide on the
  // backup timer.
  int retval = up->irq_ops->irq_chain_join(up);
  if (retval) return retval;

  serial_port_out(port, UART_LCR, UART_LCR_WLEN8);
  {
    spin_lock_irqsave_guard g(&port->lock);
    if (port->flags & UPF_FOUR_PORT) {
      if (!port->irq) port->mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
      // On PC-style boards OUT2 connects the chip's interrupt output to the line, so without it no
      // interrupt would arrive. Four-port boards use OUT1, and set it only when the port is
      // polled.
      port->mctrl |= TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
    if (!(port->flags & UPF_NO_TXEN_TEST)) {
      // A transmitter that does not raise its interrupt when enabled
      // must be started by hand in start_tx.
      serial_port_out(port, UART_IER, UART_IER_THRI);
      unsigned lsr = serial_port_in(port, UART_LSR);
      unsigned iir = serial_port_in(port, UART_IIR);
      serial_port_out(port, UART_IER, 0);
      // Transmitter empty and interrupt enabled, yet nothing pending: start_tx has to send the
      // first load itself. A chip that passes has the bit removed, even if it was set earlier.
      if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) up->bugs |= UART_BUG_TXEN;
      else up->bugs &= (u16)~UART_BUG_TXEN;
    }
  }
  (void)serial_port_in(port, UART_LSR);
  (void)serial_port_in(port, UART_RX);
  (void)serial_port_in(port, UART_IIR);
  (void)serial_port_in(port, UART_MSR);
  // Status seen during the tests belongs to nobody; kept, it would be charged to the first
  // character received.
  up->lsr_saved_flags = 0;
  up->msr_saved_flags = 0;
  if (up->dma) {
    if (__ratelimit(&serial_rs)) printk(KERN_WARNING "ttyS%d - failed to request DMA\n", (int)port->minor - 64);
    up->dma = nullptr;
  }
  // Only the shadow is set. The chip gets these bits when set_termios, or an earlier start_tx,
  // writes ier.
  up->ier = UART_IER_RLSI | UART_IER_RDI;
  if (port->flags & UPF_FOUR_PORT) {
    unsigned icp = (port->io_base & 0xfe0) | 0x1f;
    iowrite8(0x80, io_port_addr(icp));
    (void)ioread8(io_port_addr(icp));
  }
  return 0;
}

// Runs startup backwards: interrupts off at the chip, modem outputs dropped, break ended, FIFOs
// emptied, and last the interrupt or timer given up.
void serial8250_do_shutdown(uart_port *port) {
  serial8250_port *up = up_to_u8250p(port);
  up->ier = 0;
  serial_port_out(port, UART_IER, 0);
  {
    spin_lock_irqsave_guard g(&port->lock);
    if (port->flags & UPF_FOUR_PORT) {
      (void)ioread8(io_port_addr((port->io_base & 0xfe0) | 0x1f));
      port->mctrl |= TIOCM_OUT1;
    } else {
      port->mctrl &= ~TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
  }
  serial_port_out(port, UART_LCR, (int)(serial_port_in(port, UART_LCR) & ~UART_LCR_SBC));
  serial8250_clear_fifos(up);
  (void)serial_port_in(port, UART_RX);
  // Called outside the port lock, since leaving waits for the timer callback and possibly the
  // interrupt handler, and both take that lock.
  up->irq_ops->irq_chain_leave(up);
}

namespace {

int serial8250_startup(uart_port *port) {
  if (port->startup) return port->startup(port);
  return serial8250_do_startup(port);
}

void serial8250_shutdown(uart_port *port) {
  if (port->shutdown) port->shutdown(port);
  else serial8250_do_shutdown(port);
}

unsigned serial8250_get_divisor(uart_port *port, unsigned baud, unsigned *frac) {
  serial8250_port *up = up_to_u8250p(port);
  unsigned quot;
  if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uart_clock / 4) {
    // Chips with the magic multiplier reach rates above clock / 16 through special divisors: with
    // a 1.8432 MHz clock, 0x8001 gives 460800 and 0x8002 gives 230400.
    quot = 0x8001;
  } else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uart_clock / 8) {
    quot = 0x8002;
  } else if (port->type == PORT_XR17V35X) {
    // This chip divides in sixteenths. At 125 MHz and 115200 baud, d16 is 1085, which splits into
    // a divisor of 67 and a fraction of 13.
    unsigned d16 = (port->uart_clock + baud / 2) / baud;
    *frac = d16 & 0x0f;
    quot = d16 >> 4;
  } else {
    quot = uart_get_divisor(port, baud);
  }
  // For chips that fail on a zero low byte, 0x0100 becomes 0x0101, a small error in the rate.
  if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0) quot++;
  return quot;
}

u8 serial8250_compute_lcr(serial8250_port *up, u32 c_cflag) {
  // The size bits map directly: CS5 gives 0 and CS8 (0x30) gives 3. Even parity is also set when
  // parity is off, where the chip ignores it, so 8N1 comes out as 0x13.
  u8 cval = (u8)((c_cflag & CSIZE) >> 4);
  if (c_cflag & CSTOPB) cval |= UART_LCR_STOP;
  if (c_cflag & PARENB) {
    cval |= UART_LCR_PARITY;
    // Marks the FIFO as unreliable with parity; set_termios then drops the trigger to its lowest
    // level and the sysfs attribute refuses to change it.
    if (up->bugs & UART_BUG_PARITY) up->fifo_bug = 1;
  }
  if (!(c_cflag & PARODD)) cval |= UART_LCR_EPAR;
  if (c_cflag & CMSPAR) cval |= UART_LCR_SPAR;
  return cval;
}

// Leaves the divisor latch open, and the caller must write the line control register afterwards;
// until then the data register cannot be reached. National chips take 0xe0 instead, which opens
// the latch and stays in the bank with the clock preset.
void serial8250_set_divisor(uart_port *port, unsigned quot, unsigned frac) {
  serial8250_port *up = up_to_u8250p(port);
  serial_port_out(port, UART_LCR, (up->capabilities & UART_NATSEMI) ? 0xe0 : up->lcr | UART_LCR_DLAB);
  serial_dl_write(up, quot);
  if (port->type == PORT_XR17V35X) serial_port_out(port, 0x2, (int)frac);
}

unsigned serial8250_get_baud_rate(uart_port *port, tty_termios *termios, tty_termios *old) {
  // The lowest rate is the one the largest divisor gives. The highest has one per cent added, so
  // 115200 is still accepted when the clock is slightly below nominal: at 1843200 Hz the limit is
  // 116352.
  return uart_get_baud_rate(port, termios, old, port->uart_clock / 16 / 0xffff,
                            (port->uart_clock + port->uart_clock / 100) / 16);
}

}  // namespace

// Turns terminal settings into register values. The divisor is worked out before the lock is
// taken, then shadows and chip are updated together under it, so that the interrupt handler never
// sees half of a change.
void serial8250_do_set_termios(uart_port *port, tty_termios *termios, tty_termios *old) {
  serial8250_port *up = up_to_u8250p(port);
  u8 cval = serial8250_compute_lcr(up, termios->c_cflag);
  unsigned baud = serial8250_get_baud_rate(port, termios, old);
  unsigned frac = 0;
  unsigned quot = serial8250_get_divisor(port, baud, &frac);
  {
    spin_lock_irqsave_guard g(&port->lock);
    up->lcr = cval;
    if ((up->capabilities & UART_CAP_FIFO) && port->fifo_size > 1) {
      // Below 2400 baud a FIFO filling up to its trigger would delay input noticeably, so the
      // lowest trigger level is used.
      if ((baud < 2400 && !up->dma) || up->fifo_bug) up->fcr &= (u8)~UART_FCR_TRIGGER_MASK;
    }
    // Automatic flow control is used only with FIFOs of 32 bytes or more; the bit reaches the chip
    // with the set_mctrl call at the end.
    if ((up->capabilities & UART_CAP_AFE) && port->fifo_size >= 32) {
      up->mcr &= (u8)~UART_MCR_AFE;
      if (termios->c_cflag & CRTSCTS) up->mcr |= UART_MCR_AFE;
    }
    (void)uart_update_timeout(port, termios->c_cflag, baud);
    // read_status_mask decides which conditions are reported with a character, ignore_status_mask
    // which characters are thrown away. Without CREAD each character with data ready is ignored,
    // while the chip is still emptied.
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK) port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK)) port->read_status_mask |= UART_LSR_BI;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
      port->ignore_status_mask |= UART_LSR_BI;
      if (termios->c_iflag & IGNPAR) port->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(termios->c_cflag & CREAD)) port->ignore_status_mask |= UART_LSR_DR;
    // Modem interrupts are decided afresh each time: wanted for pulse-per-second input, hardware
    // flow control or a line that watches carrier.
    up->ier &= (u8)~UART_IER_MSI;
    if (!(up->bugs & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
      up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE) up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE) up->ier |= UART_IER_RTOIE;
    serial_port_out(port, UART_IER, up->ier);
    if (up->capabilities & UART_CAP_EFR) {
      u8 efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
      serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
      if (port->flags & UPF_EXAR_EFR) serial_port_out(port, UART_EXAR_EFR, efr);
      else serial_port_out(port, UART_EFR, efr);
    }
    serial8250_set_divisor(port, quot, frac);
    // The 16750 accepts its 64-byte mode only with the divisor latch open, so its FIFO register is
    // written before line control closes the latch. Other chips get theirs after, first with the
    // enable bit alone and then with the trigger level.
    if (port->type == PORT_16750) serial_port_out(port, UART_FCR, up->fcr);
    serial_port_out(port, UART_LCR, up->lcr);
    if (port->type != PORT_16750) {
      if (up->fcr & UART_FCR_ENABLE_FIFO) serial_port_out(port, UART_FCR, UART_FCR_ENABLE_FIFO);
      serial_port_out(port, UART_FCR, up->fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
  }
  // Reports the rate really chosen back to the terminal. A requested rate of 0 means hang up and
  // is left alone.
  if (tty_termios_baud_rate(termios)) tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_pm(uart_port *port, unsigned state, unsigned) {
  serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

namespace {

void serial8250_set_termios(uart_port *port, tty_termios *termios, tty_termios *old) {
  if (port->set_termios) port->set_termios(port, termios, old);
  else serial8250_do_set_termios(port, termios, old);
}

// The pulse-per-second discipline times carrier changes and needs modem interrupts even on a local
// line. The flag makes later set_termios calls keep them. On leaving it, they go off only if
// neither flow control nor carrier watching wants them.
void serial8250_set_ldisc(uart_port *port, tty_termios *termios) {
  constexpr int N_PPS = 18;
  if (termios->c_line == N_PPS) {
    port->flags |= UPF_HARDPPS_CD;
    spin_lock_irqsave_guard g(&port->lock);
    serial8250_enable_ms(port);
  } else {
    port->flags &= ~UPF_HARDPPS_CD;
    if (!((termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL))) {
      spin_lock_irqsave_guard g(&port->lock);
      serial8250_disable_ms(port);
    }
  }
}

void serial8250_pm(uart_port *port, unsigned state, unsigned oldstate) {
  if (port->pm) port->pm(port, state, oldstate);
  else serial8250_do_pm(port, state, oldstate);
}

void serial8250_release_port(uart_port *port) { serial8250_release_std_resource(up_to_u8250p(port)); }

int serial8250_request_port(uart_port *port) {
  if (port->type == PORT_8250_CIR) return -ENODEV;
  return serial8250_request_std_resource(up_to_u8250p(port));
}

// ---------------------------------------------------------------------------
// The receive trigger attribute.

int fcr_get_rxtrig_bytes(serial8250_port *up) {
  const serial8250_type_info &row = type_row(up->port.type);
  unsigned bytes = row.rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> 6];
  return bytes ? (int)bytes : -EOPNOTSUPP;
}

// Rounds down to a level the chip has. With levels 1, 4, 8 and 14, a request for 10 gives 0x80 (8
// bytes), 20 gives 0xc0 (14 bytes), and 0 gives the lowest level, 1.
int bytes_to_fcr_rxtrig(serial8250_port *up, u8 bytes) {
  const serial8250_type_info &row = type_row(up->port.type);
  if (!row.rxtrig_bytes[0]) return -EOPNOTSUPP;
  int i = 1;
  for (; i < 4; i++)
    if (bytes < row.rxtrig_bytes[i]) return (i - 1) << 6;
  return 3 << 6;
}

// Null when the device has no state or no port attached, which both attribute methods turn into
// -EINVAL.
serial8250_port *attr_port(device *dev) {
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  return state && state->uart_port ? up_to_u8250p(state->uart_port) : nullptr;
}

ssize_t rx_trig_bytes_show(device *dev, device_attribute *, char *buf) {
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  serial8250_port *up = attr_port(dev);
  if (!up) return -EINVAL;
  // The port mutex keeps the port from being opened, closed or reconfigured while its settings are
  // looked at.
  mutex_lock(&state->port.mutex);
  int bytes = (!(up->capabilities & UART_CAP_FIFO) || up->port.fifo_size <= 1) ? -EINVAL : fcr_get_rxtrig_bytes(up);
  mutex_unlock(&state->port.mutex);
  if (bytes < 0) return bytes;
  return snprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

ssize_t rx_trig_bytes_store(device *dev, device_attribute *, const char *buf, size_t count) {
  if (!count) return -EINVAL;
  u8 bytes;
  // Values above 255 or text that is not a number fail here, before the port is touched.
  int ret = kstrtou8(buf, 10, &bytes);
  if (ret < 0) return ret;
  uart_state *state = static_cast<uart_state *>(dev_get_drvdata(dev));
  serial8250_port *up = attr_port(dev);
  if (!up) return -EINVAL;
  mutex_lock(&state->port.mutex);
  if (!(up->capabilities & UART_CAP_FIFO) || up->port.fifo_size <= 1 || up->fifo_bug) {
    ret = -EINVAL;
  } else {
    ret = bytes_to_fcr_rxtrig(up, bytes);
    if (ret >= 0) {
      // Clearing switches the FIFOs off, so fcr has to be written again with the new level.
      // Characters still waiting in the chip are lost.
      serial8250_clear_fifos(up);
      up->fcr = (u8)((up->fcr & ~UART_FCR_TRIGGER_MASK) | (unsigned)ret);
      serial_out(up, UART_FCR, up->fcr);
      ret = 0;
    }
  }
  mutex_unlock(&state->port.mutex);
  return ret < 0 ? ret : (ssize_t)count;
}

constinit device_attribute dev_attr_rx_trig_bytes = {
    .attr = {.name = "rx_trig_bytes", .mode = 0640}, .show = rx_trig_bytes_show, .store = rx_trig_bytes_store};
constinit attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};
// serial8250_config_port attaches this group only for types whose row lists trigger levels, so
// other ports have no such attribute.
constinit const attribute_group serial8250_dev_attr_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = serial8250_dev_attrs,
    .bin_attrs = nullptr};

int serial8250_exar_handle_irq(uart_port *port) {
  int ret = serial8250_default_handle_irq(port);
  // Reading the chip's interrupt registers clears its interrupt state.
  for (int r = 0x80; r <= 0x83; r++) (void)serial_port_in(port, r);
  return ret;
}

// Called by the serial core to claim and identify a port. If the registers cannot be claimed the
// port is left as it was; if no chip type is found the claim is given up again, so that another
// driver can use the range.
void serial8250_config_port(uart_port *port, int flags) {
  serial8250_port *up = up_to_u8250p(port);
  if (serial8250_request_std_resource(up) < 0) return;
  if (port->io_type != up->cur_iotype) set_io_from_upio(port);
  if (flags & UART_CONFIG_TYPE) autoconfig(up);
  // Has to come after autoconfig, which clears the bug bits.
  if (port->type == PORT_16550A && port->io_type == UPIO_AU) up->bugs |= UART_BUG_NOMSR;
  if (port->type == PORT_TEGRA) up->bugs |= UART_BUG_NOMSR;
  if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ)) autoconfig_irq(up);
  if (port->type == PORT_UNKNOWN) serial8250_release_std_resource(up);
  // Replaces the handler that set_io_from_upio installed, so it too must come late.
  if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) port->irq_handler = serial8250_exar_handle_irq;
  if (type_row(port->type).rxtrig_bytes[0]) port->attr_group = &serial8250_dev_attr_group;
  up->fcr = type_row(port->type).fcr;
}

// Checks values a user hands in through the serial ioctl; Cirrus and Startech are in the table but
// may not be chosen by hand.
int serial8250_verify_port(uart_port *, serial_struct *ser) {
  if (ser->irq < 0 || ser->irq >= (int)NR_IRQS || ser->baud_base < 9600 || ser->type < (int)PORT_UNKNOWN ||
      ser->type > (int)PORT_MAX_8250 || ser->type == (int)PORT_CIRRUS || ser->type == (int)PORT_STARTECH)
    return -EINVAL;
  return 0;
}

const char *serial8250_type(uart_port *port) {
  const char *name = type_row(port->type).name;
  return name;
}

// The table driver copies these operations and points its ports at the copy. Null entries leave
// the matter to the serial core.
constinit const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
    .ioctl = nullptr,
};

// A nonzero result means DMA did not take the job, so callers fall back to register access.
int default_tx_dma(serial8250_port *) { return -1; }
int default_rx_dma(serial8250_port *, unsigned) { return -1; }

}  // namespace

void serial8250_init_port(serial8250_port *up) {
  spin_lock_init(&up->port.lock);
  up->port.ops = &serial8250_pops;
  // Matches no access kind, so the first comparison with io_type sees a difference and installs
  // the accessors.
  up->cur_iotype = 0xff;
}

void serial8250_set_defaults(serial8250_port *up) {
  uart_port *port = &up->port;
  // A fixed type is never probed, so its sizes and capabilities come from the table here; values
  // the caller already gave are kept.
  if (port->flags & UPF_FIXED_TYPE) {
    const serial8250_type_info &row = type_row(port->type);
    if (!port->fifo_size) port->fifo_size = row.fifo_size;
    if (!up->tx_loadsz) up->tx_loadsz = row.tx_loadsz;
    if (!up->capabilities) up->capabilities = (u16)row.flags;
  }
  set_io_from_upio(port);
  if (up->dma) {
    if (!up->dma->tx_dma) up->dma->tx_dma = default_tx_dma;
    if (!up->dma->rx_dma) up->dma->rx_dma = default_rx_dma;
  }
}

// ---------------------------------------------------------------------------
// Console.

namespace {

__always_inline void serial8250_console_putchar(uart_port *port, int ch) {
  serial8250_port *up = up_to_u8250p(port);
  // The common case of the wait inline: the transmitter already has room
  // at the first status read and there is no flow control to wait for.
  unsigned status = serial_in(up, UART_LSR);
  if ((status & UART_LSR_THRE) && !(up->port.flags & UPF_CONS_FLOW))
    up->lsr_saved_flags |= (u8)(status & 0x9e);
  else
    wait_for_xmitr_after(up, UART_LSR_THRE, status);
  serial_port_out(port, UART_TX, ch);
}

// After a suspend that cut the chip's power, its line settings are gone.
void serial8250_console_restore(serial8250_port *up) {
  // The speed comes from the console's own flags or, failing that, from the open terminal. Line
  // control is written last from the shadow, which also closes the divisor latch.
  uart_port *port = &up->port;
  tty_termios termios = {};
  termios.c_cflag = (u32)port->cons->cflag;
  if (!port->cons->cflag && port->state->port.tty) termios.c_cflag = port->state->port.tty->termios.c_cflag;
  unsigned baud = serial8250_get_baud_rate(port, &termios, nullptr);
  unsigned frac = 0;
  unsigned quot = serial8250_get_divisor(port, baud, &frac);
  serial8250_set_divisor(port, quot, frac);
  serial_port_out(port, UART_LCR, up->lcr);
  serial_port_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

}  // namespace

void serial8250_console_write(serial8250_port *up, const char *s, unsigned count) {
  uart_port *port = &up->port;
  // Inside the break window the interrupt path may hold the lock.
  bool locked = !port->sysrq;
  unsigned long flags = 0;
  if (locked) spin_lock_irqsave(&port->lock, flags);
  else local_irq_save(flags);
  // The chip's interrupts are off while polling, so the handler does not compete for the
  // transmitter; UART_IER_UUE stays on where clearing it would disable the unit.
  unsigned ier = serial_port_in(port, UART_IER);
  serial_port_out(port, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
  // The pattern left by serial8250_suspend_port has vanished, so power was lost. Clearing the
  // canary makes the restore happen once.
  if (up->canary && up->canary != serial_port_in(port, UART_SCR)) {
    serial8250_console_restore(up);
    up->canary = 0;
  }
  // uart_console_write's steps, with the character writer called directly
  // (and so inline) instead of through a pointer a character.
  for (const char *const end = s + count; s != end; s++) {
    if (*s == '\n') serial8250_console_putchar(port, '\r');
    serial8250_console_putchar(port, (u8)*s);
  }
  // Waits until the last character has fully left before interrupts return.
  wait_for_xmitr(up, BOTH_EMPTY);
  serial_port_out(port, UART_IER, (int)ier);
  // The waits may have swallowed modem changes, and no interrupt will report them again, so they
  // are handled now.
  if (up->msr_saved_flags) (void)serial8250_modem_status(up);
  if (locked) spin_unlock_irqrestore(&port->lock, flags);
  else local_irq_restore(flags);
}

// Chooses the console line settings: given options first, then with `probe` the speed already in
// the chip, else 9600 8N1. port->cons must be set by the caller. With neither an I/O base nor a
// mapped address, the result is -ENODEV.
int serial8250_console_setup(uart_port *port, char *options, bool probe) {
  if (!port->io_base && !port->mem_base) return -ENODEV;
  int baud = 9600, bits = 8, parity = 'n', flow = 'n';
  if (options) {
    uart_parse_options(options, &baud, &parity, &bits, &flow);
  } else if (probe) {
    unsigned lcr = serial_port_in(port, UART_LCR);
    // Opens the divisor latch just long enough to read the divisor. With a 1843200 Hz clock, a
    // divisor of 1 means 115200 baud, so output goes on at the boot loader's speed.
    serial_port_out(port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
    unsigned quot = serial_port_in(port, UART_DLL) | serial_port_in(port, UART_DLM) << 8;
    serial_port_out(port, UART_LCR, (int)lcr);
    // A divisor of 0 leaves the default rate.
    if (quot) baud = (int)(port->uart_clock / 16 / quot);
  }
  return uart_set_options(port, port->cons, baud, parity, bits, flow);
}
