// The flash journalling file system's on-flash layouts. Every change is an
// appended, checksummed node; nothing else on the medium has a meaning.
// Fields are big-endian, nodes start on 4-byte boundaries and never cross an
// erase block; totlen excludes the 0-3 bytes of padding (except in the
// extended-attribute datum, whose totlen already includes them).
#pragma once
#include <veska/byteorder.h>
#include <veska/crc32.h>
#include <veska/kernel.h>
#include <veska/types.h>

#define JFFS2_SUPER_MAGIC 0x72b6
#define JFFS2_MAGIC_BITMASK 0x1985
#define JFFS2_OLD_MAGIC_BITMASK 0x1984
#define KSAMTIB_CIGAM_2SFFJ 0x8519  // the magic read in the other byte order
#define JFFS2_EMPTY_BITMASK 0xffff
#define JFFS2_DIRTY_BITMASK 0x0000
#define JFFS2_SUM_MAGIC 0x02851885u
#define JFFS2_EOF_MARKER 0xdeadc0deu  // first word of the block that ends the file system

// Compatibility class in the top two bits; bit 13 set in every node written.
#define JFFS2_COMPAT_MASK 0xc000
#define JFFS2_NODE_ACCURATE 0x2000
#define JFFS2_FEATURE_INCOMPAT 0xc000
#define JFFS2_FEATURE_ROCOMPAT 0x8000
#define JFFS2_FEATURE_RWCOMPAT_COPY 0x4000
#define JFFS2_FEATURE_RWCOMPAT_DELETE 0x0000

#define JFFS2_NODETYPE_DIRENT (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 1)
#define JFFS2_NODETYPE_INODE (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 2)
#define JFFS2_NODETYPE_CLEANMARKER (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 3)
#define JFFS2_NODETYPE_PADDING (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 4)
#define JFFS2_NODETYPE_SUMMARY (JFFS2_FEATURE_RWCOMPAT_DELETE | JFFS2_NODE_ACCURATE | 6)
#define JFFS2_NODETYPE_XATTR (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 8)
#define JFFS2_NODETYPE_XREF (JFFS2_FEATURE_INCOMPAT | JFFS2_NODE_ACCURATE | 9)

// The compr byte of an inode node.
#define JFFS2_COMPR_NONE 0x00
#define JFFS2_COMPR_ZERO 0x01
#define JFFS2_COMPR_RTIME 0x02
#define JFFS2_COMPR_LZMA 0x08

// Directory-entry target types (the mode's file type shifted down by 12).
#define JFFS2_DT_FIFO 1
#define JFFS2_DT_CHR 2
#define JFFS2_DT_DIR 4
#define JFFS2_DT_BLK 6
#define JFFS2_DT_REG 8
#define JFFS2_DT_LNK 10
#define JFFS2_DT_SOCK 12

#define JFFS2_XPREFIX_USER 1
#define JFFS2_XPREFIX_TRUSTED 5
#define JFFS2_XREF_DELETE_MARKER 0x00000001u  // bit 0 of xseqno

// Data nodes never span a page of the file.
#define JFFS2_PAGE_SIZE 4096u

struct jffs2_unknown_node {
  be16 magic;
  be16 nodetype;
  be32 totlen;
  be32 hdr_crc;
};
static_assert(sizeof(jffs2_unknown_node) == 12);

struct jffs2_raw_dirent {
  be16 magic;
  be16 nodetype;
  be32 totlen;
  be32 hdr_crc;
  be32 pino;
  be32 version;
  be32 ino;  // 0: a deletion entry
  be32 mctime;
  u8 nsize;
  u8 type;
  u8 unused[2];
  be32 node_crc;  // bytes 0-31
  be32 name_crc;
  u8 name[];
};
static_assert(sizeof(jffs2_raw_dirent) == 40);
static_assert(offsetof(jffs2_raw_dirent, nsize) == 28);
static_assert(offsetof(jffs2_raw_dirent, node_crc) == 32);

