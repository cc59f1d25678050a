// Relay channels. Writers never take a lock of their own or call the
// scheduler (a client may write from inside it): they only move the
// buffer's offsets, and readers are woken by a timer on the next tick.
// Readers are serialised by the buffer file's inode lock.
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mutex.h>
#include <veska/open.h>
#include <veska/pipe.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/relay.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <mips/pgtable.h>
#include <mips/uaccess.h>

namespace {

// Data passes from a kernel writer to user space through a ring of equal sub-buffers in one mapped
// block of pages. relay_switch_subbuf closes the current sub-buffer, records its unused tail as
// padding and counts it in subbufs_produced; read and splice retire data through bytes_consumed
// and subbufs_consumed. Both counters keep growing and are taken modulo n_subbufs to find a place
// in the ring. Lifetime goes by reference: the opener and the buffer each hold the channel, and
// the opener and each open file hold the buffer.
LIST_HEAD(relay_channels);
// Held across open, close, reset and flush, so these do not overlap each other. It does not stop a
// writer or a reader.
DEFINE_MUTEX(relay_channels_mutex);

constexpr u32 RELAY_VERSION = 7;
// Keeps the size of the padding array from wrapping: with a four-byte size_t, 0x40000000 entries
// would come to exactly 2^32 bytes, that is 0.
constexpr size_t RELAY_MAX_SUBBUFS = 0x40000000;
constexpr unsigned SPLICE_MAX_PAGES = 16;

// --- default callbacks ------------------------------------------------------

int subbuf_start_default(rchan_buf *buf, void *, void *, size_t) { return !relay_buf_full(buf); }
void buf_mapped_default(rchan_buf *, file *) {}
void buf_unmapped_default(rchan_buf *, file *) {}
// A null dentry makes relay_open_buf fail, so a channel with a base filename needs a client
// callback here.
dentry *create_buf_file_default(const char *, dentry *, u16, rchan_buf *, int *) { return nullptr; }
int remove_buf_file_default(dentry *) { return -EINVAL; }

constinit const rchan_callbacks default_callbacks = {subbuf_start_default, buf_mapped_default, buf_unmapped_default,
                                                     create_buf_file_default, remove_buf_file_default};

// The client's record with its empty slots filled; kept with the channel.
struct rchan_with_callbacks {
  // Must stay the first member: relay_destroy_channel passes the rchan address to kfree, and that
  // has to be the start of the whole allocation.
  rchan chan;
  rchan_callbacks cb;
};

// Copies the client's table, so filling the gaps does not write to the client's record and that
// record need not outlive the call. After this no slot is null and the callers skip the check.
void setup_callbacks(rchan_with_callbacks *c, const rchan_callbacks *cb) {
  if (!cb) {
    c->cb = default_callbacks;
    return;
  }
  c->cb = *cb;
  if (!c->cb.subbuf_start) c->cb.subbuf_start = subbuf_start_default;
  if (!c->cb.buf_mapped) c->cb.buf_mapped = buf_mapped_default;
  if (!c->cb.buf_unmapped) c->cb.buf_unmapped = buf_unmapped_default;
  if (!c->cb.create_buf_file) c->cb.create_buf_file = create_buf_file_default;
  if (!c->cb.remove_buf_file) c->cb.remove_buf_file = remove_buf_file_default;
}

// --- buffers ----------------------------------------------------------------

void relay_destroy_channel(kref *k) { kfree(container_of(k, rchan, kref_)); }

// The size test has to match the one in relay_alloc_buf, or memory would go back to the wrong
// allocator.
void free_page_array(page **array, unsigned int n) {
  if (n * sizeof(page *) <= PAGE_SIZE) kfree(array);
  else vfree(array);
}

// Builds the buffer from single pages and maps them side by side, so no large physically
// contiguous block is needed. The size must already be a multiple of the page size, as relay_open
// makes it.
void *relay_alloc_buf(rchan_buf *buf, size_t *size) {
  unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
  size_t array_size = n_pages * sizeof(page *);
  buf->page_array = (page **)(array_size <= PAGE_SIZE ? kzalloc(array_size, GFP_KERNEL) : vzalloc(array_size));
  if (!buf->page_array) return nullptr;
  unsigned int i;
  for (i = 0; i < n_pages; i++) {
    buf->page_array[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    if (!buf->page_array[i]) goto depopulate;
    // The page leads back to its buffer: relay_pipe_buf_release has nothing but the page to find
    // it by.
    set_page_private(buf->page_array[i], (unsigned long)buf);
  }
  {
    void *mem = vmap(buf->page_array, n_pages, 0, mips_kernel_prot());
    if (!mem) goto depopulate;
    memset(mem, 0, *size);
    buf->page_count = n_pages;
    return mem;
  }
depopulate:
  // Here i is the number of pages obtained: the failing index after a failed alloc_page, or
  // n_pages when vmap failed.
  for (unsigned int j = 0; j < i; j++) __free_page(buf->page_array[j]);
  free_page_array(buf->page_array, n_pages);
  buf->page_array = nullptr;
  return nullptr;
}

rchan_buf *relay_create_buf(rchan *chan) {
  if (chan->n_subbufs >= RELAY_MAX_SUBBUFS) return nullptr;
  auto *buf = (rchan_buf *)kzalloc(sizeof(rchan_buf), GFP_KERNEL);
  if (!buf) return nullptr;
  buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
  if (!buf->padding) goto free_buf;
  buf->start = relay_alloc_buf(buf, &chan->alloc_size);
  if (!buf->start) goto free_buf;
  buf->chan = chan;
  // The buffer pins its channel, because a file still open after relay_close goes on using
  // buf->chan. relay_destroy_buf gives this reference back.
  kref_get(&chan->kref_);
  return buf;
free_buf:
  // Reached with padding possibly null, which kfree accepts.
  kfree(buf->padding);
  kfree(buf);
  return nullptr;
}

// Runs on the last buffer reference, or directly when opening fails halfway. The channel reference
// goes last, since dropping it may free the channel that the lines before still write to.
void relay_destroy_buf(rchan_buf *buf) {
  rchan *chan = buf->chan;
  if (buf->start) {
    vunmap(buf->start);
    for (unsigned int i = 0; i < buf->page_count; i++) __free_page(buf->page_array[i]);
    free_page_array(buf->page_array, buf->page_count);
  }
  chan->buf[buf->cpu] = nullptr;
  kfree(buf->padding);
  kfree(buf);
  kref_put(&chan->kref_, relay_destroy_channel);
}

void relay_remove_buf(kref *k) { relay_destroy_buf(container_of(k, rchan_buf, kref_)); }

bool relay_buf_empty(rchan_buf *buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

// Timer callback, run on the tick after relay_switch_subbuf armed it, so the wake-up happens
// outside the writer's own context.
void wakeup_readers(unsigned long data) {
  auto *buf = (rchan_buf *)data;
  wake_up_interruptible(&buf->read_wait);
}

// With init set it also prepares the wait queue, reference count and timer, which may happen just
// once per buffer. On a reset these are live, so a pending timer is stopped instead.
void reset_buf(rchan_buf *buf, bool init) {
  if (init) {
    init_waitqueue_head(&buf->read_wait);
    kref_init(&buf->kref_);
    setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
  } else {
    del_timer_sync(&buf->timer);
  }
  buf->subbufs_produced = 0;
  buf->subbufs_consumed = 0;
  buf->bytes_consumed = 0;
  buf->finalized = 0;
  buf->data = buf->start;
  buf->offset = 0;
  for (size_t i = 0; i < buf->chan->n_subbufs; i++) buf->padding[i] = 0;
  // The client hears of the first sub-buffer with a null previous one, and may reserve header
  // space in it. The answer is ignored, as there is nothing yet to overwrite.
  buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

// The timer is stopped before the reference is dropped, because its callback would otherwise touch
// a buffer that may be gone. Files still open keep the buffer alive, and poll answers POLLERR from
// here on.
void relay_close_buf(rchan_buf *buf) {
  buf->finalized = 1;
  del_timer_sync(&buf->timer);
  buf->chan->cb->remove_buf_file(buf->dentry_);
  kref_put(&buf->kref_, relay_remove_buf);
}

rchan_buf *relay_open_buf(rchan *chan, unsigned int cpu) {
  rchan_buf *buf = relay_create_buf(chan);
  if (!buf) return nullptr;
  if (chan->has_base_filename) {
    char name[260];
    // The CPU number is appended to the base name: "trace" becomes "trace0".
    snprintf(name, sizeof name, "%s%u", chan->base_filename, cpu);
    dentry *d = chan->cb->create_buf_file(name, chan->parent, 0400, buf, &chan->is_global);
    if (!d) {
      // The reference count is not set up until reset_buf below, so the buffer is destroyed
      // directly and not through kref_put.
      relay_destroy_buf(buf);
      return nullptr;
    }
    buf->dentry_ = d;
    if (d_inode(d)) i_size_write(d_inode(d), (loff_t)buf->early_bytes);
  }
  buf->cpu = cpu;
  reset_buf(buf, true);
  return buf;
}

}  // namespace

bool relay_buf_full(rchan_buf *buf) {
  // The unsigned difference stays right even after the counters wrap. With 4 sub-buffers, 5
  // produced and 1 consumed give 4 ready, which is full.
  size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
  return ready >= buf->chan->n_subbufs;
}

rchan *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size, size_t n_subbufs,
                  const rchan_callbacks *cb, void *private_data) {
  if (!subbuf_size || !n_subbufs) return nullptr;
  // Tests the product by division so that it cannot wrap: for 0x10000 by 0x10000 the limit is
  // 0xffff, and the request is refused.
  if (subbuf_size > 0xffffffffu / n_subbufs) return nullptr;
  // The page rounding of the total must not wrap either, or the buffer
  // would be smaller than its sub-buffers.
  size_t total = subbuf_size * n_subbufs;
  if (total > 0xffffffffu - (PAGE_SIZE - 1)) return nullptr;
  auto *c = (rchan_with_callbacks *)kzalloc(sizeof(rchan_with_callbacks), GFP_KERNEL);
  if (!c) return nullptr;
  rchan *chan = &c->chan;
  chan->version = RELAY_VERSION;
  chan->n_subbufs = n_subbufs;
  chan->subbuf_size = subbuf_size;
  // Rounds up to whole pages: with 4096-byte pages, a total of 5000 becomes 8192.
  chan->alloc_size = (total + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  chan->parent = parent;
  chan->private_data = private_data;
  if (base_filename) {
    chan->has_base_filename = 1;
    strscpy(chan->base_filename, base_filename, sizeof chan->base_filename);
  }
  // Must come before relay_open_buf, which already calls create_buf_file and subbuf_start.
  setup_callbacks(c, cb);
  chan->cb = &c->cb;
  kref_init(&chan->kref_);
  mutex_lock(&relay_channels_mutex);
  chan->buf[0] = relay_open_buf(chan, 0);
  if (!chan->buf[0]) {
    mutex_unlock(&relay_channels_mutex);
    // The failed buffer has returned any reference it took, so this one is the last and frees the
    // channel.
    kref_put(&chan->kref_, relay_destroy_channel);
    return nullptr;
  }
  list_add(&chan->list, &relay_channels);
  mutex_unlock(&relay_channels_mutex);
  return chan;
}

// Makes room for an item of `length` bytes by moving to the next sub-buffer. Returns the length if
// it fits there, or 0 if the item must be dropped. A length of 0 just closes the current
// sub-buffer.
size_t relay_switch_subbuf(rchan_buf *buf, size_t length) {
  rchan *chan = buf->chan;
  if (length > chan->subbuf_size) goto toobig;
  // An offset of subbuf_size + 1 marks a writer that was refused a new sub-buffer. The old one was
  // counted then, so a retry must not count it again.
  if (buf->offset != chan->subbuf_size + 1) {
    // With 4096-byte sub-buffers and an offset of 4000, the padding is 96 and the file grows by
    // 4000.
    buf->prev_padding = chan->subbuf_size - buf->offset;
    size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
    buf->padding[old_subbuf] = buf->prev_padding;
    buf->subbufs_produced++;
    if (buf->dentry_ && d_inode(buf->dentry_)) {
      inode *ino = d_inode(buf->dentry_);
      i_size_write(ino, ino->i_size + (loff_t)(chan->subbuf_size - buf->padding[old_subbuf]));
    } else {
      buf->early_bytes += chan->subbuf_size - buf->padding[old_subbuf];
    }
    // The timer is armed just when somebody is waiting, which spares the writer the work
    // otherwise.
    if (waitqueue_active(&buf->read_wait)) mod_timer(&buf->timer, jiffies + 1);
  }
  {
    void *old = buf->data;
    size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
    // After 5 produced sub-buffers in a ring of 4, the next one starts at index 1.
    void *fresh = (char *)buf->start + new_subbuf * chan->subbuf_size;
    buf->offset = 0;
    if (!chan->cb->subbuf_start(buf, fresh, old, buf->prev_padding)) {
      // Leaves the refused mark. buf->data still points at the old sub-buffer, so later calls come
      // back here until the client accepts.
      buf->offset = chan->subbuf_size + 1;
      return 0;
    }
    buf->data = fresh;
    buf->padding[new_subbuf] = 0;
  }
  // Checked again because subbuf_start may have moved the offset to reserve a header, leaving less
  // room than a whole sub-buffer.
  if (length + buf->offset > chan->subbuf_size) goto toobig;
  return length;
toobig:
  // Kept for the warning that relay_close prints.
  chan->last_toobig = length;
  return 0;
}

void relay_subbufs_consumed(rchan *chan, unsigned int cpu, size_t consumed) {
  if (!chan || cpu != 0 || !chan->buf[0] || consumed > chan->n_subbufs) return;
  rchan_buf *buf = chan->buf[0];
  // The reader cannot pass the writer: with 5 produced and 3 consumed, a claim of 4 stops at 5.
  // Claims larger than the whole ring were ignored above.
  if (consumed > buf->subbufs_produced - buf->subbufs_consumed) buf->subbufs_consumed = buf->subbufs_produced;
  else buf->subbufs_consumed += consumed;
}

void relay_reset(rchan *chan) {
  if (!chan) return;
  mutex_guard g(&relay_channels_mutex);
  if (chan->buf[0]) reset_buf(chan->buf[0], false);
}

void relay_flush(rchan *chan) {
  if (!chan) return;
  mutex_guard g(&relay_channels_mutex);
  // Closes a partly filled sub-buffer so that poll and splice, which look at whole ones, can see
  // its data.
  if (chan->buf[0]) relay_switch_subbuf(chan->buf[0], 0);
}

void relay_close(rchan *chan) {
  if (!chan) return;
  mutex_lock(&relay_channels_mutex);
  // The opener's own channel reference is still held, so chan stays valid below even if this frees
  // the buffer.
  if (chan->buf[0]) relay_close_buf(chan->buf[0]);
  if (chan->last_toobig)
    printk(KERN_WARNING "relay: one or more items not logged [item size (%ld) > sub-buffer size (%ld)]\n",
           (long)chan->last_toobig, (long)chan->subbuf_size);
  list_del(&chan->list);
  kref_put(&chan->kref_, relay_destroy_channel);
  mutex_unlock(&relay_channels_mutex);
}

// --- the buffer file ------------------------------------------------------

namespace {

int relay_file_open(inode *ino, file *filp) {
  auto *buf = (rchan_buf *)ino->i_private;
  WARN_ON_ONCE(buf->kref_.refcount == 0);
  // Keeps the buffer until relay_file_release, even if the channel is closed meanwhile.
  kref_get(&buf->kref_);
  filp->private_data = buf;
  return nonseekable_open(ino, filp);
}

int relay_file_release(inode *, file *filp) {
  auto *buf = (rchan_buf *)filp->private_data;
  kref_put(&buf->kref_, relay_remove_buf);
  return 0;
}

unsigned int relay_file_poll(file *filp, poll_table *wait) {
  auto *buf = (rchan_buf *)filp->private_data;
  if (buf->finalized) return POLLERR;
  unsigned int mask = 0;
  poll_wait(filp, &buf->read_wait, wait);
  // Counts finished sub-buffers alone. Data in one still being written does not make the file
  // readable to poll, although read would return it.
  if (!relay_buf_empty(buf)) mask |= POLLIN | POLLRDNORM;
  return mask;
}

// Read side: consuming bytes of the sub-buffer at read_pos (0: the
// consumed position).
void relay_file_read_consume(rchan_buf *buf, size_t read_pos, size_t bytes_consumed) {
  size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
  // The reader has caught up with the writer inside the current sub-buffer, so there is nothing to
  // retire.
  if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed) return;
  if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
    relay_subbufs_consumed(buf->chan, buf->cpu, 1);
    buf->bytes_consumed = 0;
  }
  buf->bytes_consumed += bytes_consumed;
  size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
  // Data plus padding fill the sub-buffer, so it is done: 4000 bytes read and 96 of padding make
  // 4096.
  if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
    // The writer has filled this sub-buffer but not switched away, so it is not in
    // subbufs_produced yet. Retiring it must wait for a later call.
    if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size) return;
    relay_subbufs_consumed(buf->chan, buf->cpu, 1);
    buf->bytes_consumed = 0;
  }
}

