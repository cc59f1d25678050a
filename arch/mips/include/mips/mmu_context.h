// Address-space ids: the TLB tags user entries with an 8-bit ASID, so a
// switch between address spaces needs no flush. The counter's low 8 bits
// are the ASID and its upper 24 bits a generation; when a generation's
// ASIDs run out the whole TLB is flushed and a new generation begins.
// Address spaces still carrying an older generation get a fresh ASID when
// they are next switched to.
#pragma once
#include <veska/types.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/pgtable.h>

constexpr u32 ASID_MASK = 0xff;
constexpr u32 ASID_INC = 1;
constexpr u32 ASID_VERSION_MASK = ~ASID_MASK;
constexpr u32 ASID_FIRST_VERSION = 0x100;

// The architecture's part of an address space: embedded in `mm_struct`.
struct mm_context_t {
  u32 asid;     // the counter value last given to it; 0 = none
  u32 cpumask;  // bit 0 while the address space is live on the processor
  pgd_t *pgd;
  unsigned long vdso;  // where the vDSO image is mapped; 0 for none
};

// The kernel's own address space (kernel threads and start-up).
extern mm_context_t init_mm_context;
// The one live on the processor.
extern mm_context_t *mips_active_context;

// Records the directory the TLB refill reads (generated at boot).
extern "C" void tlbmiss_handler_setup_pgd(unsigned long pgd);

static inline u32 cpu_asid(const mm_context_t *ctx) { return ctx->asid & ASID_MASK; }

// A new ASID from the counter, flushing the TLB when a generation ends.
void get_new_mmu_context(mm_context_t *ctx);
// The address-space switch: a fresh ASID when the context's generation is
// old, then EntryHi and the refill's directory.
void mips_switch_context(mm_context_t *prev, mm_context_t *next);

// Whether the context's ASID is of an old generation (the switch takes a
// new one).
static __always_inline bool mips_context_asid_stale(const mm_context_t *ctx) {
  return (ctx->asid ^ cpu_data.asid_counter) & ASID_VERSION_MASK;
}

// The same for callers that already hold interrupts off (the scheduler's
// switch): inline, without a guard of its own. The refill's directory is
// recorded last: nothing in between makes a mapped access, and the caller
// then keeps nothing across that call.
static __always_inline void mips_switch_context_irqs_off(mm_context_t *prev, mm_context_t *next) {
  if (__builtin_expect(mips_context_asid_stale(next), 0)) get_new_mmu_context(next);
  // The directory is read before the stores below (which do not change
  // it), so that the last of them fills the call's delay slot.
  unsigned long pgd = (unsigned long)(uintptr_t)next->pgd;
  __asm__("" : "+r"(pgd));
  write_c0_entryhi(cpu_asid(next));
  if (prev) prev->cpumask &= ~1u;
  next->cpumask |= 1;
  mips_active_context = next;
  tlbmiss_handler_setup_pgd(pgd);
}
// Drops the context's ASID: at once when it is live, else on its next use.
void drop_mmu_context(mm_context_t *ctx);
