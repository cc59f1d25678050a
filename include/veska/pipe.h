// Pipes: a bounded byte channel in a ring of page slots, shared by the
// anonymous pipes of pipe/pipe2 and by FIFO inodes.
#pragma once
#include <veska/fs.h>
#include <veska/mutex.h>
#include <veska/wait.h>

struct page;
struct pipe_info;
struct pipe_buf;
struct uid_record;
struct fasync_struct;

struct pipe_buf_operations {
  int can_merge;
  int (*confirm)(pipe_info *pipe, pipe_buf *buf);
  void (*release)(pipe_info *pipe, pipe_buf *buf);
  int (*steal)(pipe_info *pipe, pipe_buf *buf);
  void (*get)(pipe_info *pipe, pipe_buf *buf);
};
static_assert(sizeof(pipe_buf_operations) == 5 * 4);

#define PIPE_BUF_FLAG_LRU 0x01u
#define PIPE_BUF_FLAG_GIFT 0x04u
#define PIPE_BUF_FLAG_PACKET 0x08u

struct pipe_buf {
  page *pg;
  u32 offset;
  u32 len;
  const pipe_buf_operations *ops;
  u32 flags;
  unsigned long private_;
};
static_assert(sizeof(pipe_buf) == 6 * 4);

struct pipe_info {
  mutex mutex_;
  waitqueue_head wait;
  u32 nrbufs, curbuf, buffers;
  u32 readers, writers, files;
  u32 waiting_writers;
  u32 r_counter, w_counter;
  page *tmp_page;
  fasync_struct *fasync_readers;
  fasync_struct *fasync_writers;
  pipe_buf *bufs;
  uid_record *user;
};

#define PIPE_DEF_BUFFERS 16
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define PIPEFS_MAGIC 0x50495045

extern const file_operations pipe_file_ops;
extern const pipe_buf_operations nosteal_pipe_buf_ops;
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
struct sysctl_table;
int pipe_max_size_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

[[nodiscard]] pipe_info *pipe_info_alloc();
void pipe_info_free(pipe_info *pipe);
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_lock_subclass(pipe_info *pipe, int subclass);
void pipe_lock_pair(pipe_info *a, pipe_info *b);
void pipe_sleep(pipe_info *pipe);
pipe_info *pipe_info_of_file(file *f);
[[nodiscard]] int pipe_files_create(file **files, int flags);
[[nodiscard]] int pipe_fds_reserve(int *fds, file **files, int flags);
[[nodiscard]] int pipe_create_fd_pair(int *fds, int flags);
long pipe_size_fcntl(file *f, unsigned int cmd, unsigned long arg);

int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf);
void generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_buf *buf);
int generic_pipe_buf_steal(pipe_info *pipe, pipe_buf *buf);

extern "C" {
long sys_pipe();
long sys_pipe2(u32 fds, int flags);
}