bool relay_file_read_avail(rchan_buf *buf, size_t read_pos) {
  size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
  // Consuming 0 bytes retires a sub-buffer whose end was reached earlier but could not be counted
  // then.
  relay_file_read_consume(buf, read_pos, 0);
  size_t produced = buf->subbufs_produced, consumed = buf->subbufs_consumed;
  // The writer stands refused, so its offset is a mark and no position; the counters alone decide.
  if (buf->offset > subbuf_size) return produced != consumed;
  if (produced - consumed >= n_subbufs) {
    // The writer lapped the reader: resume at the oldest intact sub-buffer.
    consumed = produced - n_subbufs + 1;
    // With 4 sub-buffers, 9 produced and 5 consumed, the writer is back in slot 1, where number 5
    // lay. Reading goes on at number 6.
    buf->subbufs_consumed = consumed;
    buf->bytes_consumed = 0;
  }
  produced = (produced % n_subbufs) * subbuf_size + buf->offset;
  consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
  // Unrolls the ring when the reader's slot lies behind the writer's. With 4 sub-buffers of 4096,
  // a writer at 4196 and a reader at 12288, the writer counts as 20580.
  if (consumed > produced) produced += n_subbufs * subbuf_size;
  // Equal positions usually mean empty, but also occur when the ring is full. With 8 produced, 5
  // consumed and the current one filled to 4096, both sides come to 4096 while data waits.
  if (consumed == produced)
    return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
  return true;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, rchan_buf *buf) {
  size_t subbuf_size = buf->chan->subbuf_size;
  // Taken from buf->data and not from subbufs_produced, since a refused writer has counted the
  // sub-buffer but still points at it.
  size_t write_subbuf = (size_t)((char *)buf->data - (char *)buf->start) / subbuf_size;
  // Cuts the refused mark, subbuf_size + 1, back to a real offset.
  size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
  size_t read_subbuf = read_pos / subbuf_size, read_offset = read_pos % subbuf_size;
  size_t padding = buf->padding[read_subbuf];
  // In the writer's own sub-buffer just the bytes written so far count; elsewhere everything up to
  // the padding does.
  if (read_subbuf == write_subbuf) return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
  return subbuf_size - padding - read_offset;
}

