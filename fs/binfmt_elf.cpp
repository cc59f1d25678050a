// The ELF loader: 32-bit big-endian MIPS executables (fixed-address and
// position-independent), with the initial stack of arguments, environment
// and auxiliary vector.
//
// Segments are mapped from the file, private and denying writes, so every
// process running one program shares its text pages through the page cache
// and the program cannot be rewritten under them; only pages a process
// writes (data, the cleared tail before the bss) become its own copies.
#include <veska/binfmts.h>
#include <veska/capability.h>
#include <veska/coredump.h>
#include <veska/cred.h>
#include <veska/elf.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/personality.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <mips/elf.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <mips/vdso.h>

namespace {

// Loading runs in two phases. First the headers of the program and of its interpreter, if it names
// one, are read and checked; then the old image is flushed, the segments are mapped, the bss and
// heap are set up and the interpreter is placed. Finally the stack tables are written and the user
// registers prepared, so that execution starts in the interpreter or, without one, at the
// program's own entry. Failures in either phase of elf_load_binary meet at one exit that releases
// whatever is still held.
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
// Equal to TOP / 3 * 2. It is not page aligned, so the loader rounds the bias computed from it.
constexpr unsigned long ELF_ET_DYN_BASE = 0x55555554;
constexpr unsigned long TOP = 0x80000000ul;
// At most 19 pairs are written, 38 words, counting the optional AT_EXECFD and the closing AT_NULL.
// The size must match mm->saved_auxv, and a new entry has to fit as well.
constexpr int AUXV_WORDS = 42;

enum : u32 {
  AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
  AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16,
  AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31, AT_SYSINFO_EHDR = 33,
};

// Accepts 32-bit MIPS files whose ABI field is either empty or O32; N32 files and those flagged
// for 64-bit floating-point registers are refused.
bool elf_arch_ok(const elf32_hdr *h) {
  if (h->e_ident[4] != 1 || h->e_machine != EM_MIPS) return false;
  if (h->e_flags & (EF_MIPS_ABI2 | EF_MIPS_FP64)) return false;
  u32 abi = h->e_flags & EF_MIPS_ABI;
  return abi == 0 || abi == EF_MIPS_ABI_O32;
}

bool elf_magic_ok(const elf32_hdr *h) {
  return h->e_ident[0] == 0x7f && h->e_ident[1] == 'E' && h->e_ident[2] == 'L' && h->e_ident[3] == 'F';
}

// Returns a table the caller must kfree, or null for a bad entry size, a count of zero, a table
// above 4096 bytes (128 entries of 32 bytes), a failed allocation or a short read.
elf32_phdr *elf_read_phdrs(const elf32_hdr *h, file *f) {
  if (h->e_phentsize != sizeof(elf32_phdr) || h->e_phnum < 1 || h->e_phnum > 4096 / sizeof(elf32_phdr))
    return nullptr;
  u32 size = h->e_phnum * sizeof(elf32_phdr);
  elf32_phdr *t = (elf32_phdr *)kmalloc(size, GFP_KERNEL);
  if (!t) return nullptr;
  if (kernel_read(f, h->e_phoff, t, size) != (long)size) {
    kfree(t);
    return nullptr;
  }
  return t;
}

unsigned long page_start(unsigned long a) { return a & PAGE_MASK; }
unsigned long page_align(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }
// Mapping calls return an address or a negative errno in the same word. As -12 reads 0xfffffff4,
// one comparison with TOP catches errors as well as addresses beyond user space.
bool user_error(unsigned long v) { return v >= TOP; }

unsigned long prot_of(u32 flags) {
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) | ((flags & PF_X) ? PROT_EXEC : 0);
}

// Span from the page of the first loadable segment to the end of the last, taken in table order; 0
// when there is none. A first segment at 0x400100 and a last at 0x410000 with 0x2000 bytes in
// memory give 0x12000.
unsigned long elf_total_mapping_size(const elf32_phdr *t, int n) {
  int first = -1, last = -1;
  for (int i = 0; i < n; i++)
    if (t[i].p_type == PT_LOAD) {
      if (first < 0) first = i;
      last = i;
    }
  if (first < 0) return 0;
  return t[last].p_vaddr + t[last].p_memsz - page_start(t[first].p_vaddr);
}

