// The mount's build after the scan, and the reserve levels it sets.
#pragma once
#include "nodelist.h"

// Scans the medium and builds the directory graph; -EIO when the scan failed.
[[nodiscard]] int jffs2_build_filesystem(jffs2_fs_info *c);
void jffs2_calc_trigger_levels(jffs2_fs_info *c);
// Whether ordinary writers may still take space past the reserve pool.
bool jffs2_rp_can_write(const jffs2_fs_info *c);
