// Regular files: pages read from the fragment tree, writes that go to flash
// as nodes at write_end (nothing stays dirty in the page cache), fsync and
// the symbolic-link operations.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <veska/xattr.h>
#include <mips/cacheflush.h>

#include "os.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Reads one page of the file from flash straight into the page's kernel address. It takes no lock:
// jffs2_readpage and jffs2_write_begin both hold f->sem around the call. The two flags change as a
// pair, so a page that failed to load is never left marked up to date. Unlocking the page is the
// caller's job.
int jffs2_do_readpage_nolock(inode *ino, page *pg) {
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  u8 *buf = static_cast<u8 *>(page_address(pg));
  int ret = jffs2_read_inode_range(c, f, buf, (u32)(pg->index << PAGE_SHIFT), PAGE_SIZE);
  if (ret) {
    ClearPageUptodate(pg);
    SetPageError(pg);
  } else {
    SetPageUptodate(pg);
    ClearPageError(pg);
  }
  // The page was filled through the kernel's address. On a MIPS cache with aliases a user mapping
  // of the same page could otherwise show old bytes, so this runs after a failed read too.
  __flush_dcache_page(pg);
  return ret;
}

// The page arrives locked and is unlocked on failure as well, or its waiters would hang. The page
// lock is thus held while f->sem is taken, so code holding f->sem must not wait for a page lock.
int jffs2_readpage(file *, page *pg) {
  jffs2_i *f = jffs2_inode_of(pg->mapping->host);
  mutex_lock(&f->sem);
  int ret = jffs2_do_readpage_nolock(pg->mapping->host, pg);
  mutex_unlock(&f->sem);
  unlock_page(pg);
  return ret;
}

// On success the page stays locked and referenced in *pagep until jffs2_write_end releases it. On
// failure both are given up here, at out_page.
int jffs2_write_begin(file *, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                      void **) {
  inode *ino = mapping->host;
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  // File offset of the page's first byte. With 4096-byte pages, pos 10000 gives index 2 and
  // pageofs 8192.
  u32 pageofs = (u32)(index << PAGE_SHIFT);
  (void)len;
  page *pg = grab_cache_page_write_begin(mapping, index, flags);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  int ret = 0;
  if (pageofs > ino->i_size) {
    // Writing past the end: the gap up to this page becomes a hole node.
    jffs2_raw_inode ri;
    u32 alloclen;
    // Space is reserved before f->sem is taken, as in jffs2_do_setattr. The collector also takes
    // alloc_sem ahead of f->sem, so turning this order round risks a deadlock.
    ret = jffs2_reserve_space(c, sizeof ri, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) goto out_page;
    mutex_lock(&f->sem);
    memset(&ri, 0, sizeof ri);
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, sizeof ri);
    ri.ino = cpu_to_be32(f->inocache->ino);
    ri.version = cpu_to_be32(++f->highest_version);
    ri.mode = cpu_to_be32(ino->i_mode);
    ri.uid = cpu_to_be16((u16)ino->i_uid);
    ri.gid = cpu_to_be16((u16)ino->i_gid);
    ri.isize = cpu_to_be32(pageofs > ino->i_size ? pageofs : (u32)ino->i_size);
    ri.atime = ri.ctime = ri.mtime = cpu_to_be32(jffs2_now());
    ri.offset = cpu_to_be32((u32)ino->i_size);
    // With i_size 5000 and pageofs 8192 the hole starts at 5000 and covers 3192 bytes. The node
    // carries no data, which is why csize is zero.
    ri.dsize = cpu_to_be32(pageofs - (u32)ino->i_size);
    ri.csize = {};
    ri.compr = JFFS2_COMPR_ZERO;
    // The sum leaves out the last eight bytes of the struct, where the two CRC fields sit, so
    // data_crc can be filled in afterwards.
    ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
    ri.data_crc = {};
    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
    if (IS_ERR(fn)) {
      ret = (int)PTR_ERR(fn);
      jffs2_complete_reservation(c);
      mutex_unlock(&f->sem);
      goto out_page;
    }
    ret = jffs2_add_data_node(c, f, fn);
    if (ret) {
      jffs2_complete_reservation(c);
      mutex_unlock(&f->sem);
      goto out_page;
    }
    jffs2_complete_reservation(c);
    // The size moves only once the hole is in the fragment tree; the failures above leave the old
    // size standing.
    ino->i_size = pageofs;
    mutex_unlock(&f->sem);
  }
  // A write may cover only part of the page, so the rest must be valid first. jffs2_write_end may
  // also send bytes that lie before the user's own.
  if (!PageUptodate(pg)) {
    mutex_lock(&f->sem);
    ret = jffs2_do_readpage_nolock(ino, pg);
    mutex_unlock(&f->sem);
    if (ret) goto out_page;
  }
  return 0;
