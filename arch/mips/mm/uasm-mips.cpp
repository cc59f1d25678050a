// The micro-assembler's branch and jump fields.
#include <veska/bug.h>
#include <veska/types.h>

// A byte displacement from the delay slot: 16 bits of words.
u32 uasm_build_bimm(s32 arg) {
  WARN(arg > 0x1ffff || arg < -0x20000, "Micro-assembler field overflow\n");
  WARN(arg & 0x3, "Invalid micro-assembler branch target\n");
  return (arg < 0 ? (1u << 15) : 0) | (((u32)arg >> 2) & 0x7fff);
}

// A target inside the current 256 MiB region, given without its top bits.
u32 uasm_build_jimm(u32 arg) {
  WARN(arg & ~((0x03ffffffu << 2) | 0x3u), "Micro-assembler field overflow\n");
  WARN(arg & 0x3, "Invalid micro-assembler branch target\n");
  return (arg >> 2) & 0x03ffffff;
}