// Maps one segment's file data at `addr` (page aligned down). With a total
// size the whole image span is mapped first and all but the segment given
// back, so that a free or randomised placement reserves room for the rest.
unsigned long elf_map_segment(file *f, unsigned long addr, const elf32_phdr *ph, unsigned long prot,
                              unsigned long type, unsigned long total) {
  // The mapping has to start on a page boundary, so address and file position move back by the
  // same offset. With 4 KiB pages, address 0x10234, file offset 0x234 and 0x500 bytes give one
  // page mapped from file position 0.
  unsigned long off = ph->p_vaddr & ~PAGE_MASK;
  unsigned long size = page_align(ph->p_filesz + off);
  unsigned long pos = ph->p_offset - off;
  addr = page_start(addr);
  if (!size) return addr;
  if (!total) return vm_mmap(f, addr, size, prot, type, pos);
  total = page_align(total);
  unsigned long at = vm_mmap(f, addr, total, prot, type, pos);
  if (!user_error(at) && total > size) (void)vm_munmap(at + size, total - size);
  return at;
}

// Maps zeroed pages for the part of the bss beyond the last file page and starts the heap right
// after it. Rounding start up spares the page that holds file data: with 4 KiB pages, 0x412345 to
// 0x415010 maps 0x413000 to 0x416000.
int elf_set_brk(unsigned long start, unsigned long end) {
  start = page_align(start);
  end = page_align(end);
  if (end > start) {
    unsigned long r = vm_brk(start, end - start);
    if (user_error(r)) return (int)r;
  }
  current->mm->start_brk = current->mm->brk = end;
  return 0;
}

// Clears from addr to the end of its page, where the file mapping would otherwise show bytes that
// follow the segment in the file. An address already on a boundary needs nothing.
int elf_pad_zero(unsigned long addr) {
  unsigned long n = addr & ~PAGE_MASK;
  if (n && clear_user((u32)addr, (u32)(PAGE_SIZE - n))) return -EFAULT;
  return 0;
}

u32 id_or_overflow(u32 id, int overflow) { return id == (u32)-1 ? (u32)overflow : id; }

