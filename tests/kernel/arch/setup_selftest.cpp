// The architecture set-up's boot-loader readers, memory map and resources,
// run on fixtures: each case saves the state it replaces and puts it back.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mips_machine.h>
#include <mips/setup.h>

namespace {

u32 word(const char *s) { return (u32)(uintptr_t)s; }

struct env_fixture {
  u32 *saved = firmware_envp;
  explicit env_fixture(u32 *env) { firmware_envp = env; }
  ~env_fixture() { firmware_envp = saved; }
};

struct args_fixture {
  u32 saved_args[4];
  int saved_argc = firmware_argc;
  u32 *saved_argv = firmware_argv, *saved_envp = firmware_envp;
  char saved_cmdline[COMMAND_LINE_SIZE];
  args_fixture(u32 a0, u32 a1, u32 a2) {
    memcpy(saved_args, boot_loader_args, sizeof saved_args);
    memcpy(saved_cmdline, firmware_cmdline, sizeof saved_cmdline);
    boot_loader_args[0] = a0;
    boot_loader_args[1] = a1;
    boot_loader_args[2] = a2;
    firmware_cmdline_collect();
  }
  ~args_fixture() {
    memcpy(boot_loader_args, saved_args, sizeof saved_args);
    memcpy(firmware_cmdline, saved_cmdline, sizeof saved_cmdline);
    firmware_argc = saved_argc;
    firmware_argv = saved_argv;
    firmware_envp = saved_envp;
  }
};

struct map_fixture {
  boot_mem_map saved = boot_memory_map;
  bool saved_flag = user_memory_map_flag;
  map_fixture() {
    boot_memory_map.nr_map = 0;
    user_memory_map_flag = false;
  }
  ~map_fixture() {
    boot_memory_map = saved;
    user_memory_map_flag = saved_flag;
  }
};

char long_word[5000];

}  // namespace

SELFTEST(setup, env_name_value_form) {
  u32 env[] = {word("board=X"),   word("ethaddrx=1"), word("ethaddr=00:11:22:33:44:55"),
               word("size=0x10"), word("bad=12z"),    0};
  env_fixture f(env);
  EXPECT_STREQ(firmware_env_get("ethaddr"), "00:11:22:33:44:55");
  EXPECT_STREQ(firmware_env_get("board"), "X");
  EXPECT_TRUE(firmware_env_get("eth") == nullptr);  // the '=' must follow the name
  EXPECT_TRUE(firmware_env_get("missing") == nullptr);
  EXPECT_EQ(firmware_env_get_ulong("size"), 16ul);
  EXPECT_EQ(firmware_env_get_ulong("bad"), 0ul);
  EXPECT_EQ(firmware_env_get_ulong("missing"), 0ul);
}

SELFTEST(setup, env_alternating_form) {
  u32 env[] = {word("ethaddr"), word("00:11:22:33:44:55"), word("board"), word("UBNT"), 0};
  env_fixture f(env);
  EXPECT_STREQ(firmware_env_get("ethaddr"), "00:11:22:33:44:55");
  EXPECT_STREQ(firmware_env_get("board"), "UBNT");
  // Values are never taken for names.
  EXPECT_TRUE(firmware_env_get("UBNT") == nullptr);

  // A name without its value ends the list.
  u32 odd[] = {word("ethaddr"), 0, word("board"), word("Y"), 0};
  env_fixture g(odd);
  EXPECT_TRUE(firmware_env_get("board") == nullptr);
}

