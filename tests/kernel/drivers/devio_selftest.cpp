// Device I/O services: the register accessors against the SoC's GPIO
// registers and a RAM word, port maps, coherent DMA memory (uncached in
// KSEG1, page aligned), managed DMA, declared coherent pools, and the
// managed mappings, regions, interrupts and DMA pools that go with a
// device's resources.
#include <veska/bootmem.h>
#include <veska/devm_io.h>
#include <veska/devnum_map.h>
#include <veska/dma-mapping.h>
#include <veska/dmapool.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/iomap.h>
#include <veska/ioport.h>
#include <veska/memremap.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/scatterlist.h>
#include <veska/slab.h>
#include <veska/vmalloc.h>
#include <veska/irq.h>
#include <veska/mm.h>
#include <veska/platform_device.h>
#include <veska/property.h>
#include <veska/selftest.h>

#include "uevent_tap.h"
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>
#include <mips/uaccess.h>

namespace {

// The GPIO block's interrupt-type register: plain storage while no GPIO
// interrupt is enabled.
volatile void *gpio_int_type() { return (volatile void *)(uintptr_t)KSEG1ADDR(0x18040018); }

platform_device *io_device(const char *name) {
  platform_device *p = platform_device_alloc(name, PLATFORM_DEVID_NONE);
  return platform_device_add(p) == 0 ? p : nullptr;
}

}  // namespace

SELFTEST(devio, accessors_against_soc_registers) {
  quiet_uevent_helper quiet;
  volatile void *reg = gpio_int_type();
  u32 saved = ioread32(reg);
  // The register holds one bit per GPIO line of the SoC.
  iowrite32(0xffffffff, reg);
  u32 m = ioread32(reg);
  ASSERT_TRUE(m >= 0xffff);
  iowrite32(0x12345678 & m, reg);
  EXPECT_EQ(ioread32(reg), 0x12345678u & m);
  EXPECT_EQ(ioread32be(reg), 0x12345678u & m);
  iowrite32be(0x0badf00d & m, reg);
  EXPECT_EQ(ioread32(reg), 0x0badf00du & m);
  // The repeated forms reverse each word's bytes on the way.
  u32 words[2];
  iowrite32(0x3344, reg);
  ioread32_rep(reg, words, 2);
  EXPECT_EQ(words[0], 0x44330000u);
  EXPECT_EQ(words[1], 0x44330000u);
  u32 out[2] = {0x01020304, 0xa1b20000};
  iowrite32_rep(reg, out, 2);
  EXPECT_EQ(ioread32(reg), 0xb2a1u);
  iowrite32(saved, reg);
  // Narrow accesses against a RAM word seen uncached.
  static u32 ram_reg;
  volatile u8 *r = (volatile u8 *)(uintptr_t)KSEG1ADDR(&ram_reg);
  iowrite16(0x1234, r);
  EXPECT_EQ(ioread16(r), 0x1234u);
  EXPECT_EQ(ioread16be(r), 0x1234u);
  u8 bytes[4];
  ioread16_rep(r, bytes, 2);
  const u8 want16[] = {0x34, 0x12, 0x34, 0x12};
  for (int i = 0; i < 4; i++) EXPECT_EQ(bytes[i], want16[i]);
  const u8 in16[] = {0xaa, 0xbb};
  iowrite16_rep(r, in16, 1);
  EXPECT_EQ(ioread16(r), 0xbbaau);
  iowrite8(0x5a, r + 3);
  EXPECT_EQ(ioread8(r + 3), 0x5au);
  const u8 seq[] = {1, 2, 3};
  iowrite8_rep(r + 3, seq, 3);
  ioread8_rep(r + 3, bytes, 2);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 3);
  // Port space: the base is -1, ports from 0x10000 have no mapping.
  EXPECT_EQ(ioport_map(0x10000, 1), (void *)nullptr);
  EXPECT_EQ((uintptr_t)ioport_map(0x3f8, 8), (uintptr_t)0x3f7);
  u32 copy_src[4] = {1, 2, 3, 4};
  static u32 copy_dst[4];
  __iowrite64_copy((void *)(uintptr_t)KSEG1ADDR(copy_dst), copy_src, 2);
  EXPECT_EQ(((volatile u32 *)(uintptr_t)KSEG1ADDR(copy_dst))[3], 4u);
}

