// The PCI core on software buses (configuration arrays behind a test
// pci_ops that counts its calls) and on the SoC's own host bridge with the
// emulator's devices: access rules, enumeration, BAR sizing, capabilities,
// drivers and their ids, and an interrupt from an endpoint to its driver.
#include <veska/delay.h>
#include <veska/fcntl.h>
#include <veska/fiemap.h>
#include <veska/jiffies.h>
#include <veska/sprintf.h>
#include <veska/interrupt.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/iomap.h>
#include <veska/of_pci.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/pci.h>
#include <mips/pci.h>

#include "bench_window.h"
#include "log_search.h"
#include "pci_file.h"
#include "pci_of_tree.h"
#include "pci_sw_bus.h"
#include "sysfs_mount.h"
#include "uevent_tap.h"
#include "vfs_test.h"

namespace {

// --- configuration access ------------------------------------------------------------

SELFTEST(pci_access, misaligned_accesses_never_reach_the_bus) {
  sw_bus *b = sw_new(40);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(0, 0x1234, 0x0060, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, 0);
  ASSERT_TRUE(d);
  int before = b->reads;
  u16 w = 0x5555;
  u32 dw = 0x5555;
  EXPECT_EQ(pci_bus_read_config_word(bus, 0, 3, &w), 135);
  EXPECT_EQ(w, 0x5555);
  EXPECT_EQ(pci_bus_read_config_dword(bus, 0, 2, &dw), 135);
  EXPECT_EQ(pci_bus_write_config_word(bus, 0, 1, 0), 135);
  EXPECT_EQ(b->reads, before);
  EXPECT_EQ(pci_user_read_config_word(d, 3, &w), -EINVAL);
  EXPECT_EQ(pci_user_read_config_dword(d, 6, &dw), -EINVAL);
  // An absent function: the status and its error number.
  EXPECT_EQ(pci_bus_read_config_dword(bus, 8, 0, &dw), PCIBIOS_DEVICE_NOT_FOUND);
  struct {
    int status, err;
  } const table[] = {{0, 0},       {-5, -5},     {0x81, -ENOENT}, {0x83, -ENOTTY}, {0x86, -ENODEV},
                     {0x87, -EFAULT}, {0x88, -EIO}, {0x89, -ENOSPC}, {0x84, -ERANGE}};
  for (const auto &t : table) EXPECT_EQ(pcibios_err_to_errno(t.status), t.err);
  // A blocked function: kernel reads go on, a second block is refused.
  EXPECT_TRUE(pci_cfg_access_trylock(d));
  EXPECT_FALSE(pci_cfg_access_trylock(d));
  EXPECT_EQ(pci_read_config_word(d, 0, &w), 0);
  EXPECT_EQ(w, 0x1234);
  pci_cfg_access_unlock(d);
}

// --- enumeration -------------------------------------------------------------------------

SELFTEST(pci_scan, slots_functions_and_empty_identities) {
  sw_bus *b = sw_new(41);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(0, 0), 0x1234, 0x0010, 0xff0000);
  sw_add(PCI_DEVFN(0, 1), 0x1234, 0x0011, 0xff0000);  // not probed: device 0 is single-function
  sw_add(PCI_DEVFN(1, 0), 0x1234, 0x0020, 0xff0000, 0x80);
  sw_add(PCI_DEVFN(1, 2), 0x1234, 0x0022, 0xff0000);  // function 1 is a hole
  // Identities that mean "nothing here".
  sw_add(PCI_DEVFN(2, 0), 0, 0, 0);
  b->identity_override[PCI_DEVFN(2, 0)] = 0x0000ffff;
  sw_add(PCI_DEVFN(3, 0), 0, 0, 0);
  b->identity_override[PCI_DEVFN(3, 0)] = 0xffff0000;
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  EXPECT_TRUE(find(bus, PCI_DEVFN(0, 0)));
  EXPECT_FALSE(find(bus, PCI_DEVFN(0, 1)));
  EXPECT_TRUE(find(bus, PCI_DEVFN(1, 0)));
  EXPECT_FALSE(find(bus, PCI_DEVFN(1, 1)));
  pci_dev *f2 = find(bus, PCI_DEVFN(1, 2));
  ASSERT_TRUE(f2);
  EXPECT_TRUE(f2->multifunction);
  EXPECT_STREQ(pci_name(f2), "0029:00:01.2");
  EXPECT_FALSE(find(bus, PCI_DEVFN(2, 0)));
  EXPECT_FALSE(find(bus, PCI_DEVFN(3, 0)));
  EXPECT_EQ(f2->cfg_size, 256);
  EXPECT_EQ(pci_find_bus(41, 0x100), bus);
}

