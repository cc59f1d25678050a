// The console benchmark /init: the emulated instructions of one 64-byte
// write to /dev/console (one count of the cycle counter per two
// instructions), the best of five. The UART model sends each byte at
// once, so the write returns only after the transmit interrupts have
// handed the last byte to the UART.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

int main(int, char **, char **) {
  char text[64];
  for (int i = 0; i < 63; i++) text[i] = (char)('a' + i % 26);
  text[63] = '\n';
  unsigned best = ~0u;
  for (int i = 0; i < 5; i++) {
    unsigned t0 = cycles();
    long n = sys_write(1, text, sizeof text);
    unsigned t1 = cycles();
    if (n != 64) return 1;
    if (t1 - t0 < best) best = t1 - t0;
  }
  printf("bench tty_write_64=%u\n", best * 2);
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 2;
}
