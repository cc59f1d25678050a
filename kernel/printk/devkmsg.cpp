// /dev/kmsg: each reader walks the records with a position of its own and
// gets one record, in the extended form, per read; a write injects one
// message, its level and facility taken from a "<N>" prefix.
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mutex.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/slab.h>
#include <veska/syslog.h>
#include <veska/uio.h>
#include <mips/uaccess.h>
#include "internal.h"

namespace {

constexpr size_t DEVKMSG_BUF = 8192;
constexpr size_t DEVKMSG_WRITE_MAX = 992;

// Allocated for files opened with read access, so a write-only file has none. The trailing buffer
// makes it over 8 KiB, which is why it comes from kmalloc and not the stack.
struct devkmsg_user {
  // Names the same record as pos, so the two move together, under the log lock.
  u64 seq;
  u32 pos;
  // Flags of the last record read, handed to the header formatter for the next one.
  u8 prev;
  mutex lock;  // one read at a time
  char buf[DEVKMSG_BUF];
};

}  // namespace

int kmsg_dev_open(inode *, file *f) {
  if ((f->f_flags & O_ACCMODE) == O_WRONLY) return 0;
  int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
  if (err) return err;
  auto *user = static_cast<devkmsg_user *>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL));
  if (!user) return -ENOMEM;
  mutex_init(&user->lock);
  user->prev = 0;
  {
    log_lock_guard g;
    user->seq = oldest_seq;
    user->pos = oldest_pos;
  }
  f->private_data = user;
  return 0;
}

ssize_t kmsg_dev_read(file *f, char *ubuf, size_t count, loff_t *) {
  auto *user = static_cast<devkmsg_user *>(f->private_data);
  if (!user) return -EBADF;
  int err = mutex_lock_interruptible(&user->lock);
  if (err) return err;
  ssize_t ret;
  size_t len;
  {
    // Masked by hand, not with log_lock_guard, because the loop must unmask to sleep and then mask
    // again.
    local_irq_disable();
    while (user->seq == next_seq) {
      if (f->f_flags & O_NONBLOCK) {
        local_irq_enable();
        ret = -EAGAIN;
        goto out;
      }
      local_irq_enable();
      // This test runs with interrupts on, so the loop checks again once they are masked.
      ret = wait_event_interruptible(log_wait, user->seq != next_seq);
      if (ret) goto out;
      local_irq_disable();
    }
    if (user->seq < oldest_seq) {
      // Records were overwritten: say so once, then go on from the oldest.
      user->seq = oldest_seq;
      user->pos = oldest_pos;
      local_irq_enable();
      ret = -EPIPE;
      goto out;
    }
    const log_record *rec = log_record_at(user->pos);
    // The record is formatted into the reader's own buffer while masked, since the ring may
    // overwrite it once interrupts are back on. The copy to user space can fault, so it waits
    // until after that.
    len = record_format_ext_header(user->buf, sizeof user->buf, rec, user->seq, user->prev);
    len += record_format_ext_body(user->buf + len, sizeof user->buf - len, log_record_dict(rec), rec->dict_len,
                                  log_record_text(rec), rec->text_len);
    user->prev = log_record_flags(rec);
    user->pos = log_next_pos(user->pos);
    user->seq++;
    local_irq_enable();
  }
  // The position has already moved on, so a record that fails here is not offered again by the
  // next read.
  if (len > count) {
    ret = -EINVAL;
  } else if (copy_to_user((u32)(uintptr_t)ubuf, user->buf, (u32)len)) {
    ret = -EFAULT;
  } else {
    ret = (ssize_t)len;
  }
out:
  mutex_unlock(&user->lock);
  return ret;
}

ssize_t kmsg_dev_write(io_control_block *, iov_iter *from) {
  size_t len = iov_iter_count(from);
  if (len > DEVKMSG_WRITE_MAX) return -EINVAL;
  char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  if (copy_from_iter(buf, len, from) != len) {
    kfree(buf);
    return -EFAULT;
  }
  buf[len] = 0;
  // Used when there is no complete prefix; the text is then logged whole, so "<5x" stays part of
  // the message.
  int level = default_message_level, facility = 1;
  const char *line = buf;
  if (line[0] == '<') {
    const char *p = line + 1;
    unsigned u = 0;
    bool digits = false;
    while (*p >= '0' && *p <= '9') {
      u = u * 10 + (unsigned)(*p++ - '0');
      digits = true;
    }
    if (digits && *p == '>') {
      // The low three bits are the level and the rest the facility: "<30>" gives level 6, facility
      // 3. "<6>" has no facility bits and keeps facility 1.
      level = (int)(u & 7);
      if (u & 0x7f8) facility = (int)((u >> 3) & 0xff);
      line = p + 1;
    }
  }
  (void)printk_emit(facility, level, nullptr, 0, "%s", line);
  kfree(buf);
  return (ssize_t)len;
}

loff_t kmsg_dev_seek(file *f, loff_t offset, int whence) {
  auto *user = static_cast<devkmsg_user *>(f->private_data);
  if (!user) return -EBADF;
  // Positions are records, not bytes, so whence alone picks the target.
  if (offset) return -ESPIPE;
  log_lock_guard g;
  switch (whence) {
    case SEEK_SET:
      user->seq = oldest_seq;
      user->pos = oldest_pos;
      return 0;
    // If the record at the clear point has been overwritten since, the next read returns -EPIPE.
    case SEEK_DATA:
      user->seq = cleared_seq;
      user->pos = cleared_pos;
      return 0;
    case SEEK_END:
      user->seq = next_seq;
      user->pos = next_pos;
      return 0;
    default: return -EINVAL;
  }
}

unsigned int kmsg_dev_poll(file *f, poll_table *pt) {
  auto *user = static_cast<devkmsg_user *>(f->private_data);
  if (!user) return POLLERR | POLLNVAL;
  // Queued before the test, so a record arriving in between still wakes the poller.
  poll_wait(f, &log_wait, pt);
  log_lock_guard g;
  unsigned int mask = 0;
  if (user->seq < next_seq) {
    mask = POLLIN | POLLRDNORM;
    // Tells the poller that its next record is gone and the next read will return -EPIPE.
    if (user->seq < oldest_seq) mask |= POLLERR | POLLPRI;
  }
  return mask;
}

int kmsg_dev_release(inode *, file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

const file_operations kmsg_fops = {
    .llseek = kmsg_dev_seek,
    .read = kmsg_dev_read,
    .write_iter = kmsg_dev_write,
    .poll = kmsg_dev_poll,
    .open = kmsg_dev_open,
    .release = kmsg_dev_release,
};
