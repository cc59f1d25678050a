// Major 1: the data sink, the zero source, the always-full device and raw
// I/O-port access. One character device covers the major; its open hands
// the file to the row of the opened minor.
#include <veska/cdev.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/random.h>
#include <veska/tty.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/shmem_fs.h>
#include <veska/syslog.h>
#include <veska/uio.h>
#include <mips/setup.h>
#include <mips/uaccess.h>

namespace {

constexpr unsigned MEM_MAJOR = 1;
constexpr loff_t PORT_SPACE_END = 0x10000;

loff_t null_lseek(file *f, loff_t, int) { return f->f_pos = 0; }
ssize_t read_null(file *, char *, size_t, loff_t *) { return 0; }
ssize_t write_null(file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }
ssize_t read_iter_null(io_control_block *, iov_iter *) { return 0; }
ssize_t write_iter_null(io_control_block *, iov_iter *from) {
  size_t count = iov_iter_count(from);
  iov_iter_advance(from, count);
  return (ssize_t)count;
}

// Zeroes the request a page at a time, so a large read can be interrupted
// and lets other tasks run between pages.
ssize_t read_iter_zero(io_control_block *, iov_iter *iter) {
  size_t written = 0;
  while (iov_iter_count(iter)) {
    size_t chunk = iov_iter_count(iter);
    if (chunk > 4096) chunk = 4096;
    size_t n = iov_iter_zero(chunk, iter);
    if (!n && iov_iter_count(iter)) return written ? (ssize_t)written : -EFAULT;
    written += n;
    if (signal_pending(current)) return written ? (ssize_t)written : -ERESTARTSYS;
    cond_resched();
  }
  return (ssize_t)written;
}

// A shared mapping of the zero source is shared memory of its own; a private
// one is plain anonymous memory and needs nothing.
int mmap_zero(file *, vm_area_struct *m) {
  if (m->vm_flags & VM_SHARED) return shmem_zero_map_setup(m);
  return 0;
}

ssize_t write_full(file *, const char *, size_t, loff_t *) { return -ENOSPC; }

// Positions are kept below the range the system-call return would take
// for an error number.
loff_t memory_lseek(file *f, loff_t offset, int whence) {
  mutex_guard g(&f->f_inode->i_mutex);
  switch (whence) {
    case SEEK_CUR: offset += f->f_pos; [[fallthrough]];
    case SEEK_SET:
      if ((u64)offset >> 32 || (u64)offset >= 0xfffff001ull) return -EOVERFLOW;
      f->f_pos = offset;
      return f->f_pos;
    default: return -EINVAL;
  }
}

// Port I/O goes through the SoC's port window; a board without one has
// nothing to reach.
inline volatile u8 *port_addr(loff_t pos) {
  return reinterpret_cast<volatile u8 *>(mips_io_port_base + (unsigned long)pos);
}

ssize_t read_port(file *, char *ubuf, size_t count, loff_t *ppos) {
  u32 buf = (u32)(uintptr_t)ubuf;
  if (!access_ok(buf, count)) return -EFAULT;
  loff_t i = *ppos;
  u32 tmp = buf;
  while (count-- > 0 && i < PORT_SPACE_END) {
    if (__put_user_u8(*port_addr(i), tmp)) return -EFAULT;
    i++;
    tmp++;
  }
  *ppos = i;
  return (ssize_t)(tmp - buf);
}

ssize_t write_port(file *, const char *ubuf, size_t count, loff_t *ppos) {
  u32 buf = (u32)(uintptr_t)ubuf;
  if (!access_ok(buf, count)) return -EFAULT;
  loff_t i = *ppos;
  u32 tmp = buf;
  while (count-- > 0 && i < PORT_SPACE_END) {
    u32 c;
    if (__get_user_u8(c, tmp)) return tmp == buf ? -EFAULT : (ssize_t)(tmp - buf);
    *port_addr(i) = (u8)c;
    i++;
    tmp++;
  }
  *ppos = i;
  return (ssize_t)(tmp - buf);
}

int open_port(inode *, file *) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

constinit const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
};

constinit const file_operations port_fops = {
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
    .open = open_port,
};

constinit const file_operations zero_fops = {
    .llseek = null_lseek,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
};

constinit const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

struct memdev {
  const char *name;
  umode_t mode;
  const file_operations *fops;
  fmode_t fmode;
};

// Indexed by minor. There is no physical or kernel memory device.
constinit const memdev devlist[] = {
    {}, {}, {},
    {"null", 0666, &null_fops, 0},
    {"port", 0, &port_fops, 0},
    {"zero", 0666, &zero_fops, 0},
    {},
    {"full", 0666, &full_fops, 0},
    {"random", 0666, &random_fops, 0},
    {"urandom", 0666, &urandom_fops, 0},
    {},
    {"kmsg", 0644, &kmsg_fops, 0},
};
static_assert(sizeof devlist / sizeof devlist[0] == 12);

int memory_open(inode *ino, file *f) {
  unsigned minor = MINOR(ino->i_rdev);
  if (minor >= sizeof devlist / sizeof devlist[0] || !devlist[minor].fops) return -ENXIO;
  const memdev *dev = &devlist[minor];
  f->f_op = dev->fops;
  f->f_mode |= dev->fmode;
  return dev->fops->open ? dev->fops->open(ino, f) : 0;
}

constinit const file_operations memory_fops = {
    .open = memory_open,
};

char *mem_devnode(device *dev, u16 *mode) {
  unsigned minor = MINOR(dev->devt);
  if (mode && minor < sizeof devlist / sizeof devlist[0] && devlist[minor].mode) *mode = devlist[minor].mode;
  return nullptr;
}

class_ *mem_class;

int memdev_subsys_init() {
  if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
    printk("unable to get major %d for memory devs\n", MEM_MAJOR);
  mem_class = class_create(nullptr, "mem");
  if (IS_ERR(mem_class)) return (int)PTR_ERR(mem_class);
  mem_class->devnode = mem_devnode;
  for (unsigned minor = 1; minor < sizeof devlist / sizeof devlist[0]; minor++) {
    if (!devlist[minor].name) continue;
    (void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
  }
  tty_aux_nodes_init();
  return 0;
}

}  // namespace

device_initcall(memdev_subsys_init);
