// Filling rootfs at start-up: the small archive built into the image, then
// the initial RAM disk the boot loader passed.
#include <veska/compiler.h>
#include <veska/init.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <mips/pgtable.h>
#include <mips/setup.h>

namespace {

bool retain_initrd_flag __initdata;

// The built-in archive, made when the kernel is compiled: "dev",
// "dev/console" (character device 5:1) and "root", all owned by root, then
// the trailer; zero padded to 512 bytes.
struct builtin_archive {
  char bytes[512];
};

struct builtin_entry {
  const char *name;
  unsigned mode, nlink, rdev_major, rdev_minor;
};

constexpr builtin_entry builtin_entries[] = {
    {"dev", 0x41ed, 2, 0, 0},
    {"dev/console", 0x2180, 1, 5, 1},
    {"root", 0x41c0, 2, 0, 0},
    {"TRAILER!!!", 0, 1, 0, 0},
};

constexpr unsigned builtin_put_hex(char *p, unsigned at, unsigned long v) {
  for (int i = 7; i >= 0; i--, v >>= 4) p[at + i] = "0123456789ABCDEF"[v & 15];
  return at + 8;
}

constexpr builtin_archive builtin_make() {
  builtin_archive a{};
  unsigned at = 0, ino = 1;
  for (const builtin_entry &e : builtin_entries) {
    unsigned namesize = 1;
    while (e.name[namesize - 1]) namesize++;
    for (char c : "070701")
      if (c) a.bytes[at++] = c;
    bool trailer = e.mode == 0;
    const unsigned long fields[13] = {trailer ? 0u : ino++, e.mode,       0,        0, e.nlink, 0, 0, 0, 0,
                                      e.rdev_major,         e.rdev_minor, namesize, 0};
    for (unsigned long f : fields) at = builtin_put_hex(a.bytes, at, f);
    for (unsigned i = 0; i < namesize; i++) a.bytes[at++] = e.name[i];
    while (at % 4) a.bytes[at++] = 0;
  }
  return a;
}

constinit const builtin_archive initramfs_builtin __initconst = builtin_make();
static_assert(builtin_make().bytes[0] == '0' && builtin_make().bytes[116] == '0' &&
              builtin_make().bytes[240] == '0' && builtin_make().bytes[356] == '0' &&
              builtin_make().bytes[480] == 0);

}  // namespace

// "retain_initrd": keep the RAM disk's memory after unpacking it.
int __init retain_initrd_option(char *value) {
  if (*value) return 0;
  retain_initrd_flag = true;
  return 1;
}

int __init initramfs_populate() {
  const char *err = initramfs_unpack(initramfs_builtin.bytes, sizeof initramfs_builtin.bytes);
  if (err) panic("%s", err);
  if (initrd_start_addr) {
    printk(KERN_INFO "Unpacking initramfs...\n");
    err = initramfs_unpack((const char *)initrd_start_addr, initrd_end_addr - initrd_start_addr);
    if (err) printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    if (!retain_initrd_flag) mips_release_initrd_memory(initrd_start_addr, initrd_end_addr);
    initrd_start_addr = 0;
    initrd_end_addr = 0;
  }
  return 0;
}
rootfs_initcall(initramfs_populate);
