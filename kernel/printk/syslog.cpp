// The syslog actions over the log ring: the destructive reader shared with
// /proc/kmsg, read-all with clear, and the console level switches.
//
// Positions move under the log lock; copies to user memory happen with it
// released, so every loop re-checks its position against oldest_seq.
#include "internal.h"

#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/syslog.h>
#include <mips/uaccess.h>

int dmesg_restrict;

int saved_console_level = -1;

namespace {

// One rendered record at a time, in a buffer of each read's own: a fault in
// the copy to user memory may sleep and let another reader in.
constexpr size_t SYSLOG_TEXT_SIZE = 1024;

bool syslog_action_restricted(int type) {
  if (dmesg_restrict) return true;
  return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

bool syslog_reader_behind() {
  log_lock_guard g;
  return reader_seq != next_seq;
}

// Caller holds the log lock.
void reader_catch_up() {
  if (reader_seq >= oldest_seq) return;
  reader_seq = oldest_seq;
  reader_pos = oldest_pos;
  reader_prev_flags = 0;
  reader_partial = 0;
}

int syslog_read(char *buf, int len) {
  int copied = 0;
  int err = wait_event_interruptible(log_wait, syslog_reader_behind());
  if (err) return err;
  char *syslog_text = (char *)kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL);
  if (!syslog_text) return -ENOMEM;
  while (len > 0) {
    size_t n = 0;
    const char *from = syslog_text;
    {
      log_lock_guard g;
      reader_catch_up();
      if (reader_seq == next_seq) break;
      const log_record *rec = log_record_at(reader_pos);
      size_t rendered = record_format_plain(rec, reader_prev_flags, true, syslog_text, SYSLOG_TEXT_SIZE);
      // The rendering can shrink under a half-read record ("printk.time"
      // switched off): what is left of it is then nothing.
      if (reader_partial > rendered) reader_partial = (u32)rendered;
      size_t rest = rendered - reader_partial;
      if (rest <= (size_t)len) {
        from = syslog_text + reader_partial;
        n = rest;
        reader_pos = log_next_pos(reader_pos);
        reader_seq++;
        reader_prev_flags = log_record_flags(rec);
        reader_partial = 0;
      } else if (!copied) {
        // A record longer than the whole request is handed out in pieces.
        from = syslog_text + reader_partial;
        n = (size_t)len;
        reader_partial += (u32)n;
      }
    }
    if (!n) break;
    if (syslog_copy_out(buf, from, n)) {
      if (!copied) copied = -EFAULT;
      break;
    }
    copied += (int)n;
    buf += n;
    len -= (int)n;
  }
  kfree(syslog_text);
  return copied;
}

int syslog_read_all(char *buf, int size, bool clear) {
  char *syslog_text = (char *)kmalloc(SYSLOG_TEXT_SIZE, GFP_KERNEL);
  if (!syslog_text) return -ENOMEM;
  int len = 0;
  u64 seq, end_seq;
  u32 pos;
  u8 prev = 0;
  {
    log_lock_guard g;
    if (cleared_seq < oldest_seq) {
      cleared_seq = oldest_seq;
      cleared_pos = oldest_pos;
    }
    // Everything since the last clear, then drop from the front until the
    // newest text fits the caller's buffer.
    u64 total = 0;
    for (seq = cleared_seq, pos = cleared_pos; seq < next_seq; seq++) {
      const log_record *rec = log_record_at(pos);
      total += record_format_plain(rec, prev, true, nullptr, 0);
      prev = log_record_flags(rec);
      pos = log_next_pos(pos);
    }
    prev = 0;
    for (seq = cleared_seq, pos = cleared_pos; total > (u64)size && seq < next_seq; seq++) {
      const log_record *rec = log_record_at(pos);
      total -= record_format_plain(rec, prev, true, nullptr, 0);
      prev = log_record_flags(rec);
      pos = log_next_pos(pos);
    }
    end_seq = next_seq;
  }

  for (;;) {
    size_t n;
    {
      log_lock_guard g;
      if (seq < oldest_seq) {
        // Overwritten while we copied: go on with what is still there.
        seq = oldest_seq;
        pos = oldest_pos;
        prev = 0;
      }
      if (seq >= end_seq || len >= size) break;
      const log_record *rec = log_record_at(pos);
      n = record_format_plain(rec, prev, true, syslog_text, SYSLOG_TEXT_SIZE);
      // A jump over lost records restarts the prefixes (prev flags 0), which
      // can make the text longer than counted: never past the buffer.
      n = min<size_t>(n, (size_t)(size - len));
      prev = log_record_flags(rec);
      pos = log_next_pos(pos);
      seq++;
    }
    if (syslog_copy_out(buf + len, syslog_text, n)) {
      len = -EFAULT;
      break;
    }
    len += (int)n;
  }

  if (clear) {
    log_lock_guard g;
    cleared_seq = next_seq;
    cleared_pos = next_pos;
  }
  kfree(syslog_text);
  return len;
}

int syslog_unread_size(int source) {
  log_lock_guard g;
  reader_catch_up();
  if (source == SYSLOG_FROM_PROC) return (int)(next_seq - reader_seq);
  u64 total = 0;
  u8 prev = reader_prev_flags;
  u32 pos = reader_pos;
  for (u64 seq = reader_seq; seq < next_seq; seq++) {
    const log_record *rec = log_record_at(pos);
    total += record_format_plain(rec, prev, true, nullptr, 0);
    prev = log_record_flags(rec);
    pos = log_next_pos(pos);
  }
  return (int)(total - reader_partial);
}

}  // namespace

