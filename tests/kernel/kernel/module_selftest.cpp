// The module loader's parts a program cannot reach: the relocation
// arithmetic on synthetic sections (a table of cases), long-call
// trampolines and their areas, module memory, the registry's reference
// rules and address lookups, and a load of a real test module seen through
// the module notifier.
#include <veska/crypto.h>
#include <veska/elf.h>
#include <veska/err.h>
#include <veska/generic_phy.h>
#include <veska/irqflags.h>
#include <veska/platform_device.h>
#include <veska/umh.h>
#include <veska/errno.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/module.h>
#include <veska/notifier.h>
#include <veska/open.h>
#include <veska/page-flags.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/module.h>
#include <mips/uaccess.h>
#include <mips/mipsregs.h>
#include "../../kernel/module_internal.h"
#include "bench_window.h"

// Two kinds of subject are used here. Hand-made fixtures and module records go straight to the
// loader's internal functions, so a single step can be checked word by word; whole module images
// built into the kernel go through the load and delete system calls. The second kind follows a
// module from its notifier events through its references to its removal. The cases act on the
// running kernel's own state, such as the module list, its address bounds and modprobe_path, so
// what a case changes there it puts back before it ends. The last two cases time a load and
// removal pair and a symbol lookup.
extern "C" const u8 vtest_basic_ko[], vtest_basic_ko_end[];

namespace {

constexpr u32 R_NONE = 0, R_32 = 2, R_26 = 4, R_HI16 = 5, R_LO16 = 6;

// A relocation target of four words, a symbol table of three symbols (the
// null one, S1 and S2) and one REL section of up to four entries.
struct fixture {
  // Only e_shnum is ever filled in; the other header fields stay zero.
  elf32_hdr hdr;
  elf32_shdr sh[5];
  elf32_sym syms[3];
  elf32_rel rel[4];
  // Section names, found by offset: ".text" at 1, ".rel.text" at 7 and ".symtab" at 17. The
  // sh_name values in build() must follow if this string changes.
  char names[32];
  char strtab[16];
};

// Section layout: 1 symbol table, 2 its strings, 3 the target ".text",
// 4 the REL section ".rel.text".
void build(fixture *f, u32 *words, const elf32_rel *rels, unsigned nrel, u32 s1, u32 s2, u16 shndx, u8 bind2) {
  // The fixture is reused from one case to the next, so entries of an earlier, longer relocation
  // list must not survive.
  memset(f, 0, sizeof *f);
  // 26 bytes are the 25 written in the literal plus its closing null.
  memcpy(f->names, "\0.text\0.rel.text\0.symtab\0", 26);
  memcpy(f->strtab, "\0s1\0s2\0", 7);
  f->hdr.e_shnum = 5;
  // The binding sits in the upper four bits of st_info. Both symbols get the same section index,
  // which is what tells a symbol defined in the module from an undefined one.
  f->syms[1] = {1, s1, 0, (u8)(STB_GLOBAL << 4), 0, shndx};
  f->syms[2] = {4, s2, 0, (u8)(bind2 << 4), 0, shndx};
  // sh_addr holds the real memory address of the data, as it would once a loader has placed the
  // sections; sh_offset is left at 0.
  f->sh[1] = {17, SHT_SYMTAB, 0, (u32)(uintptr_t)f->syms, 0, sizeof f->syms, 2, 0, 4, 16};
  f->sh[2] = {0, SHT_STRTAB, 0, (u32)(uintptr_t)f->strtab, 0, sizeof f->strtab, 0, 0, 1, 0};
  f->sh[3] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, (u32)(uintptr_t)words, 0, 16, 0, 0, 4, 0};
  memcpy(f->rel, rels, nrel * sizeof(elf32_rel));
  // The link to section 1 names the symbol table and the info field, 3, names the section to
  // patch. An entry is 8 bytes, so two relocations make a size of 16.
  f->sh[4] = {7, SHT_REL, 0, (u32)(uintptr_t)f->rel, 0, nrel * 8u, 1, 3, 4, 8};
}

