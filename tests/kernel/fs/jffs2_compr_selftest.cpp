// Node headers and the compressors of the flash journalling file system:
// the accurate bit and the header CRC, the padded lengths, the byte-run
// coder's cases, the priority walk, "compr=none" and the decoder dispatch.
#include <veska/errno.h>
#include <veska/jffs2.h>
#include <veska/mm.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../fs/jffs2/compr.h"
#include "log_search.h"

SELFTEST(jffs2, header_crc_forces_the_accurate_bit) {
  jffs2_unknown_node n;
  jffs2_fill_header(&n, JFFS2_NODETYPE_INODE, 68);
  EXPECT_EQ(be32_to_cpu(n.hdr_crc), jffs2_hdr_crc(&n));
  // Clearing the bit in place keeps the header valid; the node is obsolete.
  n.nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE & ~JFFS2_NODE_ACCURATE);
  EXPECT_EQ(be32_to_cpu(n.hdr_crc), jffs2_hdr_crc(&n));
  EXPECT_EQ(be16_to_cpu(n.nodetype) & JFFS2_NODE_ACCURATE, 0);
  // The CRC is over the forced bytes, not the bytes as stored.
  EXPECT_NE(be32_to_cpu(n.hdr_crc), crc32_le(0, &n, 8));
  n.totlen = cpu_to_be32(72);
  EXPECT_NE(be32_to_cpu(n.hdr_crc), jffs2_hdr_crc(&n));
}

SELFTEST(jffs2, node_lengths) {
  EXPECT_EQ(sizeof(jffs2_raw_dirent) + 0, 40u);
  EXPECT_EQ(crc32_le(0, "", 0), 0u);  // the name CRC of an empty name
  struct {
    u32 name_len, value_len, totlen, written;
  } const cases[] = {{3, 4, 40, 40}, {3, 5, 44, 41}, {0, 0, 36, 33}};
  for (const auto &c : cases) {
    EXPECT_EQ(jffs2_xattr_datum_totlen(c.name_len, c.value_len), c.totlen);
    EXPECT_EQ(sizeof(jffs2_raw_xattr) + c.name_len + 1 + c.value_len, c.written);
  }
  EXPECT_EQ(PAD(41), 44u);
  EXPECT_EQ(PAD(40), 40u);
}

SELFTEST(jffs2, rtime_cases) {
  u8 src[300], out[700], back[300];
  struct {
    const char *what;
    u32 len;
    bool distinct;
    u32 cap;
    int ret;
    u32 produced;
  } const cases[] = {
      {"one byte", 1, false, 16, -1, 0},          {"one byte, no room", 1, false, 1, -1, 0},
      {"distinct bytes", 200, true, 600, -1, 0},  {"four equal bytes", 4, false, 16, 0, 2},
      {"300 equal bytes", 300, false, 300, 0, 4},
  };
  for (const auto &c : cases) {
    for (u32 i = 0; i < c.len; i++) src[i] = c.distinct ? (u8)i : 0x41;
    u32 slen = c.len, dlen = c.cap;
    int ret = jffs2_rtime_compress(src, out, &slen, &dlen);
    EXPECT_EQ(ret, c.ret);
    if (ret) continue;
    EXPECT_EQ(dlen, c.produced);
    EXPECT_EQ(slen, c.len);
    memset(back, 0, sizeof back);
    EXPECT_EQ(jffs2_rtime_decompress(out, back, dlen, c.len), 0);
    EXPECT_EQ(memcmp(back, src, c.len), 0);
  }
  // Four equal bytes: the byte, then a run of 3 back to position 0.
  u32 slen = 4, dlen = 16;
  memset(src, 0x41, 4);
  ASSERT_TRUE(jffs2_rtime_compress(src, out, &slen, &dlen) == 0);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 3);
  // 300 equal bytes: runs of 255 and 43.
  slen = 300, dlen = 300;
  memset(src, 0x41, 300);
  ASSERT_TRUE(jffs2_rtime_compress(src, out, &slen, &dlen) == 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[3], 43);
}

SELFTEST(jffs2, rtime_decoder_stays_in_bounds) {
  u8 guard[24];
  struct {
    const char *what;
    u8 in[4];
    u32 inlen, outlen;
  } const cases[] = {
      {"run past the output", {0x41, 200, 0, 0}, 2, 8},
      {"pair past the input", {0x41, 1, 0x42, 0}, 3, 8},
      {"input ends early", {0x41, 0, 0, 0}, 2, 8},
  };
  for (const auto &c : cases) {
    memset(guard, 0xee, sizeof guard);
    EXPECT_EQ(jffs2_rtime_decompress(c.in, guard, c.inlen, c.outlen), -1);
    for (u32 i = c.outlen; i < sizeof guard; i++) EXPECT_EQ(guard[i], 0xee);
  }
  // Through the dispatcher the failure is the decoder's, reported by name.
  u64 seq = log_seq_now();
  const u8 bad[] = {0x41, 200};
  EXPECT_EQ(jffs2_decompress(nullptr, JFFS2_COMPR_RTIME, bad, guard, 2, 8), -1);
  EXPECT_EQ(logged_since(seq, "jffs2: Decompressor \"rtime\" returned -1"), 1);
}

