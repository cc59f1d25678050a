// The tree's PCI descriptions: a function's assigned addresses by BAR and
// their resources through the host's windows, the window walk merging
// entries that continue each other, a host bridge's bus range and windows
// with their offsets and I/O base, the domain number and the probe-only
// setting of /chosen.
#include <veska/errno.h>
#include <veska/list.h>
#include <veska/of_address.h>
#include <veska/of_pci.h>
#include <veska/pci.h>
#include <veska/selftest.h>
#include <veska/slab.h>

#include "log_search.h"
#include "pci_of_tree.h"

SELFTEST(of_pci, assigned_addresses_and_their_resources) {
  pci_of_tree t;
  device_node *dev = t.node("/pcie@10000000/dev@1,0");
  ASSERT_TRUE(dev != nullptr);
  EXPECT_EQ(of_pci_get_devfn(dev), 0x08);
  u64 size = 0;
  unsigned int flags = 0;
  EXPECT_TRUE(of_get_pci_address(dev, 0, &size, &flags) != nullptr);
  EXPECT_EQ(size, 0x1000ull);
  EXPECT_EQ(flags & (IORESOURCE_MEM | IORESOURCE_IO), (unsigned)IORESOURCE_MEM);
  EXPECT_TRUE(of_get_pci_address(dev, 1, &size, &flags) != nullptr);
  EXPECT_EQ(flags & (IORESOURCE_MEM | IORESOURCE_IO), (unsigned)IORESOURCE_IO);
  EXPECT_TRUE(of_get_pci_address(dev, 2, nullptr, nullptr) == nullptr);
  // Only under a PCI bus: the host itself sits on the root's default bus.
  EXPECT_TRUE(of_get_pci_address(t.node("/pcie@10000000"), 0, nullptr, nullptr) == nullptr);
  resource r;
  EXPECT_EQ(of_pci_address_to_resource(dev, 0, &r), 0);
  EXPECT_EQ(r.start, 0x10000000u);
  EXPECT_EQ(r.end, 0x10000fffu);
  EXPECT_TRUE(r.flags & IORESOURCE_MEM);
  // I/O: PCI 0x100 sits in the window at CPU 0x1000, a port number.
  EXPECT_EQ(of_pci_address_to_resource(dev, 1, &r), 0);
  EXPECT_EQ(r.start, 0x1100u);
  EXPECT_EQ(r.end, 0x11ffu);
  EXPECT_TRUE(r.flags & IORESOURCE_IO);
  EXPECT_EQ(of_pci_address_to_resource(dev, 3, &r), -EINVAL);
  // The assigned addresses are the PCI bus's address property.
  EXPECT_EQ(of_address_to_resource(dev, 0, &r), 0);
  EXPECT_EQ(r.start, 0x10000000u);
}

