// The generated TLB handlers, word for word against the sequences as the
// compiler's assembler builds them for this CPU, and at work on real misses;
// address-space ids across a generation change; the flushes; kmap-coherent.
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>

extern "C" {
extern u32 tlbmiss_handler_setup_pgd_code[] __asm__("tlbmiss_handler_setup_pgd");
extern const u32 ref_refill_ehb[], ref_refill_ehb_end[], ref_refill[], ref_refill_end[];
extern const u32 ref_load_ehb[], ref_load_ehb_end[], ref_load[], ref_load_end[];
extern const u32 ref_store_ehb[], ref_store_ehb_end[], ref_store[], ref_store_end[];
extern const u32 ref_modify_ehb[], ref_modify_ehb_end[], ref_modify[], ref_modify_end[];
extern const u32 ref_setup_pgd[], ref_setup_pgd_end[];
}

// The sequences without KScratch registers; `e` says whether the CPU needs
// the execution-hazard barrier before a TLB write.
__asm__(R"(
	.pushsection .rodata.tlb_ref, "a"
	.align	2
	.set	push
	.set	noreorder
	.set	noat

	.macro	REF_REFILL e
	lui	$27, %hi(tlb_refill_pgd)
	mfc0	$26, $8
	lw	$27, %lo(tlb_refill_pgd)($27)
	srl	$26, $26, 22
	sll	$26, $26, 2
	addu	$27, $27, $26
	mfc0	$26, $4
	lw	$27, 0($27)
	srl	$26, $26, 1
	andi	$26, $26, 0xff8
	addu	$27, $27, $26
	lw	$26, 0($27)
	lw	$27, 4($27)
	srl	$26, $26, 6
	mtc0	$26, $2
	srl	$27, $27, 6
	mtc0	$27, $3
	.if	\e
	ehb
	.endif
	tlbwr
	eret
	.endm

	.macro	REF_HEAD
	lui	$26, %hi(tlb_handler_save_area)
	addiu	$26, $26, %lo(tlb_handler_save_area)
	sw	$1, 0($26)
	sw	$2, 4($26)
	lui	$1, %hi(tlb_refill_pgd)
	mfc0	$27, $8
	lw	$1, %lo(tlb_refill_pgd)($1)
	srl	$27, $27, 22
	sll	$27, $27, 2
	addu	$1, $1, $27
	mfc0	$27, $8
	lw	$1, 0($1)
	srl	$27, $27, 10
	andi	$27, $27, 0xffc
	addu	$1, $1, $27
	lw	$27, 0($1)
	tlbp
	.endm

	.macro	REF_TAIL e
	sw	$27, 0($1)
	ori	$1, $1, 4
	xori	$1, $1, 4
	lw	$27, 0($1)
	lw	$1, 4($1)
	srl	$27, $27, 6
	mtc0	$27, $2
	srl	$1, $1, 6
	mtc0	$1, $3
	.if	\e
	ehb
	.endif
	tlbwi
	lw	$1, 0($26)
	lw	$2, 4($26)
	or	$26, $0, $0
	eret
	.endm

	.macro	REF_LOAD e
	REF_HEAD
	andi	$2, $27, 0x21
	xori	$2, $2, 0x21
	bnez	$2, 16f
	ori	$27, $27, 0x84
	REF_TAIL \e
16:	lw	$1, 0($26)
	lw	$2, 4($26)
	or	$26, $0, $0
	j	mips_tlb_page_fault_entry
	nop
	.endm

	.macro	REF_STORE e
	REF_HEAD
	andi	$2, $27, 3
	xori	$2, $2, 3
	bnez	$2, 17f
	nop
	ori	$27, $27, 0x18c
	REF_TAIL \e
17:	lw	$1, 0($26)
	lw	$2, 4($26)
	or	$26, $0, $0
	j	mips_tlb_page_fault_entry_store
	nop
	.endm

	.macro	REF_MODIFY e
	REF_HEAD
	srl	$2, $27, 1
	andi	$2, $2, 1
	beqz	$2, 18f
	ori	$27, $27, 0x18c
	REF_TAIL \e
18:	lw	$1, 0($26)
	lw	$2, 4($26)
	or	$26, $0, $0
	j	mips_tlb_page_fault_entry_store
	nop
	.endm

ref_refill_ehb:
	REF_REFILL 1
ref_refill_ehb_end:
ref_refill:
	REF_REFILL 0
ref_refill_end:
ref_load_ehb:
	REF_LOAD 1
ref_load_ehb_end:
ref_load:
	REF_LOAD 0
ref_load_end:
ref_store_ehb:
	REF_STORE 1
ref_store_ehb_end:
ref_store:
	REF_STORE 0
ref_store_end:
ref_modify_ehb:
	REF_MODIFY 1
ref_modify_ehb_end:
ref_modify:
	REF_MODIFY 0
ref_modify_end:
ref_setup_pgd:
	lui	$6, %hi(tlb_refill_pgd)
	sw	$4, %lo(tlb_refill_pgd)($6)
	jr	$31
	nop
ref_setup_pgd_end:
	.set	pop
	.popsection
)");

