// Signal frames of the o32 interface: placing and building the legacy and
// real-time frames on the user stack, the fate of an interrupted system
// call, and sigreturn / rt_sigreturn restoring the interrupted context.
#include <veska/signal.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <mips/vdso.h>

#define NR_restart_syscall 4253
#define USEDMATH_FP 1u
#define USEDMATH_FR1 2u
#define USEDMATH_HYBRID 4u
#define USEDMATH_EXTCONTEXT 8u
#define EXTCONTEXT_END_MAGIC 0x78454e44u
#define EXTCONTEXT_MSA_MAGIC 0x784d5341u

// The saved context as user space sees it; 64-bit slots hold the 32-bit
// register value in their low word.
struct signal_context {
  u32 sc_regmask;
  u32 sc_status;
  u64 sc_pc;
  u64 sc_regs[32];
  u64 sc_fpregs[32];
  u32 sc_acx;
  u32 sc_fpc_csr;
  u32 sc_fpc_eir;
  u32 sc_used_math;
  u32 sc_dsp;
  u32 pad;
  u64 sc_mdhi;
  u64 sc_mdlo;
  u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};
static_assert(sizeof(signal_context) == 592);
static_assert(offsetof(signal_context, sc_pc) == 8);
static_assert(offsetof(signal_context, sc_regs) == 16);
static_assert(offsetof(signal_context, sc_fpregs) == 272);
static_assert(offsetof(signal_context, sc_fpc_csr) == 532);
static_assert(offsetof(signal_context, sc_used_math) == 540);
static_assert(offsetof(signal_context, sc_dsp) == 544);
static_assert(offsetof(signal_context, sc_mdhi) == 552);
static_assert(offsetof(signal_context, sc_mdlo) == 560);
static_assert(offsetof(signal_context, sc_hi1) == 568);

struct signal_frame {
  u32 sf_ass[4];
  u32 sf_pad[2];
  signal_context sf_sc;
  sigset_t sf_mask;
};
static_assert(sizeof(signal_frame) == 632);
static_assert(offsetof(signal_frame, sf_sc) == 24);
static_assert(offsetof(signal_frame, sf_mask) == 616);

struct user_context {
  u32 uc_flags;
  u32 uc_link;
  u32 ss_sp, ss_size, ss_flags;
  u32 pad;  // aligns the context to 8
  signal_context uc_mcontext;
  sigset_t uc_sigmask;
};

struct rt_signal_frame {
  u32 rs_ass[4];
  u32 rs_pad[2];
  siginfo rs_info;
  user_context rs_uc;
};
static_assert(sizeof(rt_signal_frame) == 784);
static_assert(offsetof(rt_signal_frame, rs_info) == 24);
static_assert(offsetof(rt_signal_frame, rs_uc) == 152);
static_assert(offsetof(rt_signal_frame, rs_uc.ss_sp) == 160);
static_assert(offsetof(rt_signal_frame, rs_uc.uc_mcontext) == 176);
static_assert(offsetof(rt_signal_frame, rs_uc.uc_sigmask) == 768);

