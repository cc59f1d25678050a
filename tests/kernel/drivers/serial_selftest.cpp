// The serial core's arithmetic and helpers on a port of its own: baud
// choice and divisors, the drain time-out, console output and options,
// early-console addresses, the transmit ring's limits and received
// characters; the AR933X UART's fractional baud search.
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/serial_core.h>
#include <veska/string.h>

#include "../../drivers/tty/serial/ar933x_uart.h"

namespace {

struct fake_hw {
  char out[16];
  unsigned n;
  tty_termios last;
  int starts;
} hw;

void fake_putchar(uart_port *, int c) {
  if (hw.n < sizeof hw.out) hw.out[hw.n++] = (char)c;
}
void fake_set_termios(uart_port *, tty_termios *t, tty_termios *) { hw.last = *t; }
void fake_start_tx(uart_port *) { hw.starts++; }

constinit const uart_ops fake_ops = {.start_tx = fake_start_tx, .set_termios = fake_set_termios};

}  // namespace

SELFTEST(serial, baud_rate_choice_and_divisors) {
  uart_port port = {};
  port.uart_clock = 1843200;
  tty_termios t = tty_std_termios;
  // B0 is a hang-up: 9600, and nothing is written back when 9600 is out
  // of range.
  t.c_cflag = (t.c_cflag & ~CBAUD) | 0;
  EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 50, 115200), 9600u);
  t.c_cflag &= ~CBAUD;
  EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 19200, 115200), 0u);
  EXPECT_EQ(t.c_cflag & CBAUD, 0u);
  // Above the maximum without an old setting: maximum - 1 is written and
  // accepted on the second try (it reads back as the standard code within
  // 2%); below the minimum: minimum + 1. An old setting is taken instead.
  tty_termios_encode_baud_rate(&t, 230400, 230400);
  unsigned r = uart_get_baud_rate(&port, &t, nullptr, 300, 115200);
  EXPECT_TRUE(r == 115199 || r == 115200);
  tty_termios_encode_baud_rate(&t, 50, 50);
  r = uart_get_baud_rate(&port, &t, nullptr, 300, 115200);
  EXPECT_TRUE(r == 300 || r == 301);
  tty_termios old = tty_std_termios;
  tty_termios_encode_baud_rate(&old, 19200, 19200);
  tty_termios_encode_baud_rate(&t, 230400, 230400);
  EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 300, 115200), 19200u);
  EXPECT_EQ(tty_termios_baud_rate(&t), 19200u);
  // 38400 with the custom-speed flag uses the custom divisor whatever the
  // clock; otherwise the clock divided and rounded.
  port.flags = UPF_SPD_CUST;
  port.custom_divisor = 7;
  EXPECT_EQ(uart_get_divisor(&port, 38400), 7u);
  port.flags = 0;
  EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
  port.uart_clock = 40000000;
  EXPECT_EQ(uart_get_divisor(&port, 9600), 260u);
  EXPECT_EQ(uart_get_divisor(&port, 115200), 22u);
  // 8N1 at 115200 with a 16-byte FIFO drains within 2 ticks.
  port.fifo_size = 16;
  EXPECT_EQ(uart_update_timeout(&port, 0xcbd, 115200), 2u);
}

SELFTEST(serial, console_output_and_options) {
  memset(&hw, 0, sizeof hw);
  uart_port port = {};
  uart_console_write(&port, "a\nb", 3, fake_putchar);
  EXPECT_EQ(hw.n, 4u);
  EXPECT_EQ(memcmp(hw.out, "a\r\nb", 4), 0);

  int baud = 1, parity = 'x', bits = 1, flow = 'x';
  uart_parse_options("115200n8r", &baud, &parity, &bits, &flow);
  EXPECT_EQ(baud, 115200);
  EXPECT_EQ(parity, 'n');
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(flow, 'r');
  parity = 'x', bits = 1, flow = 'x';
  uart_parse_options("9600", &baud, &parity, &bits, &flow);
  EXPECT_EQ(baud, 9600);
  EXPECT_EQ(parity, 'x');
  EXPECT_EQ(bits, 1);
  EXPECT_EQ(flow, 'x');

  // A speed outside the table goes as "other" with the exact speed.
  port.ops = &fake_ops;
  console co = {};
  EXPECT_EQ(uart_set_options(&port, &co, 250000, 'e', 7, 'n'), 0);
  EXPECT_EQ(hw.last.c_cflag & CBAUD, BOTHER);
  EXPECT_EQ(hw.last.c_ospeed, 250000u);
  EXPECT_EQ(hw.last.c_cflag & 0x330u, 0x120u);  // CS7 with even parity
  EXPECT_EQ(co.baud, 250000);
  EXPECT_EQ(port.mctrl & TIOCM_DTR, TIOCM_DTR);
  EXPECT_EQ(uart_set_options(&port, nullptr, 115200, 'o', 8, 'r'), 0);
  EXPECT_EQ(hw.last.c_cflag, 0x1002u | 0xcb0u | 0x300u | 0x80000000u);
}

