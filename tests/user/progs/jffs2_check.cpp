// /init of the jffs2 archive, on a board whose NOR flash has a partition
// "jffs2". Its one argument picks the run:
//   ops     mount options and their refusals, statfs, a tree made with every
//           kind of name operation, read back after a remount;
//   verify  the tree of an earlier "ops" boot read back, and writing goes on;
//   fill    writing until -ENOSPC, every earlier file intact, space back
//           after deletions;
//   xattr   extended attributes: sharing, errors, listing by name space,
//           removal and replacement kept over a remount, the memory budget;
//   image   an image made by the host's tools with attributes, read back;
//   pages   the pages of a file in a host's image read one by one;
//   overlay a writable root: an overlay whose upper layer is on the flash,
//           changed on the first boot and read back on the next;
//   pool    the reserve pool: an ordinary user stopped at it, the
//           administrator and deletions not;
//   cut     files written and fsynced one by one, a line per completed
//           fsync, after checking what an earlier (possibly cut) run left;
//           first, as a writable root's set-up does, an overlay mounted
//           over the flash and a setting saved through it.
//   rootdown as the firmware's /init on a writable root: files written and
//           mostly deleted, then power-off (or restart, "rootdown PAUSE
//           restart") at once, the file system still mounted.
// Reports in TAP on the kernel log and powers the board off.
#include <vu/child.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

constexpr unsigned long JFFS2_MAGIC = 0x72b6;
constexpr unsigned REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 672274793, REBOOT_POWER_OFF = 0x4321fedc,
                   REBOOT_RESTART = 0x01234567;
constexpr unsigned RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;

unsigned char buf[16384];

long do_mount(const char *opts = nullptr) { return sys_mount("mtd:jffs2", "/mnt", "jffs2", 0, opts); }

unsigned char pattern(unsigned seed, unsigned i) { return (unsigned char)((i * 7 + (i >> 9) + seed * 13) & 0xff); }

long put_file(const char *path, unsigned size, unsigned seed, bool sync = false) {
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fd;
  long ret = 0;
  for (unsigned off = 0; off < size && ret >= 0;) {
    unsigned n = size - off < sizeof buf ? size - off : (unsigned)sizeof buf;
    for (unsigned i = 0; i < n; i++) buf[i] = pattern(seed, off + i);
    // A short write is followed by one that says why.
    ret = sys_write((int)fd, buf, n);
    if (ret > 0) off += (unsigned)ret;
    if (ret == 0) ret = -1;
  }
  if (ret >= 0 && sync) ret = vu_syscall(NR_fsync, fd);
  sys_close((int)fd);
  return ret < 0 ? ret : 0;
}

// Whether the file holds exactly size bytes of the seed's pattern.
bool file_is(const char *path, unsigned size, unsigned seed) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return false;
  unsigned off = 0;
  bool ok = true;
  for (;;) {
    long n = sys_read((int)fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long i = 0; i < n && ok; i++) ok = buf[i] == pattern(seed, off + (unsigned)i);
    off += (unsigned)n;
  }
  sys_close((int)fd);
  return ok && off == size;
}

unsigned mode_of(const char *path) {
  vu_stat64 st;
  return sys_lstat64(path, &st) == 0 ? st.st_mode : 0;
}

vu_stat64 stat_of(const char *path) {
  vu_stat64 st;
  memset(&st, 0, sizeof st);
  sys_lstat64(path, &st);
  return st;
}

