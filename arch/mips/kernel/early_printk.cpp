// The "early" boot console: the platform's polled character output, used
// until the real serial console registers.
#include <veska/console.h>
#include <mips/mach-ath79/ath79.h>

static void early_console_write(console *, const char *s, unsigned n) { ath79_early_write(s, n); }

console early_console = {
    .name = "early",
    .write = early_console_write,
    .flags = CF_REPLAY | CF_BOOT,
    .index = -1,
    .next = nullptr,
};
