// The floating-point ABI hooks of the ELF loader. There is no FPU: every
// program is accepted, and the ABI its ABI-flags record names is recorded.
#include <veska/binfmts.h>
#include <veska/elf.h>
#include <veska/errno.h>
#include <mips/elf.h>

namespace {
struct ehdr_view {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
};
struct phdr_view {
  u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
}  // namespace

int mips_elf_parse_abiflags(const void *ehdr, const void *phdr, file *f, bool is_interp, mips_elf_state *state) {
  const ehdr_view *eh = (const ehdr_view *)ehdr;
  const phdr_view *ph = (const phdr_view *)phdr;
  int *abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;
  if (eh->e_ident[4] == 1 && (eh->e_flags & EF_MIPS_FP64)) *abi = MIPS_ABI_FP_OLD_64;
  if (ph->p_type != PT_MIPS_ABIFLAGS) return 0;
  if (ph->p_filesz < sizeof(mips_elf_abiflags)) return -EINVAL;
  mips_elf_abiflags flags;
  long got = kernel_read(f, ph->p_offset, &flags, sizeof flags);
  if (got < 0) return (int)got;
  if (got != sizeof flags) return -EIO;
  *abi = flags.fp_abi;
  return 0;
}

int mips_elf_accept_fp_abi(const void *, bool, mips_elf_state *) { return 0; }

void mips_elf_apply_fp_mode(mips_elf_state *) {}
