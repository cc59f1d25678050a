// Device-number maps, the character-device region table and the open
// switch, on the running kernel: ranges of their own majors (well away
// from the built-in drivers'), nodes made with mknod in a scratch
// directory.
#include <veska/cdev.h>
#include <veska/devnum_map.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include "vfs_test.h"

namespace {

// Objects of a test map: a tag each, handed out as the map's objects.
struct probe_obj {
  int tag;
  int calls;
};
constinit probe_obj objs[4] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}};
constinit devnum_map *late_map;

kobject *give(dev_t, int *, void *data) {
  auto *o = static_cast<probe_obj *>(data);
  o->calls++;
  return reinterpret_cast<kobject *>(o);
}
kobject *give_none(dev_t, int *, void *data) {
  static_cast<probe_obj *>(data)->calls++;
  return nullptr;
}
int refuse(dev_t, void *) { return -1; }
// The catch-all registers a range for the number, as a module load would.
kobject *late_register(dev_t dev, int *, void *) {
  (void)devnum_map_add(late_map, dev, 1, nullptr, give, nullptr, &objs[3]);
  return nullptr;
}

int tag_of(kobject *k) { return k ? reinterpret_cast<probe_obj *>(k)->tag : 0; }

}  // namespace

SELFTEST(chrdev, number_map_prefers_shorter_ranges) {
  static constinit DEFINE_MUTEX(lock);
  devnum_map *map = devnum_map_create(late_register, &lock);
  ASSERT_TRUE(map != nullptr);
  late_map = map;
  int idx = -1;
  // Two ranges over one number: the shorter answers; when it has nothing,
  // the longer one is not asked.
  EXPECT_EQ(devnum_map_add(map, MKDEV(8, 0), 256, nullptr, give, nullptr, &objs[0]), 0);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(8, 3), &idx)), 1);
  EXPECT_EQ(idx, 3);
  EXPECT_EQ(devnum_map_add(map, MKDEV(8, 0), 16, nullptr, give_none, nullptr, &objs[1]), 0);
  objs[0].calls = objs[1].calls = 0;
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(8, 3), &idx)), 0);
  EXPECT_EQ(objs[1].calls, 1);
  EXPECT_EQ(objs[0].calls, 0);
  // Outside the short range the long one answers.
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(8, 100), &idx)), 1);
  // Major 264 shares 9's bucket; containment keeps them apart.
  EXPECT_EQ(devnum_map_add(map, MKDEV(9, 0), 4, nullptr, give, nullptr, &objs[2]), 0);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(9, 1), &idx)), 3);
  // Only the catch-all holds 264:1; it registers a range, and the retry
  // finds it.
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(264, 1), &idx)), 4);
  devnum_map_remove(map, MKDEV(264, 1), 1);
  // A range over majors 10-12 is found from all three and removed from all
  // three at once.
  EXPECT_EQ(devnum_map_add(map, MKDEV(10, 5), MKDEV(12, 3) - MKDEV(10, 5), nullptr, give, nullptr, &objs[2]), 0);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(10, 5), &idx)), 3);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(11, 77), &idx)), 3);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(12, 2), &idx)), 3);
  EXPECT_EQ(idx, (int)(MKDEV(12, 2) - MKDEV(10, 5)));
  devnum_map_remove(map, MKDEV(10, 5), MKDEV(12, 3) - MKDEV(10, 5));
  const unsigned majors[] = {10, 11, 12};
  for (unsigned major : majors) {
    EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(major, 6), &idx)), 4);
    devnum_map_remove(map, MKDEV(major, 6), 1);
  }
  // A refusing lock skips its range; the longer ones behind it are not
  // tried, as after a range that answered none.
  EXPECT_EQ(devnum_map_add(map, MKDEV(9, 0), 2, nullptr, give, refuse, &objs[1]), 0);
  objs[1].calls = objs[2].calls = 0;
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(9, 1), &idx)), 0);
  EXPECT_EQ(objs[1].calls + objs[2].calls, 0);
  EXPECT_EQ(tag_of(devnum_map_lookup(map, MKDEV(9, 3), &idx)), 3);
  devnum_map_remove(map, MKDEV(9, 0), 2);
  devnum_map_remove(map, MKDEV(9, 0), 4);
  devnum_map_remove(map, MKDEV(8, 0), 16);
  devnum_map_remove(map, MKDEV(8, 0), 256);
  // Every bucket points at the catch-all alone again.
  for (devnum_probe *p : map->probes) EXPECT_EQ(p->next, (devnum_probe *)nullptr);
  kfree(map->probes[0]);
  kfree(map);
}

namespace {

// The /proc/devices lines of one slot.
void slot_lines(int slot, char *out, size_t size) {
  seq_file m = {};
  m.buf = out;
  m.size = size;
  chrdev_list_show(&m, slot);
  out[m.count < size ? m.count : size - 1] = 0;
}

}  // namespace