namespace {

bool has_dsp() { return cpu_data.ase_flags & MIPS_ASE_DSP; }

// The parts of a context the kernel writes and reads: the program counter
// and registers (offsets 8-271), the floating-point registers and control
// word (only with FP state), and the tail from the used-math word on.
constexpr u32 SC_HEAD = offsetof(signal_context, sc_pc);
constexpr u32 SC_TAIL = offsetof(signal_context, sc_used_math);
constexpr u32 SC_TAIL_SIZE = sizeof(signal_context) - SC_TAIL;

// Small fixed copies inside a frame that has passed access_ok, a word at a
// time and inline: the block routine's set-up costs more than these few
// words. One error register serves every access; a fault sets it and the
// copy goes on (the caller gives up on the whole frame). 0 or -EFAULT.
template <u32 I, u32 N>
__always_inline void put_words_from(u32 uaddr, const u32 *w, int &err) {
  if constexpr (I < N) {
    __asm__ __volatile__("1: sw %z1, %2(%3)\n2:\n\t" FIXUP_SECTION "3: li %0, %4\n\tj 2b\n\t" FIXUP_END
                             EX_TABLE(1b, 3b)
                         : "+r"(err)
                         : "Jr"(w[I]), "i"(4 * I), "r"(uaddr), "i"(-EFAULT)
                         : "memory");
    put_words_from<I + 1, N>(uaddr, w, err);
  }
}

template <u32 I, u32 N>
__always_inline void get_words_from(u32 *w, u32 uaddr, int &err) {
  if constexpr (I < N) {
    u32 v;
    __asm__ __volatile__("1: lw %1, %2(%3)\n2:\n\t" FIXUP_SECTION "3: li %0, %4\n\tj 2b\n\t" FIXUP_END
                             EX_TABLE(1b, 3b)
                         : "+r"(err), "=&r"(v)
                         : "i"(4 * I), "r"(uaddr), "i"(-EFAULT)
                         : "memory");
    w[I] = v;
    get_words_from<I + 1, N>(w, uaddr, err);
  }
}

template <u32 N>
__always_inline int put_user_words(u32 uaddr, const void *k) {
  int err = 0;
  put_words_from<0, N>(uaddr, (const u32 *)k, err);
  return err;
}

template <u32 N>
__always_inline int get_user_words(void *k, u32 uaddr) {
  int err = 0;
  get_words_from<0, N>((u32 *)k, uaddr, err);
  return err;
}

static_assert(SC_TAIL % 4 == 0 && SC_TAIL_SIZE % 4 == 0 && sizeof(sigset_t) % 4 == 0);
static_assert(SC_TAIL_SIZE / 4 == 13 && offsetof(signal_context, sc_dsp) == SC_TAIL + 4 &&
              offsetof(signal_context, sc_mdhi) == SC_TAIL + 12 && offsetof(signal_context, sc_hi1) == SC_TAIL + 28);

// The DSP accumulators 1-3 (hi, lo each) and the DSP control word, in the
// order the signal context's tail keeps them.
__always_inline void read_dsp_state(u32 d[7]) {
  __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                       "mfhi %0, $ac1\n\tmflo %1, $ac1\n\t"
                       "mfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                       "mfhi %4, $ac3\n\tmflo %5, $ac3\n\t"
                       "rddsp %6, 0x3f\n\t.set pop"
                       : "=r"(d[0]), "=r"(d[1]), "=r"(d[2]), "=r"(d[3]), "=r"(d[4]), "=r"(d[5]), "=r"(d[6]));
}

// Everything of the context but the program counter and the registers.
void fill_tail(signal_context *sc, const trap_frame *regs) {
  sc->sc_used_math = 0;
  sc->sc_dsp = 0;
  sc->pad = 0;
  sc->sc_mdhi = regs->hi;
  sc->sc_mdlo = regs->lo;
  sc->sc_hi1 = sc->sc_lo1 = sc->sc_hi2 = sc->sc_lo2 = sc->sc_hi3 = sc->sc_lo3 = 0;
  if (has_dsp()) {
    u32 d[7];
    read_dsp_state(d);
    sc->sc_hi1 = d[0], sc->sc_lo1 = d[1], sc->sc_hi2 = d[2], sc->sc_lo2 = d[3], sc->sc_hi3 = d[4], sc->sc_lo3 = d[5];
    sc->sc_dsp = d[6];
  }
  task_struct *t = current;
  if (!(t->task_flags & PF_USED_MATH)) return;
  thread_info *ti = current_thread_info();
  bool fr0 = ti->flags & (1u << TIF_32BIT_FPREGS);
  for (int i = 0; i < 32; i++) sc->sc_fpregs[i] = (!fr0 || !(i & 1)) ? t->thread.fpu.fpr[i] : 0;
  sc->sc_fpc_csr = t->thread.fpu.fcr31;
  sc->sc_used_math = USEDMATH_FP | (fr0 ? 0 : USEDMATH_FR1) |
                     ((ti->flags & (1u << TIF_HYBRID_FPREGS)) ? USEDMATH_HYBRID : 0);
}