SELFTEST(devio, coherent_memory_uncached_and_aligned) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-dma");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  dma_addr_t handle;
  void *buf = dma_alloc_coherent(dev, 100, &handle, GFP_KERNEL);
  ASSERT_TRUE(buf);
  EXPECT_EQ((uintptr_t)buf & 0xe0000000u, (uintptr_t)KSEG1);
  EXPECT_EQ((uintptr_t)buf & (PAGE_SIZE - 1), 0u);
  EXPECT_EQ(handle, (dma_addr_t)CPHYSADDR(buf));
  EXPECT_EQ(((u8 *)buf)[99], 0);
  dma_free_coherent(dev, 100, buf, handle);
  // Managed: freed with the device's resources; an early free forgets it.
  dma_addr_t h1, h2;
  void *m1 = dmam_alloc_coherent(dev, 3 * PAGE_SIZE, &h1, GFP_KERNEL);
  void *m2 = dmam_alloc_coherent(dev, 64, &h2, GFP_KERNEL);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ((uintptr_t)m1 & 0xe0000000u, (uintptr_t)KSEG1);
  dmam_free_coherent(dev, 64, m2, h2);
  EXPECT_EQ(devres_release_all(dev), 1);
  // 64 MiB of RAM from 0 are reached by a 26-bit mask.
  if (max_pfn == 16384) EXPECT_EQ(dma_get_required_mask(dev), 0x3ffffffull);
  platform_device_unregister(p);
}

SELFTEST(devio, declared_coherent_pool) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-pool");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  // Sixteen pages of RAM stand in for device memory.
  page *pages = alloc_pages(GFP_KERNEL, 4);
  ASSERT_TRUE(pages);
  phys_addr_t phys = (phys_addr_t)PFN_PHYS(page_to_pfn(pages));
  EXPECT_EQ(dma_declare_coherent_memory(dev, phys, 0x40000000, 16 * PAGE_SIZE, DMA_MEMORY_MAP), DMA_MEMORY_MAP);
  dma_coherent_mem *first = dev->dma_mem;
  EXPECT_EQ(dma_declare_coherent_memory(dev, phys, 0x40000000, 16 * PAGE_SIZE, DMA_MEMORY_MAP), 0);
  EXPECT_EQ(dev->dma_mem, first);
  dma_addr_t h;
  void *a = nullptr, *b = nullptr, *c = (void *)1;
  EXPECT_EQ(dma_alloc_from_coherent(dev, 5000, &h, &a), 1);
  EXPECT_EQ(h, 0x40000000u);
  EXPECT_EQ((uintptr_t)a, (uintptr_t)KSEG1ADDR(phys));
  EXPECT_EQ(dma_alloc_from_coherent(dev, 4096, &h, &b), 1);
  EXPECT_EQ(h, 0x40002000u);
  // Larger than the pool: no buffer, and the exclusive flag (not set) says fall back.
  EXPECT_EQ(dma_alloc_from_coherent(dev, 65537, &h, &c), 0);
  EXPECT_EQ(c, (void *)nullptr);
  EXPECT_EQ(dma_release_from_coherent(dev, 0, (void *)0x80001000), 0);
  EXPECT_EQ(dma_release_from_coherent(dev, 0, b), 1);
  EXPECT_EQ(dma_alloc_from_coherent(dev, 4096, &h, &b), 1);
  EXPECT_EQ(h, 0x40002000u);
  void *occ = dma_mark_declared_memory_occupied(dev, 0x40008000, 100);
  EXPECT_EQ((uintptr_t)occ, (uintptr_t)KSEG1ADDR(phys) + 8 * PAGE_SIZE);
  EXPECT_TRUE(IS_ERR(dma_mark_declared_memory_occupied(dev, 0x40008000, 100)));
  dma_release_declared_memory(dev);
  EXPECT_EQ(dev->dma_mem, (dma_coherent_mem *)nullptr);
  // Managed declaration: released with the device's resources.
  EXPECT_EQ(dmam_declare_coherent_memory(dev, phys, 0x40000000, 16 * PAGE_SIZE, DMA_MEMORY_IO), DMA_MEMORY_IO);
  EXPECT_EQ(devres_release_all(dev), 1);
  EXPECT_EQ(dev->dma_mem, (dma_coherent_mem *)nullptr);
  __free_pages(pages, 4);
  platform_device_unregister(p);
}