SELFTEST(setup, env_untrusted_shapes) {
  u32 empty[] = {0};
  {
    env_fixture f(empty);
    EXPECT_TRUE(firmware_env_get("ethaddr") == nullptr);
  }
  {
    env_fixture f(nullptr);
    EXPECT_TRUE(firmware_env_get("ethaddr") == nullptr);
  }
  // A user-space address in the list ends it.
  u32 bad[] = {word("a=1"), 0x00401000u, word("b=2"), 0};
  env_fixture f(bad);
  EXPECT_STREQ(firmware_env_get("a"), "1");
  EXPECT_TRUE(firmware_env_get("b") == nullptr);
  // A number longer than any real one is not read to its end.
  memset(long_word, '1', sizeof long_word - 1);
  memcpy(long_word, "n=", 2);
  u32 big[] = {word(long_word), 0};
  env_fixture g(big);
  EXPECT_EQ(firmware_env_get_ulong("n"), 0ul);
}

SELFTEST(setup, argv_joined) {
  const char *prog = "veska.elf";
  u32 argv[] = {word(prog), word("console=ttyS0,115200"), word("foo"), word("bar=1")};
  {
    args_fixture f(4, word((const char *)argv), 0);
    EXPECT_STREQ(firmware_cmdline, "console=ttyS0,115200 foo bar=1");
    EXPECT_TRUE(firmware_envp == nullptr);
  }
  {
    // Only the low 16 bits of a0 count.
    args_fixture f(0x10002, word((const char *)argv), 0);
    EXPECT_STREQ(firmware_cmdline, "console=ttyS0,115200");
  }
  {
    // Bad words in the vector are passed over.
    u32 holes[] = {word(prog), 0x00001234u, word("a"), 0, word("b")};
    args_fixture f(5, word((const char *)holes), 0);
    EXPECT_STREQ(firmware_cmdline, "a b");
  }
}

SELFTEST(setup, argv_rejected) {
  u32 argv[] = {word("p"), word("x")};
  u32 env[] = {word("k=v"), 0};
  struct {
    u32 a0, a1, a2;
    bool env_taken;
  } cases[] = {
      {0xfffffffeu, word((const char *)argv), 0, false},  // a device tree, not arguments
      {2, 0x00400000u, word((const char *)env), true},    // argv in user space
      {2, 0xc0001000u, 0x7ff00000u, false},               // mapped segment; envp in user space
  };
  for (auto &c : cases) {
    args_fixture f(c.a0, c.a1, c.a2);
    EXPECT_STREQ(firmware_cmdline, "");
    EXPECT_EQ(firmware_argc, 0);
    EXPECT_EQ(firmware_envp != nullptr, c.env_taken);
  }
}

SELFTEST(setup, argv_truncated) {
  memset(long_word, 'w', sizeof long_word - 1);
  long_word[sizeof long_word - 1] = '\0';
  u32 argv[] = {word("p"), word("first"), word(long_word), word("lost")};
  args_fixture f(4, word((const char *)argv), 0);
  EXPECT_EQ(strlen(firmware_cmdline), (size_t)COMMAND_LINE_SIZE - 1);
  EXPECT_EQ(strncmp(firmware_cmdline, "first www", 9), 0);
  EXPECT_TRUE(strstr(firmware_cmdline, "lost") == nullptr);
}

SELFTEST(setup, memory_map_regions) {
  map_fixture f;
  // Adjacent regions of one type merge; another type stays apart.
  boot_memory_map_add(0, 0x1000000, BOOT_MEM_RAM);
  boot_memory_map_add(0x1000000, 0x1000000, BOOT_MEM_RAM);
  boot_memory_map_add(0x2000000, 0x1000, BOOT_MEM_RESERVED);
  EXPECT_EQ(boot_memory_map.nr_map, 2);
  EXPECT_EQ(boot_memory_map.map[0].addr, 0u);
  EXPECT_EQ(boot_memory_map.map[0].size, 0x2000000u);
  // Overlapping from below widens the start.
  boot_memory_map_add(0x1fff000, 0x2000, BOOT_MEM_RESERVED);
  EXPECT_EQ(boot_memory_map.map[1].addr, 0x1fff000u);
  EXPECT_EQ(boot_memory_map.map[1].size, 0x2000u);
  // A range that wraps is refused.
  boot_memory_map_add(0xfffff000u, 0x2000, BOOT_MEM_RAM);
  EXPECT_EQ(boot_memory_map.nr_map, 2);
  // A full map drops what does not fit.
  for (u32 i = 0; i < 40; i++) boot_memory_map_add(0x40000000u + i * 0x20000, 0x1000, BOOT_MEM_ROM_DATA);
  EXPECT_EQ(boot_memory_map.nr_map, BOOT_MEM_MAP_MAX);
}