// The tail of a context with FP state, through a kernel copy of the
// context: out of line, so the frame builders' common case does not carry
// the copy's room. 0 or -EFAULT.
noinline int save_fp_tail(u32 usc, const trap_frame *regs) {
  signal_context sc;
  fill_tail(&sc, regs);
  const char *k = (const char *)&sc;
  if (put_user_words<SC_TAIL_SIZE / 4>(usc + SC_TAIL, k + SC_TAIL)) return -EFAULT;
  if (sc.sc_used_math) {
    u32 fp = offsetof(signal_context, sc_fpregs);
    if (copy_to_user(usc + fp, k + fp, sizeof sc.sc_fpregs) ||
        put_user_u32(sc.sc_fpc_csr, usc + offsetof(signal_context, sc_fpc_csr)))
      return -EFAULT;
  }
  return 0;
}

// Writes the context to user memory at usc, whose frame passed the address
// limit; the words it does not own keep what user memory held. The
// registers go straight from the trap frame to the user frame. 0 or -EFAULT.
// Inline in the two frame builders.
__always_inline int save_context(u32 usc, const trap_frame *regs) {
  int err = __put_user_u32(0, usc + SC_HEAD) | __put_user_u32(regs->cp0_epc, usc + SC_HEAD + 4);
  err |= mips_signal_put_regs(usc + offsetof(signal_context, sc_regs), regs->regs);
  if (err) return -EFAULT;
  if (!(current->task_flags & PF_USED_MATH)) {
    // No FP state: the tail goes straight from the registers (the words
    // of the layout, from the used-math word on), without a kernel copy.
    u32 d[7] = {0, 0, 0, 0, 0, 0, 0};
    if (has_dsp()) read_dsp_state(d);
    const u32 tail[SC_TAIL_SIZE / 4] = {0, d[6], 0, 0, regs->hi, 0, regs->lo, d[0], d[1], d[2], d[3], d[4], d[5]};
    return put_user_words<SC_TAIL_SIZE / 4>(usc + SC_TAIL, tail) ? -EFAULT : 0;
  }
  return save_fp_tail(usc, regs);
}

// Reads what restoring needs of the context at usc: the registers straight
// into slots 1-31 of `to`, the program counter into its EPC, and of the tail
// the used-math word, the low words of Hi and Lo and, with DSP, the DSP
// words. Every word of the tail left unread shares its page with one that
// is read or with the mask after the context, so a tail that cannot be
// read fails here just as a whole read would.
int read_context(signal_context *sc, trap_frame *to, u32 usc) {
  char *k = (char *)sc;
  if (__get_user_u32(to->cp0_epc, usc + SC_HEAD + 4) ||
      mips_signal_get_regs(to->regs, usc + offsetof(signal_context, sc_regs)) ||
      __get_user_u32(sc->sc_used_math, usc + offsetof(signal_context, sc_used_math)) ||
      __get_user_u32(to->hi, usc + offsetof(signal_context, sc_mdhi) + 4) ||
      __get_user_u32(to->lo, usc + offsetof(signal_context, sc_mdlo) + 4))
    return -EFAULT;
  if (has_dsp() && get_user_words<SC_TAIL_SIZE / 4>(k + SC_TAIL, usc + SC_TAIL)) return -EFAULT;
  if (sc->sc_used_math & USEDMATH_FP) {
    u32 fp = offsetof(signal_context, sc_fpregs);
    if (copy_from_user(k + fp, usc + fp, sizeof sc->sc_fpregs) ||
        get_user_u32(sc->sc_fpc_csr, usc + offsetof(signal_context, sc_fpc_csr)))
      return -EFAULT;
  }
  return 0;
}