size_t relay_file_read_start_pos(size_t read_pos, rchan_buf *buf) {
  size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
  size_t consumed = buf->subbufs_consumed % n_subbufs;
  if (!read_pos) read_pos = consumed * subbuf_size + buf->bytes_consumed;
  size_t read_subbuf = read_pos / subbuf_size, padding = buf->padding[read_subbuf];
  // A position inside the padding moves on to the next sub-buffer: 4000 in slot 0 with 96 bytes of
  // padding becomes 4096. After the last slot it wraps to 0.
  if (read_pos % subbuf_size >= subbuf_size - padding) {
    read_subbuf = (read_subbuf + 1) % n_subbufs;
    read_pos = read_subbuf * subbuf_size;
  }
  return read_pos;
}

size_t relay_file_read_end_pos(rchan_buf *buf, size_t read_pos, size_t count) {
  size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
  size_t read_subbuf = read_pos / subbuf_size, padding = buf->padding[read_subbuf];
  // When the read ends where the padding begins, the position skips the padding. 4000 bytes from 0
  // with 96 of padding give 4096.
  size_t end_pos = read_pos % subbuf_size + count + padding == subbuf_size ? (read_subbuf + 1) * subbuf_size
                                                                          : read_pos + count;
  // The end of the ring becomes 0, which the next read takes as "start at the consumed position".
  if (end_pos >= subbuf_size * n_subbufs) end_pos = 0;
  return end_pos;
}

