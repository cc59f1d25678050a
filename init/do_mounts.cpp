// The root mount: the options that name and describe the root, and the
// procedure that mounts it over the in-memory rootfs.
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/root_dev.h>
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
