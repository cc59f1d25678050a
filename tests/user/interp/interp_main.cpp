// Started through /lib/ld_check: its marker is set, the auxiliary vector
// names the interpreter's base (0: it is a fixed-address program) and this
// program's own entry. The exit status is a mask of what was wrong.
#include <vu/auxv.h>
#include <vu/syscall.h>

__attribute__((section(".interp"), used)) static const char interp[] = "/lib/ld_check";

extern "C" char _start[];

int main(int argc, char **argv, char **envp) {
  int bad = 0;
  bool f;
  if (*(volatile unsigned long *)0x70001000 != 0x1d5eed) bad |= 1;  // the interpreter ran first
  if (auxv_lookup(envp, 9, &f) != (unsigned long)_start || !f) bad |= 2;  // AT_ENTRY
  if (auxv_lookup(envp, 7, &f) != 0 || !f) bad |= 4;                      // AT_BASE
  if (auxv_lookup(envp, 3, &f) != 0x400000 + 52 || !f) bad |= 8;          // AT_PHDR
  if (argc != 2 || argv[1][0] != 'x') bad |= 16;
  return bad;
}
