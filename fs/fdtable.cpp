// Descriptor tables: growth, lowest-free allocation with the full-word
// bitmap, install and close, dup family, fork copy and the lookups.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/fdget.h>
#include <veska/file.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

// Upper bound for the size of a table, read anew on each growth. Lowering it does not shrink
// existing tables.
unsigned int sysctl_nr_open = 1024 * 1024;

// The first table points into its own embedded arrays, as files_table_dup sets up for each new
// one. Its count starts at 1.
files_table init_files = {
    .count = 1,
    .resize_in_progress = false,
    .resize_wait = __WAITQUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab =
        {
            .max_fds = NR_OPEN_DEFAULT,
            .fd = &init_files.fd_array_init[0],
            .close_on_exec = init_files.close_on_exec_init,
            .open_fds = init_files.open_fds_init,
            .full_fds_bits = init_files.full_fds_bits_init,
            .rcu = {},
        },
    .file_lock = {},
    .next_fd = 0,
    .close_on_exec_init = {0},
    .open_fds_init = {0},
    .full_fds_bits_init = {0},
    .fd_array_init = {},
};

namespace {

kmem_cache *files_cachep;

// Blocks up to 32 KiB from the general allocator without retry or warning,
// larger ones (or when that fails) from vmalloc.
void *fdtable_block_alloc(size_t size) {
  if (size <= 32768) {
    void *p = __kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    if (p) return p;
  }
  // Callers cannot tell which allocator served them, so these blocks must go to kvfree.
  return vmalloc(size);
}

// Each bit of the second-level bitmap stands for one word of open_fds, and both divisions count
// words. With 32-bit words, 1024 descriptors give 32 words and so a single summary word.
unsigned int full_bits_words(unsigned int max_fds) {
  return (max_fds / BITS_PER_WORD + BITS_PER_WORD - 1) / BITS_PER_WORD;
}

// Only for arrays from fd_array_alloc, never for the one embedded in files_table. close_on_exec
// and full_fds_bits share the open_fds block and go with it.
void fd_array_free(fd_array *fdt) {
  kvfree(fdt->fd);
  kvfree(fdt->open_fds);
  kfree(fdt);
}

void fd_array_free_rcu(deferred_callback *rcu) { fd_array_free(container_of(rcu, fd_array, rcu)); }

fd_array *fd_array_alloc(unsigned int nr) {
  // 256 slots times a power of two: the slot array is 1 KiB times 2^k.
  // Sized in 64 bits: near the top of the descriptor range the doubled
  // capacity and the byte counts below no longer fit in 32.
  u64 want = (u64)nr / 256 + 1, pow = 1;
  while (pow < want) pow <<= 1;
  // For nr 255 this gives 256 slots, for nr 256 it gives 512, so nr always fits before the limit
  // is applied.
  u64 wide = 256 * pow;
  // Caps the size at the limit rounded up to a whole word: with 32-bit words and a limit of 900,
  // 1024 becomes 928. If the limit was lowered meanwhile, the result may not cover nr, so callers
  // must check max_fds.
  if (wide > sysctl_nr_open) wide = (((u64)sysctl_nr_open - 1) | (BITS_PER_WORD - 1)) + 1;
  if (wide * sizeof(file *) > 0x7fffffffu) return nullptr;
  unsigned int cap = (unsigned int)wide;

  fd_array *fdt = (fd_array *)kzalloc(sizeof(*fdt), GFP_KERNEL);
  if (!fdt) return nullptr;
  fdt->max_fds = cap;
  fdt->fd = (file **)fdtable_block_alloc(cap * sizeof(file *));
  if (!fdt->fd) goto out_fdt;
  {
    size_t w = full_bits_words(cap) * sizeof(unsigned long);
    // One block holds open_fds, close_on_exec and full_fds_bits in that order. For 1024 slots and
    // 32-bit words that is 128 + 128 + 4 = 260 bytes. Neither it nor the slot array is zeroed
    // here; the copy helpers must fill both.
    size_t bytes = 2 * cap / 8 + w;
    if (bytes < 32) bytes = 32;
    char *bits = (char *)fdtable_block_alloc(bytes);
    if (!bits) goto out_arr;
    fdt->open_fds = (unsigned long *)bits;
    fdt->close_on_exec = (unsigned long *)(bits + cap / 8);
    fdt->full_fds_bits = (unsigned long *)(bits + 2 * cap / 8);
  }
  return fdt;
out_arr:
  kvfree(fdt->fd);
out_fdt:
  kfree(fdt);
  return nullptr;
}

// Copies the state of the first count descriptors and zeroes the rest of the new bitmaps. count
// must be a multiple of the word size and no larger than the new table, or the byte counts come
// out wrong.
void copy_fd_bitmaps(fd_array *nfdt, const fd_array *ofdt, unsigned int count) {
  unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;
  memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
  memset((char *)nfdt->open_fds + cpy, 0, set);
  memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
  memset((char *)nfdt->close_on_exec + cpy, 0, set);
  unsigned int fcpy = full_bits_words(count) * sizeof(unsigned long);
  unsigned int fall = full_bits_words(nfdt->max_fds) * sizeof(unsigned long);
  memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, fcpy);
  memset((char *)nfdt->full_fds_bits + fcpy, 0, fall - fcpy);
}

