// The XZ codec: options (the dictionary size), a preallocated decoder per
// mounted image, and decompression from device buffers into a sink.
#include <veska/buffer_head.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/xz.h>

#include "squashfs.h"

namespace {

struct squashfs_xz_stream {
  xz_dec *state;
  xz_buf buf;
};

struct comp_opts {
  int dict_size;
};

void *squashfs_xz_comp_opts(squashfs_sb_info *msblk, void *buff, int len) {
  auto *opts = (comp_opts *)kmalloc(sizeof(comp_opts), GFP_KERNEL);
  if (!opts) return ERR_PTR(-ENOMEM);
  if (buff) {
    if (len < (int)sizeof(squashfs_xz_options)) {
      kfree(opts);
      return ERR_PTR(-EIO);
    }
    const u32 dict = get_unaligned_le32(buff);
    // A dictionary is 2^n or 2^n + 2^(n+1), n its lowest set bit.
    const int n = dict ? __builtin_ctz(dict) : 0;
    if (!dict || (dict != (1u << n) && (n >= 30 || dict != (1u << n) + (1u << (n + 1))))) {
      kfree(opts);
      return ERR_PTR(-EIO);
    }
    opts->dict_size = (int)dict;
  } else {
    opts->dict_size = (int)(msblk->block_size > 8192 ? msblk->block_size : 8192);
  }
  return opts;
}

void *squashfs_xz_init(squashfs_sb_info *msblk, void *buff) {
  auto *opts = (comp_opts *)buff;
  auto *stream = (squashfs_xz_stream *)kmalloc(sizeof(squashfs_xz_stream), GFP_KERNEL);
  if (!stream) goto failed;
  stream->state = xz_dec_init(XZ_PREALLOC, (u32)opts->dict_size);
  if (!stream->state) goto failed;
  return stream;
failed:
  SQUASHFS_ERROR("Failed to initialise xz decompressor\n");
  kfree(stream);
  return ERR_PTR(-ENOMEM);
}

void squashfs_xz_free(void *strm) {
  auto *stream = (squashfs_xz_stream *)strm;
  if (stream) {
    xz_dec_end(stream->state);
    kfree(stream);
  }
}

int squashfs_xz_uncompress(squashfs_sb_info *msblk, void *strm, buffer_head **bh, int b, int offset, int length,
                           squashfs_page_sink *output) {
  auto *stream = (squashfs_xz_stream *)strm;
  xz_ret xz_err;
  int avail, total = 0, k = 0;
  xz_dec_reset(stream->state);
  stream->buf.in_pos = 0;
  stream->buf.in_size = 0;
  stream->buf.out_pos = 0;
  stream->buf.out_size = PAGE_SIZE;
  stream->buf.out = (u8 *)squashfs_first_page(output);
  do {
    if (stream->buf.in_pos == stream->buf.in_size && k < b) {
      avail = min(length, msblk->devblksize - offset);
      length -= avail;
      stream->buf.in = (const u8 *)bh[k]->b_data + offset;
      stream->buf.in_size = (size_t)avail;
      stream->buf.in_pos = 0;
      offset = 0;
    }
    if (stream->buf.out_pos == stream->buf.out_size) {
      u8 *next = (u8 *)squashfs_next_page(output);
      if (next) {
        stream->buf.out = next;
        stream->buf.out_pos = 0;
        total += (int)PAGE_SIZE;
      }
    }
    xz_err = xz_dec_run(stream->state, &stream->buf);
    if (stream->buf.in_pos == stream->buf.in_size && k < b) put_bh(bh[k++]);
  } while (xz_err == XZ_OK);
  squashfs_finish_page(output);
  if (xz_err != XZ_STREAM_END || k < b) goto out;
  return total + (int)stream->buf.out_pos;
out:
  for (; k < b; k++) put_bh(bh[k]);
  return -EIO;
}

}  // namespace

constinit const squashfs_codec squashfs_xz_comp_ops = {
    .init = squashfs_xz_init,
    .read_options = squashfs_xz_comp_opts,
    .free = squashfs_xz_free,
    .decompress = squashfs_xz_uncompress,
    .id = XZ_COMPRESSION,
    .name = "xz",
    .supported = 1,
};
