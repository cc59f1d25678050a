// The PCI core's board-facing rules on software controllers: the board's
// interrupt map, bus numbering across host controllers, a driver's managed
// resources at unbind, and INTx masking through the command register.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <mips/pci.h>
#include <mips/mach-ath79/pci.h>

#include "../../drivers/pci/pci_regs.h"
#include "log_search.h"
#include "pci_sw_bus.h"

namespace {

constexpr u16 kVendor = 0x1234;

// --- interrupt lines from the board's map ----------------------------------------

SELFTEST(pci_host, board_map_entry_of_minus_one_gives_no_irq) {
  sw_bus *b = sw_new(0x70);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(3, 0), kVendor, 0x0070, 0xff0000).cfg[PCI_INTERRUPT_PIN] = 1;
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, PCI_DEVFN(3, 0));
  ASSERT_TRUE(d);
  static const ath79_pci_irq board_map[] = {{0, 3, 1, -1}, {0, 3, 2, 45}};
  ath79_pci_set_irq_map(2, board_map);
  u64 seq = log_seq_now();
  EXPECT_EQ(ath79_pci_map_irq(d, 3, 1), -1);
  EXPECT_EQ(logged_since(seq, "pci 0070:00:03.0: no irq found for pin 1"), 1);
  EXPECT_EQ(ath79_pci_map_irq(d, 3, 2), 45);
  EXPECT_EQ(logged_since(seq, "pci 0070:00:03.0: using irq 45 for pin 2"), 1);
  // A slot the map does not name has no line either.
  EXPECT_EQ(ath79_pci_map_irq(d, 4, 1), -1);
  EXPECT_EQ(logged_since(seq, "pci 0070:00:03.0: no irq found for pin 1"), 2);
  // The next lookup picks the family's map again.
  ath79_pci_set_irq_map(0, nullptr);
}

// --- bus numbers across host controllers ----------------------------------------

int empty_read(pci_bus *, unsigned, int, int, u32 *val) {
  *val = 0xffffffff;
  return PCIBIOS_DEVICE_NOT_FOUND;
}
int empty_write(pci_bus *, unsigned, int, int, u32) { return PCIBIOS_DEVICE_NOT_FOUND; }
pci_ops empty_ops = {.map_bus = nullptr, .read = empty_read, .write = empty_write};

// Registered controllers stay on the registry's list for good, so these
// live for the whole boot.
struct test_host {
  pci_host_controller hose;
  resource mem, io, busn;
};
test_host hosts[2];

