// The byte-stream calls and the seek library. Transfers are clamped to
// MAX_RW_COUNT bytes per call; writes to regular files run inside the
// super block's write-freeze guard.
#pragma once
#include <veska/fs.h>

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

#define EIOCBQUEUED 529

// The request record of the read-iter and write-iter operations.
#define IOCB_APPEND 0x2
#define IOCB_DIRECT 0x4
struct io_control_block {
  file *ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(io_control_block *iocb, long ret, long ret2);  // null: synchronous
  void *private_;
  int ki_flags;
};

// Field by field: the padding is never read, and a caller's own position
// replaces the zero without a second store.
static inline void init_io_control_block(io_control_block *kiocb, file *f) {
  unsigned int fl = f->f_flags;
  kiocb->ki_filp = f;
  kiocb->ki_pos = 0;
  kiocb->ki_complete = nullptr;
  kiocb->private_ = nullptr;
  kiocb->ki_flags = ((fl & O_APPEND) ? IOCB_APPEND : 0) | ((fl & O_DIRECT) ? IOCB_DIRECT : 0);
}

struct iov_iter;

[[nodiscard]] ssize_t rw_area_check(int read_write, file *f, const loff_t *ppos, size_t count);
ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos);
ssize_t __vfs_read(file *f, char *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(file *f, const char *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(file *f, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos);
ssize_t vfs_readv(file *f, u32 vec, unsigned long vlen, loff_t *pos);
ssize_t vfs_writev(file *f, u32 vec, unsigned long vlen, loff_t *pos);

loff_t vfs_llseek(file *f, loff_t offset, int whence);
loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size);
loff_t default_llseek(file *f, loff_t offset, int whence);
loff_t no_llseek(file *f, loff_t offset, int whence);
loff_t noop_llseek(file *f, loff_t offset, int whence);

extern "C" {
long sys_read(unsigned int fd, u32 buf, size_t count);
long sys_write(unsigned int fd, u32 buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, u32 offset_high, u32 offset_low, u32 result, unsigned int whence);
long sys_readv(unsigned long fd, u32 vec, unsigned long vlen);
long sys_writev(unsigned long fd, u32 vec, unsigned long vlen);
long sys_pread64(unsigned int fd, u32 buf, size_t count, u32 pad, u32 pos_hi, u32 pos_lo);
long sys_pwrite64(unsigned int fd, u32 buf, size_t count, u32 pad, u32 pos_hi, u32 pos_lo);
long sys_preadv(unsigned long fd, u32 vec, unsigned long vlen, u32 pos_l, u32 pos_h);
long sys_pwritev(unsigned long fd, u32 vec, unsigned long vlen, u32 pos_l, u32 pos_h);
long sys_sendfile(int out_fd, int in_fd, u32 offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, u32 offset, size_t count);
}
