// The ELF core writer: header, program headers for the mappings the dump
// filter selects, the thread and process notes in the o32 layouts debuggers
// read, then the memory. Every other thread of the address space is
// stopped on the dumper's list, so mappings and registers hold still.
#include <veska/coredump.h>
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/elf.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/open.h>
#include <veska/pagemap.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/ktime.h>
#include <veska/time.h>
#include <veska/uaccess.h>
#include <veska/vmalloc.h>
#include <mips/cacheflush.h>

namespace {

// Gathering comes before writing: elf_write_core collects the notes in memory and fixes the sizes
// first, because headers early in the output carry offsets of data that comes later.
// fill_note_info builds one thread_core_info per thread and adds up the note bytes in info.size,
// and write_note_info then has to emit exactly those notes. vma_dump_size picks how much of a
// mapping goes out, and its stored answers serve the program headers and the page loop alike.
// Output is sequential through the dump helpers, so the order of the calls is the layout of the
// file.
constexpr unsigned NT_PRSTATUS = 1, NT_PRFPREG = 2, NT_PRPSINFO = 3, NT_AUXV = 6;
constexpr unsigned NT_SIGINFO = 0x53494749, NT_FILE = 0x46494c45;
constexpr unsigned PN_XNUM = 0xffff;
constexpr unsigned long FILE_NOTE_MAX = 4ul << 20;

struct core_timeval {
  s32 tv_sec, tv_usec;
};

// The thread status record (NT_PRSTATUS), o32 layout.
struct elf_prstatus {
  s32 si_signo, si_code, si_errno;
  s16 pr_cursig;
  u16 pad;
  u32 pr_sigpend, pr_sighold;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  core_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
  u32 pr_reg[45];
  s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 256);
static_assert(offsetof(elf_prstatus, pr_cursig) == 12);
static_assert(offsetof(elf_prstatus, pr_sigpend) == 16);
static_assert(offsetof(elf_prstatus, pr_pid) == 24);
static_assert(offsetof(elf_prstatus, pr_utime) == 40);
static_assert(offsetof(elf_prstatus, pr_cstime) == 64);
static_assert(offsetof(elf_prstatus, pr_reg) == 72);
static_assert(offsetof(elf_prstatus, pr_fpvalid) == 252);

// The process record (NT_PRPSINFO), o32 layout.
struct elf_prpsinfo {
  u8 pr_state;
  char pr_sname;
  u8 pr_zomb;
  s8 pr_nice;
  u32 pr_flag;
  u32 pr_uid, pr_gid;
  s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16];
  char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 128);
static_assert(offsetof(elf_prpsinfo, pr_uid) == 8);
static_assert(offsetof(elf_prpsinfo, pr_pid) == 16);
static_assert(offsetof(elf_prpsinfo, pr_fname) == 32);
static_assert(offsetof(elf_prpsinfo, pr_psargs) == 48);

constexpr int MAX_REGSETS = 4;

// One thread's notes, linked in output order. notes[0].data points at prstatus inside the same
// allocation, so it is not freed on its own; the later slots own kzalloc buffers, and a null data
// there means the register set was absent or could not be read.
struct thread_core_info {
  thread_core_info *next;
  task_struct *task;
  elf_prstatus prstatus;
  memelfnote notes[MAX_REGSETS];  // [0] the status note
};

// signote.data points at csigdata in this very object and auxv.data at the mm's saved_auxv, so the
// object must stay put once filled and neither pointer is freed. psinfo.data comes from kmalloc
// and files.data from vmalloc, hence the different frees in free_note_info.
struct core_note_info {
  thread_core_info *thread;
  memelfnote psinfo, signote, auxv, files;
  siginfo csigdata;
  unsigned thread_notes;
  unsigned size;
};

void fill_note(memelfnote *n, const char *name, int type, unsigned sz, void *data) {
  n->name = name;
  n->type = type;
  n->datasz = sz;
  n->data = data;
}

void to_timeval(u64 ticks, core_timeval *tv) {
  timeval t;
  jiffies_to_timeval((unsigned long)ticks, &t);
  tv->tv_sec = (s32)t.tv_sec;
  tv->tv_usec = (s32)t.tv_usec;
}

