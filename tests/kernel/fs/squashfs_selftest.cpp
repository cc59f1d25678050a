// The compressed read-only file system over the block layer's RAM test
// disk: images made by mksquashfs at build time (see squashfs/mkimages.sh)
// are copied onto a disk, mounted through a block node, and read back
// through the system calls. Damaged copies check the refusals and errors.
#include <veska/bdev.h>
#include <veska/byteorder.h>
#include <veska/dcache.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/exportfs.h>
#include <veska/file.h>
#include <veska/kdev_t.h>
#include <veska/kernel.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/rwsem.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/readdir.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "blk_test_disk.h"
#include "log_search.h"
#include "vfs_test.h"

extern "C" const u8 squashfs_tree_img[], squashfs_tree_img_end[];
extern "C" const u8 squashfs_noexport_img[], squashfs_noexport_img_end[];
extern "C" const u8 squashfs_gzip_img[], squashfs_gzip_img_end[];
extern "C" const u8 squashfs_lzo_img[], squashfs_lzo_img_end[];
extern "C" const u8 squashfs_lz4_img[], squashfs_lz4_img_end[];
extern "C" const u8 squashfs_lzma_img[], squashfs_lzma_img_end[];
extern "C" const u8 squashfs_zstd_img[], squashfs_zstd_img_end[];

namespace {

// Byte i of the pattern file of size n (as the image script writes it).
u8 pattern(u32 n, u32 i) { return (u8)((i * 7 + n) & 0xff); }

// One image on its own test disk, mounted at SCRATCH/mnt through SCRATCH/dev.
struct mounted_image {
  vfs_scratch s;
  test_disk *td = nullptr;
  long err = -1;
  char mnt[80];
  explicit mounted_image(const char *name, const u8 *img, size_t len, void (*patch)(u8 *) = nullptr) : s(name) {
    test_disk_config cfg;
    cfg.sectors = (unsigned)((len + 511) / 512 + 8);
    td = test_disk_create(cfg);
    if (!td || !s.ok) return;
    memcpy(td->data, img, len);
    if (patch) patch(td->data);
    snprintf(mnt, sizeof mnt, "%s", s.p("mnt"));
    if (sys_mknod(U(s.p("dev")), S_IFBLK | 0600, new_encode_dev(disk_devt(td->disk))) != 0) return;
    if (sys_mkdir(U(mnt), 0755) != 0) return;
    err = sys_mount(U(s.p("dev")), U(mnt), U("squashfs"), MS_RDONLY, 0);
  }
  ~mounted_image() {
    // Files a kernel thread closed are released later: release them now,
    // or the mount is still busy.
    fput_flush_delayed();
    if (err == 0) (void)sys_umount(U(mnt));
    if (td) test_disk_destroy(td);
  }
  const char *at(const char *rel) {
    static char buf[2][160];
    static int n;
    char *b = buf[n++ & 1];
    snprintf(b, sizeof buf[0], "%s/%s", mnt, rel);
    return b;
  }
};

size_t tree_len() { return (size_t)(squashfs_tree_img_end - squashfs_tree_img); }

// Reads the whole file into a vmalloc'd buffer; returns its length or an error.
long read_all(const char *path, u8 **out) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  const size_t cap = 256 * 1024;
  u8 *buf = (u8 *)vmalloc(cap);
  long total = 0, n;
  if (!buf) {
    (void)sys_close((unsigned)fd);
    return -ENOMEM;
  }
  while ((n = sys_read((unsigned)fd, U(buf + total), 4000)) > 0 && (size_t)total < cap - 4000) total += n;
  (void)sys_close((unsigned)fd);
  if (n < 0) {
    vfree(buf);
    return n;
  }
  *out = buf;
  return total;
}

// Every byte of the pattern file f<n> reads back.
bool pattern_file_ok(mounted_image &m, u32 n) {
  char name[16];
  snprintf(name, sizeof name, "f%u", n);
  u8 *buf = nullptr;
  const long len = read_all(m.at(name), &buf);
  if (len != (long)n) {
    if (buf) vfree(buf);
    return false;
  }
  bool ok = true;
  for (u32 i = 0; i < n && ok; i++) ok = buf[i] == pattern(n, i);
  vfree(buf);
  return ok;
}

}  // namespace

