// The classes the per-block scan files a block under.
#pragma once
#include "nodelist.h"

#define BLK_STATE_ALLFF 0
#define BLK_STATE_CLEAN 1
#define BLK_STATE_PARTDIRTY 2
#define BLK_STATE_CLEANMARKER 3
#define BLK_STATE_ALLDIRTY 4
#define BLK_STATE_BADBLOCK 5

// Scans every block and files it; -EIO when there is nothing but foreign
// data, which is then left as it is.
[[nodiscard]] int jffs2_scan_medium(jffs2_fs_info *c);

// Every valid node's version is added to it; it seeds the rotation of the
// block lists, so wear spreads over the blocks from one mount to the next.
extern u32 jffs2_pseudo_random;

// The inode-cache entry of an inode number, made if the scan meets it first.
jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_fs_info *c, u32 ino);
// The class of a scanned block from its accounting.
int jffs2_scan_classify_jeb(jffs2_fs_info *c, jffs2_block *jeb);
