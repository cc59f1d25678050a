// The last-resort stop of the system.
#pragma once
#include <veska/compiler.h>

__noreturn __printf(1, 2) void panic(const char *fmt, ...);
