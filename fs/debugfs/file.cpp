// debugfs value files: integers in decimal or hexadecimal, sizes, atomic
// counters, booleans, memory blocks, register sets, arrays of 32-bit values
// and device show callbacks. The caller owns the variable; it must outlive
// the file.
#include <veska/debugfs.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/uaccess.h>

namespace {

ssize_t debugfs_default_read(file *, char *, size_t, loff_t *) { return 0; }
ssize_t debugfs_default_write(file *, const char *, size_t count, loff_t *) { return (ssize_t)count; }

}  // namespace

extern const file_operations debugfs_default_file_ops;
constinit const file_operations debugfs_default_file_ops = {
    .llseek = noop_llseek,
    .read = debugfs_default_read,
    .write = debugfs_default_write,
    .open = simple_open,
};

namespace {

// --- integers ---------------------------------------------------------------------

template <typename T> int value_get(void *data, u64 *val) {
  *val = (u64) * (T *)data;
  return 0;
}
template <typename T> int value_set(void *data, u64 val) {
  *(T *)data = (T)val;
  return 0;
}
int atomic_get(void *data, u64 *val) {
  *val = (u64)(s64)__atomic_load_n((int *)data, __ATOMIC_RELAXED);
  return 0;
}
int atomic_set(void *data, u64 val) {
  __atomic_store_n((int *)data, (int)val, __ATOMIC_RELAXED);
  return 0;
}

}  // namespace

int debugfs_u8_get(void *data, u64 *val) { return value_get<u8>(data, val); }
int debugfs_u8_set(void *data, u64 val) { return value_set<u8>(data, val); }
int debugfs_u16_get(void *data, u64 *val) { return value_get<u16>(data, val); }
int debugfs_u16_set(void *data, u64 val) { return value_set<u16>(data, val); }
int debugfs_u32_get(void *data, u64 *val) { return value_get<u32>(data, val); }
int debugfs_u32_set(void *data, u64 val) { return value_set<u32>(data, val); }
int debugfs_u64_get(void *data, u64 *val) { return value_get<u64>(data, val); }
int debugfs_u64_set(void *data, u64 val) { return value_set<u64>(data, val); }
int debugfs_ulong_get(void *data, u64 *val) { return value_get<unsigned long>(data, val); }
int debugfs_ulong_set(void *data, u64 val) { return value_set<unsigned long>(data, val); }
int debugfs_size_t_get(void *data, u64 *val) { return value_get<size_t>(data, val); }
int debugfs_size_t_set(void *data, u64 val) { return value_set<size_t>(data, val); }
int debugfs_atomic_t_get(void *data, u64 *val) { return atomic_get(data, val); }
int debugfs_atomic_t_set(void *data, u64 val) { return atomic_set(data, val); }

