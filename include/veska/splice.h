// Splice: moving data between files and pipes by handing page references
// through a pipe's slots instead of copying through user memory.
#pragma once
#include <veska/fs.h>
#include <veska/pipe.h>

#define SPLICE_F_MOVE 0x01u
#define SPLICE_F_NONBLOCK 0x02u
#define SPLICE_F_MORE 0x04u
#define SPLICE_F_GIFT 0x08u


struct splice_partial {
  u32 offset;
  u32 len;
  unsigned long private_;
};
static_assert(sizeof(splice_partial) == 12);

// The pages handed to splice_to_pipe.
struct splice_desc {
  page **pages;
  splice_partial *partial;
  int nr_pages;
  unsigned int nr_pages_max;
  unsigned int flags;
  const pipe_buf_operations *ops;
  // Called for every page that did not go into the pipe.
  void (*spd_release)(splice_desc *spd, unsigned int i);
};

// One drain of a pipe into a consumer.
struct splice_actor_desc {
  u32 total_len;  // bytes still wanted
  u32 len;        // offered to the actor for the current slot
  u32 flags;
  union {
    void *data;
    file *file_;
  } u;
  s64 pos;
  loff_t *opos;
  u32 num_spliced;
  bool need_wakeup;
};

// Consumes up to sd->len bytes of one slot: the bytes taken, 0 or an error.
typedef int (*splice_actor)(pipe_info *pipe, pipe_buf *buf, splice_actor_desc *sd);
// Drains the whole pipe.
typedef long (*splice_direct_actor)(pipe_info *pipe, splice_actor_desc *sd);

extern const pipe_buf_operations user_page_buf_ops;
extern const pipe_buf_operations pipe_default_buf_ops;

[[nodiscard]] ssize_t splice_to_pipe(pipe_info *pipe, splice_desc *spd);
[[nodiscard]] ssize_t __splice_from_pipe(pipe_info *pipe, splice_actor_desc *sd, splice_actor actor);
[[nodiscard]] ssize_t splice_direct_to_actor(file *in, splice_actor_desc *sd, splice_direct_actor actor);
[[nodiscard]] long do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags);
// The page-cache read side: the file's pages go into the pipe by reference.
[[nodiscard]] ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                               unsigned int flags);
extern const pipe_buf_operations page_cache_buf_ops;
[[nodiscard]] ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len,
                                               unsigned int flags);
[[nodiscard]] ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                             unsigned int flags);
[[nodiscard]] ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len,
                                              unsigned int flags);
[[nodiscard]] ssize_t kernel_write(file *f, const char *buf, size_t count, loff_t pos);
void page_cache_buf_release(pipe_info *pipe, pipe_buf *buf);

extern "C" {
long sys_splice(int fd_in, u32 off_in, int fd_out, u32 off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, u32 iov, unsigned long nr_segs, unsigned int flags);
}