SELFTEST(squashfs, files_read_back_byte_for_byte) {
  kernel_buffers kb;
  mounted_image m("sq_files", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  // Sizes around the page and block edges; 5000 on a 4 KiB-block image
  // takes its second page from the fragment (904 bytes, then zeros).
  static constexpr u32 sizes[] = {0, 1, 4095, 4096, 4097, 5000, 65536, 200000};
  for (u32 n : sizes) EXPECT_TRUE(pattern_file_ok(m, n));
  // The sparse file: 8 KiB of data, a 64 KiB hole, 4 KiB of data.
  u8 *buf = nullptr;
  const long len = read_all(m.at("sparse"), &buf);
  EXPECT_EQ(len, 8192l + 65536 + 4096);
  if (len == 8192l + 65536 + 4096) {
    bool data = true, hole = true, tail = true;
    for (u32 i = 0; i < 8192; i++) data &= buf[i] == pattern(8192, i);
    for (u32 i = 8192; i < 8192 + 65536; i++) hole &= buf[i] == 0;
    for (u32 i = 0; i < 4096; i++) tail &= buf[8192 + 65536 + i] == pattern(4096, i);
    EXPECT_TRUE(data);
    EXPECT_TRUE(hole);
    EXPECT_TRUE(tail);
  }
  if (buf) vfree(buf);
  // Reading past the end gives nothing.
  long fd = sys_open(U(m.at("f5000")), O_RDONLY, 0);
  char c;
  EXPECT_EQ(sys_pread64((unsigned)fd, U(&c), 1, 0, 0, 5000), 0l);
  (void)sys_close((unsigned)fd);
  // Nothing can be written.
  EXPECT_EQ(sys_open(U(m.at("f1")), O_WRONLY, 0), (long)-EROFS);
}

SELFTEST(squashfs, attributes_links_and_special_files) {
  kernel_buffers kb;
  mounted_image m("sq_attrs", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  user_stat64 st;
  EXPECT_EQ(sys_lstat64(U(m.at("owned")), U(&st)), 0l);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode, (u32)(S_IFREG | 0640));
  EXPECT_EQ((u32)st.st_mtime, 1700000000u);
  EXPECT_EQ(sys_lstat64(U(m.at("hard")), U(&st)), 0l);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(sys_lstat64(U(m.at("dev_c")), U(&st)), 0l);
  EXPECT_EQ(st.st_mode & S_IFMT, (u32)S_IFCHR);
  EXPECT_EQ(new_decode_dev(st.st_rdev), MKDEV(1, 3));
  EXPECT_EQ(sys_lstat64(U(m.at("dev_b")), U(&st)), 0l);
  EXPECT_EQ(st.st_mode, (u32)(S_IFBLK | 0600));
  EXPECT_EQ(new_decode_dev(st.st_rdev), MKDEV(31, 2));
  EXPECT_EQ(mode_of(m.at("fifo")) & S_IFMT, (u32)S_IFIFO);
  EXPECT_EQ(mode_of(m.at("sock")) & S_IFMT, (u32)S_IFSOCK);
  EXPECT_EQ(mode_of(m.at("d1/d2/d3")) & S_IFMT, (u32)S_IFDIR);
  EXPECT_EQ(size_of(m.at("d1/d2/d3/leaf")), 5);

  static char target[4200];
  EXPECT_EQ(sys_readlink(U(m.at("link")), U(target), sizeof target), 5l);
  EXPECT_EQ(memcmp(target, "f4096", 5), 0);
  // A target longer than a metadata block's remainder crosses into the next.
  const long n = sys_readlink(U(m.at("longlink")), U(target), sizeof target);
  EXPECT_EQ(n, 4095l);
  bool xs = n == 4095;
  for (long i = 0; i < n && xs; i++) xs = target[i] == 'x';
  EXPECT_TRUE(xs);
  EXPECT_TRUE(pattern_file_ok(m, 4096));  // through the link's target's own name
  EXPECT_EQ(size_of(m.at("link")), 4096);
}

SELFTEST(squashfs, lookups_and_statfs) {
  kernel_buffers kb;
  mounted_image m("sq_lookup", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  // "b" lies between "a" and "c": absent.
  EXPECT_EQ(mode_of(m.at("ac/a")) & S_IFMT, (u32)S_IFREG);
  EXPECT_EQ(mode_of(m.at("ac/b")), 0u);
  EXPECT_EQ(size_of(m.at("ac/b")), -1);
  static char name[400];
  const int base = snprintf(name, sizeof name, "%s/", m.mnt);
  memset(name + base, 'n', 257);
  name[base + 257] = '\0';
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(name), U(&st)), (long)-ENAMETOOLONG);

  user_statfs64 sfs;
  EXPECT_EQ(sys_statfs64(U(m.mnt), sizeof sfs, U(&sfs)), 0l);
  auto u64_of = [](const u32 *w) { return (u64)w[0] << 32 | w[1]; };
  const u64 bytes_used = get_unaligned_le64(squashfs_tree_img + 40);
  EXPECT_EQ(sfs.f_type, 0x73717368u);
  EXPECT_EQ(sfs.f_bsize, 4096u);
  EXPECT_EQ(u64_of(sfs.f_blocks), ((bytes_used - 1) >> 12) + 1);
  EXPECT_EQ(u64_of(sfs.f_bfree), 0ull);
  EXPECT_EQ(u64_of(sfs.f_bavail), 0ull);
  EXPECT_EQ(u64_of(sfs.f_files), (u64)get_unaligned_le32(squashfs_tree_img + 4));
  EXPECT_EQ(sfs.f_namelen, 256u);
}