void copy_fd_array(fd_array *nfdt, const fd_array *ofdt) {
  BUG_ON(nfdt->max_fds < ofdt->max_fds);
  memcpy(nfdt->fd, ofdt->fd, ofdt->max_fds * sizeof(file *));
  memset(nfdt->fd + ofdt->max_fds, 0, (nfdt->max_fds - ofdt->max_fds) * sizeof(file *));
  copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

void fd_array_replace(files_table *files, fd_array *nfdt) {
  fd_array *cur = files->fdt;
  copy_fd_array(nfdt, cur);
  // Published only after the copy is complete, so a lockless reader that loads the pointer with
  // acquire finds filled slots.
  __atomic_store_n(&files->fdt, nfdt, __ATOMIC_RELEASE);
  // Lockless readers may still use the old array, so it is freed after a grace period. The
  // embedded one is part of files_table and must not be freed.
  if (cur != &files->fdtab) call_rcu_sched(&cur->rcu, fd_array_free_rcu);
}

// Entered and left with file_lock held. 0 when nothing had to change, 1
// when it waited or grew (the caller must look again), or an error.
int files_table_expand(files_table *files, unsigned int nr) {
  bool waited = false;
  for (;;) {
    fd_array *fdt = files->fdt;
    if (nr < fdt->max_fds) return waited ? 1 : 0;
    if (nr >= sysctl_nr_open) return -EMFILE;
    // Only one task grows the table at a time. Others sleep without the lock and then recheck
    // everything, since the new size may still be too small for them.
    if (!files->resize_in_progress) break;
    spin_unlock(&files->file_lock);
    wait_event(files->resize_wait, !files->resize_in_progress);
    spin_lock(&files->file_lock);
    waited = true;
  }
  // The flag keeps other growers out while the lock is dropped for an allocation that may sleep.
  files->resize_in_progress = true;
  spin_unlock(&files->file_lock);
  fd_array *nfdt = fd_array_alloc(nr);
  // Concurrent installers must have seen the flag before the copy starts.
  if (__atomic_load_n(&files->count, __ATOMIC_RELAXED) > 1) synchronize_sched();
  spin_lock(&files->file_lock);
  int ret;
  if (!nfdt) {
    ret = -ENOMEM;
  } else if (nr >= nfdt->max_fds) {
    // Happens when the limit was lowered after the check at the top of the loop.
    fd_array_free(nfdt);
    ret = -EMFILE;
  } else {
    fd_array_replace(files, nfdt);
    ret = 1;
  }
  // Reached on failure too; otherwise tasks waiting for the resize would sleep forever.
  files->resize_in_progress = false;
  wake_up_all(&files->resize_wait);
  return ret;
}

void fd_mark_open(fd_array *fdt, unsigned int fd) {
  __set_bit(fd, fdt->open_fds);
  unsigned int word = fd / BITS_PER_WORD;
  // The summary bit is set only when the word has no zero left. find_next_fd skips words marked
  // this way, so a stale bit would hide free descriptors.
  if (!~fdt->open_fds[word]) __set_bit(word, fdt->full_fds_bits);
}

void fd_mark_free(fd_array *fdt, unsigned int fd) {
  __clear_bit(fd, fdt->open_fds);
  // One free descriptor is enough for the word not to be full, so the summary bit is cleared
  // without a test.
  __clear_bit(fd / BITS_PER_WORD, fdt->full_fds_bits);
}

void fd_set_cloexec_bit(fd_array *fdt, unsigned int fd, bool on) {
  // The bit is tested first so that the usual case, already clear, does not write to the shared
  // bitmap.
  if (on) __set_bit(fd, fdt->close_on_exec);
  else if (test_bit(fd, fdt->close_on_exec)) __clear_bit(fd, fdt->close_on_exec);
}

// Keeps next_fd at or below the lowest free number, which the searches rely on to return the
// lowest descriptor. Needs file_lock.
void fd_release_number(files_table *files, unsigned int fd) {
  fd_mark_free(files->fdt, fd);
  if (fd < files->next_fd) files->next_fd = fd;
}

// Returns the lowest free descriptor at or above start, or max_fds when the table is full, which
// makes the caller grow it.
unsigned int find_next_fd(fd_array *fdt, unsigned int start) {
  unsigned int maxfd = fdt->max_fds;
  unsigned int maxbit = maxfd / BITS_PER_WORD;
  unsigned int bitbit = start / BITS_PER_WORD;
  // Finds the first word that is not full and turns it into a descriptor number. With 32-bit
  // words, start 5 and words 0 and 1 full, the search jumps to 64.
  bitbit = (unsigned)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_WORD;
  if (bitbit > maxfd) return maxfd;
  if (bitbit > start) start = bitbit;
  return (unsigned)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

noinline void fd_slot_not_null(fd_array *fdt, unsigned int fd) {
  pr_warn("alloc_fd: slot %d not NULL!\n", fd);
  fdt->fd[fd] = nullptr;
}

// Takes fd (free, below the table's size): the next search starts after
// it, it is marked open and its close-on-exec bit set as asked.
__always_inline int fd_take(files_table *files, fd_array *fdt, unsigned int fd, unsigned int start, unsigned flags) {
  // next_fd moves only if the search began at or below it. With next_fd 3, a request from 10 that
  // takes 10 leaves next_fd at 3, as 3 may still be free.
  if (start <= files->next_fd) files->next_fd = fd + 1;
  fd_mark_open(fdt, fd);
  fd_set_cloexec_bit(fdt, fd, flags & O_CLOEXEC);
  if (unlikely(fdt->fd[fd])) fd_slot_not_null(fdt, fd);
  return (int)fd;
}

// The whole search: the bitmaps walked, the table grown when it is full.
noinline int fd_alloc_search(files_table *files, unsigned int start, unsigned int end, unsigned flags) {
  for (;;) {
    fd_array *fdt = files->fdt;
    unsigned int fd = start > files->next_fd ? start : files->next_fd;
    if (fd < fdt->max_fds) fd = find_next_fd(fdt, fd);
    if (fd >= end) return -EMFILE;
    // May drop file_lock. A result of 1 means the table or its bitmaps may have changed, so the
    // search starts over; on 0 the number found is still free.
    int err = files_table_expand(files, fd);
    if (err < 0) return err;
    if (err) continue;
    return fd_take(files, fdt, fd, start, flags);
  }
}

int fd_alloc_in_range(files_table *files, unsigned int start, unsigned int end, unsigned flags) {
  spin_lock_guard g(&files->file_lock);
  fd_array *fdt = files->fdt;
  unsigned int fd = start > files->next_fd ? start : files->next_fd;
  if (likely(fd < fdt->max_fds)) {
    // The word that holds the first candidate usually has a free bit: the
    // lowest one at or above it is what the bitmap walk finds, and it is
    // inside the table (its size is a multiple of the word size).
    unsigned long free = ~fdt->open_fds[fd / BITS_PER_WORD] & (~0ul << (fd % BITS_PER_WORD));
    if (likely(free)) {
      // With 32-bit words, candidate 35 and bits 0 to 4 of word 1 taken, the mask hides bits 0 to
      // 2 and the lowest free bit is 5, giving descriptor 37.
      fd = (fd & ~(BITS_PER_WORD - 1)) + (unsigned)__builtin_ctzl(free);
      // A number at or past end falls through to the full search, which returns -EMFILE.
      if (likely(fd < end)) return fd_take(files, fdt, fd, start, flags);
    }
  }
  return fd_alloc_search(files, start, end, flags);
}

unsigned long nofile_limit() { return current->signal->rlim[RLIMIT_NOFILE].rlim_cur; }

noinline void fd_install_wait_resize(files_table *files) {
  wait_event(files->resize_wait, !files->resize_in_progress);
}

void fd_install_in(files_table *files, unsigned int fd, file *f) {
  // A grower that shares its table waits a grace period after raising the
  // flag, so no install writes into an array being copied.
  if (unlikely(files->resize_in_progress)) fd_install_wait_resize(files);
  fd_array *fdt = __atomic_load_n(&files->fdt, __ATOMIC_ACQUIRE);
  // The number must have been reserved and its slot left empty. The table takes over the caller's
  // reference to the file; none is added here.
  BUG_ON(fdt->fd[fd] != nullptr);
  __atomic_store_n(&fdt->fd[fd], f, __ATOMIC_RELEASE);
}

// Entered with file_lock held; leaves it dropped.
int fd_install_replacing(files_table *files, file *f, unsigned int fd, unsigned flags) {
  fd_array *fdt = files->fdt;
  file *tofree = fdt->fd[fd];
  // A number marked open with an empty slot was reserved by another thread that has not installed
  // its file yet. Taking it would make that thread's later install hit the BUG_ON.
  if (!tofree && test_bit(fd, fdt->open_fds)) {
    spin_unlock(&files->file_lock);
    return -EBUSY;
  }
  // The table's own reference is taken while file_lock still keeps the source file from being
  // closed.
  get_file(f);
  fdt->fd[fd] = f;
  fd_mark_open(fdt, fd);
  fd_set_cloexec_bit(fdt, fd, flags & O_CLOEXEC);
  spin_unlock(&files->file_lock);
  // Closed only after the lock is dropped, because filp_close may sleep. This also drops the
  // reference the table held on the old file.
  if (tofree) (void)filp_close(tofree, files);
  return (int)fd;
}

// Returns the file with a reference the caller must drop, or null if the slot is empty or the file
// has one of the refused mode bits.
file *fget_masked(unsigned int fd, fmode_t refused) {
  files_table *files = current->files;
  if (!files) return nullptr;
  rcu_read_guard g;
  for (;;) {
    fd_array *fdt = __atomic_load_n(&files->fdt, __ATOMIC_ACQUIRE);
    if (fd >= fdt->max_fds) return nullptr;
    file *f = __atomic_load_n(&fdt->fd[fd], __ATOMIC_ACQUIRE);
    if (!f || (f->f_mode & refused)) return nullptr;
    // A zero count: the file is being released and the slot was reused
    // meanwhile; read the slot again.
    int c = __atomic_load_n(&f->f_count, __ATOMIC_RELAXED);
    // Raises the count only while it is nonzero, so a file already on its way to being freed is
    // never revived. A failed exchange reloads c and tries again.
    while (c != 0 && !__atomic_compare_exchange_n(&f->f_count, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED)) {
    }
    if (c != 0) return f;
  }
}

// The handle is the file pointer with flags in its low bits. FDPUT_FPUT is set only when a
// reference was taken, so a borrowed file is not put later.
fd_handle fget_light_masked(unsigned int fd, fmode_t refused) {
  files_table *files = current->files;
  if (!files) return 0;
  if (__atomic_load_n(&files->count, __ATOMIC_RELAXED) == 1) {
    // Nobody else can close the descriptor meanwhile: borrow the table's
    // reference.
    fd_array *fdt = files->fdt;
    if (fd >= fdt->max_fds) return 0;
    file *f = fdt->fd[fd];
    if (!f || (f->f_mode & refused)) return 0;
    return (fd_handle)f;
  }
  file *f = fget_masked(fd, refused);
  return f ? (fd_handle)f | FDPUT_FPUT : 0;
}

}  // namespace

void __init files_table_cache_init() {
  files_cachep = kmem_cache_create("files_cache", sizeof(files_table), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

// Copies the table for a new owner, with its own reference to each installed file. On failure it
// returns null and sets errorp; on success errorp still holds -ENOMEM, so callers must test the
// pointer.
files_table *files_table_dup(files_table *old, int *errorp) {
  *errorp = -ENOMEM;
  files_table *newf = (files_table *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
  if (!newf) return nullptr;
  newf->count = 1;
  newf->resize_in_progress = false;
  __init_waitqueue_head(&newf->resize_wait, "&newf->resize_wait", nullptr);
  spin_lock_init(&newf->file_lock);
  newf->next_fd = 0;
  fd_array *new_fdt = &newf->fdtab;
  new_fdt->max_fds = NR_OPEN_DEFAULT;
  new_fdt->close_on_exec = newf->close_on_exec_init;
  new_fdt->open_fds = newf->open_fds_init;
  new_fdt->full_fds_bits = newf->full_fds_bits_init;
  new_fdt->fd = &newf->fd_array_init[0];

  spin_lock(&old->file_lock);
  fd_array *old_fdt = old->fdt;
  // Looks for the last nonempty word of open_fds and returns the size up to its end, at least
  // NR_OPEN_DEFAULT. With 32-bit words, a highest descriptor of 300 gives 320.
  auto count_open = [](fd_array *fdt) {
    unsigned int words = fdt->max_fds / BITS_PER_WORD;
    unsigned int i = words;
    while (i > 0 && !fdt->open_fds[i - 1]) i--;
    unsigned int n = i * BITS_PER_WORD;
    return n < NR_OPEN_DEFAULT ? (unsigned)NR_OPEN_DEFAULT : n;
  };
  unsigned int n = count_open(old_fdt);
  // The allocation may sleep, so the lock is dropped and the old table measured again afterwards.
  // If it grew meanwhile, the array is thrown away and a larger one made.
  while (n > new_fdt->max_fds) {
    spin_unlock(&old->file_lock);
    if (new_fdt != &newf->fdtab) fd_array_free(new_fdt);
    // The argument is a descriptor number that must fit, not a size, hence n - 1.
    new_fdt = fd_array_alloc(n - 1);
    if (!new_fdt) {
      *errorp = -ENOMEM;
      goto out_release;
    }
    if (new_fdt->max_fds < n) {
      fd_array_free(new_fdt);
      *errorp = -EMFILE;
      goto out_release;
    }
    spin_lock(&old->file_lock);
    old_fdt = old->fdt;
    n = count_open(old_fdt);
  }
  copy_fd_bitmaps(new_fdt, old_fdt, n);
  for (unsigned int i = 0; i < n; i++) {
    file *f = old_fdt->fd[i];
    if (f) {
      get_file(f);
    } else if (test_bit(i, new_fdt->open_fds)) {
      // Reserved by a sibling thread and not installed yet: not ours.
      fd_mark_free(new_fdt, i);
    }
    new_fdt->fd[i] = f;
  }
  spin_unlock(&old->file_lock);
  // The slot array was not zeroed on allocation. The table is still private, so this can run after
  // the lock is released.
  memset(new_fdt->fd + n, 0, (new_fdt->max_fds - n) * sizeof(file *));
  newf->fdt = new_fdt;
  return newf;

out_release:
  kmem_cache_free(files_cachep, newf);
  return nullptr;
}

// alloc_lock keeps the task from dropping its table between the read and the increment. Returns
// null if the task has none; otherwise the result must go to files_table_put.
files_table *task_files_get(task_struct *task) {
  spin_lock_guard g(&task->alloc_lock);
  files_table *files = task->files;
  if (files) __atomic_fetch_add(&files->count, 1, __ATOMIC_RELAXED);
  return files;
}

void files_table_put(files_table *files) {
  // Only the last user goes on. From there no one else can reach the table, so the files are
  // closed without file_lock.
  if (__atomic_sub_fetch(&files->count, 1, __ATOMIC_ACQ_REL) != 0) return;
  fd_array *fdt = files->fdt;
  for (unsigned int i = 0; i * BITS_PER_WORD < fdt->max_fds; i++) {
    unsigned long set = fdt->open_fds[i];
    for (unsigned int j = i * BITS_PER_WORD; set; set >>= 1, j++) {
      if (!(set & 1)) continue;
      file *f = fdt->fd[j];
      if (!f) continue;
      fdt->fd[j] = nullptr;
      (void)filp_close(f, files);
      cond_resched();
    }
  }
  if (fdt != &files->fdtab) fd_array_free(fdt);
  // init_files is static and never reaches zero.
  kmem_cache_free(files_cachep, files);
}

void task_files_exit(task_struct *task) {
  files_table *files = task->files;
  if (!files) return;
  {
    spin_lock_guard g(&task->alloc_lock);
    // The pointer is cleared under the lock and the table put after it, since closing files may
    // sleep. task_files_get then sees either a counted table or null.
    task->files = nullptr;
  }
  files_table_put(files);
}

// Takes over the caller's reference to the new table and drops the current task's reference to the
// old one.
void task_files_replace(files_table *files) {
  task_struct *task = current;
  files_table *old;
  {
    spin_lock_guard g(&task->alloc_lock);
    old = task->files;
    task->files = files;
  }
  if (old) files_table_put(old);
}

void files_close_on_exec(files_table *files) {
  spin_lock(&files->file_lock);
  for (unsigned int i = 0;; i++) {
    fd_array *fdt = files->fdt;
    if (i * BITS_PER_WORD >= fdt->max_fds) break;
    unsigned long set = fdt->close_on_exec[i];
    if (!set) continue;
    // The whole word is cleared up front and the local copy walked, because the lock is released
    // between closes.
    fdt->close_on_exec[i] = 0;
    for (unsigned int fd = i * BITS_PER_WORD; set; fd++, set >>= 1) {
      if (!(set & 1)) continue;
      file *f = fdt->fd[fd];
      if (!f) continue;
      fdt->fd[fd] = nullptr;
      fd_release_number(files, fd);
      spin_unlock(&files->file_lock);
      (void)filp_close(f, files);
      cond_resched();
      spin_lock(&files->file_lock);
      // Another task may have grown the table while the lock was dropped, so the old array pointer
      // must not be used further.
      fdt = files->fdt;
    }
  }
  spin_unlock(&files->file_lock);
}

int get_unused_fd_flags(unsigned flags) {
  return fd_alloc_in_range(current->files, 0, (unsigned)nofile_limit(), flags);
}

// The lower bound is checked first, so a start at or above the limit gives -EINVAL, while a full
// range gives -EMFILE. The extra reference is taken only once a number has been reserved.
int fd_dup_from(unsigned int from, file *f, unsigned flags) {
  if (from >= nofile_limit()) return -EINVAL;
  int fd = fd_alloc_in_range(current->files, from, (unsigned)nofile_limit(), flags);
  if (fd >= 0) fd_install_in(current->files, (unsigned)fd, get_file(f));
  return fd;
}

// Gives back a reserved number that was never installed; the slot itself is not touched.
void put_unused_fd(unsigned int fd) {
  files_table *files = current->files;
  spin_lock_guard g(&files->file_lock);
  fd_release_number(files, fd);
}

void fd_install(unsigned int fd, file *f) { fd_install_in(current->files, fd, f); }

// A null file means close. Otherwise the table takes its own reference and the caller keeps the
// one it had.
int fd_replace(unsigned fd, file *f, unsigned flags) {
  files_table *files = current->files;
  if (!f) return fd_close_in(files, fd);
  if (fd >= nofile_limit()) return -EBADF;
  spin_lock(&files->file_lock);
  int err = files_table_expand(files, fd);
  if (err < 0) {
    spin_unlock(&files->file_lock);
    return err;
  }
  return fd_install_replacing(files, f, fd, flags);
}

int fd_close_in(files_table *files, unsigned fd) {
  spin_lock(&files->file_lock);
  fd_array *fdt = files->fdt;
  if (fd >= fdt->max_fds || !fdt->fd[fd]) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  file *f = fdt->fd[fd];
  // Emptied before the number is released, all under file_lock, so whoever is given the number
  // next finds a free slot.
  __atomic_store_n(&fdt->fd[fd], (file *)nullptr, __ATOMIC_RELEASE);
  __clear_bit(fd, fdt->close_on_exec);
  fd_release_number(files, fd);
  spin_unlock(&files->file_lock);
  return filp_close(f, files);
}

void fd_set_close_on_exec(unsigned int fd, int on) {
  files_table *files = current->files;
  spin_lock_guard g(&files->file_lock);
  fd_array *fdt = files->fdt;
  if (fd >= fdt->max_fds) return;
  fd_set_cloexec_bit(fdt, fd, on);
}

bool fd_get_close_on_exec(unsigned int fd) {
  files_table *files = current->files;
  rcu_read_guard g;
  fd_array *fdt = files->fdt;
  return fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
}

// Stops at the first nonzero callback result and returns it. The callback runs under file_lock, so
// it must not sleep or change this table.
int iterate_fd(files_table *files, unsigned first, int (*cb)(const void *, file *, unsigned), const void *cookie) {
  if (!files) return 0;
  spin_lock_guard g(&files->file_lock);
  for (unsigned n = first; n < files->fdt->max_fds; n++) {
    file *f = files->fdt->fd[n];
    if (!f) continue;
    int res = cb(cookie, f, n);
    if (res) return res;
  }
  return 0;
}

file *fget(unsigned int fd) { return fget_masked(fd, FMODE_PATH); }
file *fget_raw(unsigned int fd) { return fget_masked(fd, 0); }
fd_handle __fdget(unsigned int fd) { return fget_light_masked(fd, FMODE_PATH); }
fd_handle fd_lookup_raw(unsigned int fd) { return fget_light_masked(fd, 0); }

fd_handle fdget_pos_locked(unsigned int fd) {
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  // The position lock is skipped when this is the only reference to the file, as no one else can
  // move the position then.
  if (f && (f->f_mode & FMODE_ATOMIC_POS) && file_count(f) > 1) {
    h |= FDPUT_POS_UNLOCK;
    mutex_lock(&f->f_pos_lock);
  }
  return h;
}

fd_handle fdget_pos(unsigned int fd) { return fdget_pos_inline(fd); }

void fd_handle_put_flagged(fd_handle h) {
  file *f = fd_handle_file(h);
  // Unlocked before the put, because fput may drop the last reference and the mutex lives inside
  // the file.
  if (h & FDPUT_POS_UNLOCK) mutex_unlock(&f->f_pos_lock);
  if (h & FDPUT_FPUT) fput(f);
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
  if ((unsigned)flags & ~(unsigned)O_CLOEXEC) return -EINVAL;
  if (oldfd == newfd) return -EINVAL;
  if (newfd >= nofile_limit()) return -EBADF;
  files_table *files = current->files;
  spin_lock(&files->file_lock);
  int err = files_table_expand(files, newfd);
  if (err < 0) {
    spin_unlock(&files->file_lock);
    // A target beyond the table limit is a bad descriptor to the caller, not a shortage of free
    // ones.
    return err == -EMFILE ? -EBADF : err;
  }
  fd_array *fdt = files->fdt;
  // Looked up only after the expansion, which may have dropped the lock and replaced the array.
  file *f = oldfd < fdt->max_fds ? fdt->fd[oldfd] : nullptr;
  if (!f) {
    spin_unlock(&files->file_lock);
    return -EBADF;
  }
  return fd_install_replacing(files, f, newfd, (unsigned)flags);
}

long sys_dup2(unsigned int oldfd, unsigned int newfd) {
  // sys_dup3 rejects equal numbers, so this case is settled here: an open descriptor is returned
  // unchanged, with its close-on-exec bit kept.
  if (oldfd == newfd) {
    fd_handle h = fd_lookup_raw(oldfd);
    if (!fd_handle_file(h)) return -EBADF;
    fd_handle_put(h);
    return oldfd;
  }
  return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes) {
  file *f = fget_raw(fildes);
  if (!f) return -EBADF;
  int fd = get_unused_fd_flags(0);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  // The reference taken by fget_raw passes to the table, so it is put only on the failure path.
  fd_install((unsigned)fd, f);
  return fd;
}