// Makes a zeroed module record that is live but not on the module list, so lookups do not find it
// unless a case adds it. The caller frees it with kfree. Returns null when memory runs out.
module *fake_module(const char *name) {
  auto *m = (module *)kzalloc(sizeof(module), GFP_KERNEL);
  if (!m) return nullptr;
  strscpy(m->name, name, sizeof m->name);
  // The lists must be empty but initialised, since the reference and unload functions walk them.
  INIT_LIST_HEAD(&m->source_list);
  INIT_LIST_HEAD(&m->target_list);
  INIT_LIST_HEAD(&m->arch.dbe_list);
  // This is the base reference a loaded module holds on itself. module_refcount() leaves it out,
  // so a fresh record reports 0.
  m->refcnt = 1;
  m->state = MODULE_STATE_LIVE;
  return m;
}

// Packs an entry the ELF way, symbol index above an 8-bit type: R(4, 1, R_LO16) gives offset 4 and
// info 0x106.
constexpr elf32_rel R(u32 offset, u32 sym, u32 type) { return {offset, sym << 8 | type}; }

// One row of the table: the words before, the relocations to apply, and the result and words
// expected after. In rows that fail, out equals in, because a refused section must be left
// unpatched.
struct reloc_case {
  const char *what;
  u32 in[4];
  elf32_rel rels[4];
  unsigned nrel;
  // Final symbol values, as if symbol resolution had already run. A row marks a symbol as
  // unresolved by giving it the value -ENOENT, and bind2 then decides whether that is an error or
  // is skipped.
  u32 s1, s2;
  u8 bind2;
  int result;
  // Worked example for HI16 and LO16: 0x8012fff8 plus the addend 0x10 is 0x80130008, giving halves
  // 0x8013 and 0x0008. For 0x80128000 the low half is sign-extended to -0x8000 by the addiu, so
  // the high half must be 0x8013, not 0x8012. For R_MIPS_26, 0x80123450 shifted right by 2 and cut
  // to 26 bits is 0x48d14, which joins the opcode as 0x0c048d14.
  u32 out[4];
};

