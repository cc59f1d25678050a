// Firmware loading. A request first reads the image from the firmware
// directories of the root file system; failing that, and when allowed, a
// "firmware" class device named after the image asks user space to write
// it through "loading" and "data". Buffers are shared by name: a second
// request for an image being loaded waits for the first.
#include <veska/firmware.h>
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/moduleparam.h>
#include <veska/open.h>
#include <veska/reboot.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <veska/umh.h>
#include <veska/jiffies.h>
#include <veska/vmalloc.h>
#include <veska/workqueue.h>
#include <veska/compile.h>
#include <mips/pgtable.h>

int loading_timeout = 60;

namespace {

constexpr unsigned long FW_STATUS_LOADING = 1u << 0;
constexpr unsigned long FW_STATUS_DONE = 1u << 1;
constexpr unsigned long FW_STATUS_ABORT = 1u << 2;

struct firmware_cache {
  spinlock_t lock;  // interrupts masked
  list_head head;
  int state;
};

}  // namespace

struct firmware_buf {
  kref ref;
  list_head list;
  completion completion_;
  firmware_cache *fwc;
  unsigned long status;
  void *data;
  size_t size;
  bool is_paged_buf;
  bool need_uevent;
  page **pages;
  int nr_pages;
  int page_array_size;
  list_head pending_list;
  const char *fw_id;
};

namespace {

firmware_cache fw_cache = {{}, LIST_HEAD_INIT(fw_cache.head), 0};
// Guards buffer status, the pending list, the helper files and each
// request's buffer pointer.
constinit DEFINE_MUTEX(fw_lock);
constinit list_head pending_fw_head = LIST_HEAD_INIT(pending_fw_head);

char fw_path_para[256];
constinit param_string fw_path_string = {sizeof(fw_path_para), fw_path_para};
MODULE_PARAM_OPS("firmware_class.path", __param_fw_path, param_ops_string, &fw_path_string, 0644);

const char *const fw_path[] = {fw_path_para, "/lib/firmware/updates/" VESKA_RELEASE, "/lib/firmware/updates",
                               "/lib/firmware/" VESKA_RELEASE, "/lib/firmware"};

bool fw_state_is_done(const firmware_buf *buf) { return buf->status & FW_STATUS_DONE; }
bool fw_state_is_aborted(const firmware_buf *buf) { return buf->status & FW_STATUS_ABORT; }

void fw_state_done(firmware_buf *buf) {
  buf->status = (buf->status & ~FW_STATUS_LOADING) | FW_STATUS_DONE;
  complete_all(&buf->completion_);
}

void fw_state_aborted(firmware_buf *buf) {
  buf->status |= FW_STATUS_ABORT;
  complete_all(&buf->completion_);
}

firmware_buf *__allocate_fw_buf(const char *fw_name, firmware_cache *fwc) {
  firmware_buf *buf = (firmware_buf *)kzalloc(sizeof(*buf), GFP_ATOMIC);
  if (!buf) return nullptr;
  buf->fw_id = kstrdup_const(fw_name, GFP_ATOMIC);
  if (!buf->fw_id) {
    kfree(buf);
    return nullptr;
  }
  kref_init(&buf->ref);
  buf->fwc = fwc;
  init_completion(&buf->completion_);
  INIT_LIST_HEAD(&buf->pending_list);
  return buf;
}

firmware_buf *__fw_lookup_buf(const char *fw_name) {
  firmware_buf *tmp;
  list_for_each_entry(tmp, &fw_cache.head, list) {
    if (!strcmp(tmp->fw_id, fw_name)) return tmp;
  }
  return nullptr;
}

// 1 when the buffer already existed (a reference was taken), 0 when a new
// one was made, -ENOMEM.
int fw_lookup_and_allocate_buf(const char *fw_name, firmware_cache *fwc, firmware_buf **buf) {
  spin_lock_irqsave_guard g(&fwc->lock);
  firmware_buf *tmp = __fw_lookup_buf(fw_name);
  if (tmp) {
    kref_get(&tmp->ref);
    *buf = tmp;
    return 1;
  }
  tmp = __allocate_fw_buf(fw_name, fwc);
  if (tmp) list_add(&tmp->list, &fwc->head);
  *buf = tmp;
  return tmp ? 0 : -ENOMEM;
}

void __fw_free_buf(kref *ref) {
  firmware_buf *buf = container_of(ref, firmware_buf, ref);
  list_del(&buf->list);
  if (buf->is_paged_buf) {
    vunmap(buf->data);
    for (int i = 0; i < buf->nr_pages; i++) __free_page(buf->pages[i]);
    kfree(buf->pages);
  } else {
    vfree(buf->data);
  }
  kfree_const(buf->fw_id);
  kfree(buf);
}

void fw_free_buf(firmware_buf *buf) {
  firmware_cache *fwc = buf->fwc;
  unsigned long flags;
  spin_lock_irqsave(&fwc->lock, flags);
  // The cache's lock is held across the release, so a lookup never finds
  // a buffer that is going.
  kref_put(&buf->ref, __fw_free_buf);
  spin_unlock_irqrestore(&fwc->lock, flags);
}

int fw_get_filesystem_firmware(device *device, firmware_buf *buf) {
  int rc = -ENOENT;
  char *path = (char *)kmalloc(4096, GFP_KERNEL);
  if (!path) return -ENOMEM;
  for (const char *dir : fw_path) {
    if (!dir[0]) continue;
    int len = snprintf(path, 4096, "%s/%s", dir, buf->fw_id);
    if (len >= 4096) {
      rc = -ENAMETOOLONG;
      break;
    }
    file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) continue;
    loff_t size = i_size_read(file_inode(f));
    void *data = nullptr;
    if (!S_ISREG(file_inode(f)->i_mode) || size <= 0) {
      rc = -EINVAL;
    } else if (!(data = vmalloc((unsigned long)size))) {
      rc = -ENOMEM;
    } else if (kernel_read(f, 0, data, (unsigned long)size) != (long)size) {
      vfree(data);
      data = nullptr;
      rc = -EIO;
    } else {
      rc = 0;
    }
    filp_close(f, nullptr);
    if (rc) {
      dev_warn(device, "firmware, attempted to load %s, but failed with error %d\n", path, rc);
      continue;
    }
    buf->data = data;
    buf->size = (size_t)size;
    mutex_guard g(&fw_lock);
    fw_state_done(buf);
    break;
  }
  kfree(path);
  return rc;
}

