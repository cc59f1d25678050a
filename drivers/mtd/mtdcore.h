// What the MTD core's files share among themselves.
#pragma once
#include <veska/mtd.h>

// Registers major 90 and its file operations (the character devices).
[[nodiscard]] int mtdchar_init();