// S1 = 0x8012fff8, S2 = 0x80128000 unless a row says otherwise.
constexpr reloc_case reloc_cases[] = {
    {"R_MIPS_32 adds the symbol to the word",
     {0x10, 0, 0, 0}, {R(0, 1, R_32)}, 1, 0x80001000, 0, STB_GLOBAL, 0, {0x80001010, 0, 0, 0}},
    {"R_MIPS_26 to a kernel function in the same region is patched in place",
     {0x0c000000, 0, 0, 0}, {R(0, 1, R_26)}, 1, 0x80123450, 0, STB_GLOBAL, 0, {0x0c048d14, 0, 0, 0}},
    {"HI16 and LO16 with the addend in the addiu",
     {0x3c080000, 0x25080010, 0, 0}, {R(0, 1, R_HI16), R(4, 1, R_LO16)}, 2, 0x8012fff8, 0, STB_GLOBAL, 0,
     {0x3c088013, 0x25080008, 0, 0}},
    {"HI16 carries when the low half is negative",
     {0x3c080000, 0x25080000, 0, 0}, {R(0, 2, R_HI16), R(4, 2, R_LO16)}, 2, 0, 0x80128000, STB_GLOBAL, 0,
     {0x3c088013, 0x25088000, 0, 0}},
    {"two HI16 and one LO16 of one symbol patch both lui and the addiu",
     {0x3c080000, 0x3c090000, 0x25080004, 0},
     {R(0, 1, R_HI16), R(4, 1, R_HI16), R(8, 1, R_LO16)}, 3, 0x8012fff8, 0, STB_GLOBAL, 0,
     {0x3c088013, 0x3c098013, 0x2508fffc, 0}},
    {"an LO16 of another symbol than the pending HI16",
     {0x3c080000, 0x25080000, 0, 0}, {R(0, 1, R_HI16), R(4, 2, R_LO16)}, 2, 0x8012fff8, 0x80128000, STB_GLOBAL,
     -ENOEXEC, {0x3c080000, 0x25080000, 0, 0}},
    {"an HI16 left without its LO16",
     {0x3c080000, 0, 0, 0}, {R(0, 1, R_HI16)}, 1, 0x8012fff8, 0, STB_GLOBAL, -ENOEXEC, {0x3c080000, 0, 0, 0}},
    {"R_MIPS_26 to an address that is not a multiple of 4",
     {0x0c000000, 0, 0, 0}, {R(0, 1, R_26)}, 1, 0x80123451, 0, STB_GLOBAL, -ENOEXEC, {0x0c000000, 0, 0, 0}},
    {"R_MIPS_NONE changes nothing",
     {0x12345678, 0, 0, 0}, {R(0, 1, R_NONE)}, 1, 0x80001000, 0, STB_GLOBAL, 0, {0x12345678, 0, 0, 0}},
    {"an unhandled type patches nothing, not even the entries before it",
     {0x10, 0x20, 0, 0}, {R(0, 1, R_32), R(4, 1, 10)}, 2, 0x80001000, 0, STB_GLOBAL, -ENOEXEC, {0x10, 0x20, 0, 0}},
    {"an unresolved weak symbol is skipped",
     {0x10, 0, 0, 0}, {R(0, 2, R_32)}, 1, 0, (u32)-ENOENT, STB_WEAK, 0, {0x10, 0, 0, 0}},
    {"an unresolved symbol fails with -ENOENT",
     {0x10, 0, 0, 0}, {R(0, 2, R_32)}, 1, 0, (u32)-ENOENT, STB_GLOBAL, -ENOENT, {0x10, 0, 0, 0}},
};

}  // namespace

SELFTEST(module, relocation_arithmetic) {
  auto *f = (fixture *)kmalloc(sizeof(fixture), GFP_KERNEL);
  auto *words = (u32 *)kmalloc(16, GFP_KERNEL);
  module *m = fake_module("vself");
  ASSERT_TRUE(f && words && m);
  for (const reloc_case &c : reloc_cases) {
    // Relocation patches in place and reads its addend from the same words, so they are refilled
    // for every row.
    memcpy(words, c.in, 16);
    build(f, words, c.rels, c.nrel, c.s1, c.s2, 3, c.bind2);
    // The symbol table is section 1 and the relocation section is 4, matching the layout made by
    // build().
    int r = mips_module_relocate_rel(f->sh, f->strtab, 1, 4, m);
    // The list of HI16 entries waiting for their LO16 must be empty afterwards, also on failure;
    // otherwise a leftover would point into this row's words and be patched by a later one.
    bool ok = r == c.result && memcmp(words, c.out, 16) == 0 && !m->arch.r_mips_hi16_list;
    if (!ok)
      printk(KERN_ERR "# %s: result %d, words %08x %08x %08x\n", c.what, r, words[0], words[1], words[2]);
    EXPECT_TRUE(ok);
  }
  kfree(m);
  kfree(words);
  kfree(f);
}

