// What the boot entry leaves behind.
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/bootinfo.h>

namespace {
struct boot_state {
  u32 status, config, gp, sp, stack_top;
};
// Written by selftest_boot_snapshot at the very start of kernel_start; it
// lives in initialised data so the zero-area clearing cannot be mistaken
// for it.
boot_state at_entry = {1, 1, 1, 1, 1};
}  // namespace

void selftest_boot_snapshot() {
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(at_entry.status));
  __asm__ __volatile__("mfc0 %0, $16" : "=r"(at_entry.config));
  __asm__ __volatile__("move %0, $28" : "=r"(at_entry.gp));
  at_entry.sp = (u32)(uintptr_t)__builtin_frame_address(0);
  at_entry.stack_top = kernel_stack_top;
}

// Zero-initialised and never written: the boot test fills the zero area with
// garbage before entry, so any non-zero word here means boot_entry did not
// clear it.
static u32 bss_probe[64];

SELFTEST(boot, zero_area_cleared) {
  u32 seen = 0;
  for (u32 w : bss_probe) seen |= w;
  EXPECT_EQ(seen, 0u);
  EXPECT_TRUE((uintptr_t)__bss_start <= (uintptr_t)bss_probe);
  EXPECT_TRUE((uintptr_t)(bss_probe + 64) <= (uintptr_t)__bss_stop);
}

SELFTEST(boot, loader_words_kept) {
  // The host side compares these with what it passed in a0..a3.
  printk("# boot_loader_args %08x %08x %08x %08x dtb %08x\n", boot_loader_args[0],
         boot_loader_args[1], boot_loader_args[2], boot_loader_args[3], boot_dtb_pointer);
  if (boot_loader_args[0] == 0xfffffffeu) EXPECT_EQ(boot_dtb_pointer, boot_loader_args[1]);
  else EXPECT_EQ(boot_dtb_pointer, 0u);
}

SELFTEST(boot, initial_stack) {
  u32 base = (u32)(uintptr_t)init_thread_union;
  EXPECT_EQ(base & (THREAD_SIZE - 1), 0u);
  EXPECT_EQ(at_entry.stack_top, base + THREAD_SIZE - 32 - 184);
  EXPECT_EQ(at_entry.gp, base);
  // kernel_start's frame sits just below the 16-byte argument area.
  EXPECT_TRUE(at_entry.sp < at_entry.stack_top - 16);
  EXPECT_TRUE(at_entry.sp > base + 1024);
}

SELFTEST(boot, processor_state) {
  EXPECT_EQ(at_entry.config & 7u, 3u);
  EXPECT_TRUE(at_entry.status & 0x10000000u);
  EXPECT_EQ(at_entry.status & 0x1fu, 0u);
}