SELFTEST(of_pci, window_walk_merges_continuing_entries) {
  pci_of_tree t;
  device_node *host = t.node("/pcie@10000000");
  ASSERT_TRUE(host != nullptr);
  of_pci_range_cursor c;
  ASSERT_TRUE(of_pci_range_parser_init(&c, host) == 0);
  of_pci_window w;
  static const struct {
    u64 cpu, pci, size;
    unsigned type;
    bool prefetch;
  } want[] = {{0x10000000, 0x10000000, 0x01000000, IORESOURCE_MEM, false},
              {0x11000000, 0x11000000, 0x00100000, IORESOURCE_MEM, true},
              {0x1000, 0, 0x1000, IORESOURCE_IO, false}};
  int n = 0;
  while (of_pci_range_parser_one(&c, &w)) {
    if (n < 3) {
      EXPECT_EQ(w.cpu_addr, want[n].cpu);
      EXPECT_EQ(w.pci_addr, want[n].pci);
      EXPECT_EQ(w.size, want[n].size);
      EXPECT_EQ(w.flags & IORESOURCE_TYPE_BITS, want[n].type);
      EXPECT_EQ((w.flags & IORESOURCE_PREFETCH) != 0, want[n].prefetch);
    }
    n++;
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(of_pci_range_parser_init(&c, t.node("/pci@20000000")), -ENOENT);
  // A memory window above 4 GiB cannot be a resource here.
  of_pci_window high = {0x02000000, 0, 0x100000000ull, 0x1000, IORESOURCE_MEM};
  resource r;
  EXPECT_EQ(of_pci_range_resource(&high, host, &r), -EINVAL);
  EXPECT_EQ(r.start, (resource_size_t)~0u);
}

SELFTEST(of_pci, host_bridge_resources) {
  pci_of_tree t;
  device_node *host = t.node("/pcie@10000000");
  ASSERT_TRUE(host != nullptr);
  LIST_HEAD(res);
  resource_size_t io_base = 0;
  const u64 seq = log_seq_now();
  ASSERT_TRUE(of_pci_get_host_bridge_resources(host, 0, 0x10, &res, &io_base) == 0);
  EXPECT_EQ(logged_since(seq, "PCI host bridge /pcie@10000000 ranges:"), 1);
  EXPECT_EQ(logged_since(seq, "  MEM 0x10000000..0x10ffffff -> 0x10000000"), 1);
  EXPECT_EQ(logged_since(seq, "   IO 0x00001000..0x00001fff -> 0x00000000"), 1);
  EXPECT_EQ(io_base, 0x1000u);
  int n = 0;
  for (list_head *p = res.next; p != &res; p = p->next, n++) {
    resource_entry *e = container_of(p, resource_entry, node);
    if (n == 0) {  // the bus range, cut to start + 0x10
      EXPECT_EQ(e->res->flags, (unsigned long)IORESOURCE_BUS);
      EXPECT_EQ(e->res->start, 0u);
      EXPECT_EQ(e->res->end, 0x10u);
    } else if (n == 3) {  // the I/O window: port 0x1000 for PCI address 0
      EXPECT_EQ(e->res->start, 0x1000u);
      EXPECT_EQ(e->offset, 0x1000u);
    } else {
      EXPECT_EQ(e->offset, 0u);
    }
    kfree(e->res);
  }
  EXPECT_EQ(n, 4);
  pci_free_resource_list(&res);
  // An I/O window with nowhere to put its base fails and leaves nothing.
  const u64 seq2 = log_seq_now();
  EXPECT_EQ(of_pci_get_host_bridge_resources(host, 0, 0xff, &res, nullptr), -EINVAL);
  EXPECT_EQ(logged_since(seq2, "I/O range found for /pcie@10000000. Please provide an io_base pointer"), 1);
  EXPECT_TRUE(list_empty(&res));
  // No "bus-range" and no "ranges": the given bus numbers, then -ENOENT.
  const u64 seq3 = log_seq_now();
  EXPECT_EQ(of_pci_get_host_bridge_resources(t.node("/pci@20000000"), 2, 5, &res, &io_base), -ENOENT);
  EXPECT_EQ(logged_since(seq3, "  No bus range found for /pci@20000000, using [bus 02-05]"), 1);
  EXPECT_TRUE(list_empty(&res));
}

SELFTEST(of_pci, domain_bus_range_and_probe_only) {
  pci_of_tree t;
  device_node *host = t.node("/pcie@10000000");
  ASSERT_TRUE(host != nullptr);
  EXPECT_EQ(of_get_pci_domain_nr(host), 3);
  EXPECT_EQ(of_get_pci_domain_nr(t.node("/pci@20000000")), -EINVAL);
  resource r;
  EXPECT_EQ(of_pci_parse_bus_range(host, &r), 0);
  EXPECT_EQ(r.end, 0x7fu);
  EXPECT_EQ(of_pci_parse_bus_range(t.node("/pci@20000000"), &r), -EINVAL);
  device_node *saved_chosen = of_chosen_node;
  const unsigned saved_flags = pci_flags;
  of_chosen_node = t.node("/chosen");
  pci_flags &= ~PCI_PROBE_ONLY;
  const u64 seq = log_seq_now();
  of_pci_check_probe_only();
  EXPECT_TRUE(pci_flags & PCI_PROBE_ONLY);
  EXPECT_EQ(logged_since(seq, "PCI: PROBE_ONLY enabled"), 1);
  of_chosen_node = saved_chosen;
  pci_flags = saved_flags;
}
