// The unmapped kernel windows onto the low 512 MiB of physical memory.
#pragma once
#include <veska/types.h>

#define KSEG0 0x80000000u
#define KSEG1 0xa0000000u
#define KSEG2 0xc0000000u
#define CPHYSADDR(a) ((u32)(a)&0x1fffffffu)
#define KSEG0ADDR(a) (CPHYSADDR(a) | KSEG0)
#define KSEG1ADDR(a) (CPHYSADDR(a) | KSEG1)