ssize_t relay_file_read(file *filp, char *ubuf, size_t count, loff_t *ppos) {
  auto *buf = (rchan_buf *)filp->private_data;
  if (!count) return 0;
  inode *ino = filp->f_inode;
  // Readers change the consumed counters without further locking, so two reads on the same file
  // must not overlap.
  mutex_guard g(&ino->i_mutex);
  size_t copied = 0;
  do {
    if (!relay_file_read_avail(buf, (size_t)*ppos)) break;
    size_t read_start = relay_file_read_start_pos((size_t)*ppos, buf);
    size_t avail = relay_file_read_subbuf_avail(read_start, buf);
    if (!avail) break;
    if (avail > count) avail = count;
    // A failed copy leaves before the consume call, so those bytes stay in the buffer.
    if (copy_to_user((u32)(uintptr_t)ubuf, (char *)buf->start + read_start, (u32)avail)) break;
    copied += avail;
    ubuf += avail;
    count -= avail;
    relay_file_read_consume(buf, read_start, avail);
    *ppos = (loff_t)relay_file_read_end_pos(buf, read_start, avail);
  } while (count);
  return (ssize_t)copied;
}

// --- mapping ----------------------------------------------------------------

int relay_buf_fault(vm_area_struct *vma, vm_fault_request *req) {
  auto *buf = (rchan_buf *)vma->vm_private_data;
  if (!buf) return VM_FAULT_OOM;
  if (req->pgoff >= buf->page_count) return VM_FAULT_SIGBUS;
  page *p = vmalloc_to_page((char *)buf->start + (req->pgoff << PAGE_SHIFT));
  if (!p) return VM_FAULT_SIGBUS;
  // The mapping holds its own page reference, apart from the one the buffer has.
  get_page(p);
  req->result_page = p;
  return 0;
}

