// Erase-block summaries.
#pragma once
#include "nodelist.h"

// Builds the block's references from the summary at its end (sumsize bytes
// up to the end of the block): the block's class, 0 to scan it node by
// node instead, or an error that fails the mount.
[[nodiscard]] int jffs2_sum_scan_sumnode(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_summary *summary,
                                         u32 sumsize);
