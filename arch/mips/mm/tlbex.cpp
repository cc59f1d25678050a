// The TLB exception handlers, written at boot with the micro-assembler for
// the processor found: the refill handler at the exception base, the
// routine that records the page directory, and the load, store and modify
// handlers that set the software bits of an entry and rewrite its pair, or
// pass the access on to the page-fault handler when the entry forbids it.
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/ptrace.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/uasm.h>

extern "C" {
u32 tlb_refill_pgd;
u32 tlb_handler_save_area[2];
}

namespace {

constexpr int K0 = UASM_K0, K1 = UASM_K1, AT = UASM_AT, V0 = UASM_V0, A0 = UASM_A0, A2 = UASM_A2, RA = UASM_RA;
constexpr int LABEL_LEAVE = 2, LABEL_NOPAGE_TLBL = 16, LABEL_NOPAGE_TLBS = 17, LABEL_NOPAGE_TLBM = 18;

u32 refill_scratch[128];  // 512 bytes to build in
u32 refill_final[64];     // 256 bytes: what the refill vector holds
uasm_label labels[128];
uasm_reloc relocs[128];
int run_once;
u32 kscratch_used_mask;
}  // namespace

int mips_kscratch_alloc() {
  u32 avail = cpu_data.kscratch_mask & ~kscratch_used_mask;
  if (!avail) return -1;
  int r = __builtin_ctz(avail);
  kscratch_used_mask |= 1u << r;
  return r;
}