SELFTEST(pci_scan, bar_sizing_of_odd_bars_and_header_mismatches) {
  sw_bus *b = sw_new(42);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  u64 seq = log_seq_now();
  // 0: an 8 GiB 64-bit BAR; 2: a 1 MiB 64-bit BAR above 4 GiB; 4: a
  // read-only BAR that cannot be sized.
  sw_fn &f = sw_add(0, 0x1234, 0x0030, 0xff0000);
  f.bar_mask[0] = 0, f.bar_fixed[0] = 0xc;
  put32(f, 0x10, 0xc);
  f.bar_mask[1] = 0xfffffffe;
  f.bar_mask[2] = 0xfff00000, f.bar_fixed[2] = 0x4;
  put32(f, 0x18, 0x4);
  f.bar_mask[3] = 0xffffffff;
  put32(f, 0x1c, 1);
  f.bar_mask[4] = 0, f.bar_fixed[4] = 0x80100000;
  put32(f, 0x20, 0x80100000);
  // A bridge class with a normal header, and an IDE controller in legacy mode.
  sw_add(PCI_DEVFN(1, 0), 0x1234, 0x0031, 0x060400);
  sw_add(PCI_DEVFN(2, 0), 0x1234, 0x0032, 0x010100);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(logged_since(seq, "reg 0x10: can't handle BAR larger than 4GB (size 0x200000000)"), 1);
  EXPECT_TRUE(d->resource[0].flags & IORESOURCE_DISABLED);
  EXPECT_EQ(logged_since(seq, "reg 0x18: can't handle BAR above 4GB (bus address 0x100000000)"), 1);
  EXPECT_TRUE(d->resource[2].flags & IORESOURCE_UNSET);
  EXPECT_EQ(d->resource[2].end, 0xfffffu);
  EXPECT_EQ(logged_since(seq, "[Firmware Bug]: reg 0x20: invalid BAR (can't size)"), 1);
  EXPECT_EQ(d->resource[4].flags, 0ul);
  pci_dev *br = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(br);
  EXPECT_EQ(br->class_, 0u);
  EXPECT_EQ(logged_since(seq, "ignoring class 0x060400 (doesn't match header type 00)"), 1);
  pci_dev *ide = find(bus, PCI_DEVFN(2, 0));
  ASSERT_TRUE(ide);
  EXPECT_EQ(ide->resource[0].start, 0x1f0u);
  EXPECT_EQ(ide->resource[1].start, 0x3f6u);
  EXPECT_EQ(ide->resource[2].start, 0x170u);
  EXPECT_EQ(ide->resource[3].end, 0x376u);
  EXPECT_EQ(logged_since(seq, "legacy IDE quirk: reg 0x1c: [io  0x0376]"), 1);
}

SELFTEST(pci_cap, list_walks_stop_on_loops_and_low_pointers) {
  sw_bus *b = sw_new(43);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  // Device 0: capabilities 0x40 -> 0x50 -> back to 0x40 (a loop), no id 0x10.
  sw_fn &f = sw_add(0, 0x1234, 0x0040, 0xff0000);
  put16(f, 0x06, 0x10);
  f.cfg[0x34] = 0x40;
  put16(f, 0x40, 0x5001);
  put16(f, 0x50, 0x4005);
  // Device 1: a pointer below 0x40 ends the list.
  sw_fn &g = sw_add(PCI_DEVFN(1, 0), 0x1234, 0x0041, 0xff0000);
  put16(g, 0x06, 0x10);
  g.cfg[0x34] = 0x40;
  put16(g, 0x40, 0x2001);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(pci_find_capability(d, 0x05), 0x50);
  int before = b->reads;
  EXPECT_EQ(pci_find_capability(d, 0x10), 0);
  // The status, the list pointer, then 48 steps.
  EXPECT_EQ(b->reads - before, 2 + 48);
  pci_dev *e = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(e);
  EXPECT_EQ(pci_find_capability(e, 0x05), 0);
  before = b->reads;
  EXPECT_EQ(pci_find_ext_capability(e, 0x0e), 0);
  EXPECT_EQ(b->reads, before);
  EXPECT_EQ(pci_swizzle_interrupt_pin(find(bus, PCI_DEVFN(1, 0)), 4), 1);
}

// --- drivers -------------------------------------------------------------------------------

const pci_device_id test_ids[] = {{0x1234, 0x0050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 7},
                                  {0x1234, 0x0052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 9},
                                  {0, 0, 0, 0, 0, 0, 0}};
unsigned long probed_data[8];
int probed_count;
int probe_result;

int test_probe(pci_dev *, const pci_device_id *id) {
  if (probed_count < 8) probed_data[probed_count] = id->driver_data;
  probed_count++;
  return probe_result;
}

pci_driver test_driver = {.node = {}, .name = "pci-selftest", .id_table = test_ids, .probe = test_probe,
                          .remove = nullptr, .suspend = nullptr, .suspend_late = nullptr, .resume_early = nullptr,
                          .resume = nullptr, .shutdown = nullptr, .sriov_configure = nullptr, .err_handler = nullptr,
                          .driver = {}, .dynids = {}};

