// Partition-table requests that both block devices and flash devices take:
// re-reading the table, and adding or removing one partition.
#pragma once

constexpr unsigned BLKRRPART = 0x2000125F, BLKPG = 0x20001269;
constexpr int BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2, BLKPG_RESIZE_PARTITION = 3;
