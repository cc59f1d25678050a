// Relay channels: a stream of records from kernel code to user space
// through a buffer of equal-sized sub-buffers. Writers fill the current
// sub-buffer and switch to the next when a record does not fit; readers
// read, map or splice the buffer through a file the channel's client
// creates (usually in debugfs). One processor: one buffer per channel.
#pragma once
#include <veska/kref.h>
#include <veska/list.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/types.h>
#include <veska/wait.h>

struct dentry;
struct file;
struct page;
struct rchan;
struct rchan_buf;

struct rchan_callbacks {
  // Non-zero allows the switch to `subbuf`. Modes are the file mode bits.
  int (*subbuf_start)(rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
  void (*buf_mapped)(rchan_buf *buf, file *filp);
  void (*buf_unmapped)(rchan_buf *buf, file *filp);
  dentry *(*create_buf_file)(const char *filename, dentry *parent, u16 mode, rchan_buf *buf, int *is_global);
  int (*remove_buf_file)(dentry *d);
};

struct rchan_buf {
  void *start;  // the whole buffer, mapped contiguously
  void *data;   // the current sub-buffer
  size_t offset;  // in the current sub-buffer; subbuf_size + 1: the last switch was refused
  size_t subbufs_produced;
  size_t subbufs_consumed;
  rchan *chan;
  waitqueue_head read_wait;
  wheel_timer timer;  // wakes readers: writers may run inside the scheduler
  dentry *dentry_;
  kref kref_;
  page **page_array;
  unsigned int page_count;
  unsigned int finalized;
  size_t *padding;  // per sub-buffer: unused bytes at its end
  size_t prev_padding;
  size_t bytes_consumed;  // of the sub-buffer being read
  size_t early_bytes;     // written before the file existed
  unsigned int cpu;
};

struct rchan {
  u32 version;
  size_t subbuf_size;
  size_t n_subbufs;
  size_t alloc_size;
  const rchan_callbacks *cb;
  kref kref_;
  void *private_data;
  size_t last_toobig;
  rchan_buf *buf[1];
  int is_global;
  list_head list;
  dentry *parent;
  int has_base_filename;
  char base_filename[255];
};

rchan *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size, size_t n_subbufs,
                  const rchan_callbacks *cb, void *private_data);
void relay_close(rchan *chan);
void relay_flush(rchan *chan);
void relay_reset(rchan *chan);
void relay_subbufs_consumed(rchan *chan, unsigned int cpu, size_t consumed);
size_t relay_switch_subbuf(rchan_buf *buf, size_t length);
bool relay_buf_full(rchan_buf *buf);

// The buffer file's operations, for the create-file callback.
extern const struct file_operations relay_file_operations;

// Writes a record (the writer contract): switches when it does not fit and
// drops it when the switch is refused.
static inline void relay_write(rchan *chan, const void *data, size_t length) {
  rchan_buf *buf = chan->buf[0];
  if (!buf) return;
  if (buf->offset + length > chan->subbuf_size) {
    length = relay_switch_subbuf(buf, length);
    if (!length) return;
  }
  memcpy((char *)buf->data + buf->offset, data, length);
  buf->offset += length;
}