SELFTEST(serial, earlycon_addresses) {
  struct {
    const char *text;
    int ret;
    u8 io_type;
    u32 addr;
    const char *options;
  } cases[] = {
      {"0x1000,115200", 0, UPIO_MEM, 0x1000, "115200"},
      {"mmio32,0x18020000,115200n8", 0, UPIO_MEM32, 0x18020000, "115200n8"},
      {"mmio32be,0x18020000", 0, UPIO_MEM32BE, 0x18020000, nullptr},
      {"io,0x3f8,9600", 0, UPIO_PORT, 0x3f8, "9600"},
      {"uart8250,0x3f8", -EINVAL, 0, 0, nullptr},
  };
  for (auto &c : cases) {
    char text[40];
    strlcpy(text, c.text, sizeof text);
    u8 io_type = 0xff;
    u32 addr = 0;
    char *options = nullptr;
    EXPECT_EQ(uart_parse_earlycon(text, &io_type, &addr, &options), c.ret);
    if (c.ret) continue;
    EXPECT_EQ(io_type, c.io_type);
    EXPECT_EQ(addr, c.addr);
    if (c.options) EXPECT_STREQ(options, c.options);
    else EXPECT_TRUE(options == nullptr);
  }
}

SELFTEST(serial, transmit_ring_limits) {
  memset(&hw, 0, sizeof hw);
  uart_state state = {};
  uart_port port = {};
  port.ops = &fake_ops;
  spin_lock_init(&port.lock);
  state.uart_port = &port;
  state.xmit.buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
  ASSERT_TRUE(state.xmit.buf != nullptr);
  tty t = {};
  t.driver_data = &state;
  static u8 data[5000];
  for (unsigned i = 0; i < sizeof data; i++) data[i] = (u8)i;
  // One slot stays empty: 4095 bytes fit, a longer write stops there.
  EXPECT_EQ(uart_tty_ops.write_room(&t), 4095);
  EXPECT_EQ(uart_tty_ops.write(&t, data, 5000), 4095);
  EXPECT_EQ(uart_tty_ops.chars_in_buffer(&t), 4095);
  EXPECT_EQ(uart_tty_ops.write_room(&t), 0);
  EXPECT_EQ(uart_tty_ops.put_char(&t, 1), 0);
  // Near the end of the page a write wraps to its start.
  state.xmit.head = state.xmit.tail = 4090;
  EXPECT_EQ(uart_tty_ops.write(&t, data, 10), 10);
  EXPECT_EQ(state.xmit.head, 4);
  EXPECT_EQ((u8)state.xmit.buf[4095], 5);
  EXPECT_EQ((u8)state.xmit.buf[0], 6);
  EXPECT_TRUE(hw.starts > 0);
  free_page(reinterpret_cast<unsigned long>(state.xmit.buf));
}

SELFTEST(serial, ar933x_fractional_baud) {
  // A 25 MHz clock spans 300 to 3000000 bit/s.
  EXPECT_EQ(ar933x_uart_get_baud(25000000, 255, 1), 1ul);  // below the 300 floor
  EXPECT_EQ(ar933x_uart_get_baud(25000000, 0, 65535), 12499809ul);
  struct {
    unsigned baud, scale, step;
  } cases[] = {{115200, 43, 26575}, {9600, 78, 3976}};
  for (auto &c : cases) {
    unsigned scale = ~0u, step = ~0u;
    ar933x_uart_get_scale_step(25000000, c.baud, &scale, &step);
    EXPECT_EQ(scale, c.scale);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(ar933x_uart_get_baud(25000000, scale, step), (unsigned long)c.baud);
  }
}