SELFTEST(pci_drv, id_tables_dynamic_ids_and_overrides) {
  sw_bus *b = sw_new(44);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(0, 0x1234, 0x0050, 0xff0000);
  sw_add(PCI_DEVFN(1, 0), 0x1234, 0x0051, 0x078000);
  sw_add(PCI_DEVFN(2, 0), 0x1234, 0x0053, 0x020000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  u64 seq = log_seq_now();
  probed_count = 0;
  probe_result = 1;
  ASSERT_TRUE(pci_register_driver(&test_driver) == 0);
  EXPECT_EQ(probed_count, 1);
  EXPECT_EQ(probed_data[0], 7ul);
  EXPECT_EQ(logged_since(seq, "Driver probe function unexpectedly returned 1"), 1);
  EXPECT_TRUE(find(bus, 0)->driver == &test_driver);
  // A dynamic id binds the unbound function at once.
  probe_result = 0;
  EXPECT_EQ(pci_add_dynid(&test_driver, 0x1234, 0x0051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0), 0);
  EXPECT_EQ(probed_count, 2);
  EXPECT_TRUE(find(bus, PCI_DEVFN(1, 0))->driver == &test_driver);
  // An override restricts matching to the named driver, with the any row.
  pci_dev *d2 = find(bus, PCI_DEVFN(2, 0));
  d2->driver_override = kstrdup("pci-selftest", GFP_KERNEL);
  EXPECT_EQ(device_attach(&d2->dev), 1);
  EXPECT_EQ(probed_data[2], 0ul);
  // Searches.
  pci_dev *c = pci_get_class(0x078000, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device, 0x0051);
  pci_dev_put(c);
  int n = 0;
  pci_dev *it = nullptr;
  for_each_pci_dev(it) n++;
  EXPECT_TRUE(n >= 3);
  pci_unregister_driver(&test_driver);
  EXPECT_FALSE(find(bus, 0)->driver);
}

// --- the SoC's host bridge -------------------------------------------------------------------

// Boards register their SoC's controller; a board without PCI steps gets it
// here, scanned at once because PCI has started.
pci_bus *soc_root_bus(int domain) {
  static bool tried;
  if (!pci_find_bus(0, 0) && !tried) {
    tried = true;
    // Scanned at once, as PCI has started; lines as the start-up step
    // assigns them.
    if (ath79_add_pci_controller() == 0) pci_fixup_irqs(pci_common_swizzle, ath79_pci_map_irq);
  }
  return pci_find_bus(domain, 0);
}

SELFTEST(pci_host, soc_controllers_are_scanned) {
  pci_bus *bus = soc_root_bus(0);
  if (!bus) SELFTEST_SKIP("this SoC has no PCI host, or it is not fitted");
  EXPECT_TRUE(bus->bridge != nullptr);
  EXPECT_STREQ(dev_name(bus->bridge), "pci0000:00");
  if (ath79_soc_type == ATH79_SOC_QCA9558) {
    // Bus numbers go on across controllers: the second domain's root is 1.
    pci_bus *second = pci_find_bus(1, 1);
    ASSERT_TRUE(second);
    EXPECT_STREQ(dev_name(&second->dev), "0001:01");
  }
}

SELFTEST(pci_host, conflicting_windows_skip_the_scan) {
  // A memory window over RAM cannot be claimed: nothing is registered.
  static resource mem = {0x00001000, 0x00001fff, "conflicting window", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  static resource io = {0, 0, "conflicting io", IORESOURCE_IO, nullptr, nullptr, nullptr};
  static pci_host_controller hose;
  hose.mem_resource = &mem;
  hose.io_resource = &io;
  hose.pci_ops_ = &sw_ops;
  u64 seq = log_seq_now();
  pci_register_host_controller(&hose);
  EXPECT_EQ(logged_since(seq, "Skipping PCI bus scan due to resource conflict"), 1);
  EXPECT_FALSE(mem.parent);
  EXPECT_FALSE(io.parent);
  EXPECT_FALSE(hose.bus);
}

int irq_count;
void *irq_word;

irq_return_t test_irq(int, void *) {
  irq_count++;
  // The endpoint holds INTA while word 0 of its BAR is 1.
  iowrite32(0, irq_word);
  return IRQ_RET_HANDLED;
}

SELFTEST(pci_host, endpoint_interrupt_reaches_its_driver) {
  soc_root_bus(0);
  pci_dev *d = pci_get_device(0x1234, 0x0001, nullptr);
  if (!d) SELFTEST_SKIP("no pci-ep endpoint with the default identity");
  int bar = -1;
  // The emulator's interrupt word is in the BAR its irq_bar names; tests
  // give it as the last memory BAR.
  for (int i = 0; i < 6; i++)
    if ((d->resource[i].flags & IORESOURCE_MEM) && !(d->resource[i].flags & IORESOURCE_UNSET)) bar = i;
  if (bar < 0 || !d->irq) {
    pci_dev_put(d);
    SELFTEST_SKIP("the endpoint has no memory BAR or no interrupt");
  }
  ASSERT_TRUE(pci_enable_device(d) == 0);
  irq_word = pci_ioremap_bar(d, bar);
  ASSERT_TRUE(irq_word);
  irq_count = 0;
  ASSERT_TRUE(request_irq(d->irq, test_irq, 0, "pci-selftest", d) == 0);
  iowrite32(1, irq_word);
  for (int i = 0; i < 100 && !irq_count; i++) msleep(1);
  EXPECT_EQ(irq_count, 1);
  free_irq(d->irq, d);
  iounmap(irq_word);
  pci_disable_device(d);
  pci_dev_put(d);
}

}  // namespace

namespace {

SELFTEST(pci_sysfs, attribute_files_config_space_and_event) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  sw_bus *b = sw_new(45);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_fn &f = sw_add(0, 0x1234, 0x0070, 0x028000);
  put16(f, 0x2c, 0xabcd);
  f.bar_mask[0] = 0xffff0000;
  put32(f, 0x10, 0x20010000);
  quiet_uevent_helper q;
  uevent_tap_start();
  pci_bus *bus = scope.bus = sw_scan(b);
  if (bus) pci_bus_add_devices(bus);
  bool modalias = false, cls = false;
  for (int i = 0; i < uevent_tap_count && i < UEVENT_TAP_MAX; i++) {
    modalias = modalias || uevent_tap_has(i, "MODALIAS=pci:v00001234d00000070sv0000ABCDsd00000000bc02sc80i00");
    cls = cls || uevent_tap_has(i, "PCI_CLASS=28000");
  }
  uevent_tap_stop();
  ASSERT_TRUE(bus);
  EXPECT_TRUE(modalias);
  EXPECT_TRUE(cls);
  struct {
    const char *file, *want;
  } const files[] = {{"vendor", "0x1234\n"},
                     {"device", "0x0070\n"},
                     {"subsystem_vendor", "0xabcd\n"},
                     {"class", "0x028000\n"},
                     {"enable", "0\n"},
                     {"dma_mask_bits", "32\n"},
                     {"driver_override", "(null)\n"},
                     {"msi_bus", "1\n"}};
  char path[96], buf[512];
  for (const auto &t : files) {
    snprintf(path, sizeof path, "/sys/bus/pci/devices/002d:00:00.0/%s", t.file);
    long n = read_bytes(path, buf, sizeof buf - 1);
    ASSERT_TRUE(n > 0);
    buf[n] = 0;
    EXPECT_STREQ(buf, t.want);
  }
  snprintf(path, sizeof path, "/sys/bus/pci/devices/002d:00:00.0/resource");
  long n = read_bytes(path, buf, sizeof buf - 1);
  ASSERT_TRUE(n > 0);
  buf[n] = 0;
  EXPECT_TRUE(!strncmp(buf, "0x0000000020010000 0x000000002001ffff 0x0000000000040200\n", 57));
  int lines = 0;
  for (long i = 0; i < n; i++) lines += buf[i] == '\n';
  EXPECT_EQ(lines, 7);
  // Configuration space in little-endian order, read in aligned pieces.
  b->reads = 0;
  n = read_bytes("/sys/bus/pci/devices/002d:00:00.0/config", buf, 6, 1);
  EXPECT_EQ(n, 6);
  EXPECT_EQ((u8)buf[0], 0x12);
  EXPECT_EQ((u8)buf[1], 0x70);
  EXPECT_EQ((u8)buf[2], 0x00);
  EXPECT_EQ(b->reads, 4);
  EXPECT_EQ(b->last_size, 1);
  EXPECT_EQ(read_bytes("/sys/bus/pci/devices/002d:00:00.0/config", buf, 16, 300), 0);
  // The same space and the function's line under /proc/bus/pci.
  if (procfs_mount_once()) return;
  n = read_bytes("/proc/bus/pci/002d:00/00.0", buf, 300);
  EXPECT_EQ(n, 256);
  EXPECT_EQ((u8)buf[0], 0x34);
  EXPECT_EQ((u8)buf[0x2d], 0xab);
  EXPECT_EQ(read_bytes("/proc/bus/pci/002d:00/00.0", buf, 16, 256), 0);
  {
    // The file's commands: the domain, the mapping kind and write-combining.
    kernel_buffers kb;
    long fd = sys_open(U("/proc/bus/pci/002d:00/00.0"), O_RDONLY, 0);
    ASSERT_TRUE(fd >= 0);
    EXPECT_EQ(sys_ioctl((unsigned)fd, 0x50434900, 0), 0x2d);
    EXPECT_EQ(sys_ioctl((unsigned)fd, 0x50434901, 0), 0);
    EXPECT_EQ(sys_ioctl((unsigned)fd, 0x50434902, 0), 0);
    EXPECT_EQ(sys_ioctl((unsigned)fd, 0x50434903, 1), 0);
    EXPECT_EQ(sys_ioctl((unsigned)fd, 0x50434904, 0), -EINVAL);
    (void)sys_close((unsigned)fd);
  }
  static char devices[4096];
  n = read_bytes("/proc/bus/pci/devices", devices, sizeof devices - 1);
  ASSERT_TRUE(n > 0);
  devices[n] = 0;
  EXPECT_TRUE(strstr(devices, "0000\t12340070\t0\t        20010000\t               0") != nullptr);
  EXPECT_TRUE(strstr(devices, "           10000\t               0") != nullptr);
}

long write_bytes(const char *path, const char *buf, size_t size, loff_t off = 0) {
  kernel_buffers kb;
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_pwrite64((unsigned)fd, U(buf), size, 0, (u32)((u64)off >> 32), (u32)off);
  (void)sys_close((unsigned)fd);
  return n;
}

bool exists(const char *path) {
  char c;
  return read_bytes(path, &c, 0) >= 0;
}

SELFTEST(pci_sysfs, resource_files_for_each_bar) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  sw_bus *b = sw_new(46);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_fn &f = sw_add(0, 0x1234, 0x0071, 0xff0000);
  // BAR 0: 64 KiB of memory; BAR 1: 256 ports; BAR 2: prefetchable memory;
  // BARs 3-5 unused.
  f.bar_mask[0] = 0xffff0000;
  put32(f, 0x10, 0x20020000);
  f.bar_mask[1] = 0xffffff00, f.bar_fixed[1] = 0x1;
  put32(f, 0x14, 0x1000 | 0x1);
  f.bar_mask[2] = 0xfff00000, f.bar_fixed[2] = 0x8;
  put32(f, 0x18, 0x20100000 | 0x8);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  char path[96];
  struct {
    const char *file;
    bool present;
  } const files[] = {{"resource0", true},     {"resource0_wc", false}, {"resource1", true},
                     {"resource1_wc", false}, {"resource2", true},     {"resource2_wc", true},
                     {"resource3", false},    {"rom", false},          {"vpd", false}};
  for (const auto &t : files) {
    snprintf(path, sizeof path, "/sys/bus/pci/devices/002e:00:00.0/%s", t.file);
    EXPECT_EQ(exists(path), t.present);
  }
  // Port accesses must be of 1, 2 or 4 bytes inside the BAR; an offset past
  // it moves nothing. Neither reaches the ports.
  char buf[8] = {};
  EXPECT_EQ(read_bytes("/sys/bus/pci/devices/002e:00:00.0/resource1", buf, 3), -EINVAL);
  EXPECT_EQ(write_bytes("/sys/bus/pci/devices/002e:00:00.0/resource1", buf, 3), -EINVAL);
  EXPECT_EQ(read_bytes("/sys/bus/pci/devices/002e:00:00.0/resource1", buf, 1, 256), 0);
  // Memory BARs are for mapping, not reading.
  EXPECT_TRUE(read_bytes("/sys/bus/pci/devices/002e:00:00.0/resource0", buf, 4) < 0);
}

