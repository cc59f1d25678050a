// Open-file records and descriptor tables.
//
// A file's last reference never releases it in the dropping context: the
// release runs when the dropping task next returns to user space, or, from
// interrupt context and kernel threads, in a work item one tick later.
//
// A descriptor is free (open bit clear), reserved (open bit set, slot
// null: between get_unused_fd_flags and fd_install) or installed. Lookups
// read slots without the table lock: arrays and files are freed only after
// a grace period, and a file's count is raised only while not zero.
#pragma once
#include <veska/fs.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

// ---------------------------------------------------------------------------
// Open-file records.

// The "file-nr" row: open files (refreshed on each read), free (always 0),
// maximum.
struct files_stat_struct {
  unsigned long nr_files;
  unsigned long nr_free_files;
  unsigned long max_files;
};
extern files_stat_struct files_stat;

void __init files_cache_init();
void __init files_max_init();
// Both give -ENFILE at the limit (privileged callers excepted) or -ENOMEM.
[[nodiscard]] file *file_alloc_empty();
[[nodiscard]] file *alloc_file(const path *p, fmode_t mode, const file_operations *fop);
void fput(file *f);
void fput_flush_delayed();
void file_put_unopened(file *f);
unsigned long get_max_files();
long files_nr_open();  // the open-file counter, for tests and "file-nr"
struct sysctl_table;
int file_nr_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

static inline file *get_file(file *f) {
  __atomic_fetch_add(&f->f_count, 1, __ATOMIC_RELAXED);
  return f;
}
static inline int file_count(const file *f) { return __atomic_load_n(&f->f_count, __ATOMIC_RELAXED); }
static inline inode *file_inode(const file *f) { return f->f_inode; }

// ---------------------------------------------------------------------------
// Descriptor tables.

#define NR_OPEN_DEFAULT 32
#define BITS_PER_WORD 32

struct fd_array {
  unsigned int max_fds;  // a multiple of 32
  file **fd;
  unsigned long *close_on_exec;
  unsigned long *open_fds;
  unsigned long *full_fds_bits;
  deferred_callback rcu;
};

struct files_table {
  int count;  // atomic
  bool resize_in_progress;
  waitqueue_head resize_wait;
  fd_array *fdt;  // replaced under file_lock, read without it
  fd_array fdtab;
  // Guards the bitmaps, the hint and slot writes; dropped around
  // allocation, every filp_close and resize waits.
  [[no_unique_address]] spinlock_t file_lock;
  unsigned int next_fd;
  unsigned long close_on_exec_init[1];
  unsigned long open_fds_init[1];
  unsigned long full_fds_bits_init[1];
  file *fd_array_init[NR_OPEN_DEFAULT];
};

extern files_table init_files;
extern unsigned int sysctl_nr_open;
#define NR_OPEN_MAX 0x3FFFFFE0u

// The one-word result of the light lookups: the file pointer and two flags.
typedef unsigned long fd_handle;
#define FDPUT_FPUT 0x1ul
#define FDPUT_POS_UNLOCK 0x2ul
static inline file *fd_handle_file(fd_handle h) { return (file *)(h & ~3ul); }
// A handle without flags (a light lookup's borrowed reference) needs nothing.
void fd_handle_put_flagged(fd_handle h);
static inline void fd_handle_put(fd_handle h) {
  if (h & (FDPUT_FPUT | FDPUT_POS_UNLOCK)) fd_handle_put_flagged(h);
}

void __init files_table_cache_init();
[[nodiscard]] files_table *files_table_dup(files_table *old, int *errorp);
files_table *task_files_get(task_struct *task);
void files_table_put(files_table *files);
void task_files_exit(task_struct *task);
void task_files_replace(files_table *files);
void files_close_on_exec(files_table *files);

[[nodiscard]] int get_unused_fd_flags(unsigned flags);
[[nodiscard]] int fd_dup_from(unsigned int from, file *f, unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *f);
[[nodiscard]] int fd_replace(unsigned fd, file *f, unsigned flags);
[[nodiscard]] int fd_close_in(files_table *files, unsigned fd);
void fd_set_close_on_exec(unsigned int fd, int on);
[[nodiscard]] bool fd_get_close_on_exec(unsigned int fd);
int iterate_fd(files_table *files, unsigned first, int (*cb)(const void *cookie, file *f, unsigned fd),
               const void *cookie);

[[nodiscard]] file *fget(unsigned int fd);
[[nodiscard]] file *fget_raw(unsigned int fd);
[[nodiscard]] fd_handle __fdget(unsigned int fd);
[[nodiscard]] fd_handle fd_lookup_raw(unsigned int fd);
[[nodiscard]] fd_handle fdget_pos(unsigned int fd);

extern "C" {
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}

// Closing a descriptor's file: the flush, then the reference drop.
int filp_close(file *f, files_table *id);
