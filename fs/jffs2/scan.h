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