SELFTEST(setup, mem_option_replaces_map) {
  struct {
    const char *value;
    u32 addr, size;
  } cases[] = {
      {"32M", 0, 32u << 20},
      {"16M@0x1000000", 16u << 20, 16u << 20},
      {"65536K@1M", 1u << 20, 64u << 20},
  };
  for (auto &c : cases) {
    map_fixture f;
    boot_memory_map_add(0, 64u << 20, BOOT_MEM_RAM);
    char text[32];
    strlcpy(text, c.value, sizeof text);
    EXPECT_EQ(mips_mem_option(text), 0);
    EXPECT_TRUE(user_memory_map_flag);
    EXPECT_EQ(boot_memory_map.nr_map, 1);
    EXPECT_EQ(boot_memory_map.map[0].addr, c.addr);
    EXPECT_EQ(boot_memory_map.map[0].size, c.size);
  }
  map_fixture f;
  EXPECT_NE(mips_mem_option(nullptr), 0);
}

SELFTEST(setup, kernel_resources) {
  // The set-up claimed RAM at the top of the memory tree, with the image
  // inside the region that holds it.
  resource *ram = iomem_resource.child;
  ASSERT_TRUE(ram != nullptr);
  EXPECT_STREQ(ram->name, "System RAM");
  EXPECT_EQ(ram->start, 0u);
  EXPECT_EQ(ram->flags, 0x80000200ul);
  resource *code = ram->child;
  ASSERT_TRUE(code != nullptr);
  EXPECT_STREQ(code->name, "Kernel code");
  EXPECT_EQ(code->start, CPHYSADDR(_text));
  EXPECT_EQ(code->end, CPHYSADDR(_etext) - 1);
  ASSERT_TRUE(code->sibling != nullptr);
  EXPECT_STREQ(code->sibling->name, "Kernel data");
  EXPECT_EQ(code->sibling->start, CPHYSADDR(_etext));
}

namespace {
resource make_node(u32 start, u32 end, const char *name) {
  return {.start = start,
          .end = end,
          .name = name,
          .flags = IORESOURCE_MEM,
          .parent = nullptr,
          .sibling = nullptr,
          .child = nullptr};
}
}  // namespace

SELFTEST(setup, resource_tree) {
  resource root = make_node(0, 0xffff, "root");
  resource a = make_node(0x1000, 0x1fff, "a"), b = make_node(0x3000, 0x3fff, "b");
  resource clash = make_node(0x1800, 0x27ff, "clash"), outside = make_node(0xf000, 0x10000, "outside");
  EXPECT_EQ(request_resource(&root, &b), 0);
  EXPECT_EQ(request_resource(&root, &a), 0);
  EXPECT_TRUE(root.child == &a && a.sibling == &b);  // sorted by start
  EXPECT_TRUE(resource_request_conflict(&root, &clash) == &a);
  EXPECT_TRUE(resource_request_conflict(&root, &outside) == &root);

  // A window over both adopts them; one cutting through b cannot go in.
  resource window = make_node(0x0000, 0x3fff, "window"), cut = make_node(0x0800, 0x37ff, "cut");
  EXPECT_TRUE(resource_insert_conflict(&root, &cut) == &b);
  EXPECT_EQ(resource_insert(&root, &window), 0);
  EXPECT_TRUE(root.child == &window && a.parent == &window && b.parent == &window);
  // Inside a node that holds it, insertion goes down a level.
  resource inner = make_node(0x1100, 0x11ff, "inner");
  EXPECT_EQ(resource_insert(&root, &inner), 0);
  EXPECT_TRUE(inner.parent == &a);

  EXPECT_EQ(adjust_resource(&window, 0x2000, 0x2000), -EBUSY);  // would lose a
  EXPECT_EQ(adjust_resource(&window, 0, 0x8000), 0);
  EXPECT_EQ(window.end, 0x7fffu);
  EXPECT_EQ(adjust_resource(&a, 0x1000, 0x2800), -EBUSY);  // would meet b

  EXPECT_EQ(release_resource(&a), 0);
  EXPECT_EQ(release_resource(&a), -EINVAL);
  resource_release_children(&window);
  EXPECT_TRUE(window.child == nullptr);
  EXPECT_EQ(b.start, 0u);
  EXPECT_EQ(b.end, 0xfffu);
}