// The rest of restoring, once the registers are read: the DSP and FP state
// and the extended context. The frame's Status is changed in `regs` itself.
// 0, a signal to force (SIGFPE, SIGSYS), or a negative error.
int restore_context(const signal_context *sc, trap_frame *regs, u32 sc_uaddr_end) {
  if (has_dsp()) {
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mthi %0, $ac1\n\tmtlo %1, $ac1\n\t"
                         "mthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
                         "mthi %4, $ac3\n\tmtlo %5, $ac3\n\t"
                         "wrdsp %6, 0x3f\n\t.set pop" ::"r"(sc->sc_hi1),
                         "r"(sc->sc_lo1), "r"(sc->sc_hi2), "r"(sc->sc_lo2), "r"(sc->sc_hi3), "r"(sc->sc_lo3),
                         "r"(sc->sc_dsp));
  }
  task_struct *t = current;
  thread_info *ti = current_thread_info();
  int result = 0;
  u32 used = sc->sc_used_math;
  if (!(used & USEDMATH_FP)) {
    t->task_flags &= ~PF_USED_MATH;
    regs->cp0_status &= ~ST0_CU1;
    thread_flag_clear(ti, TIF_USEDFPU);
  } else {
    t->task_flags |= PF_USED_MATH;
    u32 csr = sc->sc_fpc_csr;
    u32 enabled = ((csr >> 7) & 0x1f) | 0x20;  // unimplemented operation always traps
    u32 cause = (csr >> 12) & 0x3f;
    if (cause & enabled) {
      csr &= ~(0x3fu << 12);
      result = SIGFPE;
    }
    bool fr0 = ti->flags & (1u << TIF_32BIT_FPREGS);
    for (int i = 0; i < 32; i += fr0 ? 2 : 1) t->thread.fpu.fpr[i] = sc->sc_fpregs[i];
    t->thread.fpu.fcr31 = csr;
  }
  if (used & USEDMATH_EXTCONTEXT) {
    u32 magic;
    if (get_user_u32(magic, sc_uaddr_end)) return -EFAULT;
    if (magic == EXTCONTEXT_MSA_MAGIC) return SIGSYS;
    if (magic != EXTCONTEXT_END_MAGIC) return -EINVAL;
  }
  return result;
}

u32 trampoline(bool rt) {
  mm_struct *mm = current->mm;
  u32 base = mm ? (u32)mm->context.vdso : 0;
  return base + (u32)(rt ? mips_vdso_o32.off_rt_sigreturn : mips_vdso_o32.off_sigreturn);
}

void set_handler_regs(trap_frame *regs, const signal_delivery *d, u32 frame, u32 a1, u32 a2, u32 ra) {
  regs->regs[4] = (u32)d->sig;
  regs->regs[5] = a1;
  regs->regs[6] = a2;
  regs->regs[29] = frame;
  regs->regs[31] = ra;
  regs->regs[25] = regs->cp0_epc = d->ka.sa_handler;
}

}  // namespace

u32 mips_signal_frame_place(const signal_delivery *d, const trap_frame *regs, u32 size) {
  u32 sp = regs->regs[29] - 32;
  task_struct *t = current;
  if ((d->ka.sa_flags & SA_ONSTACK) && t->sas_ss_size && !signal_on_altstack(sp)) sp = t->sas_ss_sp + t->sas_ss_size;
  return (sp - size) & ~7u;
}

int mips_signal_setup_frame(const signal_delivery *d, trap_frame *regs, const sigset_t *oldmask) {
  u32 frame = mips_signal_frame_place(d, regs, sizeof(signal_frame));
  if (!access_ok(frame, sizeof(signal_frame))) return -EFAULT;
  u32 usc = frame + offsetof(signal_frame, sf_sc);
  if (save_context(usc, regs) || put_user_words<sizeof(sigset_t) / 4>(frame + offsetof(signal_frame, sf_mask), oldmask))
    return -EFAULT;
  set_handler_regs(regs, d, frame, 0, usc, trampoline(false));
  return 0;
}

