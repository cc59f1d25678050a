// Character devices: the registered number ranges (/proc/devices) and the
// records through which opening a character-device inode reaches its
// driver's file operations.
#pragma once
#include <veska/fs.h>
#include <veska/kdev_t.h>
#include <veska/list.h>
#include <veska/types.h>

struct seq_file;

// Stands where the device model's object will be embedded: a reference
// count, a name and the release of the record's kind. Records from
// cdev_init are released by cdev_release_default, records from cdev_alloc
// by cdev_release_dynamic.
struct cdev_kobj {
  int refcount;  // atomic
  void (*release)(cdev_kobj *kobj);
  char name[32];
};

struct cdev {
  cdev_kobj kobj;
  module *owner;
  const file_operations *ops;
  // Inodes whose i_cdev points here, through i_devices; guarded by
  // cdev_inode_lock.
  list_head list;
  dev_t dev;
  unsigned int count;
};

extern const file_operations chrdev_file_ops;

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
[[nodiscard]] int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name,
                                    const file_operations *fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name);

[[nodiscard]] cdev *cdev_alloc();
void cdev_init(cdev *c, const file_operations *fops);
[[nodiscard]] int cdev_add(cdev *c, dev_t dev, unsigned count);
void cdev_del(cdev *c);

int chrdev_file_open(inode *ino, file *f);
// Drops a reference an open took (the final release of the file calls it).
void cdev_ref_put(cdev *c);
void chrdev_inode_forget(inode *ino);
void chrdev_list_show(seq_file *m, int slot);
// Part of the file layer's cache set-up, before any initcall registers a
// driver.
void chrdev_map_init();