int pid_of(task_struct *t, pid_type type) { return __task_pid_nr_ns(t, type, task_active_pid_ns(current)); }

void fill_prstatus(elf_prstatus *s, task_struct *p, int signr) {
  s->si_signo = s->pr_cursig = (s16)signr;
  s->pr_sigpend = p->pending.signal.sig[0];
  s->pr_sighold = p->blocked.sig[0];
  pid_ns_record *ns = task_active_pid_ns(current);
  s->pr_pid = __task_pid_nr_ns(p, PIDTYPE_PID, ns);
  s->pr_ppid = p->real_parent ? task_tgid_nr_ns(p->real_parent, ns) : 0;
  s->pr_pgrp = pid_of(p->group_leader, PIDTYPE_PGID);
  s->pr_sid = pid_of(p->group_leader, PIDTYPE_SID);
  // The group leader reports the CPU time of the whole thread group, other threads just their own,
  // so adding up all the records would count those threads twice.
  if (p == p->group_leader) {
    task_cputime t;
    thread_group_cputime_sum(p, &t);
    to_timeval(t.utime, &s->pr_utime);
    to_timeval(t.stime, &s->pr_stime);
  } else {
    to_timeval(p->user_ticks, &s->pr_utime);
    to_timeval(p->system_ticks, &s->pr_stime);
  }
  to_timeval(p->signal->cuser_ticks, &s->pr_cutime);
  to_timeval(p->signal->csystem_ticks, &s->pr_cstime);
}

void fill_psinfo(elf_prpsinfo *ps, task_struct *p, mm_struct *mm) {
  memset(ps, 0, sizeof *ps);
  unsigned long len = mm->arg_end - mm->arg_start;
  if (len > sizeof ps->pr_psargs - 1) len = sizeof ps->pr_psargs - 1;
  if (copy_from_user(ps->pr_psargs, mm->arg_start, (u32)len)) return;
  // Arguments lie back to back, each ended by a NUL, so "ls" and "-l" come out as "ls -l ". The
  // length was cut to 79 to leave room for the terminator.
  for (unsigned long i = 0; i < len; i++)
    if (!ps->pr_psargs[i]) ps->pr_psargs[i] = ' ';
  ps->pr_psargs[len] = '\0';
  pid_ns_record *ns = task_active_pid_ns(current);
  ps->pr_ppid = p->real_parent ? task_tgid_nr_ns(p->real_parent, ns) : 0;
  ps->pr_pid = task_tgid_nr_ns(p, ns);
  ps->pr_pgrp = pid_of(p, PIDTYPE_PGID);
  ps->pr_sid = pid_of(p, PIDTYPE_SID);
  unsigned state = p->run_state;
  // The lowest set state bit picks the letter: state 0 gives index 0, 'R'; state 4 gives 2 + 1 =
  // 3, 'T'. An index above 5 would run past the six letters and becomes '.'.
  int i = state ? __builtin_ctz(state) + 1 : 0;
  ps->pr_state = (u8)i;
  ps->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
  ps->pr_zomb = ps->pr_sname == 'Z';
  ps->pr_nice = (s8)task_nice(p);
  ps->pr_flag = p->task_flags;
  const cred *c = p->real_cred;
  ps->pr_uid = c->uid == (u32)-1 ? (u32)overflowuid : c->uid;
  ps->pr_gid = c->gid == (u32)-1 ? (u32)overflowgid : c->gid;
  strscpy(ps->pr_fname, p->comm, sizeof ps->pr_fname);
}