// The ROM of the emulated endpoint (given with rom=FILE on the command line
// of the PCI boot test): two images, the second marked last.
SELFTEST(pci_sysfs, rom_file_maps_and_sizes_the_rom) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  pci_dev *d = nullptr, *rom_dev = nullptr;
  for_each_pci_dev(d) {
    if (pci_resource_len(d, PCI_ROM_RESOURCE) && d->vendor == 0x1234 && d->device == 0x0001) {
      rom_dev = pci_dev_get(d);
      break;
    }
  }
  if (!rom_dev) SELFTEST_SKIP("no endpoint with a ROM on this machine");
  // The ROM decodes only while the function decodes memory.
  ASSERT_TRUE(pci_enable_device(rom_dev) == 0);
  char path[96];
  snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/rom", pci_name(rom_dev));
  static char rom[4096];
  EXPECT_EQ(read_bytes(path, rom, sizeof rom), -EINVAL);
  EXPECT_EQ(write_bytes(path, "1", 1), 1);
  // Two images of 1 KiB: the file reads 2 KiB, not the whole BAR.
  EXPECT_EQ(read_bytes(path, rom, sizeof rom), 2048);
  EXPECT_EQ((u8)rom[0], 0x55);
  EXPECT_EQ((u8)rom[1024 + 1], 0xaa);
  EXPECT_EQ(read_bytes(path, rom, 16, 2048), 0);
  EXPECT_EQ(write_bytes(path, "0\n", 2), 2);
  EXPECT_EQ(read_bytes(path, rom, sizeof rom), -EINVAL);
  size_t size = 0;
  void *m = pci_map_rom(rom_dev, &size);
  ASSERT_TRUE(m);
  EXPECT_EQ(size, 2048u);
  pci_unmap_rom(rom_dev, m);
  pci_disable_device(rom_dev);
  pci_dev_put(rom_dev);
}