SELFTEST(module, calls_from_the_virtual_area_go_through_a_trampoline) {
  auto *f = (fixture *)kmalloc(sizeof(fixture), GFP_KERNEL);
  // The words come from vmalloc so that the call site lies in a different 256 MB region from its
  // target. A jal keeps the top four address bits of its own location, so from 0xc... it cannot
  // reach 0x80123450 directly.
  auto *words = (u32 *)vmalloc(16);
  module *m = fake_module("vself");
  ASSERT_TRUE(f && words && m);
  EXPECT_TRUE(((uintptr_t)words >> 28) == 0xc);
  const elf32_rel call = R(0, 1, R_26);
  words[0] = 0x0c000000;
  // An undefined symbol: the call leaves the module for the kernel.
  build(f, words, &call, 1, 0x80123450, 0, SHN_UNDEF, STB_GLOBAL);
  f->hdr.e_shnum = 5;
  // Reservation has to come before relocation, which writes trampolines only into areas that
  // already exist.
  EXPECT_EQ(mips_module_reserve_trampolines(&f->hdr, f->sh, f->names, m), 0);
  ASSERT_TRUE(m->arch.phys_plt_tbl && m->arch.virt_plt_tbl);
  EXPECT_EQ(mips_module_relocate_rel(f->sh, f->strtab, 1, 4, m), 0);
  auto *t = (const u32 *)m->arch.virt_plt_tbl;
  // The trampoline loads 0x80123450 into t9 and jumps there: lui with 0x8012, addiu with 0x3450,
  // jr, and a nop in the delay slot. The low half is below 0x8000, so the upper half needs no
  // carry.
  EXPECT_EQ(t[0], 0x3c198012u);
  EXPECT_EQ(t[1], 0x27393450u);
  EXPECT_EQ(t[2], 0x03200008u);
  EXPECT_EQ(t[3], 0u);
  // One trampoline of four words has been used, so the next would start at byte 16.
  EXPECT_EQ(m->arch.virt_plt_offset, 16u);
  // The jal now targets the trampoline, whose address shares the call site's upper four bits.
  EXPECT_EQ(words[0], 0x0c000000u | (((u32)(uintptr_t)t >> 2) & 0x3ffffff));
  // Registration frees the area no trampoline was written into.
  elf32_hdr hdr = {};
  // With a section count of 1 only the null section is seen, so registration finds no bus-error
  // table and just trims the areas.
  hdr.e_shnum = 1;
  EXPECT_EQ(mips_module_register_dbe(&hdr, f->sh, f->names, m), 0);
  EXPECT_TRUE(m->arch.phys_plt_tbl == nullptr);
  EXPECT_TRUE(m->arch.virt_plt_tbl != nullptr);
  mips_module_unregister_dbe(m);
  // Gives back the area still in use and leaves the record without any, which the next part relies
  // on.
  mips_module_release_trampolines(m);

  // Without areas the call cannot be made.
  words[0] = 0x0c000000;
  // The first relocation changed the call word, so both it and the fixture are set up again.
  build(f, words, &call, 1, 0x80123450, 0, SHN_UNDEF, STB_GLOBAL);
  EXPECT_EQ(mips_module_relocate_rel(f->sh, f->strtab, 1, 4, m), -ENOEXEC);
  EXPECT_EQ(words[0], 0x0c000000u);

  // Calls to the module's own sections need no trampoline: no areas.
  build(f, words, &call, 1, 0x80123450, 0, 3, STB_GLOBAL);
  // The symbol's section index decides this, not its value: the value is still 0x80123450, but
  // index 3 makes it the module's own.
  EXPECT_EQ(mips_module_reserve_trampolines(&f->hdr, f->sh, f->names, m), 0);
  EXPECT_TRUE(m->arch.phys_plt_tbl == nullptr && m->arch.virt_plt_tbl == nullptr);
  vfree(words);
  kfree(m);
  kfree(f);
}

SELFTEST(module, memory_blocks) {
  void *p = mips_module_memory_alloc(5000);
  ASSERT_TRUE(p != nullptr);
  // The top three bits being 4 means 0x80000000 to 0x9fffffff, the unmapped cached segment, where
  // code needs no TLB entries.
  EXPECT_EQ((uintptr_t)p >> 29, 4u);
  page *pg = virt_to_page(p);
  // Only the block's first page carries the mark, and freeing clears it again.
  EXPECT_TRUE(page_flag_test(pg, PG_owner_priv_1));
  EXPECT_FALSE(page_flag_test(pg + 1, PG_owner_priv_1));
  mips_module_memory_free(p);
  EXPECT_FALSE(page_flag_test(pg, PG_owner_priv_1));
  EXPECT_TRUE(mips_module_memory_alloc(0) == nullptr);
  // Makes the page allocation fail so that the vmalloc fallback is taken. The switch is global, so
  // it is turned off right after the one call.
  mips_module_fail_pages = true;
  void *v = mips_module_memory_alloc(5000);
  mips_module_fail_pages = false;
  ASSERT_TRUE(v != nullptr);
  EXPECT_TRUE(is_vmalloc_addr(v));
  // The same free function takes both kinds of block.
  mips_module_memory_free(v);
}

