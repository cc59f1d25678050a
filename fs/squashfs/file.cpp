// Regular files: pages filled from data blocks, sparse blocks and
// fragments. A block spans several pages; decompressing it fills every page
// of the block that can be had without waiting, in one pass.
//
// The block list of a large file is long, so finding block k would mean
// summing k length words. The meta index remembers points of the list
// (block-list position and data position every 2048 x skip blocks) in 8
// slots per mounted image, reused round-robin.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/pagemap.h>
#include <veska/read_write.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <mips/cacheflush.h>

#include "squashfs.h"

namespace {

// Under meta_index_mutex: the unlocked slot of this inode covering the
// largest first index in [offset, index], locked for the caller.
meta_index *locate_meta_index(inode *ino, int offset, int index) {
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  meta_index *meta = nullptr;
  mutex_guard g(&msblk->meta_index_mutex);
  if (!msblk->meta_index) return nullptr;
  for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
    meta_index *m = &msblk->meta_index[i];
    if (m->inode_number == ino->i_ino && (int)m->offset >= offset && (int)m->offset <= index && m->locked == 0) {
      offset = (int)m->offset;
      meta = m;
    }
  }
  if (meta) meta->locked = 1;
  return meta;
}

meta_index *empty_meta_index(inode *ino, int offset, int skip) {
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  meta_index *meta = nullptr;
  int i;
  mutex_guard g(&msblk->meta_index_mutex);
  if (!msblk->meta_index) {
    // Made on first use by a file large enough to need it.
    msblk->meta_index = (meta_index *)squashfs_calloc(SQUASHFS_META_SLOTS, sizeof(meta_index));
    if (!msblk->meta_index) {
      SQUASHFS_ERROR("Failed to allocate meta_index\n");
      return nullptr;
    }
    msblk->next_meta_index = 0;
  }
  for (i = SQUASHFS_META_SLOTS; i && msblk->meta_index[msblk->next_meta_index].locked; i--)
    msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
  if (i == 0) return nullptr;
  meta = &msblk->meta_index[msblk->next_meta_index];
  msblk->next_meta_index = (msblk->next_meta_index + 1) % SQUASHFS_META_SLOTS;
  meta->inode_number = (unsigned int)ino->i_ino;
  meta->offset = (unsigned int)offset;
  meta->skip = (unsigned short)skip;
  meta->entries = 0;
  meta->locked = 1;
  return meta;
}

void release_meta_index(inode *ino, meta_index *meta) {
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  mutex_guard g(&msblk->meta_index_mutex);
  meta->locked = 0;
}

// Sums `n` length words of the block list (bit 24 cleared), advancing the
// metadata position.
int read_indexes(super_block *sb, int n, u64 *start_block, int *offset) {
  int err, i;
  long long block = 0;
  auto *blist = (le32 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!blist) {
    SQUASHFS_ERROR("read_indexes: Failed to allocate block_list\n");
    return -ENOMEM;
  }
  while (n) {
    const int blocks = min(n, (int)(PAGE_SIZE >> 2));
    err = squashfs_read_meta(sb, blist, start_block, offset, blocks << 2);
    if (err < 0) {
      SQUASHFS_ERROR("read_indexes: reading block [%llx:%x]\n", (unsigned long long)*start_block, *offset);
      goto failure;
    }
    for (i = 0; i < blocks; i++) block += squashfs_block_stored(le32_to_cpu(blist[i]));
    n -= blocks;
  }
  kfree(blist);
  return (int)block;
failure:
  kfree(blist);
  return err;
}

// Slots span 2048 x skip blocks a point; skip grows with the file so that
// 127 points reach its end (up to 7).
int calculate_skip(long long blocks) {
  const long long skip = blocks / ((long long)SQUASHFS_META_ENTRIES + 1) / SQUASHFS_META_INDEXES;
  return (int)(skip < 7 ? skip + 1 : 7);
}

