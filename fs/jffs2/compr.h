// The compressor registry: the records tried in priority order when a data
// node is written, and the decoder dispatch when one is read.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct jffs2_fs_info;
struct jffs2_i;

struct jffs2_compressor {
  list_head list;
  int priority;  // higher is tried first
  const char *name;
  u8 compr;  // the compr byte it writes
  // On entry *srclen bytes are offered and *dstlen is the capacity; on
  // success both become the bytes consumed and produced. Nonzero: failure.
  int (*compress)(const u8 *src, u8 *dst, u32 *srclen, u32 *dstlen);
  int (*decompress)(const u8 *src, u8 *dst, u32 srclen, u32 dstlen);
  u32 usecount;  // calls in progress; keeps the record registered
  bool disabled;
};

#define JFFS2_COMPR_MODE_NONE 0
#define JFFS2_COMPR_MODE_PRIORITY 1

// The per-mount choice: "compr=none" overrides the priority walk.
struct jffs2_compr_setting {
  bool override;
  u8 mode;
};

[[nodiscard]] int jffs2_register_compressor(jffs2_compressor *comp);
[[nodiscard]] int jffs2_unregister_compressor(jffs2_compressor *comp);

// Low byte of the result: the compr byte; high byte: usercompr.
u16 jffs2_compress_data(const jffs2_compr_setting *opts, jffs2_i *f, const u8 *data, u8 **cpage_out,
                        u32 *datalen, u32 *cdatalen);
void jffs2_free_comprbuf(u8 *comprbuf, const u8 *orig);
[[nodiscard]] int jffs2_decompress(jffs2_i *f, u16 comprtype, const u8 *cdata, u8 *data, u32 cdatalen,
                                   u32 datalen);

int jffs2_compressors_init();
void jffs2_compressors_exit();

// The byte-run coder itself, for callers that want it without the walk.
int jffs2_rtime_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen);
int jffs2_rtime_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen);

int jffs2_rtime_init();
void jffs2_rtime_exit();
int jffs2_lzma_init();
void jffs2_lzma_exit();
