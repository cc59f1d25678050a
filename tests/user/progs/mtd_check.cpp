// /init of the MTD archive: the character devices of the flash partitions
// through nodes it makes itself. On a partitioned chip: the device-info
// record, the refusals of read-only nodes and partitions, both erase
// ioctls, writes at and across the end, locking on a chip without locks,
// the raw file mode on a device without OOB, the partition ioctl's
// refusals; then a firmware upgrade: "firmware" is erased and rewritten
// with the kernel one block longer and the root image moved behind it. On
// the boot after an upgrade it reads the new contents back. On a chip
// registered whole, the partition ioctl adds and deletes a partition.
// Reports in TAP, then powers the board off.
#include <vu/mtd.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 672274793, REBOOT_POWER_OFF = 0x4321fedc;
constexpr uint32_t BLOCK = 0x10000;
constexpr char UPGRADE_NAME[] = "veska upgraded";

long ioctl(int fd, unsigned long cmd, const void *arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, (long)arg); }
long lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }

char proc_text[2048];
struct mtd_entry {
  int index;
  unsigned size;
  char name[32];
};
mtd_entry entries[16];
int nentries;

void read_proc_mtd() {
  nentries = 0;
  int fd = (int)sys_open("/proc/mtd", O_RDONLY);
  long n = fd >= 0 ? sys_read(fd, proc_text, sizeof proc_text - 1) : 0;
  if (fd >= 0) sys_close(fd);
  proc_text[n > 0 ? n : 0] = 0;
  // "mtdN: SIZE ERASE "NAME""
  for (char *p = proc_text; (p = strstr(p, "\nmtd")) != nullptr && nentries < 16;) {
    p += 4;
    mtd_entry &e = entries[nentries];
    e.index = 0;
    while (*p >= '0' && *p <= '9') e.index = e.index * 10 + (*p++ - '0');
    p += 2;
    e.size = 0;
    for (; *p != ' '; p++) e.size = e.size * 16 + (unsigned)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    char *q = strchr(p, '"');
    char *r = q ? strchr(q + 1, '"') : nullptr;
    if (!q || !r) break;
    size_t len = (size_t)(r - q - 1) < sizeof e.name - 1 ? (size_t)(r - q - 1) : sizeof e.name - 1;
    memcpy(e.name, q + 1, len);
    e.name[len] = 0;
    nentries++;
    p = r;
  }
}

const mtd_entry *find(const char *name) {
  for (int i = 0; i < nentries; i++)
    if (strcmp(entries[i].name, name) == 0) return &entries[i];
  return nullptr;
}

// /dev/mtdN and /dev/mtdNro.
const char *node(int index, bool ro) {
  static char path[4][32];
  static int next;
  char *p = path[next++ & 3];
  snprintf(p, 32, "/dev/mtd%d%s", index, ro ? "ro" : "");
  unsigned minor = (unsigned)index * 2 + (ro ? 1 : 0);
  vu_syscall(NR_mknod, (long)p, S_IFCHR | 0600, (long)((MTD_CHAR_MAJOR << 8) | minor));
  return p;
}

unsigned char buf[2 * BLOCK];

