// A byte-run coder: each output pair is a byte and the length of the run
// that repeats what followed that byte's previous occurrence.
#include <veska/jffs2.h>
#include <veska/string.h>

#include "compr.h"

int jffs2_rtime_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen) {
  u16 positions[256];
  u32 outpos = 0, pos = 0;
  memset(positions, 0, sizeof positions);
  while (pos < *sourcelen && outpos + 2 <= *dstlen) {
    u8 value = data_in[pos];
    cpage_out[outpos++] = value;
    pos++;
    u32 backpos = positions[value];
    positions[value] = (u16)pos;
    u32 runlen = 0;
    while (backpos + runlen < pos && pos < *sourcelen && data_in[pos] == data_in[backpos + runlen] &&
           runlen < 255) {
      pos++;
      runlen++;
    }
    cpage_out[outpos++] = (u8)runlen;
  }
  if (outpos >= pos) return -1;  // no gain
  *sourcelen = pos;
  *dstlen = outpos;
  return 0;
}

// The pairs come from flash: a pair past the compressed bytes or a run past
// the output is a corrupt node, never a write outside the buffer.
int jffs2_rtime_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen) {
  u16 positions[256];
  u32 outpos = 0, pos = 0;
  memset(positions, 0, sizeof positions);
  while (outpos < destlen) {
    if (pos + 2 > srclen) return -1;
    u8 value = data_in[pos++];
    u32 repeat = data_in[pos++];
    cpage_out[outpos++] = value;
    u32 backoffs = positions[value];
    positions[value] = (u16)outpos;
    if (!repeat) continue;
    if (repeat > destlen - outpos) return -1;
    if (backoffs + repeat >= outpos) {
      while (repeat--) cpage_out[outpos++] = cpage_out[backoffs++];
    } else {
      memcpy(&cpage_out[outpos], &cpage_out[backoffs], repeat);
      outpos += repeat;
    }
  }
  return 0;
}

static constinit jffs2_compressor jffs2_rtime_comp = {
    .list = {},
    .priority = 50,
    .name = "rtime",
    .compr = JFFS2_COMPR_RTIME,
    .compress = jffs2_rtime_compress,
    .decompress = jffs2_rtime_decompress,
    .usecount = 0,
    .disabled = false,
};

int jffs2_rtime_init() { return jffs2_register_compressor(&jffs2_rtime_comp); }

void jffs2_rtime_exit() { (void)jffs2_unregister_compressor(&jffs2_rtime_comp); }