SELFTEST(pci_sysfs, slots_names_addresses_and_links) {
  if (sysfs_mount_once()) SELFTEST_SKIP("no sysfs");
  if (!pci_slots_kset) SELFTEST_SKIP("no slot set");
  sw_bus *b1 = sw_new(47);
  ASSERT_TRUE(b1);
  sw_scope s1(b1);
  sw_add(0, 0x1234, 0x0072, 0xff0000);
  sw_bus *b2 = sw_new(48);
  ASSERT_TRUE(b2);
  sw_scope s2(b2);
  pci_bus *bus1 = s1.bus = sw_scan(b1);
  pci_bus *bus2 = s2.bus = sw_scan(b2);
  ASSERT_TRUE(bus1 && bus2);
  pci_bus_add_devices(bus1);
  pci_bus_add_devices(bus2);
  pci_dev *fn = pci_get_slot(bus1, 0);
  ASSERT_TRUE(fn);
  // Slot 0 of the first bus holds the function at device 0.
  pci_slot *a = pci_create_slot(bus1, 0, "1", nullptr);
  ASSERT_TRUE(!IS_ERR(a));
  EXPECT_TRUE(fn->slot == a);
  // The same name on another bus gets a suffix; a placeholder has no number.
  pci_slot *b = pci_create_slot(bus2, 3, "1", nullptr);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_STREQ(kobject_name(&b->kobj), "1-1");
  pci_slot *p = pci_create_slot(bus2, -1, "ph", nullptr);
  ASSERT_TRUE(!IS_ERR(p));
  char buf[64];
  long n = read_bytes("/sys/bus/pci/slots/1/address", buf, sizeof buf - 1);
  ASSERT_TRUE(n > 0);
  buf[n] = 0;
  EXPECT_STREQ(buf, "002f:00:00\n");
  n = read_bytes("/sys/bus/pci/slots/ph/address", buf, sizeof buf - 1);
  ASSERT_TRUE(n > 0);
  buf[n] = 0;
  EXPECT_STREQ(buf, "0030:00\n");
  n = read_bytes("/sys/bus/pci/slots/1/max_bus_speed", buf, sizeof buf - 1);
  EXPECT_TRUE(n > 0);
  // A hot-plug driver claims slot 0 and renames it; a second claim is refused.
  hotplug_slot hp1{}, hp2{};
  pci_slot *again = pci_create_slot(bus1, 0, "hp0", &hp1);
  ASSERT_TRUE(again == a);
  a->hotplug = &hp1;
  EXPECT_STREQ(kobject_name(&a->kobj), "hp0");
  EXPECT_EQ(PTR_ERR(pci_create_slot(bus1, 0, "hp1", &hp2)), -EBUSY);
  pci_destroy_slot(again);
  // The last reference unlinks the function.
  pci_destroy_slot(a);
  EXPECT_TRUE(fn->slot == nullptr);
  pci_destroy_slot(b);
  pci_destroy_slot(p);
  pci_dev_put(fn);
}

}  // namespace