namespace {

bool needs_ehb() { return cpu_data.cpu_type != CPU_74K; }

// Compares generated code with a reference; the reference's addiu of the
// save area's low half is absent from the code when that half is zero.
// The words after the code, up to the end of its space, must be zero: no
// earlier content (the space's branch to itself, a longer earlier build)
// may be left behind it.
bool same_code(const u32 *code, const u32 *ref, const u32 *ref_end, bool has_save_area, const char *what,
               const u32 *space_end) {
  bool skip_addiu = has_save_area && !((uintptr_t)tlb_handler_save_area & 0xffff);
  long n = ref_end - ref, j = 0;
  for (long i = 0; i < n; i++) {
    if (skip_addiu && i == 1) continue;
    if (code[j] != ref[i]) {
      printk("# %s word %ld: %08x, the assembler says %08x\n", what, j, code[j], ref[i]);
      return false;
    }
    j++;
  }
  for (; code + j < space_end; j++)
    if (code[j]) {
      printk("# %s word %ld after the code: %08x\n", what, j, code[j]);
      return false;
    }
  return true;
}

u32 probe(u32 entryhi) {
  irq_save_guard g;
  u32 old = read_c0_entryhi();
  write_c0_entryhi(entryhi);
  tlb_probe();
  u32 idx = read_c0_index();
  write_c0_entryhi(old);
  return idx;
}

bool in_tlb(u32 entryhi) { return !(probe(entryhi) & 0x80000000u); }

// A user-range pair entry at a given index, mapping a real frame.
void install(int idx, u32 entryhi, unsigned long pfn) {
  irq_save_guard g;
  u32 old = read_c0_entryhi();
  write_c0_entryhi(entryhi);
  u32 lo = (u32)(pfn << 6) | 0x2 | (3u << 3);  // valid, cacheable, not global
  write_c0_entrylo0(lo);
  write_c0_entrylo1(lo);
  write_c0_index((u32)idx);
  tlb_write_indexed();
  write_c0_entryhi(old);
}

}  // namespace

