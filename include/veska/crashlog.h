// The crash log: 16 KiB of RAM that receives the end of the kernel log on a
// panic or oops and keeps it across a warm reboot, where the next boot finds
// and offers it.
#pragma once
#include <veska/types.h>

// Picks and reserves the area in a RAM range as it becomes known; the first
// range that suits wins.
void crashlog_reserve_memblock(phys_addr_t start, phys_addr_t size);
void crashlog_reserve_bootmem(phys_addr_t start, phys_addr_t end);

// Takes the previous boot's report, resets the area and registers the
// dumper. 0, or -ENOMEM when no area was reserved.
int crashlog_publish();

// Formats text onto the end of the report being written.
__printf(1, 2) void crashlog_append_text(const char *fmt, ...);

// The previous boot's report, as found at publication; NULL and 0 when
// there was none.
const char *crashlog_previous_report(size_t *len);