SELFTEST(setup, reserve_option) {
  char text[] = "0x3f8,8,0x3f8,8,12";
  EXPECT_EQ(reserve_option(text), 1);
  resource *r = ioport_resource.child;
  while (r && r->start != 0x3f8) r = r->sibling;
  ASSERT_TRUE(r != nullptr);
  EXPECT_STREQ(r->name, "reserved");
  EXPECT_EQ(r->end, 0x3ffu);
  EXPECT_EQ(r->flags, (unsigned long)IORESOURCE_BUSY);
  // The second pair collided and the third was malformed: one claim only.
  int count = 0;
  for (resource *p = ioport_resource.child; p; p = p->sibling) count += strcmp(p->name, "reserved") == 0;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(release_resource(r), 0);
}

namespace {
void board_a() {}
const mips_machine fixture_machines[] = {
    {0xffffffffu, "DTB", "device tree", nullptr},
    {0, "Generic", "generic", board_a},
    {7, "BOARD-1", "first", board_a},
    {8, "BOARD-1", "shadowed", board_a},
    {9, nullptr, "no id", board_a},
};
const mips_machine *const fixture_machines_end = fixture_machines + ARRAY_SIZE(fixture_machines);
}  // namespace

SELFTEST(machine, selection) {
  int saved = mips_machtype;
  mips_machtype = MACH_GENERIC;
  EXPECT_EQ(mips_machtype_select(fixture_machines, fixture_machines_end, "BOARD-1"), 0);
  EXPECT_EQ(mips_machtype, 7);  // the first row with the id
  EXPECT_EQ(mips_machtype_select(fixture_machines, fixture_machines_end, "board-1"), 1);
  EXPECT_EQ(mips_machtype, 7);  // ids match case-sensitively; no match keeps the choice
  EXPECT_EQ(mips_machtype_select(fixture_machines, fixture_machines_end, "DTB"), 0);
  EXPECT_EQ(mips_machtype, MACH_DTB);
  EXPECT_TRUE(mips_machine_find(fixture_machines, fixture_machines_end, MACH_DTB) == &fixture_machines[0]);
  EXPECT_TRUE(mips_machine_find(fixture_machines, fixture_machines_end, 9) == &fixture_machines[4]);
  EXPECT_TRUE(mips_machine_find(fixture_machines, fixture_machines_end, 5) == nullptr);
  mips_machtype = saved;
}

SELFTEST(machine, builtin_table) {
  ASSERT_TRUE(__machines_end - __machines_start >= 2);
  EXPECT_STREQ(__machines_start[0].id, "DTB");
  EXPECT_EQ(__machines_start[0].type, 0xffffffffu);
  EXPECT_TRUE(__machines_start[0].setup == nullptr);
  EXPECT_STREQ(__machines_start[1].id, "Generic");
  EXPECT_EQ(__machines_start[1].type, 0u);
  EXPECT_TRUE(__machines_start[1].setup != nullptr);
  char saved[sizeof mips_machine_name];
  strlcpy(saved, mips_machine_name, sizeof saved);
  machine_name_set(nullptr);
  EXPECT_STREQ(mips_machine_name, saved);
  static char long_name[100];
  memset(long_name, 'n', sizeof long_name - 1);
  machine_name_set(long_name);
  EXPECT_EQ(strlen(mips_machine_name), sizeof mips_machine_name - 1);
  strlcpy(mips_machine_name, saved, sizeof mips_machine_name);
}