SELFTEST(module, reference_counts_and_uses) {
  module *a = fake_module("vself_a"), *b = fake_module("vself_b");
  ASSERT_TRUE(a && b);
  // A null module stands for code built into the kernel, which has nothing to pin, so the get
  // succeeds.
  EXPECT_TRUE(try_module_get(nullptr));
  EXPECT_TRUE(try_module_get(b));
  // The raw count went from 1 to 2; without the base reference that reads as 1.
  EXPECT_EQ(module_refcount(b), 1);
  module_put(b);
  {
    mutex_guard g(&module_mutex);
    EXPECT_EQ(ref_module(a, b), 0);
    // Recording the same use twice must not take a second reference, so b ends with one reference
    // and one list entry.
    EXPECT_EQ(ref_module(a, b), 0);
  }
  EXPECT_EQ(module_refcount(b), 1);
  int uses = 0;
  list_head *pos;
  list_for_each(pos, &b->source_list) uses++;
  EXPECT_EQ(uses, 1);
  // Dropping everything a uses gives back its reference on b and unlinks the entry from b's list.
  module_unload_free(a);
  EXPECT_EQ(module_refcount(b), 0);
  EXPECT_TRUE(list_empty(&b->source_list));
  // A coming module cannot be used yet; a going one fails a get.
  b->state = MODULE_STATE_COMING;
  {
    mutex_guard g(&module_mutex);
    EXPECT_EQ(ref_module(a, b), -EBUSY);
  }
  b->state = MODULE_STATE_GOING;
  EXPECT_FALSE(try_module_get(b));
  // A count of 0 (the removal dropped the base) fails a get; a put at 0
  // warns and leaves 0.
  b->state = MODULE_STATE_LIVE;
  b->refcnt = 0;
  EXPECT_FALSE(try_module_get(b));
  module_put(b);
  EXPECT_EQ(b->refcnt, 0);
  kfree(a);
  kfree(b);
}

SELFTEST(module, address_lookups) {
  module *m = fake_module("vself_addr");
  u8 *core = (u8 *)kmalloc(128, GFP_KERNEL);
  ASSERT_TRUE(m && core);
  m->module_core = core;
  m->core_size = 128;
  // The first 64 of the 128 bytes count as text, so offset 10 is text and offset 100 is data.
  m->core_text_size = 64;
  {
    mutex_guard g(&module_mutex);
    // The lookups depend on these global bounds, and the kmalloc block may lie outside them. They
    // are widened for the test and restored before the mutex is released.
    unsigned long lo = module_addr_min, hi = module_addr_max;
    if ((unsigned long)core < module_addr_min) module_addr_min = (unsigned long)core;
    if ((unsigned long)core + 128 > module_addr_max) module_addr_max = (unsigned long)core + 128;
    list_add_rcu(&m->list, &modules);
    EXPECT_TRUE(__module_address((unsigned long)core + 100) == m);
    EXPECT_TRUE(__module_text_address((unsigned long)core + 10) == m);
    EXPECT_TRUE(__module_text_address((unsigned long)core + 100) == nullptr);
    // The range is half open: offset 128 is one past the last byte and belongs to no module.
    EXPECT_TRUE(__module_address((unsigned long)core + 128) == nullptr);
    EXPECT_TRUE(find_module("vself_addr") == m);
    // An unformed module is on the list but must stay hidden from lookups by address and by name.
    m->state = MODULE_STATE_UNFORMED;
    EXPECT_TRUE(__module_address((unsigned long)core + 10) == nullptr);
    EXPECT_TRUE(find_module("vself_addr") == nullptr);
    list_del_rcu(&m->list);
    module_addr_min = lo;
    module_addr_max = hi;
  }
  kfree(core);
  kfree(m);
}

