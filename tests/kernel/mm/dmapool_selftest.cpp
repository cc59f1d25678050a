// DMA pools: the parameter rules, blocks placed so none crosses the
// boundary and every one honours the alignment, reuse after a free, the
// zeroing flag, the "pools" text and file, and the reports of a bad free
// and a busy destroy.
#include <veska/device.h>
#include <veska/dmapool.h>
#include <veska/err.h>
#include <veska/kernel.h>
#include <veska/kernfs.h>
#include <veska/selftest.h>
#include <veska/string.h>

namespace {

// Two devices of their own, made at first use and kept for the boot.
device *test_device(device **slot, const char *name) {
  if (!*slot) {
    device *d = root_device_register(name);
    *slot = IS_ERR(d) ? nullptr : d;
  }
  return *slot;
}
device *dev_a() {
  static device *d;
  return test_device(&d, "dmapool_a");
}
device *dev_b() {
  static device *d;
  return test_device(&d, "dmapool_b");
}

// Whether the device's directory holds a "pools" file.
bool has_pools_file(device *dev) {
  kernfs_node *kn = kernfs_find_and_get_ns(dev->kobj.sd, "pools", nullptr);
  if (!kn) return false;
  kernfs_put(kn);
  return true;
}

}  // namespace

SELFTEST(dmapool, create_rules) {
  struct {
    size_t size, align, boundary;
    size_t want_size;  // 0: no pool
    size_t want_boundary;
  } cases[] = {
      {3, 0, 0, 4, 4096},       // below 4 bytes, align 0 is 1, boundary the chunk
      {24, 16, 0, 32, 4096},    // rounded up to the alignment
      {24, 16, 100, 0, 0},      // boundary not a power of two
      {64, 0, 32, 0, 0},        // boundary below the size
      {0, 0, 0, 0, 0},          // nothing to hand out
      {16, 12, 0, 0, 0},        // alignment not a power of two
      {6000, 0, 0, 6000, 6000}, // a block larger than a page is one chunk
      {64, 8, 256, 64, 256},
  };
  for (auto &c : cases) {
    dma_pool *p = dma_pool_create("rules", dev_a(), c.size, c.align, c.boundary);
    if (!c.want_size) {
      EXPECT_TRUE(p == nullptr);
      continue;
    }
    ASSERT_TRUE(p != nullptr);
    EXPECT_EQ(p->size, c.want_size);
    EXPECT_EQ(p->boundary, c.want_boundary);
    EXPECT_EQ(p->allocation, c.want_size > 4096 ? c.want_size : (size_t)4096);
    dma_pool_destroy(p);
  }
  EXPECT_TRUE(dma_pool_create("rules", nullptr, 32, 0, 0) == nullptr);
  dma_pool_destroy(nullptr);
}

SELFTEST(dmapool, blocks_honour_boundary_and_alignment) {
  dma_pool *p = dma_pool_create("bounded", dev_a(), 64, 64, 256);
  ASSERT_TRUE(p != nullptr);
  // Three blocks fit before each boundary: 48 in a chunk, the 49th opens
  // a second chunk.
  constexpr unsigned N = 49;
  static void *va[N];
  static dma_addr_t bus[N];
  for (unsigned i = 0; i < N; i++) {
    va[i] = dma_pool_alloc(p, gfp_kernel, &bus[i]);
    ASSERT_TRUE(va[i] != nullptr);
  }
  const dma_addr_t base = bus[0];
  const unsigned want[] = {0, 64, 128, 256, 320, 384, 512};
  for (unsigned i = 0; i < ARRAY_SIZE(want); i++) EXPECT_EQ(bus[i] - base, (dma_addr_t)want[i]);
  unsigned crossing = 0, misaligned = 0, mismatched = 0;
  for (unsigned i = 0; i < N; i++) {
    if (bus[i] / 256 != (bus[i] + 63) / 256) crossing++;
    if (bus[i] % 64) misaligned++;
    // CPU and bus addresses move together within a chunk.
    if (i < 48 && (uintptr_t)va[i] - (uintptr_t)va[0] != bus[i] - base) mismatched++;
  }
  EXPECT_EQ(crossing, 0u);
  EXPECT_EQ(misaligned, 0u);
  EXPECT_EQ(mismatched, 0u);
  EXPECT_EQ(bus[47] - base, (dma_addr_t)(15 * 256 + 128));
  EXPECT_TRUE(bus[48] - base >= 4096 || bus[48] < base);

  // A freed block is the next one handed out from its chunk; the chunk
  // list is searched newest first.
  dma_pool_free(p, va[48], bus[48]);
  dma_addr_t again;
  void *v = dma_pool_alloc(p, gfp_kernel, &again);
  EXPECT_TRUE(v == va[48]);
  EXPECT_EQ(again, bus[48]);

  // Zeroing clears the whole block.
  memset(v, 0xa5, 64);
  dma_pool_free(p, v, again);
  u8 *z = (u8 *)dma_pool_alloc(p, gfp_kernel | __GFP_ZERO, &again);
  EXPECT_TRUE(z == va[48]);
  unsigned nonzero = 0;
  for (unsigned i = 0; z && i < 64; i++) nonzero += z[i] != 0;
  EXPECT_EQ(nonzero, 0u);

  for (unsigned i = 0; i < N; i++) dma_pool_free(p, va[i], bus[i]);
  dma_pool_destroy(p);
}

SELFTEST(dmapool, pools_text_and_reports) {
  ASSERT_TRUE(dev_a() && dev_b());
  EXPECT_FALSE(has_pools_file(dev_a()));
  dma_pool *other = dma_pool_create("elsewhere", dev_b(), 16, 0, 0);
  dma_pool *p = dma_pool_create("buffer", dev_a(), 32, 0, 0);
  ASSERT_TRUE(p && other);
  EXPECT_TRUE(has_pools_file(dev_a()) && has_pools_file(dev_b()));
  dma_addr_t bus[3];
  void *va[3];
  for (int i = 0; i < 3; i++) va[i] = dma_pool_alloc(p, gfp_kernel, &bus[i]);
  ASSERT_TRUE(va[0] && va[1] && va[2]);
  static char text[4096];
  size_t len = dma_pool_pools_show(dev_a(), text);
  EXPECT_STREQ(text, "poolinfo - 0.1\nbuffer              3  128   32  1\n");
  EXPECT_EQ(len, strlen(text));
  dma_pool_pools_show(dev_b(), text);
  EXPECT_STREQ(text, "poolinfo - 0.1\nelsewhere           0    0   16  0\n");

  // An address of no chunk of the pool changes nothing.
  dma_pool_free(p, va[0], bus[0] + 0x100000);
  dma_pool_pools_show(dev_a(), text);
  EXPECT_STREQ(text, "poolinfo - 0.1\nbuffer              3  128   32  1\n");

  // Destroyed with blocks in use: reported, the chunk stays allocated.
  dma_pool_destroy(p);
  dma_pool_pools_show(dev_a(), text);
  EXPECT_STREQ(text, "poolinfo - 0.1\n");
  // The file goes with the device's last pool.
  EXPECT_FALSE(has_pools_file(dev_a()));
  EXPECT_TRUE(has_pools_file(dev_b()));
  dma_pool_destroy(other);
  EXPECT_FALSE(has_pools_file(dev_b()));
}
