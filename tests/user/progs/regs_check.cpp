// /init of the register archive: no system call, signal return or
// exception may leave a kernel address (0x80000000 and above) in a
// register the program can read. Every general register but sp, and hi
// and lo, is loaded with a known user value; then one system call of a
// table runs (or one instruction that traps), and all 31 registers and
// hi/lo are stored and compared: a value of 0x80000000 or more that the
// program did not put there itself is a leak. A signal handler's entry
// registers and the registers after its return are checked the same way.
// Powers the board off when every check passed.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr int NREGS = 34;  // $0..$31, hi, lo
constexpr unsigned long KERNEL_BASE = 0x80000000;

}  // namespace

// What the program puts in register r before the probe: small values no
// kernel address can equal.
constexpr unsigned long pattern(int r) { return 0x01010101ul * (unsigned long)r; }

// reg_probe(out, call, mode): loads every register but sp with pattern(r)
// (v0 and a0-a3, and the stack slots of arguments 5-8, from call[0..8]),
// then runs a system call (mode 0), rdhwr $3, $29 (mode 1) or a store to
// the page at call[1] (mode 2), and stores $0..$31, hi and lo into out.
extern "C" void reg_probe(unsigned long *out, const unsigned long *call, long mode);
asm(R"(
	.text
	.set	push
	.set	noreorder
	.set	noat
	.globl	reg_probe
	.type	reg_probe, @function
reg_probe:
	addiu	$sp, $sp, -192
	sw	$16, 40($sp)
	sw	$17, 44($sp)
	sw	$18, 48($sp)
	sw	$19, 52($sp)
	sw	$20, 56($sp)
	sw	$21, 60($sp)
	sw	$22, 64($sp)
	sw	$23, 68($sp)
	sw	$28, 72($sp)
	sw	$30, 76($sp)
	sw	$31, 80($sp)
	sw	$4, 84($sp)
	sw	$6, 88($sp)
	lw	$8, 20($5)
	sw	$8, 16($sp)
	lw	$8, 24($5)
	sw	$8, 20($sp)
	lw	$8, 28($5)
	sw	$8, 24($sp)
	lw	$8, 32($5)
	sw	$8, 28($sp)
	li	$1, 0x20202020
	mthi	$1
	li	$1, 0x21212121
	mtlo	$1
	move	$9, $6
	li	$1, 0x01010101
	lw	$2, 0($5)
	li	$3, 0x03030303
	lw	$4, 4($5)
	lw	$6, 12($5)
	lw	$7, 16($5)
	li	$8, 0x08080808
	li	$10, 0x0a0a0a0a
	li	$11, 0x0b0b0b0b
	li	$12, 0x0c0c0c0c
	li	$13, 0x0d0d0d0d
	li	$14, 0x0e0e0e0e
	li	$15, 0x0f0f0f0f
	li	$16, 0x10101010
	li	$17, 0x11111111
	li	$18, 0x12121212
	li	$19, 0x13131313
	li	$20, 0x14141414
	li	$21, 0x15151515
	li	$22, 0x16161616
	li	$23, 0x17171717
	li	$24, 0x18181818
	li	$25, 0x19191919
	li	$26, 0x1a1a1a1a
	li	$27, 0x1b1b1b1b
	li	$28, 0x1c1c1c1c
	li	$30, 0x1e1e1e1e
	li	$31, 0x1f1f1f1f
	beqz	$9, 1f
	 addiu	$9, $9, -1
	beqz	$9, 2f
	 lw	$5, 8($5)
	li	$9, 0x09090909
	sw	$0, 0($4)
	b	3f
	 nop
1:	li	$9, 0x09090909
	lw	$5, 8($5)
	syscall
	b	3f
	 nop
2:	li	$9, 0x09090909
	rdhwr	$3, $29
3:	sw	$1, 100($sp)
	sw	$2, 104($sp)
	sw	$3, 108($sp)
	sw	$4, 112($sp)
	sw	$5, 116($sp)
	sw	$6, 120($sp)
	sw	$7, 124($sp)
	sw	$8, 128($sp)
	sw	$9, 132($sp)
	sw	$10, 136($sp)
	sw	$11, 140($sp)
	sw	$12, 144($sp)
	sw	$13, 148($sp)
	sw	$14, 152($sp)
	sw	$15, 156($sp)
	sw	$16, 160($sp)
	sw	$17, 164($sp)
	sw	$18, 168($sp)
	sw	$19, 172($sp)
	sw	$20, 176($sp)
	sw	$21, 180($sp)
	sw	$22, 184($sp)
	sw	$23, 188($sp)
	lw	$8, 84($sp)
	sw	$24, 96($8)
	sw	$25, 100($8)
	sw	$26, 104($8)
	sw	$27, 108($8)
	sw	$28, 112($8)
	sw	$29, 116($8)
	sw	$30, 120($8)
	sw	$31, 124($8)
	mfhi	$9
	sw	$9, 128($8)
	mflo	$9
	sw	$9, 132($8)
	sw	$0, 0($8)
	li	$10, 1
4:	sll	$11, $10, 2
	addu	$12, $sp, $11
	lw	$13, 96($12)
	addu	$12, $8, $11
	sw	$13, 0($12)
	addiu	$10, $10, 1
	sltiu	$11, $10, 24
	bnez	$11, 4b
	 nop
	lw	$16, 40($sp)
	lw	$17, 44($sp)
	lw	$18, 48($sp)
	lw	$19, 52($sp)
	lw	$20, 56($sp)
	lw	$21, 60($sp)
	lw	$22, 64($sp)
	lw	$23, 68($sp)
	lw	$28, 72($sp)
	lw	$30, 76($sp)
	lw	$31, 80($sp)
	jr	$31
	 addiu	$sp, $sp, 192
	.size	reg_probe, . - reg_probe

# The signal handler's first instruction: stores $1..$31, hi and lo into
# handler_regs (sp-relative first, so that no register is lost), then
# returns to the trampoline.
	.globl	reg_handler
	.type	reg_handler, @function
reg_handler:
	sw	$1, -128($sp)
	sw	$8, -100($sp)
	lui	$1, %hi(handler_regs)
	addiu	$1, $1, %lo(handler_regs)
	lw	$8, -128($sp)
	sw	$8, 4($1)
	lw	$8, -100($sp)
	sw	$8, 32($1)
	sw	$2, 8($1)
	sw	$3, 12($1)
	sw	$4, 16($1)
	sw	$5, 20($1)
	sw	$6, 24($1)
	sw	$7, 28($1)
	sw	$9, 36($1)
	sw	$10, 40($1)
	sw	$11, 44($1)
	sw	$12, 48($1)
	sw	$13, 52($1)
	sw	$14, 56($1)
	sw	$15, 60($1)
	sw	$16, 64($1)
	sw	$17, 68($1)
	sw	$18, 72($1)
	sw	$19, 76($1)
	sw	$20, 80($1)
	sw	$21, 84($1)
	sw	$22, 88($1)
	sw	$23, 92($1)
	sw	$24, 96($1)
	sw	$25, 100($1)
	sw	$26, 104($1)
	sw	$27, 108($1)
	sw	$28, 112($1)
	sw	$29, 116($1)
	sw	$30, 120($1)
	sw	$31, 124($1)
	mfhi	$8
	sw	$8, 128($1)
	mflo	$8
	sw	$8, 132($1)
	jr	$31
	 nop
	.size	reg_handler, . - reg_handler
	.set	pop
)");