// Moves *index_block/*index_offset/*data_block to the block-list point
// nearest below block `index`; returns the block index reached.
int fill_meta_index(inode *ino, int index, u64 *index_block, int *index_offset, u64 *data_block) {
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  squashfs_inode_info *ext = squashfs_i(ino);
  const int skip = calculate_skip(i_size_read(ino) >> msblk->block_log);
  int offset = 0;
  meta_index *meta;
  meta_entry *meta_entry;
  u64 cur_index_block = ext->block_list_start;
  int cur_offset = ext->offset;
  u64 cur_data_block = ext->start;
  int err, i;

  index /= SQUASHFS_META_INDEXES * skip;
  while (offset < index) {
    meta = locate_meta_index(ino, offset + 1, index);
    if (!meta) {
      meta = empty_meta_index(ino, offset + 1, skip);
      if (!meta) goto all_done;
    } else {
      offset = index < (int)meta->offset + meta->entries ? index : (int)meta->offset + meta->entries - 1;
      meta_entry = &meta->meta_entry[offset - (int)meta->offset];
      cur_index_block = meta_entry->index_block + msblk->inode_table;
      cur_offset = meta_entry->offset;
      cur_data_block = meta_entry->data_block;
    }
    for (i = (int)meta->offset + meta->entries; i <= index && i < (int)meta->offset + SQUASHFS_META_ENTRIES; i++) {
      const int blocks = skip * SQUASHFS_META_INDEXES;
      const long long res = read_indexes(ino->i_sb, blocks, &cur_index_block, &cur_offset);
      if (res < 0) {
        if (meta->entries == 0) meta->inode_number = 0;  // nothing recorded: free the slot
        err = (int)res;
        release_meta_index(ino, meta);
        return err;
      }
      cur_data_block += (u64)res;
      meta_entry = &meta->meta_entry[i - (int)meta->offset];
      meta_entry->index_block = (unsigned int)(cur_index_block - msblk->inode_table);
      meta_entry->offset = (unsigned short)cur_offset;
      meta_entry->data_block = cur_data_block;
      meta->entries++;
      offset++;
    }
    release_meta_index(ino, meta);
  }
all_done:
  *index_block = cur_index_block;
  *index_offset = cur_offset;
  *data_block = cur_data_block;
  return offset * SQUASHFS_META_INDEXES * skip;
}

}  // namespace

int squashfs_read_block_list_entry(inode *ino, int index, u64 *block) {
  u64 start;
  int offset;
  le32 size;
  int res = fill_meta_index(ino, index, &start, &offset, block);
  if (res < 0) return res;
  if (res < index) {
    const int blks = read_indexes(ino->i_sb, index - res, &start, &offset);
    if (blks < 0) return blks;
    *block += (u64)blks;
  }
  res = squashfs_read_meta(ino->i_sb, &size, &start, &offset, sizeof(size));
  return res < 0 ? res : (int)le32_to_cpu(size);
}