int mips_signal_setup_rt_frame(const signal_delivery *d, trap_frame *regs, const sigset_t *oldmask) {
  u32 frame = mips_signal_frame_place(d, regs, sizeof(rt_signal_frame));
  if (!access_ok(frame, sizeof(rt_signal_frame))) return -EFAULT;
  if (siginfo_copy_to_user(frame + offsetof(rt_signal_frame, rs_info), &d->info)) return -EFAULT;
  u32 uc = frame + offsetof(rt_signal_frame, rs_uc);
  u32 zero[2] = {0, 0};
  if (copy_to_user(uc, zero, sizeof zero) || signal_save_altstack(uc + 8, regs->regs[29])) return -EFAULT;
  u32 usc = frame + offsetof(rt_signal_frame, rs_uc.uc_mcontext);
  if (save_context(usc, regs) ||
      put_user_words<sizeof(sigset_t) / 4>(frame + offsetof(rt_signal_frame, rs_uc.uc_sigmask), oldmask))
    return -EFAULT;
  set_handler_regs(regs, d, frame, frame + offsetof(rt_signal_frame, rs_info), uc, trampoline(true));
  return 0;
}

// Settles an interrupted system call; `handler` says whether one runs.
static void syscall_restart(trap_frame *regs, const signal_delivery *d, bool handler) {
  if (!regs->regs[0]) return;
  u32 err = regs->regs[2];
  auto restart = [regs] {
    regs->regs[2] = regs->regs[0];
    regs->regs[7] = regs->regs[26];
    regs->cp0_epc -= 4;
  };
  if (handler) {
    switch (err) {
      case ERESTARTNOHAND:
      case ERESTART_RESTARTBLOCK:
        regs->regs[2] = EINTR;
        break;
      case ERESTARTSYS:
        if (!(d->ka.sa_flags & SA_RESTART)) {
          regs->regs[2] = EINTR;
          break;
        }
        restart();
        break;
      case ERESTARTNOINTR:
        restart();
        break;
    }
  } else {
    switch (err) {
      case ERESTARTNOHAND:
      case ERESTARTSYS:
      case ERESTARTNOINTR:
        restart();
        break;
      case ERESTART_RESTARTBLOCK:
        regs->regs[2] = NR_restart_syscall;
        regs->regs[7] = regs->regs[26];
        regs->cp0_epc -= 4;
        break;
    }
  }
  regs->regs[0] = 0;
}

void mips_signal_handle(trap_frame *regs) {
  signal_delivery d;
  bool handler = signal_get_next(&d);
  syscall_restart(regs, &d, handler);
  thread_info *ti = current_thread_info();
  task_struct *t = current;
  if (!handler) {
    if (ti->flags & (1u << TIF_RESTORE_SIGMASK)) {
      thread_flag_clear(ti, TIF_RESTORE_SIGMASK);
      signal_set_current_blocked(&t->saved_sigmask);
    }
    return;
  }
  // The mask to save is read by the frame builder, before anything
  // changes it: no copy is taken.
  const sigset_t *old = (ti->flags & (1u << TIF_RESTORE_SIGMASK)) ? &t->saved_sigmask : &t->blocked;
  int r = (d.ka.sa_flags & SA_SIGINFO) ? mips_signal_setup_rt_frame(&d, regs, old)
                                       : mips_signal_setup_frame(&d, regs, old);
  signal_setup_finish(r != 0, &d, false);
}