SELFTEST(tlb, handlers_equal_the_sequences) {
  bool ehb = needs_ehb();
  const u32 *base = (const u32 *)(uintptr_t)exception_base;
  // The refill vector's 64 words hold the handler and zeros.
  EXPECT_TRUE(same_code(base, ehb ? ref_refill_ehb : ref_refill, ehb ? ref_refill_ehb_end : ref_refill_end, false,
                        "refill", base + 64));
  long refill_len = ehb ? ref_refill_ehb_end - ref_refill_ehb : ref_refill_end - ref_refill;
  EXPECT_EQ(refill_len, ehb ? 20l : 19l);
  EXPECT_TRUE(same_code(mips_tlb_load_handler, ehb ? ref_load_ehb : ref_load, ehb ? ref_load_ehb_end : ref_load_end,
                        true, "load", mips_tlb_load_handler_end));
  EXPECT_TRUE(same_code(mips_tlb_store_handler, ehb ? ref_store_ehb : ref_store,
                        ehb ? ref_store_ehb_end : ref_store_end, true, "store", mips_tlb_store_handler_end));
  EXPECT_TRUE(same_code(mips_tlb_modify_handler, ehb ? ref_modify_ehb : ref_modify,
                        ehb ? ref_modify_ehb_end : ref_modify_end, true, "modify", mips_tlb_modify_handler_end));
  EXPECT_TRUE(same_code(tlbmiss_handler_setup_pgd_code, ref_setup_pgd, ref_setup_pgd_end, false, "setup_pgd",
                        tlbmiss_handler_setup_pgd_end));
  EXPECT_EQ(tlb_refill_pgd, (u32)(uintptr_t)kernel_pgd);
  // Installed for codes 1, 2 and 3.
  EXPECT_EQ(exception_handler_table[1], (u32)(uintptr_t)mips_tlb_modify_handler);
  EXPECT_EQ(exception_handler_table[2], (u32)(uintptr_t)mips_tlb_load_handler);
  EXPECT_EQ(exception_handler_table[3], (u32)(uintptr_t)mips_tlb_store_handler);
}

SELFTEST(tlb, handlers_serve_real_misses) {
  u32 *mem = (u32 *)vmalloc(PAGE_SIZE);
  ASSERT_TRUE(mem);
  unsigned long va = (unsigned long)(uintptr_t)mem;
  pte_t *ptep = kernel_pte_lookup(va);
  ASSERT_TRUE(ptep);
  pte_t full = *ptep;
  u32 pair = (u32)va & ~0x1fffu;
  mem[3] = 0xc0ffee;
  // A plain miss: the refill handler loads the pair.
  local_flush_tlb_all();
  EXPECT_FALSE(in_tlb(pair));
  EXPECT_EQ(READ_ONCE(mem[3]), 0xc0ffeeu);
  EXPECT_TRUE(in_tlb(pair));
  // Present but not yet valid: the load handler makes it accessed and valid.
  *ptep = full & ~(_PAGE_VALID | _PAGE_ACCESSED);
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  EXPECT_EQ(READ_ONCE(mem[3]), 0xc0ffeeu);
  EXPECT_EQ(*ptep & (_PAGE_VALID | _PAGE_ACCESSED), _PAGE_VALID | _PAGE_ACCESSED);
  // Writable but clean: the modify handler marks it dirty and modified.
  *ptep = full & ~(_PAGE_DIRTY | _PAGE_MODIFIED);
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  EXPECT_EQ(READ_ONCE(mem[3]), 0xc0ffeeu);
  WRITE_ONCE(mem[4], 0xfeed);
  EXPECT_EQ(*ptep & 0x18cu, 0x18cu);
  // Not valid on a store: the store handler.
  *ptep = full & ~(_PAGE_VALID | _PAGE_DIRTY | _PAGE_MODIFIED | _PAGE_ACCESSED);
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  WRITE_ONCE(mem[5], 0xbeef);
  EXPECT_EQ(*ptep & 0x18cu, 0x18cu);
  EXPECT_EQ(mem[5], 0xbeefu);
  // What the entry forbids goes to the page-fault path: not readable, and
  // not writable.
  u32 v;
  *ptep = full & ~(_PAGE_READ | _PAGE_VALID);
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  EXPECT_EQ(probe_kernel_read(&v, mem, sizeof v), -14l);
  *ptep = (full | _PAGE_VALID) & ~(_PAGE_WRITE | _PAGE_DIRTY);
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  EXPECT_EQ(probe_kernel_write(mem, &v, sizeof v), -14l);
  *ptep = full;
  mips_tlb_flush_kernel_range(va, va + PAGE_SIZE);
  EXPECT_EQ(probe_kernel_read(&v, mem + 4, sizeof v), 0l);
  EXPECT_EQ(v, 0xfeedu);
  vfree(mem);
}

