// The processor's side of tracing: the requests on registers, FP state and
// watch points, the two register sets core dumps and tracers read, and the
// stops at system-call entry and exit.
#include <veska/ptrace.h>
#include <veska/errno.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <mips/cpu-info.h>
#include <mips/irqflags.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

namespace {

// The general register set, as the o32 core note lays it out.
constexpr unsigned GREGS_N = 45;
// Word numbers within the set: general register r sits at 6 + r, so register 29 is word 35. Words
// without a meaning here read as 0.
constexpr unsigned GREG_R0 = 6, GREG_LO = 38, GREG_HI = 39, GREG_EPC = 40, GREG_BADVADDR = 41, GREG_STATUS = 42,
                   GREG_CAUSE = 43;
// The FP set: 32 registers, the control/status word and one more.
constexpr unsigned FPREGS_N = 33;

// The block of GETREGS and SETREGS: 38 registers, each sign-extended to
// 64 bits.
struct user_pt_regs {
  u64 regs[32];
  u64 lo, hi, cp0_epc, cp0_badvaddr, cp0_status, cp0_cause;
};
// Tracers rely on this layout: 32 * 8 = 256 bytes of registers, then six more of 8 bytes make 304.
static_assert(sizeof(user_pt_regs) == 304);
static_assert(offsetof(user_pt_regs, lo) == 256);
static_assert(offsetof(user_pt_regs, cp0_epc) == 272);
static_assert(offsetof(user_pt_regs, cp0_cause) == 296);

// The block of GETFPREGS and SETFPREGS.
struct user_fp_block {
  u64 fpr[32];
  u32 fcr31;
  // Filled on a read; set_fpregs ignores what the tracer puts here.
  u32 fir;
};
static_assert(sizeof(user_fp_block) == 264);
static_assert(offsetof(user_fp_block, fcr31) == 256);

// The watch block of the watch-register requests.
struct watch_block {
  // Reads leave this 0, and writes do not look at it.
  u32 style;
  u32 pad;
  u32 watchlo[8];
  u16 watchhi[8];
  u16 watch_masks[8];
  // Output only: set_watch_regs takes the count from cpu_data, not from the tracer.
  u32 num_valid;
  u32 pad2[9];
};
static_assert(sizeof(watch_block) == 112);
static_assert(offsetof(watch_block, watchlo) == 8);
static_assert(offsetof(watch_block, watchhi) == 40);
static_assert(offsetof(watch_block, watch_masks) == 56);
static_assert(offsetof(watch_block, num_valid) == 72);

// The user-area numbering of PEEKUSR and POKEUSR.
enum : u32 {
  // These are register numbers, not byte offsets: 0 to 31 are the general registers and 32 to 63
  // the FP ones. 71 to 76 follow the order mips_dsp_save stores, HI then LO of ac1, ac2 and ac3.
  FPR_BASE = 32, PC = 64, CAUSE = 65, BADVADDR = 66, MMHI = 67, MMLO = 68, FPC_CSR = 69, FPC_EIR = 70,
  DSP_BASE = 71, DSP_CONTROL = 77,
};

// The FP cause bits a write never sets.

trap_frame *child_frame(task_struct *child) { return thread_user_frame(task_thread_info(child)); }

// For example 0x80001000 becomes 0xffffffff80001000.
s64 sext(u32 v) { return (s64)(s32)v; }

bool used_fp(task_struct *t) { return t->task_flags & PF_USED_MATH; }

// A context never used starts as all ones, and from now on counts as used.
void init_fp_context(task_struct *t) {
  // Without this test a later write would wipe the registers the task already has.
  if (used_fp(t)) return;
  memset(t->thread.fpu.fpr, 0xff, sizeof t->thread.fpu.fpr);
  t->thread.fpu.fcr31 = cpu_data.fpu_csr_default;
  t->task_flags |= PF_USED_MATH;
}

// Merges a new control/status word into the old one. With writable bits 0x3, old 0x4 and value
// 0x9, bit 0 comes from the value and bit 2 from the old word, giving 0x5.
u32 csr_write(u32 old, u32 value) {
  // Bits the CPU does not let software write keep their old value.
  u32 ro = ~cpu_data.fpu_csr_writable & ~FPU_CSR_CAUSE;
  // A cause bit loaded together with its enable bit raises an FP exception at once. The old cause
  // bits are not carried over either, as ro leaves them out.
  value &= ~FPU_CSR_CAUSE;
  // A zero mask would make every bit read-only, so in that case the value is taken whole, less its
  // cause bits.
  return cpu_data.fpu_csr_writable ? ((value & ~ro) | (old & ro)) : value;
}

bool fp32_regs(task_struct *t) { return task_thread_info(t)->flags & (1u << TIF_32BIT_FPREGS); }

u32 greg(task_struct *t, unsigned i) {
  trap_frame *f = child_frame(t);
  if (i >= GREG_R0 + 1 && i <= GREG_R0 + 31) {
    unsigned r = i - GREG_R0;
    // Registers 26 and 27 are the kernel's scratch registers, so their contents are not shown.
    return (r == 26 || r == 27) ? 0 : f->regs[r];
  }
  switch (i) {
  case GREG_LO: return f->lo;
  case GREG_HI: return f->hi;
  case GREG_EPC: return f->cp0_epc;
  case GREG_BADVADDR: return f->cp0_badvaddr;
  case GREG_STATUS: return f->cp0_status;
  case GREG_CAUSE: return f->cp0_cause;
  default: return 0;
  }
}

// Copies the part [pos, pos + count) of a set's image out, clipped to it.
int regset_copy_out(const void *image, unsigned size, unsigned pos, unsigned count, void *kbuf, u32 ubuf) {
  // A start past the end is not an error; nothing is copied.
  if (pos >= size) return 0;
  // Compared by subtraction, so a huge count cannot wrap. In a 180-byte image, pos 176 with count
  // 8 copies 4 bytes.
  if (count > size - pos) count = size - pos;
  // A non-null kbuf selects a kernel destination; otherwise ubuf is a user address, and only that
  // copy can fail.
  if (kbuf) {
    memcpy(kbuf, (const char *)image + pos, count);
    return 0;
  }
  return copy_to_user(ubuf, (const char *)image + pos, count) ? -EFAULT : 0;
}

int gpr_get(task_struct *t, const user_regset *, unsigned pos, unsigned count, void *kbuf, u32 ubuf) {
  u32 words[GREGS_N];
  for (unsigned i = 0; i < GREGS_N; i++) words[i] = greg(t, i);
  return regset_copy_out(words, sizeof words, pos, count, kbuf, ubuf);
}

int gpr_set(task_struct *t, const user_regset *, unsigned pos, unsigned count, const void *kbuf, u32 ubuf) {
  // Must come before the copy into the stack array. Unlike a read, a range that does not fit is
  // refused, not clipped, and the subtraction cannot wrap because pos was tested first.
  if (pos > GREGS_N * 4 || count > GREGS_N * 4 - pos) return -EIO;
  u32 words[GREGS_N];
  if (kbuf)
    memcpy((char *)words + pos, kbuf, count);
  else if (copy_from_user((char *)words + pos, ubuf, count))
    return -EFAULT;
  trap_frame *f = child_frame(t);
  // Only the words named by the caller are applied: pos 152 with count 8 gives first 38 and last
  // 40, so LO and HI change and nothing else.
  unsigned first = pos / 4, last = (pos + count + 3) / 4;
  for (unsigned i = first; i < last; i++) {
    u32 v = words[i];
    // Registers 0, 26 and 27, BadVAddr, Status and Cause match no branch, so writes to them are
    // dropped without an error. Leaving Status out keeps the tracer from changing the child's
    // processor mode.
    if ((i >= GREG_R0 + 1 && i <= GREG_R0 + 25) || (i >= GREG_R0 + 28 && i <= GREG_R0 + 31))
      f->regs[i - GREG_R0] = v;
    else if (i == GREG_LO)
      f->lo = v;
    else if (i == GREG_HI)
      f->hi = v;
    else if (i == GREG_EPC)
      f->cp0_epc = v;
  }
  return 0;
}

int fpr_get(task_struct *t, const user_regset *, unsigned pos, unsigned count, void *kbuf, u32 ubuf) {
  u64 words[FPREGS_N];
  memcpy(words, t->thread.fpu.fpr, sizeof t->thread.fpu.fpr);
  // On a big-endian processor the high half comes first in memory, so fcr31 lands at byte 256, as
  // in user_fp_block.
  words[32] = (u64)t->thread.fpu.fcr31 << 32 | cpu_data.fpu_id;
  return regset_copy_out(words, sizeof words, pos, count, kbuf, ubuf);
}

int fpr_set(task_struct *t, const user_regset *, unsigned pos, unsigned count, const void *kbuf, u32 ubuf) {
  init_fp_context(t);
  u64 words[FPREGS_N];
  // The image starts from the current values, so a partial write keeps the registers it does not
  // cover.
  memcpy(words, t->thread.fpu.fpr, sizeof t->thread.fpu.fpr);
  words[32] = (u64)t->thread.fpu.fcr31 << 32 | cpu_data.fpu_id;
  if (pos >= sizeof words) return 0;
  if (count > sizeof words - pos) count = sizeof words - pos;
  if (kbuf)
    memcpy((char *)words + pos, kbuf, count);
  else if (copy_from_user((char *)words + pos, ubuf, count))
    return -EFAULT;
  // Reached only after the copy has succeeded, so a fault leaves the register values as they were.
  memcpy(t->thread.fpu.fpr, words, sizeof t->thread.fpu.fpr);
  // Only the high half is used; the ID in the low half cannot be changed.
  t->thread.fpu.fcr31 = csr_write(t->thread.fpu.fcr31, (u32)(words[32] >> 32));
  return 0;
}

const user_regset mips_regsets[] = {
  {GREGS_N, 4, 4, 1, gpr_get, gpr_set},
  {FPREGS_N, 8, 8, 2, fpr_get, fpr_set},
};
const user_regset_view mips_view = {"mips", mips_regsets, 2, 8};

// The DSP registers of the child; when it is the caller the live ones are
// saved first.
void dsp_save(task_struct *t) {
  if (t == current) mips_dsp_save(t);
}
bool has_dsp() { return cpu_data.ase_flags & MIPS_ASE_DSP; }

// Finds the 32-bit word that holds one FP register.
u32 *fp_half(task_struct *t, u32 addr) {
  // Big-endian: the high word of a 64-bit register comes first.
  u32 *w = (u32 *)t->thread.fpu.fpr;
  unsigned idx = addr - FPR_BASE;
  // With 32-bit registers an odd one is the high half of its even partner: number 35 gives idx 3
  // and word 4, the high half of fpr[2], while 34 gives word 5, its low half.
  if (fp32_regs(t)) return &w[(idx & ~1u) * 2 + ((idx & 1) ? 0 : 1)];
  // With 64-bit registers each has its own slot, and this is the low half: idx 3 gives word 7.
  return &w[idx * 2 + 1];
}

// The value goes to the tracer's address in data; the return value is only a status.
long peek_user(task_struct *child, u32 addr, u32 data) {
  trap_frame *f = child_frame(child);
  u32 v;
  if (addr < 32) {
    v = f->regs[addr];
  } else if (addr < 64) {
    // Shows what init_fp_context would set, but without marking the child as an FP user.
    v = used_fp(child) ? *fp_half(child, addr) : 0xffffffffu;
  } else {
    switch (addr) {
    case PC: v = f->cp0_epc; break;
    case CAUSE: v = f->cp0_cause; break;
    case BADVADDR: v = f->cp0_badvaddr; break;
    case MMHI: v = f->hi; break;
    case MMLO: v = f->lo; break;
    case FPC_CSR: v = child->thread.fpu.fcr31; break;
    case FPC_EIR: v = cpu_data.fpu_id; break;
    default:
      // Tested before dsp_save, whose DSP instructions would trap on a processor without them.
      if (addr < DSP_BASE || addr > DSP_CONTROL || !has_dsp()) return -EIO;
      dsp_save(child);
      v = addr == DSP_CONTROL ? child->thread.dsp.dspcontrol : child->thread.dsp.dspr[addr - DSP_BASE];
    }
  }
  return put_user_u32(v, data) ? -EFAULT : 0;
}

long poke_user(task_struct *child, u32 addr, u32 data) {
  trap_frame *f = child_frame(child);
  if (addr < 32) {
    f->regs[addr] = data;
  } else if (addr < 64) {
    init_fp_context(child);
    if (fp32_regs(child)) {
      *fp_half(child, addr) = data;
    } else {
      // The whole 64-bit slot is replaced, so the high half becomes 0. In the 32-bit case above
      // only one half changes, which preserves the partner register.
      child->thread.fpu.fpr[addr - FPR_BASE] = data;
    }
  } else {
    switch (addr) {
    case PC: f->cp0_epc = data; break;
    case MMHI: f->hi = data; break;
    case MMLO: f->lo = data; break;
    case FPC_CSR: child->thread.fpu.fcr31 = csr_write(child->thread.fpu.fcr31, data); break;
    default:
      // Cause, BadVAddr and the FPU ID have no case above and lie below DSP_BASE, so writing them
      // ends here with -EIO.
      if (addr < DSP_BASE || addr > DSP_CONTROL || !has_dsp()) return -EIO;
      dsp_save(child);
      if (addr == DSP_CONTROL)
        child->thread.dsp.dspcontrol = data;
      else
        child->thread.dsp.dspr[addr - DSP_BASE] = data;
    }
  }
  return 0;
}

long get_regs(task_struct *child, u32 data) {
  trap_frame *f = child_frame(child);
  user_pt_regs r;
  for (int i = 0; i < 32; i++) r.regs[i] = (u64)sext(f->regs[i]);
  r.lo = (u64)sext(f->lo);
  r.hi = (u64)sext(f->hi);
  r.cp0_epc = (u64)sext(f->cp0_epc);
  r.cp0_badvaddr = (u64)sext(f->cp0_badvaddr);
  r.cp0_status = (u64)sext(f->cp0_status);
  r.cp0_cause = (u64)sext(f->cp0_cause);
  return copy_to_user(data, &r, sizeof r) ? -EIO : 0;
}

long set_regs(task_struct *child, u32 data) {
  user_pt_regs r;
  // The whole block is fetched first, so a fault changes nothing in the child.
  if (copy_from_user(&r, data, sizeof r)) return -EIO;
  trap_frame *f = child_frame(child);
  // Register 0's slot is what the restart logic reads.
  for (int i = 0; i < 32; i++) f->regs[i] = (u32)r.regs[i];
  f->lo = (u32)r.lo;
  f->hi = (u32)r.hi;
  // Status, Cause and BadVAddr in the block are ignored.
  f->cp0_epc = (u32)r.cp0_epc;
  return 0;
}

long get_fpregs(task_struct *child, u32 data) {
  user_fp_block b;
  // A read reports all ones for a context never used, and leaves it unused.
  if (used_fp(child))
    memcpy(b.fpr, child->thread.fpu.fpr, sizeof b.fpr);
  else
    memset(b.fpr, 0xff, sizeof b.fpr);
  b.fcr31 = child->thread.fpu.fcr31;
  b.fir = cpu_data.fpu_id;
  return copy_to_user(data, &b, sizeof b) ? -EIO : 0;
}

long set_fpregs(task_struct *child, u32 data) {
  user_fp_block b;
  if (copy_from_user(&b, data, sizeof b)) return -EIO;
  // Must come before the writes: it would otherwise overwrite them later, and csr_write needs a
  // valid old word for its read-only bits.
  init_fp_context(child);
  memcpy(child->thread.fpu.fpr, b.fpr, sizeof b.fpr);
  child->thread.fpu.fcr31 = csr_write(child->thread.fpu.fcr31, b.fcr31);
  return 0;
}

unsigned watch_regs() { return cpu_data.watch_usable; }

long get_watch_regs(task_struct *child, u32 addr) {
  unsigned n = watch_regs();
  if (!n) return -EIO;
  watch_block b;
  // Clears the padding and the entries past n, which would otherwise carry kernel stack bytes to
  // the tracer.
  memset(&b, 0, sizeof b);
  b.num_valid = n;
  for (unsigned i = 0; i < n; i++) {
    b.watchlo[i] = child->thread.watch.watchlo[i];
    b.watchhi[i] = (u16)(child->thread.watch.watchhi[i] & 0xfff);
    // cpu_data has masks for the first four registers only.
    b.watch_masks[i] = i < 4 ? cpu_data.watch_masks[i] : 0;
  }
  return copy_to_user(addr, &b, sizeof b) ? -EIO : 0;
}

long set_watch_regs(task_struct *child, u32 addr) {
  unsigned n = watch_regs();
  if (!n) return -EIO;
  watch_block b;
  if (copy_from_user(&b, addr, sizeof b)) return -EIO;
  // Every entry is checked before any is stored, so a refusal leaves the child's watches as they
  // were. Addresses with bit 31 set belong to the kernel half, and watchhi may hold only bits 3 to
  // 11: 0xff8 passes, 0xff9 does not.
  for (unsigned i = 0; i < n; i++)
    if ((b.watchlo[i] & 0x80000000u) || (b.watchhi[i] & ~0xff8u)) return -EINVAL;
  bool any = false;
  for (unsigned i = 0; i < n; i++) {
    child->thread.watch.watchlo[i] = b.watchlo[i];
    child->thread.watch.watchhi[i] = b.watchhi[i];
    // The low three bits of WatchLo enable fetch, load and store watching. 0x00401001 watches
    // stores, while 0x00401000 watches nothing and does not set the flag.
    if (b.watchlo[i] & 7) any = true;
  }
  if (any)
    thread_flag_set(task_thread_info(child), TIF_LOAD_WATCH);
  else
    thread_flag_clear(task_thread_info(child), TIF_LOAD_WATCH);
  return 0;
}

// The stop of a traced system call; a signal the tracer left is sent then.
void syscall_trace_report() {
  task_struct *t = current;
  if (!t->ptrace || !(task_thread_info(t)->flags & (1u << TIF_SYSCALL_TRACE))) return;
  // With this option the tracer sees 0x85 instead of 5 and can tell a system-call stop from a
  // breakpoint.
  bool good = t->ptrace & (PTRACE_O_TRACESYSGOOD << PT_OPT_FLAG_SHIFT);
  ptrace_report_trap(SIGTRAP | (good ? 0x80 : 0));
  if (t->exit_code) {
    send_sig(t->exit_code, t, 1);
    // Cleared so that the next stop does not send the same signal again.
    t->exit_code = 0;
  }
}

}  // namespace

