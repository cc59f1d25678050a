// clear_page and copy_page, generated at boot into their space in the
// kernel text: unrolled over 32 bytes a round, with prefetches running
// ahead by a bias so that the last bias-sized piece of the page is done by a
// loop without them and nothing is prefetched beyond the page.
#include <veska/bug.h>
#include <veska/kernel.h>
#include <veska/string.h>
#include <mips/cpu-info.h>
#include <mips/page.h>
#include <mips/uasm.h>

namespace {

// Writes the machine code of the two page routines through a moving buffer pointer. Each builder
// does its work once: it sets the shared parameters, emits lead-in prefetches, loops and return,
// and resolves the branches last, when the labels are known. The generated code has the
// destination in A0, the source in A1 and in A2 the value of A0 that ends the current loop. The
// builders share their tables and parameters, so they must not overlap.
constexpr int A0 = UASM_A0, A1 = UASM_A1, A2 = UASM_A2, T0 = UASM_T0, T1 = UASM_T1, T2 = UASM_T2, T3 = UASM_T3,
              T9 = UASM_T9, RA = UASM_RA;
// Labels count from 1 because copy_group takes 0 to mean that no branch is wanted.
constexpr int LABEL_CLEAR_NOPREF = 1, LABEL_CLEAR_PREF = 2, LABEL_COPY_NOPREF = 3, LABEL_COPY_PREF_BOTH = 4,
              LABEL_COPY_PREF_STORE = 5;
constexpr int CREATE_DIRTY_EXCL_D = 0x0d, CREATE_DIRTY_EXCL_SD = 0x0f;

int clear_word_size, copy_word_size, cache_line_size, pref_bias_clear_store, pref_bias_copy_load,
    pref_bias_copy_store, pref_src_mode, pref_dst_mode, half_clear_loop_size, half_copy_loop_size;

uasm_label labels[5];
uasm_reloc relocs[5];
bool clear_built, copy_built;

bool cpu_is_r6() { return cpu_data.isa_flags & MIPS_CPU_ISA_R6; }

void set_prefetch_parameters() {
  clear_word_size = copy_word_size = 4;
  cache_line_size = 32;
  pref_bias_clear_store = 128;
  pref_bias_copy_load = 256;
  pref_bias_copy_store = 128;
  pref_src_mode = 4;  // load streamed
  // Prepare for store may supply a line without reading memory, so its old contents can be lost;
  // it may only name lines that are then overwritten in full. Release 6 lacks that hint.
  pref_dst_mode = cpu_is_r6() ? 5 : 30;  // store streamed, or prepare for store
  half_clear_loop_size = 16;
  half_copy_loop_size = 16;
}

void pg_addiu(u32 **buf, int reg1, int reg2, int off) {
  if (off > 0x7fff) {
    uasm_i_lui(buf, T9, uasm_hi16((u32)off));
    uasm_i_addiu(buf, T9, T9, uasm_lo16((u32)off));
    uasm_i_addu(buf, reg1, reg2, T9);
  } else {
    uasm_i_addiu(buf, reg1, reg2, off);
  }
}

// The release-6 prefetch has only a 9-bit offset.
void pref(u32 **buf, int hint, int off, int base) {
  // Leaving a prefetch out costs speed, not correctness. With the load bias of 256, release 6
  // keeps the lead-in offsets 0 to 224 but not the loop's own at 256.
  if (cpu_is_r6() && (off < -0x100 || off > 0xff)) return;
  uasm_i_pref(buf, hint, off, base);
}

void cdex(u32 **buf, int off) {
  if (cpu_has_option(MIPS_CPU_CACHE_CDEX_S)) uasm_i_cache(buf, CREATE_DIRTY_EXCL_SD, off, A0);
  else if (cpu_has_option(MIPS_CPU_CACHE_CDEX_P)) uasm_i_cache(buf, CREATE_DIRTY_EXCL_D, off, A0);
}

void end_pointer(u32 **buf, int bias) {
  int off = (int)PAGE_SIZE - bias;
  // A0 is page-aligned, so an offset below the page size can be ORed in, and that immediate is not
  // sign-extended. A bias of 0 makes the offset a whole page, which may meet a bit already set in
  // A0, hence the add.
  if (off > 0xffff || !bias) pg_addiu(buf, A2, A0, off);
  else uasm_i_ori(buf, A2, A0, off);
}

void clear_pref(u32 **buf, int off) {
  if (off & (cache_line_size - 1)) return;
  if (pref_bias_clear_store) pref(buf, pref_dst_mode, pref_bias_clear_store + off, A0);
  else if (cache_line_size == half_clear_loop_size << 1) cdex(buf, off);
}

void clear_store(u32 **buf, int off) { uasm_i_sw(buf, 0, off, A0); }

void copy_load_pref(u32 **buf, int off) {
  if (off & (cache_line_size - 1)) return;
  if (pref_bias_copy_load) pref(buf, pref_src_mode, pref_bias_copy_load + off, A1);
}

void copy_store_pref(u32 **buf, int off) {
  if (off & (cache_line_size - 1)) return;
  if (pref_bias_copy_store) pref(buf, pref_dst_mode, pref_bias_copy_store + off, A0);
  else if (cache_line_size == half_copy_loop_size << 1) cdex(buf, off);
}

void copy_load(u32 **buf, int reg, int off) { uasm_i_lw(buf, reg, off, A1); }
void copy_store(u32 **buf, int reg, int off) { uasm_i_sw(buf, reg, off, A0); }

// One 16-byte group of a copy loop; the last store of the last group sits
// in the delay slot of the loop branch when `label` is given.
void copy_group(u32 **buf, uasm_reloc **r, int off, bool load_pref, bool store_pref, int label) {
  const int regs[4] = {T0, T1, T2, T3};
  for (int i = 0; i < 4; i++) {
    if (load_pref) copy_load_pref(buf, off + i * copy_word_size);
    copy_load(buf, regs[i], off + i * copy_word_size);
  }
  for (int i = 0; i < 4; i++) {
    if (store_pref) copy_store_pref(buf, off + i * copy_word_size);
    if (i == 3 && label) uasm_branch_ne(buf, r, A2, A0, label);
    copy_store(buf, regs[i], off + i * copy_word_size);
  }
}

void copy_loop(u32 **buf, uasm_label **l, uasm_reloc **r, int label, bool load_pref, bool store_pref) {
  uasm_add_label(l, *buf, label);
  int off = 0;
  do {
    copy_group(buf, r, off, load_pref, store_pref, 0);
    off += 4 * copy_word_size;
  } while (off < half_copy_loop_size);
  // The pointers move in mid-round and the second half uses offsets -16 to -4, so the closing
  // branch compares an A0 already advanced while its delay slot still stores into the current
  // round.
  pg_addiu(buf, A1, A1, 2 * off);
  pg_addiu(buf, A0, A0, 2 * off);
  off = -off;
  do {
    copy_group(buf, r, off, load_pref, store_pref, off == -(4 * copy_word_size) ? label : 0);
    off += 4 * copy_word_size;
  } while (off < 0);
}

}  // namespace