// Builds argc, argv, envp and the auxiliary vector below bprm->p and
// returns the new stack pointer, or an error.
long create_elf_tables(binprm *bprm, const elf32_hdr *h, unsigned long load_addr, unsigned long interp_load,
                       unsigned long entry) {
  mm_struct *mm = current->mm;
  unsigned long p = mips_stack_top_random(bprm->p);
  u8 random[16];
  get_random_bytes(random, sizeof random);
  p -= sizeof random;
  if (copy_to_user((u32)p, random, sizeof random)) return -EFAULT;
  unsigned long u_random = p;

  const cred *c = current_cred();
  u32 auxv[AUXV_WORDS] = {};
  int n = 0;
  auto put = [&](u32 type, u32 value) {
    auxv[n++] = type;
    auxv[n++] = value;
  };
  put(AT_SYSINFO_EHDR, (u32)mm->context.vdso);
  put(AT_HWCAP, 0);
  put(AT_PAGESZ, PAGE_SIZE);
  put(AT_CLKTCK, 100);
  // The program headers are described by their address in memory. For a first segment at 0x400000
  // with file offset 0 and headers at offset 52 this is 0x400034.
  put(AT_PHDR, (u32)(load_addr + h->e_phoff));
  put(AT_PHENT, sizeof(elf32_phdr));
  put(AT_PHNUM, h->e_phnum);
  put(AT_BASE, (u32)interp_load);
  put(AT_FLAGS, 0);
  put(AT_ENTRY, (u32)entry);
  put(AT_UID, id_or_overflow(c->uid, overflowuid));
  put(AT_EUID, id_or_overflow(c->euid, overflowuid));
  put(AT_GID, id_or_overflow(c->gid, overflowgid));
  put(AT_EGID, id_or_overflow(c->egid, overflowgid));
  put(AT_SECURE, cap_bprm_is_secure(bprm) ? 1 : 0);
  put(AT_RANDOM, (u32)u_random);
  put(AT_EXECFN, (u32)bprm->exec);
  if (bprm->interp_flags & BINPRM_FLAGS_EXECFD) put(AT_EXECFD, bprm->interp_data);
  put(AT_NULL, 0);
  // Kept for /proc/PID/auxv; the rest of the area is zero.
  static_assert(sizeof mm->saved_auxv == sizeof auxv);
  memcpy(mm->saved_auxv, auxv, sizeof auxv);

  int argc = bprm->argc, envc = bprm->envc;
  // Room for n auxiliary words, all argument and environment pointers, and three more words: argc
  // and the two null terminators. With n = 38, one argument and two variables that is 152 + 24 =
  // 176 bytes, then rounded down to a 16-byte boundary.
  unsigned long sp = (p - 4 * n - 4 * (argc + envc + 3)) & ~15ul;
  if (!find_extend_vma(mm, sp)) return -EFAULT;
  unsigned long w = sp;
  auto put_user_word = [&](u32 v) {
    int e = put_user_u32(v, (u32)w);
    w += 4;
    return e;
  };
  if (put_user_word((u32)argc)) return -EFAULT;
  // The strings already lie one after another from arg_start. Each length includes the terminating
  // zero, so adding it leads to the next string, and the environment begins where the last
  // argument ends. A length of 0 or one above the limit fails the exec.
  unsigned long str = mm->arg_start;
  for (int i = 0; i < argc; i++) {
    if (put_user_word((u32)str)) return -EFAULT;
    long len = __strnlen_user_asm((u32)str, MAX_ARG_STRLEN);
    if (!len || len > MAX_ARG_STRLEN) return -EINVAL;
    str += len;
  }
  if (put_user_word(0)) return -EFAULT;
  mm->arg_end = mm->env_start = str;
  for (int i = 0; i < envc; i++) {
    if (put_user_word((u32)str)) return -EFAULT;
    long len = __strnlen_user_asm((u32)str, MAX_ARG_STRLEN);
    if (!len || len > MAX_ARG_STRLEN) return -EINVAL;
    str += len;
  }
  if (put_user_word(0)) return -EFAULT;
  mm->env_end = str;
  if (copy_to_user((u32)w, auxv, 4 * n)) return -EFAULT;
  return (long)sp;
}

// Lets the interpreter's file be written again and drops it.
void interp_release(file *f) {
  __atomic_fetch_add(&f->f_inode->i_writecount, 1, __ATOMIC_RELEASE);
  fput(f);
}

// Maps the program interpreter; its entry, or an error. A position-
// independent interpreter goes where the mapping code puts it when the
// program itself was placed by bias, else at its own addresses.
long elf_load_interp(const elf32_hdr *h, const elf32_phdr *t, file *f, bool program_biased,
                     unsigned long *load_out) {
  if ((h->e_type != ET_EXEC && h->e_type != ET_DYN) || !elf_arch_ok(h) || !f->f_op->mmap) return -EINVAL;
  unsigned long total = elf_total_mapping_size(t, h->e_phnum);
  if (!total) return -EINVAL;
  unsigned long load = 0, bss = 0, bss_end = 0;
  bool first = true;
  for (int i = 0; i < h->e_phnum; i++) {
    const elf32_phdr *ph = &t[i];
    if (ph->p_type != PT_LOAD) continue;
    unsigned long type = MAP_PRIVATE | MAP_DENYWRITE;
    // Only the first segment of a position-independent interpreter may land freely. The later ones
    // must keep their distance from it, so they are fixed at load + p_vaddr, inside the span
    // reserved by the first.
    if (h->e_type == ET_EXEC || !first) type |= MAP_FIXED;
    unsigned long hint = load + ph->p_vaddr;
    if (h->e_type == ET_DYN && first && program_biased) hint = 0;
    unsigned long at = elf_map_segment(f, hint, ph, prot_of(ph->p_flags), type, first ? total : 0);
    // An errno is passed on as it is; an address at or above TOP is no errno and becomes -EINVAL.
    if (user_error(at)) return IS_ERR_VALUE(at) ? (long)at : -EINVAL;
    if (first && h->e_type == ET_DYN) load = at - page_start(ph->p_vaddr);
    first = false;
    unsigned long va = load + ph->p_vaddr;
    // Subtracting from TOP avoids a sum that could wrap. The comparison of p_memsz with TOP must
    // come first, or the subtraction itself would wrap.
    if (va >= TOP || ph->p_filesz > ph->p_memsz || ph->p_memsz > TOP || TOP - ph->p_memsz < va) return -ENOMEM;
    if (va + ph->p_filesz > bss) bss = va + ph->p_filesz;
    if (va + ph->p_memsz > bss_end) bss_end = va + ph->p_memsz;
  }
  // The bss begins inside the last file page: its tail is cleared and whole pages are added after
  // it. Unlike elf_set_brk this leaves mm->brk alone, since the heap belongs to the program.
  if (bss_end > bss) {
    if (elf_pad_zero(bss)) return -EFAULT;
    unsigned long from = page_align(bss);
    if (bss_end > from) {
      unsigned long r = vm_brk(from, bss_end - from);
      if (user_error(r)) return (long)r;
    }
  }
  unsigned long entry = load + h->e_entry;
  if (entry >= TOP) return -EINVAL;
  *load_out = load;
  return (long)entry;
}