int syslog_copy_out(char *ubuf, const char *src, size_t n) {
  u32 addr = (u32)(uintptr_t)ubuf;
  if (!access_ok(addr, (u32)n)) return -EFAULT;
  // Byte stores that may fault, until the architecture's block copy exists.
  for (size_t i = 0; i < n; i++)
    if (__put_user_u8((u8)src[i], addr + (u32)i)) return -EFAULT;
  return 0;
}

int check_syslog_permissions(int type, int source) {
  // /proc/kmsg checked its opener already.
  if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN) return 0;
  if (!syslog_action_restricted(type)) return 0;
  if (capable(CAP_SYSLOG)) return 0;
  if (capable(CAP_SYS_ADMIN)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
             current->comm, task_pid_nr(current));
    }
    return 0;
  }
  return -EPERM;
}

int syslog_action(int type, char *buf, int len, int source) {
  int err = check_syslog_permissions(type, source);
  if (err) return err;
  return __syslog_action(type, buf, len, source);
}

int __syslog_action(int type, char *buf, int len, int source) {
  switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
      return 0;
    case SYSLOG_ACTION_READ:
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
      if (!buf || len < 0) return -EINVAL;
      if (!len) return 0;
      if (!access_ok((u32)(uintptr_t)buf, (u32)len)) return -EFAULT;
      if (type == SYSLOG_ACTION_READ) return syslog_read(buf, len);
      return syslog_read_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR: {
      log_lock_guard g;
      cleared_seq = next_seq;
      cleared_pos = next_pos;
      return 0;
    }
    case SYSLOG_ACTION_CONSOLE_OFF:
      if (saved_console_level == -1) saved_console_level = console_level;
      console_level = minimum_console_level;
      return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
      if (saved_console_level != -1) {
        console_level = saved_console_level;
        saved_console_level = -1;
      }
      return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
      if (len < 1 || len > 8) return -EINVAL;
      console_level = max(len, minimum_console_level);
      saved_console_level = -1;
      return 0;
    case SYSLOG_ACTION_SIZE_UNREAD:
      return syslog_unread_size(source);
    case SYSLOG_ACTION_SIZE_BUFFER:
      return (int)log_buf_len;
    default:
      return -EINVAL;
  }
}

int sys_syslog(int type, char *buf, int len) { return syslog_action(type, buf, len, SYSLOG_FROM_READER); }
