// The boot-option table, the two passes of start-up over the command line,
// and the options of the start-up code itself.
//
// Early pass: every early row whose name equals a word's name gets the
// word's value; nothing is reported as not understood. Main pass: parameters
// first, then the rows matched by prefix; what is left becomes an argument
// (bare words) or an environment variable (name=value) of the first program.
#include <veska/of_fdt.h>
#include <veska/capability.h>
#include <veska/clk.h>
#include <veska/clockchips.h>
#include <veska/clocksource.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/ioport.h>
#include <veska/bootmem.h>
#include <veska/kernel.h>
#include <veska/memblock.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/slab.h>
#include <veska/cmdline.h>
#include <veska/elevator.h>
#include <veska/console.h>
#include <veska/dcache.h>
#include <veska/earlycon.h>
#include <veska/pci.h>
#include <veska/mount.h>
#include <veska/mtd.h>
#include <veska/moduleparam.h>
#include <veska/genhd.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/idle.h>
#include <mips/mips_machine.h>
#include <mips/mach-ath79/dev-eth.h>
#include <veska/reboot.h>
#include <veska/timex.h>
#include <mips/setup.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <veska/signal.h>
#include <veska/netdevice.h>
#include <veska/tcp_listen.h>
#include <veska/tcp_metrics.h>
#include <veska/udp.h>
#include <veska/sysrq.h>

char boot_cmdline[COMMAND_LINE_SIZE] __initdata;

