// Sequential files: an iterator over kernel records read as text in pieces
// of any size, from any offset. The owner supplies four callbacks and prints
// each record with the output routines; the library keeps one buffer per
// open file, grows it while one record does not fit, and copies it out.
//
//   static int show(seq_file *m, void *v) { seq_printf(m, "%d\n", *(int *)v); return 0; }
//   static int open(inode *i, file *f) { return single_open(f, show, &value); }
//   static constinit const file_operations fops = {.seek = seq_lseek, .read = seq_read,
//                                                   .open = open, .release = single_release};
//
// Locking: `lock` is held by seq_read and seq_lseek for their whole run,
// callbacks included; the output routines take no lock.
#pragma once
#include <veska/mutex.h>
#include <stdarg.h>
#include <veska/types.h>

struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;

struct seq_file {
  char *buf;            // null until first needed; freed with kvfree
  size_t size;          // capacity: 0, 4096, then doubled
  size_t unread_off;    // first byte not yet delivered
  size_t count;         // bytes held; == size marks overflow
  size_t pad_target;    // for seq_pad
  loff_t index;         // record position (see seq_read)
  loff_t synced_pos;    // file position the buffer state matches
  u64 version;          // the iterator's; loaded from and stored to the file
  mutex lock;           // "&p->lock"
  const seq_operations *op;
  int poll_mark;
  void *private_;       // the owner's pointer
};

struct seq_operations {
  void *(*start)(seq_file *m, loff_t *pos);
  void (*stop)(seq_file *m, void *v);
  void *(*next)(seq_file *m, void *v, loff_t *pos);
  int (*show)(seq_file *m, void *v);
};

// The header record a start routine may return for position 0.
#define seq_header_token ((void *)1)

[[nodiscard]] int seq_open(file *f, const seq_operations *op);
int seq_release(inode *i, file *f);
void *__seq_open_private(file *f, const seq_operations *op, int psize);
[[nodiscard]] int seq_open_private(file *f, const seq_operations *op, int psize);
int seq_release_private(inode *i, file *f);
[[nodiscard]] int single_open(file *f, int (*show)(seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(file *f, int (*show)(seq_file *, void *), void *data,
                                   size_t size);
int single_release(inode *i, file *f);

ssize_t seq_read(file *f, char *ubuf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *f, loff_t offset, int whence);

void seq_putc(seq_file *m, char c);
void seq_puts(seq_file *m, const char *s);
int seq_write(seq_file *m, const void *data, size_t len);
__printf(2, 0) void seq_vprintf(seq_file *m, const char *fmt, va_list args);
__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_escape(seq_file *m, const char *s, const char *esc);
void seq_pad(seq_file *m, char c);
void seq_put_decimal_ull(seq_file *m, char delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, char delimiter, long long num);
int seq_path(seq_file *m, const path *p, const char *esc);
int seq_file_path(seq_file *m, file *f, const char *esc);
int seq_dentry(seq_file *m, dentry *d, const char *esc);
int seq_path_from_root(seq_file *m, const path *p, const path *root, const char *esc);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize,
                  int groupsize, const void *buf, size_t len, bool ascii);
char *mangle_path(char *s, const char *p, const char *esc);

size_t seq_reserve_tail(seq_file *m, char **bufp);
void seq_commit_tail(seq_file *m, int num);
void seq_set_pad_width(seq_file *m, size_t width);
static inline bool seq_overflowed(const seq_file *m) { return m->count == m->size; }
static inline void seq_mark_overflow(seq_file *m) { m->count = m->size; }
void *seq_buffer_alloc(size_t size);

struct list_head;
struct hlist_head;
struct hlist_node;
list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_percpu(hlist_head *heads, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *heads, int *cpu, loff_t *pos);