out_page:
  unlock_page(pg);
  page_cache_release(pg);
  return ret;
}

int jffs2_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg, void *) {
  // The page is written now: nodes carry at most a page, and a write that
  // reaches the page's end rewrites all of it as one node.
  inode *ino = mapping->host;
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  // The node starts on a four-byte boundary. A write of 50 bytes at page offset 102 gives
  // aligned_start 100 and end 152, so 52 bytes go out.
  u32 aligned_start = (u32)(pos & (PAGE_SIZE - 1)) & ~3u;
  u32 start = (u32)(pos & (PAGE_SIZE - 1));
  u32 end = start + copied;
  (void)len;
  if (end == PAGE_SIZE) aligned_start = 0;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) {
    unlock_page(pg);
    page_cache_release(pg);
    return -ENOMEM;
  }
  memset(ri, 0, sizeof *ri);
  ri->ino = cpu_to_be32((u32)ino->i_ino);
  ri->mode = cpu_to_be32(ino->i_mode);
  ri->uid = cpu_to_be16((u16)ino->i_uid);
  ri->gid = cpu_to_be16((u16)ino->i_gid);
  ri->isize = cpu_to_be32((u32)ino->i_size);
  ri->atime = ri->ctime = ri->mtime = cpu_to_be32(jffs2_now());
  u32 writtenlen = 0;
  const u8 *data = static_cast<const u8 *>(page_address(pg)) + aligned_start;
  // Part of the range may be written before an error, so ret and writtenlen are judged separately
  // below.
  int ret = jffs2_write_inode_range(c, f, ri, data, (u32)(pg->index << PAGE_SHIFT) + aligned_start,
                                    end - aligned_start, &writtenlen);
  if (ret) SetPageError(pg);
  // What was written beyond the start of the user's bytes.
  writtenlen = writtenlen > start - aligned_start ? writtenlen - (start - aligned_start) : 0;
  // From here writtenlen counts the user's bytes alone. In the example of 52 bytes sent, 52
  // written becomes 50, and 2 or fewer becomes 0.
  if (writtenlen) {
    loff_t newend = ((loff_t)pg->index << PAGE_SHIFT) + start + writtenlen;
    // A write inside the file leaves the size alone; only one that ends past i_size extends it.
    // Blocks are counted in 512-byte units, rounded up, so 513 bytes make 2.
    if (ino->i_size < newend) {
      ino->i_size = newend;
      ino->i_blocks = (u64)(ino->i_size + 511) >> 9;
      ino->i_ctime = ino->i_mtime = jffs2_ts(be32_to_cpu(ri->ctime));
    }
  }
  jffs2_free_raw_inode(ri);
  if (start + writtenlen < end) {
    // Not all of it reached the flash: the page is read again next time.
    SetPageError(pg);
    ClearPageUptodate(pg);
  } else {
    SetPageUptodate(pg);
  }
  unlock_page(pg);
  page_cache_release(pg);
  // Partial success reports the bytes that arrived; the error code is returned only when none of
  // the user's bytes did.
  return writtenlen > 0 ? (int)writtenlen : ret;
}

}  // namespace

int jffs2_fsync(file *f, loff_t start, loff_t end, int) {
  inode *ino = file_inode(f);
  // Nodes reach the flash as they are written: the page-cache range has
  // nothing left to write, the write buffer may still hold some of them.
  int ret = filemap_write_and_wait_range(ino->i_mapping, start, end);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  if (ret || !jffs2_is_writebuffered(c)) return ret;
  // The inode number is handed to the flush so that it can be limited to what concerns this file.
  mutex_guard lock(&ino->i_mutex);
  (void)jffs2_flush_wbuf_gc(c, (u32)ino->i_ino);
  return 0;
}

namespace {

long jffs2_file_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

}  // namespace

// Writes enter through generic_file_write_iter, which calls write_begin and write_end of the
// address-space table below. Mappings are read-only because that table has no operation to write a
// dirty page back.
constinit const file_operations jffs2_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = jffs2_file_ioctl,
    .mmap = generic_file_readonly_mmap,
    .open = generic_file_open,
    .fsync = jffs2_fsync,
    .splice_read = generic_file_splice_read,
};

constinit const inode_operations jffs2_file_inode_operations = {
    .setattr = jffs2_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = jffs2_listxattr,
    .removexattr = jffs2_removexattr,
};

constinit const address_space_operations jffs2_file_address_operations = {
    .readpage = jffs2_readpage,
    .write_begin = jffs2_write_begin,
    .write_end = jffs2_write_end,
};

// The generic link operations take the target from i_link, which jffs2_iget points at f->target.
constinit const inode_operations jffs2_symlink_inode_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
    .setattr = jffs2_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = jffs2_listxattr,
    .removexattr = jffs2_removexattr,
};