// The mapped files: counts, triples, then the names. -ENOMEM-like
// failures leave the note out.
int fill_files_note(memelfnote *note, mm_struct *mm) {
  unsigned count = 0;
  for (vm_area_struct *m = mm->mmap; m; m = m->vm_next)
    if (m->vm_file) count++;
  // 64 bytes per file is a first guess: 12 go to the triple, the rest to the name. With no mapped
  // file the size stays 0 and -ENOMEM leaves the note out.
  unsigned long size = (unsigned long)count * 64;
  for (;;) {
    if (size >= FILE_NOTE_MAX) return -EINVAL;
    size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    if (!size) return -ENOMEM;
    u32 *data = (u32 *)vmalloc(size);
    if (!data) return -ENOMEM;
    u32 *triple = data + 2;
    char *names = (char *)(triple + 3 * count);
    char *pos = names;
    unsigned n = 0;
    bool again = false;
    for (vm_area_struct *m = mm->mmap; m; m = m->vm_next) {
      if (!m->vm_file) continue;
      int room = (int)(((char *)data + size) - pos);
      char *name = file_path(m->vm_file, pos, room);
      if (IS_ERR(name)) {
        // Only a name that does not fit restarts the pass with a larger buffer; other errors skip
        // the mapping. The size grows by a quarter and is then rounded up to pages: with 4 KiB
        // pages, 4096 becomes 5120, then 8192.
        if (PTR_ERR(name) == -ENAMETOOLONG) {
          again = true;
          break;
        }
        continue;
      }
      size_t l = strlen(name) + 1;
      memmove(pos, name, l);
      pos += l;
      *triple++ = (u32)m->vm_start;
      *triple++ = (u32)m->vm_end;
      *triple++ = (u32)m->vm_pgoff;
      n++;
    }
    if (again) {
      vfree(data);
      size = size * 5 / 4;
      continue;
    }
    data[0] = n;
    data[1] = PAGE_SIZE;
    // Triples left unused by skipped mappings: move the names down.
    unsigned shift = (count - n) * 3 * 4;
    // With count 5 and n 3, two triples are unused, so the names move down 2 * 3 * 4 = 24 bytes
    // and the note shrinks by as much. Readers expect the first name right behind the last triple.
    if (shift) memmove(names - shift, names, (size_t)(pos - names));
    fill_note(note, "CORE", (int)NT_FILE, (unsigned)(pos - (char *)data) - shift, data);
    return 0;
  }
}

// Returns false only when memory runs out; a further register set that cannot be read is left out.
// Each note is added to total as it is filled, since the start of the memory data is computed from
// that sum.
bool fill_thread_core_info(thread_core_info *t, const user_regset_view *view, long signr, unsigned *total) {
  fill_prstatus(&t->prstatus, t->task, (int)signr);
  const user_regset *gr = &view->regsets[0];
  (void)gr->get(t->task, gr, 0, sizeof t->prstatus.pr_reg, t->prstatus.pr_reg, 0);
  fill_note(&t->notes[0], "CORE", (int)NT_PRSTATUS, sizeof t->prstatus, &t->prstatus);
  *total += (unsigned)elf_note_size(&t->notes[0]);
  for (unsigned i = 1; i < view->n && i < MAX_REGSETS; i++) {
    const user_regset *rs = &view->regsets[i];
    if (!rs->core_note_type || !rs->get) continue;
    unsigned sz = rs->n * rs->size;
    void *data = kzalloc(sz, GFP_KERNEL);
    if (!data) return false;
    if (rs->get(t->task, rs, 0, sz, data, 0)) {
      kfree(data);
      continue;
    }
    if (rs->core_note_type == NT_PRFPREG) {
      fill_note(&t->notes[i], "CORE", (int)NT_PRFPREG, sz, data);
      // This still reaches the file although notes[0] is already filled, because that note holds a
      // pointer to prstatus and not a copy.
      t->prstatus.pr_fpvalid = 1;
    } else {
      fill_note(&t->notes[i], "VESKA", (int)rs->core_note_type, sz, data);
    }
    *total += (unsigned)elf_note_size(&t->notes[i]);
  }
  return true;
}

// Also takes a half-built info: it starts zeroed and threads are linked before their notes are
// filled, so buffers not yet allocated are null, which kfree accepts.
void free_note_info(core_note_info *info) {
  thread_core_info *t = info->thread;
  while (t) {
    thread_core_info *next = t->next;
    for (int i = 1; i < MAX_REGSETS; i++) kfree(t->notes[i].data);
    kfree(t);
    t = next;
  }
  kfree(info->psinfo.data);
  if (info->files.data) vfree(info->files.data);
}

