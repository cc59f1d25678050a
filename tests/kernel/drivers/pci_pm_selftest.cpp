// BAR mappings and sleep states on the emulator's endpoints: each kind of
// BAR mapped plainly and as a managed mapping that goes with the driver,
// a port BAR through the controller's port window, and the D-state and
// wake-up arming chosen for each system sleep.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/iomap.h>
#include <veska/ioport.h>
#include <veska/irqdomain.h>
#include <veska/of.h>
#include <veska/pci.h>
#include <veska/selftest.h>
#include <mips/addrspace.h>
#include <mips/io.h>
#include <mips/pci.h>
#include <mips/mach-ath79/pci.h>

#include "../../drivers/pci/pci_regs.h"
#include "log_search.h"
#include "pci_sw_bus.h"

namespace {

// The endpoints the pm scenario fits: BARs of every kind and PME from D0
// and D1 only; PME from D3hot and D3cold only; no power management.
constexpr u16 kVendor = 0x1234, kBars = 0x0201, kPmeD3 = 0x0202, kNoPm = 0x0203;

pci_dev *endpoint(u16 device) {
  if (!pci_find_bus(0, 0) && ath79_add_pci_controller() == 0)
    pci_fixup_irqs(pci_common_swizzle, ath79_pci_map_irq);
  return pci_get_device(kVendor, device, nullptr);
}

uintptr_t uncached(resource_size_t phys) { return (uintptr_t)KSEG1ADDR(phys); }

bool mem_free(resource_size_t start, resource_size_t n) {
  resource *r = request_mem_region(start, n, "pci-pm probe");
  if (!r) return false;
  release_mem_region(start, n);
  return true;
}

// --- plain mappings -----------------------------------------------------------------

SELFTEST(pci_iomap, each_kind_of_bar) {
  pci_dev *d = endpoint(kBars);
  if (!d) SELFTEST_SKIP("needs the endpoint 1234:0201 (-device pci-ep,device=0x0201,...)");
  resource_size_t m0 = pci_resource_start(d, 0), m2 = pci_resource_start(d, 2);
  ASSERT_TRUE(m0 && pci_resource_len(d, 0) == 0x1000);
  ASSERT_TRUE(m2 && (pci_resource_flags(d, 2) & IORESOURCE_MEM_64));

  EXPECT_EQ((uintptr_t)pci_iomap(d, 0, 0), uncached(m0));
  EXPECT_EQ((uintptr_t)pci_iomap_range(d, 0, 0x100, 0), uncached(m0 + 0x100));
  EXPECT_EQ((uintptr_t)pci_iomap_range(d, 0, 0x100, 0x10), uncached(m0 + 0x100));
  EXPECT_TRUE(pci_iomap_range(d, 0, 0x1000, 0) == nullptr);  // the offset is the whole BAR
  EXPECT_TRUE(pci_iomap(d, 3, 0) == nullptr);                // an empty BAR
  EXPECT_EQ((uintptr_t)pci_iomap(d, 2, 0), uncached(m2));
  EXPECT_EQ((uintptr_t)pci_iomap_wc(d, 2, 0), uncached(m2));
  EXPECT_EQ((uintptr_t)pci_iomap_wc_range(d, 0, 0x10, 0), uncached(m0 + 0x10));
  // The SoC's host has no port window: its port BAR stays unassigned.
  EXPECT_TRUE(pci_iomap(d, 4, 0) == nullptr);
  EXPECT_TRUE(pci_iomap_wc(d, 4, 0) == nullptr);
  pci_dev_put(d);
}

// A port BAR on a controller with a port window is a cookie in that window.
SELFTEST(pci_iomap, port_bar_through_the_port_map) {
  sw_bus *b = sw_new(0x7a);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  b->hose.io_map_base = 0xb8000000;
  sw_fn &f = sw_add(PCI_DEVFN(1, 0), kVendor, 0x007a, 0xff0000);
  f.bar_mask[4] = 0xffffff00;
  f.bar_fixed[4] = 0x1;
  put32(f, 0x20, 0x1001);  // ports 0x1000-0x10ff
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(d);
  ASSERT_TRUE((pci_resource_flags(d, 4) & IORESOURCE_IO) && pci_resource_start(d, 4) == 0x1000);
  EXPECT_EQ((uintptr_t)pci_iomap(d, 4, 0), 0xb8001000u);
  EXPECT_EQ((uintptr_t)pci_iomap_range(d, 4, 0x20, 0x10), 0xb8001020u);
  EXPECT_TRUE(pci_iomap_range(d, 4, 0x100, 0) == nullptr);
  EXPECT_TRUE(pci_iomap_wc(d, 4, 0) == nullptr);  // ports cannot be write-combined
  EXPECT_EQ((uintptr_t)mips_pci_ioport_map(d, 0x3f8, 8), 0xb80003f8u);
}

// --- managed mappings ---------------------------------------------------------------

struct managed_case {
  int regions_rc, again_null, table_filled, probe_rc;
  bool netdev_ok;
} mc;
int managed_mode;  // 0 map BARs 0 and 2; 1 a mask with an empty BAR; 2 request the rest too

int managed_probe(pci_dev *d, const pci_device_id *) {
  mc = {};
  int rc = pcim_enable_device(d);
  if (rc) return mc.probe_rc = rc;
  if (managed_mode == 0) mc.regions_rc = pcim_iomap_regions(d, 0x5, "pci-pm");
  if (managed_mode == 1) mc.regions_rc = pcim_iomap_regions(d, 0x9, "pci-pm");
  if (managed_mode == 2) mc.regions_rc = pcim_iomap_regions_request_all(d, 0x1, "pci-pm");
  void **t = pcim_iomap_table(d);
  mc.table_filled = (t[0] ? 1 : 0) | (t[2] ? 4 : 0) | (t[3] ? 8 : 0) | (t[4] ? 16 : 0);
  mc.again_null = pcim_iomap(d, 0, 0) == nullptr;
  // A network device of the driver's, freed with the rest at unbind.
  net_device *nd = devm_alloc_etherdev_mqs(&d->dev, 16, 2, 1);
  mc.netdev_ok = nd && nd->num_tx_queues == 2 && nd->num_rx_queues == 1 && !strcmp(nd->name, "eth%d");
  return 0;
}

const pci_device_id managed_ids[] = {{kVendor, kBars, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                     {0, 0, 0, 0, 0, 0, 0}};
pci_driver managed_driver = {.node = {},
                             .name = "pci-pm-managed",
                             .id_table = managed_ids,
                             .probe = managed_probe,
                             .remove = nullptr,
                             .suspend = nullptr,
                             .suspend_late = nullptr,
                             .resume_early = nullptr,
                             .resume = nullptr,
                             .shutdown = nullptr,
                             .sriov_configure = nullptr,
                             .err_handler = nullptr,
                             .driver = {},
                             .dynids = {}};

SELFTEST(pci_iomap, managed_mappings_go_with_the_driver) {
  pci_dev *d = endpoint(kBars);
  if (!d) SELFTEST_SKIP("needs the endpoint 1234:0201");
  if (d->driver) {
    pci_dev_put(d);
    SELFTEST_SKIP("the endpoint has a driver already");
  }
  resource_size_t m0 = pci_resource_start(d, 0), m2 = pci_resource_start(d, 2);
  resource_size_t l2 = pci_resource_len(d, 2);

  managed_mode = 0;
  ASSERT_TRUE(pci_register_driver(&managed_driver) == 0);
  ASSERT_TRUE(d->driver == &managed_driver);
  EXPECT_EQ(mc.regions_rc, 0);
  EXPECT_EQ(mc.table_filled, 1 | 4);
  EXPECT_EQ(mc.again_null, 1);  // a BAR already in the table is not mapped twice
  EXPECT_TRUE(mc.netdev_ok);
  EXPECT_EQ((uintptr_t)pcim_iomap_table(d)[0], uncached(m0));
  EXPECT_FALSE(mem_free(m0, 0x1000));
  EXPECT_FALSE(mem_free(m2, l2));
  // Undoing one BAR by hand leaves the other to the unbind.
  pcim_iounmap_regions(d, 0x1);
  EXPECT_TRUE(pcim_iomap_table(d)[0] == nullptr);
  EXPECT_TRUE(mem_free(m0, 0x1000));
  u64 seq = log_seq_now();
  pcim_iounmap(d, (void *)0x12345678);  // not in the table: a warning, nothing else
  EXPECT_TRUE(logged_since(seq, "lib/devres") >= 1);
  EXPECT_TRUE(pcim_iomap_table(d)[2] != nullptr);
  device_release_driver(&d->dev);
  EXPECT_TRUE(mem_free(m2, l2));

  // A mask naming an empty BAR fails and leaves nothing behind.
  managed_mode = 1;
  EXPECT_EQ(device_attach(&d->dev), 1);
  EXPECT_EQ(mc.regions_rc, -EINVAL);
  EXPECT_EQ(mc.table_filled, 0);
  EXPECT_TRUE(mem_free(m0, 0x1000));
  device_release_driver(&d->dev);

  // Requesting the rest claims BARs 2 and 4 without mapping them.
  managed_mode = 2;
  EXPECT_EQ(device_attach(&d->dev), 1);
  EXPECT_EQ(mc.regions_rc, 0);
  EXPECT_EQ(mc.table_filled, 1);
  EXPECT_FALSE(mem_free(m2, l2));
  device_release_driver(&d->dev);
  EXPECT_TRUE(mem_free(m0, 0x1000));
  EXPECT_TRUE(mem_free(m2, l2));
  pci_unregister_driver(&managed_driver);
  pci_dev_put(d);
}

// --- sleep states and wake-up ---------------------------------------------------------

u16 pmcsr(pci_dev *d) {
  u16 v = 0;
  pci_read_config_word(d, d->pm_cap + 4, &v);
  return v;
}

SELFTEST(pci_pm, state_chosen_for_each_system_sleep) {
  pci_dev *d = endpoint(kBars), *plain = endpoint(kNoPm);
  if (!d || !plain) {
    pci_dev_put(d);
    pci_dev_put(plain);
    SELFTEST_SKIP("needs the endpoints 1234:0201 and 1234:0203");
  }
  static const struct {
    int event;
    pci_power_t state;
  } cases[] = {{PM_EVENT_ON, PCI_D0},
               {PM_EVENT_FREEZE, PCI_D3hot},
               {PM_EVENT_SUSPEND, PCI_D3hot},
               {PM_EVENT_HIBERNATE, PCI_D3hot},
               {PM_EVENT_PRETHAW, PCI_D3hot}};
  for (auto &c : cases) {
    EXPECT_EQ(pci_choose_state(d, pm_message_t{c.event}), c.state);
    EXPECT_EQ(pci_choose_state(plain, pm_message_t{c.event}), PCI_D0);
  }
  u64 seq = log_seq_now();
  EXPECT_EQ(pci_choose_state(d, pm_message_t{0x10}), PCI_D0);
  EXPECT_EQ(logged_since(seq, "unrecognized suspend event 16"), 1);
  EXPECT_FALSE(pci_dev_run_wake(d));
  pci_dev_put(d);
  pci_dev_put(plain);
}

SELFTEST(pci_pm, wake_armed_only_from_states_with_pme) {
  pci_dev *low = endpoint(kBars), *d3 = endpoint(kPmeD3), *plain = endpoint(kNoPm);
  if (!low || !d3 || !plain) {
    pci_dev_put(low);
    pci_dev_put(d3);
    pci_dev_put(plain);
    SELFTEST_SKIP("needs the endpoints 1234:0201, 1234:0202 and 1234:0203");
  }
  EXPECT_EQ(low->pme_support, 0x03u);
  EXPECT_EQ(d3->pme_support, 0x18u);
  EXPECT_TRUE(device_can_wakeup(&low->dev));
  EXPECT_FALSE(device_can_wakeup(&plain->dev));

  // Not allowed to wake the system: refused outside run time.
  device_set_wakeup_enable(&d3->dev, false);
  EXPECT_EQ(__pci_enable_wake(d3, PCI_D3hot, false, true), -EINVAL);
  EXPECT_EQ(d3->wakeup_prepared, 0u);
  // Allowed: armed where the function offers PME, refused where it does not.
  device_set_wakeup_enable(&d3->dev, true);
  EXPECT_EQ(__pci_enable_wake(d3, PCI_D1, false, true), -ENODEV);
  EXPECT_EQ(pmcsr(d3) & 0x100, 0);
  EXPECT_EQ(pci_wake_from_d3(d3, true), 0);
  EXPECT_EQ(d3->wakeup_prepared, 1u);
  EXPECT_EQ(pmcsr(d3) & 0x100, 0x100);
  EXPECT_EQ(pci_wake_from_d3(d3, true), 0);  // already armed
  EXPECT_EQ(pci_wake_from_d3(d3, false), 0);
  EXPECT_EQ(d3->wakeup_prepared, 0u);
  EXPECT_EQ(pmcsr(d3) & 0x100, 0);
  device_set_wakeup_enable(&low->dev, true);
  EXPECT_EQ(pci_wake_from_d3(low, true), -ENODEV);  // no PME from D3 at all

  // Sleep: the deepest state that can still wake the system.
  struct {
    pci_dev *dev;
    bool may_wake;
    pci_power_t state;
    bool armed;
  } sleeps[] = {{d3, true, PCI_D3hot, true},
                {low, true, PCI_D1, true},
                {low, false, PCI_D3hot, false},
                {plain, true, PCI_D0, false}};
  for (auto &s : sleeps) {
    device_set_wakeup_enable(&s.dev->dev, s.may_wake);
    ASSERT_TRUE(pci_enable_device(s.dev) == 0);
    EXPECT_EQ(pci_prepare_to_sleep(s.dev), 0);
    EXPECT_EQ(s.dev->current_state, s.state);
    EXPECT_EQ(s.dev->wakeup_prepared, s.armed ? 1u : 0u);
    if (s.dev->pm_cap) {
      EXPECT_EQ(pmcsr(s.dev) & 3, s.state);
      EXPECT_EQ(pmcsr(s.dev) & 0x100, s.armed ? 0x100 : 0);
    }
    EXPECT_EQ(pci_back_from_sleep(s.dev), 0);
    EXPECT_EQ(s.dev->current_state, PCI_D0);
    EXPECT_EQ(s.dev->wakeup_prepared, 0u);
    if (s.dev->pm_cap) EXPECT_EQ(pmcsr(s.dev) & 0x103, 0);
    pci_disable_device(s.dev);
    device_set_wakeup_enable(&s.dev->dev, false);
  }
  pci_dev_put(low);
  pci_dev_put(d3);
  pci_dev_put(plain);
}

}  // namespace

namespace {

// The link status of a PCI Express endpoint gives the function's bound; a
// conventional function has no link registers and bounds nothing.
SELFTEST(pci_cap, minimum_link_of_a_function) {
  sw_bus *b = sw_new(0x7b);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_fn &f = sw_add(PCI_DEVFN(1, 0), kVendor, 0x007b, 0xff0000);
  put16(f, PCI_STATUS, PCI_STATUS_CAP_LIST);
  f.cfg[PCI_CAPABILITY_LIST] = 0x60;
  f.cfg[0x60] = 0x10;           // PCI Express, last in the list
  put16(f, 0x62, 0x0002);       // version 2, endpoint
  put16(f, 0x60 + 18, 0x1042);  // 5 GT/s, four lanes
  sw_add(PCI_DEVFN(2, 0), kVendor, 0x007c, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *express = find(bus, PCI_DEVFN(1, 0)), *plain = find(bus, PCI_DEVFN(2, 0));
  ASSERT_TRUE(express && plain && pci_is_pcie(express));
  u8 speed = 0, width = 0;
  EXPECT_EQ(pcie_get_minimum_link(express, &speed, &width), 0);
  EXPECT_EQ(speed, 0x15);  // the bus speed code of 5 GT/s
  EXPECT_EQ(width, 4);
  EXPECT_EQ(pcie_get_minimum_link(plain, &speed, &width), 0);
  EXPECT_EQ(speed, 0xff);
  EXPECT_EQ(width, 0);
}

}  // namespace

namespace {

// A root bus's message-interrupt domain is the one registered for its node:
// one serving PCI message interrupts first, else any domain of the node.
SELFTEST(pci_bus_ops, message_interrupt_domain_of_the_bus_node) {
  sw_bus *b = sw_new(0x7d);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(1, 0), kVendor, 0x007d, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  EXPECT_TRUE(pci_host_bridge_msi_domain(bus) == nullptr);  // no node

  device_node node{};
  node.full_name = "/ahb/selftest-pci";
  of_node_init(&node);
  bus->dev.of_node = &node;
  EXPECT_TRUE(pci_host_bridge_msi_domain(bus) == nullptr);  // no domain for it
  irq_domain *any = irq_domain_add_linear(&node, 4, &irq_domain_simple_ops, nullptr);
  ASSERT_TRUE(any);
  EXPECT_TRUE(pci_host_bridge_msi_domain(bus) == any);
  irq_domain *msi = irq_domain_add_linear(&node, 4, &irq_domain_simple_ops, nullptr);
  ASSERT_TRUE(msi);
  msi->bus_token = DOMAIN_BUS_PCI_MSI;
  EXPECT_TRUE(pci_host_bridge_msi_domain(bus) == msi);
  irq_domain_remove(msi);
  irq_domain_remove(any);
  bus->dev.of_node = nullptr;
}

}  // namespace
