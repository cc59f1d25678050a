// Symbolic links: the target is read from the inode table into the link's
// page-cache page, and the VFS follows it from there.
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <mips/cacheflush.h>

#include "squashfs.h"

namespace {

int squashfs_symlink_readpage(file *, page *pg) {
  inode *ino = pg->mapping->host;
  super_block *sb = ino->i_sb;
  squashfs_inode_info *ext = squashfs_i(ino);
  const int index = (int)(pg->index << PAGE_SHIFT);
  u64 block = ext->start;
  int offset = ext->offset;
  const int length = (int)min((loff_t)i_size_read(ino) - index, (loff_t)PAGE_SIZE);
  int bytes, copied, error;
  char *pageaddr;
  squashfs_cache_slot *entry;

  // Skip the part of the target before this page.
  if (index) {
    bytes = squashfs_read_meta(sb, nullptr, &block, &offset, index);
    if (bytes < 0) {
      SQUASHFS_ERROR("Unable to read symlink [%llx:%x]\n", (unsigned long long)ext->start, ext->offset);
      goto error_out;
    }
  }
  pageaddr = (char *)page_address(pg);
  for (bytes = 0; bytes < length; offset = 0, bytes += copied) {
    entry = squashfs_cache_lookup(sb, squashfs_sb(sb)->block_cache, block, 0);
    if (entry->error) {
      SQUASHFS_ERROR("Unable to read symlink [%llx:%x]\n", (unsigned long long)ext->start, ext->offset);
      squashfs_cache_release(entry);
      goto error_out;
    }
    copied = squashfs_copy_out(pageaddr + bytes, entry, offset, length - bytes);
    if (copied == length - bytes)
      memset(pageaddr + length, 0, PAGE_SIZE - (size_t)length);
    else
      block = entry->next_index;
    squashfs_cache_release(entry);
    if (copied <= 0 && length - bytes > 0) {
      // Nothing could be copied: the metadata block ends early.
      SQUASHFS_ERROR("Unable to read symlink [%llx:%x]\n", (unsigned long long)ext->start, ext->offset);
      goto error_out;
    }
  }
  __flush_dcache_page(pg);
  SetPageUptodate(pg);
  unlock_page(pg);
  return 0;

error_out:
  error = -EIO;
  (void)error;
  SetPageError(pg);
  unlock_page(pg);
  return 0;
}

}  // namespace

constinit const address_space_operations squashfs_symlink_aops = {
    .readpage = squashfs_symlink_readpage,
};

constinit const inode_operations squashfs_symlink_inode_ops = {
    .follow_link = page_follow_link_light,
    .readlink = page_readlink,
    .put_link = page_put_link,
};
