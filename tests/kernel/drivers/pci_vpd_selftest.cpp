// Vital product data on a software bus whose functions answer the VPD
// capability's address/data protocol from an image of their own: the
// requests a read or write issues, the refusals, a device that never
// completes, functions that keep their VPD on function 0, the "vpd" file,
// and the searches in a VPD image.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/pci.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../drivers/pci/pci.h"
#include "../../drivers/pci/pci_regs.h"
#include "log_search.h"
#include "pci_file.h"
#include "pci_sw_bus.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

constexpr u16 kVendor = 0x1234;
constexpr int VPD_CAP = 0x40, VPD_ADDR = VPD_CAP + 2, VPD_DATA = VPD_CAP + 4;
constexpr unsigned IMAGE = 64;  // bytes modelled; the address wraps onto them

// A software bus whose VPD-capable functions complete each request on the
// spot unless told to hang.
struct vpd_bus {
  sw_bus sw;  // first, so that the software bus's scope frees the whole
  u8 image[8][IMAGE];
  u16 requests[16];  // address-register writes, in order
  u8 request_fn[16];
  int nreq;
  bool stuck;
};

vpd_bus *vb_of(pci_bus *bus) { return container_of(sw_of(bus), vpd_bus, sw); }

int vpd_read(pci_bus *bus, unsigned devfn, int where, int size, u32 *val) { return sw_read(bus, devfn, where, size, val); }

int vpd_write(pci_bus *bus, unsigned devfn, int where, int size, u32 val) {
  int rc = sw_write(bus, devfn, where, size, val);
  vpd_bus *vb = vb_of(bus);
  sw_fn &f = vb->sw.fn[devfn];
  if (rc || where != VPD_ADDR || size != 2 || f.cfg[VPD_CAP] != PCI_CAP_ID_VPD) return rc;
  u16 addr = (u16)val;
  if (vb->nreq < 16) {
    vb->requests[vb->nreq] = addr;
    vb->request_fn[vb->nreq++] = (u8)devfn;
  }
  if (vb->stuck) return 0;
  u8 *img = vb->image[devfn & 7];
  unsigned at = addr & (IMAGE - 4);
  if (addr & 0x8000) {
    for (int i = 0; i < 4; i++) img[at + i] = f.cfg[VPD_DATA + i];
    put16(f, VPD_ADDR, addr & 0x7fff);
  } else {
    for (int i = 0; i < 4; i++) f.cfg[VPD_DATA + i] = img[at + i];
    put16(f, VPD_ADDR, addr | 0x8000);
  }
  return 0;
}

pci_ops vpd_ops = {.map_bus = nullptr, .read = vpd_read, .write = vpd_write};

vpd_bus *vpd_new(unsigned index) {
  auto *vb = (vpd_bus *)kzalloc(sizeof(vpd_bus), GFP_KERNEL);
  if (!vb) return nullptr;
  vb->sw.hose.index = index;
  vb->sw.hose.pci_ops_ = &vpd_ops;
  swb = &vb->sw;
  for (unsigned fn = 0; fn < 8; fn++)
    for (unsigned i = 0; i < IMAGE; i++) vb->image[fn][i] = (u8)(fn << 6 | i);
  return vb;
}

// A function with the VPD capability alone in its list.
sw_fn &add_vpd_fn(unsigned devfn, u16 device, u8 hdr = 0) {
  sw_fn &f = sw_add(devfn, kVendor, device, 0xff0000, hdr);
  f.cfg[0x06] = 0x10;  // a capability list
  f.cfg[0x34] = VPD_CAP;
  f.cfg[VPD_CAP] = PCI_CAP_ID_VPD;
  return f;
}

