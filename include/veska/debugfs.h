// debugfs: files any part of the kernel can publish to inspect and tune its
// internals, mounted on /sys/kernel/debug. Entries live in one tree that
// exists whether or not anything is mounted; every creation call returns
// the new dentry or null, and removal accepts null and error pointers.
//
//   dentry *dir = debugfs_create_dir("clk", nullptr);
//   debugfs_create_u32("rate", 0444, dir, &rate);
//   ...
//   debugfs_remove_recursive(dir);
#pragma once
#include <veska/fs.h>
#include <veska/types.h>

// The declarations below take these types by pointer, so forward declarations are enough and
// device.h and the seq_file header stay out of every user.
struct device;
struct seq_file;

// The length is a 32-bit byte count kept beside the pointer, so both must change together when the
// data is replaced.
struct debugfs_blob_wrapper {
  void *data;
  u32 size;
};

// The offset counts from the base given with the table, so one table can describe several
// identical blocks at different bases.
struct debugfs_reg32 {
  const char *name;
  u32 offset;
};

// Bundles the table, its length and the base, the same three values debugfs_print_regs32 takes.
// The entries carry no end marker, so nregs has to match the array exactly.
struct debugfs_regset32 {
  const debugfs_reg32 *regs;
  int nregs;
  void *base;
};

dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data,
                            const file_operations *fops);
// Differs from debugfs_create_file in the size given to the new file, which is useful when readers
// seek or stat it.
dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t file_size);
dentry *debugfs_create_dir(const char *name, dentry *parent);
dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target);
// Here data is the argument for f, which supplies the mount for this entry.
dentry *debugfs_create_automount(const char *name, dentry *parent, mnt *(*f)(void *), void *data);
// Takes both directories, so an entry can change its parent as well as its name.
dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name);
void debugfs_remove(dentry *d);
void debugfs_remove_recursive(dentry *d);
bool debugfs_initialized();

// The file works on the caller's variable itself, so that variable must outlive the file. Mode
// decides the access: 0444 gives a read-only file, 0644 also lets the owner write through the
// pointer.
dentry *debugfs_create_u8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_u16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_u32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_u64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_ulong(const char *name, umode_t mode, dentry *parent, unsigned long *value);
// The x forms differ from the u forms of the same width in showing hexadecimal: a value of 255
// reads as 0xff instead of 255.
dentry *debugfs_create_x8(const char *name, umode_t mode, dentry *parent, u8 *value);
dentry *debugfs_create_x16(const char *name, umode_t mode, dentry *parent, u16 *value);
dentry *debugfs_create_x32(const char *name, umode_t mode, dentry *parent, u32 *value);
dentry *debugfs_create_x64(const char *name, umode_t mode, dentry *parent, u64 *value);
dentry *debugfs_create_size_t(const char *name, umode_t mode, dentry *parent, size_t *value);
dentry *debugfs_create_atomic_t(const char *name, umode_t mode, dentry *parent, int *value);
dentry *debugfs_create_bool(const char *name, umode_t mode, dentry *parent, bool *value);
dentry *debugfs_create_blob(const char *name, umode_t mode, dentry *parent, debugfs_blob_wrapper *blob);
dentry *debugfs_create_regset32(const char *name, umode_t mode, dentry *parent, debugfs_regset32 *regset);
// The length counts elements and not bytes: 4 stands for 16 bytes of data.
dentry *debugfs_create_u32_array(const char *name, umode_t mode, dentry *parent, u32 *array, u32 elements);
dentry *debugfs_create_devm_seqfile(device *dev, const char *name, dentry *parent,
                                    int (*read_fn)(seq_file *s, void *data));
void debugfs_print_regs32(seq_file *s, const debugfs_reg32 *regs, int nregs, void *base, const char *prefix);