void fw_set_page_data(firmware_buf *buf, firmware *fw) {
  fw->priv = buf;
  fw->pages = buf->pages;
  fw->size = buf->size;
  fw->data = (const u8 *)buf->data;
}

// The user-space helper.

struct firmware_priv {
  bool nowait;
  device dev;
  firmware_buf *buf;
  firmware *fw;
};

firmware_priv *to_firmware_priv(device *dev) { return container_of(dev, firmware_priv, dev); }

void fw_dev_release(device *dev) { kfree(to_firmware_priv(dev)); }

int firmware_uevent(device *dev, uevent_env *env) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  mutex_guard g(&fw_lock);
  if (!fw_priv->buf) return 0;
  if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id)) return -ENOMEM;
  if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout)) return -ENOMEM;
  if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait)) return -ENOMEM;
  return 0;
}

// The files: the class's "timeout", and each waiting request's "loading"
// and "data".
ssize_t timeout_file_show(class_ *, class_attribute *, char *buf) { return snprintf(buf, 4096, "%d\n", loading_timeout); }
ssize_t timeout_file_store(class_ *, class_attribute *, const char *buf, size_t count) {
  return firmware_timeout_store(buf, count);
}
class_attribute firmware_class_attrs[] = {{{"timeout", 0644}, timeout_file_show, timeout_file_store}, {}};

ssize_t loading_file_show(device *dev, device_attribute *, char *buf) { return firmware_loading_show(dev, buf, 4096); }
ssize_t loading_file_store(device *dev, device_attribute *, const char *buf, size_t count) {
  return firmware_loading_store(dev, buf, count);
}
ssize_t data_file_read(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  return firmware_data_read(kobj_to_dev(kobj), buf, off, count);
}
ssize_t data_file_write(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  return firmware_data_write(kobj_to_dev(kobj), buf, off, count);
}
constinit device_attribute loading_attr = {{"loading", 0644}, loading_file_show, loading_file_store};
constinit sysfs_bin_attr data_attr = {{"data", 0644}, 0, nullptr, data_file_read, data_file_write, nullptr};
attribute *fw_dev_attrs[] = {&loading_attr.attr, nullptr};
sysfs_bin_attr *fw_dev_bin_attrs[] = {&data_attr, nullptr};
constinit const attribute_group fw_dev_group = {.attrs = fw_dev_attrs, .bin_attrs = fw_dev_bin_attrs};
const attribute_group *fw_dev_groups[] = {&fw_dev_group, nullptr};

class_ firmware_class = {.name = "firmware", .owner = nullptr, .class_attrs = firmware_class_attrs, .dev_groups = nullptr,
                         .dev_kobj = nullptr, .dev_uevent = firmware_uevent, .devnode = nullptr,
                         .class_release = nullptr, .dev_release = fw_dev_release, .suspend = nullptr,
                         .resume = nullptr, .ns_type = nullptr, .namespace_ = nullptr, .pm = nullptr,
                         .p = nullptr};

