// Bits of a task's personality word that change how its address space is
// laid out.
#pragma once

constexpr unsigned int ADDR_NO_RANDOMIZE = 0x0040000, MMAP_PAGE_ZERO = 0x0100000;
