// Terminal input queues. A producer (usually an interrupt handler) fills
// the tail chunk and publishes it by writing its commit before linking the
// next chunk; the consumer, a work item under the queue mutex, reads the
// next link before trusting commit, so it never reads past what was
// published.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tty.h>

namespace {

// The data area holds size characters followed by size flag bytes, so a character and its flag
// share one offset. A TTY_FLIP_NO_FLAGS chunk has no flag bytes and uses both halves for
// characters.
inline u8 *char_buf(tty_flip_chunk *b, int ofs) { return b->data() + ofs; }
inline u8 *flag_buf(tty_flip_chunk *b, int ofs) { return b->data() + b->size + ofs; }

void chunk_reset(tty_flip_chunk *b, int size) {
  b->used = 0;
  b->size = size;
  b->commit = 0;
  b->read = 0;
  b->next = nullptr;
  b->flags = 0;
}

// Chunks of up to 256 bytes are recycled; with interrupts masked the free
// list has one user at a time on this processor.
tty_flip_chunk *chunk_alloc(tty_port *port, int size) {
  tty_flip_queue *buf = &port->buf;
  // The mask rounds up to a multiple of TTY_FLIP_MIN_SIZE: with 256, a request for 300 becomes
  // 512. The free list serves only requests that round to the minimum itself.
  size = (size + TTY_FLIP_MIN_SIZE - 1) & ~(TTY_FLIP_MIN_SIZE - 1);
  tty_flip_chunk *p = nullptr;
  if (size == TTY_FLIP_MIN_SIZE) {
    irq_save_guard g;
    p = buf->free;
    if (p) buf->free = p->next;
  }
  if (!p) {
    // The limit is tested before the new size is added, so mem_used may end above mem_limit. A
    // recycled chunk skips this test.
    if (__atomic_load_n(&buf->mem_used, __ATOMIC_RELAXED) > buf->mem_limit) return nullptr;
    p = static_cast<tty_flip_chunk *>(kmalloc(sizeof(tty_flip_chunk) + 2 * (size_t)size, GFP_ATOMIC));
    if (!p) return nullptr;
  }
  chunk_reset(p, size);
  __atomic_fetch_add(&buf->mem_used, size, __ATOMIC_RELAXED);
  return p;
}

// The size decides the chunk's fate: larger ones go back to the allocator, minimum ones to the
// free list, and the sentinel, with size 0, to neither because it is embedded in the queue.
void chunk_free(tty_port *port, tty_flip_chunk *b) {
  tty_flip_queue *buf = &port->buf;
  WARN_ON(__atomic_sub_fetch(&buf->mem_used, b->size, __ATOMIC_RELAXED) < 0);
  if (b->size > TTY_FLIP_MIN_SIZE) {
    kfree(b);
  } else if (b->size > 0) {
    irq_save_guard g;
    b->next = buf->free;
    buf->free = b;
  }
}

// Returns how many bytes the tail can now take, which is less than size only when a new chunk was
// needed and could not be had. Moving to a new chunk gives up whatever room the old tail had left.
int request_room(tty_port *port, size_t size, int flags) {
  tty_flip_queue *buf = &port->buf;
  tty_flip_chunk *b = buf->tail;
  int left = (b->flags & TTY_FLIP_NO_FLAGS ? 2 * b->size : b->size) - b->used;
  // A chunk without flag bytes cannot take flagged data, since its characters may already fill the
  // second half. It must be replaced even if it has room, and a failed allocation then yields 0.
  bool change = (b->flags & TTY_FLIP_NO_FLAGS) && !(flags & TTY_FLIP_NO_FLAGS);
  if (!change && left >= (int)size) return (int)size;
  tty_flip_chunk *n = chunk_alloc(port, (int)size);
  if (!n) return change ? 0 : left;
  n->flags = flags;
  buf->tail = n;
  // Publish what the old tail holds before the consumer can move on.
  __atomic_store_n(&b->commit, b->used, __ATOMIC_RELEASE);
  __atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
  return (int)size;
}

// Hands what the queue holds to the discipline, in order, as far as it
// takes it.
void flush_to_ldisc(work_item *work) {
  tty_port *port = container_of(work, tty_port, buf.work);
  tty_flip_queue *buf = &port->buf;
  tty *t = port->itty;
  // Without a terminal or a discipline the bytes stay queued until a later run of the work.
  if (!t) return;
  ldisc_instance *ld = tty_ldisc_ref(t);
  if (!ld) return;
  mutex_lock(&buf->lock);
  // Checked before every delivery, so a caller waiting for the mutex in tty_buffer_lock_exclusive
  // or tty_flip_discard gets it after at most one more hand-over.
  while (!__atomic_load_n(&buf->priority, __ATOMIC_RELAXED)) {
    tty_flip_chunk *head = buf->head;
    // The link first: a chunk's commit is final once it has a next.
    tty_flip_chunk *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
    int count = __atomic_load_n(&head->commit, __ATOMIC_ACQUIRE) - head->read;
    if (!count) {
      if (!next) break;
      // A next link means the producer has left this chunk, so once it is read to the end it can
      // be freed.
      buf->head = next;
      chunk_free(port, head);
      continue;
    }
    const u8 *p = char_buf(head, head->read);
    const u8 *f = head->flags & TTY_FLIP_NO_FLAGS ? nullptr : flag_buf(head, head->read);
    int taken;
    if (ld->ops->receive_counted) {
      taken = ld->ops->receive_counted(t, p, f, count);
    } else {
      taken = count < t->receive_room ? count : t->receive_room;
      if (taken && ld->ops->receive) ld->ops->receive(t, p, f, taken);
    }
    // The discipline is full. The loop does not requeue itself; tty_flip_restart or a later push
    // resumes from head->read.
    if (!taken) break;
    head->read += taken;
  }
  mutex_unlock(&buf->lock);
  tty_ldisc_deref(ld);
}

}  // namespace

