// The XZ decoder interface over liblzma's stream decoder.
//
// liblzma allocates its dictionary when it meets the first block header of
// a stream and keeps it while later streams ask for the same size. In the
// preallocated mode the dictionary is taken at creation: the decoder's
// allocator hands that buffer out for the one request large enough to be a
// dictionary, and everything else comes from the general allocator.
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <veska/xz.h>

#include <lzma.h>

struct xz_dec {
  lzma_stream strm;
  lzma_allocator alloc;
  void *dict;        // the preallocated dictionary, or none
  size_t dict_size;  // its size
  bool dict_lent;    // handed to liblzma and not yet given back
  bool ready;        // a decoder was set up on strm
  bool ended;        // the current stream has ended
};

namespace {

// Requests at least this large are kept out of kmalloc's power-of-two classes.
constexpr size_t kLargeAlloc = 32 * 1024;

void *xz_alloc(void *opaque, size_t nmemb, size_t size) {
  xz_dec *s = (xz_dec *)opaque;
  if (size && nmemb > (size_t)-1 / size) return nullptr;
  const size_t n = nmemb * size;
  if (s->dict && !s->dict_lent && n <= s->dict_size && n > s->dict_size / 2) {
    s->dict_lent = true;
    return s->dict;
  }
  if (n >= kLargeAlloc) return vmalloc((unsigned long)n);
  return kmalloc(n ? n : 1, GFP_KERNEL);
}

void xz_free(void *opaque, void *ptr) {
  xz_dec *s = (xz_dec *)opaque;
  if (!ptr) return;
  if (ptr == s->dict) {
    s->dict_lent = false;
    return;
  }
  if (is_vmalloc_addr(ptr))
    vfree(ptr);
  else
    kfree(ptr);
}

xz_ret xz_from_lzma(lzma_ret r) {
  switch (r) {
  case LZMA_OK:
    return XZ_OK;
  case LZMA_STREAM_END:
    return XZ_STREAM_END;
  case LZMA_UNSUPPORTED_CHECK:
    return XZ_UNSUPPORTED_CHECK;
  case LZMA_MEM_ERROR:
    return XZ_MEM_ERROR;
  case LZMA_MEMLIMIT_ERROR:
    return XZ_MEMLIMIT_ERROR;
  case LZMA_FORMAT_ERROR:
    return XZ_FORMAT_ERROR;
  case LZMA_OPTIONS_ERROR:
    return XZ_OPTIONS_ERROR;
  case LZMA_BUF_ERROR:
    return XZ_BUF_ERROR;
  default:
    return XZ_DATA_ERROR;
  }
}

}  // namespace

// liblzma's fallback allocator, for callers that pass none.
extern "C" void *malloc(size_t size) { return kmalloc(size ? size : 1, GFP_KERNEL); }
extern "C" void *calloc(size_t n, size_t size) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return kzalloc(n * size ? n * size : 1, GFP_KERNEL);
}
extern "C" void free(void *p) { kfree(p); }

xz_dec *xz_dec_init(xz_mode mode, u32 dict_max) {
  xz_dec *s = (xz_dec *)kzalloc(sizeof(*s), GFP_KERNEL);
  if (!s) return nullptr;
  s->alloc.alloc = xz_alloc;
  s->alloc.free = xz_free;
  s->alloc.opaque = s;
  // Zeroed memory is liblzma's initial stream state.
  s->strm.allocator = &s->alloc;
  if (mode == XZ_PREALLOC) {
    // liblzma rounds a dictionary up to 16 bytes, and to at least 4096.
    size_t n = dict_max < 4096 ? 4096 : dict_max;
    n = (n + 15) & ~(size_t)15;
    s->dict = vmalloc((unsigned long)n);
    if (!s->dict) {
      kfree(s);
      return nullptr;
    }
    s->dict_size = n;
  }
  xz_dec_reset(s);
  if (!s->ready) {
    xz_dec_end(s);
    return nullptr;
  }
  return s;
}

void xz_dec_reset(xz_dec *s) {
  // Re-initialising the same stream keeps its coders and dictionary.
  s->ready = lzma_stream_decoder(&s->strm, UINT64_MAX, 0) == LZMA_OK;
  s->ended = false;
}

xz_ret xz_dec_run(xz_dec *s, xz_buf *b) {
  if (!s->ready) return XZ_MEM_ERROR;
  if (s->ended) return XZ_STREAM_END;
  s->strm.next_in = b->in + b->in_pos;
  s->strm.avail_in = b->in_size - b->in_pos;
  s->strm.next_out = b->out + b->out_pos;
  s->strm.avail_out = b->out_size - b->out_pos;
  const size_t in0 = s->strm.avail_in, out0 = s->strm.avail_out;
  const lzma_ret r = lzma_code(&s->strm, LZMA_RUN);
  b->in_pos += in0 - s->strm.avail_in;
  b->out_pos += out0 - s->strm.avail_out;
  if (r == LZMA_STREAM_END) s->ended = true;
  return xz_from_lzma(r);
}

void xz_dec_end(xz_dec *s) {
  if (!s) return;
  lzma_end(&s->strm);
  if (s->dict) vfree(s->dict);
  kfree(s);
}