namespace {

// Collects what the notifier reports. The notifier block is a member so that record_state() can
// get from it back to the whole structure.
struct seen_states {
  notifier_block nb;
  // One slot more than the three states expected, so a surplus event shows up as n being 4.
  unsigned long states[4];
  int n;
  // Address of the init block, noted while the module is coming, since the loader has cleared the
  // pointer by the time the load returns.
  unsigned long init_block;
};

int record_state(notifier_block *nb, unsigned long state, void *data) {
  auto *s = container_of(nb, seen_states, nb);
  auto *mod = (module *)data;
  // Events of other modules are passed over, so they cannot disturb the count.
  if (strcmp(mod->name, "vtest_basic") != 0) return NOTIFY_DONE;
  if (s->n < 4) s->states[s->n++] = state;
  if (state == MODULE_STATE_COMING) s->init_block = (unsigned long)mod->module_init;
  return NOTIFY_DONE;
}

}  // namespace

SELFTEST(module, load_seen_by_the_notifier) {
  seen_states s = {};
  s.nb.notifier_call = record_state;
  // The block lives on this stack, so it must be unregistered before the function returns.
  EXPECT_EQ(register_module_notifier(&s.nb), 0);
  long len = vtest_basic_ko_end - vtest_basic_ko;
  EXPECT_EQ(sys_init_module((u32)(uintptr_t)vtest_basic_ko, (unsigned long)len, "answer=5"), 0);
  module *mod;
  {
    mutex_guard g(&module_mutex);
    mod = find_module("vtest_basic");
  }
  ASSERT_TRUE(mod != nullptr);
  // Once the init function has run, its block is freed and neither its address nor the init
  // function's may resolve to a module any more. The exit function is in the core part and still
  // does.
  EXPECT_TRUE(mod->module_init == nullptr);
  EXPECT_EQ(mod->init_size, 0u);
  EXPECT_TRUE(s.init_block != 0);
  EXPECT_TRUE(__module_address(s.init_block) == nullptr);
  EXPECT_TRUE(__module_text_address((unsigned long)mod->init) == nullptr);
  EXPECT_TRUE(address_in_module_text((unsigned long)mod->exit));
  // __symbol_get takes a reference on the owner, which then blocks removal.
  void *add = __symbol_get("_Z15vtest_basic_addii");
  EXPECT_TRUE(add != nullptr);
  EXPECT_EQ(module_refcount(mod), 1);
  // The refused removal must leave the module live and send no event, which the count of three
  // states below confirms.
  EXPECT_EQ(sys_delete_module("vtest_basic", 0), -EAGAIN);
  EXPECT_EQ(mod->state, MODULE_STATE_LIVE);
  __symbol_put("_Z15vtest_basic_addii");
  EXPECT_EQ(module_refcount(mod), 0);
  EXPECT_EQ(sys_delete_module("vtest_basic", 0), 0);
  // Unregistering waits until after the removal, so that the going state is still recorded.
  EXPECT_EQ(unregister_module_notifier(&s.nb), 0);
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.states[0], (unsigned long)MODULE_STATE_COMING);
  EXPECT_EQ(s.states[1], (unsigned long)MODULE_STATE_LIVE);
  EXPECT_EQ(s.states[2], (unsigned long)MODULE_STATE_GOING);
  EXPECT_TRUE(__symbol_get("_Z15vtest_basic_addii") == nullptr);
}

namespace {
// Takes a readable test module file (mode 4) as the sign that the modules archive is present.
bool have_modprobe() { return sys_access((u32)(uintptr_t)"/lib/modules/vtest_crypto.ko", 4) == 0; }
}  // namespace