const user_regset_view *task_user_regset_view(task_struct *) { return &mips_view; }

// Clears only the flag; the stored watch values stay.
void mips_ptrace_stop_watch(task_struct *child) { thread_flag_clear(task_thread_info(child), TIF_LOAD_WATCH); }

long mips_ptrace_arch_request(task_struct *child, long request, u32 addr, u32 data) {
  switch (request) {
  // Code and data share one address space, so both requests read the same way.
  case PTRACE_PEEKTEXT:
  case PTRACE_PEEKDATA:
    return ptrace_peek_word(child, addr, data);
  case PTRACE_PEEKUSR: return peek_user(child, addr, data);
  case PTRACE_POKEUSR: return poke_user(child, addr, data);
  case PTRACE_GETREGS: return get_regs(child, data);
  case PTRACE_SETREGS: return set_regs(child, data);
  case PTRACE_GETFPREGS: return get_fpregs(child, data);
  case PTRACE_SETFPREGS: return set_fpregs(child, data);
  case PTRACE_GET_THREAD_AREA:
    return put_user_u32(task_thread_info(child)->tp_value, data) ? -EFAULT : 0;
  case PTRACE_GET_WATCH_REGS: return get_watch_regs(child, addr);
  case PTRACE_SET_WATCH_REGS: return set_watch_regs(child, addr);
  default: return ptrace_generic_request(child, request, addr, data);
  }
}

extern "C" long mips_syscall_trace_enter(trap_frame *frame, long number) {
  // Recorded before the stop, so it is in place while the tracer looks at the task.
  current_thread_info()->syscall = (u32)number;
  syscall_trace_report();
  // The tracer may have changed the number in the frame.
  return (long)frame->regs[2];
}

extern "C" void mips_syscall_trace_leave(trap_frame *) {
  // Interrupts go on first because the stop may sleep until the tracer lets the task go on.
  arch_local_irq_enable();
  syscall_trace_report();
}