namespace {
volatile u32 *soc_reg(u32 block, u32 offset) { return (volatile u32 *)(uintptr_t)(block + offset); }
}  // namespace

SELFTEST(soc, identity_report) {
  // The boot tests compare this with the machine they booted.
  printk("# soc type=%u revision=%u counter=%u desc=%s\n", ath79_soc_type, ath79_soc_revision,
         counter_frequency_hz, ath79_system_type());
  EXPECT_NE(ath79_soc_type, (u32)ATH79_SOC_UNKNOWN);
  EXPECT_EQ(ath79_reset_base, 0xb8060000u);
  EXPECT_EQ(ath79_pll_block, 0xb8050000u);
  EXPECT_EQ(mips_io_port_base, 0xa0000000ul);
}

SELFTEST(soc, reset_and_gpio_functions) {
  u32 reset = ath79_device_reset_get();
  EXPECT_EQ(ath79_device_reset_set(0), reset);
  EXPECT_EQ(ath79_device_reset_clear(0), reset);

  // Directions: from AR934x on a pin whose bit is clear is driven. A pin
  // set as output drives its level onto the pin (inputs float high, so
  // driving low shows the output is really on).
  volatile u32 *oe = soc_reg(ath79_gpio_base, AR71XX_GPIO_REG_OE);
  volatile u32 *in = soc_reg(ath79_gpio_base, 0x04);
  volatile u32 *clear = soc_reg(ath79_gpio_base, 0x10);
  u32 saved_oe = *oe;
  bool inverted = ath79_soc_type >= ATH79_SOC_AR9341;
  *clear = 1u << 5;
  EXPECT_EQ(ath79_gpio_set_direction_bit(5, true), 0);
  EXPECT_EQ((*oe >> 5) & 1, inverted ? 0u : 1u);
  EXPECT_EQ((*in >> 5) & 1, 0u);
  ath79_gpio_set_direction_bit(5, false);
  EXPECT_EQ((*oe >> 5) & 1, inverted ? 1u : 0u);
  EXPECT_EQ((*in >> 5) & 1, 1u);
  *oe = saved_oe;

  bool legacy = ath79_soc_type <= ATH79_SOC_AR9331;
  volatile u32 *func = soc_reg(ath79_gpio_base, legacy ? AR71XX_GPIO_REG_FUNC : AR934X_GPIO_REG_FUNC);
  u32 saved_func = *func;
  ath79_gpio_func_update(0x10, 0x0);
  EXPECT_TRUE(*func & 0x10);
  ath79_gpio_func_clear_bits(0x10);
  EXPECT_FALSE(*func & 0x10);
  *func = saved_func;

  if (!legacy && ath79_soc_type != ATH79_SOC_TP9343) {
    volatile u32 *out = soc_reg(ath79_gpio_base, 0x30);
    u32 saved_out = *out;
    *out = 0x11223344;
    ath79_gpio_set_output_function(6, 0x2e);
    EXPECT_EQ(*out, 0x112e3344u);
    *out = saved_out;
  }
}

SELFTEST(setup, device_tree_recorded) {
  // The boot test compares this with the tree it handed over.
  printk("# device tree %08x\n", (u32)(uintptr_t)mips_dt_blob);
  u32 blob = (u32)(uintptr_t)mips_dt_blob;
  EXPECT_TRUE(blob == 0 || (blob >= KSEG0 && blob < KSEG1));
}