SELFTEST(module, crypto_lookup_requests_and_pins_a_module) {
  if (!have_modprobe()) SELFTEST_SKIP("no /sbin/modprobe and test modules without the modules archive");
  // The algorithm is not registered yet, so the lookup has to have the module loaded before it can
  // succeed.
  crypto_tfm *tfm = crypto_alloc_cipher("vtest", 0, 0);
  ASSERT_TRUE(!IS_ERR(tfm));
  module *owner = tfm->alg->owner;
  ASSERT_TRUE(owner != nullptr);
  EXPECT_STREQ(owner->name, "vtest_crypto");
  EXPECT_STREQ(tfm->alg->driver_name, "vtest-generic");
  // The transform holds the algorithm, and so the module.
  EXPECT_EQ(sys_delete_module("vtest_crypto", 0), -EAGAIN);
  EXPECT_EQ(owner->state, MODULE_STATE_LIVE);
  crypto_free_tfm(tfm);
  EXPECT_EQ(sys_delete_module("vtest_crypto", 0), 0);
  // Gone with its module: without module requests the name is not found.
  char saved = modprobe_path[0];
  // Only the first byte is cleared and the rest of the path stays in place, so putting that byte
  // back restores all of it.
  modprobe_path[0] = 0;
  tfm = crypto_alloc_cipher("vtest", 0, 0);
  modprobe_path[0] = saved;
  EXPECT_TRUE(IS_ERR(tfm));
  if (!IS_ERR(tfm)) crypto_free_tfm(tfm);
}

namespace {
int phy_noop(generic_phy *) { return 0; }
}  // namespace

SELFTEST(module, a_held_phy_pins_its_module) {
  module *owner = fake_module("vself_phy");
  platform_device *provider = platform_device_alloc("vself-phy-provider", -1);
  // With an id of -1 the device name gets no number appended, so it equals the consumer name given
  // to phy_create_lookup() below.
  platform_device *consumer = platform_device_alloc("vself-phy-consumer", -1);
  ASSERT_TRUE(owner && provider && consumer);
  ASSERT_TRUE(platform_device_add(provider) == 0 && platform_device_add(consumer) == 0);
  // The owner in the operations is the module that phy_get() pins. The structure is on this stack,
  // so the phy is destroyed before the function ends.
  generic_phy_ops ops = {phy_noop, phy_noop, phy_noop, phy_noop, owner};
  generic_phy *phy = phy_create(&provider->dev, nullptr, &ops);
  ASSERT_TRUE(!IS_ERR(phy));
  EXPECT_EQ(phy_create_lookup(phy, "vself", "vself-phy-consumer"), 0);
  generic_phy *got = phy_get(&consumer->dev, "vself");
  EXPECT_TRUE(got == phy);
  EXPECT_EQ(module_refcount(owner), 1);
  if (!IS_ERR(got)) phy_put(got);
  EXPECT_EQ(module_refcount(owner), 0);
  // A provider whose module is going cannot be taken.
  owner->state = MODULE_STATE_GOING;
  // The failed get must leave no reference behind, so the count is still 0.
  EXPECT_EQ(PTR_ERR(phy_get(&consumer->dev, "vself")), -EPROBE_DEFER);
  EXPECT_EQ(module_refcount(owner), 0);
  // Torn down in reverse: the lookup, then the phy, then the devices, and last the owner they
  // refer to.
  phy_remove_lookup(phy, "vself", "vself-phy-consumer");
  phy_destroy(phy);
  platform_device_unregister(consumer);
  platform_device_unregister(provider);
  kfree(owner);
}

extern "C" const u8 vtest_fixup_ko[], vtest_fixup_ko_end[];