int tty_buffer_request_room(tty_port *port, size_t size) { return request_room(port, size, 0); }

int tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size) {
  size_t copied = 0;
  while (copied < size) {
    size_t goal = size - copied > (size_t)TTY_FLIP_MAX_STEP ? TTY_FLIP_MAX_STEP : size - copied;
    // Ordinary characters ask for a chunk without flags, which holds twice as many. The tail may
    // still be a flagged one, so the flags are written below when it has them.
    int space = request_room(port, goal, flag == TTY_NORMAL ? TTY_FLIP_NO_FLAGS : 0);
    if (space <= 0) break;
    tty_flip_chunk *tb = port->buf.tail;
    memcpy(char_buf(tb, tb->used), chars + copied, (size_t)space);
    if (!(tb->flags & TTY_FLIP_NO_FLAGS)) memset(flag_buf(tb, tb->used), flag, (size_t)space);
    tb->used += space;
    copied += (size_t)space;
  }
  return (int)copied;
}

// Asking for room with flags 0 guarantees a tail with flag bytes, so they are copied
// unconditionally. A return below size means memory or the limit ran out, and the rest was not
// queued.
int tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size) {
  size_t copied = 0;
  while (copied < size) {
    size_t goal = size - copied > (size_t)TTY_FLIP_MAX_STEP ? TTY_FLIP_MAX_STEP : size - copied;
    int space = request_room(port, goal, 0);
    if (space <= 0) break;
    tty_flip_chunk *tb = port->buf.tail;
    memcpy(char_buf(tb, tb->used), chars + copied, (size_t)space);
    memcpy(flag_buf(tb, tb->used), flags + copied, (size_t)space);
    tb->used += space;
    copied += (size_t)space;
  }
  return (int)copied;
}

// Reserves space for the caller to fill directly. The bytes count as used at once, so they must be
// written before the next push or request for room can commit them. On a return of 0, chars is
// left unset.
int tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size) {
  int space = request_room(port, size, TTY_FLIP_NO_FLAGS);
  if (space > 0) {
    tty_flip_chunk *tb = port->buf.tail;
    *chars = char_buf(tb, tb->used);
    if (!(tb->flags & TTY_FLIP_NO_FLAGS)) memset(flag_buf(tb, tb->used), TTY_NORMAL, (size_t)space);
    tb->used += space;
  }
  return space;
}

