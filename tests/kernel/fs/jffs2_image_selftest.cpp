// A flash journalling file system image made by the host's tools, read
// back from a flash partition named "jffs2test": every inode is built from
// its nodes and the tree is printed as a manifest the boot test compares
// with the directory the image was made from.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mtd.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "../../fs/jffs2/build.h"

namespace {

// Reads a flashed file system through the build and inode functions directly, without mounting it.
// Setup prepares a read-only record for the partition, the build fills it from flash, and a
// recursive walk from inode 1 prints a line for each inode it reaches. Teardown frees the record's
// memory and gives the device back. A second test does the build alone.
struct child {
  u32 ino;
  char name[256];
};

// The path buffer is shared by all levels: plen is its current length, and 0 stands for the root,
// printed as "/". The static inode record and data buffer are shared too, so nothing in them
// survives a recursive call.
int walk(selftest_ctx *__st, jffs2_fs_info *c, u32 ino, char *path, size_t plen, int depth) {
  static jffs2_i f;
  static u8 buf[4096];
  jffs2_raw_inode ri;
  memset(&f, 0, sizeof f);
  int ret = jffs2_do_read_inode(c, &f, ino, &ri);
  if (ret) {
    printk("jffs2-manifest: %s error %d\n", plen ? path : "/", ret);
    return ret;
  }
  u32 mode = be32_to_cpu(ri.mode), size = be32_to_cpu(ri.isize);
  printk("jffs2-manifest: %s mode %o uid %u gid %u mtime %u", plen ? path : "/", mode, be16_to_cpu(ri.uid),
         be16_to_cpu(ri.gid), be32_to_cpu(ri.mtime));
  if (S_ISREG(mode)) {
    u32 crc = 0;
    // A file of 10000 bytes is read as 4096, 4096 and 1808, with the CRC carried from piece to
    // piece.
    for (u32 ofs = 0; ofs < size && !ret; ofs += sizeof buf) {
      u32 n = size - ofs < sizeof buf ? size - ofs : (u32)sizeof buf;
      ret = jffs2_read_inode_range(c, &f, buf, ofs, n);
      crc = crc32_le(crc, buf, n);
    }
    printk(KERN_CONT " size %u crc %08x\n", size, crc);
  } else if (S_ISLNK(mode)) {
    printk(KERN_CONT " target %s\n", f.target);
  } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
    u8 dev[4] = {};
    u32 n = f.metadata ? f.metadata->size : 0;
    // Up to 4 bytes are printed in stored order without decoding the device number. A longer value
    // prints as zeros with its real length after the slash.
    if (n <= 4 && f.metadata) ret = jffs2_read_dnode(c, &f, f.metadata, dev, 0, (int)n);
    printk(KERN_CONT " dev %02x%02x%02x%02x/%u\n", dev[0], dev[1], dev[2], dev[3], n);
  } else {
    printk(KERN_CONT "\n");
  }
  EXPECT_EQ(ret, 0);
  if (!S_ISDIR(mode) || depth > 32) {
    jffs2_do_clear_inode(c, &f);
    return ret;
  }
  int n = 0;
  // Entries with inode 0 record deletions and are left out. The copy loop uses the same test, so
  // it fills exactly n slots.
  for (jffs2_dir_entry *fd = f.dents; fd; fd = fd->next) n += fd->ino != 0;
  child *kids = static_cast<child *>(kmalloc(sizeof(child) * (n ? n : 1), GFP_KERNEL));
  if (!kids) {
    jffs2_do_clear_inode(c, &f);
    return -ENOMEM;
  }
  int k = 0;
  for (jffs2_dir_entry *fd = f.dents; fd; fd = fd->next)
    if (fd->ino) {
      kids[k].ino = fd->ino;
      strscpy(kids[k].name, fd->name, sizeof kids[k].name);
      k++;
    }
  // The names have been copied out by now. This must come before the descent, where the next level
  // zeroes the same static record.
  jffs2_do_clear_inode(c, &f);
  for (int i = 0; i < k && !ret; i++) {
    size_t nl = strlen(kids[i].name);
    // 1024 is the size of the caller's buffer. A parent of 1000 characters takes a name of 22,
    // giving 1023 and the terminator; a name of 23 is skipped.
    if (plen + 1 + nl >= 1024) continue;
    path[plen] = '/';
    memcpy(path + plen + 1, kids[i].name, nl + 1);
    ret = walk(__st, c, kids[i].ino, path, plen + 1 + nl, depth + 1);
    path[plen] = 0;
  }
  kfree(kids);
  return ret;
}

// The partition's file-system record, ready for the build; false without one.
bool image_setup(jffs2_fs_info &c, mtd_device *mtd) {
  memset(&c, 0, sizeof c);
  c.mtd = mtd;
  c.sector_size = mtd->erasesize;
  // Rounds down to whole erase blocks: 1000000 bytes with 65536-byte blocks gives 983040, or 15
  // blocks.
  c.flash_size = (u32)(mtd->size - mtd->size % mtd->erasesize);
  c.nr_blocks = c.flash_size / c.sector_size;
  c.cleanmarker_size = sizeof(jffs2_unknown_node);
  c.sb_rdonly = true;
  c.blocks = static_cast<jffs2_block *>(vzalloc(sizeof(jffs2_block) * c.nr_blocks));
  if (!c.blocks) return false;
  jffs2_init_fs_info(&c);
  jffs2_init_blocks(&c);
  return jffs2_init_inocache(&c) == 0;
}

// The block array goes after the node references, which hang off its entries. The device reference
// dropped last was taken by the test, not by the setup.
void image_teardown(jffs2_fs_info &c, mtd_device *mtd) {
  jffs2_free_ino_caches(&c);
  jffs2_free_raw_node_refs(&c);
  kfree(c.inocache_list);
  vfree(c.blocks);
  put_mtd_device(mtd);
}

}  // namespace

SELFTEST(jffs2_image, reads_the_flashed_tree) {
  mtd_device *mtd = get_mtd_device_nm("jffs2test");
  if (IS_ERR(mtd)) SELFTEST_SKIP("needs a flash partition \"jffs2test\"");
  static jffs2_fs_info c;
  ASSERT_TRUE(image_setup(c, mtd));
  int ret = jffs2_build_filesystem(&c);
  printk("jffs2-manifest: build %d used %u dirty %u free %u\n", ret, c.used_size + c.unchecked_size,
         c.dirty_size, c.free_size);
  EXPECT_EQ(ret, 0);
  if (!ret) {
    static char path[1024];
    path[0] = 0;
    EXPECT_EQ(walk(__st, &c, 1, path, 0, 0), 0);
    printk("jffs2-manifest: end\n");
  }
  image_teardown(c, mtd);
}

// The mount's part alone, for counting the flash it reads.
SELFTEST(jffs2_image_mount, builds_the_flashed_tree) {
  mtd_device *mtd = get_mtd_device_nm("jffs2test");
  if (IS_ERR(mtd)) SELFTEST_SKIP("needs a flash partition \"jffs2test\"");
  static jffs2_fs_info c;
  ASSERT_TRUE(image_setup(c, mtd));
  EXPECT_EQ(jffs2_build_filesystem(&c), 0);
  // Inode 1 is the root, so finding inode 2 shows that the build picked up something beyond it.
  EXPECT_TRUE(jffs2_get_ino_cache(&c, 2) != nullptr);
  image_teardown(c, mtd);
}