bool fill_note_info(elf32_hdr *eh, int phdrs, core_note_info *info, core_params *cprm) {
  task_struct *dumper = current;
  mm_struct *mm = dumper->mm;
  elf_prpsinfo *psinfo = (elf_prpsinfo *)kmalloc(sizeof *psinfo, GFP_KERNEL);
  if (!psinfo) return false;
  // Attached to info before anything else can fail, so that free_note_info finds the buffer on the
  // early returns below.
  fill_note(&info->psinfo, "CORE", (int)NT_PRPSINFO, sizeof *psinfo, psinfo);
  const user_regset_view *view = task_user_regset_view(dumper);
  info->thread_notes = 0;
  for (unsigned i = 0; i < view->n; i++)
    if (view->regsets[i].core_note_type) info->thread_notes++;
  // fill_thread_core_info copies set 0 into pr_reg without looking at its type, so a view that
  // starts with another set has to be refused here.
  if (!info->thread_notes || view->regsets[0].core_note_type != NT_PRSTATUS) {
    WARN_ONCE(1, "fs/binfmt_elf: the first register set is not the general registers\n");
    return false;
  }
  memset(eh, 0, sizeof *eh);
  static const u8 ident[16] = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0};
  memcpy(eh->e_ident, ident, sizeof ident);
  eh->e_type = 4;  // ET_CORE
  eh->e_machine = view->e_machine;
  eh->e_version = 1;
  eh->e_phoff = sizeof(elf32_hdr);
  eh->e_flags = 0;
  eh->e_ehsize = sizeof(elf32_hdr);
  eh->e_phentsize = sizeof(elf32_phdr);
  eh->e_phnum = (u16)phdrs;

  // The dumper first, then the others in the order they stopped.
  thread_core_info **tail = &info->thread;
  for (core_thread *ct = &mm->core_state->dumper; ct; ct = ct->next) {
    thread_core_info *t = (thread_core_info *)kzalloc(sizeof *t, GFP_KERNEL);
    if (!t) return false;
    t->task = ct->task;
    *tail = t;
    tail = &t->next;
  }
  info->size = 0;
  for (thread_core_info *t = info->thread; t; t = t->next)
    if (!fill_thread_core_info(t, view, cprm->siginfo->si_signo, &info->size)) return false;

  fill_psinfo(psinfo, dumper->group_leader, mm);
  info->size += (unsigned)elf_note_size(&info->psinfo);
  memset(&info->csigdata, 0, sizeof info->csigdata);
  {
    // The helper writes to a user address but the target is in kernel memory, so the address limit
    // is lifted for just this block.
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    (void)siginfo_copy_to_user((u32)(uintptr_t)&info->csigdata, cprm->siginfo);
  }
  fill_note(&info->signote, "CORE", (int)NT_SIGINFO, sizeof info->csigdata, &info->csigdata);
  info->size += (unsigned)elf_note_size(&info->signote);
  unsigned words = 0;
  // saved_auxv holds type and value pairs. The scan takes pairs up to and including the one of
  // type 0, or to the end of the array: three pairs with the terminator last give 6 words, a note
  // of 24 bytes.
  while (words + 2 <= sizeof mm->saved_auxv / 4) {
    words += 2;
    if (mm->saved_auxv[words - 2] == 0) break;
  }
  fill_note(&info->auxv, "CORE", (int)NT_AUXV, words * 4, mm->saved_auxv);
  info->size += (unsigned)elf_note_size(&info->auxv);
  if (fill_files_note(&info->files, mm) == 0) info->size += (unsigned)elf_note_size(&info->files);
  return true;
}

// Debuggers tie register notes to the status note before them, so a thread's notes must stay
// together. The process-wide notes go out once, between the dumper's status note and its other
// register sets.
bool write_note_info(core_note_info *info, core_params *cprm) {
  bool first = true;
  for (thread_core_info *t = info->thread; t; t = t->next, first = false) {
    if (!elf_write_note(&t->notes[0], cprm)) return false;
    if (first) {
      if (!elf_write_note(&info->psinfo, cprm) || !elf_write_note(&info->signote, cprm) ||
          !elf_write_note(&info->auxv, cprm))
        return false;
      if (info->files.data && !elf_write_note(&info->files, cprm)) return false;
    }
    for (int i = 1; i < MAX_REGSETS; i++)
      if (t->notes[i].data && !elf_write_note(&t->notes[i], cprm)) return false;
  }
  return true;
}

}  // namespace