SELFTEST(module, fixup_tables) {
  EXPECT_EQ(sys_init_module((u32)(uintptr_t)vtest_fixup_ko, (unsigned long)(vtest_fixup_ko_end - vtest_fixup_ko), ""),
            0);
  module *mod;
  {
    mutex_guard g(&module_mutex);
    mod = find_module("vtest_fixup");
  }
  ASSERT_TRUE(mod != nullptr);
  // The init block's entry went with the block; the core's stays.
  EXPECT_EQ(mod->num_exentries, 1u);
  // Each __symbol_get takes a reference on the module, so both must be put back before the removal
  // below can succeed.
  auto user_load = (long (*)(u32))__symbol_get("fixup_user_load");
  auto load = (long (*)(u32))__symbol_get("fixup_load");
  ASSERT_TRUE(user_load && load);
  static u32 word = 0x5eed;
  {
    // A user address nothing maps: the page fault resumes through the
    // module's own exception table.
    addr_limit_guard g(USER_ADDR_LIMIT);
    EXPECT_EQ(user_load(0x1000), -EFAULT);
  }
  // An ordinary load returns the word itself, showing that the function does read memory when
  // nothing faults.
  EXPECT_EQ(load((u32)(uintptr_t)&word), 0x5eed);
  // A load from an address no device answers raises a bus error, which
  // resumes through the module's bus-error table. The emulator stops on
  // such an access under -strict, so this part needs a boot that asks.
  if (selftest_boot_option("module_dbe")) EXPECT_EQ(load(0xbc000000u), -EFAULT);
  __symbol_put("fixup_load");
  __symbol_put("fixup_user_load");
  EXPECT_EQ(sys_delete_module("vtest_fixup", 0), 0);
  EXPECT_TRUE(mips_module_search_dbe(0) == nullptr);
}

SELFTEST(module, nomodule_refuses_loads) {
  if (!selftest_boot_option("nomodule")) SELFTEST_SKIP("the boot was not given nomodule");
  EXPECT_EQ(modules_disabled, 1);
  EXPECT_EQ(sys_init_module((u32)(uintptr_t)vtest_basic_ko, (unsigned long)(vtest_basic_ko_end - vtest_basic_ko), ""),
            -EPERM);
  // The module cannot be loaded in this boot, yet the answer is -EPERM rather than a missing
  // module: the switch is checked before the name.
  EXPECT_EQ(sys_delete_module("vtest_basic", 0), -EPERM);
}

// Emulated instructions of a load and a removal of vtest_basic through the
// system calls (the image already in memory), and of one export lookup by
// name in the kernel's table (Count ticks once per two).
SELFTEST(module_bench, load_and_delete) {
  constexpr u32 N = 8;
  unsigned long len = (unsigned long)(vtest_basic_ko_end - vtest_basic_ko);
  u32 start = read_c0_count();
  selftest_bench_begin();
  for (u32 i = 0; i < N; i++) {
    ASSERT_TRUE(sys_init_module((u32)(uintptr_t)vtest_basic_ko, len, "") == 0);
    // The removal is also needed for the next round, since a module of that name must not be
    // present when it is loaded again.
    ASSERT_TRUE(sys_delete_module("vtest_basic", 0) == 0);
  }
  selftest_bench_end();
  // The unsigned difference stays right if Count wraps once between the readings. For example,
  // 4000 ticks over 8 pairs are 8000 instructions, or 1000 per pair.
  u32 per_pair = (read_c0_count() - start) * 2 / N;
  printk("module_load_delete %u instructions\n", per_pair);
  EXPECT_TRUE(per_pair > 0);
}

SELFTEST(module_bench, find_symbol) {
  constexpr u32 N = 1024;
  u32 ticks;
  const kernel_symbol *sym = nullptr;
  {
    // Interrupts are off so that no handler's instructions are counted; the check and the printing
    // wait until they are back on.
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < N; i++) sym = find_symbol("_Z6printkPKcz", nullptr, nullptr, true, false);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  // Holds the result of the last lookup, so the figure is known to be for a symbol that was found,
  // not for a failed search.
  EXPECT_TRUE(sym != nullptr);
  u32 per_lookup = ticks * 2 / N;
  printk("module_find_symbol %u instructions\n", per_lookup);
  EXPECT_TRUE(per_lookup > 0);
}
