// The table of compressed formats the initial RAM disk may come in. No
// decompressor is built into this kernel, so every row names its format
// only; the unpacker turns a known name into its "not configured" message.
#include <veska/compiler.h>
#include <veska/decompress.h>

namespace {

struct compress_format {
  unsigned char magic[2];
  const char *name;
  decompress_fn decompressor;
};
#if !defined(VESKA_HOST)
static_assert(sizeof(compress_format) == 12);
#endif

constexpr compress_format compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", nullptr},
    {{0x1f, 0x9e}, "gzip", nullptr},
    {{0x42, 0x5a}, "bzip2", nullptr},
    {{0x5d, 0x00}, "lzma", nullptr},
    {{0x6d, 0x00}, "lzma-corvada", nullptr},
    {{0xfd, 0x37}, "xz", nullptr},
    {{0x89, 0x4c}, "lzo", nullptr},
    {{0x02, 0x21}, "lz4", nullptr},
    {{0, 0}, nullptr, nullptr},
};

}  // namespace

decompress_fn __init decompressor_find(const unsigned char *inbuf, long len, const char **name) {
  const compress_format *cf = compressed_formats;
  if (len < 2) {
    if (name) *name = nullptr;
    return nullptr;
  }
  for (; cf->name; cf++)
    if (cf->magic[0] == inbuf[0] && cf->magic[1] == inbuf[1]) break;
  if (name) *name = cf->name;
  return cf->decompressor;
}
