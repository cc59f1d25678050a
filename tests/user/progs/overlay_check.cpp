// /init of the overlay archive: overlays of tmpfs directories. Mount
// options and their failures, lookup through whiteouts and opaque
// directories, attributes and extended attributes, copy-up on change and
// on open, merged listings with their positions, and removing, creating
// and renaming names over lower ones. Powers the board off when every
// check passed; otherwise exits with the number of failed checks.
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned long OVERLAY_MAGIC = 0x794c7630;
// The leftmost lower layer is the top one, so /t/lower hides names in /t/lower2. workdir_checks
// searches /proc/mounts for this same text written out again, so a change here has to be made
// there too.
const char *const MAIN_OPTS = "lowerdir=/t/lower:/t/lower2,upperdir=/t/upper,workdir=/t/work";

// Used on the layers directly and also through /t/m, where the open itself makes the overlay
// create or copy up. A failed create only prints a diagnostic; it shows as a failure in whichever
// later check reads the file. The mode matters only when the file is new.
void put(const char *path, const char *text, int mode = 0644) {
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    tap_diag("cannot create %s: %ld", path, fd);
    return;
  }
  sys_write((int)fd, text, strlen(text));
  sys_close((int)fd);
}

// The file's contents as a string ("" when it cannot be read).
const char *get(const char *path) {
  // One static buffer serves all calls, so a result lasts until the next get(). Callers finish
  // comparing one file before they read another.
  static char buf[4096];
  buf[0] = '\0';
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return buf;
  long n = sys_read((int)fd, buf, sizeof buf - 1);
  // Contents beyond 4095 bytes are cut off, and a read error ends the string at 0, so it looks
  // like an empty file.
  buf[n > 0 ? n : 0] = '\0';
  sys_close((int)fd);
  return buf;
}

// Uses lstat, so a symbolic link counts by itself. A whiteout in /t/upper counts as existing too,
// which is why !exists() on an upper path also proves that no whiteout was left there.
bool exists(const char *path) {
  vu_stat64 st;
  return sys_lstat64(path, &st) == 0;
}

// Returns the type bits together with the permissions, so comparing with S_IFREG | 0600 tests both
// at once. A missing name gives 0, which matches no file type.
unsigned mode_of(const char *path) {
  vu_stat64 st;
  return sys_lstat64(path, &st) == 0 ? st.st_mode : 0;
}