extern "C" {
unsigned long handler_regs[NREGS];
void reg_handler(int);
}

namespace {

const char *const reg_names[NREGS] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "s0",
    "s1",   "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra", "hi", "lo"};

// The registers of `regs` that hold a kernel address the program did not
// put there (one of the call's words or a pattern); printed, and counted.
// A result that is a count, not an address (times), may take any value.
int leaks(const char *what, const unsigned long *regs, const unsigned long *call, bool any_result = false) {
  int n = 0;
  for (int r = 1; r < NREGS; r++) {
    unsigned long v = regs[r];
    if (v < KERNEL_BASE || (any_result && r == 2)) continue;
    bool own = false;
    for (int i = 0; i < 9; i++) own |= call && v == call[i];
    if (own) continue;
    tap_diag("  %s: %s = %#lx", what, reg_names[r], v);
    n++;
  }
  return n;
}

char scratch[1024] __attribute__((aligned(8)));
char bad_path[] = "/no/such/file";
unsigned long timespec_ms[2] = {0, 1000000};

struct call_row {
  const char *name;
  unsigned long call[9];  // number, then up to eight arguments
  bool any_result = false;
};

}  // namespace

int main(int, char **, char **) {
  int fds[2] = {-1, -1};
  vu_syscall(NR_pipe2, (long)fds, 0);
  long page = vu_syscall(NR_mmap2, 0, 4096, 3, 0x802, -1, 0);
  const unsigned long S = (unsigned long)scratch;
  const call_row rows[] = {
      {"getpid", {NR_getpid}},
      {"getppid", {NR_getppid}},
      {"an unknown call", {4999}},
      {"a call number below the table", {3999}},
      {"read of a bad descriptor", {NR_read, (unsigned long)-1, S, 16}},
      {"write to a pipe", {NR_write, (unsigned long)fds[1], S, 16}},
      {"read from a pipe", {NR_read, (unsigned long)fds[0], S, 16}},
      {"write of 8 bytes to a pipe", {NR_write, (unsigned long)fds[1], S, 8}},
      {"read into a kernel address", {NR_read, (unsigned long)fds[0], 0x80001000, 8}},
      {"open of a missing file", {NR_open, (unsigned long)bad_path, 0, 0}},
      {"open with a kernel-address path", {NR_open, 0x80000000, 0, 0}},
      {"brk", {NR_brk, 0}},
      {"mmap2", {NR_mmap2, 0, 4096, 3, 0x802, (unsigned long)-1, 0}},
      {"munmap of nothing", {NR_munmap, 0x10000000, 4096}},
      {"uname", {NR_uname, S}},
      {"clock_gettime", {NR_clock_gettime, 1, S}},
      {"gettimeofday", {NR_gettimeofday, S, 0}},
      {"times", {NR_times, S}, true},
      {"sysinfo", {NR_sysinfo, S}},
      {"getcwd", {NR_getcwd, S, sizeof scratch}},
      {"getrandom", {NR_getrandom, S, 64, 0}},
      {"sched_yield", {NR_sched_yield}},
      {"nanosleep of 1 ms", {NR_nanosleep, (unsigned long)timespec_ms, 0}},
      {"poll of nothing for 1 ms", {NR_poll, 0, 0, 1}},
      {"futex wait on a changed word", {NR_futex, S, 0, 12345, 0}},
      {"prctl of a bad option", {NR_prctl, 0x7fffffff}},
      {"sigprocmask", {NR_rt_sigprocmask, 1, 0, S, 16}},
      {"set_thread_area", {NR_set_thread_area, 0x12345678}},
      {"arguments 5-8 on the stack",
       {NR_mmap2, 0, 4096, 3, 0x802, (unsigned long)-1, 0, 0x80000000, 0xffffffff}},
  };
  unsigned long regs[NREGS];
  for (const call_row &r : rows) {
    reg_probe(regs, r.call, 0);
    TAP_EQ(leaks(r.name, regs, r.call, r.any_result), 0, "no kernel address in a register after %s", r.name);
  }
  // Both sides of a fork.
  const unsigned long forkcall[9] = {NR_fork};
  reg_probe(regs, forkcall, 0);
  if (regs[2] == 0 && regs[7] == 0) vu_syscall(NR_exit, leaks("fork (child)", regs, forkcall) ? 1 : 0);
  long child = (long)regs[7] ? -1 : (long)regs[2];
  TAP_EQ(leaks("fork (parent)", regs, forkcall), 0, "no kernel address in the parent's registers after fork");
  int status = -1;
  vu_syscall(NR_wait4, child, (long)&status, 0, 0);
  TAP_EQ(status, 0, "no kernel address in the child's registers after fork");

  // Exceptions: the TLS register read the kernel emulates, and the first
  // store to a fresh page (a TLB refill, then a page fault).
  vu_syscall(NR_set_thread_area, 0x12345678);
  const unsigned long tls[9] = {0, 0, 0, 0, 0, 0x12345678};
  reg_probe(regs, tls, 1);
  TAP_EQ(leaks("rdhwr", regs, tls), 0, "no kernel address in a register after the emulated rdhwr");
  TAP_EQ(regs[3], 0x12345678, "rdhwr reads the thread pointer");
  for (int i = 0; i < 4; i++) {
    unsigned long touch[9] = {0, (unsigned long)(i ? vu_syscall(NR_mmap2, 0, 4096, 3, 0x802, -1, 0) : page)};
    reg_probe(regs, touch, 2);
    TAP_EQ(leaks("a fault on a fresh page", regs, touch), 0,
           "no kernel address in a register after a page fault (%d)", i);
  }

  // A signal: the handler's entry registers, and the registers after the
  // kill that delivered it once the handler returned through the trampoline.
  struct {
    unsigned long flags;
    void (*handler)(int);
    unsigned long mask[4];
  } act = {0, reg_handler, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, 16 /* SIGUSR1 */, (long)&act, 0, 16);
  const unsigned long killcall[9] = {NR_kill, (unsigned long)sys_getpid(), 16};
  reg_probe(regs, killcall, 0);
  TAP_EQ(leaks("after the handler returned", regs, killcall), 0,
         "no kernel address in a register after a signal handler returns");
  TAP_EQ(leaks("handler entry", handler_regs, killcall), 0,
         "no kernel address in a handler's entry registers");
  tap_ok(handler_regs[4] == 16, "the handler ran with the signal number in a0");
  tap_done();
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
