// An XZ stream decoder with a small, fixed interface: create one for a
// largest dictionary size, reset it for each new stream, run it over the
// current input and output buffers, destroy it. Debian's liblzma does the
// decoding; this layer only adapts its calls and keeps its memory in the
// kernel's allocators.
#pragma once
#include <veska/types.h>

enum xz_mode { XZ_SINGLE = 0, XZ_PREALLOC = 1, XZ_DYNALLOC = 2 };

enum xz_ret {
  XZ_OK,
  XZ_STREAM_END,
  XZ_UNSUPPORTED_CHECK,
  XZ_MEM_ERROR,
  XZ_MEMLIMIT_ERROR,
  XZ_FORMAT_ERROR,
  XZ_OPTIONS_ERROR,
  XZ_DATA_ERROR,
  XZ_BUF_ERROR,
};

struct xz_buf {
  const u8 *in;
  size_t in_pos;
  size_t in_size;
  u8 *out;
  size_t out_pos;
  size_t out_size;
};

struct xz_dec;

// XZ_PREALLOC takes the whole dictionary (dict_max bytes) now, so that
// decoding later never needs a large allocation. None when memory is short.
[[nodiscard]] xz_dec *xz_dec_init(xz_mode mode, u32 dict_max);
void xz_dec_reset(xz_dec *s);
// XZ_OK: progress was made and more input or output room is wanted;
// XZ_STREAM_END: the stream ended; XZ_BUF_ERROR: no progress possible;
// the rest are errors of the data.
[[nodiscard]] xz_ret xz_dec_run(xz_dec *s, xz_buf *b);
void xz_dec_end(xz_dec *s);