namespace {

irq_return_t devio_handler(int, void *) { return IRQ_RET_HANDLED; }

}  // namespace

SELFTEST(devio, managed_mappings_regions_irqs_and_pools) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-managed");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  resource io = {.start = 0x100, .end = 0x1ff, .name = "io", .flags = IORESOURCE_IO};
  EXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, &io)), -EINVAL);
  resource mem = {.start = 0x18040000, .end = 0x1804003f, .name = nullptr, .flags = IORESOURCE_MEM};
  void *regs = devm_ioremap_resource(dev, &mem);
  ASSERT_TRUE(!IS_ERR(regs));
  EXPECT_EQ((uintptr_t)regs, (uintptr_t)KSEG1ADDR(0x18040000));
  // The region is claimed until the device's resources go.
  EXPECT_EQ(PTR_ERR(devm_ioremap_resource(dev, &mem)), -EBUSY);
  resource node = {.start = 0x1df80000, .end = 0x1df80fff, .name = "devio-node", .flags = IORESOURCE_MEM};
  EXPECT_EQ(devm_request_resource(dev, &iomem_resource, &node), 0);
  resource clash = {.start = 0x1df80800, .end = 0x1df808ff, .name = "devio-clash", .flags = IORESOURCE_MEM};
  EXPECT_EQ(devm_request_resource(dev, &iomem_resource, &clash), -EBUSY);
  EXPECT_EQ(devm_request_threaded_irq(dev, 1, devio_handler, nullptr, 0, "devio", dev), 0);
  EXPECT_TRUE(irq_to_desc(1)->action != nullptr);
  dma_pool *pool = dmam_pool_create("devio", dev, 32, 4, 0);
  ASSERT_TRUE(pool);
  void *ioport = devm_ioport_map(dev, 0x20, 4);
  EXPECT_EQ((uintptr_t)ioport, (uintptr_t)0x1f);
  EXPECT_EQ(devres_release_all(dev), 6);
  EXPECT_EQ(irq_to_desc(1)->action, (irq_action *)nullptr);
  EXPECT_EQ(node.parent, (resource *)nullptr);
  // With the region given back, the same resource maps again.
  regs = devm_ioremap_resource(dev, &mem);
  EXPECT_FALSE(IS_ERR(regs));
  devm_release_mem_region(dev, mem.start, resource_size(&mem));
  devm_iounmap(dev, regs);
  EXPECT_TRUE(list_empty(&dev->devres_head));
  platform_device_unregister(p);
}

// Giving a managed resource back early drops it from the device's list, so
// the final release does not free it a second time.
SELFTEST(devio, managed_early_release) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-early");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  // A line that is not nested takes the handler in hard-interrupt context: 0.
  EXPECT_EQ(devm_request_any_context_irq(dev, 1, devio_handler, 0, "devio-any", dev), 0);
  EXPECT_TRUE(irq_to_desc(1)->action != nullptr);
  EXPECT_TRUE(irq_to_desc(1)->action->handler == devio_handler);
  devm_free_irq(dev, 1, dev);
  EXPECT_EQ(irq_to_desc(1)->action, (irq_action *)nullptr);
  resource node = {.start = 0x1df81000, .end = 0x1df81fff, .name = "devio-node2", .flags = IORESOURCE_MEM};
  EXPECT_EQ(devm_request_resource(dev, &iomem_resource, &node), 0);
  EXPECT_TRUE(node.parent == &iomem_resource);
  devm_release_resource(dev, &node);
  EXPECT_EQ(node.parent, (resource *)nullptr);
  resource *r = __devm_request_region(dev, &ioport_resource, 0x300, 0x10, "devio-ports");
  ASSERT_TRUE(r);
  EXPECT_EQ(__devm_request_region(dev, &ioport_resource, 0x308, 0x4, "devio-clash"), (resource *)nullptr);
  __devm_release_region(dev, &ioport_resource, 0x300, 0x10);
  r = __devm_request_region(dev, &ioport_resource, 0x308, 0x4, "devio-again");
  EXPECT_TRUE(r != nullptr);
  dma_pool *pool = dmam_pool_create("devio-early", dev, 64, 8, 0);
  ASSERT_TRUE(pool);
  dmam_pool_destroy(pool);
  // Only the second port region is left on the list.
  EXPECT_EQ(devres_release_all(dev), 1);
  EXPECT_TRUE(list_empty(&dev->devres_head));
  platform_device_unregister(p);
}

