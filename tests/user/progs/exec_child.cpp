// The program the exec checks start: what it was given decides its exit
// status, which the parent compares. argv[1] selects the check.
#include <vu/auxv.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

constexpr unsigned long MARKER = 0x10000000;

struct ksigaction {
  unsigned flags;
  unsigned long handler;
  unsigned mask[4];
};

long number(const char *s) {
  long n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
  return n;
}

// Started by an exec from a process with other threads: argv[2] is the
// process number the program must have, argv[3] its parent's, the rest
// thread ids that must be gone. 42 when all holds, else the number of the
// first check that failed.
int check_alone(int argc, char **argv) {
  long pid = sys_getpid();
  if (argc < 4) return 1;
  if (pid != number(argv[2])) return 2;
  if (vu_syscall(NR_gettid) != pid) return 3;
  if (sys_getppid() != number(argv[3])) return 4;
  for (int i = 4; i < argc; i++)
    if (vu_syscall(NR_tgkill, pid, number(argv[i]), 0) != -3) return 4 + i;
  return 42;
}

unsigned long handler_of(int sig) {
  ksigaction old = {};
  return vu_syscall(NR_rt_sigaction, sig, 0, (long)&old, 16) == 0 ? old.handler : ~0ul;
}

int count(char **v) {
  int n = 0;
  while (v[n]) n++;
  return n;
}

extern "C" char _start[];

int check_auxv(char **argv, char **envp) {
  int bad = 0;
  bool f;
  if (auxv_lookup(envp, 6, &f) != 4096 || !f) bad |= 1;                        // AT_PAGESZ
  if (auxv_lookup(envp, 9, &f) != (unsigned long)_start || !f) bad |= 2;       // AT_ENTRY
  unsigned long phdr = auxv_lookup(envp, 3, &f);                                // AT_PHDR
  if (!f || phdr != 0x400000 + 52) bad |= 4;
  if (auxv_lookup(envp, 5, &f) == 0 || !f) bad |= 8;                            // AT_PHNUM
  if (auxv_lookup(envp, 11, &f) != (unsigned long)vu_syscall(NR_getuid) || !f) bad |= 16;  // AT_UID
  unsigned long rnd = auxv_lookup(envp, 25, &f);                                // AT_RANDOM
  if (!f || !rnd || (rnd & 0x80000000)) bad |= 32;
  const unsigned char *vdso = (const unsigned char *)auxv_lookup(envp, 33, &f);  // AT_SYSINFO_EHDR
  if (!f || !vdso || vdso[0] != 0x7f || vdso[1] != 'E' || vdso[2] != 'L' || vdso[3] != 'F') bad |= 64;
  const char *execfn = (const char *)auxv_lookup(envp, 31, &f);                 // AT_EXECFN
  if (!f || strcmp(execfn, "/bin/exec_child") != 0) bad |= 128;
  (void)argv;
  return bad;
}

// Where this exec placed things: an anonymous mapping (the mmap base), the
// vDSO, the heap start and the stack, as one line in the file argv[2].
int write_layout(char **argv, char **envp) {
  bool f;
  long map = vu_syscall(NR_mmap2, 0, 4096, 3, 0x802 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
  unsigned long vdso = auxv_lookup(envp, 33, &f);  // AT_SYSINFO_EHDR
  long brk = vu_syscall(NR_brk, 0);
  volatile int local = 0;
  char line[80];
  int n = snprintf(line, sizeof line, "mmap=%08lx vdso=%08lx brk=%08lx stack=%08lx\n", (unsigned long)map,
                   vdso, (unsigned long)brk, (unsigned long)&local);
  long fd = sys_open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return fd >= 0 && sys_write((int)fd, line, (size_t)n) == n ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv, char **envp) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (!strcmp(mode, "count")) return (argc + 7 * count(envp)) & 0xff;
  if (!strcmp(mode, "auxv")) return check_auxv(argv, envp);
  if (!strcmp(mode, "layout") && argc == 3) return write_layout(argv, envp);
  if (!strcmp(mode, "stack")) {  // where the stack landed, in pages
    volatile int local = 0;
    return (int)(((unsigned long)&local >> 12) & 0xff);
  }
  if (!strcmp(mode, "script"))  // #!/bin/exec_child script, run as argv[2] with "a1"
    return argc == 4 && !strcmp(argv[2], "/tmp/s-arg") && !strcmp(argv[3], "a1") ? 0 : 1;
  if (!strcmp(mode, "/tmp/s-plain")) return argc == 3 && !strcmp(argv[2], "a1") ? 42 : 1;
  if (!strcmp(mode, "fds") && argc == 4) {  // the close-on-exec descriptor, then the other
    unsigned char st[104];
    long closed = sys_fstat64(argv[2][0] - '0', st), open = sys_fstat64(argv[3][0] - '0', st);
    return closed == -9 && open == 0 ? 0 : 1;
  }
  if (!strcmp(mode, "sigs"))  // SIGUSR1 had a handler, SIGUSR2 was ignored
    return (handler_of(SIGUSR1) != 0 ? 1 : 0) | (handler_of(SIGUSR2) != 1 ? 2 : 0);
  if (!strcmp(mode, "alone")) return check_alone(argc, argv);
  if (!strcmp(mode, "pending")) {  // SIGUSR2 sent before the exec stays, a timer's SIGUSR1 went
    unsigned set[4] = {};
    if (vu_syscall(NR_rt_sigpending, (long)set, 16)) return 4;
    unsigned usr1 = 1u << (SIGUSR1 - 1), usr2 = 1u << (SIGUSR2 - 1);
    return ((set[0] & usr1) ? 1 : 0) | ((set[0] & usr2) ? 0 : 2);
  }
  if (!strcmp(mode, "marker")) {
    unsigned char vec[1];
    return vu_syscall(NR_mincore, (long)MARKER, 4096, (long)vec) == -12 ? 0 : 1;
  }
  if (!strcmp(mode, "page0")) {  // 0 when page 0 is mapped, 1 when not
    unsigned char vec[1];
    return vu_syscall(NR_mincore, 0, 4096, (long)vec) == 0 ? 0 : 1;
  }
  return 99;
}