SELFTEST(pci_vpd, reads_and_writes_in_words_with_their_refusals) {
  vpd_bus *vb = vpd_new(0xa4);
  ASSERT_TRUE(vb);
  sw_scope scope(&vb->sw);
  add_vpd_fn(PCI_DEVFN(0, 0), 0x00a4);
  sw_add(PCI_DEVFN(1, 0), kVendor, 0x00a5, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(&vb->sw);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  pci_dev *d = find(bus, PCI_DEVFN(0, 0)), *none = find(bus, PCI_DEVFN(1, 0));
  ASSERT_TRUE(d && none);
  EXPECT_EQ(pci_vpd_size(d), 0x8000u);
  EXPECT_EQ(pci_vpd_size(none), 0u);
  u8 buf[16];
  EXPECT_EQ(pci_read_vpd(none, 0, 4, buf), -ENODEV);
  EXPECT_EQ(pci_write_vpd(none, 0, 4, buf), -ENODEV);

  // Reads: each touched word is one request; the bytes are cut from them.
  const struct {
    loff_t pos;
    size_t count;
    long want;        // the result
    u16 requests[3];  // the address-register writes, 0xffff ends
  } reads[] = {
      {2, 5, 5, {0, 4, 0xffff}},
      {0, 4, 4, {0, 0xffff}},
      {7, 1, 1, {4, 0xffff}},
      {0x7ffc, 4, 4, {0x7ffc, 0xffff}},
      {0x8000, 0, 0, {0xffff}},
      {0x7ffe, 4, -EINVAL, {0xffff}},
      {0x8001, 0, -EINVAL, {0xffff}},
      {-1, 1, -EINVAL, {0xffff}},
  };
  for (const auto &r : reads) {
    vb->nreq = 0;
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ((long)pci_read_vpd(d, r.pos, r.count, buf), r.want);
    int n = 0;
    while (r.requests[n] != 0xffff) n++;
    EXPECT_EQ(vb->nreq, n);
    for (int i = 0; i < n && i < vb->nreq; i++) EXPECT_EQ(vb->requests[i], r.requests[i]);
    for (long i = 0; i < r.want; i++) EXPECT_EQ(buf[i], (u8)((r.pos + i) & (IMAGE - 1)));
    EXPECT_EQ(buf[r.want > 0 ? r.want : 0], 0xee);  // nothing past the count
  }

  // Writes: whole words at word offsets only.
  const u8 data[8] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3};
  const struct {
    loff_t pos;
    size_t count;
    long want;
  } writes[] = {{2, 4, -EINVAL}, {0, 6, -EINVAL}, {0x7ffc, 8, -EINVAL}, {-4, 4, -EINVAL}, {8, 8, 8}};
  for (const auto &w : writes) {
    vb->nreq = 0;
    EXPECT_EQ((long)pci_write_vpd(d, w.pos, w.count, data), w.want);
    EXPECT_EQ(vb->nreq, w.want > 0 ? (int)w.count / 4 : 0);
  }
  EXPECT_EQ(vb->requests[0], 0x8008);
  EXPECT_EQ(vb->requests[1], 0x800c);
  EXPECT_EQ(memcmp(vb->image[0] + 8, data, 8), 0);
  ASSERT_TRUE(pci_read_vpd(d, 8, 8, buf) == 8);
  EXPECT_EQ(memcmp(buf, data, 8), 0);

  // The "vpd" file is the VPD address space, read through the same reader.
  if (!sysfs_mount_once()) {
    char path[64];
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/vpd", pci_name(d));
    EXPECT_EQ(size_of(path), (loff_t)0x8000);
    vb->nreq = 0;
    EXPECT_EQ(read_bytes(path, buf, 5, 10), 5);
    EXPECT_EQ(vb->nreq, 2);
    EXPECT_EQ(buf[0], data[2]);
    EXPECT_EQ(buf[4], data[6]);
    // Past the end nothing moves; a count reaching past it is cut.
    EXPECT_EQ(read_bytes(path, buf, 4, 0x8000), 0);
    EXPECT_EQ(read_bytes(path, buf, 8, 0x7ffc), 4);
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/vpd", pci_name(none));
    EXPECT_EQ(size_of(path), (loff_t)-1);
  }
}

// A device that never flips the flag: the transfer ends after the deadline,
// and the next one first waits for the old request to complete.
SELFTEST(pci_vpd, a_request_that_never_completes_times_out) {
  vpd_bus *vb = vpd_new(0xa5);
  ASSERT_TRUE(vb);
  sw_scope scope(&vb->sw);
  add_vpd_fn(PCI_DEVFN(0, 0), 0x00a6);
  pci_bus *bus = scope.bus = sw_scan(&vb->sw);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, PCI_DEVFN(0, 0));
  ASSERT_TRUE(d);
  vb->stuck = true;
  u8 buf[4] = {};
  u64 seq = log_seq_now();
  unsigned long before = jiffies;
  EXPECT_EQ((long)pci_read_vpd(d, 0, 4, buf), -ETIMEDOUT);
  EXPECT_TRUE(jiffies - before >= 7);
  EXPECT_EQ(logged_since(seq, "vpd r/w failed.  This is likely a firmware bug on this device."), 1);
  EXPECT_EQ(vb->nreq, 1);
  // The old request completes; the next read waits for it, then asks anew.
  vb->stuck = false;
  put16(vb->sw.fn[0], VPD_ADDR, 0x8000);
  vb->nreq = 0;
  EXPECT_EQ((long)pci_read_vpd(d, 4, 4, buf), 4);
  EXPECT_EQ(vb->nreq, 1);
  EXPECT_EQ(buf[0], 4);
}