SELFTEST(jffs2, priority_walk_and_none) {
  // The encoder's match finder takes some 600 KiB on first use and keeps it.
  if (totalram_pages < 4096) SELFTEST_SKIP("needs 16 MiB for the lzma encoder's tables");
  u8 *page = static_cast<u8 *>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
  u8 *back = static_cast<u8 *>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
  ASSERT_TRUE(page && back);
  memset(page, 0x5a, JFFS2_PAGE_SIZE);
  jffs2_compr_setting prio = {false, JFFS2_COMPR_MODE_PRIORITY};
  u8 *cpage = nullptr;
  u32 datalen = JFFS2_PAGE_SIZE, cdatalen = JFFS2_PAGE_SIZE;
  u16 comprtype = jffs2_compress_data(&prio, nullptr, page, &cpage, &datalen, &cdatalen);
  EXPECT_EQ(comprtype, JFFS2_COMPR_LZMA);
  EXPECT_EQ(datalen, JFFS2_PAGE_SIZE);
  EXPECT_TRUE(cdatalen < 64);
  EXPECT_TRUE(cpage != page);
  memset(back, 0, JFFS2_PAGE_SIZE);
  EXPECT_EQ(jffs2_decompress(nullptr, comprtype, cpage, back, cdatalen, JFFS2_PAGE_SIZE), 0);
  EXPECT_EQ(memcmp(back, page, JFFS2_PAGE_SIZE), 0);
  // Half the stream cannot fill the page: a failed decode, not a partial page.
  EXPECT_EQ(jffs2_decompress(nullptr, comprtype, cpage, back, cdatalen / 2, JFFS2_PAGE_SIZE), -1);
  jffs2_free_comprbuf(cpage, page);

  // Varied data that neither compressor can shrink is stored as is, cut to
  // the room there is.
  u32 x = 1;
  for (u32 i = 0; i < JFFS2_PAGE_SIZE; i++) {
    x = x * 1103515245u + 12345u;
    page[i] = (u8)(x >> 24);
  }
  datalen = JFFS2_PAGE_SIZE, cdatalen = 1000;
  comprtype = jffs2_compress_data(&prio, nullptr, page, &cpage, &datalen, &cdatalen);
  EXPECT_EQ(comprtype, JFFS2_COMPR_NONE);
  EXPECT_TRUE(cpage == page);
  EXPECT_EQ(datalen, 1000u);

  // Text: lzma round trip over a mixed page.
  for (u32 i = 0; i < JFFS2_PAGE_SIZE; i++) page[i] = "the quick brown fox jumps "[i % 26] ^ (u8)(i / 512);
  datalen = JFFS2_PAGE_SIZE, cdatalen = JFFS2_PAGE_SIZE;
  comprtype = jffs2_compress_data(&prio, nullptr, page, &cpage, &datalen, &cdatalen);
  EXPECT_EQ(comprtype, JFFS2_COMPR_LZMA);
  EXPECT_EQ(jffs2_decompress(nullptr, comprtype, cpage, back, cdatalen, JFFS2_PAGE_SIZE), 0);
  EXPECT_EQ(memcmp(back, page, JFFS2_PAGE_SIZE), 0);
  jffs2_free_comprbuf(cpage, page);

  // "compr=none": stored uncompressed however well it would compress.
  memset(page, 0x5a, JFFS2_PAGE_SIZE);
  jffs2_compr_setting none = {true, JFFS2_COMPR_MODE_NONE};
  datalen = JFFS2_PAGE_SIZE, cdatalen = JFFS2_PAGE_SIZE;
  comprtype = jffs2_compress_data(&none, nullptr, page, &cpage, &datalen, &cdatalen);
  EXPECT_EQ(comprtype, JFFS2_COMPR_NONE);
  EXPECT_TRUE(cpage == page);
  kfree(page);
  kfree(back);
}

SELFTEST(jffs2, decoder_dispatch) {
  u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
  EXPECT_EQ(jffs2_decompress(nullptr, JFFS2_COMPR_NONE, src, out, 8, 8), 0);
  EXPECT_EQ(memcmp(out, src, 8), 0);
  EXPECT_EQ(jffs2_decompress(nullptr, JFFS2_COMPR_ZERO, nullptr, out, 0, 8), 0);
  EXPECT_EQ(out[0] | out[7], 0);
  // A nonzero usercompr byte beside a low type is ignored.
  EXPECT_EQ(jffs2_decompress(nullptr, 0x0300, src, out, 8, 8), 0);
  EXPECT_EQ(memcmp(out, src, 8), 0);
  static const u16 types[] = {0x06, 0x07};
  for (u16 type : types) {
    u64 seq = log_seq_now();
    EXPECT_EQ(jffs2_decompress(nullptr, type, src, out, 8, 8), -EIO);
    EXPECT_EQ(logged_since(seq, type == 6 ? "jffs2: compression type 0x06 not available"
                                          : "jffs2: compression type 0x07 not available"),
              1);
  }
}

SELFTEST(jffs2, registry_order_and_refusals) {
  static constinit jffs2_compressor unnamed = {};
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_register_compressor(&unnamed), -1);
  EXPECT_EQ(logged_since(seq, "jffs2: NULL compressor name at registering JFFS2 compressor. Failed."), 1);
  // Equal priority goes after the existing records, so the built-ins still win.
  static constinit jffs2_compressor late = {.list = {},
                                            .priority = 70,
                                            .name = "late",
                                            .compr = 0x40,
                                            .compress = nullptr,
                                            .decompress = nullptr,
                                            .usecount = 0,
                                            .disabled = false};
  ASSERT_TRUE(jffs2_register_compressor(&late) == 0);
  late.usecount = 1;
  seq = log_seq_now();
  EXPECT_EQ(jffs2_unregister_compressor(&late), -1);
  EXPECT_EQ(logged_since(seq, "jffs2: Compressor module is in use. Unregister failed."), 1);
  late.usecount = 0;
  EXPECT_EQ(jffs2_unregister_compressor(&late), 0);
}