namespace {

// Objects served by the test map, and what the lookups asked for.
kobject served[4];
int asked[8];
int nasked;
devnum_map *st_map;
struct mutex st_map_lock;

kobject *probe_none(dev_t, int *, void *data) {
  if (nasked < 8) asked[nasked++] = (int)(uintptr_t)data;
  return nullptr;
}
kobject *probe_obj(dev_t, int *, void *data) {
  if (nasked < 8) asked[nasked++] = (int)(uintptr_t)data;
  return &served[(uintptr_t)data];
}
// The catch-all registers a range for what it is asked and answers none.
kobject *catch_all(dev_t dev, int *, void *) {
  if (nasked < 8) asked[nasked++] = 9;
  (void)devnum_map_add(st_map, dev, 1, nullptr, probe_obj, nullptr, (void *)3);
  return nullptr;
}
int refuse(dev_t, void *) { return -EBUSY; }

}  // namespace

SELFTEST(devio, device_number_map) {
  quiet_uevent_helper quiet;
  mutex_init(&st_map_lock);
  st_map = devnum_map_create(catch_all, &st_map_lock);
  ASSERT_TRUE(st_map);
  int index;
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(8, 0), 16, nullptr, probe_none, nullptr, (void *)1) == 0);
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(8, 0), 256, nullptr, probe_obj, nullptr, (void *)2) == 0);
  // The shorter range answers none: the longer one is not tried after it.
  nasked = 0;
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(8, 3), &index), (kobject *)nullptr);
  EXPECT_EQ(nasked, 1);
  EXPECT_EQ(asked[0], 1);
  // Outside the short range the long one serves, with the index inside it.
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(8, 20), &index), &served[2]);
  EXPECT_EQ(index, 20);
  // Major 264 shares bucket 9 with major 9 but not its ranges; the catch-all
  // adds a range and the retry finds it.
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(9, 0), 4, nullptr, probe_obj, nullptr, (void *)0) == 0);
  nasked = 0;
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(264, 1), &index), &served[3]);
  EXPECT_EQ(nasked, 2);
  EXPECT_EQ(asked[0], 9);
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(9, 1), &index), &served[0]);
  // A range over majors 10 to 12 is found from each and removed from all.
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(10, 5), MKDEV(12, 1) - MKDEV(10, 5), nullptr, probe_obj, nullptr,
                             (void *)1) == 0);
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(11, 7), &index), &served[1]);
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(12, 0), &index), &served[1]);
  devnum_map_remove(st_map, MKDEV(10, 5), MKDEV(12, 1) - MKDEV(10, 5));
  nasked = 0;
  (void)devnum_map_lookup(st_map, MKDEV(11, 7), &index);
  EXPECT_EQ(asked[0], 9);
  // A refusing lock skips its range without asking it; the ranges after it
  // are longer than the one skipped, so the walk ends there.
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(20, 0), 2, nullptr, probe_obj, refuse, (void *)0) == 0);
  ASSERT_TRUE(devnum_map_add(st_map, MKDEV(20, 0), 8, nullptr, probe_obj, nullptr, (void *)2) == 0);
  nasked = 0;
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(20, 1), &index), (kobject *)nullptr);
  EXPECT_EQ(nasked, 0);
  EXPECT_EQ(devnum_map_lookup(st_map, MKDEV(20, 5), &index), &served[2]);
}