// sigreturn reads the context into `shadow`, a trap frame below the real
// one, so a context that cannot be read leaves the real frame as it was.
// 1: the shadow holds the restored registers (the exit restores them from
// there, or copies them into the frame when it has work to do); 0: the
// call failed and the frame is unchanged. This is the whole restore, which
// a context with FP state or an extended context takes.
static noinline int sigreturn_full(trap_frame *shadow, trap_frame *regs, u32 sc_uaddr, u32 mask_uaddr, u32 size, u32 frame,
                            bool rt) {
  signal_context sc;
  sigset_t mask;
  // The mask and the context lie inside the frame checked here.
  if (!access_ok(frame, size) || get_user_words<sizeof(sigset_t) / 4>(&mask, mask_uaddr) ||
      read_context(&sc, shadow, sc_uaddr)) {
    force_sig(SIGSEGV, current);
    return 0;
  }
  signal_set_current_blocked(&mask);
  current->restart_block.fn = do_no_restart_syscall;
  shadow->regs[0] = 0;
  regs->regs[0] = 0;
  int r = restore_context(&sc, regs, mask_uaddr + sizeof mask);
  if (rt && !r && signal_restore_altstack(frame + offsetof(rt_signal_frame, rs_uc.ss_sp), shadow->regs[29])) r = -EFAULT;
  if (r < 0)
    force_sig(SIGSEGV, current);
  else if (r > 0)
    force_sig(r, current);
  return 1;
}

namespace {

// One word of user memory at uaddr + OFF, inside a frame that passed the
// address limit; a fault sets err (the word is then not used).
template <u32 OFF>
__always_inline u32 get_word_at(u32 uaddr, int &err) {
  u32 v;
  __asm__ __volatile__("1: lw %1, %2(%3)\n2:\n\t" FIXUP_SECTION "3: li %0, %4\n\tj 2b\n\t" FIXUP_END EX_TABLE(1b, 3b)
                       : "+r"(err), "=&r"(v)
                       : "i"(OFF), "r"(uaddr), "i"(-EFAULT)
                       : "memory");
  return v;
}

// The common sigreturn: a context without FP state or extended context.
// Everything is read first, the words of the mask and of the tail straight
// into registers, so a context that cannot be read changes nothing; then
// the DSP state, the mask and the rest are set as the whole restore sets
// them. Any other context goes to the whole restore, which reads it again
// (only the shadow has been written so far).
__always_inline int sigreturn_fast(trap_frame *shadow, trap_frame *regs, u32 usc, u32 mask_uaddr, u32 size, u32 frame,
                                   bool rt) {
  if (!access_ok(frame, size) || mips_signal_get_regs(shadow->regs, usc + offsetof(signal_context, sc_regs))) {
    force_sig(SIGSEGV, current);
    return 0;
  }
  int err = 0;
  shadow->cp0_epc = get_word_at<SC_HEAD + 4>(usc, err);
  const u32 m0 = get_word_at<0>(mask_uaddr, err), m1 = get_word_at<4>(mask_uaddr, err),
            m2 = get_word_at<8>(mask_uaddr, err), m3 = get_word_at<12>(mask_uaddr, err);
  // The tail: the used-math word, the low words of Hi and Lo and, with
  // DSP, the control word and the three accumulators. Every word left
  // unread lies between two that are read, so on a page with one of them.
  const u32 tail = usc + SC_TAIL;
  static_assert(offsetof(signal_context, sc_mdhi) - SC_TAIL + 4 == 16 &&
                offsetof(signal_context, sc_mdlo) - SC_TAIL + 4 == 24 &&
                offsetof(signal_context, sc_dsp) - SC_TAIL == 4 && offsetof(signal_context, sc_lo3) - SC_TAIL == 48);
  const u32 used = get_word_at<0>(tail, err);
  shadow->hi = get_word_at<16>(tail, err);
  shadow->lo = get_word_at<24>(tail, err);
  if (err) {
    force_sig(SIGSEGV, current);
    return 0;
  }
  if (unlikely(used & (USEDMATH_FP | USEDMATH_EXTCONTEXT)))
    return sigreturn_full(shadow, regs, usc, mask_uaddr, size, frame, rt);
  if (has_dsp()) {
    const u32 dsp = get_word_at<4>(tail, err), hi1 = get_word_at<28>(tail, err), lo1 = get_word_at<32>(tail, err),
              hi2 = get_word_at<36>(tail, err), lo2 = get_word_at<40>(tail, err), hi3 = get_word_at<44>(tail, err),
              lo3 = get_word_at<48>(tail, err);
    if (err) {
      force_sig(SIGSEGV, current);
      return 0;
    }
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mthi %0, $ac1\n\tmtlo %1, $ac1\n\t"
                         "mthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
                         "mthi %4, $ac3\n\tmtlo %5, $ac3\n\t"
                         "wrdsp %6, 0x3f\n\t.set pop" ::"r"(hi1),
                         "r"(lo1), "r"(hi2), "r"(lo2), "r"(hi3), "r"(lo3), "r"(dsp));
  }
  signal_set_current_blocked_words(m0, m1, m2, m3);
  task_struct *t = current;
  t->restart_block.fn = do_no_restart_syscall;
  shadow->regs[0] = 0;
  regs->regs[0] = 0;
  // No FP state: as the whole restore leaves it.
  t->task_flags &= ~PF_USED_MATH;
  regs->cp0_status &= ~ST0_CU1;
  thread_info *ti = current_thread_info();
  if (ti->flags & (1u << TIF_USEDFPU)) thread_flag_clear(ti, TIF_USEDFPU);
  if (rt && signal_restore_altstack(frame + offsetof(rt_signal_frame, rs_uc.ss_sp), shadow->regs[29]))
    force_sig(SIGSEGV, t);
  return 1;
}

}  // namespace