namespace {

SELFTEST(pci_init, option_words_set_the_tunables) {
  pci_realloc_policy realloc = pci_realloc_enable;
  resource_size_t hpmem = pci_hotplug_mem_size, cbio = pci_cardbus_io_size;
  unsigned flags = pci_flags;
  int mps = pcie_bus_config;
  bool ari = pci_ari_disabled;
  struct {
    const char *text;
    pci_realloc_policy want;
  } const cases[] = {{"realloc=off,hpmemsize=4M", PCI_REALLOC_USER_DISABLED},
                     {"realloc", PCI_REALLOC_USER_ENABLED},
                     {"realloc=on", PCI_REALLOC_USER_ENABLED},
                     {"realloc=maybe", PCI_REALLOC_UNDEFINED}};
  for (const auto &c : cases) {
    pci_realloc_enable = PCI_REALLOC_UNDEFINED;
    char buf[64];
    strscpy(buf, c.text, sizeof buf);
    EXPECT_EQ(pci_setup_option(buf), 0);
    EXPECT_EQ((int)pci_realloc_enable, (int)c.want);
  }
  EXPECT_EQ(pci_hotplug_mem_size, 4194304u);
  u64 seq = log_seq_now();
  char words[] = "pcie_scan_all,,noari,cbiosize=1K,pcie_bus_safe_and_more,foo";
  EXPECT_EQ(pci_setup_option(words), 0);
  EXPECT_TRUE(pci_flags & PCI_SCAN_ALL_PCIE_DEVS);
  EXPECT_TRUE(pci_ari_disabled);
  EXPECT_EQ(pci_cardbus_io_size, 1024u);
  EXPECT_EQ(pcie_bus_config, (int)PCIE_BUS_SAFE);
  EXPECT_EQ(logged_since(seq, "PCI: Unknown option `foo'"), 1);
  pci_realloc_enable = realloc;
  pci_hotplug_mem_size = hpmem;
  pci_cardbus_io_size = cbio;
  pci_flags = flags;
  pcie_bus_config = mps;
  pci_ari_disabled = ari;
}

}  // namespace