SELFTEST(tlb, asid_generations_roll_over) {
  irq_save_guard g;
  u32 saved_hi = read_c0_entryhi();
  // Near the end of a generation: the last id comes without a flush, the
  // next one flushes and starts a generation with id 0.
  cpu_data.asid_counter = (cpu_data.asid_counter | ASID_MASK) - 1;
  u32 generation = cpu_data.asid_counter & ASID_VERSION_MASK;
  mm_context_t ctx = {.asid = 0, .cpumask = 0, .pgd = kernel_pgd};
  get_new_mmu_context(&ctx);
  EXPECT_EQ(ctx.asid, generation | 0xff);
  int idx = cpu_data.tlb_entries - 1;
  install(idx, 0x10000000u | 0x42, page_to_pfn(virt_to_page(kernel_pgd)));
  EXPECT_TRUE(in_tlb(0x10000000u | 0x42));
  get_new_mmu_context(&ctx);
  EXPECT_EQ(ctx.asid, generation + 0x100);
  EXPECT_FALSE(in_tlb(0x10000000u | 0x42));
  // The counter's wrap starts over at the first generation.
  cpu_data.asid_counter = 0xffffffffu;
  get_new_mmu_context(&ctx);
  EXPECT_EQ(ctx.asid, ASID_FIRST_VERSION);
  EXPECT_EQ(cpu_data.asid_counter, ASID_FIRST_VERSION);
  // A context of an old generation gets a fresh id when switched to.
  mm_context_t old = {.asid = 0x37, .cpumask = 0, .pgd = kernel_pgd};
  mips_switch_context(&init_mm_context, &old);
  EXPECT_EQ(old.asid, ASID_FIRST_VERSION + 1);
  EXPECT_EQ(read_c0_entryhi() & ASID_MASK, 1u);
  EXPECT_EQ(old.cpumask, 1u);
  EXPECT_EQ(init_mm_context.cpumask, 0u);
  mips_switch_context(&old, &init_mm_context);
  EXPECT_EQ(tlb_refill_pgd, (u32)(uintptr_t)kernel_pgd);
  // Dropping a live context renews its id; a resting one forgets it.
  mm_context_t live = {.asid = 0, .cpumask = 1, .pgd = kernel_pgd};
  get_new_mmu_context(&live);
  u32 before = live.asid;
  mips_tlb_flush_mm(&live);
  EXPECT_TRUE(live.asid != before && live.asid != 0);
  live.cpumask = 0;
  mips_tlb_flush_mm(&live);
  EXPECT_EQ(live.asid, 0u);
  write_c0_entryhi(saved_hi);
}

