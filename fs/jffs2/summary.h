// Erase-block summaries.
#pragma once
#include "nodelist.h"

// Builds the block's references from the summary at its end (sumsize bytes
// up to the end of the block): the block's class, 0 to scan it node by
// node instead, or an error that fails the mount.
[[nodiscard]] int jffs2_sum_scan_sumnode(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_summary *summary,
                                         u32 sumsize);

// The header and marker around a summary's records.
#define JFFS2_SUMMARY_FRAME_SIZE (sizeof(jffs2_raw_summary) + sizeof(jffs2_sum_marker))
#define JFFS2_MAX_SUMMARY_SIZE 65536u

// The records of the nodes written to the current write block, packed as
// they go on flash.
struct jffs2_sum_record {
  jffs2_sum_record *next;
  u16 len;
  u8 bytes[];
};

struct jffs2_sum_collector {
  u32 sum_size;  // bytes of records; JFFS2_SUM_DISABLED: no summary for this block
  u32 sum_num;
  u32 sum_padded;
  jffs2_sum_record *head, *tail;
  u8 *sum_buf;  // the summary node being built, an erase block at most
};
#define JFFS2_SUM_DISABLED 0xffffffffu

[[nodiscard]] int jffs2_sum_init(jffs2_fs_info *c);
void jffs2_sum_exit(jffs2_fs_info *c);
void jffs2_sum_reset_collected(jffs2_sum_collector *s);
void jffs2_sum_disable_collecting(jffs2_sum_collector *s);
static inline bool jffs2_sum_is_disabled(const jffs2_sum_collector *s) { return s->sum_size == JFFS2_SUM_DISABLED; }
static inline u32 jffs2_sum_collected_size(const jffs2_sum_collector *s) {
  return jffs2_sum_is_disabled(s) ? 0 : s->sum_size;
}
// The record of a node about to be written at flash offset ofs; the header
// is the first piece, a directory entry's name the second when there are two.
[[nodiscard]] int jffs2_sum_add_kvec(jffs2_fs_info *c, const kvec *vecs, unsigned long count, u32 ofs);
// The record of a node whose header and name are in memory (bofs: its
// offset in the block); and the hand-over of a scanned block's records.
[[nodiscard]] int jffs2_sum_add_node(jffs2_sum_collector *s, const u8 *node, const u8 *name, u32 bofs);
void jffs2_sum_move_collected(jffs2_sum_collector *to, jffs2_sum_collector *from);
// Closes the current write block with its summary node; 0 also when the
// summary could not be written (collection is then disabled).
[[nodiscard]] int jffs2_sum_write_sumnode(jffs2_fs_info *c);
