// The root mount: the options that name and describe the root, and the
// procedure that mounts it over the in-memory rootfs.
#include <veska/async.h>
#include <veska/device.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/genhd.h>
#include <veska/gfp.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/mount.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/shmem_fs.h>
#include <veska/ramfs.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>

dev_t root_device_number;

namespace {

// Start-up settings: gone with the start-up memory once the root is up.
char root_name_option[64] __initdata;
const char *root_fs_type_list __initdata;
const char *root_mount_options __initdata;
int root_delay_seconds __initdata;
int root_mount_flags __initdata = 0x8001;  // read-only, silent
int initrd_mount_enabled __initdata = 1;
int ramdisk_load_mode __initdata;

}  // namespace

// ---------------------------------------------------------------------------
// The initial root, "rootfs": an anonymous in-memory instance, mounted
// once. tmpfs backs it when no real root is named, or when tmpfs is among
// the listed root types, so that a root that stays in memory gets tmpfs's
// limits and swap; otherwise ramfs does.

bool rootfs_backing_tmpfs;

bool rootfs_tmpfs_wanted(const char *root_name, const char *types) {
  return !root_name[0] && (!types || strstr(types, "tmpfs"));
}

namespace {

dentry *rootfs_mount(file_system_type *type, int flags, const char *, void *data) {
  static unsigned long once;
  if (__atomic_fetch_or(&once, 1ul, __ATOMIC_ACQ_REL) & 1) return (dentry *)ERR_PTR(-ENODEV);
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return (dentry *)s;
  int silent = (flags & MS_SILENT) ? 1 : 0;
  int err = rootfs_backing_tmpfs ? shmem_fill_super(s, data, silent) : ramfs_sb_fill(s, data, silent);
  if (err) {
    deactivate_locked_super(s);
    return (dentry *)ERR_PTR(err);
  }
  s->s_flags |= SBF_ACTIVE;
  return dget(s->s_root);
}

file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

int __init rootfs_register() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) return err;
  if (rootfs_tmpfs_wanted(root_name_option, root_fs_type_list)) {
    // A board too small for tmpfs still boots, on ramfs.
    rootfs_backing_tmpfs = shmem_fs_init() == 0;
  }
  err = rootfs_backing_tmpfs ? 0 : ramfs_register_once();
  if (err) (void)unregister_filesystem(&rootfs_fs_type);
  return err;
}

int __init root_dev_setup(char *value) {
  strlcpy(root_name_option, value, sizeof root_name_option);
  return 1;
}

int __init root_fs_type_setup(char *value) {
  root_fs_type_list = value;
  return 1;
}

int __init root_data_setup(char *value) {
  root_mount_options = value;
  return 1;
}

int __init root_delay_setup(char *value) {
  root_delay_seconds = (int)simple_strtoul(value, nullptr, 0);
  return 1;
}

// The three flags take no value: "rootwait=1" is not theirs.
int __init rootwait_setup(char *value) {
  if (*value) return 0;
  root_wait_flag = 1;
  return 1;
}

int __init readonly_setup(char *value) {
  if (*value) return 0;
  root_mount_flags |= 1;
  return 1;
}

int __init readwrite_setup(char *value) {
  if (*value) return 0;
  root_mount_flags &= ~1;
  return 1;
}

int __init load_ramdisk_setup(char *value) {
  ramdisk_load_mode = (int)simple_strtol(value, nullptr, 0) & 3;
  return 1;
}

int __init no_initrd_setup(char *) {
  initrd_mount_enabled = 0;
  return 1;
}

// --- mounting the real root --------------------------------------------------

// The mount call's move flag, which the file layer's flags do not list yet.
#ifndef MS_MOVE
#define MS_MOVE 0x2000ul
#endif

