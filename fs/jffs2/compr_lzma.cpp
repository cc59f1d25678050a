// The LZMA coder of the SDK behind the registry: one encoder for the whole
// system, serialised by a mutex; the one-call decoder keeps its own state.
#include <veska/errno.h>
#include <veska/jffs2.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/vmalloc.h>

#include "compr.h"

extern "C" {
#include <LzmaDec.h>
#include <LzmaEnc.h>
}

namespace {

void *lzma_alloc(void *, size_t size) { return size ? vmalloc(size) : nullptr; }
void lzma_free(void *, void *address) {
  if (address) vfree(address);
}
constinit ISzAlloc lzma_alloc_pair = {lzma_alloc, lzma_free};

// Small dictionary and no literal context: nodes hold at most one page, and
// the encoder's tables have to fit a 32 MiB machine.
constexpr int lzma_level = 9;
constexpr u32 lzma_dict_size = 8192;
constexpr int lzma_lc = 0, lzma_lp = 0, lzma_pb = 0, lzma_fast_bytes = 273;

DEFINE_MUTEX(jffs2_lzma_mutex);
// The one encoder, guarded by jffs2_lzma_mutex. Its state and match finder
// take close to a megabyte, so it is made by the first compression, not at
// start-up: a board that never writes compressed data never pays for it.
CLzmaEncHandle p_lzma;
// Written once at initialisation; read-only afterwards.
Byte propsEncoded[LZMA_PROPS_SIZE];
SizeT propsSize = sizeof propsEncoded;

void lzma_set_props(CLzmaEncProps *props) {
  LzmaEncProps_Init(props);
  props->level = lzma_level;
  props->dictSize = lzma_dict_size;
  props->lc = lzma_lc;
  props->lp = lzma_lp;
  props->pb = lzma_pb;
  props->fb = lzma_fast_bytes;
}

// A configured encoder, or nothing when memory is short.
CLzmaEncHandle lzma_encoder_create() {
  CLzmaEncHandle enc = LzmaEnc_Create(&lzma_alloc_pair);
  if (!enc) return nullptr;
  CLzmaEncProps props;
  lzma_set_props(&props);
  if (LzmaEnc_SetProps(enc, &props) != SZ_OK) {
    LzmaEnc_Destroy(enc, &lzma_alloc_pair, &lzma_alloc_pair);
    return nullptr;
  }
  return enc;
}

int jffs2_lzma_compress(const u8 *data_in, u8 *cpage_out, u32 *sourcelen, u32 *dstlen) {
  SizeT compress_size = *dstlen;
  SRes ret;
  {
    mutex_guard g(&jffs2_lzma_mutex);
    if (!p_lzma) p_lzma = lzma_encoder_create();
    if (!p_lzma) return -1;
    ret = LzmaEnc_MemEncode(p_lzma, cpage_out, &compress_size, data_in, *sourcelen, 0, nullptr,
                            &lzma_alloc_pair, &lzma_alloc_pair);
  }
  if (ret != SZ_OK) return -1;
  *dstlen = (u32)compress_size;
  return 0;
}

int jffs2_lzma_decompress(const u8 *data_in, u8 *cpage_out, u32 srclen, u32 destlen) {
  SizeT dl = destlen, sl = srclen;
  ELzmaStatus status;
  SRes ret = LzmaDecode(cpage_out, &dl, data_in, &sl, propsEncoded, (unsigned)propsSize, LZMA_FINISH_ANY,
                        &status, &lzma_alloc_pair);
  if (ret != SZ_OK || status == LZMA_STATUS_NOT_FINISHED || dl != (SizeT)destlen) return -1;
  return 0;
}

constinit jffs2_compressor jffs2_lzma_comp = {
    .list = {},
    .priority = 70,
    .name = "lzma",
    .compr = JFFS2_COMPR_LZMA,
    .compress = jffs2_lzma_compress,
    .decompress = jffs2_lzma_decompress,
    .usecount = 0,
    .disabled = false,
};

bool lzma_registered;

}  // namespace

// Checks that the encoder can be made with these properties and keeps the
// encoded properties every decode needs; the encoder itself goes again.
int jffs2_lzma_init() {
  CLzmaEncHandle enc = LzmaEnc_Create(&lzma_alloc_pair);
  if (!enc) {
    pr_warn("Failed to allocate lzma deflate workspace\n");
    return -ENOMEM;
  }
  CLzmaEncProps props;
  lzma_set_props(&props);
  bool ok = LzmaEnc_SetProps(enc, &props) == SZ_OK &&
            LzmaEnc_WriteProperties(enc, propsEncoded, &propsSize) == SZ_OK;
  LzmaEnc_Destroy(enc, &lzma_alloc_pair, &lzma_alloc_pair);
  if (!ok) return -1;
  int ret = jffs2_register_compressor(&jffs2_lzma_comp);
  lzma_registered = ret == 0;
  return ret;
}

void jffs2_lzma_exit() {
  if (!lzma_registered || jffs2_unregister_compressor(&jffs2_lzma_comp)) return;
  lzma_registered = false;
  mutex_guard g(&jffs2_lzma_mutex);
  if (p_lzma) LzmaEnc_Destroy(p_lzma, &lzma_alloc_pair, &lzma_alloc_pair);
  p_lzma = nullptr;
}
