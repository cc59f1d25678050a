// Partitions over RAM-backed masters: the special offsets, partial erase
// blocks, disabled and truncated entries, the parser choice and its error
// rule, and the splits of "firmware" and "rootfs".
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/root_dev.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "log_search.h"
#include "mtd_test.h"

namespace {

// The registered partition of this master with this name.
mtd_device *find_part(mtd_device *master, const char *name) {
  for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1)) {
    if (m != master && mtdpart_get_master(m) == master && strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

int count_parts(mtd_device *master) {
  int n = 0;
  for (mtd_device *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
    n += m != master && mtdpart_get_master(m) == master;
  return n;
}

// Splits and the root choice are once-per-boot states: the cases put them
// back as they found them.
struct split_state_guard {
  bool split = mtd_rootfs_split_done;
  dev_t root = root_device_number;
  split_state_guard() {
    mtd_rootfs_split_done = false;
    root_device_number = MKDEV(1, 0);
  }
  ~split_state_guard() {
    mtd_rootfs_split_done = split;
    root_device_number = root;
  }
};

int test_fail_parse(mtd_device *, const mtd_part_spec **, mtd_parser_hints *) { return -EINVAL; }
int test_zero_parse(mtd_device *, const mtd_part_spec **, mtd_parser_hints *) { return 0; }
int test_good_parse(mtd_device *, const mtd_part_spec **out, mtd_parser_hints *) {
  auto *p = static_cast<mtd_part_spec *>(kzalloc(sizeof(mtd_part_spec) * 2, GFP_KERNEL));
  if (!p) return -ENOMEM;
  p[0] = {.name = "tg-a", .size = 0x1000, .offset = 0, .mask_flags = 0};
  p[1] = {.name = "tg-b", .size = 0, .offset = MTDPART_OFS_APPEND, .mask_flags = 0};
  *out = p;
  return 2;
}
mtd_part_parser fail_parser = {.list = {}, .owner = nullptr, .name = "tst-fail", .parse_fn = test_fail_parse, .type = 0};
mtd_part_parser zero_parser = {.list = {}, .owner = nullptr, .name = "tst-zero", .parse_fn = test_zero_parse, .type = 0};
mtd_part_parser good_parser = {.list = {}, .owner = nullptr, .name = "tst-good", .parse_fn = test_good_parse, .type = 0};

}  // namespace

SELFTEST(mtd_part, next_block_offsets_move_only_when_needed) {
  static ram_mtd r;
  if (!r.init("tnxt", 0x40000, 0x8000)) SELFTEST_SKIP("no memory for a test MTD device");
  struct {
    u64 a_size, b_offset;
    bool moved;
  } cases[] = {{0x10000, 0x10000, false}, {0x11000, 0x18000, true}};
  for (auto &c : cases) {
    mtd_part_spec parts[] = {{"ta", c.a_size, 0, 0}, {"tb", 0x1000, MTDPART_OFS_NXTBLK, 0}};
    u64 seq = log_seq_now();
    ASSERT_TRUE(mtd_device_register(&r.mtd, parts, 2) == 0);
    mtd_device *b = find_part(&r.mtd, "tb");
    ASSERT_TRUE(b != nullptr);
    EXPECT_EQ(mtdpart_get_offset(b), c.b_offset);
    EXPECT_EQ(logged_since(seq, "Moving partition 1: 0x000000011000 -> 0x000000018000"), c.moved ? 1 : 0);
    EXPECT_EQ(logged_since(seq, "Creating 2 MTD partitions on \"tnxt\":"), 1);
    EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  }
  r.fini();
}

SELFTEST(mtd_part, a_partial_block_partition_erases_and_restores_its_block) {
  static ram_mtd r;
  if (!r.init("tpartial", 0x40000, 0x10000)) SELFTEST_SKIP("no memory for a test MTD device");
  memset(r.mem + 0x10000, 0x00, 0x10000);
  mtd_part_spec parts[] = {{"tp-head", 0x18000, 0, 0},
                           {"tp-half", 0x8000, MTDPART_OFS_APPEND, 0},
                           {"tp-cross", 0x20000, 0x8000, 0},
                           {"tp-rest", 0, 0x20000, 0}};
  ASSERT_TRUE(mtd_device_register(&r.mtd, parts, 4) == 0);
  mtd_device *half = find_part(&r.mtd, "tp-half");
  mtd_device *cross = find_part(&r.mtd, "tp-cross");
  ASSERT_TRUE(half && cross);
  EXPECT_EQ(half->flags & (MTD_FLAG_WRITEABLE | MTD_FLAG_PARTIAL_ERASE), MTD_FLAG_WRITEABLE | MTD_FLAG_PARTIAL_ERASE);
  EXPECT_EQ(half->erasesize, 0x8000u);
  // Across a block boundary without fitting one block: read-only.
  EXPECT_EQ(cross->flags & MTD_FLAG_WRITEABLE, 0u);
  EXPECT_EQ(cross->flags & MTD_FLAG_PARTIAL_ERASE, MTD_FLAG_PARTIAL_ERASE);
  EXPECT_EQ(mtd_erase_wait(half, 0, 0x8000), 0);
  EXPECT_EQ(r.last_ofs, 0x10000);
  EXPECT_EQ(r.last_len, 0x10000u);
  bool head_kept = true, tail_erased = true;
  for (u32 i = 0x10000; i < 0x18000; i++) head_kept &= r.mem[i] == 0x00;
  for (u32 i = 0x18000; i < 0x20000; i++) tail_erased &= r.mem[i] == 0xff;
  EXPECT_TRUE(head_kept);
  EXPECT_TRUE(tail_erased);
  // The unlock of a partial partition covers its whole master block.
  EXPECT_EQ(mtd_unlock(half, 0, 0x8000), 0);
  EXPECT_EQ(r.last_ofs, 0x10000);
  EXPECT_EQ(r.last_len, 0x10000u);
  // Partition-relative addresses in the driver's view of a read.
  u8 b;
  size_t got;
  r.mem[0x20005] = 0x42;
  mtd_device *rest = find_part(&r.mtd, "tp-rest");
  ASSERT_TRUE(rest != nullptr);
  EXPECT_EQ(rest->size, 0x20000u);
  EXPECT_EQ(mtd_read(rest, 5, 1, &got, &b), 0);
  EXPECT_EQ(b, 0x42);
  EXPECT_EQ(mtd_get_device_size(rest), 0x40000u);
  EXPECT_TRUE(mtdpart_get_master(rest) == &r.mtd);
  EXPECT_EQ(mtd_is_partition(&r.mtd), 0);
  EXPECT_EQ(mtd_is_partition(rest), 1);
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  r.fini();
}

SELFTEST(mtd_part, disabled_truncated_and_retained_entries) {
  static ram_mtd r;
  if (!r.init("tedge", 0x40000, 0x10000)) SELFTEST_SKIP("no memory for a test MTD device");
  mtd_part_spec parts[] = {{"te-a", 0x10000, 0, 0},
                           {"te-keep", 0x10000, MTDPART_OFS_RETAIN, 0},
                           {"te-far", 0x10000, 0x50000, 0},
                           {"te-long", 0x20000, 0x30000, 0},
                           {"te-none", 0x80000, MTDPART_OFS_RETAIN, 0}};
  u64 seq = log_seq_now();
  ASSERT_TRUE(mtd_device_register(&r.mtd, parts, 5) == 0);
  EXPECT_EQ(count_parts(&r.mtd), 5);
  mtd_device *keep = find_part(&r.mtd, "te-keep");
  mtd_device *far = find_part(&r.mtd, "te-far");
  mtd_device *lng = find_part(&r.mtd, "te-long");
  mtd_device *none = find_part(&r.mtd, "te-none");
  ASSERT_TRUE(keep && far && lng && none);
  EXPECT_EQ(mtdpart_get_offset(keep), 0x10000u);
  EXPECT_EQ(keep->size, 0x20000u);
  EXPECT_EQ(far->size, 0u);
  EXPECT_EQ(lng->size, 0x10000u);
  EXPECT_EQ(none->size, 0u);
  EXPECT_EQ(logged_since(seq, "0x000000010000-0x000000030000 : \"te-keep\""), 1);
  EXPECT_EQ(logged_since(seq, "mtd: partition \"te-far\" is out of reach -- disabled"), 1);
  EXPECT_EQ(logged_since(seq, "mtd: partition \"te-long\" extends beyond the end of device \"tedge\" -- size truncated to 0x10000"), 1);
  EXPECT_EQ(logged_since(seq, "mtd partition \"te-none\" doesn't have enough space: 0x0 < 0x80000, disabled"), 1);
  // Adding and deleting by number.
  EXPECT_EQ(mtd_add_partition(&r.mtd, "te-x", -1, 0x1000), -EINVAL);
  EXPECT_EQ(mtd_add_partition(&r.mtd, "te-x", 0x1000, -5), -EINVAL);
  EXPECT_EQ(mtd_add_partition(&r.mtd, "te-added", 0x30000, 0), 0);
  mtd_device *added = find_part(&r.mtd, "te-added");
  ASSERT_TRUE(added != nullptr);
  EXPECT_EQ(added->size, 0x10000u);
  EXPECT_EQ(mtd_del_partition(&r.mtd, added->index + 1000), -EINVAL);
  EXPECT_EQ(mtd_del_partition(&r.mtd, added->index), 0);
  EXPECT_TRUE(find_part(&r.mtd, "te-added") == nullptr);
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  r.fini();
}

SELFTEST(mtd_part, parser_choice_and_its_error_rule) {
  static ram_mtd r;
  if (!r.init("tchoice", 0x10000, 0x1000)) SELFTEST_SKIP("no memory for a test MTD device");
  register_mtd_parser(&fail_parser);
  register_mtd_parser(&zero_parser);
  register_mtd_parser(&good_parser);
  const mtd_part_spec *t = nullptr;
  const char *const failing[] = {"tst-fail", "tst-zero", "no-such-parser", nullptr};
  EXPECT_EQ(mtd_parse_partitions(&r.mtd, failing, &t, nullptr), -EINVAL);
  const char *const good[] = {"tst-zero", "tst-good", "tst-fail", nullptr};
  u64 seq = log_seq_now();
  EXPECT_EQ(mtd_parse_partitions(&r.mtd, good, &t, nullptr), 2);
  EXPECT_EQ(logged_since(seq, "2 tst-good partitions found on MTD device tchoice"), 1);
  kfree(t);
  // Parser errors never stop the registration: the whole device goes in.
  seq = log_seq_now();
  EXPECT_EQ(mtd_device_parse_register(&r.mtd, failing, nullptr, nullptr, 0), 0);
  EXPECT_EQ(logged_since(seq, "mtd: failed to find partitions; one or more parsers reports errors (-22)"), 1);
  EXPECT_TRUE(device_is_registered(&r.mtd.dev));
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  // A parser's table wins over the fallback.
  r.mtd.backing = nullptr;
  mtd_part_spec fallback[] = {{"tfallback", 0, 0, 0}};
  EXPECT_EQ(mtd_device_parse_register(&r.mtd, good, nullptr, fallback, 1), 0);
  mtd_device *tb = find_part(&r.mtd, "tg-b");
  ASSERT_TRUE(tb != nullptr);
  EXPECT_EQ(mtdpart_get_offset(tb), 0x1000u);
  EXPECT_EQ(tb->size, 0xf000u);
  EXPECT_TRUE(find_part(&r.mtd, "tfallback") == nullptr);
  EXPECT_FALSE(device_is_registered(&r.mtd.dev));
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  deregister_mtd_parser(&good_parser);
  deregister_mtd_parser(&zero_parser);
  deregister_mtd_parser(&fail_parser);
  r.fini();
}

namespace {
// A squashfs super block's first 48 bytes: the magic and the bytes used.
void put_squashfs(ram_mtd *r, u64 at, u32 bytes_used) {
  r->put(at, "hsqs", 4);
  memset(r->mem + at + 4, 0, 44);
  r->put_le32(at + 40, bytes_used);
}
// A legacy boot-loader image header: operating-system code 5, kernel type, data of the given size.
void put_uimage(ram_mtd *r, u64 at, u32 data_size, u8 os = 5, u8 type = 2) {
  memset(r->mem + at, 0, 64);
  r->put_be32(at, 0x27051956);
  r->put_be32(at + 12, data_size);
  r->mem[at + 28] = os;
  r->mem[at + 29] = 5;  // MIPS
  r->mem[at + 30] = type;
}
}  // namespace

SELFTEST(mtd_part, firmware_and_rootfs_splits) {
  split_state_guard state;
  static ram_mtd r;
  // 4 MiB, 64 KiB blocks; the image lives in the first 2 MiB.
  if (!r.init("tsplit", 0x400000, 0x10000, 0x200000)) SELFTEST_SKIP("no memory for a test MTD device");
  // A kernel of 0x120000 bytes from 0x20000, then the root image.
  put_uimage(&r, 0x20000, 0x120000 - 64);
  put_squashfs(&r, 0x140000, 0x1F2345);
  mtd_part_spec parts[] = {{"ts-boot", 0x20000, 0, MTD_FLAG_WRITEABLE},
                           {"firmware", 0x2C0000 + 0x120000, MTDPART_OFS_APPEND, 0},
                           {"ts-art", 0, MTDPART_OFS_APPEND, MTD_FLAG_WRITEABLE}};
  u64 seq = log_seq_now();
  ASSERT_TRUE(mtd_device_register(&r.mtd, parts, 3) == 0);
  mtd_device *kernel = find_part(&r.mtd, "kernel");
  mtd_device *rootfs = find_part(&r.mtd, "rootfs");
  mtd_device *data = find_part(&r.mtd, "rootfs_data");
  ASSERT_TRUE(kernel && rootfs && data);
  EXPECT_EQ(mtdpart_get_offset(kernel), 0x20000u);
  EXPECT_EQ(kernel->size, 0x120000u);
  EXPECT_EQ(mtdpart_get_offset(rootfs), 0x140000u);
  EXPECT_EQ(rootfs->size, 0x2C0000u);
  EXPECT_EQ(mtdpart_get_offset(data), 0x340000u);
  EXPECT_EQ(data->size, 0xC0000u);
  EXPECT_EQ(logged_since(seq, "2 uimage-fw partitions found on MTD device firmware"), 1);
  EXPECT_EQ(logged_since(seq, "1 squashfs-split partitions found on MTD device rootfs"), 1);
  EXPECT_TRUE(mtd_rootfs_split_done);
  // Once "rootfs" was split, a second one stays whole.
  EXPECT_EQ(mtd_add_partition(&r.mtd, "rootfs", 0x140000, 0x2C0000), 0);
  EXPECT_EQ(count_parts(&r.mtd), 7);
  EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
  r.fini();
}

SELFTEST(mtd_part, split_refusals_and_the_missing_tail) {
  split_state_guard state;
  static ram_mtd r;
  if (!r.init("tsplit2", 0x100000, 0x10000)) SELFTEST_SKIP("no memory for a test MTD device");
  struct {
    const char *what;
    u32 first;  // the partition's first four bytes
    u32 bytes_used;
    int parts;  // registered below the master
  } cases[] = {
      {"jffs2 root", 0x19852003, 0, 1},
      // The image leaves no whole block: no "rootfs_data", which would
      // otherwise reach to the end of the chip.
      {"full root", 0, 0xFFF00, 1},
      {"room for one block", 0, 0xEFF00, 2},
  };
  for (auto &c : cases) {
    mtd_rootfs_split_done = false;
    memset(r.mem, 0xff, 0x100000);
    if (c.first) r.put_be32(0, c.first);
    else put_squashfs(&r, 0, c.bytes_used);
    mtd_part_spec parts[] = {{"rootfs", 0, 0, 0}};
    ASSERT_TRUE(mtd_device_register(&r.mtd, parts, 1) == 0);
    EXPECT_EQ(count_parts(&r.mtd), c.parts);
    mtd_device *data = find_part(&r.mtd, "rootfs_data");
    if (c.parts == 2 && data) EXPECT_EQ(data->size, 0x10000u);
    EXPECT_EQ(mtd_device_unregister(&r.mtd), 0);
    r.mtd.backing = nullptr;
  }
  r.fini();
}