void __fw_load_abort(firmware_buf *buf) {
  // Not after loading finished: that one stands.
  if (!buf || fw_state_is_done(buf)) return;
  list_del_init(&buf->pending_list);
  fw_state_aborted(buf);
}

void fw_load_abort(firmware_priv *fw_priv) {
  __fw_load_abort(fw_priv->buf);
  // Later writes to the files find nothing.
  fw_priv->buf = nullptr;
}

void fw_free_pages(firmware_buf *buf) {
  for (int i = 0; i < buf->nr_pages; i++) __free_page(buf->pages[i]);
  kfree(buf->pages);
  buf->pages = nullptr;
  buf->page_array_size = 0;
  buf->nr_pages = 0;
}

int fw_map_pages_buf(firmware_buf *buf) {
  vunmap(buf->data);
  buf->data = vmap(buf->pages, buf->nr_pages, 0, mips_kernel_prot());
  return buf->data ? 0 : -ENOMEM;
}

int fw_realloc_buffer(firmware_priv *fw_priv, int min_size) {
  firmware_buf *buf = fw_priv->buf;
  int pages_needed = (int)((min_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (buf->page_array_size < pages_needed) {
    int new_array_size = pages_needed > buf->page_array_size * 2 ? pages_needed : buf->page_array_size * 2;
    page **new_pages = (page **)kzalloc(new_array_size * sizeof(void *), GFP_KERNEL);
    if (!new_pages) {
      fw_load_abort(fw_priv);
      return -ENOMEM;
    }
    if (buf->pages) memcpy(new_pages, buf->pages, buf->page_array_size * sizeof(void *));
    kfree(buf->pages);
    buf->pages = new_pages;
    buf->page_array_size = new_array_size;
  }
  while (buf->nr_pages < pages_needed) {
    buf->pages[buf->nr_pages] = alloc_page(GFP_KERNEL);
    if (!buf->pages[buf->nr_pages]) {
      fw_load_abort(fw_priv);
      return -ENOMEM;
    }
    buf->nr_pages++;
  }
  return 0;
}

int fw_load_from_user_helper(firmware *firmware, const char *name, device *device, unsigned int opt_flags) {
  firmware_priv *fw_priv = (firmware_priv *)kzalloc(sizeof(*fw_priv), GFP_KERNEL);
  if (!fw_priv) return -ENOMEM;
  fw_priv->nowait = opt_flags & FW_OPT_NOWAIT;
  fw_priv->fw = firmware;
  struct device *f_dev = &fw_priv->dev;
  device_initialize(f_dev);
  int retval = dev_set_name(f_dev, "%s", name);
  if (retval) {
    put_device(f_dev);
    return retval;
  }
  f_dev->parent = device;
  f_dev->class_ = &firmware_class;
  f_dev->groups = fw_dev_groups;
  firmware_buf *buf = (firmware_buf *)firmware->priv;
  fw_priv->buf = buf;
  buf->is_paged_buf = true;
  dev_set_uevent_suppress(f_dev, true);
  retval = device_add(f_dev);
  if (retval) {
    dev_err(f_dev, "%s: device_register failed\n", "_request_firmware_load");
    put_device(f_dev);
    return retval;
  }
  {
    mutex_guard g(&fw_lock);
    list_add(&buf->pending_list, &pending_fw_head);
  }
  long timeout = loading_timeout > 0 ? (long)loading_timeout * HZ : MAX_SCHEDULE_TIMEOUT;
  if (opt_flags & FW_OPT_UEVENT) {
    buf->need_uevent = true;
    dev_set_uevent_suppress(f_dev, false);
    kobject_uevent(&fw_priv->dev.kobj, KOBJ_ADD);
  } else {
    timeout = MAX_SCHEDULE_TIMEOUT;
  }
  long r = wait_for_completion_interruptible_timeout(&buf->completion_, timeout);
  if (r == -ERESTARTSYS || !r) {
    mutex_guard g(&fw_lock);
    fw_load_abort(fw_priv);
    retval = r == -ERESTARTSYS ? -ERESTARTSYS : 0;
  } else {
    retval = 0;
  }
  if (fw_state_is_aborted(buf)) retval = -EAGAIN;
  else if (!buf->data) retval = -ENOMEM;
  device_del(f_dev);
  put_device(f_dev);
  return retval;
}

int _request_firmware(const firmware **firmware_p, const char *name, device *device, unsigned int opt_flags) {
  if (!firmware_p) return -EINVAL;
  if (!name || name[0] == '\0') {
    *firmware_p = nullptr;
    return -EINVAL;
  }
  firmware *fw = (firmware *)kzalloc(sizeof(*fw), GFP_KERNEL);
  if (!fw) {
    dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
    *firmware_p = nullptr;
    return -ENOMEM;
  }
  firmware_buf *buf;
  int ret = fw_lookup_and_allocate_buf(name, &fw_cache, &buf);
  if (ret < 0) {
    kfree(fw);
    *firmware_p = nullptr;
    return ret;
  }
  fw->priv = buf;
  if (ret > 0) {
    // Another request is loading it: wait for its end.
    ret = 0;
    mutex_lock(&fw_lock);
    while (!fw_state_is_done(buf) && !fw_state_is_aborted(buf)) {
      mutex_unlock(&fw_lock);
      long r = wait_for_completion_interruptible_timeout(&buf->completion_, MAX_SCHEDULE_TIMEOUT);
      mutex_lock(&fw_lock);
      if (r < 0) {
        ret = (int)r;
        break;
      }
    }
    if (!ret && fw_state_is_aborted(buf)) ret = -ENOENT;
    if (!ret) fw_set_page_data(buf, fw);
    mutex_unlock(&fw_lock);
    goto out;
  }
  {
    long timeout = loading_timeout > 0 ? (long)loading_timeout * HZ : MAX_SCHEDULE_TIMEOUT;
    if (opt_flags & FW_OPT_NOWAIT) {
      if (!usermodehelper_read_lock_wait(timeout)) {
        ret = -EBUSY;
        goto out;
      }
    } else {
      ret = usermodehelper_read_trylock();
      if (WARN_ON(ret)) {
        dev_err(device, "firmware: %s will not be loaded\n", name);
        goto out;
      }
    }
    ret = fw_get_filesystem_firmware(device, buf);
    if (ret) {
      if (!(opt_flags & FW_OPT_NO_WARN))
        dev_warn(device, "Direct firmware load for %s failed with error %d\n", name, ret);
      if (opt_flags & FW_OPT_USERHELPER) {
        dev_warn(device, "Falling back to user helper\n");
        ret = fw_load_from_user_helper(fw, name, device, opt_flags);
      }
    }
    if (!ret) {
      mutex_guard g(&fw_lock);
      if (!buf->size || fw_state_is_aborted(buf)) ret = -ENOENT;
      else fw_set_page_data(buf, fw);
    }
    usermodehelper_read_unlock();
  }
out:
  if (ret < 0) {
    release_firmware(fw);
    fw = nullptr;
  }
  *firmware_p = fw;
  return ret;
}

struct firmware_work {
  work_item work;
  module *module_;
  const char *name;
  device *device_;
  void *context;
  void (*cont)(const firmware *fw, void *context);
  unsigned int opt_flags;
};

void request_firmware_work_func(work_item *work) {
  firmware_work *fw_work = container_of(work, firmware_work, work);
  const firmware *fw;
  (void)_request_firmware(&fw, fw_work->name, fw_work->device_, fw_work->opt_flags);
  fw_work->cont(fw, fw_work->context);
  put_device(fw_work->device_);
  kfree_const(fw_work->name);
  kfree(fw_work);
}

int fw_shutdown_notify(notifier_block *, unsigned long, void *) {
  // No request may hold a restart or halt up.
  mutex_guard g(&fw_lock);
  while (!list_empty(&pending_fw_head))
    __fw_load_abort(list_first_entry(&pending_fw_head, firmware_buf, pending_list));
  return NOTIFY_DONE;
}

notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify, .next = nullptr, .priority = 0};

int firmware_class_init() {
  spin_lock_init(&fw_cache.lock);
  register_reboot_notifier(&fw_shutdown_nb);
  return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);

}  // namespace