namespace {

// Fills one locked page from the entry at `offset` (zeros with no entry, or
// past `avail`), marks it up to date and unlocks it.
void fill_page(page *p, squashfs_cache_slot *buffer, int offset, int avail) {
  char *pageaddr = (char *)page_address(p);
  if (buffer) squashfs_copy_out(pageaddr, buffer, offset, avail);
  memset(pageaddr + avail, 0, PAGE_SIZE - (size_t)avail);
  __flush_dcache_page(p);
  SetPageUptodate(p);
}

// Copies `bytes` of the entry (zeros with none) into the pages of the block
// range around `pg`, taking the others from the page cache without waiting.
void squashfs_copy_cache(page *pg, squashfs_cache_slot *buffer, int bytes, int offset) {
  inode *ino = pg->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  const unsigned long mask = (1ul << (msblk->block_log - PAGE_SHIFT)) - 1;
  const unsigned long start_index = pg->index & ~mask;
  const unsigned long end_index = start_index | mask;
  for (unsigned long i = start_index; i <= end_index && bytes > 0;
       i++, bytes -= (int)PAGE_SIZE, offset += (int)PAGE_SIZE) {
    const int avail = buffer ? min(bytes, (int)PAGE_SIZE) : 0;
    page *push_page = i == pg->index ? pg
                                     : pagecache_get_page(pg->mapping, i, FGP_LOCK | FGP_CREAT | FGP_NOWAIT,
                                                          mapping_gfp_mask(pg->mapping));
    if (!push_page) continue;
    if (!PageUptodate(push_page)) fill_page(push_page, buffer, offset, avail);
    if (i != pg->index) {
      unlock_page(push_page);
      page_cache_release(push_page);
    }
  }
}

int squashfs_readpage_fragment(page *pg) {
  inode *ino = pg->mapping->host;
  squashfs_inode_info *ext = squashfs_i(ino);
  squashfs_cache_slot *buffer = squashfs_get_fragment(ino->i_sb, ext->fragment_block, ext->fragment_size);
  const int bytes = (int)(i_size_read(ino) & (squashfs_sb(ino->i_sb)->block_size - 1));
  int res = buffer->error;
  // A fragment block that decompressed shorter than the tail needs is as
  // damaged as one that did not decompress: the pages get no partial copy.
  if (!res && buffer->length - ext->fragment_offset < bytes) res = -EIO;
  if (res)
    SQUASHFS_ERROR("Unable to read page, block %llx, size %x\n", (unsigned long long)ext->fragment_block,
                   ext->fragment_size);
  else
    squashfs_copy_cache(pg, buffer, bytes, ext->fragment_offset);
  squashfs_cache_release(buffer);
  return res;
}

int squashfs_readpage_sparse(page *pg, int index, int file_end) {
  inode *ino = pg->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  const int bytes = index == file_end ? (int)(i_size_read(ino) & (msblk->block_size - 1)) : (int)msblk->block_size;
  squashfs_copy_cache(pg, nullptr, bytes, 0);
  return 0;
}

// Decompresses a data block straight into its pages when all of them can
// be had; when some cannot (another reader holds them, or they are up to
// date already), through the "data" cache into the pages that are present.
int squashfs_readpage_block(page *target_page, u64 block, int bsize) {
  inode *ino = target_page->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  const unsigned long file_end = (unsigned long)((i_size_read(ino) - 1) >> PAGE_SHIFT);
  const unsigned long mask = (1ul << (msblk->block_log - PAGE_SHIFT)) - 1;
  const unsigned long start_index = target_page->index & ~mask;
  unsigned long end_index = start_index | mask;
  int i, pages, missing_pages = 0, res = -ENOMEM;
  page **page_array;
  squashfs_page_sink *sink;
  if (end_index > file_end) end_index = file_end;
  pages = (int)(end_index - start_index + 1);
  page_array = (page **)squashfs_calloc((size_t)pages, sizeof(void *));
  if (!page_array) return res;
  sink = squashfs_page_sink_make(page_array, pages, 0);
  if (!sink) goto out;

  for (i = 0; i < pages; i++) {
    const unsigned long n = start_index + (unsigned long)i;
    page_array[i] = n == target_page->index
                        ? target_page
                        : pagecache_get_page(target_page->mapping, n, FGP_LOCK | FGP_CREAT | FGP_NOWAIT,
                                             mapping_gfp_mask(target_page->mapping));
    if (!page_array[i]) {
      missing_pages++;
      continue;
    }
    if (page_array[i] != target_page && PageUptodate(page_array[i])) {
      unlock_page(page_array[i]);
      page_cache_release(page_array[i]);
      page_array[i] = nullptr;
      missing_pages++;
    }
  }

  if (missing_pages) {
    squashfs_cache_slot *buffer = squashfs_get_datablock(ino->i_sb, block, bsize);
    res = buffer->error;
    if (res) {
      SQUASHFS_ERROR("Unable to read page, block %llx, size %x\n", (unsigned long long)block, bsize);
    } else {
      int bytes = buffer->length;
      for (i = 0; i < pages && bytes > 0; i++, bytes -= (int)PAGE_SIZE) {
        if (page_array[i]) fill_page(page_array[i], buffer, i * (int)PAGE_SIZE, min(bytes, (int)PAGE_SIZE));
      }
    }
    squashfs_cache_release(buffer);
    for (i = 0; i < pages; i++) {
      if (!page_array[i] || page_array[i] == target_page) continue;
      unlock_page(page_array[i]);
      page_cache_release(page_array[i]);
    }
    goto free_sink;
  }

  res = squashfs_read_data(ino->i_sb, block, bsize, nullptr, sink);
  if (res < 0) goto mark_errored;
  {
    const int bytes = res % (int)PAGE_SIZE;
    if (bytes) memset((char *)page_address(page_array[pages - 1]) + bytes, 0, PAGE_SIZE - (size_t)bytes);
  }
  for (i = 0; i < pages; i++) {
    __flush_dcache_page(page_array[i]);
    SetPageUptodate(page_array[i]);
    if (page_array[i] != target_page) {
      unlock_page(page_array[i]);
      page_cache_release(page_array[i]);
    }
  }
  res = 0;
  goto free_sink;

mark_errored:
  for (i = 0; i < pages; i++) {
    if (page_array[i] == target_page) continue;
    SetPageError(page_array[i]);
    unlock_page(page_array[i]);
    page_cache_release(page_array[i]);
  }
free_sink:
  squashfs_sink_free(sink);
out:
  kfree(page_array);
  return res;
}

int squashfs_readpage(file *, page *pg) {
  inode *ino = pg->mapping->host;
  squashfs_sb_info *msblk = squashfs_sb(ino->i_sb);
  squashfs_inode_info *ext = squashfs_i(ino);
  const int index = (int)(pg->index >> (msblk->block_log - PAGE_SHIFT));
  const int file_end = (int)(i_size_read(ino) >> msblk->block_log);
  int res;
  char *pageaddr;

  if (pg->index >= ((unsigned long)(i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT)) goto out;

  if (index < file_end || ext->fragment_block == SQUASHFS_INVALID_BLK) {
    u64 block = 0;
    const int bsize = squashfs_read_block_list_entry(ino, index, &block);
    if (bsize < 0) goto error_out;
    if (bsize == 0)
      res = squashfs_readpage_sparse(pg, index, file_end);
    else
      res = squashfs_readpage_block(pg, block, bsize);
  } else {
    res = squashfs_readpage_fragment(pg);
  }
  if (!res) {
    unlock_page(pg);
    return 0;
  }

error_out:
  SetPageError(pg);
out:
  pageaddr = (char *)page_address(pg);
  memset(pageaddr, 0, PAGE_SIZE);
  __flush_dcache_page(pg);
  if (!PageError(pg)) SetPageUptodate(pg);
  unlock_page(pg);
  return 0;
}

}  // namespace

constinit const address_space_operations squashfs_aops = {
    .readpage = squashfs_readpage,
};

// Read-only files: the generic page-cache read and mapping.
constinit const file_operations squashfs_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};
