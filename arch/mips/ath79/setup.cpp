// Which of the supported chips this is, from the revision register, and the
// platform's halt and restart routines.
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/of_fdt.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>
#include <mips/idle.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mips_machine.h>
#include <mips/reboot.h>
#include <mips/setup.h>

u32 ath79_soc_type;
u32 ath79_soc_revision;
char ath79_soc_description[64];
u32 ath79_reset_base;
u32 ath79_pll_block;

namespace {

// How a major identifier (revision register & 0xfff0) decodes.
enum class rev_form : u8 {
  by_minor_ar71xx,  // type from id & 3 (three chips), revision (id >> 2) & 3
  by_minor_ar913x,  // type from id & 3 (two chips), revision (id >> 2) & 3
  low2,             // revision id & 3
  low4,             // revision id & 0xf
  version2,         // revision 2, version 2; the description shows id & 0xf
};

struct soc_revision_row {
  u16 major;
  u32 type;  // for the by_minor forms: the type of minor 0
  rev_form form;
  const char *chip;
};

constexpr soc_revision_row soc_revisions[] = {
    {0x00a0, ATH79_SOC_AR7130, rev_form::by_minor_ar71xx, nullptr},
    {0x00b0, ATH79_SOC_AR9130, rev_form::by_minor_ar913x, nullptr},
    {0x00c0, ATH79_SOC_AR7240, rev_form::low2, "7240"},
    {0x0100, ATH79_SOC_AR7241, rev_form::low2, "7241"},
    {0x1100, ATH79_SOC_AR7242, rev_form::low2, "7242"},
    {0x0110, ATH79_SOC_AR9330, rev_form::low2, "9330"},
    {0x1110, ATH79_SOC_AR9331, rev_form::low2, "9331"},
    {0x0120, ATH79_SOC_AR9341, rev_form::low4, "9341"},
    {0x1120, ATH79_SOC_AR9342, rev_form::low4, "9342"},
    {0x2120, ATH79_SOC_AR9344, rev_form::low4, "9344"},
    {0x0140, ATH79_SOC_QCA9533, rev_form::low4, "9533"},
    {0x0160, ATH79_SOC_QCA9533, rev_form::version2, "9533"},
    {0x0130, ATH79_SOC_QCA9556, rev_form::low4, "9556"},
    {0x1130, ATH79_SOC_QCA9558, rev_form::low4, "9558"},
    {0x0150, ATH79_SOC_TP9343, rev_form::low4, "9343"},
    {0x1150, ATH79_SOC_QCA956X, rev_form::low4, "956X"},
};

constexpr bool soc_revisions_unique() {
  for (size_t i = 0; i < ARRAY_SIZE(soc_revisions); i++) {
    if (soc_revisions[i].major & 0xf) return false;
    for (size_t j = i + 1; j < ARRAY_SIZE(soc_revisions); j++)
      if (soc_revisions[i].major == soc_revisions[j].major) return false;
  }
  return true;
}
static_assert(soc_revisions_unique(), "one row per major identifier");

constexpr const char *ar71xx_chips[] = {"7130", "7141", "7161"};
constexpr const char *ar913x_chips[] = {"9130", "9132"};

struct soc_identity {
  u32 type;
  u32 revision;   // what ath79_soc_revision records
  u32 shown_rev;  // what the description shows
  u32 version;
  const char *chip;
};

soc_identity __init soc_decode(u32 id) {
  u32 major = id & 0xfff0;
  for (const soc_revision_row &row : soc_revisions) {
    if (row.major != major) continue;
    soc_identity s = {row.type, 0, 0, 1, row.chip};
    switch (row.form) {
      case rev_form::by_minor_ar71xx:
      case rev_form::by_minor_ar913x: {
        u32 minor = id & 3;
        bool ar71xx = row.form == rev_form::by_minor_ar71xx;
        u32 chips = ar71xx ? ARRAY_SIZE(ar71xx_chips) : ARRAY_SIZE(ar913x_chips);
        if (minor < chips) {
          s.type = row.type + minor;
          s.chip = ar71xx ? ar71xx_chips[minor] : ar913x_chips[minor];
        } else {
          s.type = ATH79_SOC_UNKNOWN;
          s.chip = "????";
        }
        s.revision = (id >> 2) & 3;
        break;
      }
      case rev_form::low2:
        s.revision = id & 3;
        break;
      case rev_form::low4:
        s.revision = id & 0xf;
        break;
      case rev_form::version2:
        s.revision = 2;
        s.version = 2;
        break;
    }
    s.shown_rev = row.form == rev_form::version2 ? (id & 0xf) : s.revision;
    return s;
  }
  panic("ath79: unknown SoC, id:0x%08x", id);
}

}  // namespace

const char *ath79_system_type() { return ath79_soc_description; }

void ath79_machine_halt() {
  // Not the idle routine: that returns at once while a reschedule is
  // pending, and a halted task never reschedules.
  for (;;) __asm__ __volatile__("wait" ::: "memory");
}

void ath79_machine_restart(char *) {
  local_irq_disable();
  (void)ath79_device_reset_set(ATH79_RESET_FULL_CHIP);
  for (;;)
    if (cpu_wait) cpu_wait();
}

void __init ath79_dt_unflatten() { of_unflatten_boot_tree_copy(); }

void __init ath79_soc_setup() {
  mips_io_port_base = KSEG1;

  unsigned long fdt = firmware_env_get_ulong("fdt_start");
  if (fdt)
    mips_dt_scan_blob((void *)(uintptr_t)KSEG0ADDR(fdt));
  else if (boot_dtb_pointer)
    mips_dt_scan_blob((void *)(uintptr_t)KSEG0ADDR(boot_dtb_pointer));

  ath79_reset_base = KSEG1ADDR(AR71XX_RESET_BASE);
  ath79_pll_block = KSEG1ADDR(AR71XX_PLL_BASE);

  u32 id = *(volatile u32 *)(uintptr_t)(ath79_reset_base + AR71XX_RESET_REG_REV_ID);
  soc_identity s = soc_decode(id);
  ath79_soc_type = s.type;
  ath79_soc_revision = s.revision;

  switch (s.type) {
    case ATH79_SOC_QCA9533:
    case ATH79_SOC_QCA9556:
    case ATH79_SOC_QCA9558:
    case ATH79_SOC_QCA956X:
      snprintf(ath79_soc_description, sizeof ath79_soc_description, "Qualcomm Atheros QCA%s ver %u rev %u",
               s.chip, s.version, s.shown_rev);
      break;
    case ATH79_SOC_TP9343:
      snprintf(ath79_soc_description, sizeof ath79_soc_description, "Qualcomm Atheros TP%s rev %u", s.chip,
               s.shown_rev);
      break;
    default:
      snprintf(ath79_soc_description, sizeof ath79_soc_description, "Atheros AR%s rev %u", s.chip,
               s.shown_rev);
      break;
  }
  printk(KERN_INFO "SoC: %s\n", ath79_soc_description);

  ath79_ddr_ctrl_init();

  // A tree that described the memory is believed; the board type cannot
  // tell yet, as the options that choose it are read later.
  if (mips_machtype != MACH_DTB && !boot_memory_map.nr_map) mips_probe_memory_size(0, 0x200000, 0x10000000);

  platform_restart_hook = ath79_machine_restart;
  platform_halt_hook = ath79_machine_halt;
  pm_power_off = ath79_machine_halt;
}