int request_firmware(const firmware **firmware_p, const char *name, device *device) {
  return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT | FW_OPT_USERHELPER);
}

int request_firmware_direct(const firmware **firmware_p, const char *name, device *device) {
  return _request_firmware(firmware_p, name, device, FW_OPT_UEVENT | FW_OPT_NO_WARN);
}

int request_firmware_nowait(module *module, bool uevent, const char *name, device *device, gfp_t gfp,
                            void *context, void (*cont)(const firmware *fw, void *context)) {
  firmware_work *fw_work = (firmware_work *)kzalloc(sizeof(*fw_work), gfp);
  if (!fw_work) return -ENOMEM;
  fw_work->module_ = module;
  fw_work->name = kstrdup_const(name, gfp);
  if (!fw_work->name) {
    kfree(fw_work);
    return -ENOMEM;
  }
  fw_work->device_ = device;
  fw_work->context = context;
  fw_work->cont = cont;
  fw_work->opt_flags = FW_OPT_NOWAIT | FW_OPT_USERHELPER | (uevent ? FW_OPT_UEVENT : 0);
  // Modules are built in: there is no module reference to take.
  get_device(fw_work->device_);
  INIT_WORK(&fw_work->work, request_firmware_work_func);
  schedule_work(&fw_work->work);
  return 0;
}