SELFTEST(chrdev, regions_dynamic_majors_and_overlaps) {
  static char text[512];
  // A slot that holds any entry is not handed out: 509 sits in slot 254.
  EXPECT_EQ(register_chrdev_region(MKDEV(509, 0), 1, "tslot"), 0);
  dev_t a = 0, b = 0;
  EXPECT_EQ(alloc_chrdev_region(&a, 3, 2, "tdyn_a"), 0);
  EXPECT_EQ(alloc_chrdev_region(&b, 0, 1, "tdyn_b"), 0);
  // Dynamic majors come from the top of 234-254 down, past the slots the
  // built-in drivers and 509 took.
  EXPECT_TRUE(MAJOR(a) >= 234 && MAJOR(a) < 254);
  EXPECT_EQ(MINOR(a), 3u);
  EXPECT_TRUE(MAJOR(b) >= 234 && MAJOR(b) < MAJOR(a));
  // Slot 254 also holds whatever built-in driver took major 254 first.
  slot_lines(254, text, sizeof text);
  EXPECT_TRUE(strstr(text, "509 tslot\n") != nullptr);
  unregister_chrdev_region(a, 2);
  unregister_chrdev_region(b, 1);
  unregister_chrdev_region(MKDEV(509, 0), 1);

  // Minors 5-7 of major 300 are taken: every overlap is refused, adjacent
  // ranges are accepted.
  EXPECT_EQ(register_chrdev_region(MKDEV(300, 5), 3, "tmid"), 0);
  struct {
    unsigned first, count;
    int want;
  } cases[] = {{0, 10, -EBUSY}, {7, 2, -EBUSY}, {4, 2, -EBUSY}, {6, 1, -EBUSY}, {0, 5, 0}, {8, 2, 0}};
  for (auto &c : cases) EXPECT_EQ(register_chrdev_region(MKDEV(300, c.first), c.count, "tnext"), c.want);
  slot_lines(300 % 255, text, sizeof text);
  EXPECT_STREQ(text, "300 tnext\n300 tmid\n300 tnext\n");
  // A release with another count leaves the entry in place.
  unregister_chrdev_region(MKDEV(300, 5), 2);
  EXPECT_EQ(register_chrdev_region(MKDEV(300, 5), 1, "tagain"), -EBUSY);
  unregister_chrdev_region(MKDEV(300, 5), 3);
  unregister_chrdev_region(MKDEV(300, 0), 5);
  unregister_chrdev_region(MKDEV(300, 8), 2);
  slot_lines(300 % 255, text, sizeof text);
  EXPECT_STREQ(text, "");

  // A range over two majors is two entries, one line each; a long name is
  // cut at 63 characters.
  const char *longname = "a123456789b123456789c123456789d123456789e123456789f123456789g123456789";
  EXPECT_EQ(register_chrdev_region(MKDEV(310, 0), (1u << 20) + 10, longname), 0);
  slot_lines(310 % 255, text, sizeof text);
  EXPECT_STREQ(text, "310 a123456789b123456789c123456789d123456789e123456789f123456789g12\n");
  slot_lines(311 % 255, text, sizeof text);
  EXPECT_STREQ(text, "311 a123456789b123456789c123456789d123456789e123456789f123456789g12\n");
  // A failing step releases the steps before it.
  EXPECT_EQ(register_chrdev_region(MKDEV(312, 0), 1, "tblock"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(311, 100), 1u << 20, "tspan"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(311, 0), 10, "tspan"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(311, 100), 5, "tfree"), 0);
  unregister_chrdev_region(MKDEV(311, 100), 5);
  unregister_chrdev_region(MKDEV(312, 0), 1);
  unregister_chrdev_region(MKDEV(310, 0), (1u << 20) + 10);
  slot_lines(311 % 255, text, sizeof text);
  EXPECT_STREQ(text, "");
}

namespace {

constinit int opens, releases;
int counting_open(inode *, file *f) {
  opens++;
  return f->f_flags & O_APPEND ? -EPERM : 0;
}
int counting_release(inode *, file *) {
  releases++;
  return 0;
}
ssize_t tag_read(file *, char *ubuf, size_t, loff_t *) {
  return copy_to_user((u32)(uintptr_t)ubuf, "T", 1) ? -EFAULT : 1;
}
constinit const file_operations counting_fops = {
    .read = tag_read,
    .open = counting_open,
    .release = counting_release,
};

}  // namespace

SELFTEST(chrdev, open_reaches_the_driver_and_holds_the_record) {
  kernel_buffers g;
  vfs_scratch s("chrdev");
  ASSERT_TRUE(s.ok);
  int major = __register_chrdev(0, 0, 4, "tcount", &counting_fops);
  ASSERT_TRUE(major > 0);
  EXPECT_EQ(sys_mknod(U(s.p("c2")), S_IFCHR | 0600, new_encode_dev(MKDEV(major, 2))), 0);
  EXPECT_EQ(sys_mknod(U(s.p("c9")), S_IFCHR | 0600, new_encode_dev(MKDEV(major, 9))), 0);
  opens = releases = 0;
  long fd = sys_open(U(s.p("c2")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  char c = 0;
  EXPECT_EQ(sys_read((unsigned)fd, U(&c), 1), 1);
  EXPECT_EQ(c, 'T');
  EXPECT_EQ(opens, 1);
  // A second open of the same inode reuses its link to the record.
  long fd2 = sys_open(U(s.p("c2")), O_RDONLY, 0);
  EXPECT_TRUE(fd2 >= 0);
  EXPECT_EQ(opens, 2);
  // The driver's refusal is the open's result.
  EXPECT_EQ(sys_open(U(s.p("c2")), O_WRONLY | O_APPEND, 0), -EPERM);
  // No range holds minor 9.
  EXPECT_EQ(sys_open(U(s.p("c9")), O_RDONLY, 0), -ENXIO);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_close((unsigned)fd2), 0);
  fput_flush_delayed();
  EXPECT_EQ(releases, 2);
  // Once the driver is gone its numbers open nothing, even through an
  // inode that was linked to it.
  __unregister_chrdev((unsigned)major, 0, 4, "tcount");
  EXPECT_EQ(sys_open(U(s.p("c2")), O_RDONLY, 0), -ENXIO);
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(sys_unlink(U(s.p("c2"))), 0);
  EXPECT_EQ(sys_unlink(U(s.p("c9"))), 0);
}