SELFTEST(tlb, flushes_leave_no_stale_entry) {
  irq_save_guard g;
  u32 saved_hi = read_c0_entryhi();
  unsigned long pfn = page_to_pfn(virt_to_page(kernel_pgd));
  mm_context_t ctx = {.asid = 0, .cpumask = 1, .pgd = kernel_pgd};
  get_new_mmu_context(&ctx);
  u32 asid = cpu_asid(&ctx);
  int top = cpu_data.tlb_entries - 1;
  int threshold = cpu_data.tlb_entries / 2;
  // One page.
  install(top, 0x20000000u | asid, pfn);
  install(top - 1, 0x20002000u | asid, pfn);
  mips_tlb_flush_page(&ctx, 0x20001234);
  EXPECT_FALSE(in_tlb(0x20000000u | asid));
  EXPECT_TRUE(in_tlb(0x20002000u | asid));
  // A range of `threshold` pairs goes pair by pair and keeps the id.
  install(top, 0x30000000u | asid, pfn);
  install(top - 2, 0x30000000u + (u32)(threshold - 1) * 0x2000u | asid, pfn);
  install(top - 3, 0x30000000u + (u32)threshold * 0x2000u | asid, pfn);
  mips_tlb_flush_range(&ctx, 0x30000000, 0x30000000 + (unsigned long)threshold * 0x2000);
  EXPECT_EQ(cpu_asid(&ctx), asid);
  EXPECT_FALSE(in_tlb(0x30000000u | asid));
  EXPECT_FALSE(in_tlb(0x30000000u + (u32)(threshold - 1) * 0x2000u | asid));
  EXPECT_TRUE(in_tlb(0x30000000u + (u32)threshold * 0x2000u | asid));
  // One pair more drops the id instead.
  u32 full_asid = ctx.asid;
  mips_tlb_flush_range(&ctx, 0x30000000, 0x30000000 + (unsigned long)(threshold + 1) * 0x2000);
  EXPECT_TRUE(ctx.asid != full_asid);
  // Everything above Wired.
  local_flush_tlb_all();
  EXPECT_FALSE(in_tlb(0x20002000u | asid));
  EXPECT_FALSE(in_tlb(0x30000000u + (u32)threshold * 0x2000u | asid));
  // A context without an id has nothing to flush.
  mm_context_t none = {.asid = 0, .cpumask = 0, .pgd = kernel_pgd};
  mips_tlb_flush_range(&none, 0x30000000, 0x30004000);
  EXPECT_EQ(none.asid, 0u);
  write_c0_entryhi(saved_hi);
  // A kernel range: mapped, touched, then unmapped.
  u32 *mem = (u32 *)vmalloc(2 * PAGE_SIZE);
  ASSERT_TRUE(mem);
  u32 kpair = (u32)(uintptr_t)mem & ~0x1fffu;
  (void)READ_ONCE(mem[0]);
  EXPECT_TRUE(in_tlb(kpair));
  unmap_kernel_range((unsigned long)(uintptr_t)mem, 2 * PAGE_SIZE);
  EXPECT_FALSE(in_tlb(kpair));
  vfree(mem);  // nothing mapped any more: only the pages and the range go
}

SELFTEST(tlb, kmap_coherent_colour_slots) {
  page *p = alloc_page(gfp_kernel | gfp_zero);
  ASSERT_TRUE(p);
  u32 wired = read_c0_wired();
  u32 *slot = (u32 *)mips_kmap_coherent(p, 0x00403000);
  EXPECT_EQ((uintptr_t)slot, 0xfffd3000u);
  EXPECT_EQ(read_c0_wired(), wired + 1);
  slot[7] = 0x600d;
  EXPECT_EQ(((u32 *)page_address(p))[7], 0x600du);
  mips_kunmap_coherent();
  EXPECT_EQ(read_c0_wired(), wired);
  EXPECT_FALSE(in_tlb(0xfffd2000u));
  {
    irq_save_guard g;
    preempt_count_add(HARDIRQ_OFFSET);
    void *irq_slot = mips_kmap_coherent(p, 0x00403000);
    mips_kunmap_coherent();
    preempt_count_sub(HARDIRQ_OFFSET);
    EXPECT_EQ((uintptr_t)irq_slot, 0xfffdb000u);
  }
  __free_page(p);
}

SELFTEST(tlb, temporary_entries_stop_at_wired) {
  irq_save_guard g;
  u32 wired = read_c0_wired();
  // Counting down from the top; past the wired ones it refuses.
  int free_slots = cpu_data.tlb_entries - 2 - (int)wired;
  write_c0_wired((u32)cpu_data.tlb_entries - 1);
  EXPECT_EQ(add_temporary_entry(0, 0, 0x7f000000, 0), -28);
  write_c0_wired(wired);
  (void)free_slots;
}
