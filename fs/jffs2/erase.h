// The erase machinery.
#pragma once
#include "nodelist.h"

// Erases queued blocks and marks erased ones free; returns the blocks taken
// through marking. count -1: no limit.
int jffs2_erase_pending_blocks(jffs2_fs_info *c, int count);