const char *get(const char *path) {
  static char text[512];
  text[0] = 0;
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return text;
  long n = sys_read((int)fd, text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  sys_close((int)fd);
  return text;
}

void put_text(const char *path, const char *text) {
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  sys_write((int)fd, text, strlen(text));
  sys_close((int)fd);
}

// --- ops and verify -------------------------------------------------------------

void make_tree() {
  static const unsigned sizes[] = {0, 1, 4095, 4096, 4097, 100000};
  char path[64];
  for (unsigned s : sizes) {
    snprintf(path, sizeof path, "/mnt/f%u", s);
    TAP_EQ(put_file(path, s, s), 0, "a file of %u bytes", s);
  }
  TAP_EQ(sys_mkdir("/mnt/d", 0755), 0, "mkdir");
  TAP_EQ(sys_mkdir("/mnt/d/e", 0700), 0, "mkdir inside it");
  put_text("/mnt/d/e/leaf", "leaf\n");
  TAP_EQ(sys_rmdir("/mnt/d"), -ENOTEMPTY, "rmdir of a directory with names: -ENOTEMPTY");
  TAP_EQ(sys_symlink("f4097", "/mnt/link"), 0, "symlink");
  char longtarget[256];
  memset(longtarget, 'x', 255);
  longtarget[255] = 0;
  TAP_EQ(sys_symlink(longtarget, "/mnt/longlink"), -ENAMETOOLONG, "a 255-byte link target: -ENAMETOOLONG");
  TAP_EQ(sys_mknod("/mnt/tty", S_IFCHR | 0600, (4u << 8) | 64u), 0, "mknod of a character device");
  TAP_EQ(sys_mknod("/mnt/fifo", S_IFIFO | 0644, 0), 0, "mknod of a FIFO");
  TAP_EQ(vu_syscall(NR_link, (long)"/mnt/f4096", (long)"/mnt/hard"), 0, "link");
  TAP_EQ(vu_syscall(NR_link, (long)"/mnt/d", (long)"/mnt/dlink"), -EPERM, "link of a directory: -EPERM");
  put_text("/mnt/victim", "victim\n");
  put_text("/mnt/mover", "mover\n");
  TAP_EQ(sys_rename("/mnt/mover", "/mnt/victim"), 0, "rename over a file");
  put_text("/mnt/xa", "a\n");
  put_text("/mnt/xb", "b\n");
  TAP_EQ(sys_renameat2("/mnt/xa", "/mnt/xb", RENAME_EXCHANGE), 0, "rename with exchange");
  put_text("/mnt/wh", "white\n");
  TAP_EQ(sys_renameat2("/mnt/wh", "/mnt/whnew", RENAME_WHITEOUT), 0, "rename with whiteout");
  put_text("/mnt/gone", "gone\n");
  TAP_EQ(sys_unlink("/mnt/gone"), 0, "unlink");
  TAP_EQ(sys_mkdir("/mnt/empty", 0755), 0, "mkdir of one to remove");
  TAP_EQ(sys_rmdir("/mnt/empty"), 0, "rmdir of an empty directory");
  // Truncation down and up: the tail comes back as zeros.
  TAP_EQ(put_file("/mnt/trunc", 10000, 3), 0, "a file to truncate");
  TAP_EQ(vu_syscall(NR_truncate, (long)"/mnt/trunc", 5000), 0, "truncate down");
  TAP_EQ(vu_syscall(NR_truncate, (long)"/mnt/trunc", 9000), 0, "truncate up");
  TAP_EQ(sys_chmod("/mnt/f1", 04711), 0, "chmod");
  TAP_EQ(sys_lchown("/mnt/f4095", 1234, 567), 0, "chown");
  TAP_EQ(sys_set_times("/mnt/f0", 1700000000, 1700000005), 0, "utimes");
  // A write inside a page, and one that reaches the page's end.
  TAP_EQ(put_file("/mnt/patch", 8192, 5), 0, "a file to patch");
  long fd = sys_open("/mnt/patch", O_WRONLY);
  sys_lseek((int)fd, 4090, 0);
  TAP_EQ(sys_write((int)fd, "ABCD", 4), 4, "4 bytes at 4090");
  sys_lseek((int)fd, 4090, 0);
  TAP_EQ(sys_write((int)fd, "0123456789", 10), 10, "10 bytes at 4090");
  sys_close((int)fd);
}

void check_tree(const char *when) {
  tap_diag("the tree %s", when);
  static const unsigned sizes[] = {0, 1, 4095, 4096, 4097, 100000};
  char path[64];
  for (unsigned s : sizes) {
    snprintf(path, sizeof path, "/mnt/f%u", s);
    tap_ok(file_is(path, s, s), "%s reads back", path);
  }
  TAP_STREQ(get("/mnt/d/e/leaf"), "leaf\n", "a deep file");
  TAP_EQ(mode_of("/mnt/d/e"), S_IFDIR | 0700, "a directory's mode");
  char target[64] = {};
  vu_syscall(NR_readlink, (long)"/mnt/link", (long)target, sizeof target - 1);
  TAP_STREQ(target, "f4097", "the link's target");
  TAP_EQ(stat_of("/mnt/link").st_size_lo, 5, "the link's size is its target's length");
  TAP_EQ(mode_of("/mnt/longlink"), 0, "no over-long link");
  vu_stat64 st = stat_of("/mnt/tty");
  TAP_EQ(st.st_mode, S_IFCHR | 0600, "the device's mode");
  TAP_EQ(st.st_rdev, (4u << 8) | 64u, "the device's number");
  TAP_EQ(mode_of("/mnt/fifo"), S_IFIFO | 0644, "the FIFO");
  st = stat_of("/mnt/hard");
  TAP_EQ(st.st_nlink, 2, "the hard link's count");
  tap_ok(file_is("/mnt/hard", 4096, 4096), "the hard link's contents");
  TAP_STREQ(get("/mnt/victim"), "mover\n", "the renamed file replaced its victim");
  TAP_EQ(mode_of("/mnt/mover"), 0, "the old name is gone");
  TAP_STREQ(get("/mnt/xa"), "b\n", "exchange: first name");
  TAP_STREQ(get("/mnt/xb"), "a\n", "exchange: second name");
  st = stat_of("/mnt/wh");
  tap_ok((st.st_mode & S_IFMT) == S_IFCHR && st.st_rdev == 0, "a whiteout 0/0 at the old name");
  TAP_STREQ(get("/mnt/whnew"), "white\n", "the whiteout's file moved");
  TAP_EQ(mode_of("/mnt/gone"), 0, "unlinked stays unlinked");
  TAP_EQ(mode_of("/mnt/empty"), 0, "removed directory stays removed");
  long fd = sys_open("/mnt/trunc", O_RDONLY);
  long n = sys_read((int)fd, buf, sizeof buf);
  sys_close((int)fd);
  TAP_EQ(n, 9000, "the truncated file's size");
  bool ok = true;
  for (unsigned i = 0; i < 5000 && ok; i++) ok = buf[i] == pattern(3, i);
  for (unsigned i = 5000; i < 9000 && ok; i++) ok = buf[i] == 0;
  tap_ok(ok, "truncated data, then zeros");
  TAP_EQ(mode_of("/mnt/f1"), S_IFREG | 04711, "chmod stays");
  st = stat_of("/mnt/f4095");
  tap_ok(st.st_uid == 1234 && st.st_gid == 567, "chown stays");
  st = stat_of("/mnt/f0");
  TAP_EQ(st.st_mtime, 1700000005, "utimes stays");
  fd = sys_open("/mnt/patch", O_RDONLY);
  n = sys_read((int)fd, buf, sizeof buf);
  sys_close((int)fd);
  ok = n == 8192;
  for (unsigned i = 0; i < 8192 && ok; i++) {
    unsigned char want = pattern(5, i);
    if (i >= 4090 && i < 4100) want = (unsigned char)('0' + (i - 4090));
    ok = buf[i] == want;
  }
  tap_ok(ok, "the patched file");
}

// The nice value of the task whose /proc/PID/stat names `comm`, or 99.
int nice_of(const char *comm) {
  static char dents[4096];
  long fd = sys_open("/proc", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 99;
  int nice = 99;
  char want[40];
  snprintf(want, sizeof want, "(%s)", comm);
  for (;;) {
    long n = sys_getdents64((int)fd, dents, sizeof dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)((unsigned char)dents[off + 16] << 8 | (unsigned char)dents[off + 17]);
      const char *name = dents + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      char path[48];
      snprintf(path, sizeof path, "/proc/%s/stat", name);
      const char *stat = read_text(path);
      if (!stat || !strstr(stat, want)) continue;
      // Field 19 is the nice value; fields after the name are plain.
      const char *p = strchr(stat, ')');
      for (int field = 2; p && field < 19; field++) p = strchr(p + 1, ' ');
      if (p) {
        int sign = p[1] == '-' ? -1 : 1, v = 0;
        for (const char *q = p + 1 + (sign < 0); *q >= '0' && *q <= '9'; q++) v = v * 10 + (*q - '0');
        nice = sign * v;
      }
    }
  }
  sys_close((int)fd);
  return nice;
}

// The index of the MTD device named `name`, from /proc/mtd.
int mtd_index(const char *name) {
  const char *t = read_text("/proc/mtd");
  char quoted[40];
  snprintf(quoted, sizeof quoted, "\"%s\"", name);
  const char *at = t ? strstr(t, quoted) : nullptr;
  if (!at) return -1;
  while (at > t && at[-1] != '\n') at--;
  int idx = 0;
  for (at += 3; *at >= '0' && *at <= '9'; at++) idx = idx * 10 + (*at - '0');
  return idx;
}

void run_ops() {
  TAP_EQ(do_mount("compr=lzo"), -EINVAL, "compr=lzo: -EINVAL");
  TAP_EQ(do_mount("bogus"), -EINVAL, "an unknown option: -EINVAL");
  TAP_EQ(do_mount("rp_size=2048"), -EINVAL, "a pool larger than the partition: -EINVAL");
  TAP_EQ(do_mount("compr=none,rp_size=16"), 0, "mount with compr=none and rp_size");
  const char *mounts = get("/proc/mounts");
  tap_ok(strstr(mounts, "jffs2 rw,noatime,compr=none,rp_size=16") != nullptr ||
             (strstr(mounts, ",compr=none") && strstr(mounts, ",rp_size=16")),
         "/proc/mounts shows the options");
  vu_statfs sf;
  TAP_EQ(sys_statfs("/mnt", &sf), 0, "statfs");
  TAP_EQ(sf.f_type, JFFS2_MAGIC, "statfs type");
  TAP_EQ(sf.f_blocks, 256, "statfs blocks of a 1 MiB partition");
  TAP_EQ(sf.f_bsize, 4096, "statfs block size");
  char thread[32];
  snprintf(thread, sizeof thread, "jffs2_gcd_mtd%d", mtd_index("jffs2"));
  TAP_EQ(nice_of(thread), 10, "the collector thread %s runs at nice 10", thread);
  TAP_EQ(sys_mount(nullptr, "/mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0, "remount read-only");
  // The remount waits for the thread to end; the dead thread's record may
  // still be listed for a moment, until it is released.
  for (int i = 0; i < 100 && nice_of(thread) != 99; i++) sleep_ms(1);
  TAP_EQ(nice_of(thread), 99, "without its collector thread");
  TAP_EQ(sys_open("/mnt/ro", O_WRONLY | O_CREAT, 0644), -EROFS, "and refusing writes");
  TAP_EQ(sys_mount(nullptr, "/mnt", nullptr, MS_REMOUNT, nullptr), 0, "remount writable");
  TAP_EQ(nice_of(thread), 10, "the thread is back");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  // The MTD block device names the same flash.
  char blk[32];
  snprintf(blk, sizeof blk, "/dev/mtdblock%d", mtd_index("jffs2"));
  TAP_EQ(sys_mknod(blk, S_IFBLK | 0600, (31u << 8) | (unsigned)mtd_index("jffs2")), 0, "%s", blk);
  TAP_EQ(sys_mount(blk, "/mnt", "jffs2", 0, nullptr), 0, "mount by its block device");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  TAP_EQ(do_mount(), 0, "mount again");
  make_tree();
  check_tree("as written");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  TAP_EQ(do_mount(), 0, "remount");
  check_tree("after a remount");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount before power-off");
}

void run_verify() {
  TAP_EQ(do_mount(), 0, "mount after a reboot");
  check_tree("after a reboot");
  TAP_EQ(put_file("/mnt/more", 20000, 9), 0, "writing goes on");
  tap_ok(file_is("/mnt/more", 20000, 9), "and reads back");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

// --- xattr ----------------------------------------------------------------------

constexpr int XATTR_CREATE = 1;

long removexattr(const char *path, const char *name) {
  return vu_syscall(NR_lremovexattr, (long)path, (long)name);
}

// The names a listing returns, space-separated.
const char *list_names(const char *path) {
  static char out[512];
  char list[512];
  out[0] = 0;
  long n = sys_llistxattr(path, list, sizeof list);
  for (long i = 0; i < n;) {
    if (out[0]) strcat(out, " ");
    strcat(out, list + i);
    i += (long)strlen(list + i) + 1;
  }
  return out;
}

int list_as_user() {
  if (vu_syscall(NR_setresuid, 1000, 1000, 1000)) return 100;
  return strcmp(list_names("/mnt/b"), "user.shared") == 0 ? 0 : 1;
}

void run_xattr() {
  TAP_EQ(do_mount(), 0, "mount");
  put_text("/mnt/a", "a\n");
  put_text("/mnt/b", "b\n");
  TAP_EQ(sys_lsetxattr("/mnt/a", "user.shared", "value", 5), 0, "a user attribute on one file");
  TAP_EQ(sys_lsetxattr("/mnt/b", "user.shared", "value", 5), 0, "the same pair on another");
  TAP_EQ(sys_lsetxattr("/mnt/b", "trusted.admin", "t", 1), 0, "a trusted attribute");
  char value[16] = {};
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.shared", nullptr, 0), 5, "no buffer: the length");
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.shared", value, 4), -ERANGE, "a buffer one byte short: -ERANGE");
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.shared", value, sizeof value), 5, "the value's length");
  TAP_STREQ(value, "value", "the value");
  TAP_EQ(sys_lsetxattr("/mnt/a", "user.shared", "x", 1, XATTR_CREATE), -EEXIST, "create-only on a name that is there");
  TAP_EQ(removexattr("/mnt/a", "user.missing"), -ENODATA, "removing a missing one: -ENODATA");
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.missing", value, sizeof value), -ENODATA, "getting a missing one");
  TAP_STREQ(list_names("/mnt/b"), "trusted.admin user.shared", "the administrator lists both name spaces");
  TAP_EQ(run_in_child(list_as_user), 0, "an ordinary user lists only user. names");
  TAP_EQ(removexattr("/mnt/a", "user.shared"), 0, "remove");
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.shared", value, sizeof value), -ENODATA, "removed");
  TAP_EQ(sys_lsetxattr("/mnt/b", "user.other", "1234", 4), 0, "a second name");
  TAP_EQ(sys_lsetxattr("/mnt/b", "user.other", "56789", 5), 0, "replaced");
  // Values past the loaded-data budget: older ones are unloaded, and still read back.
  static char big[4000];
  char name[32], path[32];
  bool ok = true;
  for (int i = 0; i < 12 && ok; i++) {
    snprintf(path, sizeof path, "/mnt/big%d", i);
    put_text(path, "big\n");
    memset(big, 'a' + i, sizeof big);
    snprintf(name, sizeof name, "user.big%d", i);
    ok = sys_lsetxattr(path, name, big, sizeof big) == 0;
  }
  tap_ok(ok, "12 values of 4000 bytes");
  ok = true;
  for (int i = 0; i < 12 && ok; i++) {
    snprintf(path, sizeof path, "/mnt/big%d", i);
    snprintf(name, sizeof name, "user.big%d", i);
    static char got[4000];
    ok = sys_lgetxattr(path, name, got, sizeof got) == (long)sizeof got && got[0] == 'a' + i && got[3999] == 'a' + i;
  }
  tap_ok(ok, "and they read back");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  TAP_EQ(do_mount(), 0, "remount");
  TAP_EQ(sys_lgetxattr("/mnt/a", "user.shared", value, sizeof value), -ENODATA, "the removal stays after a remount");
  memset(value, 0, sizeof value);
  TAP_EQ(sys_lgetxattr("/mnt/b", "user.shared", value, sizeof value), 5, "the other file keeps its pair");
  TAP_STREQ(value, "value", "with its value");
  memset(value, 0, sizeof value);
  TAP_EQ(sys_lgetxattr("/mnt/b", "user.other", value, sizeof value), 5, "the replaced value");
  TAP_STREQ(value, "56789", "is the newer one");
  TAP_EQ(sys_lgetxattr("/mnt/b", "trusted.admin", value, sizeof value), 1, "the trusted one");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

// An image the host's tools made: its attributes read back.
void run_image() {
  TAP_EQ(do_mount(), 0, "mount the host's image");
  TAP_STREQ(get("/mnt/f"), "hi\n", "a file");
  char value[32] = {};
  TAP_EQ(sys_lgetxattr("/mnt/f", "user.color", value, sizeof value), 4, "its attribute");
  TAP_STREQ(value, "blue", "and value");
  memset(value, 0, sizeof value);
  TAP_EQ(sys_lgetxattr("/mnt/g", "user.color", value, sizeof value), 4, "the same pair on another file");
  TAP_STREQ(value, "blue", "and value");
  TAP_STREQ(list_names("/mnt/g"), "user.size user.color", "the other file's names");
  memset(value, 0, sizeof value);
  TAP_EQ(sys_lgetxattr("/mnt/d", "user.dir", value, sizeof value), 3, "a directory's attribute");
  TAP_EQ(sys_lsetxattr("/mnt/f", "user.more", "x", 1), 0, "a new one on the host's file");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  TAP_EQ(do_mount(), 0, "remount");
  TAP_EQ(sys_lgetxattr("/mnt/f", "user.more", value, sizeof value), 1, "the new one stays");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

// --- overlay --------------------------------------------------------------------

long mount_overlay() {
  return sys_mount("overlay", "/root", "overlay", 0, "lowerdir=/lower,upperdir=/mnt/upper,workdir=/mnt/work");
}

// A writable root: the in-memory lower tree under an overlay whose upper
// layer is on the flash.
void run_overlay() {
  sys_mkdir("/lower", 0755);
  sys_mkdir("/lower/etc", 0755);
  sys_mkdir("/lower/old", 0755);
  put_text("/lower/etc/config", "factory\n");
  put_text("/lower/etc/remove-me", "lower\n");
  put_text("/lower/old/inside", "lower\n");
  sys_mkdir("/root", 0755);
  bool again = false;
  TAP_EQ(do_mount(), 0, "mount the flash");
  if (mode_of("/mnt/upper")) again = true;
  if (!again) {
    TAP_EQ(sys_mkdir("/mnt/upper", 0755), 0, "the upper directory");
    TAP_EQ(sys_mkdir("/mnt/work", 0755), 0, "the work directory");
  }
  TAP_EQ(mount_overlay(), 0, "the overlay over it");
  if (!again) {
    put_text("/root/etc/config", "changed\n");
    TAP_EQ(sys_unlink("/root/etc/remove-me"), 0, "a lower file removed");
    TAP_EQ(sys_unlink("/root/old/inside"), 0, "a lower directory emptied");
    TAP_EQ(sys_rmdir("/root/old"), 0, "and removed");
    TAP_EQ(sys_mkdir("/root/old", 0755), 0, "and made anew (opaque)");
    put_text("/root/new", "new\n");
    TAP_EQ(sys_rename("/root/new", "/root/etc/new"), 0, "a rename on the overlay");
  }
  TAP_STREQ(get("/root/etc/config"), "changed\n", again ? "the change survives a reboot" : "the change reads back");
  TAP_EQ(mode_of("/root/etc/remove-me"), 0, "the removed file stays hidden");
  TAP_EQ(mode_of("/root/old/inside"), 0, "the new directory hides the lower one's names");
  TAP_STREQ(get("/root/etc/new"), "new\n", "the renamed file");
  TAP_STREQ(get("/lower/etc/config"), "factory\n", "the lower layer is untouched");
  TAP_EQ(sys_umount2("/root"), 0, "unmount the overlay");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount the flash");
}

// --- fill -----------------------------------------------------------------------

// An ordinary user writes until the reserve pool stops it.
int fill_as_user() {
  if (vu_syscall(NR_setresuid, 1000, 1000, 1000)) return 100;
  char path[64];
  for (int n = 0; n < 100; n++) {
    snprintf(path, sizeof path, "/mnt/pool/u%d", n);
    long ret = put_file(path, 16384, (unsigned)n);
    if (ret == -ENOSPC) return n;
    if (ret) return 101;
  }
  return 102;
}

void run_pool() {
  // A pool of 512 KiB: half the partition is for tasks that may use it.
  TAP_EQ(do_mount("compr=none,rp_size=512"), 0, "mount with a reserve pool");
  TAP_EQ(sys_mkdir("/mnt/pool", 0777), 0, "a directory anyone may write");
  sys_chmod("/mnt/pool", 0777);
  long n = run_in_child(fill_as_user);
  tap_ok(n > 0 && n < 100, "an ordinary user gets -ENOSPC at the pool (after %ld files)", n);
  TAP_EQ(put_file("/mnt/pool/root", 16384, 77), 0, "the administrator still writes into the pool");
  TAP_EQ(sys_unlink("/mnt/pool/u0"), 0, "deletions still succeed");
  tap_ok(file_is("/mnt/pool/root", 16384, 77), "what was written is intact");
  char path[64];
  // The file the pool stopped may exist, short.
  for (long i = 1; i <= n; i++) {
    snprintf(path, sizeof path, "/mnt/pool/u%ld", i);
    sys_unlink(path);
  }
  sys_unlink("/mnt/pool/root");
  sys_unlink("/mnt/pool/u0");
  TAP_EQ(sys_rmdir("/mnt/pool"), 0, "the pool's directory goes");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

void run_fill() {
  // Uncompressed, so the space each file takes is known.
  TAP_EQ(do_mount("compr=none"), 0, "mount");
  char path[64];
  int n = 0;
  long ret = 0;
  for (; n < 200; n++) {
    snprintf(path, sizeof path, "/mnt/fill%d", n);
    ret = put_file(path, 16384, (unsigned)n);
    if (ret) break;
  }
  TAP_EQ(ret, -ENOSPC, "filling ends in -ENOSPC");
  tap_diag("%d files fitted", n);
  printf("jffs2-fill: %d\n", n);
  bool ok = true;
  for (int i = 0; i < n && ok; i++) {
    snprintf(path, sizeof path, "/mnt/fill%d", i);
    ok = file_is(path, 16384, (unsigned)i);
  }
  tap_ok(ok, "every earlier file is intact");
  snprintf(path, sizeof path, "/mnt/fill%d", n);
  sys_unlink(path);
  for (int i = 0; i < n; i += 2) {
    snprintf(path, sizeof path, "/mnt/fill%d", i);
    long r = sys_unlink(path);
    if (r && ok) tap_diag("unlink %s: %ld", path, r);
    if (r) ok = false;
  }
  tap_ok(ok, "deletions succeed on a full file system");
  ret = 0;
  for (int i = 0; i < n / 3 && !ret; i++) {
    snprintf(path, sizeof path, "/mnt/again%d", i);
    ret = put_file(path, 16384, 100u + (unsigned)i);
  }
  TAP_EQ(ret, 0, "after deletions the collector makes room again");
  ok = true;
  for (int i = 1; i < n && ok; i += 2) {
    snprintf(path, sizeof path, "/mnt/fill%d", i);
    ok = file_is(path, 16384, (unsigned)i);
  }
  tap_ok(ok, "the files kept are intact");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
  TAP_EQ(do_mount("compr=none"), 0, "remount");
  ok = true;
  for (int i = 1; i < n && ok; i += 2) {
    snprintf(path, sizeof path, "/mnt/fill%d", i);
    ok = file_is(path, 16384, (unsigned)i);
  }
  for (int i = 0; i < n / 3 && ok; i++) {
    snprintf(path, sizeof path, "/mnt/again%d", i);
    ok = file_is(path, 16384, 100u + (unsigned)i);
  }
  tap_ok(ok, "and after a remount");
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

// --- pages ----------------------------------------------------------------------

// The pages of /big, each written with its index's pattern, read one by one
// from an image the host made and damaged: what each read gave.
void run_pages() {
  TAP_EQ(do_mount(), 0, "mount the host's image");
  long fd = sys_open("/mnt/big", O_RDONLY);
  tap_ok(fd >= 0, "open the file");
  for (unsigned p = 0; fd >= 0 && p < 5; p++) {
    memset(buf, 0xee, 4096);
    long n = vu_syscall(NR_pread64, fd, (long)buf, 4096, 0, 0, (long)(p * 4096));
    bool data = n == 4096, zeros = n == 4096;
    for (unsigned i = 0; i < 4096; i++) {
      data &= buf[i] == pattern(p, i);
      zeros &= buf[i] == 0;
    }
    printf("jffs2-page: %u %ld %s\n", p, n, data ? "data" : zeros ? "zeros" : "other");
  }
  if (fd >= 0) sys_close((int)fd);
  TAP_EQ(sys_umount2("/mnt"), 0, "unmount");
}

// --- cut ------------------------------------------------------------------------

constexpr int CUT_FILES = 12;
constexpr unsigned CUT_SIZE = 6000;
constexpr unsigned CUR_PAGES = 4, CUR_ROUNDS = 6, CUT_SAVES = 8;

// The page generations of "cur": each 4 KiB page holds one generation's bytes.
void report_cur() {
  long fd = sys_open("/mnt/cur", O_RDONLY);
  if (fd < 0) {
    printf("jffs2-cut: cur absent\n");
    return;
  }
  long n = sys_read((int)fd, buf, CUR_PAGES * 4096);
  sys_close((int)fd);
  printf("jffs2-cut: cur size %ld", n);
  for (unsigned p = 0; p * 4096 < (unsigned)(n > 0 ? n : 0); p++) {
    unsigned char g = buf[p * 4096];
    bool uniform = true;
    for (unsigned i = 0; i < 4096 && p * 4096 + i < (unsigned)n; i++) uniform &= buf[p * 4096 + i] == g;
    printf(uniform ? " %u" : " mixed", (unsigned)g);
  }
  printf("\n");
}

void run_cut() {
  // Uncompressed, so that every run moves enough data for the collector.
  long ret = do_mount("compr=none");
  printf("jffs2-cut: mount %ld\n", ret);
  if (ret) return;
  char path[64];
  int have = 0;
  for (int i = 0; i < CUT_FILES; i++) {
    snprintf(path, sizeof path, "/mnt/c%d", i);
    if (!mode_of(path)) {
      printf("jffs2-cut: c%d absent\n", i);
      continue;
    }
    printf("jffs2-cut: c%d %s\n", i, file_is(path, CUT_SIZE, (unsigned)i) ? "intact" : "damaged");
    have = i + 1;
  }
  report_cur();
  long fd;
  // What a writable root's set-up writes first at every boot: the
  // overlay's directories, its work directory made anew by its mount, and
  // a setting saved through it the safe way (written, synced, renamed over
  // the old one).
  sys_mkdir("/mnt/upper", 0755);
  sys_mkdir("/mnt/work", 0755);
  sys_mkdir("/lower", 0755);
  sys_mkdir("/root", 0755);
  const char *setting = get("/mnt/upper/setting");
  unsigned saved = 0;
  for (const char *p = setting; *p >= '0' && *p <= '9'; p++) saved = saved * 10 + (unsigned)(*p - '0');
  printf("jffs2-cut: setting %s\n", *setting ? setting : "absent");
  ret = mount_overlay();
  printf("jffs2-cut: overlay %ld\n", ret);
  // Each save leaves a handful of small nodes: blocks fill with many.
  for (unsigned n = 0; !ret && n < CUT_SAVES; n++) {
    char text[16];
    snprintf(text, sizeof text, "%u", ++saved);
    fd = sys_open("/root/setting.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && sys_write((int)fd, text, strlen(text)) == (long)strlen(text) &&
              vu_syscall(NR_fsync, fd) == 0;
    if (fd >= 0) sys_close((int)fd);
    if (!ok || sys_rename("/root/setting.new", "/root/setting")) break;
    printf("jffs2-cut: saved setting %u\n", saved);
  }
  if (!ret) sys_umount2("/root");
  // More work: the next files, and new generations of cur page by page.
  unsigned gen = 0;
  fd = sys_open("/mnt/cur", O_RDONLY);
  if (fd >= 0) {
    unsigned char g = 0;
    if (sys_read((int)fd, &g, 1) == 1) gen = g;
    sys_close((int)fd);
  }
  for (int i = have; i < CUT_FILES; i++) {
    snprintf(path, sizeof path, "/mnt/c%d", i);
    if (put_file(path, CUT_SIZE, (unsigned)i, true) == 0) printf("jffs2-cut: synced c%d\n", i);
    if (i % 3 == 2) {
      // Old files go, so the collector has blocks to reclaim.
      snprintf(path, sizeof path, "/mnt/c%d", i - 2);
      printf("jffs2-cut: unlinking c%d\n", i - 2);
      sys_unlink(path);
    }
  }
  for (unsigned round = 0; round < CUR_ROUNDS; round++) {
    gen = (gen + 1) & 0xff;
    fd = sys_open("/mnt/cur", O_WRONLY | O_CREAT, 0644);
    if (fd < 0) break;
    memset(buf, (int)gen, 4096);
    bool ok = true;
    for (unsigned p = 0; p < CUR_PAGES && ok; p++) ok = sys_write((int)fd, buf, 4096) == 4096;
    if (ok && vu_syscall(NR_fsync, fd) == 0) printf("jffs2-cut: synced cur %u\n", gen);
    sys_close((int)fd);
  }
  printf("jffs2-cut: done\n");
  sys_umount2("/mnt");
}

// --- down -----------------------------------------------------------------------

// Files written and deleted in `dir` until the collector has nodes to move
// out of mostly dirty blocks; then, after the pause the test names (in
// milliseconds), the board is powered off (or restarted) with the file
// system still mounted, as a router's power-off leaves its writable root.
void run_down(const char *dir, unsigned pause_ms, bool restart) {
  char path[64];
  sys_mkdir(dir, 0755);
  // Bytes no compressor shrinks, so that the nodes are as large as the
  // pages they hold; then two files of every three go: the blocks they
  // filled are mostly dirty, and the collector has the third to move out.
  unsigned x = 0x9e3779b9u;
  for (unsigned i = 0; i < 150; i++) {
    snprintf(path, sizeof path, "%s/d%u", dir, i);
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) break;
    for (unsigned k = 0; k < 6000; k++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      buf[k] = (unsigned char)x;
    }
    (void)sys_write((int)fd, buf, 6000);
    sys_close((int)fd);
  }
  for (unsigned i = 0; i < 150; i++) {
    if (i % 3 == 0) continue;
    snprintf(path, sizeof path, "%s/d%u", dir, i);
    sys_unlink(path);
  }
  vu_syscall(NR_sync);
  struct {
    long sec, nsec;
  } ts = {(long)(pause_ms / 1000), (long)(pause_ms % 1000) * 1000000};
  if (pause_ms) vu_syscall(NR_nanosleep, (long)&ts, 0);
  printf("jffs2-down: %s\n", restart ? "restarting" : "powering off");
  vu_syscall(NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, restart ? REBOOT_RESTART : REBOOT_POWER_OFF, 0);
}

}  // namespace

int main(int argc, char **argv, char **) {
  sys_mkdir("/dev", 0755);
  vu_syscall(NR_mknod, (long)"/dev/kmsg", 0x2000 | 0600, (long)((1u << 8) | 11u));
  long kmsg = sys_open("/dev/kmsg", O_WRONLY);
  if (kmsg >= 0 && kmsg != 1) vu_syscall(NR_dup2, kmsg, 1);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0);
  sys_mkdir("/mnt", 0755);
  const char *mode = argc > 1 ? argv[1] : "ops";
  if (!strcmp(mode, "ops"))
    run_ops();
  else if (!strcmp(mode, "verify"))
    run_verify();
  else if (!strcmp(mode, "fill"))
    run_fill();
  else if (!strcmp(mode, "pool"))
    run_pool();
  else if (!strcmp(mode, "xattr"))
    run_xattr();
  else if (!strcmp(mode, "overlay"))
    run_overlay();
  else if (!strcmp(mode, "image"))
    run_image();
  else if (!strcmp(mode, "cut"))
    run_cut();
  else if (!strcmp(mode, "pages"))
    run_pages();
  else if (!strcmp(mode, "rootdown")) {
    // On the writable root: "rootdown PAUSE [restart]".
    unsigned pause = 0;
    for (const char *p = argc > 2 ? argv[2] : ""; *p >= '0' && *p <= '9'; p++) pause = pause * 10 + (unsigned)(*p - '0');
    run_down("/data", pause, argc > 3 && !strcmp(argv[3], "restart"));
  }
  else
    tap_ok(false, "unknown mode %s", mode);
  if (!strcmp(mode, "cut")) {
    vu_syscall(NR_sync);
    vu_syscall(NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_POWER_OFF, 0);
  }
  return tap_finish();
}