namespace {

int scratch_reg = -1;
int pgd_reg = -1;

struct work_registers {
  int r1, r2, r3;  // pte, ptr, scratch
};

// The label and relocation lists end at their first entry with label 0;
// what lies past it (a longer list of an earlier build) is never read, so
// each build ends its lists instead of clearing both arrays (2.5 KiB).
void end_build_lists(uasm_label *l, uasm_reloc *r) {
  *l = {};
  *r = {};
}

bool m4kc_tlbp_war() { return (cpu_data.processor_id & 0xffff00u) == 0x018000u; }

bool is_octeon() {
  switch (cpu_data.cpu_type) {
    case CPU_CAVIUM_OCTEON:
    case CPU_CAVIUM_OCTEON_PLUS:
    case CPU_CAVIUM_OCTEON2:
    case CPU_CAVIUM_OCTEON3: return true;
    default: return false;
  }
}

// CPUs whose TLB writes need no execution-hazard barrier before them.
bool tlbw_needs_no_ehb() {
  switch (cpu_data.cpu_type) {
    case CPU_74K:
    case CPU_M14KC:
    case CPU_1074K:
    case CPU_PROAPTIV:
    case CPU_P5600:
    case CPU_M5150:
    case CPU_QEMU_GENERIC: return true;
    default: return is_octeon();
  }
}

int c0_kscratch() {
  return cpu_data.cpu_type == CPU_XLR || cpu_data.cpu_type == CPU_XLP ? C0_KSCRATCH_XLR : C0_KSCRATCH;
}

u32 addr_of(const void *p) { return (u32)(uintptr_t)p; }

void build_get_pgde32(u32 **p, int a, int b) {
  if (pgd_reg == -1) {
    uasm_i_lui(p, b, uasm_hi16(addr_of(&tlb_refill_pgd)));
    uasm_i_mfc0(p, a, C0_BADVADDR, 0);
    uasm_i_lw(p, b, uasm_lo16(addr_of(&tlb_refill_pgd)), b);
  } else {
    uasm_i_mfc0(p, b, c0_kscratch(), pgd_reg);
    uasm_i_mfc0(p, a, C0_BADVADDR, 0);
  }
  uasm_i_srl(p, a, a, PGDIR_SHIFT);
  uasm_i_sll(p, a, a, 2);
  uasm_i_addu(p, b, b, a);
}

void build_update_entries(u32 **p, int even, int odd) {
  uasm_i_lw(p, even, 0, odd);
  uasm_i_lw(p, odd, 4, odd);
  uasm_i_srl(p, even, even, PTE_ENTRYLO_SHIFT);
  uasm_i_mtc0(p, even, C0_ENTRYLO0, 0);
  uasm_i_srl(p, odd, odd, PTE_ENTRYLO_SHIFT);
  uasm_i_mtc0(p, odd, C0_ENTRYLO1, 0);
}

void build_tlb_write_entry(u32 **p, bool indexed) {
  if (!tlbw_needs_no_ehb()) uasm_i_ehb(p);
  if (indexed) uasm_i_tlbwi(p);
  else uasm_i_tlbwr(p);
}

void build_restore_work_registers(u32 **p) {
  if (scratch_reg >= 0) {
    uasm_i_mfc0(p, AT, c0_kscratch(), scratch_reg);
    return;
  }
  uasm_i_lw(p, AT, 0, K0);
  uasm_i_lw(p, V0, 4, K0);
  // k0 held the save area's kernel address; a program can read k0.
  uasm_i_or(p, K0, UASM_ZERO, UASM_ZERO);
}

work_registers build_get_work_registers(u32 **p) {
  if (scratch_reg >= 0) {
    uasm_i_mtc0(p, AT, c0_kscratch(), scratch_reg);
    return {K0, K1, AT};
  }
  uasm_load_address(p, K0, addr_of(tlb_handler_save_area));
  uasm_i_sw(p, AT, 0, K0);
  uasm_i_sw(p, V0, 4, K0);
  return {K1, AT, V0};
}

work_registers build_handler_head(u32 **p, uasm_reloc **r) {
  work_registers wr = build_get_work_registers(p);
  int pte = wr.r1, ptr = wr.r2;
  build_get_pgde32(p, pte, ptr);
  uasm_i_mfc0(p, pte, C0_BADVADDR, 0);
  uasm_i_lw(p, ptr, 0, ptr);
  uasm_i_srl(p, pte, pte, PAGE_SHIFT - 2);
  uasm_i_andi(p, pte, pte, (PTRS_PER_PTE - 1) << 2);
  uasm_i_addu(p, ptr, ptr, pte);
  uasm_i_lw(p, pte, 0, ptr);
  if (!m4kc_tlbp_war()) {
    uasm_i_tlbp(p);
    if (cpu_has_option(MIPS_CPU_HTW)) {
      // The walker may have removed the entry meanwhile: then just return.
      uasm_i_ehb(p);
      uasm_i_mfc0(p, wr.r3, C0_INDEX, 0);
      uasm_branch_ltz(p, r, wr.r3, LABEL_LEAVE);
      uasm_i_nop(p);
    }
  }
  return wr;
}

void build_handler_tail(u32 **p, uasm_label **l, int tmp, int ptr) {
  uasm_i_ori(p, ptr, ptr, sizeof(pte_t));
  uasm_i_xori(p, ptr, ptr, sizeof(pte_t));
  build_update_entries(p, tmp, ptr);
  build_tlb_write_entry(p, true);
  uasm_add_label(l, *p, LABEL_LEAVE);
  build_restore_work_registers(p);
  uasm_i_eret(p);
}

// Present and readable, else to the no-page label; the caller's next
// instruction fills the delay slot.
void build_pte_present(u32 **p, uasm_reloc **r, int pte, int ptr, int scratch, int lid) {
  int t = scratch >= 0 ? scratch : pte;
  uasm_i_andi(p, t, pte, _PAGE_PRESENT | _PAGE_READ);
  uasm_i_xori(p, t, t, _PAGE_PRESENT | _PAGE_READ);
  uasm_branch_nez(p, r, t, lid);
  if (pte == t) uasm_i_lw(p, pte, 0, ptr);
}

void build_pte_writable(u32 **p, uasm_reloc **r, int pte, int ptr, int scratch, int lid) {
  int t = scratch >= 0 ? scratch : pte;
  uasm_i_andi(p, t, pte, _PAGE_PRESENT | _PAGE_WRITE);
  uasm_i_xori(p, t, t, _PAGE_PRESENT | _PAGE_WRITE);
  uasm_branch_nez(p, r, t, lid);
  if (pte == t) uasm_i_lw(p, pte, 0, ptr);
  else uasm_i_nop(p);
}

void build_pte_modifiable(u32 **p, uasm_reloc **r, int pte, int ptr, int scratch, int lid) {
  if (is_octeon()) {
    uasm_branch_bit_clear(p, r, pte, 1, lid);
    uasm_i_nop(p);
    return;
  }
  int t = scratch >= 0 ? scratch : pte;
  uasm_i_srl(p, t, pte, 1);
  uasm_i_andi(p, t, t, 1);
  uasm_branch_eqz(p, r, t, lid);
  if (pte == t) uasm_i_lw(p, pte, 0, ptr);
}

void build_make(u32 **p, int pte, int ptr, u32 mode) {
  uasm_i_ori(p, pte, pte, (s32)mode);
  uasm_i_sw(p, pte, 0, ptr);
}

u32 fault_target(void (*entry)()) { return addr_of((const void *)entry) & 0x0fffffff; }

enum class fast_kind { load, store, modify };

void build_fast_handler(fast_kind kind) {
  u32 *start, *end;
  int lid;
  const char *overflow;
  switch (kind) {
    case fast_kind::load:
      start = mips_tlb_load_handler, end = mips_tlb_load_handler_end, lid = LABEL_NOPAGE_TLBL;
      overflow = "TLB load handler fastpath space exceeded";
      break;
    case fast_kind::store:
      start = mips_tlb_store_handler, end = mips_tlb_store_handler_end, lid = LABEL_NOPAGE_TLBS;
      overflow = "TLB store handler fastpath space exceeded";
      break;
    default:
      start = mips_tlb_modify_handler, end = mips_tlb_modify_handler_end, lid = LABEL_NOPAGE_TLBM;
      overflow = "TLB modify handler fastpath space exceeded";
      break;
  }
  // The space is the image's: its first word a branch to itself, the rest
  // zero. The handler overwrites the branch and the words after it, and is
  // built once, so the space needs no clearing first.
  u32 *p = start;
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  work_registers wr = build_handler_head(&p, &r);
  if (kind == fast_kind::load) build_pte_present(&p, &r, wr.r1, wr.r2, wr.r3, lid);
  else if (kind == fast_kind::store) build_pte_writable(&p, &r, wr.r1, wr.r2, wr.r3, lid);
  else build_pte_modifiable(&p, &r, wr.r1, wr.r2, wr.r3, lid);
  if (m4kc_tlbp_war()) uasm_i_tlbp(&p);
  build_make(&p, wr.r1, wr.r2,
             kind == fast_kind::load ? _PAGE_ACCESSED | _PAGE_VALID
                                     : _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY);
  build_handler_tail(&p, &l, wr.r1, wr.r2);
  uasm_add_label(&l, p, lid);
  build_restore_work_registers(&p);
  uasm_i_j(&p, fault_target(kind == fast_kind::load ? mips_tlb_page_fault_entry : mips_tlb_page_fault_entry_store));
  uasm_i_nop(&p);
  if (p >= end) panic("%s", overflow);
  end_build_lists(l, r);
  uasm_fix_branches(relocs, labels);
}

void build_setup_pgd() {
  // Like the fast handlers' spaces, built once over the image's branch.
  u32 *p = (u32 *)(uintptr_t)&tlbmiss_handler_setup_pgd;
  pgd_reg = mips_kscratch_alloc();
  uasm_i_lui(&p, A2, uasm_hi16(addr_of(&tlb_refill_pgd)));
  uasm_i_sw(&p, A0, uasm_lo16(addr_of(&tlb_refill_pgd)), A2);
  uasm_i_jr(&p, RA);
  if (pgd_reg == -1) uasm_i_nop(&p);
  else uasm_i_mtc0(&p, A0, c0_kscratch(), pgd_reg);
  if (p >= tlbmiss_handler_setup_pgd_end) panic("tlbmiss_handler_setup_pgd space exceeded");
  end_build_lists(labels, relocs);
  uasm_fix_branches(relocs, labels);
}

void build_refill_handler() {
  u32 *p = refill_scratch;
  uasm_label *l = labels;
  build_get_pgde32(&p, K0, K1);
  uasm_i_mfc0(&p, K0, C0_CONTEXT, 0);
  uasm_i_lw(&p, K1, 0, K1);
  uasm_i_srl(&p, K0, K0, 1);
  uasm_i_andi(&p, K0, K0, 0xff8);
  uasm_i_addu(&p, K1, K1, K0);
  build_update_entries(&p, K0, K1);
  build_tlb_write_entry(&p, false);
  uasm_add_label(&l, p, LABEL_LEAVE);
  uasm_i_eret(&p);
  if (p - refill_scratch > (long)ARRAY_SIZE(refill_final)) panic("TLB refill handler space exceeded");
  end_build_lists(l, relocs);
  // Only the built words of the scratch area are read; the vector gets the
  // copy and zero words after it, whatever an earlier build left there.
  long n = p - refill_scratch;
  memset(refill_final + n, 0, sizeof refill_final - (size_t)n * sizeof(u32));
  uasm_copy_code(relocs, labels, refill_scratch, p, refill_final);
  uasm_fix_branches(relocs, labels);
  memcpy((void *)(uintptr_t)exception_base, refill_final, sizeof refill_final);
  local_flush_icache_range(exception_base, exception_base + sizeof refill_final);
}

void config_htw_params() {
  u32 pwfield = __read_c0(5, 6);
  pwfield = (pwfield & 0xc0fff03fu) | 0x16000306u;
  __write_c0(5, 6, pwfield);
  pwfield = __read_c0(5, 6);
  if ((pwfield & 0x3f) != 6) {
    printk(KERN_WARNING "Unsupported PTEI field value: 0x%lx. HTW will not be enabled", 6ul);
    cpu_data.option_flags &= ~MIPS_CPU_HTW;
    return;
  }
  u32 pwsize = 0x0a000280u;
  if (__read_c0(5, 1) & (1u << 29)) pwsize += 1;
  __write_c0(5, 7, pwsize);
  write_c0_pwctl(0x80000000u);
  printk(KERN_INFO "Hardware Page Table Walker enabled\n");
}

void flush_tlb_handlers() {
  local_flush_icache_range(addr_of(mips_tlb_load_handler), addr_of(mips_tlb_load_handler_end));
  local_flush_icache_range(addr_of(mips_tlb_store_handler), addr_of(mips_tlb_store_handler_end));
  local_flush_icache_range(addr_of(mips_tlb_modify_handler), addr_of(mips_tlb_modify_handler_end));
  local_flush_icache_range(addr_of((const void *)&tlbmiss_handler_setup_pgd), addr_of(tlbmiss_handler_setup_pgd_end));
}

}  // namespace

void mips_tlb_handlers_build() {
  if (!run_once) {
    scratch_reg = mips_kscratch_alloc();
    build_setup_pgd();
    build_fast_handler(fast_kind::load);
    build_fast_handler(fast_kind::store);
    build_fast_handler(fast_kind::modify);
    flush_tlb_handlers();
    run_once++;
  }
  build_refill_handler();
  if (cpu_has_option(MIPS_CPU_HTW)) config_htw_params();
}