void device_files(const mtd_entry *art, const mtd_entry *data) {
  // The record of a read-only partition: type, flags, geometry.
  int fd = (int)sys_open(node(art->index, false), O_RDONLY);
  mtd_info_user info;
  memset(&info, 0x5a, sizeof info);
  TAP_EQ(ioctl(fd, MEMGETINFO, &info), 0, "MEMGETINFO on \"art\"");
  unsigned char want[32] = {MTD_NORFLASH, 0, 0, 0, 0, 0, 0x08, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  tap_ok(memcmp(&info, want, sizeof want) == 0, "the device-info record's 32 bytes");
  TAP_EQ(sys_read(fd, buf, 8), 8, "art reads");
  TAP_EQ(buf[0], 0xff, "erased bytes before the MAC address");
  TAP_EQ(lseek(fd, 0x1002, SEEK_SET), 0x1002, "seek to the MAC address");
  TAP_EQ(sys_read(fd, buf, 6), 6, "six bytes of it");
  TAP_EQ(buf[1], 0x03, "its second byte");
  TAP_EQ(buf[5], 0xff, "its last byte");
  erase_info_user e = {0, BLOCK};
  TAP_EQ(ioctl(fd, MEMERASE, &e), -EPERM, "erase on a file opened for reading: EPERM");
  TAP_EQ(ioctl(fd, MEMLOCK, &e), -EPERM, "lock on a file opened for reading: EPERM");
  sys_close(fd);
  TAP_EQ(sys_open(node(art->index, false), O_RDWR), -EACCES, "a read-only partition does not open for writing");
  TAP_EQ(sys_open(node(data->index, true), O_RDWR), -EACCES, "mtdNro does not open for writing");
  fd = (int)sys_open(node(data->index, true), O_RDONLY);
  tap_ok(fd >= 0, "mtdNro opens for reading");
  sys_close(fd);

  fd = (int)sys_open(node(data->index, false), O_RDWR);
  tap_ok(fd >= 0, "\"rootfs_data\" opens for writing");
  e = {0, BLOCK};
  TAP_EQ(ioctl(fd, MEMERASE, &e), 0, "MEMERASE of the first block");
  erase_info_user64 e64 = {BLOCK, BLOCK};
  TAP_EQ(ioctl(fd, MEMERASE64, &e64), 0, "MEMERASE64 of the second");
  e = {0x100, BLOCK};
  tap_ok(ioctl(fd, MEMERASE, &e) < 0, "a misaligned erase is refused");
  lseek(fd, 0, SEEK_SET);
  TAP_EQ(sys_read(fd, buf, 2 * BLOCK), 2 * BLOCK, "both blocks read back");
  bool erased = true;
  for (uint32_t i = 0; i < 2 * BLOCK; i++) erased = erased && buf[i] == 0xff;
  tap_ok(erased, "erased to 0xff, the marker's block included");
  TAP_EQ(lseek(fd, 0, SEEK_END), (long)data->size, "the file is the partition's size");
  TAP_EQ(sys_write(fd, "abcd", 4), -ENOSPC, "a write at the end: ENOSPC");
  lseek(fd, (long)data->size - 3, SEEK_SET);
  TAP_EQ(sys_write(fd, "wxyz", 4), 3, "a write across the end is clipped");
  lseek(fd, 0x10, SEEK_SET);
  TAP_EQ(sys_write(fd, "flash", 5), 5, "a write inside");
  lseek(fd, 0x10, SEEK_SET);
  memset(buf, 0, 8);
  TAP_EQ(sys_read(fd, buf, 5), 5, "reads back");
  tap_ok(memcmp(buf, "flash", 5) == 0, "the bytes written");
  // This chip has no protection bits.
  e = {0, BLOCK};
  TAP_EQ(ioctl(fd, MEMLOCK, &e), -EOPNOTSUPP, "lock on a chip without locks");
  TAP_EQ(ioctl(fd, MEMUNLOCK, &e), -EOPNOTSUPP, "unlock on a chip without locks");
  TAP_EQ(ioctl(fd, MEMISLOCKED, &e), -EOPNOTSUPP, "is-locked on a chip without locks");
  // Raw mode needs OOB operations; the position stays.
  lseek(fd, 100, SEEK_SET);
  TAP_EQ(ioctl(fd, MTDFILEMODE, (const void *)(long)MTD_FILE_MODE_RAW), -EOPNOTSUPP, "raw mode without OOB");
  TAP_EQ(lseek(fd, 0, SEEK_CUR), 100, "the position is kept");
  TAP_EQ(ioctl(fd, 0x20004d99, nullptr), -25, "an unknown command: ENOTTY");
  // Partitions are cut from whole chips only.
  blkpg_partition p = {};
  p.start = 0;
  p.length = BLOCK;
  strcpy(p.devname, "new");
  blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, (int)sizeof p, &p};
  TAP_EQ(ioctl(fd, BLKPG, &a), -EINVAL, "adding a partition to a partition: EINVAL");
  sys_close(fd);
}

void whole_chip(const mtd_entry *chip) {
  int fd = (int)sys_open(node(chip->index, false), O_RDWR);
  tap_ok(fd >= 0, "the whole chip opens");
  blkpg_partition p = {};
  p.start = 0x100000;
  p.length = BLOCK;
  strcpy(p.devname, "added");
  blkpg_ioctl_arg a = {BLKPG_ADD_PARTITION, 0, (int)sizeof p, &p};
  TAP_EQ(ioctl(fd, BLKPG, &a), 0, "the partition ioctl adds \"added\"");
  read_proc_mtd();
  const mtd_entry *added = find("added");
  tap_ok(added && added->size == BLOCK, "it is listed with its size");
  if (added) {
    p.pno = added->index;
    a.op = BLKPG_DEL_PARTITION;
    TAP_EQ(ioctl(fd, BLKPG, &a), 0, "and deletes it by number");
    read_proc_mtd();
    tap_ok(find("added") == nullptr, "it is gone");
  }
  p.pno = -1;
  TAP_EQ(ioctl(fd, BLKPG, &a), -EINVAL, "a negative number: EINVAL");
  // Without the administration capability the ioctl is refused (in a
  // child, so that the check keeps its own rights).
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    a.op = BLKPG_ADD_PARTITION;
    long r = vu_syscall(NR_setuid, 1000) == 0 ? ioctl(fd, BLKPG, &a) : 0;
    vu_syscall(NR_exit, r == -EPERM ? 0 : 1);
  }
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  TAP_EQ(status, 0, "as a user: EPERM");
  sys_close(fd);
}

