// The root file system: naming the root device, the in-memory "rootfs" the
// kernel starts with, mounting the real root over it, and filling rootfs
// from the initramfs archives.
#pragma once
#include <veska/kdev_t.h>

// Two fixed numbers: the network root and the first RAM disk.
#define Root_NFS MKDEV(0, 255)
#define Root_RAM0 MKDEV(1, 0)

// The root device's number: set by the architecture (a RAM disk), by the
// root mount and by what it mounted.
extern dev_t root_device_number;
// "rootwait": wait for the root device to appear. A malformed PARTUUID=
// name clears it, so a boot that cannot succeed does not wait for ever.
extern int root_wait_flag;

// Registers "rootfs" and its backing file system (called by the VFS
// start-up); whether tmpfs backs it rather than ramfs.
int rootfs_register();
extern bool rootfs_backing_tmpfs;
// tmpfs backs it when no root is named ("root=" empty) and the root types
// ("rootfstype=", or none) include tmpfs.
bool rootfs_tmpfs_wanted(const char *root_name, const char *types);

// Translates a root device name ("/dev/mtdblock2", "1f02", "31:2",
// "PARTUUID=...") to a device number; 0 when it cannot be resolved.
dev_t name_to_dev_t(const char *name);

// Called once by the init thread when rootfs holds no early-init program;
// returns only when the real root is mounted on "/" (failures panic).
void root_prepare_and_mount();

// Unpacks one newc archive (or a concatenation) into the current root;
// nullptr, or the first error's text.
const char *initramfs_unpack(const char *buf, unsigned long len);
// The output of a decompressor: the decoded bytes go on into the archive
// parser. len, or -1 once an error is recorded.
long cpio_flush_buffer(void *buf, unsigned long len);

// The boot options of the root mount and the initial RAM disk.
int root_dev_setup(char *value);
int root_fs_type_setup(char *value);
int root_data_setup(char *value);
int root_delay_setup(char *value);
int rootwait_setup(char *value);
int readonly_setup(char *value);
int readwrite_setup(char *value);
int load_ramdisk_setup(char *value);
int no_initrd_setup(char *value);
int retain_initrd_option(char *value);