namespace {

const char *root_name_shown __initdata;

u32 ka(const void *p) { return (u32)(uintptr_t)p; }

long __init root_mount(const char *source, const char *target, const char *type, unsigned long flags,
                       const void *data) {
  return sys_mount(ka(source), ka(target), ka(type), flags, ka(data));
}

// The disk's name, or "unknown-block(%u,%u)" when no disk has the number.
const char *__init root_dev_name(dev_t dev, char *buf) { return __bdevname(dev, buf); }

void __init root_partitions_print() {
  print_all_block_partitions();
}

int __init root_mount_finish() {
  long err = sys_chdir(ka("/root"));
  if (err) return (int)err;
  path pwd;
  fs_get_pwd(current->fs, &pwd);
  super_block *sb = pwd.dentry->d_sb;
  root_device_number = sb->s_dev;
  printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", sb->s_type->name,
         (sb->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(root_device_number), MINOR(root_device_number));
  path_put(&pwd);
  return 0;
}

// Every registered type that needs a device, or the "rootfstype=" list,
// as strings one after another, ended by an empty one.
void __init root_fs_names_get(char *page) {
  if (root_fs_type_list) {
    strlcpy(page, root_fs_type_list, PAGE_SIZE - 1);
    char *s = page;
    while (*s++)
      if (s[-1] == ',') s[-1] = '\0';
    *s = '\0';
    return;
  }
  // "nodev\tname\n" or "\tname\n" per type; the names are moved down in
  // place, never past the line being read.
  int len = filesystem_list_print(page);
  page[len] = '\0';
  char *r = page, *w = page;
  while (*r) {
    char *nl = strchr(r, '\n');
    if (!nl) nl = r + strlen(r);
    if (*r == '\t') {
      size_t n = (size_t)(nl - r - 1);
      memmove(w, r + 1, n);
      w[n] = '\0';
      w += n + 1;
    }
    r = *nl ? nl + 1 : nl;
  }
  *w = '\0';
}

void __init root_mount_block(const char *name, int flags) {
  char *fs_names = (char *)__get_free_pages(GFP_KERNEL, 0);
  if (!fs_names) panic("VFS: Unable to mount root fs on %s", name);
  char b[32];
  root_fs_names_get(fs_names);
retry:
  for (char *p = fs_names; *p; p += strlen(p) + 1) {
    long err = root_mount(name, "/root", p, (unsigned long)flags, root_mount_options);
    if (err == 0) {
      (void)root_mount_finish();
      free_pages((unsigned long)fs_names, 0);
      return;
    }
    if (err == -EACCES || err == -EINVAL) continue;
    printk("VFS: Cannot open root device \"%s\" or %s: error %ld\n", root_name_shown,
           root_dev_name(root_device_number, b), err);
    printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
    root_partitions_print();
    panic("VFS: Unable to mount root fs on %s", root_dev_name(root_device_number, b));
  }
  if (!(flags & MS_RDONLY)) {
    flags |= MS_RDONLY;
    goto retry;
  }
  printk("List of all partitions:\n");
  root_partitions_print();
  printk("No filesystem could mount root, tried: ");
  for (char *p = fs_names; *p; p += strlen(p) + 1) printk(KERN_CONT " %s", p);
  printk(KERN_CONT "\n");
  panic("VFS: Unable to mount root fs on %s", root_dev_name(root_device_number, b));
}

// A block node for `dev` at `name`, replacing what was there.
long __init root_node_create(const char *name, dev_t dev) {
  (void)sys_unlink(ka(name));
  return sys_mknod(ka(name), S_IFBLK | 0600, new_encode_dev(dev));
}

void __init root_mount_default() {
  long err = root_mount("ubi0:rootfs", "/root", "ubifs", MS_SILENT, root_mount_options);
  if (err == -EACCES)
    err = root_mount("ubi0:rootfs", "/root", "ubifs", MS_SILENT | MS_RDONLY, root_mount_options);
  if (err == 0) {
    (void)root_mount_finish();
    return;
  }
  err = root_node_create("/dev/root", root_device_number);
  if (err < 0) printk(KERN_EMERG "Failed to create /dev/root: %ld\n", err);
  root_mount_block("/dev/root", root_mount_flags);
}

// This system loads no RAM-disk image; only its node is made.
int __init initrd_prepare() {
  if (initrd_mount_enabled) (void)root_node_create("/dev/ram", Root_RAM0);
  (void)sys_unlink(ka("/initrd.image"));
  return 0;
}

}  // namespace

void __init root_prepare_and_mount() {
  if (root_delay_seconds) {
    printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay_seconds);
    msleep((unsigned)root_delay_seconds * 1000);
  }
  wait_for_device_probe();

  bool mounted = false;
  if (root_name_option[0]) {
    root_name_shown = root_name_option;
    // Flash and UBI names mean something to their file systems only.
    if (strncmp(root_name_option, "mtd", 3) == 0 || strncmp(root_name_option, "ubi", 3) == 0) {
      root_mount_block(root_name_option, root_mount_flags);
      mounted = true;
    } else {
      root_device_number = name_to_dev_t(root_name_option);
      if (strncmp(root_name_shown, "/dev/", 5) == 0) root_name_shown += 5;
    }
  }
  if (!mounted) {
    (void)initrd_prepare();
    if (root_device_number == 0 && root_wait_flag) {
      printk(KERN_INFO "Waiting for root device %s...\n", root_name_option);
      while (driver_probe_busy() != 0 ||
             (root_device_number = name_to_dev_t(root_name_option)) == 0)
        msleep(100);
      async_synchronize_full();
    }
    root_mount_default();
  }
  // The new root replaces rootfs at "/" and becomes the root directory.
  (void)root_mount(".", "/", nullptr, MS_MOVE, nullptr);
  (void)sys_chroot(ka("."));
}
