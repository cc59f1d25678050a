// The compressor table and the codec set-up at mount. Only XZ is built in;
// the other rows exist so that an image using them is refused by name.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/slab.h>

#include "squashfs.h"

namespace {

constinit const squashfs_codec squashfs_zlib_comp_ops = {.id = ZLIB_COMPRESSION, .name = "zlib", .supported = 0};
constinit const squashfs_codec squashfs_lz4_comp_ops = {.id = LZ4_COMPRESSION, .name = "lz4", .supported = 0};
constinit const squashfs_codec squashfs_lzo_comp_ops = {.id = LZO_COMPRESSION, .name = "lzo", .supported = 0};
constinit const squashfs_codec squashfs_lzma_unsupported_comp_ops = {
    .id = LZMA_COMPRESSION, .name = "lzma", .supported = 0};
constinit const squashfs_codec squashfs_unknown_comp_ops = {.id = 0, .name = "unknown", .supported = 0};

// Searched in order; the last row answers every id not listed.
constinit const squashfs_codec *const decompressor[] = {
    &squashfs_zlib_comp_ops, &squashfs_lz4_comp_ops, &squashfs_lzo_comp_ops,
    &squashfs_xz_comp_ops,   &squashfs_lzma_unsupported_comp_ops, &squashfs_unknown_comp_ops,
};

// The options block, or what the codec makes of no options.
void *get_comp_opts(super_block *sb, unsigned short flags) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  void *buffer = nullptr, *comp_opts;
  squashfs_page_sink *sink = nullptr;
  int length = 0;
  if (flags & (1u << SQUASHFS_COMP_OPT)) {
    buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buffer) {
      comp_opts = ERR_PTR(-ENOMEM);
      goto out;
    }
    sink = squashfs_buffer_sink(&buffer, 1, 0);
    if (!sink) {
      comp_opts = ERR_PTR(-ENOMEM);
      goto out;
    }
    length = squashfs_read_data(sb, sizeof(squashfs_super_block), 0, nullptr, sink);
    if (length < 0) {
      comp_opts = ERR_PTR(length);
      goto out;
    }
  }
  comp_opts = msblk->decompressor->read_options ? msblk->decompressor->read_options(msblk, buffer, length) : nullptr;
out:
  if (sink) squashfs_sink_free(sink);
  kfree(buffer);
  return comp_opts;
}

}  // namespace

const squashfs_codec *squashfs_lookup_decompressor(int id) {
  int i;
  for (i = 0; decompressor[i]->id; i++)
    if (id == decompressor[i]->id) break;
  return decompressor[i];
}

int squashfs_decompressor_setup(super_block *sb, unsigned short flags) {
  squashfs_sb_info *msblk = squashfs_sb(sb);
  void *comp_opts = get_comp_opts(sb, flags);
  if (IS_ERR(comp_opts)) return (int)PTR_ERR(comp_opts);
  // One processor: its state is the one stream.
  void *stream = msblk->decompressor->init(msblk, comp_opts);
  kfree(comp_opts);
  if (IS_ERR(stream)) return (int)PTR_ERR(stream);
  msblk->stream = stream;
  return 0;
}

void squashfs_decompressor_destroy(squashfs_sb_info *msblk) {
  if (msblk->stream) {
    msblk->decompressor->free(msblk->stream);
    msblk->stream = nullptr;
  }
}

int squashfs_decompress(squashfs_sb_info *msblk, buffer_head **bh, int b, int offset, int length,
                        squashfs_page_sink *out) {
  const int res = msblk->decompressor->decompress(msblk, msblk->stream, bh, b, offset, length, out);
  if (res < 0) SQUASHFS_ERROR("%s decompression failed, data probably corrupt\n", msblk->decompressor->name);
  return res;
}
