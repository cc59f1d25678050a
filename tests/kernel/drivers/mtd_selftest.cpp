// The MTD registry over RAM-backed devices: numbers and their reuse, the
// refused second registration, the root-device choice, /proc/mtd, the
// class attributes, the wrappers' checks and the bit-flip rule.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kdev_t.h>
#include <veska/mtd.h>
#include <veska/root_dev.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "log_search.h"
#include "mtd_test.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

// The file's text, or the error as text.
const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

struct counting_user {
  mtd_user_notifier n;
  static int adds, removes;
  static void add(mtd_device *) { adds++; }
  static void remove(mtd_device *) { removes++; }
};
int counting_user::adds, counting_user::removes;

int erase_calls;
void count_erase(mtd_erase_request *) { erase_calls++; }

}  // namespace

SELFTEST(mtd, numbers_reuse_and_the_refused_second_add) {
  static ram_mtd a, b, c, d;
  if (!(a.init("ta", 0x10000, 0x1000) && b.init("tb", 0x10000, 0x1000) && c.init("tc", 0x10000, 0x1000) &&
              d.init("td", 0x10000, 0x1000)))
    SELFTEST_SKIP("no memory for a test MTD device");
  counting_user u = {{counting_user::add, counting_user::remove, {}}};
  counting_user::adds = counting_user::removes = 0;
  register_mtd_user(&u.n);
  int before = counting_user::adds;  // the devices already registered
  EXPECT_EQ(mtd_device_register(&a.mtd, nullptr, 0), 0);
  EXPECT_EQ(mtd_device_register(&b.mtd, nullptr, 0), 0);
  EXPECT_EQ(mtd_device_register(&c.mtd, nullptr, 0), 0);
  EXPECT_EQ(b.mtd.index, a.mtd.index + 1);
  EXPECT_EQ(c.mtd.index, a.mtd.index + 2);
  EXPECT_EQ(counting_user::adds, before + 3);
  // The same record again: refused, and the warning comes once per boot.
  u64 seq = log_seq_now();
  EXPECT_EQ(mtd_device_add(&a.mtd), -EEXIST);
  EXPECT_EQ(mtd_device_add(&a.mtd), -EEXIST);
  EXPECT_TRUE(logged_since(seq, "MTD already registered") <= 1);
  // A freed number is the next one handed out.
  int freed = b.mtd.index;
  EXPECT_EQ(mtd_device_unregister(&b.mtd), 0);
  EXPECT_EQ(counting_user::removes, 1);
  EXPECT_EQ(mtd_device_register(&d.mtd, nullptr, 0), 0);
  EXPECT_EQ(d.mtd.index, freed);
  // References: by number, by record, by name; a held device is busy.
  mtd_device *got = get_mtd_device(nullptr, c.mtd.index);
  ASSERT_TRUE(!IS_ERR(got));
  EXPECT_TRUE(got == &c.mtd);
  EXPECT_EQ(c.mtd.usecount, 1);
  EXPECT_TRUE(get_mtd_device(&a.mtd, c.mtd.index) == ERR_PTR(-ENODEV));
  EXPECT_TRUE(get_mtd_device_nm("no-such-device") == ERR_PTR(-ENODEV));
  mtd_device *byname = get_mtd_device_nm("td");
  EXPECT_TRUE(byname == &d.mtd);
  if (!IS_ERR(byname)) put_mtd_device(byname);
  u64 seq2 = log_seq_now();
  EXPECT_EQ(mtd_device_unregister(&c.mtd), -EBUSY);
  EXPECT_EQ(logged_since(seq2, "with use count 1"), 1);
  put_mtd_device(got);
  EXPECT_EQ(c.mtd.usecount, 0);
  EXPECT_EQ(unregister_mtd_user(&u.n), 0);
  ram_mtd_drop(&c);
  ram_mtd_drop(&d);
  ram_mtd_drop(&a);
  b.fini();
}

SELFTEST(mtd, only_the_first_rootfs_sets_the_root_device) {
  static ram_mtd r1, r2;
  if (!(r1.init("rootfs", 0x10000, 0x1000) && r2.init("rootfs", 0x10000, 0x1000))) SELFTEST_SKIP("no memory for a test MTD device");
  dev_t saved = root_device_number;
  root_device_number = 0;
  u64 seq = log_seq_now();
  EXPECT_EQ(mtd_device_register(&r1.mtd, nullptr, 0), 0);
  EXPECT_EQ(mtd_device_register(&r2.mtd, nullptr, 0), 0);
  EXPECT_EQ(root_device_number, MKDEV(31, (unsigned)r1.mtd.index));
  char want[64];
  snprintf(want, sizeof want, "mtd: device %d (rootfs) set to be root filesystem", r1.mtd.index);
  EXPECT_EQ(logged_since(seq, want), 1);
  EXPECT_EQ(logged_since(seq, "set to be root filesystem"), 1);
  root_device_number = saved;
  ram_mtd_drop(&r2);
  ram_mtd_drop(&r1);
}