void tty_schedule_flip(tty_port *port) {
  tty_flip_queue *buf = &port->buf;
  // The release store makes the characters and flags visible before the new commit, which the
  // consumer loads with acquire.
  __atomic_store_n(&buf->tail->commit, buf->tail->used, __ATOMIC_RELEASE);
  queue_work(system_unbound_wq, &buf->work);
}

void tty_flip_buffer_push(tty_port *port) { tty_schedule_flip(port); }

int tty_buffer_space_avail(tty_port *port) {
  int space = port->buf.mem_limit - __atomic_load_n(&port->buf.mem_used, __ATOMIC_RELAXED);
  return space < 0 ? 0 : space;
}

int tty_buffer_set_limit(tty_port *port, int limit) {
  if (limit < TTY_FLIP_MIN_SIZE) return -EINVAL;
  port->buf.mem_limit = limit;
  return 0;
}

void tty_buffer_lock_exclusive(tty_port *port) {
  // Raised before taking the mutex so that a running flush leaves its loop instead of draining the
  // whole queue first.
  __atomic_fetch_add(&port->buf.priority, 1, __ATOMIC_ACQ_REL);
  mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port) {
  tty_flip_queue *buf = &port->buf;
  bool restart = buf->head->commit != buf->head->read;
  // Priority drops before the work is queued; otherwise the new run could see it still raised and
  // stop without delivering.
  __atomic_fetch_sub(&buf->priority, 1, __ATOMIC_ACQ_REL);
  mutex_unlock(&buf->lock);
  if (restart) queue_work(system_unbound_wq, &buf->work);
}

void tty_flip_init(tty_port *port) {
  tty_flip_queue *buf = &port->buf;
  mutex_init(&buf->lock);
  // The zero-sized sentinel spares the producer a null check: it has no room, so the first bytes
  // force a real chunk to be linked behind it.
  chunk_reset(&buf->sentinel, 0);
  buf->head = buf->tail = &buf->sentinel;
  buf->free = nullptr;
  buf->mem_used = 0;
  buf->priority = 0;
  buf->mem_limit = 65536;
  INIT_WORK(&buf->work, flush_to_ldisc);
}

// Takes no lock, so neither the producer nor the work item may be using the queue. It is left
// empty and usable, with its limit unchanged.
void tty_flip_free_all(tty_port *port) {
  tty_flip_queue *buf = &port->buf;
  while (tty_flip_chunk *p = buf->head) {
    buf->head = p->next;
    if (p->size > 0) kfree(p);
  }
  while (tty_flip_chunk *p = buf->free) {
    buf->free = p->next;
    kfree(p);
  }
  chunk_reset(&buf->sentinel, 0);
  buf->head = buf->tail = &buf->sentinel;
  buf->mem_used = 0;
}

void tty_flip_discard(tty *t, ldisc_instance *ld) {
  tty_port *port = t->port;
  tty_flip_queue *buf = &port->buf;
  __atomic_fetch_add(&buf->priority, 1, __ATOMIC_ACQ_REL);
  mutex_lock(&buf->lock);
  // The tail stays: the producer may be filling it.
  while (tty_flip_chunk *next = __atomic_load_n(&buf->head->next, __ATOMIC_ACQUIRE)) {
    tty_flip_chunk *old = buf->head;
    buf->head = next;
    chunk_free(port, old);
  }
  // Drops only what was committed in the remaining chunk; bytes added but not yet pushed are
  // delivered later.
  buf->head->read = __atomic_load_n(&buf->head->commit, __ATOMIC_ACQUIRE);
  if (ld && ld->ops->flush_buffer) ld->ops->flush_buffer(t);
  __atomic_fetch_sub(&buf->priority, 1, __ATOMIC_ACQ_REL);
  mutex_unlock(&buf->lock);
}

void tty_flip_restart(tty_port *port) { queue_work(system_unbound_wq, &port->buf.work); }
void tty_flip_cancel(tty_port *port) { (void)cancel_work_sync(&port->buf.work); }
void tty_flip_wait_idle(tty_port *port) { (void)flush_work(&port->buf.work); }