// On a fresh mount no name below the root is cached: each first walk below
// reaches the file system's lookup from the lock-free walk, at the end of
// the name (a link followed or not) and in its middle.
SELFTEST(squashfs, first_lookups_of_uncached_names) {
  kernel_buffers kb;
  mounted_image m("sq_fresh1", squashfs_tree_img, tree_len());
  mounted_image n("sq_fresh2", squashfs_tree_img, tree_len());
  if (!m.td || !n.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0 && n.err == 0);
  // Followed: the file the link names.
  EXPECT_EQ(size_of(m.at("link")), 4096);
  EXPECT_EQ(size_of(m.at("d1/d2/d3/leaf")), 5);
  // Not followed: the link itself.
  EXPECT_EQ(mode_of(n.at("link")) & S_IFMT, (u32)S_IFLNK);
  EXPECT_EQ(mode_of(n.at("d1")) & S_IFMT, (u32)S_IFDIR);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(n.at("ac/c/")), U(&st)), (long)-ENOTDIR);
  EXPECT_EQ(sys_stat64(U(n.at("d1/none/x")), U(&st)), (long)-ENOENT);
  EXPECT_EQ(sys_stat64(U(n.at("d1/none")), U(&st)), (long)-ENOENT);
  // The same names again, cached now.
  EXPECT_EQ(size_of(m.at("link")), 4096);
  EXPECT_EQ(mode_of(n.at("link")) & S_IFMT, (u32)S_IFLNK);
  EXPECT_EQ(size_of(n.at("link")), 4096);
}

