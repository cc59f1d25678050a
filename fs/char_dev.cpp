// Character-device numbers. The region table keeps the names /proc/devices
// shows; the number map finds the cdev an open reaches. Both are guarded by
// chrdev_table_lock, which is also the map's lock.
#include <veska/cdev.h>
#include <veska/devnum_map.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kmod.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

constexpr unsigned CHRDEV_SLOTS = 255;

struct chrdev_region {
  chrdev_region *next;
  unsigned int major;
  unsigned int baseminor;
  int minorct;
  char name[64];
  cdev *dev;
};

constinit DEFINE_MUTEX(chrdev_table_lock);
// Chains by major % 255, sorted by major and then first minor.
constinit chrdev_region *chrdev_table[CHRDEV_SLOTS];
constinit devnum_map *chrdev_number_map;
// Guards inode->i_cdev and every cdev's inode list.
constinit DEFINE_SPINLOCK(cdev_inode_lock);

// Without a module loader every owner is built in.
inline bool module_pin(module *) { return true; }
inline void module_unpin(module *) {}

chrdev_region *chrdev_region_reserve(unsigned major, unsigned baseminor, int minorct, const char *name) {
  auto *cd = static_cast<chrdev_region *>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
  if (!cd) return static_cast<chrdev_region *>(ERR_PTR(-ENOMEM));
  mutex_guard g(&chrdev_table_lock);
  if (major == 0) {
    for (unsigned i = CHRDEV_SLOTS - 1; i > 0; i--) {
      if (!chrdev_table[i]) {
        major = i;
        break;
      }
    }
    if (major == 0) {
      kfree(cd);
      return static_cast<chrdev_region *>(ERR_PTR(-EBUSY));
    }
  }
  cd->major = major;
  cd->baseminor = baseminor;
  cd->minorct = minorct;
  strscpy(cd->name, name, sizeof cd->name);
  chrdev_region **cp = &chrdev_table[major % CHRDEV_SLOTS];
  for (; *cp; cp = &(*cp)->next) {
    if ((*cp)->major > major) break;
    if ((*cp)->major == major &&
        ((*cp)->baseminor >= baseminor || (*cp)->baseminor + (unsigned)(*cp)->minorct > baseminor))
      break;
  }
  if (*cp && (*cp)->major == major) {
    unsigned old_min = (*cp)->baseminor, old_max = old_min + (unsigned)(*cp)->minorct - 1;
    unsigned new_min = baseminor, new_max = baseminor + (unsigned)minorct - 1;
    if (new_max >= old_min && new_min <= old_max) {
      kfree(cd);
      return static_cast<chrdev_region *>(ERR_PTR(-EBUSY));
    }
  }
  cd->next = *cp;
  *cp = cd;
  return cd;
}

chrdev_region *chrdev_region_release(unsigned major, unsigned baseminor, int minorct) {
  mutex_guard g(&chrdev_table_lock);
  for (chrdev_region **cp = &chrdev_table[major % CHRDEV_SLOTS]; *cp; cp = &(*cp)->next) {
    chrdev_region *cd = *cp;
    if (cd->major == major && cd->baseminor == baseminor && cd->minorct == minorct) {
      *cp = cd->next;
      return cd;
    }
  }
  return nullptr;
}

// The end of the step that starts at n: the next major or the range's end.
dev_t step_end(dev_t n, dev_t to) {
  dev_t next = MKDEV(MAJOR(n) + 1, 0);
  return next > to || next == 0 ? to : next;
}

void kobj_put(cdev_kobj *k) {
  if (__atomic_sub_fetch(&k->refcount, 1, __ATOMIC_ACQ_REL) == 0 && k->release) k->release(k);
}