void mips_build_clear_page() {
  if (clear_built) return;
  clear_built = true;
  u32 *buf = (u32 *)(uintptr_t)&clear_page;
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  set_prefetch_parameters();
  BUG_ON(pref_bias_clear_store % (2 * clear_word_size) || pref_bias_clear_store > (int)PAGE_SIZE);

  end_pointer(&buf, pref_bias_clear_store);
  // Covers the lines that the loop's prefetches start too far ahead to reach: with a bias of 128,
  // offsets -128 to -32 become A0 + 0 to A0 + 96, and the first round goes on at 128.
  int off = cache_line_size ? min(8, pref_bias_clear_store / cache_line_size) * cache_line_size : 0;
  for (; off; off -= cache_line_size) clear_pref(&buf, -off);

  uasm_add_label(&l, buf, LABEL_CLEAR_PREF);
  do {
    clear_pref(&buf, off);
    clear_store(&buf, off);
    off += clear_word_size;
  } while (off < half_clear_loop_size);
  pg_addiu(&buf, A0, A0, 2 * off);
  off = -off;
  do {
    clear_pref(&buf, off);
    if (off == -clear_word_size) uasm_branch_ne(&buf, &r, A0, A2, LABEL_CLEAR_PREF);
    clear_store(&buf, off);
    off += clear_word_size;
  } while (off < 0);

  if (pref_bias_clear_store) {
    // A0 is now 128 bytes short of the page end, so A2 becomes the end itself. The last round
    // before this began at 3936 and prefetched 3936 + 128 = 4064, the last line of a 4 KiB page.
    pg_addiu(&buf, A2, A0, pref_bias_clear_store);
    uasm_add_label(&l, buf, LABEL_CLEAR_NOPREF);
    off = 0;
    do {
      clear_store(&buf, off);
      off += clear_word_size;
    } while (off < half_clear_loop_size);
    pg_addiu(&buf, A0, A0, 2 * off);
    off = -off;
    do {
      if (off == -clear_word_size) uasm_branch_ne(&buf, &r, A0, A2, LABEL_CLEAR_NOPREF);
      clear_store(&buf, off);
      off += clear_word_size;
    } while (off < 0);
  }
  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  BUG_ON(buf > __clear_page_end);
  uasm_fix_branches(relocs, labels);
}

void mips_build_copy_page() {
  if (copy_built) return;
  copy_built = true;
  u32 *buf = (u32 *)(uintptr_t)&copy_page;
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  set_prefetch_parameters();
  // The loops end only when A0 equals A2, so each piece must be a whole number of 32-byte rounds.
  // The load bias may not be the smaller one, as the middle loop covers the difference.
  BUG_ON(pref_bias_copy_load % (8 * copy_word_size) || pref_bias_copy_store % (8 * copy_word_size) ||
         pref_bias_copy_load > (int)PAGE_SIZE || pref_bias_copy_load < pref_bias_copy_store);

  end_pointer(&buf, pref_bias_copy_load);
  int off = cache_line_size ? min(8, pref_bias_copy_load / cache_line_size) * cache_line_size : 0;
  for (; off; off -= cache_line_size) copy_load_pref(&buf, -off);
  off = cache_line_size ? min(8, pref_bias_copy_store / cache_line_size) * cache_line_size : 0;
  for (; off; off -= cache_line_size) copy_store_pref(&buf, -off);

  copy_loop(&buf, &l, &r, LABEL_COPY_PREF_BOTH, true, true);
  // Biases of 256 and 128 split a 4 KiB page into 3840 bytes with both prefetches, 128 with store
  // prefetches alone and 128 with none.
  if (pref_bias_copy_load - pref_bias_copy_store) {
    pg_addiu(&buf, A2, A0, pref_bias_copy_load - pref_bias_copy_store);
    copy_loop(&buf, &l, &r, LABEL_COPY_PREF_STORE, false, true);
  }
  if (pref_bias_copy_store) {
    pg_addiu(&buf, A2, A0, pref_bias_copy_store);
    copy_loop(&buf, &l, &r, LABEL_COPY_NOPREF, false, false);
  }
  uasm_i_jr(&buf, RA);
  uasm_i_nop(&buf);
  BUG_ON(buf > __copy_page_end);
  uasm_fix_branches(relocs, labels);
}
