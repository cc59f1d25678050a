// Ready-made operations for in-memory and pseudo file systems: directories
// kept wholly in the dentry cache (each positive name pinned by one extra
// dentry reference from creation to removal), super blocks filled from a
// table, internal mounts user space never sees, pinned internal mounts,
// buffers at a file position and anonymous inodes.
#pragma once
#include <veska/dcache.h>
#include <veska/fs.h>

struct simple_tree_entry {
  const char *name;  // null: skipped; "": end of the array
  const file_operations *ops;
  int mode;
};

extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const dentry_operations simple_dentry_operations;
extern const inode_operations simple_symlink_inode_operations;
extern const super_operations simple_default_super_operations;
extern const address_space_operations anon_inode_address_space_operations;

int always_delete_dentry(const dentry *d);
int simple_statfs(dentry *d, fs_stats *buf);
int simple_getattr(mnt *m, dentry *d, inode_stat *stat);
int simple_setattr(dentry *d, inode_attr_change *attr);
// Page-cache operations of memory-only files.
int simple_readpage(file *f, page *p);
int simple_write_begin(file *f, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep,
                       void **fsdata);
int simple_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p,
                     void *fsdata);
int dcache_readdir(file *f, dir_iter_ctx *ctx);
void inode_make_empty_dir(inode *ino);
bool inode_is_empty_dir(const inode *ino);
ssize_t generic_read_dir(file *f, char *ubuf, size_t size, loff_t *pos);
int simple_open(inode *ino, file *f);
int noop_fsync(file *f, loff_t start, loff_t end, int datasync);
// Writes a file's range and its inode back and waits; the generic form then
// flushes the cache of the file system's block device (-ENXIO when there is
// no device to flush).
[[nodiscard]] int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
[[nodiscard]] int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
int simple_nosetlease(file *f, long arg, file_lock **lease, void **priv);
const char *simple_follow_link(dentry *d, void **cookie);
void kfree_put_link(inode *ino, void *cookie);
void free_page_put_link(inode *ino, void *cookie);
int simple_empty(dentry *d);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
int simple_rmdir(inode *dir, dentry *d);
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry);
int dcache_dir_open(inode *ino, file *f);
int dcache_dir_close(inode *ino, file *f);
loff_t dcache_dir_lseek(file *f, loff_t offset, int whence);

[[nodiscard]] int simple_fill_super(super_block *s, unsigned long magic, const simple_tree_entry *files);
[[nodiscard]] dentry *mount_pseudo(file_system_type *type, const char *name, const super_operations *ops,
                                   const dentry_operations *dops, unsigned long magic);
[[nodiscard]] int simple_pin_fs(file_system_type *type, mnt **mount, int *count);
void simple_release_fs(mnt **mount, int *count);

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

[[nodiscard]] inode *alloc_anon_inode(super_block *s);

// File handles: words of 32 bits, length counted in words.
struct fid_handle {
  u32 ino;
  u32 gen;
  u32 parent_ino;
  u32 parent_gen;
};
dentry *generic_fh_to_dentry(super_block *sb, const u32 *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));
dentry *generic_fh_to_parent(super_block *sb, const u32 *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen));

// Copies at a file position between user memory and a kernel buffer.
ssize_t simple_read_from_buffer(char *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const char *from, size_t count);

// Write-then-read transaction files: one page per open file.
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(u32))
struct simple_transaction_page {
  u32 size;
  char data[1];
};
char *simple_transaction_get(file *f, const char *ubuf, size_t size);
void simple_transaction_set(file *f, size_t n);
ssize_t simple_transaction_read(file *f, char *ubuf, size_t size, loff_t *pos);
int simple_transaction_release(inode *ino, file *f);

// Single-value attribute files.
struct simple_attr {
  int (*get)(void *data, u64 *val);
  int (*set)(void *data, u64 val);
  char get_buf[24];
  char set_buf[24];
  void *data;
  const char *fmt;
  mutex mutex;
};
int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt);
int simple_attr_release(inode *ino, file *f);
ssize_t simple_attr_read(file *f, char *ubuf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(file *f, const char *ubuf, size_t len, loff_t *ppos);