// The legacy image header's data size (bytes 12-15) and name (32-63).
uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void upgrade(const mtd_entry *fw, const mtd_entry *kernel, const mtd_entry *rootfs) {
  // What moves: the kernel's header and the root image's first block.
  int kfd = (int)sys_open(node(kernel->index, true), O_RDONLY);
  unsigned char hdr[64];
  TAP_EQ(sys_read(kfd, hdr, 64), 64, "the kernel's header");
  sys_close(kfd);
  int rfd = (int)sys_open(node(rootfs->index, true), O_RDONLY);
  static unsigned char root[BLOCK];
  TAP_EQ(sys_read(rfd, root, BLOCK), (long)BLOCK, "the root image's first block");
  sys_close(rfd);
  uint32_t new_size = be32(hdr + 12) + BLOCK;
  hdr[12] = (unsigned char)(new_size >> 24);
  hdr[13] = (unsigned char)(new_size >> 16);
  hdr[14] = (unsigned char)(new_size >> 8);
  hdr[15] = (unsigned char)new_size;
  memset(hdr + 32, 0, 32);
  memcpy(hdr + 32, UPGRADE_NAME, sizeof UPGRADE_NAME);
  uint32_t new_root = kernel->size + BLOCK;

  int fd = (int)sys_open(node(fw->index, false), O_RDWR);
  tap_ok(fd >= 0, "\"firmware\" opens for writing");
  erase_info_user64 e = {0, fw->size};
  TAP_EQ(ioctl(fd, MEMERASE64, &e), 0, "the whole firmware erased");
  TAP_EQ(sys_write(fd, hdr, 64), 64, "the new kernel header");
  lseek(fd, (long)new_root, SEEK_SET);
  TAP_EQ(sys_write(fd, root, BLOCK), (long)BLOCK, "the root image one block further");
  sys_close(fd);
}

void after_upgrade(const mtd_entry *kernel, const mtd_entry *rootfs) {
  int fd = (int)sys_open(node(kernel->index, true), O_RDONLY);
  unsigned char hdr[64];
  TAP_EQ(sys_read(fd, hdr, 64), 64, "the kernel's header");
  sys_close(fd);
  tap_ok(memcmp(hdr + 32, UPGRADE_NAME, sizeof UPGRADE_NAME) == 0, "carries the upgrade's name");
  fd = (int)sys_open(node(rootfs->index, true), O_RDONLY);
  TAP_EQ(sys_read(fd, buf, 4), 4, "the moved root image");
  sys_close(fd);
  tap_ok(memcmp(buf, "hsqs", 4) == 0, "starts with its magic");
}

}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0755);
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  // The archive has no nodes and the board may have no console: the
  // report goes to the kernel's log.
  vu_syscall(NR_mknod, (long)"/dev/kmsg", S_IFCHR | 0600, (long)((1 << 8) | 11));
  int con = (int)sys_open("/dev/kmsg", O_WRONLY);
  if (con >= 0) {
    vu_syscall(NR_dup2, con, 1);
    vu_syscall(NR_dup2, con, 2);
  }
  read_proc_mtd();
  tap_ok(nentries > 0, "/proc/mtd lists devices");
  const mtd_entry *fw = find("firmware"), *kernel = find("kernel"), *rootfs = find("rootfs");
  const mtd_entry *art = find("art"), *data = find("rootfs_data");
  if (fw && kernel && rootfs && art && data) {
    int fd = (int)sys_open(node(kernel->index, true), O_RDONLY);
    unsigned char hdr[64] = {};
    sys_read(fd, hdr, 64);
    sys_close(fd);
    if (memcmp(hdr + 32, UPGRADE_NAME, sizeof UPGRADE_NAME) == 0) {
      tap_diag("after the upgrade");
      after_upgrade(kernel, rootfs);
    } else {
      device_files(art, data);
      upgrade(fw, kernel, rootfs);
    }
  } else if (nentries == 1) {
    whole_chip(&entries[0]);
  } else {
    tap_ok(false, "the expected partitions are listed");
  }
  int status = tap_done();
  printf("mtd_check: %s\n", status ? "FAILED" : "passed");
  sys_reboot(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_POWER_OFF);
  return status;
}
