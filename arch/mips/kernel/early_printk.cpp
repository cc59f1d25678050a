// The "early" boot console: the platform's polled character output, used
// until the real serial console registers.
#include <veska/console.h>
#include <mips/mach-ath79/ath79.h>

static void early_console_write(console *, const char *s, unsigned n) {
  for (unsigned i = 0; i < n && s[i]; i++) {
    if (s[i] == '\n') ath79_early_putchar('\r');
    ath79_early_putchar(s[i]);
  }
}

console early_console = {
    .name = "early",
    .write = early_console_write,
    .flags = CF_REPLAY | CF_BOOT,
    .index = -1,
    .next = nullptr,
};
