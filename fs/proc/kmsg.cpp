// /proc/kmsg: the kernel log read through the log service, consuming what
// it returns, so two readers never receive the same text.
#include "internal.h"

#include <veska/file.h>
#include <veska/init.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/syslog.h>
#include <veska/wait.h>

extern waitqueue_head log_wait;

namespace {

constexpr unsigned O_NONBLOCK_FLAG = 0x80;

int proc_kmsg_open(inode *, file *) { return syslog_action(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int proc_kmsg_release(inode *, file *) {
  (void)syslog_action(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
  return 0;
}

ssize_t proc_kmsg_read(file *f, char *ubuf, size_t count, loff_t *) {
  // A non-blocking reader asks for the unread size first and gets -EAGAIN when it is zero, so it
  // does not enter the read action with nothing to fetch. The file position is ignored, because
  // reading consumes the log.
  if ((f->f_flags & O_NONBLOCK_FLAG) && !syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return -EAGAIN;
  return syslog_action(SYSLOG_ACTION_READ, ubuf, (int)count, SYSLOG_FROM_PROC);
}

unsigned int proc_kmsg_poll(file *f, poll_table *pt) {
  // Registers on the wait queue before checking the size, so text arriving between the two steps
  // still wakes the poller.
  if (pt) poll_wait(f, &log_wait, pt);
  return syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) ? 0x41u : 0u;
}

// Having a release makes proc_guarded_open record each successful open, which pairs the log
// service's open action with one close.
constinit const file_operations proc_kmsg_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_kmsg_read,
    .poll = proc_kmsg_poll,
    .open = proc_kmsg_open,
    .release = proc_kmsg_release,
};

}  // namespace

int __init proc_kmsg_setup() {
  proc_create("kmsg", 0400, nullptr, &proc_kmsg_file_ops);
  return 0;
}
fs_initcall_sync(proc_kmsg_setup);