int elf_load_binary(binprm *bprm) {
  elf32_hdr hdr;
  memcpy(&hdr, bprm->buf, sizeof hdr);
  if (!elf_magic_ok(&hdr)) return -ENOEXEC;
  if (hdr.e_type != ET_EXEC && hdr.e_type != ET_DYN) return -ENOEXEC;
  if (!elf_arch_ok(&hdr)) return -ENOEXEC;
  if (!bprm->file->f_op->mmap) return -ENOEXEC;
  elf32_phdr *phdrs = elf_read_phdrs(&hdr, bprm->file);
  if (!phdrs) return -ENOEXEC;

  int ret = 0;
  int stack_mode = 0;
  mips_elf_state state = {-1, -1, -1};
  char *interp_name = nullptr;
  file *interp = nullptr;
  elf32_hdr ihdr;
  elf32_phdr *iphdrs = nullptr;
  bool has_interp = false;
  for (int i = 0; i < hdr.e_phnum; i++) {
    const elf32_phdr *ph = &phdrs[i];
    if (ph->p_type != PT_INTERP) continue;
    // Only the first interpreter header counts.
    if (ph->p_filesz < 2 || ph->p_filesz > PAGE_SIZE) {
      ret = -ENOEXEC;
      goto out;
    }
    interp_name = (char *)kmalloc(ph->p_filesz, GFP_KERNEL);
    if (!interp_name) {
      ret = -ENOMEM;
      goto out;
    }
    long got = kernel_read(bprm->file, ph->p_offset, interp_name, ph->p_filesz);
    if (got != (long)ph->p_filesz) {
      ret = got < 0 ? (int)got : -EIO;
      goto out;
    }
    if (interp_name[ph->p_filesz - 1] != '\0') {
      ret = -ENOEXEC;
      goto out;
    }
    interp = open_exec(interp_name);
    if (IS_ERR(interp)) {
      ret = (int)PTR_ERR(interp);
      // Cleared so that the common exit does not try to release an error pointer.
      interp = nullptr;
      goto out;
    }
    would_dump(bprm, interp);
    got = kernel_read(interp, 0, &ihdr, sizeof ihdr);
    if (got != (long)sizeof ihdr) {
      ret = got < 0 ? (int)got : -EIO;
      goto out;
    }
    break;
  }
  for (int i = 0; i < hdr.e_phnum; i++) {
    const elf32_phdr *ph = &phdrs[i];
    // 0 means no stack header was found, 1 a stack without execute permission, 2 an executable
    // one. If several such headers exist, the last decides.
    if (ph->p_type == PT_GNU_STACK) stack_mode = (ph->p_flags & PF_X) ? 2 : 1;
    if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
      ret = mips_elf_parse_abiflags(&hdr, ph, bprm->file, false, &state);
      if (ret) goto out;
    }
  }
  if (interp) {
    if (!elf_magic_ok(&ihdr) || !elf_arch_ok(&ihdr) || !(iphdrs = elf_read_phdrs(&ihdr, interp))) {
      ret = -ELIBBAD;
      goto out;
    }
    for (int i = 0; i < ihdr.e_phnum; i++) {
      const elf32_phdr *ph = &iphdrs[i];
      if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
        ret = mips_elf_parse_abiflags(&ihdr, ph, interp, true, &state);
        if (ret) goto out;
      }
    }
  }
  has_interp = interp != nullptr;
  ret = mips_elf_accept_fp_abi(&hdr, has_interp, &state);
  if (ret) goto out;

  // Both sets of headers have been checked by now, so a malformed file is turned away while the
  // old image is still in place. From here on the code fills the new address space.
  ret = flush_old_exec(bprm);
  if (ret) goto out;

  {
    task_struct *me = current;
    mm_struct *mm = me->mm;
    // This clears the whole word, flags included, so it also removes ADDR_NO_RANDOMIZE before that
    // flag is tested below.
    if (me->personality & 0xff) me->personality = 0;
    mips_elf_apply_fp_mode(&state);
    if (!(me->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) me->task_flags |= PF_RANDOMIZE;
    setup_new_exec(bprm);
    unsigned long stack_top = TOP;
    if ((me->task_flags & PF_RANDOMIZE) && !(me->personality & ADDR_NO_RANDOMIZE))
      stack_top -= (unsigned long)(get_random_int() & 0x7ff) * PAGE_SIZE;
    ret = setup_arg_pages(bprm, stack_top, stack_mode);
    if (ret) goto out;
    mm->start_stack = bprm->p;

    unsigned long start_code = ~0ul, start_data = 0, end_code = 0, end_data = 0;
    unsigned long bss = 0, brk = 0, load_addr = 0, bias = 0;
    bool first = true;
    for (int i = 0; i < hdr.e_phnum; i++) {
      const elf32_phdr *ph = &phdrs[i];
      if (ph->p_type != PT_LOAD) continue;
      // An earlier segment had a bss and another segment follows. Its zero pages are mapped now,
      // before the next fixed mapping, which may then replace pages they share. The clearing stops
      // at the page end or the end of the bss, whichever comes first.
      if (brk > bss) {
        ret = elf_set_brk(bss + bias, brk + bias);
        if (ret) goto out;
        unsigned long nbyte = (bss + bias) & ~PAGE_MASK;
        if (nbyte) {
          unsigned long room = PAGE_SIZE - nbyte;
          if (room > brk - bss) room = brk - bss;
          (void)clear_user((u32)(bss + bias), (u32)room);
        }
      }
      unsigned long type = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
      unsigned long total = 0;
      if (hdr.e_type == ET_EXEC || !first) {
        type |= MAP_FIXED;
      } else {
        // With a first segment at address 0, 4 KiB pages and no randomisation, the bias is
        // 0x55555000. For a larger p_vaddr the unsigned subtraction may wrap, and adding p_vaddr
        // again cancels that.
        bias = ELF_ET_DYN_BASE - ph->p_vaddr;
        if (me->task_flags & PF_RANDOMIZE) bias += mips_mmap_random_offset();
        bias = page_start(bias);
        total = elf_total_mapping_size(phdrs, hdr.e_phnum);
        if (!total) {
          ret = -EINVAL;
          goto out;
        }
      }
      if (ph->p_filesz > ph->p_memsz || ph->p_vaddr >= TOP || ph->p_memsz > TOP || TOP - ph->p_memsz < ph->p_vaddr) {
        ret = -EINVAL;
        goto out;
      }
      unsigned long at = elf_map_segment(bprm->file, bias + ph->p_vaddr, ph, prot_of(ph->p_flags), type, total);
      if (user_error(at)) {
        ret = IS_ERR_VALUE(at) ? (int)at : -EINVAL;
        goto out;
      }
      if (first) {
        first = false;
        load_addr = ph->p_vaddr - ph->p_offset;
        if (hdr.e_type == ET_DYN) {
          // The mapping is not fixed, so it may land elsewhere than requested; the difference goes
          // into the bias before any later segment uses it.
          bias += at - page_start(bias + ph->p_vaddr);
          load_addr += bias;
        }
      }
      // These bounds are kept in the file's own addresses; the bias is added once after the loop
      // for bss and brk, and at the end for the code and data limits.
      if (ph->p_vaddr < start_code) start_code = ph->p_vaddr;
      if (ph->p_vaddr > start_data) start_data = ph->p_vaddr;
      unsigned long end = ph->p_vaddr + ph->p_filesz;
      if (end > bss) bss = end;
      if ((ph->p_flags & PF_X) && end > end_code) end_code = end;
      if (end > end_data) end_data = end;
      if (ph->p_vaddr + ph->p_memsz > brk) brk = ph->p_vaddr + ph->p_memsz;
    }
    unsigned long entry = hdr.e_entry + bias;
    bss += bias;
    brk += bias;
    ret = elf_set_brk(bss, brk);
    if (ret) goto out;
    // Without a bss nothing is cleared, so a program whose last page is read-only does not fail
    // here.
    if (bss != brk && elf_pad_zero(bss)) {
      ret = -EFAULT;
      goto out;
    }
    unsigned long start = entry, interp_load = 0;
    if (interp) {
      long r = elf_load_interp(&ihdr, iphdrs, interp, bias != 0, &interp_load);
      if (r < 0) {
        ret = (int)r;
        goto out;
      }
      start = (unsigned long)r;
      interp_release(interp);
      // Ownership ends here, and the pointers are nulled so that a later failure does not release
      // them twice at the exit.
      interp = nullptr;
      kfree(interp_name);
      interp_name = nullptr;
    } else if (entry >= TOP) {
      ret = -EINVAL;
      goto out;
    }
    kfree(phdrs);
    phdrs = nullptr;
    kfree(iphdrs);
    iphdrs = nullptr;
    set_binfmt(&elf_binfmt);
    // The vdso must be mapped and the new credentials installed before the tables are built,
    // because the auxiliary vector reports the vdso address and the user and group ids.
    ret = mips_vdso_map_pages(bprm, has_interp);
    if (ret < 0) goto out;
    install_exec_creds(bprm);
    long sp = create_elf_tables(bprm, &hdr, load_addr, interp_load, entry);
    if (sp < 0) {
      ret = (int)sp;
      goto out;
    }
    // Only a setting above 1 moves the heap too. Both ends move together, so it starts empty.
    if ((me->task_flags & PF_RANDOMIZE) && randomize_va_space > 1)
      mm->start_brk = mm->brk = mips_brk_randomize(mm);
    // Programs written for systems that kept page 0 mapped ask for it.
    if (me->personality & MMAP_PAGE_ZERO)
      (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    mm->end_code = end_code + bias;
    mm->start_code = start_code + bias;
    mm->start_data = start_data + bias;
    mm->end_data = end_data + bias;
    mm->start_stack = bprm->p;

    trap_frame *regs = thread_user_frame(current_thread_info());
    // No register value of the old program reaches the new one. Register 29 is the stack pointer,
    // skipped here because sp is passed to the call below.
    for (int r = 1; r <= 28; r++) regs->regs[r] = 0;
    regs->regs[30] = regs->regs[31] = 0;
    mips_enter_user_program(regs, (u32)start, (u32)sp);
    return 0;
  }
out:
  if (interp) interp_release(interp);
  kfree(interp_name);
  kfree(iphdrs);
  kfree(phdrs);
  return ret;
}

int __init elf_binfmt_init() {
  register_binfmt(&elf_binfmt);
  return 0;
}
// After the script format: "#!" files are recognised first.
core_initcall_sync(elf_binfmt_init);

}  // namespace

binfmt elf_binfmt = {
    .lh = LIST_HEAD_INIT(elf_binfmt.lh),
    .module = nullptr,
    .load_binary = elf_load_binary,
    .load_shlib = nullptr,
    .core_dump = elf_write_core,
    .min_coredump = PAGE_SIZE,
};
