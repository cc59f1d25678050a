// vtest_relay: a relay channel "vtest_relay/chan0" in debugfs (64-byte
// sub-buffers, 4 of them, in flight-recorder mode: the writer always moves
// on, so a slow reader is lapped), and a control file "vtest_relay/ctl":
// writing N appends N numbered 24-byte records, two to a sub-buffer with
// 16 bytes of padding. Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/relay.h>
#include <veska/sprintf.h>
#include <vmod.h>

namespace {

dentry *dir;
rchan *chan;
unsigned next_record;

int overwrite(rchan_buf *, void *, void *, size_t) { return 1; }

dentry *create_buf_file(const char *name, dentry *parent, umode_t mode, rchan_buf *buf, int *is_global) {
  return debugfs_create_file(name, mode, parent, buf, &relay_file_operations);
}

int remove_buf_file(dentry *d) {
  debugfs_remove(d);
  return 0;
}

const rchan_callbacks callbacks = {overwrite, nullptr, nullptr, create_buf_file, remove_buf_file};

ssize_t ctl_write(file *, const char *ubuf, size_t count, loff_t *ppos) {
  char text[16] = {};
  loff_t pos = 0;
  if (count >= sizeof text) return -EINVAL;
  ssize_t n = simple_write_to_buffer(text, sizeof text - 1, &pos, ubuf, count);
  if (n < 0) return n;
  unsigned records;
  if (kstrtouint(text, 10, &records)) return -EINVAL;
  for (unsigned i = 0; i < records; i++) {
    char rec[25];
    snprintf(rec, sizeof rec, "r%022u\n", next_record++);
    relay_write(chan, rec, 24);
  }
  return (ssize_t)count;
}

const file_operations ctl_fops = {.write = ctl_write};

int __init relay_init() {
  dir = debugfs_create_dir("vtest_relay", nullptr);
  if (!dir) return -ENOMEM;
  chan = relay_open("chan", dir, 64, 4, &callbacks, nullptr);
  if (!chan || !debugfs_create_file("ctl", 0200, dir, nullptr, &ctl_fops)) {
    relay_close(chan);
    debugfs_remove_recursive(dir);
    return -ENOMEM;
  }
  return 0;
}

void relay_exit() {
  relay_close(chan);
  debugfs_remove_recursive(dir);
}

}  // namespace

MODULE_RECORD("vtest_relay", relay_init, relay_exit);
