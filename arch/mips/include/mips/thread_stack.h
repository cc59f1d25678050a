// Statically reserved 8 KiB kernel stacks. The code that finds a stack's base
// clears the low 13 bits of sp, so each must be 8 KiB aligned. They do not
// carry that alignment themselves (it would push the image's one segment off
// its 4 KiB file alignment): the linker script starts their section on an
// 8 KiB boundary, and since every one is exactly 8 KiB they all stay aligned.
#pragma once
#include <veska/compiler.h>

#define THREAD_STACK_BYTES 8192

#define DEFINE_THREAD_STACK(name) \
  __section(".bss..thread_stack") __aligned(16) unsigned char name[THREAD_STACK_BYTES]