// Returns the whole length, one page or 0. The order of the tests matters: a mapping named by its
// vm_ops is kept even with VM_DONTDUMP, and a private file mapping that has anonymous pages is
// tried against the anonymous filter bit before the file bits.
unsigned long vma_dump_size(vm_area_struct *m, unsigned long mm_flags) {
  unsigned long whole = m->vm_end - m->vm_start;
  if (m->vm_ops && m->vm_ops->name && m->vm_ops->name(m)) return whole;
  if (m->vm_flags & VM_DONTDUMP) return 0;
  if (m->vm_flags & VM_HUGETLB) {
    if ((m->vm_flags & VM_SHARED) && (mm_flags & MMF_DUMP_HUGETLB_SHARED)) return whole;
    if (!(m->vm_flags & VM_SHARED) && (mm_flags & MMF_DUMP_HUGETLB_PRIVATE)) return whole;
    return 0;
  }
  if (m->vm_flags & VM_IO) return 0;
  if (m->vm_flags & VM_SHARED) {
    // Without a file it can only be anonymous shared memory.
    bool unlinked = !m->vm_file || file_inode(m->vm_file)->i_nlink == 0;
    if (unlinked ? (mm_flags & MMF_DUMP_ANON_SHARED) : (mm_flags & MMF_DUMP_MAPPED_SHARED)) return whole;
    return 0;
  }
  if (m->anon_vma && (mm_flags & MMF_DUMP_ANON_PRIVATE)) return whole;
  if (!m->vm_file) return 0;
  if (mm_flags & MMF_DUMP_MAPPED_PRIVATE) return whole;
  if ((mm_flags & MMF_DUMP_ELF_HEADERS) && m->vm_pgoff == 0 && (m->vm_flags & VM_READ)) {
    u32 word = 0;
    if (get_user_u32(word, (u32)m->vm_start)) word = 0;
    // The file's first four bytes, 0x7f 'E' 'L' 'F', read as one big-endian word. One page of a
    // mapped ELF image is then kept even though the filter drops its contents.
    if (word == 0x7f454c46) return PAGE_SIZE;
  }
  return 0;
}

int elf_note_size(const memelfnote *en) {
  // The 12-byte header plus the name with its NUL, padded to 4, is 12 + (length & ~3) + 4. "CORE"
  // with 256 bytes of data gives 16 + 4 + 256 = 276. This must agree with what elf_write_note
  // emits.
  return 16 + (int)(strlen(en->name) & ~3u) + (int)((en->datasz + 3) & ~3u);
}

int elf_write_note(const memelfnote *en, core_params *cprm) {
  u32 namesz = (u32)strlen(en->name) + 1;
  u32 hdr[3] = {namesz, en->datasz, (u32)en->type};
  return dump_emit(cprm, hdr, sizeof hdr) && dump_emit(cprm, en->name, (int)namesz) && dump_align(cprm, 4) &&
         dump_emit(cprm, en->data, (int)en->datasz) && dump_align(cprm, 4);
}

