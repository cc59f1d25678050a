// The block reader: a metadata block or a data block of the image becomes
// buffer-head reads of the device, issued together, then decompressed or
// copied into an output sink. Also the two kinds of sink.
#include <veska/buffer_head.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "squashfs.h"

namespace {

void *buffer_first(squashfs_page_sink *s) {
  s->index = 1;
  return s->cur = s->buffers[0];
}
void *buffer_next(squashfs_page_sink *s) {
  return s->cur = s->index == s->count ? nullptr : s->buffers[s->index++];
}
void buffer_finish(squashfs_page_sink *) {}

// Page-cache pages are always addressable here (no high memory), so
// "mapping" a page is taking its address; a page the reader could not have
// gets none, and the decompressor writes that part into a scratch page.
void *page_first(squashfs_page_sink *s) {
  s->index = 1;
  page *p = (page *)s->buffers[0];
  return s->cur = p ? page_address(p) : nullptr;
}
void *page_next(squashfs_page_sink *s) {
  if (s->index == s->count) return s->cur = nullptr;
  page *p = (page *)s->buffers[s->index++];
  return s->cur = p ? page_address(p) : nullptr;
}
void page_finish(squashfs_page_sink *s) { s->cur = nullptr; }

squashfs_page_sink *sink_alloc(void **buffers, int count, int length) {
  auto *s = (squashfs_page_sink *)kmalloc(sizeof(squashfs_page_sink), GFP_KERNEL);
  if (!s) return nullptr;
  s->buffers = buffers;
  s->cur = nullptr;
  s->count = count;
  s->length = length ? length : count * (int)PAGE_SIZE;
  s->index = 0;
  return s;
}

}  // namespace

squashfs_page_sink *squashfs_buffer_sink(void **buffers, int count, int length) {
  squashfs_page_sink *s = sink_alloc(buffers, count, length);
  if (!s) return nullptr;
  s->first = buffer_first;
  s->next = buffer_next;
  s->finish = buffer_finish;
  return s;
}

squashfs_page_sink *squashfs_page_sink_make(page **pages, int count, int length) {
  squashfs_page_sink *s = sink_alloc((void **)pages, count, length);
  if (!s) return nullptr;
  s->first = page_first;
  s->next = page_next;
  s->finish = page_finish;
  return s;
}

void squashfs_sink_free(squashfs_page_sink *s) { kfree(s); }

namespace {

// Reads a device block synchronously; the buffer is up to date or none.
buffer_head *get_block_length(super_block *sb, u64 *cur_index, int *offset, int *length) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  buffer_head *bh = sb_bread(sb, *cur_index);
  if (!bh) return nullptr;
  if (msblk->devblksize - *offset == 1) {
    // The header straddles two device blocks: low byte here, high byte at
    // the start of the next.
    *length = (unsigned char)bh->b_data[*offset];
    put_bh(bh);
    bh = sb_bread(sb, ++(*cur_index));
    if (!bh) return nullptr;
    *length |= (unsigned char)bh->b_data[0] << 8;
    *offset = 1;
  } else {
    *length = (unsigned char)bh->b_data[*offset] | (unsigned char)bh->b_data[*offset + 1] << 8;
    *offset += 2;
    if (*offset == msblk->devblksize) {
      put_bh(bh);
      bh = sb_bread(sb, ++(*cur_index));
      if (!bh) return nullptr;
      *offset = 0;
    }
  }
  return bh;
}

}  // namespace

int squashfs_read_data(super_block *sb, u64 index, int length, u64 *next_index, squashfs_page_sink *output) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  int offset = (int)(index & (u64)(msblk->devblksize - 1));
  u64 cur_index = index >> msblk->devblksize_log2;
  int bytes, compressed, b = 0, k = 0, avail, i;
  const long nbh = ((long)output->length + msblk->devblksize - 1) / msblk->devblksize + 1;
  if (nbh <= 0 || nbh > 4096) return -ENOMEM;
  buffer_head **bh = (buffer_head **)squashfs_calloc((size_t)nbh, sizeof(buffer_head *));
  if (!bh) return -ENOMEM;

  if (length) {
    // Data block: its length word comes from an inode or a fragment entry.
    bytes = -offset;
    compressed = squashfs_block_compressed((u32)length);
    length = (int)squashfs_block_stored((u32)length);
    if (next_index) *next_index = index + (u64)length;
    if (length < 0 || length > output->length || (long long)(index + (u64)length) > msblk->bytes_used)
      goto read_failure;
    for (b = 0; bytes < length; b++, cur_index++) {
      if (b >= nbh) goto block_release;
      bh[b] = sb_getblk(sb, cur_index);
      if (!bh[b]) goto block_release;
      bytes += msblk->devblksize;
    }
    ll_rw_block(READ, b, bh);
  } else {
    // Metadata block: a 2-byte header, then the stored bytes.
    if ((long long)(index + 2) > msblk->bytes_used) goto read_failure;
    bh[0] = get_block_length(sb, &cur_index, &offset, &length);
    if (!bh[0]) goto read_failure;
    b = 1;
    bytes = msblk->devblksize - offset;
    compressed = squashfs_meta_compressed((u16)length);
    length = (int)squashfs_meta_stored((u16)length);
    if (next_index) *next_index = index + (u64)length + 2;
    if (length < 0 || length > output->length || (long long)(index + (u64)length) > msblk->bytes_used)
      goto block_release;
    for (; bytes < length; b++) {
      if (b >= nbh) goto block_release;
      bh[b] = sb_getblk(sb, ++cur_index);
      if (!bh[b]) goto block_release;
      bytes += msblk->devblksize;
    }
    ll_rw_block(READ, b - 1, bh + 1);
  }

  for (i = 0; i < b; i++) {
    wait_on_buffer(bh[i]);
    if (!buffer_uptodate(bh[i])) goto block_release;
  }

  if (compressed) {
    if (!msblk->stream) goto read_failure_bh;
    length = squashfs_decompress(msblk, bh, b, offset, length, output);
    if (length < 0) goto read_failure;
  } else {
    // Stored: copy buffer by buffer into the sink's 4096-byte pieces.
    int in, pg_offset = 0;
    void *data = squashfs_first_page(output);
    for (bytes = length; k < b; k++) {
      in = min(bytes, msblk->devblksize - offset);
      bytes -= in;
      while (in) {
        if (pg_offset == (int)PAGE_SIZE) {
          data = squashfs_next_page(output);
          pg_offset = 0;
        }
        avail = min(in, (int)PAGE_SIZE - pg_offset);
        if (data) memcpy((char *)data + pg_offset, bh[k]->b_data + offset, (size_t)avail);
        in -= avail;
        pg_offset += avail;
        offset += avail;
      }
      offset = 0;
      put_bh(bh[k]);
    }
    squashfs_finish_page(output);
  }
  kfree(bh);
  return length;

read_failure_bh:
block_release:
  for (; k < b; k++) put_bh(bh[k]);
read_failure:
  SQUASHFS_ERROR("squashfs_read_data failed to read block 0x%llx\n", (unsigned long long)index);
  kfree(bh);
  return -EIO;
}