namespace {

using get_fn = int (*)(void *, u64 *);
using set_fn = int (*)(void *, u64);

// The open operations of the value files, one per type and variant: the
// read-only one passes no set callback, the write-only one no get callback.
template <get_fn G, set_fn S, const char *const *FMT> int debugfs_value_open(inode *ino, file *f) {
  return simple_attr_open(ino, f, G, S, *FMT);
}

#define VALUE_FOPS(NAME, GET, SET, FMT)                                                                            \
  constinit const file_operations NAME = {.llseek = generic_file_llseek,                                       \
                                          .read = simple_attr_read,                                            \
                                          .write = simple_attr_write,                                          \
                                          .open = debugfs_value_open<GET, SET, &FMT>,                          \
                                          .release = simple_attr_release}

constinit const char *const fmt_dec = "%llu\n";
constinit const char *const fmt_sdec = "%lld\n";
constinit const char *const fmt_x8 = "0x%02llx\n";
constinit const char *const fmt_x16 = "0x%04llx\n";
constinit const char *const fmt_x32 = "0x%08llx\n";
constinit const char *const fmt_x64 = "0x%016llx\n";

struct value_tables {
  file_operations rw, ro, wo;
};

#define VALUE_TABLES(NAME, GET, SETF, FMT)         \
  VALUE_FOPS(NAME##_rw, GET, SETF, FMT);           \
  VALUE_FOPS(NAME##_ro, GET, nullptr, FMT);        \
  VALUE_FOPS(NAME##_wo, nullptr, SETF, FMT)

VALUE_TABLES(fops_u8, debugfs_u8_get, debugfs_u8_set, fmt_dec);
VALUE_TABLES(fops_u16, debugfs_u16_get, debugfs_u16_set, fmt_dec);
VALUE_TABLES(fops_u32, debugfs_u32_get, debugfs_u32_set, fmt_dec);
VALUE_TABLES(fops_u64, debugfs_u64_get, debugfs_u64_set, fmt_dec);
VALUE_TABLES(fops_ulong, debugfs_ulong_get, debugfs_ulong_set, fmt_dec);
VALUE_TABLES(fops_x8, debugfs_u8_get, debugfs_u8_set, fmt_x8);
VALUE_TABLES(fops_x16, debugfs_u16_get, debugfs_u16_set, fmt_x16);
VALUE_TABLES(fops_x32, debugfs_u32_get, debugfs_u32_set, fmt_x32);
VALUE_TABLES(fops_x64, debugfs_u64_get, debugfs_u64_set, fmt_x64);
VALUE_TABLES(fops_size_t, debugfs_size_t_get, debugfs_size_t_set, fmt_dec);
VALUE_TABLES(fops_atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, fmt_sdec);

dentry *debugfs_create_mode(const char *name, umode_t mode, dentry *parent, void *value, const file_operations *rw,
                            const file_operations *ro, const file_operations *wo) {
  if (!(mode & 0222)) return debugfs_create_file(name, mode, parent, value, ro);
  if (!(mode & 0444)) return debugfs_create_file(name, mode, parent, value, wo);
  return debugfs_create_file(name, mode, parent, value, rw);
}

#define CREATE_VALUE(TYPE, NAME, T) \
  dentry *debugfs_create_##NAME##_impl(const char *name, umode_t mode, dentry *parent, T *value) { \
    return debugfs_create_mode(name, mode, parent, value, &fops_##TYPE##_rw, &fops_##TYPE##_ro, &fops_##TYPE##_wo); \
  }
CREATE_VALUE(u8, u8, u8)
CREATE_VALUE(u16, u16, u16)
CREATE_VALUE(u32, u32, u32)
CREATE_VALUE(u64, u64, u64)
CREATE_VALUE(ulong, ulong, unsigned long)
CREATE_VALUE(x8, x8, u8)
CREATE_VALUE(x16, x16, u16)
CREATE_VALUE(x32, x32, u32)
CREATE_VALUE(x64, x64, u64)
CREATE_VALUE(size_t, size_t, size_t)
CREATE_VALUE(atomic_t, atomic_t, int)

}  // namespace

dentry *debugfs_create_u8(const char *n, umode_t m, dentry *p, u8 *v) { return debugfs_create_u8_impl(n, m, p, v); }
dentry *debugfs_create_u16(const char *n, umode_t m, dentry *p, u16 *v) { return debugfs_create_u16_impl(n, m, p, v); }
dentry *debugfs_create_u32(const char *n, umode_t m, dentry *p, u32 *v) { return debugfs_create_u32_impl(n, m, p, v); }
dentry *debugfs_create_u64(const char *n, umode_t m, dentry *p, u64 *v) { return debugfs_create_u64_impl(n, m, p, v); }
dentry *debugfs_create_ulong(const char *n, umode_t m, dentry *p, unsigned long *v) {
  return debugfs_create_ulong_impl(n, m, p, v);
}
dentry *debugfs_create_x8(const char *n, umode_t m, dentry *p, u8 *v) { return debugfs_create_x8_impl(n, m, p, v); }
dentry *debugfs_create_x16(const char *n, umode_t m, dentry *p, u16 *v) { return debugfs_create_x16_impl(n, m, p, v); }
dentry *debugfs_create_x32(const char *n, umode_t m, dentry *p, u32 *v) { return debugfs_create_x32_impl(n, m, p, v); }
dentry *debugfs_create_x64(const char *n, umode_t m, dentry *p, u64 *v) { return debugfs_create_x64_impl(n, m, p, v); }
dentry *debugfs_create_size_t(const char *n, umode_t m, dentry *p, size_t *v) {
  return debugfs_create_size_t_impl(n, m, p, v);
}
dentry *debugfs_create_atomic_t(const char *n, umode_t m, dentry *p, int *v) {
  return debugfs_create_atomic_t_impl(n, m, p, v);
}

// --- booleans ------------------------------------------------------------------------

namespace {

ssize_t debugfs_read_file_bool(file *f, char *ubuf, size_t count, loff_t *ppos) {
  bool v = *(bool *)f->private_data;
  const char buf[2] = {v ? 'Y' : 'N', '\n'};
  return simple_read_from_buffer(ubuf, count, ppos, buf, 2);
}

ssize_t debugfs_write_file_bool(file *f, const char *ubuf, size_t count, loff_t *) {
  char buf[32];
  size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  if (copy_from_user(buf, (u32)(uintptr_t)ubuf, (u32)n)) return -EFAULT;
  buf[n] = 0;
  bool v;
  if (!kstrtobool(buf, &v)) *(bool *)f->private_data = v;
  return (ssize_t)count;
}

constinit const file_operations fops_bool = {
    .llseek = default_llseek, .read = debugfs_read_file_bool, .write = debugfs_write_file_bool, .open = simple_open};
constinit const file_operations fops_bool_ro = {
    .llseek = default_llseek, .read = debugfs_read_file_bool, .open = simple_open};
constinit const file_operations fops_bool_wo = {
    .llseek = default_llseek, .write = debugfs_write_file_bool, .open = simple_open};

// --- blobs, register sets and arrays ----------------------------------------------------

ssize_t debugfs_blob_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  auto *blob = (debugfs_blob_wrapper *)f->private_data;
  return simple_read_from_buffer(ubuf, count, ppos, blob->data, blob->size);
}
constinit const file_operations fops_blob = {.llseek = default_llseek, .read = debugfs_blob_read, .open = simple_open};

int debugfs_regset32_show(seq_file *s, void *) {
  auto *r = (debugfs_regset32 *)s->private_;
  debugfs_print_regs32(s, r->regs, r->nregs, r->base, "");
  return 0;
}
int debugfs_regset32_open(inode *ino, file *f) { return single_open(f, debugfs_regset32_show, ino->i_private); }
constinit const file_operations fops_regset32 = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_regset32_open, .release = single_release};

struct debugfs_u32_array {
  u32 *array;
  u32 n_elements;
};

int debugfs_u32_array_open(inode *ino, file *f) {
  auto *data = (debugfs_u32_array *)ino->i_private;
  size_t size = (size_t)data->n_elements * 11 + 1;
  char *buf = (char *)kmalloc(size, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  buf[size - 1] = 0;
  buf[0] = 0;
  size_t pos = 0;
  for (u32 i = 0; i < data->n_elements; i++) {
    char term = i + 1 == data->n_elements ? '\n' : ' ';
    pos += (size_t)snprintf(buf + pos, size - pos, "%u%c", data->array[i], term);
    if (pos >= size) pos = size - 1;
  }
  f->private_data = buf;
  return nonseekable_open(ino, f);
}
ssize_t debugfs_u32_array_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  const char *buf = (const char *)f->private_data;
  return simple_read_from_buffer(ubuf, count, ppos, buf, strlen(buf));
}
int debugfs_u32_array_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}
constinit const file_operations fops_u32_array = {.llseek = no_llseek,
                                                   .read = debugfs_u32_array_read,
                                                   .open = debugfs_u32_array_open,
                                                   .release = debugfs_u32_array_release};

struct debugfs_devm_entry {
  int (*read)(seq_file *s, void *data);
  device *dev;
};

int debugfs_devm_entry_open(inode *ino, file *f) {
  auto *e = (debugfs_devm_entry *)ino->i_private;
  return single_open(f, e->read, e->dev);
}
constinit const file_operations fops_devm = {
    .llseek = seq_lseek, .read = seq_read, .open = debugfs_devm_entry_open, .release = single_release};

}  // namespace

dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value) {
  return debugfs_create_mode(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob) {
  return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}

void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void *base, const char *prefix) {
  for (int i = 0; i < nregs; i++, regs++) {
    if (prefix) seq_printf(s, "%s", prefix);
    seq_printf(s, "%s = 0x%08x\n", regs->name, *(volatile u32 *)((char *)base + regs->offset));
    if (seq_overflowed(s)) break;
  }
}

dentry *debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset) {
  return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

dentry *debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, u32 *array, u32 elements) {
  auto *data = (debugfs_u32_array *)kmalloc(sizeof(debugfs_u32_array), GFP_KERNEL);
  if (!data) return nullptr;
  data->array = array;
  data->n_elements = elements;
  return debugfs_create_file(name, mode, parent, data, &fops_u32_array);
}

dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data)) {
  if (IS_ERR(parent)) return (dentry *)ERR_PTR(-ENOENT);
  auto *e = (debugfs_devm_entry *)devm_kmalloc(dev, sizeof(debugfs_devm_entry), GFP_KERNEL);
  if (!e) return (dentry *)ERR_PTR(-ENOMEM);
  e->read = read_fn;
  e->dev = dev;
  return debugfs_create_file(name, 0444, parent, e, &fops_devm);
}