namespace {

struct dirent64_rec {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[1];
} __attribute__((packed));

// Lists a directory from position `start`; returns the names seen and the
// position after the n-th, in *pos_after (n > 0).
int list_dir(const char *path, loff_t start, int *count, int stop_after, loff_t *pos_after, char *last) {
  long fd = sys_open(U(path), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return (int)fd;
  if (start) (void)sys_lseek((unsigned)fd, (long)start, 0);
  static char buf[4096];
  long n;
  *count = 0;
  while ((n = sys_getdents64((unsigned)fd, U(buf), sizeof buf)) > 0) {
    for (long o = 0; o < n;) {
      auto *d = (dirent64_rec *)(buf + o);
      ++*count;
      if (last) strlcpy(last, d->d_name, 32);
      if (*count == stop_after) {
        *pos_after = d->d_off;
        (void)sys_close((unsigned)fd);
        return 0;
      }
      o += d->d_reclen;
    }
  }
  (void)sys_close((unsigned)fd);
  return (int)n;
}

}  // namespace

SELFTEST(squashfs, directory_listing_resumes_through_the_index) {
  kernel_buffers kb;
  mounted_image m("sq_dir", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  int count = 0;
  loff_t pos = 0;
  char last[32];
  // ".", "..", then the 300 entries.
  EXPECT_EQ(list_dir(m.at("big"), 0, &count, 0, &pos, last), 0);
  EXPECT_EQ(count, 302);
  EXPECT_STREQ(last, "e300");
  // Stop after e280 (inside the second group), then resume from there: the
  // index takes the seek to that group and the listing goes on at e281.
  EXPECT_EQ(list_dir(m.at("big"), 0, &count, 282, &pos, last), 0);
  EXPECT_STREQ(last, "e280");
  int rest = 0;
  char first[32] = "";
  long fd = sys_open(U(m.at("big")), O_RDONLY | O_DIRECTORY, 0);
  (void)sys_lseek((unsigned)fd, (long)pos, 0);
  static char buf[4096];
  const long n = sys_getdents64((unsigned)fd, U(buf), sizeof buf);
  (void)sys_close((unsigned)fd);
  EXPECT_TRUE(n > 0);
  if (n > 0) strlcpy(first, ((dirent64_rec *)buf)->d_name, sizeof first);
  EXPECT_STREQ(first, "e281");
  EXPECT_EQ(list_dir(m.at("big"), pos, &rest, 0, &pos, last), 0);
  EXPECT_EQ(rest, 20);
}

SELFTEST(squashfs, file_handles_need_the_lookup_table) {
  kernel_buffers kb;
  {
  mounted_image m("sq_fh", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  path p;
  ASSERT_TRUE(kern_path(m.at("d1/d2/d3/leaf"), 0, &p) == 0);
  super_block *sb = p.dentry->d_sb;
  const u32 ino = (u32)p.dentry->d_inode->i_ino;
  const u32 parent = (u32)p.dentry->d_parent->d_inode->i_ino;
  const export_operations *ops = sb->s_export_op;
  ASSERT_TRUE(ops && ops->fh_to_dentry && ops->fh_to_parent);
  u32 fh[4] = {ino, 0, parent, 0};
  dentry *d = ops->fh_to_dentry(sb, fh, 2, 1);
  EXPECT_TRUE(d && !IS_ERR(d) && d->d_inode == p.dentry->d_inode);
  if (d && !IS_ERR(d)) dput(d);
  // Type 2 with three words: the entry resolves, its parent does not.
  d = ops->fh_to_dentry(sb, fh, 3, 2);
  EXPECT_TRUE(d && !IS_ERR(d));
  if (d && !IS_ERR(d)) dput(d);
  EXPECT_EQ(ops->fh_to_parent(sb, fh, 3, 2), nullptr);
  d = ops->fh_to_parent(sb, fh, 4, 2);
  EXPECT_TRUE(d && !IS_ERR(d) && d->d_inode == p.dentry->d_parent->d_inode);
  if (d && !IS_ERR(d)) dput(d);
  EXPECT_EQ(ops->fh_to_dentry(sb, fh, 2, 3), nullptr);
  // A number past the table is refused before anything is read.
  u32 bad[2] = {1000000, 0};
  dentry *none = ops->fh_to_dentry(sb, bad, 2, 1);
  EXPECT_TRUE(IS_ERR(none) && PTR_ERR(none) == -ENOENT);
  path_put(&p);
  }

  path p;
  mounted_image n("sq_nofh", squashfs_noexport_img, (size_t)(squashfs_noexport_img_end - squashfs_noexport_img));
  if (!n.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(n.err == 0);
  ASSERT_TRUE(kern_path(n.at("f1"), 0, &p) == 0);
  EXPECT_EQ(p.dentry->d_sb->s_export_op, nullptr);
  path_put(&p);
  // 128 KiB blocks, no fragments: the tails are short data blocks.
  static constexpr u32 sizes[] = {1, 4097, 200000};
  for (u32 sz : sizes) EXPECT_TRUE(pattern_file_ok(n, sz));
}

namespace {

void set_le16(u8 *p, u16 v) { put_unaligned_le16(v, p); }
void set_le32(u8 *p, u32 v) { put_unaligned_le32(v, p); }
void minor_1(u8 *img) { set_le16(img + 30, 1); }
void bad_magic(u8 *img) { img[0] ^= 0xff; }
void block_2048(u8 *img) {
  set_le32(img + 12, 2048);
  set_le16(img + 22, 11);
}
void compression_7(u8 *img) { set_le16(img + 20, 7); }
void truncated(u8 *img) { set_le32(img + 40, 0x7fffffff); }
void tables_swapped(u8 *img) {
  // The inode table after the directory table.
  const u64 dir = get_unaligned_le64(img + 72);
  put_unaligned_le64(dir + 1, img + 64);
}

struct refusal {
  const char *name;
  void (*patch)(u8 *);
  const char *message;  // none: refused silently
};

}  // namespace

SELFTEST(squashfs, damaged_super_blocks_are_refused) {
  kernel_buffers kb;
  static constinit const refusal cases[] = {
      {"sq_minor", minor_1, "Major/Minor mismatch, trying to mount newer 4.1 filesystem"},
      {"sq_magic", bad_magic, "Can't find a SQUASHFS superblock on "},
      {"sq_bs", block_2048, "Page size > filesystem block size (2048).  This is currently not supported!"},
      {"sq_comp", compression_7, "Filesystem uses \"unknown\" compression. This is not supported"},
      {"sq_trunc", truncated, nullptr},
      {"sq_order", tables_swapped, nullptr},
  };
  for (const refusal &c : cases) {
    const u64 seq = log_seq_now();
    mounted_image m(c.name, squashfs_tree_img, tree_len(), c.patch);
    if (!m.td) SELFTEST_SKIP("no memory for a test disk");
    EXPECT_EQ(m.err, (long)-EINVAL);
    if (c.message) EXPECT_EQ(logged_since(seq, c.message), 1);
    else EXPECT_EQ(logged_since(seq, "SQUASHFS error"), 0);
  }
  const u64 seq = log_seq_now();
  {
    mounted_image m("sq_minor2", squashfs_tree_img, tree_len(), minor_1);
    if (!m.td) SELFTEST_SKIP("no memory for a test disk");
    EXPECT_EQ(logged_since(seq, "Please update your kernel"), 1);
  }
  // Images mksquashfs made with each compressor this kernel does not
  // decompress: refused by name, zstd (unknown to the kernel) as "unknown".
  static constinit const struct {
    const char *name;
    const u8 *img, *end;
    const char *message;
  } compressors[] = {
      {"sq_gzip", squashfs_gzip_img, squashfs_gzip_img_end, "Filesystem uses \"zlib\" compression. This is not supported"},
      {"sq_lzo", squashfs_lzo_img, squashfs_lzo_img_end, "Filesystem uses \"lzo\" compression. This is not supported"},
      {"sq_lz4", squashfs_lz4_img, squashfs_lz4_img_end, "Filesystem uses \"lz4\" compression. This is not supported"},
      {"sq_lzma", squashfs_lzma_img, squashfs_lzma_img_end, "Filesystem uses \"lzma\" compression. This is not supported"},
      {"sq_zstd", squashfs_zstd_img, squashfs_zstd_img_end, "Filesystem uses \"unknown\" compression. This is not supported"},
  };
  for (const auto &c : compressors) {
    const u64 seq2 = log_seq_now();
    mounted_image g(c.name, c.img, (size_t)(c.end - c.img));
    if (!g.td) SELFTEST_SKIP("no memory for a test disk");
    EXPECT_EQ(g.err, (long)-EINVAL);
    EXPECT_EQ(logged_since(seq2, c.message), 1);
  }
}

namespace {

// The first data block of f65536 (its inode's start field), found by
// reading the inode through the mounted image is more than this test
// needs: a byte in the middle of the image's data area is flipped instead,
// which lies inside some file's compressed block.
void flip_data(u8 *img) { img[0x200] ^= 0x55; }

}  // namespace

SELFTEST(squashfs, corrupt_data_block_reads_fail_with_eio) {
  kernel_buffers kb;
  const u64 seq = log_seq_now();
  mounted_image m("sq_flip", squashfs_tree_img, tree_len(), flip_data);
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  // Some file's block is damaged; every read ends in data or -EIO, and the
  // failure is reported by the decompressor and the block reader.
  int eio = 0;
  static constexpr u32 sizes[] = {1, 4095, 4096, 4097, 5000, 65536, 200000};
  for (u32 n : sizes) {
    char name[16];
    snprintf(name, sizeof name, "f%u", n);
    u8 *buf = nullptr;
    const long len = read_all(m.at(name), &buf);
    if (buf) vfree(buf);
    if (len == -EIO) eio++;
    else EXPECT_EQ(len, (long)n);
  }
  EXPECT_TRUE(eio >= 1);
  EXPECT_TRUE(logged_since(seq, "SQUASHFS error: xz decompression failed, data probably corrupt") >= 1);
  EXPECT_TRUE(logged_since(seq, "SQUASHFS error: squashfs_read_data failed to read block 0x") >= 1);
}

namespace {

// Which damage fuzz_patch applies next: case k flips one byte, chosen by
// a multiplicative hash of k, in the metadata tables (even k) or anywhere
// past the super block (odd k); every eighth case points one table's
// start past the end of the image instead.
u32 fuzz_case;

void fuzz_patch(u8 *img) {
  const u32 used = (u32)get_unaligned_le64(img + 40);
  const u32 meta = (u32)get_unaligned_le64(img + 64);  // the inode table opens the metadata
  const u32 k = fuzz_case;
  const u32 h = k * 2654435761u;
  if (k % 8 == 7) {
    static constexpr unsigned table_starts[] = {48, 64, 72, 80, 88};  // ids, inodes, directories, fragments, lookup
    put_unaligned_le64((u64)used + 1 + (h >> 20), img + table_starts[(k / 8) % 5]);
    return;
  }
  const u32 pos = (k & 1) ? 96 + h % (used - 96) : meta + h % (used - meta);
  img[pos] ^= (u8)((h >> 24) | 1);
}

// Walks a directory of a damaged image: every name is looked at, its link
// read and the first page of a regular file read; every call must end in
// data or an error. Counts the calls made. Only the first 24 names of a
// directory are taken (the large ones cost a lookup each for nothing new),
// and as a damaged directory can name itself, each image's walk stops
// after `budget` calls.
void fuzz_walk(const char *dir, int depth, unsigned *steps, unsigned *budget) {
  if (!*budget) return;
  --*budget;
  long fd = sys_open(U(dir), O_RDONLY | O_DIRECTORY, 0);
  ++*steps;
  if (fd < 0) return;
  char buf[512];
  long n;
  int entries = 0;
  while (*budget && (n = sys_getdents64((unsigned)fd, U(buf), sizeof buf)) > 0 && entries < 24) {
    ++*steps;
    for (long o = 0; o < n && *budget && entries < 24; entries++) {
      --*budget;
      auto *d = (dirent64_rec *)(buf + o);
      o += d->d_reclen;
      if (d->d_reclen == 0) break;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
      char path[200];
      snprintf(path, sizeof path, "%s/%s", dir, d->d_name);
      user_stat64 st;
      ++*steps;
      if (sys_lstat64(U(path), U(&st)) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        static char target[4096];
        (void)sys_readlink(U(path), U(target), sizeof target);
      } else if (S_ISREG(st.st_mode)) {
        long f = sys_open(U(path), O_RDONLY, 0);
        if (f >= 0) {
          static char page[4096];
          (void)sys_read((unsigned)f, U(page), sizeof page);
          (void)sys_close((unsigned)f);
        }
      } else if (S_ISDIR(st.st_mode) && depth < 4) {
        fuzz_walk(path, depth + 1, steps, budget);
      }
      ++*steps;
    }
  }
  (void)sys_close((unsigned)fd);
}

}  // namespace

// A few hundred damaged copies of the tree image, each mounted and walked
// in full: the mount is refused or succeeds, and afterwards every lookup,
// listing, link and read ends in data or an error, never a fault or a
// hang (the run reaching its end is the check; the counts say how much
// was exercised).
SELFTEST(squashfs, damaged_images_end_in_data_or_errors) {
  kernel_buffers kb;
  constexpr u32 CASES = 240;
  unsigned mounted = 0, steps = 0;
  for (fuzz_case = 0; fuzz_case < CASES; fuzz_case++) {
    {
      mounted_image m("sq_fuzz", squashfs_tree_img, tree_len(), fuzz_patch);
      if (!m.td) SELFTEST_SKIP("no memory for a test disk");
      ASSERT_TRUE(m.s.ok);
      if (m.err == 0) {
        mounted++;
        unsigned budget = 400;
        fuzz_walk(m.mnt, 0, &steps, &budget);
      } else {
        EXPECT_TRUE(m.err < 0 && m.err > -4096);
      }
    }
    // The next case makes the same names again.
    EXPECT_EQ(sys_unlink(U("/t_sq_fuzz/dev")), 0);
    EXPECT_EQ(sys_rmdir(U("/t_sq_fuzz/mnt")), 0);
    EXPECT_EQ(sys_rmdir(U("/t_sq_fuzz")), 0);
  }
  printk("# %u of %u damaged images mounted; %u calls made on them\n", mounted, CASES, steps);
  // The flips inside tables leave most images mountable, so the walk ran.
  EXPECT_TRUE(mounted > CASES / 4);
  EXPECT_TRUE(steps > mounted * 10);
}

// The super block mounted from a block device is found from the device:
// shared-locked and pinned, or actively referenced and unlocked.
SELFTEST(squashfs, super_block_found_from_its_device) {
  mounted_image m("sq_super", squashfs_tree_img, tree_len());
  if (!m.td) SELFTEST_SKIP("no memory for a test disk");
  ASSERT_TRUE(m.err == 0);
  path p;
  ASSERT_TRUE(kern_path(m.mnt, LOOKUP_FOLLOW, &p) == 0);
  super_block *sb = p.mnt->mnt_sb;
  path_put(&p);
  auto *bdev = (block_device *)sb->s_bdev;
  ASSERT_TRUE(bdev);

  EXPECT_TRUE(get_super(bdev) == sb);
  EXPECT_EQ(down_write_trylock(&sb->s_umount), 0);  // held shared until drop_super
  drop_super(sb);
  int active = sb->s_active;
  EXPECT_TRUE(super_get_active_by_bdev(bdev) == sb);
  EXPECT_EQ(sb->s_active, active + 1);
  // And no lock held. A walker over every super block (sync, write-back,
  // a dropped cache) may hold it shared for a moment, so the write lock is
  // tried for a while; a lock the grab kept would never come free.
  bool locked = false;
  for (int i = 0; i < 100 && !locked; i++) {
    locked = down_write_trylock(&sb->s_umount) != 0;
    if (!locked) msleep(10);
  }
  ASSERT_TRUE(locked);
  up_write(&sb->s_umount);
  deactivate_super(sb);
  EXPECT_EQ(sb->s_active, active);

  EXPECT_TRUE(get_super(nullptr) == nullptr);
  EXPECT_TRUE(super_get_active_by_bdev(nullptr) == nullptr);
  // A device nothing is mounted from has no super block. Nothing is read
  // from it, so it keeps no data (the smallest boards are short of room).
  test_disk_config empty;
  empty.sparse = true;
  test_disk *other = test_disk_create(empty);
  if (!other) SELFTEST_SKIP("no memory for a test disk");
  block_device *ob = bdget(disk_devt(other->disk));
  EXPECT_TRUE(ob && get_super(ob) == nullptr);
  EXPECT_TRUE(ob && super_get_active_by_bdev(ob) == nullptr);
  if (ob) bdput(ob);
  test_disk_destroy(other);

  // A file on it syncs through to the device's cache flush.
  file *f = filp_open(m.at("f1"), O_RDONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(generic_file_fsync(f, 0, LLONG_MAX, 0), 0);
  (void)filp_close(f, nullptr);
}
