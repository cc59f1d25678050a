// What the boot entry leaves behind.
#include <veska/printk.h>
#include <veska/selftest.h>
#include <asm/bootinfo.h>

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
  EXPECT_EQ(kernel_stack_top, base + THREAD_SIZE - 32 - 184);
  u32 gp;
  __asm__("move %0, $28" : "=r"(gp));
  EXPECT_EQ(gp, base);
}

SELFTEST(boot, processor_state) {
  u32 status, config;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(status));
  __asm__ __volatile__("mfc0 %0, $16" : "=r"(config));
  EXPECT_EQ(config & 7u, 3u);
  EXPECT_TRUE(status & 0x10000000u);
  EXPECT_EQ(status & 0x1fu, 0u);
}