const char *init_argv[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_envp[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=veska", nullptr};
const char *init_command;
const char *rdinit_command;
const char *boot_vars_overflow_kind;
const char *boot_vars_overflow_word;

int reset_devices;

namespace {

char early_cmdline_copy[COMMAND_LINE_SIZE] __initdata;
bool early_options_done __initdata;

int __init option_reset_devices(char *) {
  reset_devices = 1;
  return 1;
}

int __init option_debug(char *) {
  console_level = 10;
  return 0;
}

int __init option_quiet(char *) {
  console_level = 4;
  return 0;
}

int __init option_loglevel(char *value) {
  int level;
  char *cursor = value;
  if (!cursor || !get_option(&cursor, &level)) return -EINVAL;
  console_level = level;
  return 0;
}

// The arguments given before "init=" or "rdinit=" were meant for the
// program that is no longer run.
void __init drop_init_arguments() {
  for (int i = 1; i < MAX_INIT_ARGS; i++) init_argv[i] = nullptr;
}

int __init option_init(char *value) {
  init_command = value;
  drop_init_arguments();
  return 1;
}

int __init option_rdinit(char *value) {
  rdinit_command = value;
  drop_init_arguments();
  return 1;
}

int __init option_initcall_blacklist(char *) {
  printk(KERN_WARNING "initcall_blacklist requires CONFIG_KALLSYMS\n");
  return 0;
}

}  // namespace

// The table, in matching order. Rows without a handler belong to parts of
// the kernel that are not built: their options are reported as obsolete.
__section(".init.setup") __used constexpr boot_option boot_options[] = {
    // start-up, root mount and initial RAM disk
    {"initcall_blacklist=", option_initcall_blacklist, 0},
    {"rdinit=", option_rdinit, 0},
    {"init=", option_init, 0},
    {"loglevel", option_loglevel, 1},
    {"quiet", option_quiet, 1},
    {"debug", option_debug, 1},
    {"reset_devices", option_reset_devices, 0},
    {"rootdelay=", root_delay_setup, 0},
    {"rootfstype=", root_fs_type_setup, 0},
    {"rootflags=", root_data_setup, 0},
    {"rootwait", rootwait_setup, 0},
    {"root=", root_dev_setup, 0},
    {"rw", readwrite_setup, 0},
    {"ro", readonly_setup, 0},
    {"load_ramdisk=", load_ramdisk_setup, 0},
    {"noinitrd", no_initrd_setup, 0},
    {"retain_initrd", retain_initrd_option, 0},
    {"lpj=", lpj_option, 0},
    // architecture and board set-up
    {"board=", mips_machtype_option, 0},
    {"kmac=", ath79_kmac_option, 0},
    {"ethaddr=", ath79_ethaddr_option, 0},
    {"noftlb", cpu_option_noftlb, 0},
    {"nohtw", cpu_option_nohtw, 0},
    {"nodsp", cpu_option_nodsp, 0},
    {"nofpu", cpu_option_nofpu, 0},
    {"nowait", mips_option_nowait, 0},
    {"mem", mips_mem_option, 1},
    {"rd_size", mips_rd_size_option, 1},
    {"rd_start", mips_rd_start_option, 1},
    {"rdhwr_noopt", mips_option_rdhwr_noopt, 0},
    {"noulri", mips_option_noulri, 0},
    {"nol2par", mips_option_nol2par, 0},
    {"nol1par", mips_option_nol1par, 0},
    {"machtype=", mips_machtype_option, 0},
    {"noxpa", noxpa_option, 0},
    {"cca", cca_option, 1},
    {"ntlb=", ntlb_option, 0},
    // kernel core
    {"coredump_filter=", coredump_filter_setup, 0},
    {"oops", oops_option, 1},
    {"crash_kexec_post_notifiers", crash_kexec_post_notifiers_option, 1},
    {"iomem=", iomem_option, 0},
    {"reserve=", reserve_option, 0},
    {"no_file_caps", no_file_caps_option, 0},
    {"print-fatal-signals=", print_fatal_signals_setup, 0},
    {"reboot=", reboot_option, 0},
    // interrupts, time and logging
    {"keep_bootcon", keep_bootcon_option, 1},
    {"no_console_suspend", no_console_suspend_option, 0},
    {"console=", console_option, 0},
    {"ignore_loglevel", ignore_loglevel_option, 1},
    {"log_buf_len", log_buf_len_option, 1},
    {"threadirqs", threadirqs_option, 1},
    {"irqpoll", irqpoll_option, 0},
    {"irqfixup", irqfixup_option, 0},
    {"noirqdebug", noirqdebug_option, 0},
    {"highres=", hrtimer_highres_option, 0},
    {"ntp_tick_adj=", ntp_tick_adj_option, 0},
    {"clock=", clocksource_boot_clock_option, 0},
    {"clocksource=", clocksource_option, 0},
    {"skew_tick", tick_skew_option, 1},
    // memory
    {"movablecore", movablecore_option, 1},
    {"kernelcore", kernelcore_option, 1},
    {"slab_nomerge", slab_nomerge_option, 0},
    {"slub_nomerge", slab_nomerge_option, 0},
    {"norandmaps", norandmaps_option, 0},
    {"bootmem_debug", bootmem_debug_option, 1},
    {"memblock", memblock_option, 1},
    {"slub_min_objects=", slub_min_objects_option, 0},
    {"slub_max_order=", slub_max_order_option, 0},
    {"slub_min_order=", slub_min_order_option, 0},
    // file systems
    {"dhash_entries=", dhash_entries_setup, 0},
    {"ihash_entries=", ihash_entries_setup, 0},
    {"mphash_entries=", mphash_entries_setup, 0},
    {"mhash_entries=", mhash_entries_setup, 0},
    // block layer
    {"elevator=", elevator_boot_option, 0},
    {"gpt", force_gpt_option, 0},
    // devices and terminals
    {"pci", pci_setup_option, 1},
    {"sysrq_always_enabled", sysrq_always_enabled_setup, 0},
    {"earlycon", param_setup_earlycon, 1},  // the serial early consoles
    {"earlycon", of_fdt_stdout_earlycon, 1},  // the device tree's early console
    {"clk_ignore_unused", clk_ignore_unused_setup, 0},
    // flash
    {"mtdparts=", mtdpart_setup, 0},
    // network
    {"netdev=", netdev_boot_option, 0},
    {"ether=", netdev_boot_option, 0},
    {"thash_entries=", tcp_hash_entries_option, 0},
    {"tcpmhash_entries=", tcp_metrics_entries_option, 0},
    {"uhash_entries=", set_uhash_entries, 0},
};

namespace {

constexpr int count_early() {
  int n = 0;
  for (const boot_option &o : boot_options) n += o.early;
  return n;
}
static_assert(ARRAY_SIZE(boot_options) == 86);
static_assert(count_early() == 21);

}  // namespace

void boot_option_table_early(const boot_option *first, const boot_option *last, char *param, char *value) {
  // The word is measured, and told from "console", once for the table.
  const size_t len = strlen(param) + 1;
  const bool console = strcmp(param, "console") == 0;
  for (const boot_option *o = first; o < last; o++) {
    if (!o->early) continue;
    // The console's early form takes the same value as "console=".
    bool match = param_name_eqn(param, o->text, len) || (console && strcmp(o->text, "earlycon") == 0);
    if (!match || !o->handler) continue;
    if (o->handler(value) != 0) printk(KERN_WARNING "Malformed early option '%s'\n", param);
  }
}

int early_option_handle(char *param, char *value, const char *, void *) {
  boot_option_table_early(__setup_start, __setup_end, param, value);
  return 0;
}

void early_options_parse(char *text) {
  (void)param_parse_string("early options", text, nullptr, 0, 0, 0, nullptr, early_option_handle);
}

void early_param_parse_once() {
  if (early_options_done) return;
  strlcpy(early_cmdline_copy, boot_cmdline, sizeof early_cmdline_copy);
  early_options_parse(early_cmdline_copy);
  early_options_done = true;
}

void boot_option_repair(char *param, char *value) {
  if (!value) return;
  size_t name_len = strlen(param);
  if (value == param + name_len + 1) {
    value[-1] = '=';
  } else if (value == param + name_len + 2) {
    // The parser dropped an opening quote: close the gap it left.
    value[-2] = '=';
    memmove(value - 1, value, strlen(value) + 1);
  }
}

bool boot_option_table_main(const boot_option *first, const boot_option *last, char *word) {
  bool handled = false;
  for (const boot_option *o = first; o < last; o++) {
    size_t n = strlen(o->text);
    if (!param_name_eqn(word, o->text, n)) continue;
    if (o->early) {
      // Already seen by the early pass: counts as handled, nothing to call.
      if (word[n] == '\0' || word[n] == '=') handled = true;
    } else if (!o->handler) {
      printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", o->text);
      return true;
    } else if (o->handler(word + n)) {
      return true;
    }
  }
  return handled;
}

namespace {

void init_argv_add(const char *word) {
  int i;
  for (i = 0; init_argv[i]; i++) {
    if (i == MAX_INIT_ARGS) {
      boot_vars_overflow_kind = "init";
      boot_vars_overflow_word = word;
    }
  }
  init_argv[i] = word;
}

// A variable replaces an earlier one of the same name.
void init_envp_add(const char *word, size_t name_and_equals) {
  int i;
  for (i = 0; init_envp[i]; i++) {
    if (i == MAX_INIT_ENVS) {
      boot_vars_overflow_kind = "env";
      boot_vars_overflow_word = word;
    }
    if (strncmp(word, init_envp[i], name_and_equals) == 0) break;
  }
  init_envp[i] = word;
}

}  // namespace

int boot_option_unknown(char *param, char *value, const char *, void *) {
  // Measured before the repair, which joins name and value again.
  size_t name_and_equals = value ? strlen(param) + 1 : 0;
  boot_option_repair(param, value);
  if (boot_option_table_main(__setup_start, __setup_end, param)) return 0;

  // A dotted name is a parameter of a module that is not built in.
  char *dot = strchr(param, '.');
  if (dot && (!value || dot < param + name_and_equals)) return 0;

  if (boot_vars_overflow_kind) return 0;
  if (value)
    init_envp_add(param, name_and_equals);
  else
    init_argv_add(param);
  return 0;
}

int init_arg_set(char *param, char *value, const char *, void *) {
  if (boot_vars_overflow_kind) return 0;
  boot_option_repair(param, value);
  init_argv_add(param);
  return 0;
}

void boot_options_main_pass(char *command_line) {
  char *after_dashes =
      param_parse_string("Booting kernel", command_line, __start___param,
                         (unsigned)(__stop___param - __start___param), -1, -1, nullptr, boot_option_unknown);
  if (after_dashes && !IS_ERR(after_dashes))
    (void)param_parse_string("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, init_arg_set);
}