// Returns 0 only when it gives up before writing; a failed write later on still returns 1.
int elf_write_core(core_params *cprm) {
  mm_struct *mm = current->mm;
  elf32_hdr *eh = (elf32_hdr *)kmalloc(sizeof *eh, GFP_KERNEL);
  if (!eh) return 0;
  int segs = mm->map_count + 1;  // no extra headers on this architecture
  // One segment is the note, the others are mappings. 65534 mappings give 65535 segments, which
  // already equals PN_XNUM, so the extra section header with the real count is needed from there
  // on.
  unsigned e_phnum = segs > (int)PN_XNUM ? PN_XNUM : (unsigned)segs;
  core_note_info info{};
  if (!fill_note_info(eh, (int)e_phnum, &info, cprm)) {
    free_note_info(&info);
    kfree(eh);
    return 0;
  }

  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  // Notes follow the headers, and memory starts on the next page boundary. With 3 mappings the
  // notes start at 52 + 4 * 32 = 180; if they take 1000 bytes they end at 1180, and with 4 KiB
  // pages dataoff is 4096.
  unsigned long offset = sizeof(elf32_hdr) + (unsigned long)segs * sizeof(elf32_phdr);
  elf32_phdr note{};
  note.p_type = PT_NOTE;
  note.p_offset = (u32)offset;
  note.p_filesz = info.size;
  offset += info.size;
  unsigned long dataoff = (offset + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  offset = dataoff;

  unsigned long *sizes = nullptr;
  elf32_shdr *shdr = nullptr;
  unsigned long data_size = 0;
  int nmaps = mm->map_count;
  if ((unsigned)nmaps <= 0x3fffffff) sizes = (unsigned long *)kmalloc(sizeof(unsigned long) * (nmaps + 1), GFP_KERNEL);
  if (sizes) {
    int i = 0;
    for (vm_area_struct *m = mm->mmap; m && i < nmaps; m = m->vm_next, i++) {
      // Each size is taken once and kept, because the program headers, e_shoff and the page loop
      // have to agree on it.
      sizes[i] = vma_dump_size(m, cprm->mm_flags);
      data_size += sizes[i];
    }
    nmaps = i;
    if (e_phnum == PN_XNUM) {
      shdr = (elf32_shdr *)kzalloc(sizeof *shdr, GFP_KERNEL);
      if (shdr) {
        shdr->sh_size = 1;  // e_phnum's real value lives in sh_info
        shdr->sh_info = (u32)segs;
        eh->e_shoff = (u32)(dataoff + data_size);
        eh->e_shentsize = sizeof(elf32_shdr);
        eh->e_shnum = 1;
        eh->e_shstrndx = 0;
      }
    }
  }
  // A lambda, so that a failed write can return early and still reach the frees below.
  [&] {
    if (!sizes || (e_phnum == PN_XNUM && !shdr)) return;
    if (!dump_emit(cprm, eh, sizeof *eh) || !dump_emit(cprm, &note, sizeof note)) return;
    int i = 0;
    for (vm_area_struct *m = mm->mmap; m && i < nmaps; m = m->vm_next, i++) {
      elf32_phdr ph{};
      ph.p_type = PT_LOAD;
      ph.p_offset = (u32)offset;
      ph.p_vaddr = (u32)m->vm_start;
      ph.p_filesz = (u32)sizes[i];
      ph.p_memsz = (u32)(m->vm_end - m->vm_start);
      offset += sizes[i];
      ph.p_flags = ((m->vm_flags & VM_READ) ? 4 : 0) | ((m->vm_flags & VM_WRITE) ? 2 : 0) |
                   ((m->vm_flags & VM_EXEC) ? 1 : 0);
      ph.p_align = PAGE_SIZE;
      if (!dump_emit(cprm, &ph, sizeof ph)) return;
    }
    if (!write_note_info(&info, cprm)) return;
    if (!dump_skip(cprm, dataoff - (unsigned long)cprm->written)) return;
    i = 0;
    for (vm_area_struct *m = mm->mmap; m && i < nmaps; m = m->vm_next, i++) {
      unsigned long end = m->vm_start + sizes[i];
      for (unsigned long addr = m->vm_start; addr < end; addr += PAGE_SIZE) {
        page *p;
        {
          mmap_read_guard rg(mm);
          // The mmap lock covers just the lookup and not the write; the page reference keeps the
          // page alive until put_page. Where there is no page, a page-sized gap is skipped so that
          // later offsets still hold.
          p = core_dump_get_page(addr);
        }
        int ok;
        if (p) {
          // The program may have written the page through another virtual address than
          // page_address(p); on a cache with aliases the kernel could otherwise read stale data.
          __flush_anon_page(p, addr);
          ok = dump_emit(cprm, page_address(p), PAGE_SIZE);
          put_page(p);
        } else {
          ok = dump_skip(cprm, PAGE_SIZE);
        }
        if (!ok) return;
      }
    }
    if (shdr) (void)dump_emit(cprm, shdr, sizeof *shdr);
  }();
  free_note_info(&info);
  kfree(shdr);
  kfree(sizes);
  kfree(eh);
  return 1;
}
