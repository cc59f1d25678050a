// The architecture's part of loading ELF programs: the MIPS ABI-flags
// record and the floating-point ABI hooks the loader calls.
#pragma once
#include <veska/types.h>

struct file;

// The MIPS ABI-flags record (program header type 0x70000003).
struct mips_elf_abiflags {
  u16 version;
  u8 isa_level, isa_rev, gpr_size, cpr1_size, cpr2_size, fp_abi;
  u32 isa_ext, ases, flags1, flags2;
};
static_assert(sizeof(mips_elf_abiflags) == 24);

constexpr u32 PT_MIPS_ABIFLAGS = 0x70000003;
constexpr int MIPS_ABI_FP_OLD_64 = 4;

// What the loader learns of a program's and its interpreter's FP ABI.
struct mips_elf_state {
  int fp_abi;
  int interp_fp_abi;
  int overall_fp_mode;
};

[[nodiscard]] int mips_elf_parse_abiflags(const void *ehdr, const void *phdr, file *f, bool is_interp,
                                          mips_elf_state *state);
[[nodiscard]] int mips_elf_accept_fp_abi(const void *ehdr, bool is_interp, mips_elf_state *state);
void mips_elf_apply_fp_mode(mips_elf_state *state);
