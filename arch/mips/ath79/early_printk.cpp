// Polled serial output for the time before the serial drivers exist. It runs
// before the SoC type is known, so it reads the revision register itself and
// picks its writer on the first character.
#include <mips/mach-ath79/ath79.h>
#include <veska/compiler.h>

namespace {

constexpr u32 UART_TX = AR71XX_UART_BASE + 0x00;
constexpr u32 UART_LSR = AR71XX_UART_BASE + 0x14;
constexpr u32 UART_LSR_TEMT_THRE = 0x60;
constexpr u32 AR933X_UART_DATA = AR71XX_UART_BASE + 0x00;
constexpr u32 AR933X_UART_TX_CSR = 0x200;

void ath79_early_putchar_select(int c);

void (*ath79_early_putchar_fn)(int) = ath79_early_putchar_select;

void wait_16550_idle() {
  while ((ath79_raw_readl(UART_LSR) & UART_LSR_TEMT_THRE) != UART_LSR_TEMT_THRE) {
  }
}

__always_inline void put_16550(int c) {
  wait_16550_idle();
  ath79_raw_writel(UART_TX, (u8)c);
  wait_16550_idle();
}

void ath79_early_putchar_16550(int c) { put_16550(c); }

void wait_ar933x_ready() {
  while (!(ath79_raw_readl(AR933X_UART_DATA) & AR933X_UART_TX_CSR)) {
  }
}

void ath79_early_putchar_ar933x(int c) {
  wait_ar933x_ready();
  ath79_raw_writel(AR933X_UART_DATA, (u8)c | AR933X_UART_TX_CSR);
  wait_ar933x_ready();
}

void ath79_early_putchar_none(int) {}

struct early_uart_choice {
  u16 id;
  void (*writer)(int);
  u32 func_bit;  // GPIO function bit that routes the UART to its pins, or 0
};

constexpr early_uart_choice early_uart_table[] = {
    {0x00a0, ath79_early_putchar_16550, 1u << 8},  // AR71xx
    {0x00b0, ath79_early_putchar_16550, 1u << 8},  // AR913x
    {0x00c0, ath79_early_putchar_16550, 1u << 1},  // AR724x
    {0x0100, ath79_early_putchar_16550, 1u << 1},
    {0x1100, ath79_early_putchar_16550, 1u << 1},
    {0x0110, ath79_early_putchar_ar933x, 1u << 1},  // AR933x
    {0x1110, ath79_early_putchar_ar933x, 1u << 1},
    {0x0120, ath79_early_putchar_16550, 0},  // AR934x
    {0x1120, ath79_early_putchar_16550, 0},
    {0x2120, ath79_early_putchar_16550, 0},
    {0x0130, ath79_early_putchar_16550, 0},  // QCA955x
    {0x1130, ath79_early_putchar_16550, 0},
    {0x0140, ath79_early_putchar_16550, 0},  // QCA953x
    {0x0160, ath79_early_putchar_16550, 0},  // TP9343
    {0x0150, ath79_early_putchar_16550, 0},  // QCA956x
    {0x1150, ath79_early_putchar_16550, 0},
};

void ath79_early_putchar_select(int c) {
  u32 id = ath79_raw_readl(AR71XX_RESET_BASE + AR71XX_RESET_REG_REV_ID) & 0xfff0;
  ath79_early_putchar_fn = ath79_early_putchar_none;
  for (const early_uart_choice &e : early_uart_table) {
    if (e.id != id) continue;
    if (e.func_bit) {
      u32 f = ath79_raw_readl(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC);
      ath79_raw_writel(AR71XX_GPIO_BASE + AR71XX_GPIO_REG_FUNC, f | e.func_bit);
    }
    ath79_early_putchar_fn = e.writer;
    break;
  }
  ath79_early_putchar_fn(c);
}

}  // namespace

void ath79_early_putchar(int c) { ath79_early_putchar_fn(c); }

void ath79_early_write(const char *s, unsigned n) {
  const char *const end = s + n;
  // The 16550 writer is the common one: its steps run here, without a call
  // a character. The choice, made by the first character, never changes.
  if (ath79_early_putchar_fn == ath79_early_putchar_16550) {
    // The characters stay in registers (the register stores are volatile,
    // so the text would be read again after each), and one test a
    // character finds both the end and the newline (text is nearly all
    // above '\n'). Two characters a round share one loop step; the rare
    // round with a NUL or a newline goes a character at a time, and an odd
    // count starts with one character alone.
    if (n & 1) {
      const u8 c = (u8)*s++;
      if (unlikely(c <= '\n')) {
        if (!c) return;
        if (c == '\n') put_16550('\r');
      }
      put_16550(c);
    }
    for (; s != end; s += 2) {
      const u8 a = (u8)s[0], b = (u8)s[1];
      if (unlikely((a <= '\n') | (b <= '\n'))) {
        if (!a) return;
        if (a == '\n') put_16550('\r');
        put_16550(a);
        if (!b) return;
        if (b == '\n') put_16550('\r');
        put_16550(b);
        continue;
      }
      put_16550(a);
      put_16550(b);
    }
    return;
  }
  for (; s != end && *s; s++) {
    if (*s == '\n') ath79_early_putchar('\r');
    ath79_early_putchar(*s);
  }
}