extern "C" int mips_sys_sigreturn(trap_frame *shadow, trap_frame *regs) {
  u32 frame = regs->regs[29];
  return sigreturn_fast(shadow, regs, frame + offsetof(signal_frame, sf_sc), frame + offsetof(signal_frame, sf_mask),
                        sizeof(signal_frame), frame, false);
}

extern "C" int mips_sys_rt_sigreturn(trap_frame *shadow, trap_frame *regs) {
  u32 frame = regs->regs[29];
  return sigreturn_fast(shadow, regs, frame + offsetof(rt_signal_frame, rs_uc.uc_mcontext),
                        frame + offsetof(rt_signal_frame, rs_uc.uc_sigmask), sizeof(rt_signal_frame), frame, true);
}

// The exit of a sigreturn with work to do: the restored registers go into
// the real frame, where the work and the full restore find them.
extern "C" void mips_sigreturn_commit(const trap_frame *shadow, trap_frame *regs) {
#pragma clang loop unroll(full)
  for (int i = 0; i < 32; i++) regs->regs[i] = shadow->regs[i];
  regs->hi = shadow->hi;
  regs->lo = shadow->lo;
  regs->cp0_epc = shadow->cp0_epc;
}

// The o32 sigaction: one mask word in the user record.
extern "C" long sys_sigaction(int sig, u32 act, u32 oact) {
  k_sigaction n, o;
  if (act) {
    if (!access_ok(act, 24)) return -EFAULT;
    u32 w[3];
    if (copy_from_user(w, act, sizeof w)) return -EFAULT;
    n.sa_flags = w[0];
    n.sa_handler = w[1];
    sigemptyset(&n.sa_mask);
    n.sa_mask.sig[0] = w[2];
  }
  int r = signal_do_sigaction(sig, act ? &n : nullptr, oact ? &o : nullptr);
  if (!r && oact) {
    u32 w[6] = {o.sa_flags, o.sa_handler, o.sa_mask.sig[0], 0, 0, 0};
    if (copy_to_user(oact, w, sizeof w)) return -EFAULT;
  }
  return r;
}

extern "C" long sys_sigsuspend(u32 uset) { return sys_rt_sigsuspend(uset, sizeof(sigset_t)); }