// --- benchmarks: emulated instructions, by the cycle counter --------------------------

namespace {

SELFTEST(pci_bench, config_read32) {
  soc_root_bus(0);
  pci_dev *d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
  while (d && pci_domain_nr(d->bus) != 0) d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d);
  if (!d) SELFTEST_SKIP("needs a function on the SoC's host (-device pci-ep)");
  constexpr u32 ROUNDS = 64;
  u32 v = 0, ticks = 0;
  bool ok = true;
  for (u32 r = 0; r < ROUNDS; r++) {
    selftest_bench_begin();
    u32 start = read_c0_count();
    ok &= pci_read_config_dword(d, 0x00, &v) == 0;
    ticks += read_c0_count() - start;
    selftest_bench_end();
  }
  printk("pci_config_read32 %u instructions\n", ticks * 2 / ROUNDS);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v & 0xffff, d->vendor);
  pci_dev_put(d);
}

}  // namespace

namespace {

// A bridge at 00:01.0 with one function behind it at 01:00.0, beside a
// function at 00:02.0.
sw_bus *bridge_bus(unsigned index) {
  sw_bus *b = sw_new(index);
  if (!b) return nullptr;
  sw_fn &br = sw_add(PCI_DEVFN(1, 0), 0x1234, 0x00b0, 0x060400, 1);
  (void)br;
  sw_add(PCI_DEVFN(2, 0), 0x1234, 0x00b2, 0xff0000);
  return b;
}

int record_walk(pci_dev *dev, void *data) {
  char *order = (char *)data;
  size_t n = strlen(order);
  if (n < 15) order[n] = (char)('0' + dev->bus->number * 4 + PCI_SLOT(dev->devfn));
  return 0;
}

SELFTEST(pci_bus_ops, walk_order_windows_and_removal) {
  sw_bus *b = bridge_bus(46);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *br = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(br);
  ASSERT_TRUE(br->subordinate);
  EXPECT_EQ(br->subordinate->number, 1);
  EXPECT_STREQ(br->subordinate->name, "PCI Bus 002e:01");
  EXPECT_EQ(bus->busn_res.end, 1u);
  // Nothing answers behind the bridge on a software bus without routing,
  // so the walk sees the bridge, then its sibling.
  char order[16] = {};
  pci_walk_bus(bus, record_walk, order);
  EXPECT_STREQ(order, "12");
  // A prefetchable window never takes a resource that is not.
  static resource pref = {0x30000000, 0x300fffff, "pref window", IORESOURCE_MEM | IORESOURCE_PREFETCH,
                          nullptr, nullptr, nullptr};
  static resource plain = {0x30100000, 0x301fffff, "plain window", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  pci_bus *child = br->subordinate;
  resource *saved[4];
  for (int i = 0; i < 4; i++) saved[i] = child->resource[i];
  child->resource[0] = &pref;
  child->resource[1] = nullptr;
  child->resource[2] = nullptr;
  child->resource[3] = nullptr;
  resource r = {0, 0xfff, "test bar", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  EXPECT_EQ(pci_bus_alloc_resource(child, &r, 0x1000, 0x1000, 0, 0, nullptr, nullptr), -ENOMEM);
  child->resource[1] = &plain;
  EXPECT_EQ(pci_bus_alloc_resource(child, &r, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(r.start, 0x30100000u);
  EXPECT_EQ(release_resource(&r), 0);
  r.flags |= IORESOURCE_PREFETCH;
  EXPECT_EQ(pci_bus_alloc_resource(child, &r, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
  EXPECT_EQ(r.start, 0x30000000u);
  EXPECT_EQ(release_resource(&r), 0);
  for (int i = 0; i < 4; i++) child->resource[i] = saved[i];
  // Removing the bridge takes its bus with it.
  pci_stop_and_remove_bus_device_locked(br);
  EXPECT_FALSE(pci_find_bus(46, 1));
  EXPECT_FALSE(find(bus, PCI_DEVFN(1, 0)));
  EXPECT_TRUE(find(bus, PCI_DEVFN(2, 0)));
}

SELFTEST(pci_host, ar7240_bar0_shadow) {
  if (ath79_soc_type != ATH79_SOC_AR7240) SELFTEST_SKIP("only AR7240 shadows BAR 0");
  soc_root_bus(0);
  pci_bus *bus = pci_find_bus(0, 0);
  if (!bus || !find(bus, 0)) SELFTEST_SKIP("needs a function on the link (-device pci-ep)");
  pci_dev *d = find(bus, 0);
  u32 orig, v;
  ASSERT_TRUE(pci_read_config_dword(d, 0x10, &orig) == 0);
  // All ones goes to the register itself: its own sizing answer.
  EXPECT_EQ(pci_write_config_dword(d, 0x10, 0xffffffff), 0);
  EXPECT_EQ(pci_read_config_dword(d, 0x10, &v), 0);
  EXPECT_EQ(v & 0xfff00000, 0xfff00000u);
  EXPECT_EQ(pci_write_config_dword(d, 0x10, 0x10000000), 0);
  EXPECT_EQ(pci_read_config_dword(d, 0x10, &v), 0);
  EXPECT_EQ(v, 0x10000000u);
  EXPECT_EQ(pci_write_config_dword(d, 0x10, orig), 0);
}

}  // namespace

namespace {

// The endpoint's reset (function-level with caps=pcie, else through D3hot
// with caps=pm) returns its registers to power-on state; the saved state
// brings them back.
SELFTEST(pci_reset, function_reset_restores_the_configuration) {
  soc_root_bus(0);
  pci_dev *d = pci_get_device(0x1234, 0x0001, nullptr);
  if (!d) SELFTEST_SKIP("no pci-ep endpoint with the default identity");
  if (pci_probe_reset_function(d)) {
    pci_dev_put(d);
    SELFTEST_SKIP("the endpoint has no reset method (caps=pcie or caps=pm)");
  }
  u8 line;
  ASSERT_TRUE(pci_write_config_byte(d, 0x3c, 0x55) == 0);
  u64 before = jiffies;
  EXPECT_EQ(pci_reset_function(d), 0);
  EXPECT_TRUE(jiffies - before >= msecs_to_jiffies(10));
  EXPECT_EQ(pci_read_config_byte(d, 0x3c, &line), 0);
  EXPECT_EQ(line, 0x55);
  EXPECT_EQ(pci_write_config_byte(d, 0x3c, (u8)d->irq), 0);
  // Only one function behind no bridge: no bus reset.
  EXPECT_EQ(pci_probe_reset_bus(d->bus), -ENOTTY);
  pci_dev_put(d);
}

}  // namespace

// --- interrupts through the device tree ---------------------------------------------

// Functions on a root bus whose node is the PCI tree's host: the pin is
// looked up in the host's interrupt map by device number and pin.
SELFTEST(pci_of_irq, pin_through_the_interrupt_map) {
  pci_of_tree t;
  device_node *host = t.node("/pcie@10000000");
  ASSERT_TRUE(host != nullptr);
  sw_bus *b = sw_new(44);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(1, 0), 0x168c, 0x0030, 0x028000).cfg[0x3d] = 1;
  sw_add(PCI_DEVFN(1, 1), 0x168c, 0x0030, 0x028000).cfg[0x3d] = 2;
  sw_add(PCI_DEVFN(2, 0), 0x168c, 0x0030, 0x028000).cfg[0x3d] = 1;
  sw_add(PCI_DEVFN(3, 0), 0x168c, 0x0030, 0x028000).cfg[0x3d] = 1;  // not in the map
  sw_add(PCI_DEVFN(2, 1), 0x168c, 0x0030, 0x028000);                 // no pin
  b->fn[PCI_DEVFN(1, 0)].cfg[0x0e] = 0x80;  // multi-function devices
  b->fn[PCI_DEVFN(2, 0)].cfg[0x0e] = 0x80;
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  bus->dev.of_node = host;
  static const struct {
    unsigned devfn;
    int want_rc;
    u32 want_irq;
  } cases[] = {{PCI_DEVFN(1, 0), 0, 41}, {PCI_DEVFN(1, 1), 0, 42}, {PCI_DEVFN(2, 0), 0, 43},
               {PCI_DEVFN(3, 0), -EINVAL, 0}, {PCI_DEVFN(2, 1), -ENODEV, 0}};
  for (const auto &c : cases) {
    pci_dev *d = find(bus, c.devfn);
    ASSERT_TRUE(d != nullptr);
    of_phandle_ref ref = {};
    const u64 seq = log_seq_now();
    EXPECT_EQ(of_irq_parse_pci(d, &ref), c.want_rc);
    if (c.want_rc == 0) {
      EXPECT_TRUE(ref.np == t.node("/interrupt-controller"));
      EXPECT_EQ(ref.args_count, 1);
      EXPECT_EQ(ref.args[0], c.want_irq);
    }
    // A pinless function fails quietly; a lookup that finds nothing says so.
    EXPECT_EQ(logged_since(seq, "of_irq_parse_pci() failed with rc=-22"), c.want_rc == -EINVAL ? 1 : 0);
  }
  bus->dev.of_node = nullptr;
}
