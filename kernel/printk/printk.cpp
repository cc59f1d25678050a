// printk before the log ring exists: format, take the level marker off and
// hand the text straight to the early console. The record format, levels and
// console list replace this when the log buffer lands.
#include <veska/console.h>
#include <veska/printk.h>
#include <veska/sprintf.h>

extern console early_console;

int console_level = 7;

namespace {
// One message at a time: the kernel runs on one processor and printk is not
// yet called from interrupt handlers.
char printk_text[1024];
}

int vprintk(const char *fmt, va_list args) {
  int len = vscnprintf(printk_text, sizeof printk_text, fmt, args);
  const char *text = printk_text;
  // Level markers (possibly several, e.g. a level then a continuation) are
  // not printed.
  while (len >= 2 && text[0] == KERN_SOH_ASCII && text[1]) {
    text += 2;
    len -= 2;
  }
  if (early_console.write && len > 0) early_console.write(&early_console, text, (unsigned)len);
  return len;
}

int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk(fmt, args);
  va_end(args);
  return r;
}