void relay_vma_close(vm_area_struct *vma) {
  auto *buf = (rchan_buf *)vma->vm_private_data;
  buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

constinit const vm_ops relay_file_mmap_ops = {.close = relay_vma_close, .fault = relay_buf_fault};

int relay_file_mmap(file *filp, vm_area_struct *vma) {
  auto *buf = (rchan_buf *)filp->private_data;
  if (!buf) return -EBADF;
  // The whole buffer is mapped or nothing, and VM_DONTEXPAND keeps mremap from growing the area
  // past the pages.
  if (vma->vm_end - vma->vm_start != buf->chan->alloc_size) return -EINVAL;
  vma->vm_ops = &relay_file_mmap_ops;
  vma->vm_flags |= VM_DONTEXPAND;
  vma->vm_private_data = buf;
  buf->chan->cb->buf_mapped(buf, filp);
  return 0;
}

// --- splice -----------------------------------------------------------------

// A spliced page that the pipe lets go consumes its bytes.
void relay_pipe_buf_release(pipe_info *, pipe_buf *pbuf) {
  auto *rbuf = (rchan_buf *)page_private(pbuf->pg);
  size_t bytes = pbuf->private_;
  size_t subbuf_size = rbuf->chan->subbuf_size;
  // For the last piece of a sub-buffer this count includes the padding, so the sum reaches
  // subbuf_size and the sub-buffer is retired.
  rbuf->bytes_consumed += bytes;
  if (rbuf->bytes_consumed >= subbuf_size) {
    relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
    rbuf->bytes_consumed %= subbuf_size;
  }
}

constinit const pipe_buf_operations relay_pipe_buf_ops = {
    0, generic_pipe_buf_confirm, relay_pipe_buf_release, generic_pipe_buf_steal, generic_pipe_buf_get};

// Nothing to undo for pages the pipe did not take: the actor takes no reference on them.
void relay_page_release(splice_desc *, unsigned int) {}

// Hands the pages of one sub-buffer (from the read position, padding
// skipped) to the pipe; the bytes handed, 0 or an error.
ssize_t subbuf_splice_actor(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags, int *nonpad_ret) {
  auto *rbuf = (rchan_buf *)in->private_data;
  unsigned int subbuf_size = (unsigned int)rbuf->chan->subbuf_size;
  size_t read_start = relay_file_read_start_pos((size_t)*ppos, rbuf);
  size_t read_subbuf = read_start / subbuf_size;
  size_t padding = rbuf->padding[read_subbuf];
  size_t pidx = read_start >> PAGE_SHIFT, poff = read_start & (PAGE_SIZE - 1);
  // nonpad_end is a position in the whole buffer: slot 1 of 4096 bytes with 96 of padding ends its
  // data at 4096 + 4000 = 8096.
  size_t total_len = 0, nonpad_end = read_subbuf * subbuf_size + (subbuf_size - padding);
  unsigned int pages_max = rbuf->page_count < SPLICE_MAX_PAGES ? rbuf->page_count : SPLICE_MAX_PAGES;
  page *pages[SPLICE_MAX_PAGES];
  splice_partial partial[SPLICE_MAX_PAGES];
  splice_desc spd = {pages, partial, 0, pages_max, flags, &relay_pipe_buf_ops, relay_page_release};
  // Unlike read, splice hands out finished sub-buffers only, so one still being filled gives 0
  // here.
  if (rbuf->subbufs_produced == rbuf->subbufs_consumed) return 0;
  size_t subbuf_pages = rbuf->chan->alloc_size >> PAGE_SHIFT;
  // Adjust the read length: at most one sub-buffer.
  if (len > subbuf_size - read_start % subbuf_size) len = subbuf_size - read_start % subbuf_size;
  // Counts the pages touched, including a partial first one: 5000 bytes from offset 100 with
  // 4096-byte pages need 2.
  unsigned int nr_pages = (unsigned int)(((len + poff + PAGE_SIZE - 1) >> PAGE_SHIFT));
  if (nr_pages > pages_max) nr_pages = pages_max;
  for (unsigned int i = 0; i < nr_pages && len; i++) {
    size_t this_len = PAGE_SIZE - poff < len ? PAGE_SIZE - poff : len;
    size_t this_end = read_start + total_len + this_len;
    spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
    spd.partial[spd.nr_pages].offset = (u32)poff;
    // This page reaches into the padding, so its length is cut to the data before it and the loop
    // ends.
    if (this_end > nonpad_end) {
      size_t nonpad = nonpad_end > read_start + total_len ? nonpad_end - (read_start + total_len) : 0;
      spd.partial[spd.nr_pages].len = (u32)nonpad;
      spd.partial[spd.nr_pages].private_ = nonpad + padding;  // the padding is consumed with it
      this_len = nonpad;
      if (!nonpad) break;
      spd.nr_pages++;
      total_len += this_len;
      *nonpad_ret += (int)nonpad;
      break;
    }
    spd.partial[spd.nr_pages].len = (u32)this_len;
    spd.partial[spd.nr_pages].private_ = this_len;
    spd.nr_pages++;
    len -= this_len;
    total_len += this_len;
    *nonpad_ret += (int)this_len;
    poff = 0;
    pidx = (pidx + 1) % subbuf_pages;
  }
  if (!spd.nr_pages) return 0;
  ssize_t ret = splice_to_pipe(pipe, &spd);
  // A short splice has not reached the padding, so the position moves by the bytes taken alone.
  if (ret < 0 || ret < (ssize_t)total_len) return ret;
  // The returned count steps over the padding, so that the caller's file position lands on the
  // next sub-buffer.
  if (read_start + ret == nonpad_end) ret += (ssize_t)padding;
  return ret;
}

ssize_t relay_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  ssize_t spliced = 0;
  int nonpad_ret = 0;
  // Ends after the first round that yields data, so one call covers at most one sub-buffer.
  while (len && !spliced) {
    ssize_t ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
    if (ret < 0) return ret;
    if (!ret) {
      if (flags & SPLICE_F_NONBLOCK) return -EAGAIN;
      break;
    }
    *ppos += ret;
    // ret may include padding and so exceed what was asked for; a plain subtraction would wrap.
    if ((size_t)ret > len) len = 0;
    else len -= (size_t)ret;
    spliced += nonpad_ret;
    nonpad_ret = 0;
  }
  return spliced;
}

}  // namespace

// Visible to clients, whose create_buf_file creates the file with this table. The inode's
// i_private must hold the buffer, because relay_file_open takes it from there.
constinit const file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