namespace {

const u32 reg_vals[] = {0x1000, 0x20};
const u8 zero_mac[] = {0, 0, 0, 0, 0, 0};
const u8 local_mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char *const mode_rgmii[] = {"RGMII"};
const char *const names[] = {"alpha", "beta", "gamma"};
const property_entry st_props[] = {
    {"reg", DEV_PROP_U32, 2, reg_vals},
    {"mac-address", DEV_PROP_U8, 6, zero_mac},
    {"local-mac-address", DEV_PROP_U8, 6, local_mac},
    {"phy-mode", DEV_PROP_STRING, 1, mode_rgmii},
    {"names", DEV_PROP_STRING, 3, names},
    {nullptr, DEV_PROP_U8, 0, nullptr},
};

}  // namespace

SELFTEST(devio, property_set_reads) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-props");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  // Neither node nor set: strings have no data, arrays no handle to read.
  const char *s;
  EXPECT_EQ(device_property_read_string(dev, "phy-mode", &s), -ENODATA);
  u32 v[3];
  EXPECT_EQ(device_property_read_u32_array(dev, "reg", v, 1), -ENXIO);
  property_set pset = {.fwnode = {}, .properties = st_props};
  device_add_property_set(dev, &pset);
  EXPECT_TRUE(device_property_present(dev, "reg"));
  EXPECT_FALSE(device_property_present(dev, "nope"));
  EXPECT_EQ(device_property_read_u32_array(dev, "reg", nullptr, 0), 2);
  EXPECT_EQ(device_property_read_u32_array(dev, "reg", v, 3), -EOVERFLOW);
  u16 h[2];
  EXPECT_EQ(device_property_read_u16_array(dev, "reg", h, 1), -EPROTO);
  EXPECT_EQ(device_property_read_u32_array(dev, "reg", v, 2), 0);
  EXPECT_EQ(v[1], 0x20u);
  EXPECT_EQ(device_property_read_u32_array(dev, "nope", v, 1), -ENODATA);
  EXPECT_EQ(device_property_match_string(dev, "names", "gamma"), 2);
  EXPECT_EQ(device_property_match_string(dev, "names", "delta"), -ENODATA);
  // An all-zero address is refused; the next property's is taken.
  char mac[6];
  EXPECT_EQ(device_get_mac_address(dev, mac, 6), (void *)mac);
  EXPECT_EQ(memcmp(mac, local_mac, 6), 0);
  EXPECT_EQ(device_get_mac_address(dev, mac, 5), (void *)nullptr);
  // Mode names compare without regard to case.
  EXPECT_EQ(device_get_phy_mode(dev), 7);
  EXPECT_EQ(device_get_dma_attr(dev), DEV_DMA_NOT_SUPPORTED);
  EXPECT_EQ(device_get_child_node_count(dev), 0u);
  platform_device_unregister(p);
}

SELFTEST(devio, memremap_ram_mixed_and_managed) {
  quiet_uevent_helper quiet;
  // RAM comes back through the cached direct window, no mapping made.
  phys_addr_t ram = 0x00400000;
  EXPECT_EQ(memremap(ram, PAGE_SIZE, MEMREMAP_WB), (void *)0x80400000);
  if (max_pfn >= 0x1001) EXPECT_EQ(memremap(0x01000000, PAGE_SIZE, MEMREMAP_WB), (void *)0x81000000);
  // Write-through only: RAM is never mapped a second time.
  EXPECT_EQ(memremap(ram, PAGE_SIZE, MEMREMAP_WT), (void *)nullptr);
  // Straddling the end of RAM into a device window: mixed, refused.
  phys_addr_t end = (phys_addr_t)max_pfn << PAGE_SHIFT;
  resource window = {};
  window.start = end;
  window.end = end + PAGE_SIZE - 1;
  window.name = "memremap test window";
  window.flags = IORESOURCE_MEM;
  ASSERT_TRUE(request_resource(&iomem_resource, &window) == 0);
  EXPECT_EQ(memremap(end - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WB), (void *)nullptr);
  // Not RAM: write-through goes through the uncached window, write-back
  // gets a cached mapping in the mapped area that memunmap takes away.
  phys_addr_t hole = end + 0x100000;
  void *io = memremap(hole, PAGE_SIZE, MEMREMAP_WT);
  EXPECT_EQ(io, (void *)(uintptr_t)(hole | KSEG1));
  memunmap(io);
  void *wb = memremap(hole, PAGE_SIZE, MEMREMAP_WB);
  EXPECT_TRUE((unsigned long)wb >= VMALLOC_START && (unsigned long)wb < VMALLOC_END);
  memunmap(wb);
  memunmap((void *)0x80400000);  // the direct window needs nothing

  platform_device *p = io_device("devio-memremap");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  void *m = devm_memremap(dev, end + 0x100000, PAGE_SIZE, MEMREMAP_WB);
  EXPECT_FALSE(IS_ERR(m));
  EXPECT_EQ(PTR_ERR(devm_memremap(dev, end - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WB)), -ENXIO);
  devm_memunmap(dev, (void *)0x80001000);  // never mapped through it: warns, changes nothing
  devm_memunmap(dev, m);
  EXPECT_EQ(devres_release_all(dev), 0);
  platform_device_unregister(p);
  release_resource(&window);
}