SELFTEST(pci_host, numbering_starts_again_after_a_root_bus_ending_at_224) {
  if (!pci_started) SELFTEST_SKIP("PCI start-up has not run");
  if (hosts[0].hose.pci_ops_) SELFTEST_SKIP("the test controllers are registered already");
  for (int i = 0; i < 2; i++) {
    test_host &h = hosts[i];
    h.mem = {(resource_size_t)0x2f000000 + i * 0x100000, (resource_size_t)0x2f0fffff + i * 0x100000,
             "pci-host test mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
    h.io = {(resource_size_t)0xe000 + i * 0x100, (resource_size_t)0xe0ff + i * 0x100, "pci-host test io",
            IORESOURCE_IO, nullptr, nullptr, nullptr};
    h.hose.pci_ops_ = &empty_ops;
    h.hose.mem_resource = &h.mem;
    h.hose.io_resource = &h.io;
    h.hose.io_map_base = 0xe000;
    h.hose.index = 0x71 + i;
  }
  // The first ends at bus 224 whatever number it starts at.
  hosts[0].busn = {0, 224, "pci-host test busn", IORESOURCE_BUS, nullptr, nullptr, nullptr};
  hosts[0].hose.busn_resource = &hosts[0].busn;
  pci_register_host_controller(&hosts[0].hose);
  pci_bus *first = hosts[0].hose.bus;
  ASSERT_TRUE(first);
  EXPECT_EQ((int)first->busn_res.end, 224);
  // The first took the number the next controller would have had; the
  // second ends where numbering goes back to it, so controllers registered
  // later (the SoC's own, in other cases) number as they would have.
  int before = (int)first->number;
  hosts[1].busn = {0, (resource_size_t)(before ? before - 1 : 224), "pci-host test busn", IORESOURCE_BUS,
                   nullptr, nullptr, nullptr};
  hosts[1].hose.busn_resource = &hosts[1].busn;
  pci_register_host_controller(&hosts[1].hose);
  pci_bus *second = hosts[1].hose.bus;
  ASSERT_TRUE(second);
  EXPECT_EQ((int)second->number, 0);
  EXPECT_EQ(hosts[1].hose.need_domain_info, 1u);
  EXPECT_EQ(pci_domain_nr(second), 0x72);
  EXPECT_EQ(pci_proc_domain(second), 1);
  EXPECT_TRUE(pci_find_bus(0x72, 0) == second);
  for (test_host &h : hosts) {
    pci_stop_root_bus(h.hose.bus);
    pci_remove_root_bus(h.hose.bus);
    h.hose.bus = nullptr;
    release_resource(&h.mem);
    release_resource(&h.io);
  }
}

// --- managed resources at unbind ------------------------------------------------

const pci_device_id managed_ids[] = {{kVendor, 0x0073, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0}};
bool managed_pin;
int managed_probe_err;

int managed_probe(pci_dev *dev, const pci_device_id *) {
  managed_probe_err = pcim_enable_device(dev);
  if (managed_probe_err) return managed_probe_err;
  managed_probe_err = pci_request_regions(dev, "pci-managed");
  if (managed_probe_err) return managed_probe_err;
  pci_set_master(dev);
  pci_intx(dev, 0);
  if (managed_pin) pcim_pin_device(dev);
  return 0;
}

pci_driver managed_driver = {.node = {}, .name = "pci-managed", .id_table = managed_ids, .probe = managed_probe,
                             .remove = nullptr, .suspend = nullptr, .suspend_late = nullptr,
                             .resume_early = nullptr, .resume = nullptr, .shutdown = nullptr,
                             .sriov_configure = nullptr, .err_handler = nullptr, .driver = {}, .dynids = {}};

u16 command_of(pci_dev *d) {
  u16 cmd = 0;
  pci_read_config_word(d, PCI_COMMAND, &cmd);
  return cmd;
}

bool region_free(resource_size_t start, resource_size_t n) {
  resource *r = request_mem_region(start, n, "pci-managed probe");
  if (!r) return false;
  release_mem_region(start, n);
  return true;
}

SELFTEST(pci_drv, managed_resources_are_released_at_unbind) {
  sw_bus *b = sw_new(0x73);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_fn &f = sw_add(PCI_DEVFN(1, 0), kVendor, 0x0073, 0xff0000);
  f.cfg[PCI_INTERRUPT_PIN] = 1;
  f.bar_mask[0] = 0xfffff000;  // 4 KiB of memory at an address the bus holds
  put32(f, 0x10, 0x2e000000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  pci_dev *d = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(d);
  ASSERT_TRUE(pci_resource_start(d, 0) == 0x2e000000);
  managed_pin = false;
  ASSERT_TRUE(pci_register_driver(&managed_driver) == 0);
  EXPECT_EQ(managed_probe_err, 0);
  EXPECT_TRUE(d->driver == &managed_driver);
  EXPECT_EQ(d->enable_cnt, 1);
  EXPECT_EQ(command_of(d) & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE),
            PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE);
  EXPECT_FALSE(region_free(0x2e000000, 0x1000));

  // Unbinding undoes all of it: the region, the INTx setting, the enable.
  device_release_driver(&d->dev);
  EXPECT_FALSE(d->driver);
  EXPECT_EQ(d->enable_cnt, 0);
  EXPECT_FALSE(d->is_busmaster);
  EXPECT_EQ(command_of(d) & (PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE), 0);
  EXPECT_TRUE(region_free(0x2e000000, 0x1000));

  // A pinned device stays enabled past the unbind; its region still goes.
  managed_pin = true;
  EXPECT_EQ(device_attach(&d->dev), 1);
  EXPECT_TRUE(d->driver == &managed_driver);
  device_release_driver(&d->dev);
  EXPECT_EQ(d->enable_cnt, 1);
  EXPECT_TRUE(region_free(0x2e000000, 0x1000));
  EXPECT_EQ(command_of(d) & PCI_COMMAND_INTX_DISABLE, 0);
  pci_disable_device(d);
  EXPECT_EQ(d->enable_cnt, 0);
  pci_unregister_driver(&managed_driver);
}

// --- INTx masking -----------------------------------------------------------------

SELFTEST(pci_drv, intx_masking_follows_the_pending_bit) {
  sw_bus *b = sw_new(0x74);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(0, kVendor, 0x0074, 0xff0000).cfg[PCI_INTERRUPT_PIN] = 1;
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, 0);
  ASSERT_TRUE(d);
  sw_fn &f = b->fn[0];
  EXPECT_TRUE(pci_intx_mask_supported(d));
  EXPECT_EQ(command_of(d) & PCI_COMMAND_INTX_DISABLE, 0);  // the probe leaves the command as it was

  // A mask changes the command only while the function has an interrupt
  // pending, an unmask only while it has none.
  struct {
    bool mask, pending, masked_before;
    bool updated, masked_after;
  } const cases[] = {
      {true, true, false, true, true},    {true, false, false, false, false},
      {true, true, true, true, true},     {false, true, true, false, true},
      {false, false, true, true, false},  {false, false, false, true, false},
  };
  for (auto &c : cases) {
    u16 cmd = c.masked_before ? PCI_COMMAND_INTX_DISABLE : 0;
    put16(f, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
    put16(f, PCI_STATUS, c.pending ? PCI_STATUS_INTERRUPT : 0);
    bool updated = c.mask ? pci_check_and_mask_intx(d) : pci_check_and_unmask_intx(d);
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ((command_of(d) & PCI_COMMAND_INTX_DISABLE) != 0, c.masked_after);
    EXPECT_EQ(command_of(d) & PCI_COMMAND_MEMORY, PCI_COMMAND_MEMORY);
    u16 status = 0;
    pci_read_config_word(d, PCI_STATUS, &status);
    EXPECT_EQ(status, c.pending ? PCI_STATUS_INTERRUPT : 0);
  }

  // pci_intx sets and clears the same bit and nothing else.
  put16(f, PCI_COMMAND, PCI_COMMAND_MEMORY);
  pci_intx(d, 0);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY | PCI_COMMAND_INTX_DISABLE);
  pci_intx(d, 1);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY);
  d->broken_intx_masking = 1;
  EXPECT_FALSE(pci_intx_mask_supported(d));
}

}  // namespace