// A whiteout is a character device with device number 0. The type alone is not enough:
// /t/lower/null is a character device too, but its number is 1/3.
bool is_whiteout(const char *path) {
  vu_stat64 st;
  return sys_lstat64(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR && st.st_rdev == 0;
}

// The names of a directory, space-separated and in listing order, without
// the dot entries.
const char *names(const char *path) {
  // Static like the buffer in get(): the next call overwrites the list, so a caller must be done
  // with one listing before it asks for another.
  static char out[512];
  char buf[1024];
  out[0] = '\0';
  long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
  // Differs from the empty string on purpose: a check that expects "" passes only if the directory
  // could be opened and had no entries.
  if (fd < 0) return "(none)";
  size_t used = 0;
  for (;;) {
    long n = sys_getdents64((int)fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // In a directory record the length sits at bytes 16 and 17, high byte first, then a type
      // byte at 18 and the name at 19. Bytes 0x00 0x18 give a length of 24.
      unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
      const char *name = buf + off + 19;
      // The separator is written only once something is in the list, so the names x and y give "x
      // y" with no space at either end, and the result can be compared as a whole string.
      if (strcmp(name, ".") && strcmp(name, "..")) used += (size_t)snprintf(out + used, sizeof out - used, "%s%s", used ? " " : "", name);
      off += reclen;
    }
  }
  sys_close((int)fd);
  return out;
}

// Matches whole words only. In "xa x" the search for "x" first hits position 0, where the next
// character is 'a', then moves on and accepts position 3. The test p == list comes first so that
// p[-1] is not read before the start of the list.
bool has_name(const char *list, const char *name) {
  size_t n = strlen(name);
  for (const char *p = list; (p = strstr(p, name)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// Same word test as has_name(), but it goes on after a match, so a name that a merged directory
// lists twice gives 2 instead of passing unnoticed.
int count_name(const char *list, const char *name) {
  int c = 0;
  size_t n = strlen(name);
  for (const char *p = list; (p = strstr(p, name)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) c++;
  return c;
}

// The mount point is fixed, so a successful mount has to be undone before the next independent
// one. mount_checks() unmounts after each of its two successes, which leaves /t/m free for
// workdir_checks().
long mount_overlay(const char *opts, unsigned long flags = 0) {
  return sys_mount("overlay", "/t/m", "overlay", flags, opts);
}

// The exit code lies in bits 8 to 15 of the wait status: a child that exits with 1 gives 0x0100,
// and the shift and mask turn that into 1.
long wait_child(long pid) {
  int status = 0;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return (status >> 8) & 0xff;
}

// Builds the layers by writing to them directly, before anything is mounted on /t/m. Most names
// belong to one particular later check, so changing a name, mode, owner or time here means
// changing the value expected there.
void make_layers() {
  sys_mkdir("/t/lower", 0755);
  sys_mkdir("/t/lower2", 0755);
  sys_mkdir("/t/upper", 0755);
  sys_mkdir("/t/work", 0755);
  sys_mkdir("/t/m", 0755);
  put("/t/lower/a", "lower-a");
  put("/t/lower/both", "L");
  put("/t/upper/both", "U");
  put("/t/lower/gone", "gone");
  put("/t/lower/hidden", "hidden");
  // A whiteout made by hand. It hides /t/lower/hidden in the merged view without the overlay
  // having been involved in removing it.
  sys_mknod("/t/upper/hidden", S_IFCHR, 0);
  sys_mkdir("/t/lower/fod", 0755);
  put("/t/lower/fod/inner", "x");
  put("/t/upper/fod", "file over dir");
  sys_mkdir("/t/lower/d", 0755);
  put("/t/lower/d/x", "x");
  put("/t/lower/d/y", "y");
  sys_mkdir("/t/upper/d", 0755);
  put("/t/upper/d/u1", "u1");
  put("/t/upper/d/y", "upper y");
  // An opaque directory in the top lower layer hides the one below; the
  // lowest layer's mark hides nothing.
  sys_mkdir("/t/lower/op", 0755);
  put("/t/lower/op/top", "t");
  sys_lsetxattr("/t/lower/op", "trusted.overlay.opaque", "y", 1);
  sys_mkdir("/t/lower2/op", 0755);
  put("/t/lower2/op/bottom", "b");
  sys_mkdir("/t/lower/lo", 0755);
  put("/t/lower/lo/top", "t");
  sys_mkdir("/t/lower2/lo", 0755);
  put("/t/lower2/lo/bottom", "b");
  sys_lsetxattr("/t/lower2/lo", "trusted.overlay.opaque", "y", 1);
  // An upper directory marked opaque over a lower one.
  sys_mkdir("/t/lower/od", 0755);
  put("/t/lower/od/under", "u");
  sys_mkdir("/t/upper/od", 0755);
  sys_lsetxattr("/t/upper/od", "trusted.overlay.opaque", "y", 1);
  sys_lsetxattr("/t/upper/od", "trusted.keep", "k", 1);
  put("/t/lower/ro", "read only");
  put("/t/lower/wr", "written");
  put("/t/lower/tr", "truncated");
  put("/t/lower/empty", "");
  // Major 1 and minor 3 give 0x103. Because the number is not 0, the overlay must show this node
  // and not take it for a whiteout.
  sys_mknod("/t/lower/null", S_IFCHR | 0666, (1 << 8) | 3);
  // The three modes differ from one another and from the usual 0755, so copy_up_checks() notices
  // if a copied parent gets a default mode or that of its neighbour.
  sys_mkdir("/t/lower/deep", 0751);
  sys_mkdir("/t/lower/deep/1", 0750);
  sys_mkdir("/t/lower/deep/1/2", 0705);
  put("/t/lower/deep/1/2/f", "deep");
  sys_lchown("/t/lower/deep/1", 5, 6);
  // The times are set after the file below has been created, because adding an entry would change
  // the directory's modification time again. The second value is the modification time that
  // copy_up_checks() expects: 2000 here, 4000 for the parent.
  sys_set_times("/t/lower/deep/1/2", 1000, 2000);
  sys_set_times("/t/lower/deep/1", 3000, 4000);
  put("/t/lower/xa", "attrs", 0640);
  sys_lchown("/t/lower/xa", 7, 8);
  sys_lsetxattr("/t/lower/xa", "trusted.foo", "bar", 3);
  // This mark on a regular file is there to be left out: copy-up has to carry over trusted.foo and
  // drop this attribute.
  sys_lsetxattr("/t/lower/xa", "trusted.overlay.opaque", "y", 1);
  sys_set_times("/t/lower/xa", 5000, 6000);
  put("/t/lower/guarded", "g", 0644);
  sys_symlink("a", "/t/lower/link");
  sys_mkdir("/t/lower/odir", 0755);
  put("/t/lower/odir/lx", "lx");
  sys_mkdir("/t/lower/mdir", 0755);
  put("/t/lower/mdir/m1", "1");
  put("/t/lower/mdir/m2", "2");
  sys_mkdir("/t/lower/ldir", 0755);
  put("/t/lower/ldir/in", "i");
  put("/t/lower/ren", "renamed");
  sys_mkdir("/t/lower/xsrc", 0755);
  put("/t/lower/xsrc/xf", "xf");
  sys_mkdir("/t/lower/xdst", 0755);
  put("/t/lower/ex1", "one");
  put("/t/lower/ex2", "two");
  // Twelve lower names, n00 to n11. With u from the upper layer, "added" from listing_checks() and
  // the two dot entries the merged directory reaches 16 entries, the size of the table that check
  // fills.
  for (int i = 0; i < 12; i++) {
    char p[32];
    snprintf(p, sizeof p, "/t/lower/many/n%02d", i);
    if (i == 0) sys_mkdir("/t/lower/many", 0755);
    put(p, "n");
  }
  sys_mkdir("/t/upper/many", 0755);
  put("/t/upper/many/u", "u");
}

void mount_checks() {
  TAP_EQ(mount_overlay("lowerdir=/t/lower"), -EINVAL, "one lower layer without upperdir is refused");
  TAP_EQ(mount_overlay("upperdir=/t/upper,workdir=/t/work"), -EINVAL, "no lowerdir is refused");
  TAP_EQ(mount_overlay("lowerdir=/t/lower,upperdir=/t/upper"), -EINVAL, "upperdir without workdir is refused");
  // Exists just for this one refusal. It is removed again so that it does not turn up as an entry
  // of the upper layer in the later mounts.
  sys_mkdir("/t/upper/w", 0755);
  TAP_EQ(mount_overlay("lowerdir=/t/lower,upperdir=/t/upper,workdir=/t/upper/w"), -EINVAL,
         "a workdir inside upperdir is refused");
  sys_rmdir("/t/upper/w");
  // /t2 is a tmpfs of its own and /t2/work exists, so the refusal is about the two directories
  // lying on different mounts and not about a missing path.
  TAP_EQ(mount_overlay("lowerdir=/t/lower,upperdir=/t/upper,workdir=/t2/work"), -EINVAL,
         "a workdir on another mount is refused");
  TAP_EQ(mount_overlay("lowerdir=/t/lower,upperdir=/t/upper,workdir=/t/work,bogus=1"), -EINVAL,
         "an unknown option is refused");
  TAP_EQ(mount_overlay("lowerdir=/t/lower,upperdir=/t/ro,workdir=/t/rowork"), -EINVAL,
         "a read-only upper layer is refused");
  static char many[1100];
  size_t n = (size_t)snprintf(many, sizeof many, "lowerdir=/");
  // The string starts with one layer and the loop adds 500 more, each as ":/". That makes 10 + 500
  // * 2 = 1010 characters, which fits the buffer, so the option string arrives uncut.
  for (int i = 1; i < 501; i++) n += (size_t)snprintf(many + n, sizeof many - n, ":/");
  TAP_EQ(mount_overlay(many), -EINVAL, "501 lower layers are refused");

  // Two lower layers alone make a read-only overlay.
  TAP_EQ(mount_overlay("lowerdir=/t/lower:/t/lower2"), 0, "two lower layers mount without upperdir");
  TAP_STREQ(get("/t/m/op/top"), "t", "the read-only overlay reads the top layer");
  TAP_EQ(sys_open("/t/m/newfile", O_WRONLY | O_CREAT, 0644), -EROFS, "the read-only overlay refuses a create");
  TAP_EQ(sys_unlink("/t/m/a"), -EROFS, "and an unlink");
  TAP_EQ(sys_mkdir("/t/m/nd", 0755), -EROFS, "and a mkdir");
  TAP_EQ(sys_rename("/t/m/a", "/t/m/b"), -EROFS, "and a rename");
  TAP_EQ(sys_chmod("/t/m/a", 0600), -EROFS, "and a chmod");
  TAP_EQ(sys_mount(nullptr, "/t/m", nullptr, MS_REMOUNT, nullptr), -EROFS,
         "remounting it read-write is refused");
  tap_ok(!exists("/t/upper/a") && !exists("/t/upper/newfile"), "the refused changes left the upper layer alone");
  TAP_EQ(sys_umount2("/t/m"), 0, "the read-only overlay unmounts");

  // An escaped colon names one directory.
  sys_mkdir("/t/co:lon", 0755);
  put("/t/co:lon/c", "colon");
  // The C++ literal holds one backslash before the colon. Without it the option would be split
  // there, into "/t/co" and "lon".
  TAP_EQ(mount_overlay("lowerdir=/t/co\\:lon:/t/lower2"), 0, "an escaped colon stays in the layer's name");
  TAP_STREQ(get("/t/m/c"), "colon", "the layer with a colon is read");
  // Readable here because /t/lower, whose opaque "op" hides this file in the other mounts, is not
  // one of the layers.
  TAP_STREQ(get("/t/m/op/bottom"), "b", "so is the second layer");
  {
    const char *mounts = get("/proc/mounts");
    // In the source \\134 stands for the text \134, the octal form in which /proc/mounts writes
    // the backslash of the option string.
    tap_ok(strstr(mounts, "overlay /t/m overlay ro,relatime,lowerdir=/t/co\\134:lon:/t/lower2") ||
               strstr(mounts, "lowerdir=/t/co\\134:lon:/t/lower2"),
           "/proc/mounts shows the escaped backslash");
  }
  sys_umount2("/t/m");
}

// Leaves the overlay mounted on /t/m. The lookup, attribute, copy-up, listing and change checks
// all work on this mount, and main() unmounts it after them.
void workdir_checks() {
  // Leftovers in "work" are removed at mount.
  sys_mkdir("/t/work/work", 0755);
  put("/t/work/work/junk", "j");
  sys_mkdir("/t/work/work/sub", 0755);
  put("/t/work/work/sub/f", "f");
  // An empty directory two levels below "work" is as deep as the leftovers go here.
  // readonly_work_checks() puts a file into a directory at this same depth and expects the
  // clean-up to fail.
  sys_mkdir("/t/work/work/sub/empty", 0755);
  TAP_EQ(mount_overlay(MAIN_OPTS), 0, "the overlay mounts over a leftover work directory");
  tap_ok(exists("/t/work/work") && !exists("/t/work/work/junk") && !exists("/t/work/work/sub"),
         "the leftover work directory was emptied and made again");
  TAP_EQ(mode_of("/t/work/work"), S_IFDIR, "the new work directory has no permission bits");
  vu_statfs sf;
  TAP_EQ(sys_statfs("/t/m", &sf), 0, "statfs of the overlay");
  TAP_EQ(sf.f_type, OVERLAY_MAGIC, "statfs reports the overlay's magic");
  const char *mounts = get("/proc/mounts");
  tap_ok(strstr(mounts, "lowerdir=/t/lower:/t/lower2,upperdir=/t/upper,workdir=/t/work") != nullptr,
         "/proc/mounts shows the three options");
}

// Uses its own mount point, upper and work directories, so the spoilt work tree does not disturb
// the main overlay. Only /t/lower is shared, and by then /t/m has been unmounted.
void readonly_work_checks() {
  // A work tree that cannot be removed: a non-empty directory two levels
  // down.
  sys_mkdir("/t/w2", 0755);
  sys_mkdir("/t/u2", 0755);
  sys_mkdir("/t/w2/work", 0755);
  sys_mkdir("/t/w2/work/a", 0755);
  sys_mkdir("/t/w2/work/a/b", 0755);
  put("/t/w2/work/a/b/c", "c");
  TAP_EQ(sys_mount("overlay", "/t/m2", "overlay", 0, "lowerdir=/t/lower,upperdir=/t/u2,workdir=/t/w2"), 0,
         "a work directory that cannot be removed still mounts");
  TAP_EQ(sys_mkdir("/t/m2/x", 0755), -EROFS, "but read-only");
  TAP_EQ(sys_mount(nullptr, "/t/m2", nullptr, MS_REMOUNT, nullptr), -EROFS,
         "and remounting it read-write is refused");
  sys_umount2("/t/m2");
}

// Needs the layers as make_layers() left them: attr_checks() changes "a" and change_checks()
// removes "both", so this has to run before them.
void lookup_checks() {
  TAP_STREQ(get("/t/m/both"), "U", "the upper file hides the lower one");
  TAP_STREQ(get("/t/m/a"), "lower-a", "a lower-only file is read from the lower layer");
  TAP_EQ(sys_open("/t/m/hidden", O_RDONLY), -ENOENT, "an upper whiteout hides the lower name");
  TAP_EQ(mode_of("/t/m/fod") & S_IFMT, S_IFREG, "an upper file hides a lower directory");
  // The path goes through a name that is now a regular file, so the answer is the not-a-directory
  // error and not -ENOENT.
  TAP_EQ(sys_open("/t/m/fod/inner", O_RDONLY), -20, "the hidden directory's entries are gone");
  TAP_STREQ(names("/t/m/op"), "top", "an opaque lower directory hides the layer below");
  const char *lo = names("/t/m/lo");
  tap_ok(has_name(lo, "top") && has_name(lo, "bottom"), "the lowest layer's opaque mark is ignored");
  TAP_STREQ(names("/t/m/od"), "", "an opaque upper directory hides the lower one");
}

void attr_checks() {
  // Two steps in one call: the file is first copied to the upper layer, then the mode is changed
  // on the copy. The next checks look at both layers to prove that the lower file took no part in
  // the change.
  TAP_EQ(sys_chmod("/t/m/a", 0600), 0, "chmod of a lower-only file");
  TAP_EQ(mode_of("/t/upper/a"), S_IFREG | 0600, "copied it up with the new mode");
  TAP_EQ(mode_of("/t/lower/a"), S_IFREG | 0644, "the lower file is unchanged");
  TAP_STREQ(get("/t/upper/a"), "lower-a", "the copy has the contents");
  TAP_EQ(mode_of("/t/m/a"), S_IFREG | 0600, "the overlay shows the new mode");

  // Giving up the user id cannot be undone, so it happens in a child. The child reports through
  // its exit code: 0 if the chmod gave -EPERM, 1 for any other result.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    vu_syscall(NR_setuid, 1000);
    long r = sys_chmod("/t/m/guarded", 0777);
    vu_syscall(NR_exit, r == -EPERM ? 0 : 1);
  }
  TAP_EQ(wait_child(pid), 0, "chmod by a user without the right is refused");
  // The right to change the file has to be tested before the copy-up. In the other order a refused
  // call would still leave a copy in the upper layer.
  tap_ok(!exists("/t/upper/guarded"), "and copies nothing up");

  char buf[64];
  TAP_EQ(sys_lsetxattr("/t/m/a", "trusted.overlay.opaque", "y", 1), -EPERM,
         "trusted.overlay.opaque cannot be set through the overlay");
  TAP_EQ(sys_lgetxattr("/t/m/od", "trusted.overlay.opaque", buf, sizeof buf), -ENODATA,
         "the opaque mark of an upper directory reads as absent");
  long len = sys_llistxattr("/t/m/od", buf, sizeof buf);
  // An attribute list is a run of names, each ended by a zero byte. The expected length is
  // therefore 12 + 1 = 13, and a hidden name that leaked into the list would make it longer.
  tap_ok(len == (long)sizeof "trusted.keep" && !memcmp(buf, "trusted.keep", sizeof "trusted.keep"),
         "and is left out of its attribute list");
  TAP_EQ(sys_lgetxattr("/t/m/od", "trusted.keep", buf, sizeof buf), 1, "its other attributes read");

  long fd = sys_open("/t/m/ro", O_RDONLY);
  sys_close((int)fd);
  tap_ok(fd >= 0 && !exists("/t/upper/ro"), "an open for reading copies nothing up");
  // Nothing is written through this descriptor: the open for writing alone has to trigger the
  // copy.
  fd = sys_open("/t/m/wr", O_WRONLY);
  sys_close((int)fd);
  tap_ok(fd >= 0 && exists("/t/upper/wr"), "an open for writing copies up");
  TAP_STREQ(get("/t/upper/wr"), "written", "with the contents");
  fd = sys_open("/t/m/tr", O_WRONLY | O_TRUNC);
  if (fd >= 0) sys_write((int)fd, "new", 3);
  sys_close((int)fd);
  // If the old contents had survived the open, writing three bytes over "truncated" would give
  // "newncated".
  TAP_STREQ(get("/t/upper/tr"), "new", "an open with O_TRUNC copies up an empty file");
  TAP_STREQ(get("/t/lower/tr"), "truncated", "and leaves the lower file alone");
  // Writes to a device node go to the device and do not change the file system, so there is
  // nothing to copy up.
  fd = sys_open("/t/m/null", O_WRONLY);
  if (fd >= 0) sys_write((int)fd, "z", 1);
  sys_close((int)fd);
  tap_ok(fd >= 0 && !exists("/t/upper/null"), "a lower character device opened for writing is not copied");
}

void copy_up_checks() {
  // The file can only be copied once its parents exist in the upper layer, so this one open
  // creates deep, deep/1 and deep/1/2 there first. The append then turns "deep" into "deep+".
  long fd = sys_open("/t/m/deep/1/2/f", O_WRONLY | O_APPEND);
  if (fd >= 0) sys_write((int)fd, "+", 1);
  sys_close((int)fd);
  TAP_STREQ(get("/t/upper/deep/1/2/f"), "deep+", "a write three directories deep copies the file up");
  TAP_EQ(mode_of("/t/upper/deep"), S_IFDIR | 0751, "with its first parent's mode");
  TAP_EQ(mode_of("/t/upper/deep/1"), S_IFDIR | 0750, "its second parent's mode");
  TAP_EQ(mode_of("/t/upper/deep/1/2"), S_IFDIR | 0705, "and its third parent's mode");
  vu_stat64 st;
  sys_lstat64("/t/upper/deep/1", &st);
  tap_ok(st.st_uid == 5 && st.st_gid == 6, "a copied directory keeps its owner and group");
  // Creating "2" inside the copied directory changes its modification time, so the overlay has to
  // put the lower directory's time back afterwards. The same holds for deep/1/2 once "f" is
  // created in it.
  TAP_EQ(st.st_mtime, 4000, "and its modification time");
  sys_lstat64("/t/upper/deep/1/2", &st);
  TAP_EQ(st.st_mtime, 2000, "the parent of the file keeps its time");

  // Opened for writing but not written, so that the copy's size and times come from the copy-up
  // alone.
  fd = sys_open("/t/m/xa", O_RDWR);
  sys_close((int)fd);
  sys_lstat64("/t/upper/xa", &st);
  TAP_EQ(st.st_mode, S_IFREG | 0640, "a copied file keeps its mode");
  tap_ok(st.st_uid == 7 && st.st_gid == 8, "its owner and group");
  tap_ok(st.st_atime == 5000 && st.st_mtime == 6000, "its access and modification times");
  char buf[16];
  long n = sys_lgetxattr("/t/upper/xa", "trusted.foo", buf, sizeof buf);
  tap_ok(n == 3 && !memcmp(buf, "bar", 3), "and its extended attributes");
  TAP_EQ(sys_lgetxattr("/t/upper/xa", "trusted.overlay.opaque", buf, sizeof buf), -ENODATA,
         "but not a lower trusted.overlay.opaque");

  TAP_EQ(sys_lchown("/t/m/link", 3, 4), 0, "chown of a lower symbolic link");
  n = sys_readlink("/t/upper/link", buf, sizeof buf);
  // readlink returns the length and adds no terminator, so the one byte is compared directly.
  tap_ok(n == 1 && buf[0] == 'a', "the copied link keeps its target");
  sys_lstat64("/t/upper/link", &st);
  tap_ok((st.st_mode & S_IFMT) == S_IFLNK && st.st_uid == 3, "and is a link with the new owner");

  fd = sys_open("/t/m/empty", O_WRONLY);
  sys_close((int)fd);
  sys_lstat64("/t/upper/empty", &st);
  tap_ok(fd >= 0 && st.st_size_lo == 0 && (st.st_mode & S_IFMT) == S_IFREG, "an empty file copies up empty");

  // Two megabytes and a bit: three splices.
  static char big[64 * 1024];
  // Written into the lower layer while the overlay is mounted. Nothing has looked up "big" through
  // /t/m before this point, so the overlay first sees the finished file.
  fd = sys_open("/t/lower/big", O_WRONLY | O_CREAT, 0644);
  for (int i = 0; i < 33; i++) {
    // Each 64 KiB block is filled with one letter that differs from its neighbours', going back to
    // 'a' after 'z'. A block that is lost, repeated or out of place then shows in the comparison,
    // which samples one byte in every 4096.
    memset(big, 'a' + i % 26, sizeof big);
    sys_write((int)fd, big, sizeof big);
  }
  sys_close((int)fd);
  fd = sys_open("/t/m/big", O_WRONLY);
  sys_close((int)fd);
  sys_lstat64("/t/upper/big", &st);
  TAP_EQ(st.st_size_lo, 33 * sizeof big, "a file over two chunks copies up whole");
  bool same = true;
  fd = sys_open("/t/upper/big", O_RDONLY);
  for (int i = 0; i < 33 && same; i++) {
    same = sys_read((int)fd, big, sizeof big) == (long)sizeof big;
    for (size_t j = 0; same && j < sizeof big; j += 4096) same = big[j] == 'a' + i % 26;
  }
  sys_close((int)fd);
  tap_ok(same, "with the same bytes");
  // Copies are prepared in the work directory, so an entry left there would mean a copy that was
  // not moved into place or cleaned up.
  TAP_STREQ(names("/t/work/work"), "", "the work directory is left empty");
}

void listing_checks() {
  const char *d = names("/t/m/d");
  tap_ok(count_name(d, "x") == 1 && count_name(d, "y") == 1 && count_name(d, "u1") == 1,
         "a merged directory lists each name once");
  TAP_STREQ(get("/t/m/d/y"), "upper y", "the upper name wins in a merged directory");
  const char *root = names("/t/m");
  tap_ok(!has_name(root, "hidden"), "a whiteout is not listed");
  tap_ok(has_name(root, "null") && has_name(root, "both") && count_name(root, "both") == 1,
         "a character device that is not 0/0 is listed");

  // The cache is reused until the directory changes; a change shows at
  // the next listing from the start.
  long fd = sys_open("/t/m/many", O_RDONLY | O_DIRECTORY);
  char buf[2048];
  long n1 = sys_getdents64((int)fd, buf, sizeof buf);
  put("/t/m/many/added", "a");
  sys_lseek((int)fd, 0, 0);
  long n2 = sys_getdents64((int)fd, buf, sizeof buf);
  bool seen = false;
  for (long off = 0; off < n2;) {
    unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
    if (!strcmp(buf + off + 19, "added")) seen = true;
    off += reclen;
  }
  tap_ok(n1 > 0 && n2 > n1 && seen, "a name created between listings shows after a seek to 0");

  // Seeking to entry k gives what a continued listing reaches from k.
  char all[16][16];
  int count = 0;
  sys_lseek((int)fd, 0, 0);
  for (;;) {
    long n = sys_getdents64((int)fd, buf, 64);  // one entry at a time
    if (n <= 0) break;
    // Walks all records the call returned, however many fitted, and stops storing at 16, the
    // number of rows in the table.
    for (long off = 0; off < n && count < 16;) {
      unsigned short reclen = (unsigned short)((unsigned char)buf[off + 16] << 8 | (unsigned char)buf[off + 17]);
      snprintf(all[count++], sizeof all[0], "%s", buf + off + 19);
      off += reclen;
    }
  }
  // More than six entries are needed so that the loop below tests at least the positions 3 and 5.
  bool ok = count > 6;
  for (int k = 3; ok && k < count; k += 2) {
    // The offset is the entry's index and not a byte position, so entry k of the full listing must
    // be the first record returned after this seek.
    sys_lseek((int)fd, k, 0);
    long n = sys_getdents64((int)fd, buf, 64);
    ok = n > 0 && !strcmp(buf + 19, all[k]);
  }
  tap_ok(ok, "a seek to entry k continues the listing at entry k");
  TAP_EQ(sys_lseek((int)fd, 0, 2), -EINVAL, "a seek from the end of a merged directory is refused");
  sys_close((int)fd);
}

// The steps build on one another: "gone" is removed and then created again, and "both" is turned
// into a whiteout that a later rename replaces. Reordering them breaks the later expectations.
void change_checks() {
  TAP_EQ(sys_unlink("/t/m/gone"), 0, "unlink of a lower-only file");
  tap_ok(is_whiteout("/t/upper/gone"), "leaves a whiteout in the upper layer");
  TAP_EQ(sys_open("/t/m/gone", O_RDONLY), -ENOENT, "the name is gone from the overlay");
  tap_ok(exists("/t/lower/gone"), "the lower file stays");
  put("/t/m/gone", "again");
  TAP_EQ(mode_of("/t/upper/gone") & S_IFMT, S_IFREG, "a create over the whiteout replaces it with the file");
  TAP_STREQ(get("/t/m/gone"), "again", "the new file reads back");

  TAP_EQ(sys_unlink("/t/m/odir/lx"), 0, "unlink inside a lower directory");
  // The upper odir is not really empty at this point, as it holds the whiteout for lx. The overlay
  // has to see it as empty, clear it and leave a whiteout in its place.
  TAP_EQ(sys_rmdir("/t/m/odir"), 0, "rmdir of the lower directory whose entries are whited out");
  tap_ok(is_whiteout("/t/upper/odir"), "leaves a whiteout");
  TAP_EQ(sys_mkdir("/t/m/odir", 0755), 0, "mkdir over the whiteout");
  char buf[4];
  // The call returns the length of the value, 1 for "y". Without the mark the new directory would
  // merge with /t/lower/odir, and its entries could show again.
  TAP_EQ(sys_lgetxattr("/t/upper/odir", "trusted.overlay.opaque", buf, sizeof buf), 1,
         "makes an opaque directory");
  TAP_STREQ(names("/t/m/odir"), "", "which hides the lower entries");

  TAP_EQ(sys_rmdir("/t/m/mdir"), -ENOTEMPTY, "rmdir of a merged directory with lower entries is refused");
  sys_unlink("/t/m/mdir/m1");
  sys_unlink("/t/m/mdir/m2");
  TAP_EQ(sys_rmdir("/t/m/mdir"), 0, "with all its entries whited out it is removed");
  tap_ok(is_whiteout("/t/upper/mdir"), "and leaves a whiteout");
  TAP_EQ(sys_open("/t/m/mdir", O_RDONLY), -ENOENT, "the directory is gone");

  TAP_EQ(sys_rename("/t/m/d", "/t/m/d2"), -EXDEV, "renaming a merged directory is refused");
  TAP_EQ(sys_rename("/t/m/ldir", "/t/m/ldir2"), -EXDEV, "and a lower directory");
  TAP_EQ(sys_rename("/t/m/ren", "/t/m/ren2"), 0, "renaming a lower-only file");
  TAP_STREQ(get("/t/upper/ren2"), "renamed", "copies it up under the new name");
  tap_ok(is_whiteout("/t/upper/ren"), "and leaves a whiteout at the old name");
  TAP_EQ(sys_open("/t/m/ren", O_RDONLY), -ENOENT, "the old name is gone");
  put("/t/m/u_only", "u");
  TAP_EQ(sys_rename("/t/m/u_only", "/t/m/u_moved"), 0, "renaming an upper-only file");
  tap_ok(!exists("/t/upper/u_only") && exists("/t/upper/u_moved"), "moves it without a whiteout");
  TAP_EQ(sys_renameat2("/t/m/u_moved", "/t/m/both", RENAME_WHITEOUT), -EINVAL,
         "rename flags beyond exchange and no-replace are refused");

  TAP_EQ(sys_renameat2("/t/m/ex1", "/t/m/ex2", RENAME_EXCHANGE), 0, "exchanging two lower files");
  // Both files are read through the same static buffer, which works because each comparison is
  // finished before the next get() runs.
  tap_ok(!strcmp(get("/t/m/ex1"), "two") && !strcmp(get("/t/upper/ex2"), "one"),
         "copies both up and swaps them");
  TAP_STREQ(get("/t/lower/ex1"), "one", "the lower files stay as they were");
  TAP_EQ(sys_rename("/t/m/xsrc/xf", "/t/m/xdst/xf2"), 0, "renaming a lower file into another lower directory");
  TAP_STREQ(get("/t/upper/xdst/xf2"), "xf", "copies both parents and the file up");
  tap_ok(is_whiteout("/t/upper/xsrc/xf"), "and leaves a whiteout in the old directory");
  TAP_STREQ(get("/t/m/xdst/xf2"), "xf", "the file reads under its new name");
  TAP_STREQ(names("/t/m/xsrc"), "", "and is gone from the old directory");
  put("/t/m/xdst/uo", "u");
  TAP_EQ(sys_rename("/t/m/xdst/uo", "/t/m/xsrc/uo"), 0, "moving an upper-only file back across");
  tap_ok(!exists("/t/upper/xdst/uo") && exists("/t/upper/xsrc/uo"), "leaves no whiteout behind");
  TAP_EQ(sys_unlink("/t/m/both"), 0, "unlink of a name in both layers");
  tap_ok(is_whiteout("/t/upper/both"), "leaves a whiteout");
  sys_mkdir("/t/m/ud", 0755);
  put("/t/m/ud/in", "i");
  // Allowed, unlike the two refused directory renames above, because "ud" exists in the upper
  // layer alone. The mark checked below keeps the directory from merging with whatever lies under
  // the name "both".
  TAP_EQ(sys_rename("/t/m/ud", "/t/m/both"), 0, "renaming an upper directory onto the whiteout");
  TAP_EQ(mode_of("/t/upper/both") & S_IFMT, S_IFDIR, "puts the directory in its place");
  TAP_EQ(sys_lgetxattr("/t/upper/both", "trusted.overlay.opaque", buf, sizeof buf), 1, "marked opaque");
  TAP_STREQ(names("/t/m/both"), "in", "with its own entries");
  tap_ok(!exists("/t/upper/ud"), "and no whiteout at the old name");

  // Such a node would itself be a whiteout in the upper layer and would vanish from the merged
  // view, so the overlay refuses to make it.
  TAP_EQ(sys_mknod("/t/m/wh", S_IFCHR, 0), -EPERM, "mknod of a 0/0 character device is refused");
  TAP_EQ(sys_mkdir("/t/m/newdir", 0755), 0, "mkdir of a new name");
  TAP_EQ(mode_of("/t/upper/newdir"), S_IFDIR | 0755, "makes an upper directory");
  TAP_EQ(sys_rmdir("/t/m/newdir"), 0, "and rmdir removes it");
  tap_ok(!exists("/t/upper/newdir"), "without a whiteout");
  TAP_STREQ(names("/t/work/work"), "", "the work directory is left empty");
}

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  sys_mkdir("/t", 0755);
  sys_mkdir("/t2", 0755);
  TAP_EQ(sys_mount("tmpfs", "/t", "tmpfs", 0), 0, "tmpfs for the layers");
  // A second tmpfs, needed for the check that a workdir on another mount is refused.
  sys_mount("tmpfs", "/t2", "tmpfs", 0);
  sys_mkdir("/t2/work", 0755);
  sys_mkdir("/t/ro", 0755);
  sys_mkdir("/t/rowork", 0755);
  sys_mkdir("/t/m2", 0755);
  // Mounted read-only from the start, to serve as the upper layer that mount_checks() expects to
  // be refused.
  sys_mount("tmpfs", "/t/ro", "tmpfs", MS_RDONLY);
  make_layers();
  mount_checks();
  workdir_checks();
  lookup_checks();
  attr_checks();
  copy_up_checks();
  listing_checks();
  change_checks();
  TAP_EQ(sys_umount2("/t/m"), 0, "the overlay unmounts");
  readonly_work_checks();
  int failed = tap_done();
  // A failed run ends here, with the count as exit code. The power-off below is reached only with
  // no failures.
  if (failed) return failed;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