namespace {

// Runs with mm as the test task's address space.
struct dma_mm_scope {
  task_struct *self;
  mm_struct *mm, *old_mm, *old_active;
  explicit dma_mm_scope(mm_struct *m) : self(current), mm(m), old_mm(current->mm), old_active(current->active_mm) {
    self->mm = self->active_mm = mm;
    vmacache_flush(self);
    switch_mm(old_active, mm, self);
  }
  ~dma_mm_scope() {
    vmacache_flush(self);
    self->mm = old_mm;
    self->active_mm = old_active;
    mips_switch_context(&mm->context, old_active ? &old_active->context : &init_mm_context);
  }
};

u32 user_word(unsigned long addr) {
  u32 v = 0xdeadbeef;
  return copy_from_user(&v, (u32)addr, 4) ? 0xfa17fa17u : v;
}

}  // namespace

SELFTEST(devio, coherent_buffers_mapped_into_a_process) {
  quiet_uevent_helper quiet;
  platform_device *p = io_device("devio-mmap");
  ASSERT_TRUE(p);
  device *dev = &p->dev;
  dma_addr_t handle;
  u32 *buf = (u32 *)dma_alloc_coherent(dev, 2 * PAGE_SIZE, &handle, GFP_KERNEL);
  ASSERT_TRUE(buf);
  buf[0] = 0x11110000;
  buf[1024] = 0x22220000;

  sg_table sgt;
  ASSERT_TRUE(dma_common_get_sgtable(dev, &sgt, buf, handle, 5000) == 0);
  EXPECT_EQ(sgt.nents, 1u);
  EXPECT_EQ(sgt.sgl->length, 2 * PAGE_SIZE);
  EXPECT_EQ(sgt.sgl->offset, 0u);
  EXPECT_EQ(page_to_pfn(sg_page(sgt.sgl)), (unsigned long)(CPHYSADDR(buf) >> PAGE_SHIFT));
  sg_free_table(&sgt);

  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    dma_mm_scope s(mm);
    constexpr unsigned long RO = PROT_READ;
    ASSERT_TRUE(sys_mips_mmap2(0x10000000, 2 * PAGE_SIZE, RO, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                               (unsigned long)-1, 0) == 0x10000000);
    vm_area_struct *m = find_vma(mm, 0x10000000);
    m->vm_pgoff = 0;  // as a driver's mmap of its device file sees it
    EXPECT_EQ(dma_common_mmap(dev, m, buf, handle, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(m->vm_page_prot & _CACHE_MASK, (u32)_CACHE_UNCACHED);
    EXPECT_EQ(user_word(0x10000000), 0x11110000u);
    unsigned long pfn1 = 0;
    EXPECT_EQ(follow_pfn(m, 0x10001000, &pfn1), 0);
    EXPECT_EQ(pfn1, (unsigned long)(CPHYSADDR(buf) >> PAGE_SHIFT) + 1);
    EXPECT_EQ(user_word(0x10001000), 0x22220000u);
    // An offset that leaves too little of the buffer.
    ASSERT_TRUE(sys_mips_mmap2(0x20000000, 2 * PAGE_SIZE, RO, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                               (unsigned long)-1, 0) == 0x20000000);
    m = find_vma(mm, 0x20000000);
    m->vm_pgoff = 1;
    EXPECT_EQ(dma_common_mmap(dev, m, buf, handle, 2 * PAGE_SIZE), -ENXIO);
    // Without a pool the pool path declines.
    int ret = 0;
    EXPECT_EQ(dma_mmap_from_coherent(dev, m, buf, PAGE_SIZE, &ret), 0);

    // A buffer of the device's declared pool is mapped from the pool's frames.
    page *pages = alloc_pages(GFP_KERNEL, 2);
    ASSERT_TRUE(pages);
    phys_addr_t phys = (phys_addr_t)PFN_PHYS(page_to_pfn(pages));
    EXPECT_EQ(dma_declare_coherent_memory(dev, phys, 0x40000000, 4 * PAGE_SIZE, DMA_MEMORY_MAP), DMA_MEMORY_MAP);
    void *a = nullptr, *b = nullptr;
    dma_addr_t ha, hb;
    EXPECT_EQ(dma_alloc_from_coherent(dev, PAGE_SIZE, &ha, &a), 1);
    EXPECT_EQ(dma_alloc_from_coherent(dev, PAGE_SIZE, &hb, &b), 1);
    *(volatile u32 *)b = 0x33330000;
    ASSERT_TRUE(sys_mips_mmap2(0x30000000, PAGE_SIZE, RO, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                               (unsigned long)-1, 0) == 0x30000000);
    m = find_vma(mm, 0x30000000);
    m->vm_pgoff = 0;
    EXPECT_EQ(dma_common_mmap(dev, m, b, hb, PAGE_SIZE), 0);
    EXPECT_EQ(user_word(0x30000000), 0x33330000u);
    EXPECT_EQ(dma_mmap_from_coherent(dev, m, b, 8 * PAGE_SIZE, &ret), 0);  // runs past the pool
    dma_release_declared_memory(dev);
    __free_pages(pages, 2);
  }
  mmput(mm);
  dma_free_coherent(dev, 2 * PAGE_SIZE, buf, handle);
  platform_device_unregister(p);
}

namespace {

int early_probes[2];
int early_probe(platform_device *pdev) {
  early_probes[pdev->id]++;
  return 0;
}
platform_driver early_pdrv = {.probe = early_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                              .resume = nullptr, .driver = {.name = "veska-early"}, .id_table = nullptr,
                              .prevent_deferred_probe = false};
char early_opts[16];
early_platform_driver early_drv = {"veska-early-class", &early_pdrv, {nullptr, nullptr}, -2, early_opts,
                                   sizeof early_opts};

}  // namespace

SELFTEST(devio, early_platform_devices) {
  static platform_device d0 = {.name = "veska-early", .id = 0}, d1 = {.name = "veska-early", .id = 1};
  platform_device *devs[] = {&d0, &d1};
  early_platform_add_devices(devs, 2);
  char text[] = "veska-early.1,fast";
  EXPECT_EQ(early_platform_driver_register(&early_drv, text), 0);
  EXPECT_EQ(early_drv.requested_id, 1);
  EXPECT_STREQ(early_opts, "fast");
  // The asked-for instance first; with user_only nothing else.
  EXPECT_EQ(early_platform_driver_probe("veska-early-class", 2, 1), 1);
  EXPECT_EQ(early_probes[1], 1);
  EXPECT_EQ(early_probes[0], 0);
  EXPECT_STREQ(d1.dev.init_name, "veska-early.1");
  // Without it the other instances follow in id order.
  EXPECT_EQ(early_platform_driver_probe("veska-early-class", 2, 0), 2);
  EXPECT_EQ(early_probes[0], 1);
  EXPECT_EQ(early_platform_driver_probe("no-such-class", 1, 0), 0);
  char bad[] = "veska-early:3";
  EXPECT_EQ(early_platform_driver_register(&early_drv, bad), 0);
  EXPECT_EQ(early_drv.requested_id, -3);
  // Clean-up leaves the borrowed links empty for the normal set-up.
  early_platform_cleanup();
  EXPECT_EQ(d0.dev.devres_head.next, (list_head *)nullptr);
  EXPECT_EQ(early_platform_driver_probe("veska-early-class", 1, 0), 0);
  kfree((void *)d1.dev.init_name);
  d1.dev.init_name = nullptr;
}