struct jffs2_raw_inode {
  be16 magic;
  be16 nodetype;
  be32 totlen;
  be32 hdr_crc;
  be32 ino;
  be32 version;
  be32 mode;
  be16 uid;
  be16 gid;
  be32 isize;
  be32 atime;
  be32 mtime;
  be32 ctime;
  be32 offset;
  be32 csize;
  be32 dsize;
  u8 compr;
  u8 usercompr;
  be16 flags;
  be32 data_crc;
  be32 node_crc;  // bytes 0-59
  u8 data[];
};
static_assert(sizeof(jffs2_raw_inode) == 68);
static_assert(offsetof(jffs2_raw_inode, compr) == 56);
static_assert(offsetof(jffs2_raw_inode, data_crc) == 60);
static_assert(offsetof(jffs2_raw_inode, node_crc) == 64);

struct jffs2_raw_xattr {
  be16 magic;
  be16 nodetype;
  be32 totlen;  // padded
  be32 hdr_crc;
  be32 xid;
  be32 version;
  u8 xprefix;
  u8 name_len;
  be16 value_len;
  be32 data_crc;  // name, NUL and value
  be32 node_crc;  // bytes 0-27
  u8 data[];
};
static_assert(sizeof(jffs2_raw_xattr) == 32);
static_assert(offsetof(jffs2_raw_xattr, data_crc) == 24);

struct jffs2_raw_xref {
  be16 magic;
  be16 nodetype;
  be32 totlen;
  be32 hdr_crc;
  be32 ino;
  be32 xid;
  be32 xseqno;
  be32 node_crc;  // bytes 0-23
};
static_assert(sizeof(jffs2_raw_xref) == 28);

struct jffs2_raw_summary {
  be16 magic;
  be16 nodetype;
  be32 totlen;  // to the end of the erase block
  be32 hdr_crc;
  be32 sum_num;
  be32 cln_mkr;
  be32 padded;
  be32 sum_crc;   // the totlen - 32 bytes after this header
  be32 node_crc;  // bytes 0-23
  u8 sum[];
};
static_assert(sizeof(jffs2_raw_summary) == 32);

// The last 8 bytes of a block that holds a summary.
struct jffs2_sum_marker {
  be32 offset;  // of the summary node within the block
  be32 magic;
};
static_assert(sizeof(jffs2_sum_marker) == 8);

// Packed summary records: sizes fixed by the format, read and written with
// the unaligned accessors.
#define JFFS2_SUMMARY_INODE_SIZE 18
#define JFFS2_SUMMARY_DIRENT_SIZE(nsize) (24 + (nsize))
#define JFFS2_SUMMARY_XATTR_SIZE 18
#define JFFS2_SUMMARY_XREF_SIZE 6

// Space accounting always uses the padded length.
static constexpr u32 PAD(u32 x) { return (x + 3) & ~3u; }

static constexpr u32 jffs2_xattr_datum_totlen(u32 name_len, u32 value_len) {
  return PAD((u32)sizeof(jffs2_raw_xattr) + name_len + 1 + value_len);
}

// The header CRC is defined with the accurate bit forced on, so a node
// made obsolete by clearing the bit in place keeps a valid header.
static inline u32 jffs2_hdr_crc(const jffs2_unknown_node *n) {
  jffs2_unknown_node c = *n;
  c.nodetype = cpu_to_be16(be16_to_cpu(n->nodetype) | JFFS2_NODE_ACCURATE);
  return crc32_le(0, &c, sizeof c - 4);
}

// Fills in magic, type, length and the header CRC of a node about to be written.
static inline void jffs2_fill_header(jffs2_unknown_node *n, u16 nodetype, u32 totlen) {
  n->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
  n->nodetype = cpu_to_be16(nodetype);
  n->totlen = cpu_to_be32(totlen);
  n->hdr_crc = cpu_to_be32(jffs2_hdr_crc(n));
}