SELFTEST(mtd, wrappers_check_ranges_and_permissions) {
  static ram_mtd r;
  if (!r.init("twrap", 0x8000, 0x1000)) SELFTEST_SKIP("no memory for a test MTD device");
  u8 buf[16];
  size_t ret = 99;
  mtd_device *m = &r.mtd;
  EXPECT_EQ(mtd_read(m, 0x8000, 1, &ret, buf), -EINVAL);
  EXPECT_EQ(ret, 0u);
  EXPECT_EQ(mtd_read(m, -1, 1, &ret, buf), -EINVAL);
  EXPECT_EQ(mtd_read(m, 0x7ff0, 17, &ret, buf), -EINVAL);
  EXPECT_EQ(mtd_read(m, 0x100, 0, &ret, buf), 0);
  EXPECT_EQ(r.reads, 0);
  EXPECT_EQ(mtd_read(m, 0x7ff0, 16, &ret, buf), 0);
  EXPECT_EQ(ret, 16u);
  // Writes: in range first, then the permission, then the length.
  EXPECT_EQ(mtd_write(m, 0x8000, 0, &ret, buf), -EINVAL);
  m->flags &= ~MTD_FLAG_WRITEABLE;
  EXPECT_EQ(mtd_write(m, 0x10, 0, &ret, buf), -EROFS);
  mtd_erase_request req = {};
  req.mtd = m;
  req.len = 0x1000;
  EXPECT_EQ(mtd_erase(m, &req), -EROFS);
  EXPECT_EQ(mtd_block_markbad(m, 0), -EOPNOTSUPP);
  m->flags |= MTD_FLAG_WRITEABLE;
  memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(mtd_write(m, 0x10, 16, &ret, buf), 0);
  EXPECT_EQ(r.mem[0x10], 0x5a);
  // Erases: checked, and length 0 completes at once without the driver.
  erase_calls = 0;
  req = {};
  req.mtd = m;
  req.addr = 0x8000;
  EXPECT_EQ(mtd_erase(m, &req), -EINVAL);
  req.addr = 0x1000;
  req.len = 0x7001;
  EXPECT_EQ(mtd_erase(m, &req), -EINVAL);
  req.len = 0;
  req.callback = count_erase;
  EXPECT_EQ(mtd_erase(m, &req), 0);
  EXPECT_EQ(req.state, MTD_ERASE_DONE);
  EXPECT_EQ(erase_calls, 1);
  EXPECT_EQ(r.erases, 0);
  EXPECT_EQ(req.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
  EXPECT_EQ(mtd_erase_wait(m, 0, 0x1000), 0);
  EXPECT_EQ(r.mem[0x10], 0xff);
  // Unsupported operations, and those without a driver test.
  EXPECT_EQ(mtd_is_locked(m, 0, 1), -EOPNOTSUPP);
  EXPECT_EQ(mtd_lock(m, 0x8000, 1), -EINVAL);
  EXPECT_EQ(mtd_lock(m, 0x1000, 0), 0);
  EXPECT_EQ(r.locks, 0);
  EXPECT_EQ(mtd_lock(m, 0x1000, 0x1000), 0);
  EXPECT_EQ(r.locks, 1);
  EXPECT_EQ(mtd_block_isbad(m, 0), 0);
  EXPECT_EQ(mtd_block_isbad(m, 0x8000), -EINVAL);
  mtd_oob_request ops = {};
  EXPECT_EQ(mtd_read_oob(m, 0, &ops), -EOPNOTSUPP);
  EXPECT_EQ(mtd_write_user_prot_reg(m, 0, 4, &ret, buf), -EOPNOTSUPP);
  void *virt;
  EXPECT_EQ(mtd_point(m, 0, 4, &ret, &virt, nullptr), -EOPNOTSUPP);
  // The vectored write's default: each piece in turn.
  u8 p1[3] = {1, 2, 3}, p2[2] = {4, 5};
  kvec v[3] = {{p1, 3}, {nullptr, 0}, {p2, 2}};
  EXPECT_EQ(mtd_writev(m, v, 3, 0x100, &ret), 0);
  EXPECT_EQ(ret, 5u);
  EXPECT_EQ(r.mem[0x103], 4);
  r.fini();
}

SELFTEST(mtd, the_bit_flip_rule) {
  static ram_mtd r;
  if (!r.init("tflip", 0x4000, 0x1000)) SELFTEST_SKIP("no memory for a test MTD device");
  u8 buf[4];
  size_t ret;
  r.bitflips = 3;
  // No ECC: flips are not reported.
  EXPECT_EQ(mtd_read(&r.mtd, 0, 4, &ret, buf), 0);
  r.mtd.ecc_strength = 4;
  r.mtd.bitflip_threshold = 3;
  EXPECT_EQ(mtd_read(&r.mtd, 0, 4, &ret, buf), -EUCLEAN);
  EXPECT_EQ(ret, 4u);
  r.mtd.bitflip_threshold = 4;
  EXPECT_EQ(mtd_read(&r.mtd, 0, 4, &ret, buf), 0);
  // Registration fills an unset threshold from the strength.
  r.mtd.bitflip_threshold = 0;
  ASSERT_TRUE(mtd_device_register(&r.mtd, nullptr, 0) == 0);
  EXPECT_EQ(r.mtd.bitflip_threshold, 4u);
  EXPECT_EQ(r.mtd.erasesize_shift, 12u);
  EXPECT_EQ(r.mtd.erasesize_mask, 0xfffu);
  EXPECT_EQ(r.mtd.writesize_shift, 0u);
  ram_mtd_drop(&r);
}

SELFTEST(mtd, proc_listing_and_class_attributes) {
  kernel_buffers kb;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  ASSERT_TRUE(procfs_mount_once() == 0);
  // Only the geometry is looked at: no memory behind the 16 MiB.
  static mtd_device fw;
  fw = {};
  fw.name = "firmware";
  fw.type = MTD_NORFLASH;
  fw.flags = MTD_CAP_NORFLASH;
  fw.size = 0x1000000;
  fw.erasesize = 0x10000;
  fw.writesize = 1;
  ASSERT_TRUE(mtd_device_register(&fw, nullptr, 0) == 0);
  static char text[2048];
  get("/proc/mtd", text, sizeof text);
  EXPECT_TRUE(strncmp(text, "dev:    size   erasesize  name\n", 31) == 0);
  char want[64], path[64], buf[64];
  snprintf(want, sizeof want, "mtd%d: 01000000 00010000 \"firmware\"\n", fw.index);
  EXPECT_TRUE(strstr(text, want) != nullptr);

  struct {
    const char *file, *text;
  } cases[] = {
      {"type", "nor\n"},       {"flags", "0xc00\n"},    {"size", "16777216\n"},     {"erasesize", "65536\n"},
      {"writesize", "1\n"},    {"subpagesize", "1\n"},  {"oobsize", "0\n"},         {"numeraseregions", "0\n"},
      {"name", "firmware\n"},  {"ecc_strength", "0\n"}, {"ecc_step_size", "0\n"},   {"corrected_bits", "0\n"},
      {"ecc_failures", "0\n"}, {"bad_blocks", "0\n"},   {"bbt_blocks", "0\n"},      {"bitflip_threshold", "0\n"},
  };
  for (auto &c : cases) {
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/%s", fw.index, c.file);
    EXPECT_STREQ(get(path, buf, sizeof buf), c.text);
  }
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/bitflip_threshold", fw.index);
  EXPECT_EQ(put(path, "0x10\n"), 5);
  EXPECT_EQ(fw.bitflip_threshold, 16u);
  EXPECT_EQ(put(path, "010"), 3);
  EXPECT_EQ(fw.bitflip_threshold, 8u);
  EXPECT_EQ(put(path, "ten"), -EINVAL);
  EXPECT_EQ(fw.bitflip_threshold, 8u);
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%dro/dev", fw.index);
  snprintf(want, sizeof want, "90:%d\n", fw.index * 2 + 1);
  EXPECT_STREQ(get(path, buf, sizeof buf), want);
  // The type name of codes without one.
  fw.type = 5;
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/type", fw.index);
  EXPECT_STREQ(get(path, buf, sizeof buf), "unknown\n");
  EXPECT_EQ(mtd_device_unregister(&fw), 0);
  snprintf(path, sizeof path, "/sys/class/mtd/mtd%dro", fw.index);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(path), U(&st)), -ENOENT);
}