bool cdev_ref_get(cdev *c) {
  module *owner = c->owner;
  if (!module_pin(owner)) return false;
  // A record whose last reference is going cannot be revived.
  int n = __atomic_load_n(&c->kobj.refcount, __ATOMIC_RELAXED);
  do {
    if (n == 0) {
      module_unpin(owner);
      return false;
    }
  } while (!__atomic_compare_exchange_n(&c->kobj.refcount, &n, n + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  return true;
}

}  // namespace

void cdev_ref_put(cdev *c) {
  module *owner = c->owner;
  kobj_put(&c->kobj);
  module_unpin(owner);
}

namespace {

void cdev_inodes_detach(cdev *c) {
  spin_lock_guard g(&cdev_inode_lock);
  while (!list_empty(&c->list)) {
    inode *ino = list_first_entry(&c->list, inode, i_devices);
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
  }
}

void cdev_release_default(cdev_kobj *k) { cdev_inodes_detach(container_of(k, cdev, kobj)); }

void cdev_release_dynamic(cdev_kobj *k) {
  cdev *c = container_of(k, cdev, kobj);
  cdev_inodes_detach(c);
  kfree(c);
}

kobject *cdev_map_get(dev_t, int *, void *data) {
  return reinterpret_cast<kobject *>(&static_cast<cdev *>(data)->kobj);
}

int cdev_map_lock(dev_t, void *data) { return cdev_ref_get(static_cast<cdev *>(data)) ? 0 : -1; }

kobject *chrdev_probe_module(dev_t dev, int *, void *) {
  if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
    (void)request_module("char-major-%d", MAJOR(dev));
  return nullptr;
}

}  // namespace

void __init chrdev_map_init() {
  chrdev_number_map = devnum_map_create(chrdev_probe_module, &chrdev_table_lock);
  if (!chrdev_number_map) panic("chrdev: no memory for the device-number map\n");
}

const file_operations chrdev_file_ops = {
    .llseek = noop_llseek,
    .open = chrdev_file_open,
};

int register_chrdev_region(dev_t from, unsigned count, const char *name) {
  dev_t to = from + count;
  for (dev_t n = from; n < to; n = step_end(n, to)) {
    chrdev_region *cd = chrdev_region_reserve(MAJOR(n), MINOR(n), (int)(step_end(n, to) - n), name);
    if (IS_ERR(cd)) {
      for (dev_t m = from; m < n; m = step_end(m, to))
        kfree(chrdev_region_release(MAJOR(m), MINOR(m), (int)(step_end(m, to) - m)));
      return (int)PTR_ERR(cd);
    }
  }
  return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name) {
  chrdev_region *cd = chrdev_region_reserve(0, baseminor, (int)count, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

void unregister_chrdev_region(dev_t from, unsigned count) {
  dev_t to = from + count;
  for (dev_t n = from; n < to; n = step_end(n, to))
    kfree(chrdev_region_release(MAJOR(n), MINOR(n), (int)(step_end(n, to) - n)));
}

int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *name,
                      const file_operations *fops) {
  chrdev_region *cd = chrdev_region_reserve(major, baseminor, (int)count, name);
  if (IS_ERR(cd)) return (int)PTR_ERR(cd);
  int err = -ENOMEM;
  cdev *c = cdev_alloc();
  if (c) {
    c->owner = fops->owner;
    c->ops = fops;
    snprintf(c->kobj.name, sizeof c->kobj.name, "%s", name);
    err = cdev_add(c, MKDEV(cd->major, baseminor), count);
    if (err) kobj_put(&c->kobj);
  }
  if (err) {
    kfree(chrdev_region_release(cd->major, baseminor, (int)count));
    return err;
  }
  cd->dev = c;
  return major ? 0 : (int)cd->major;
}

void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char *) {
  chrdev_region *cd = chrdev_region_release(major, baseminor, (int)count);
  if (cd && cd->dev) cdev_del(cd->dev);
  kfree(cd);
}

cdev *cdev_alloc() {
  auto *c = static_cast<cdev *>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (!c) return nullptr;
  INIT_LIST_HEAD(&c->list);
  c->kobj.refcount = 1;
  c->kobj.release = cdev_release_dynamic;
  return c;
}

void cdev_init(cdev *c, const file_operations *fops) {
  memset(c, 0, sizeof *c);
  INIT_LIST_HEAD(&c->list);
  c->kobj.refcount = 1;
  c->kobj.release = cdev_release_default;
  c->ops = fops;
}

int cdev_add(cdev *c, dev_t dev, unsigned count) {
  c->dev = dev;
  c->count = count;
  return devnum_map_add(chrdev_number_map, dev, count, nullptr, cdev_map_get, cdev_map_lock, c);
}

void cdev_del(cdev *c) {
  devnum_map_remove(chrdev_number_map, c->dev, c->count);
  kobj_put(&c->kobj);
}

int chrdev_file_open(inode *ino, file *f) {
  cdev *p, *found = nullptr;
  {
    spin_lock_guard g(&cdev_inode_lock);
    p = static_cast<cdev *>(ino->i_cdev);
    if (p && !cdev_ref_get(p)) return -ENXIO;
  }
  if (!p) {
    int idx;
    kobject *kobj = devnum_map_lookup(chrdev_number_map, ino->i_rdev, &idx);
    if (!kobj) return -ENXIO;
    auto *new_cdev = container_of(reinterpret_cast<cdev_kobj *>(kobj), cdev, kobj);
    spin_lock_guard g(&cdev_inode_lock);
    // Another open of this inode may have linked it meanwhile.
    p = static_cast<cdev *>(ino->i_cdev);
    if (!p) {
      ino->i_cdev = p = new_cdev;
      list_add(&ino->i_devices, &p->list);
      new_cdev = nullptr;
    } else if (!cdev_ref_get(p)) {
      p = nullptr;
    }
    found = new_cdev;
  }
  if (found) cdev_ref_put(found);
  if (!p) return -ENXIO;
  const file_operations *fops = p->ops;
  if (!fops || !module_pin(fops->owner)) {
    cdev_ref_put(p);
    return -ENXIO;
  }
  module_unpin(f->f_op ? f->f_op->owner : nullptr);
  f->f_op = fops;
  if (f->f_op->open) {
    int ret = f->f_op->open(ino, f);
    if (ret) {
      cdev_ref_put(p);
      return ret;
    }
  }
  return 0;
}

void chrdev_inode_forget(inode *ino) {
  spin_lock_guard g(&cdev_inode_lock);
  list_del_init(&ino->i_devices);
  ino->i_cdev = nullptr;
}

void chrdev_list_show(seq_file *m, int slot) {
  if (slot < 0 || slot >= (int)CHRDEV_SLOTS) return;
  mutex_guard g(&chrdev_table_lock);
  for (chrdev_region *cd = chrdev_table[slot]; cd; cd = cd->next) seq_printf(m, "%3d %s\n", cd->major, cd->name);
}