void release_firmware(const firmware *fw) {
  if (!fw) return;
  if (fw->priv) fw_free_buf((firmware_buf *)fw->priv);
  else vfree(fw->data);
  kfree(fw);
}

ssize_t firmware_timeout_store(const char *buf, size_t count) {
  int t = (int)simple_strtol(buf, nullptr, 10);
  loading_timeout = t < 0 ? 0 : t;
  return (ssize_t)count;
}

ssize_t firmware_loading_show(device *dev, char *buf, size_t size) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  mutex_guard g(&fw_lock);
  int loading = fw_priv->buf ? (fw_priv->buf->status & FW_STATUS_LOADING) != 0 : 0;
  return snprintf(buf, size, "%d\n", loading);
}

ssize_t firmware_loading_store(device *dev, const char *buf, size_t count) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  int loading = (int)simple_strtol(buf, nullptr, 10);
  ssize_t written = (ssize_t)count;
  mutex_guard g(&fw_lock);
  firmware_buf *fw_buf = fw_priv->buf;
  if (!fw_buf) return written;
  switch (loading) {
    case 1:
      if (!fw_state_is_done(fw_buf)) {
        fw_free_pages(fw_buf);
        fw_buf->size = 0;
        fw_buf->status |= FW_STATUS_LOADING;
      }
      break;
    case 0:
      if (fw_buf->status & FW_STATUS_LOADING) {
        if (fw_map_pages_buf(fw_buf)) {
          printk(KERN_ERR "%s: map pages failed\n", "firmware_loading_store");
          written = -ENOMEM;
          fw_state_aborted(fw_buf);
          break;
        }
        list_del_init(&fw_buf->pending_list);
        fw_state_done(fw_buf);
        break;
      }
      [[fallthrough]];
    default:
      printk(KERN_ERR "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
      [[fallthrough]];
    case -1: fw_load_abort(fw_priv); break;
  }
  return written;
}

ssize_t firmware_data_read(device *dev, char *buffer, loff_t offset, size_t count) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  mutex_guard g(&fw_lock);
  firmware_buf *buf = fw_priv->buf;
  if (!buf || fw_state_is_done(buf)) return -ENODEV;
  if (offset > (loff_t)buf->size) return 0;
  if (count > buf->size - offset) count = buf->size - (size_t)offset;
  ssize_t ret = (ssize_t)count;
  while (count) {
    int page_nr = (int)(offset >> PAGE_SHIFT);
    size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
    size_t page_cnt = PAGE_SIZE - page_ofs < count ? PAGE_SIZE - page_ofs : count;
    memcpy(buffer, (u8 *)page_address(buf->pages[page_nr]) + page_ofs, page_cnt);
    buffer += page_cnt;
    offset += page_cnt;
    count -= page_cnt;
  }
  return ret;
}

ssize_t firmware_data_write(device *dev, const char *buffer, loff_t offset, size_t count) {
  firmware_priv *fw_priv = to_firmware_priv(dev);
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  mutex_guard g(&fw_lock);
  firmware_buf *buf = fw_priv->buf;
  if (!buf || fw_state_is_done(buf)) return -ENODEV;
  int retval = fw_realloc_buffer(fw_priv, (int)(offset + count));
  if (retval) return retval;
  ssize_t ret = (ssize_t)count;
  loff_t end = offset + (loff_t)count;
  while (count) {
    int page_nr = (int)(offset >> PAGE_SHIFT);
    size_t page_ofs = (size_t)offset & (PAGE_SIZE - 1);
    size_t page_cnt = PAGE_SIZE - page_ofs < count ? PAGE_SIZE - page_ofs : count;
    memcpy((u8 *)page_address(buf->pages[page_nr]) + page_ofs, buffer, page_cnt);
    buffer += page_cnt;
    offset += page_cnt;
    count -= page_cnt;
  }
  if ((size_t)end > buf->size) buf->size = (size_t)end;
  return ret;
}

device *firmware_pending_device(const char *name) {
  return class_find_device(&firmware_class, nullptr, name, [](struct device *dev, const void *data) {
    return (int)!strcmp(dev_name(dev), (const char *)data);
  });
}