// Functions that keep their VPD on function 0 of their device forward to
// it; without VPD there, there is none.
SELFTEST(pci_vpd, functions_reading_through_function_0) {
  vpd_bus *vb = vpd_new(0xa6);
  ASSERT_TRUE(vb);
  sw_scope scope(&vb->sw);
  add_vpd_fn(PCI_DEVFN(0, 0), 0x00a7, 0x80);
  add_vpd_fn(PCI_DEVFN(0, 1), 0x00a7);
  sw_add(PCI_DEVFN(1, 0), kVendor, 0x00a8, 0xff0000, 0x80);
  add_vpd_fn(PCI_DEVFN(1, 1), 0x00a8);
  pci_bus *bus = scope.bus = sw_scan(&vb->sw);
  ASSERT_TRUE(bus);
  const struct {
    unsigned devfn;
    bool via_f0;
    long want;
    int image;  // whose bytes come back
  } rows[] = {
      {PCI_DEVFN(0, 1), false, 4, 1},
      {PCI_DEVFN(0, 1), true, 4, 0},
      {PCI_DEVFN(1, 1), true, -ENODEV, -1},
  };
  for (const auto &r : rows) {
    pci_dev *d = find(bus, r.devfn);
    ASSERT_TRUE(d);
    // The operations are chosen when the VPD state is set up.
    pci_vpd_release(d);
    d->vpd = nullptr;
    if (r.via_f0)
      d->dev_flags |= PCI_DEV_FLAGS_VPD_REF_F0;
    else
      d->dev_flags &= ~PCI_DEV_FLAGS_VPD_REF_F0;
    pci_vpd_init(d);
    ASSERT_TRUE(d->vpd);
    vb->nreq = 0;
    u8 buf[4] = {};
    EXPECT_EQ((long)pci_read_vpd(d, 4, 4, buf), r.want);
    if (r.image < 0) {
      EXPECT_EQ(vb->nreq, 0);
      continue;
    }
    EXPECT_EQ(vb->nreq, 1);
    EXPECT_EQ(vb->request_fn[0], (u8)((r.devfn & ~7u) + (unsigned)r.image));
    EXPECT_EQ(buf[0], (u8)(r.image << 6 | 4));
  }
}

// --- searches in a VPD image ------------------------------------------------------------

SELFTEST(pci_vpd, tag_and_keyword_searches) {
  // An identifier string (large 0x82, 5 bytes), read-only data (large 0x90)
  // holding two keywords, a small tag 0x10 with 2 bytes, the end tag.
  static const u8 image[] = {0x82, 0x05, 0x00, 'b', 'o', 'a', 'r', 'd',   // 0
                             0x90, 0x0b, 0x00, 'P', 'N', 0x02, '4', '2',  // 8
                             'S', 'N', 0x03, '0', '0', '7',               // 16
                             0x12, 0xaa, 0xbb,                            // 22
                             0x78,                                        // 25
                             0x91, 0x00, 0x00};                           // 26, after the end
  const struct {
    unsigned off, len;
    u8 tag;
    int want;
  } tags[] = {
      {0, sizeof image, 0x82, 0},
      {0, sizeof image, 0x90, 8},   // past the first: 3 + 5 bytes
      {0, sizeof image, 0x10, 22},  // small tags compare without their length bits
      {0, sizeof image, 0x91, -2},  // the end tag stops the search
      {8, sizeof image, 0x82, -2},
      {0, 10, 0x90, -2},  // a large tag needs its three bytes in range
      {0, 11, 0x90, 8},
  };
  for (const auto &t : tags) EXPECT_EQ(pci_vpd_find_tag(image, t.off, t.len, t.tag), t.want);
  const struct {
    unsigned off, len;
    const char *kw;
    int want;
  } keywords[] = {
      {11, 11, "PN", 11},
      {11, 11, "SN", 16},
      {11, 11, "XX", -2},
      {11, 5, "SN", -2},  // the second field begins past the length
      {11, 8, "SN", 16},
  };
  for (const auto &k : keywords) EXPECT_EQ(pci_vpd_find_info_keyword(image, k.off, k.len, k.kw), k.want);
}

}  // namespace
