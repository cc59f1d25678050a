// /init of the mount archive: mount, umount, umount2 and pivot_root from a
// user program, mount namespaces and propagation between peers and
// slaves. Powers the board off when every check passed; otherwise exits
// with the number of the first failed check, which the kernel's panic line
// shows.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/mount.h>
#include <vu/sched.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Returns 0 or a negative error, like the wrappers below. `src` and `type` may be null, which the
// calls that only change an existing mount make use of.
long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr) {
  return vu_syscall(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
long umount(const char *p) { return vu_syscall(NR_umount, (long)p); }
long umount2(const char *p, int flags) { return vu_syscall(NR_umount2, (long)p, flags); }
long mkdir(const char *p) { return vu_syscall(NR_mkdir, (long)p, 0755); }

// The list must end in a null pointer. Errors are ignored, so a directory left by an earlier case
// does no harm.
void mkdirs(const char *const *paths) {
  for (; *paths; paths++) mkdir(*paths);
}

// ---------------------------------------------------------------------------

char text[8192];
void check_text(const char *path, const char *want) {
  long n = read_file(path, text, sizeof text);
  tap_ok(n >= 0 && strcmp(text, want) == 0, "%s", path);
  // The actual text is printed only if the file could be read but differed. Each line is cut at
  // its newline and sent as its own diagnostic.
  if (n >= 0 && strcmp(text, want)) {
    // Line by line: the harness shortens long comments.
    for (char *line = text, *end; *line; line = end + 1) {
      end = strchr(line, '\n');
      if (!end) break;
      *end = 0;
      tap_diag("  %s", line);
    }
  }
}
// Asks for POLLIN (1), POLLPRI (2) and POLLRDNORM (0x40) with a timeout of 0 and returns the
// events found. POLLERR (8) is reported without being asked for.
long poll_one(int fd) {
  struct {
    int fd;
    short events, revents;
  } p = {fd, 0x1 | 0x2 | 0x40, 0};
  long r = vu_syscall(NR_poll, (long)&p, 1, 0);
  return r < 0 ? r : p.revents;
}

// A known mount set: proc with its usual flags, a ramfs with a device
// name holding a space, a read-only bind peer and a slave of it, and an
// unbindable mount.
void listings() {
  // This case has to run first. The mount ids 10 to 14 and the device numbers expected below
  // depend on how many mounts the kernel has made before, so an extra mount ahead of them would
  // shift the listing.
  mkdir("/proc");
  const char *dirs[] = {"/mnt", "/mnt/l", "/mnt/l2", "/mnt/l3", "/mnt/u", nullptr};
  mkdirs(dirs);
  TAP_EQ(mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC), 0, "proc on /proc");
  // The space in the device name is deliberate: the listings have to escape it as \040, or it
  // would read as a field separator.
  mount("my dev", "/mnt/l", "ramfs", 0x400 /* MS_NOATIME */, "mode=700");
  // Made shared before the binds, so that both copies start out as its peers. This gives /mnt/l
  // and /mnt/l2 the same "shared:1" tag.
  mount(nullptr, "/mnt/l", nullptr, MS_SHARED);
  mount("/mnt/l", "/mnt/l2", nullptr, MS_BIND);
  // Together with MS_BIND the remount changes this one mount and not the file system. mountinfo
  // therefore shows ro among the mount's options but still rw among those of the file system.
  mount(nullptr, "/mnt/l2", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
  mount("/mnt/l", "/mnt/l3", nullptr, MS_BIND);
  // The bind joined the group of /mnt/l, and this turns it into a slave of that group, listed as
  // "master:1".
  mount(nullptr, "/mnt/l3", nullptr, MS_SLAVE);
  mount("none", "/mnt/u", "ramfs", MS_NODEV);
  mount(nullptr, "/mnt/u", nullptr, MS_UNBINDABLE);
  check_text("/proc/mounts",
             "rootfs / rootfs rw 0 0\n"
             "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
             "my\\040dev /mnt/l ramfs rw,noatime,mode=700 0 0\n"
             "my\\040dev /mnt/l2 ramfs ro,noatime,mode=700 0 0\n"
             "my\\040dev /mnt/l3 ramfs rw,noatime,mode=700 0 0\n"
             "none /mnt/u ramfs rw,nodev,relatime 0 0\n");
  // Mount ids and device numbers count the kernel's internal mounts
  // (sysfs, devpts, tmpfs, the block devices', pipe, socket,
  // anonymous-inode and namespace file systems...) too.
  check_text("/proc/self/mountinfo",
             "0 0 0:1 / / rw - rootfs rootfs rw\n"
             "10 0 0:3 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
             "11 0 0:11 / /mnt/l rw,noatime shared:1 - ramfs my\\040dev rw,mode=700\n"
             "12 0 0:11 / /mnt/l2 ro,noatime shared:1 - ramfs my\\040dev rw,mode=700\n"
             "13 0 0:11 / /mnt/l3 rw,noatime master:1 - ramfs my\\040dev rw,mode=700\n"
             "14 0 0:12 / /mnt/u rw,nodev,relatime unbindable - ramfs none rw\n");
  check_text("/proc/self/mountstats",
             "device rootfs mounted on / with fstype rootfs\n"
             "device proc mounted on /proc with fstype proc\n"
             "device my\\040dev mounted on /mnt/l with fstype ramfs\n"
             "device my\\040dev mounted on /mnt/l2 with fstype ramfs\n"
             "device my\\040dev mounted on /mnt/l3 with fstype ramfs\n"
             "device none mounted on /mnt/u with fstype ramfs\n");

  // Opened once the mounts above are in place. The change is remembered per open file, so the
  // first poll has nothing to report.
  long fd = sys_open("/proc/self/mountinfo", O_RDONLY);
  TAP_EQ(poll_one((int)fd), 0x41, "an unchanged namespace polls readable only");
  mount("none", "/mnt/l/x", "ramfs", 0);
  mkdir("/mnt/l/x");
  mount("none", "/mnt/l/x", "ramfs", 0);
  // 0x4B is the 0x41 from before plus POLLPRI (2) and POLLERR (8), the way this file signals a
  // changed mount table. Polling consumes the signal, so the next call is back to 0x41.
  TAP_EQ(poll_one((int)fd), 0x4B, "after a mount the listing reports the change once");
  TAP_EQ(poll_one((int)fd), 0x41, "and then readable only again");
  sys_close((int)fd);
  // The mount spread to the peer and the slave, and this umount takes those copies away too.
  // Without it /mnt/l2 and /mnt/l3 would still have a child mount and be busy.
  umount("/mnt/l/x");
  umount("/mnt/u");
  umount("/mnt/l3");
  umount("/mnt/l2");
  umount("/mnt/l");
}

// Also creates /mnt/a, which most of the later cases use as a mount point without making it again.
void mount_and_umount() {
  mkdir("/mnt");
  mkdir("/mnt/a");
  TAP_EQ(mount("none", "/mnt/a", "ramfs", 0), 0, "ramfs mounts on a directory");
  TAP_EQ(touch("/mnt/a/f"), 0, "a file can be made in it");
  TAP_EQ(umount("/mnt/a"), 0, "umount of an idle mount");
  // The file lived in the ramfs and not in the directory beneath, so the path must lead nowhere
  // once the mount is gone.
  tap_ok(!exists("/mnt/a/f"), "the file went with the mount");
  TAP_EQ(mount("none", "/mnt/a", "nosuchfs", 0), -ENODEV, "an unknown type: ENODEV");
  TAP_EQ(umount("/mnt"), -EINVAL, "umount of a directory that is not a mount point: EINVAL");
  TAP_EQ(umount2("/mnt/a", 0x10), -EINVAL, "umount2 with an unknown flag: EINVAL");
  // The upper 16 bits carry the magic and the lower ones the flags, so the value passed is
  // 0xC0ED0001. The write that follows proves that dropping the magic did not drop MS_RDONLY with
  // it.
  TAP_EQ(mount("none", "/mnt/a", "ramfs", 0xC0ED0000ul | MS_RDONLY), 0,
         "the old magic is dropped from the flags");
  TAP_EQ(touch("/mnt/a/f"), -EROFS, "and MS_RDONLY under it holds: EROFS");
  // A remount without MS_RDONLY clears the read-only state. The file created next is the one
  // opened further down to keep the mount busy.
  TAP_EQ(mount(nullptr, "/mnt/a", nullptr, MS_REMOUNT), 0, "remount read-write");
  TAP_EQ(touch("/mnt/a/f"), 0, "writes work again");
  TAP_EQ(mount(nullptr, "/mnt/a", nullptr, MS_REMOUNT | MS_RDONLY), 0, "MS_REMOUNT|MS_RDONLY");
  TAP_EQ(touch("/mnt/a/g"), -EROFS, "a write then gives EROFS");
  TAP_EQ(mount(nullptr, "/mnt/a", nullptr, MS_REMOUNT), 0, "back to read-write");

  // The open descriptor is what makes the plain umount fail. MNT_DETACH takes the mount out of the
  // tree at once, and the file system itself lives on until this descriptor is closed.
  long fd = sys_open("/mnt/a/f", O_RDONLY);
  TAP_EQ(umount("/mnt/a"), -EBUSY, "umount of a mount with an open file: EBUSY");
  TAP_EQ(umount2("/mnt/a", MNT_DETACH), 0, "MNT_DETACH unmounts it at once");
  tap_ok(!exists("/mnt/a/f"), "the mount is gone from the tree");
  // Only the result of the call matters, and the contents of the buffer are not looked at.
  char st[144];
  TAP_EQ(sys_fstat64((int)fd, st), 0, "while the open file stays usable");
  sys_close((int)fd);

  mount("none", "/mnt/a", "ramfs", 0);
  TAP_EQ(umount2("/mnt/a", MNT_FORCE), 0, "MNT_FORCE on an idle mount");
  mount("none", "/mnt/a", "ramfs", 0);
  // Expiry takes two calls: the first marks the mount, and the second removes it if nothing used
  // it in between. No access to /mnt/a may be added between these two lines.
  TAP_EQ(umount2("/mnt/a", MNT_EXPIRE), -EAGAIN, "the first MNT_EXPIRE only marks: EAGAIN");
  TAP_EQ(umount2("/mnt/a", MNT_EXPIRE), 0, "the second one unmounts");
  TAP_EQ(umount2("/mnt/a", MNT_EXPIRE | MNT_DETACH), -EINVAL, "MNT_EXPIRE with MNT_DETACH: EINVAL");
}

// Runs in a child because giving up root is final. The exit code names the step that failed, and
// 100 means that the setuid itself did not work.
int unprivileged() {
  if (vu_syscall(NR_setuid, 1000)) return 100;
  if (mount("none", "/mnt/a", "ramfs", 0) != -EPERM) return 1;
  if (umount("/mnt/a") != -EPERM) return 2;
  if (vu_syscall(NR_pivot_root, (long)"/mnt", (long)"/mnt/a") != -EPERM) return 3;
  return 0;
}

void permissions() {
  // Mounted first so that the child's umount has a real target and -EPERM can only be about the
  // missing capability.
  mount("none", "/mnt/a", "ramfs", 0);
  TAP_EQ(run_in_child(unprivileged), 0, "mount, umount and pivot_root without the capability: EPERM");
  umount("/mnt/a");
}

// copy_file gathers a whole program here before writing it out, so /bin/hello and /init must each
// fit in 256 KiB.
char image[262144];

int exec_hello(const char *path) {
  char *argv[] = {(char *)path, nullptr};
  char *envp[] = {nullptr};
  // execve returns only when it fails, so this value is the positive error used as exit code. When
  // it succeeds the parent sees the exit code of the new program instead.
  return (int)-sys_execve(path, argv, envp);
}
int exec_noexec_copy() { return exec_hello("/mnt/x/hello"); }
int exec_plain_copy() { return exec_hello("/mnt/y/hello"); }

// The copy is created with mode 0755 so that it can be executed. It must be closed before anyone
// runs it, because a file open for writing cannot be executed.
void copy_file(const char *from, const char *to) {
  long in = sys_open(from, O_RDONLY);
  long n = 0, r;
  while (in >= 0 && (r = sys_read((int)in, image + n, sizeof image - (size_t)n)) > 0) n += r;
  sys_close((int)in);
  long out = sys_open(to, O_CREAT | O_WRONLY | O_TRUNC, 0755);
  if (n > 0 && out >= 0) sys_write((int)out, image, (size_t)n);
  sys_close((int)out);
}
void copy_hello(const char *to) { copy_file("/bin/hello", to); }

// This program again, set-user-ID root, asked only for its effective user.
int exec_euid(const char *path) {
  // Becomes user 1000 before the exec, so an effective user of 0 afterwards can only come from the
  // set-user-ID bit. The "euid" argument makes main return that user id at once, without running
  // any test.
  if (vu_syscall(NR_setuid, 1000)) return 100;
  char *argv[] = {(char *)path, (char *)"euid", nullptr};
  char *envp[] = {nullptr};
  return (int)-sys_execve(path, argv, envp);
}
int exec_nosuid_copy() { return exec_euid("/mnt/w/prog"); }
int exec_suid_copy() { return exec_euid("/mnt/y/prog"); }

void mount_flags() {
  const char *dirs[] = {"/mnt/x", "/mnt/y", "/mnt/z", nullptr};
  mkdirs(dirs);
  TAP_EQ(mount("none", "/mnt/x", "ramfs", MS_NOEXEC | MS_NOSUID), 0, "a noexec,nosuid mount");
  TAP_EQ(mount("none", "/mnt/y", "ramfs", 0), 0, "and a plain one");
  copy_hello("/mnt/x/hello");
  copy_hello("/mnt/y/hello");
  TAP_EQ(run_in_child(exec_noexec_copy), EACCES, "exec from the noexec mount: EACCES");
  TAP_EQ(run_in_child(exec_plain_copy), 0, "the same program runs from the plain mount");
  mkdir("/mnt/w");
  TAP_EQ(mount("none", "/mnt/w", "ramfs", MS_NOSUID), 0, "a nosuid mount");
  copy_file("/init", "/mnt/w/prog");
  copy_file("/init", "/mnt/y/prog");
  // The copies were created as 0755, so the set-user-ID bit has to be added here. Both files get
  // the same mode and differ only in the mount they are on.
  vu_syscall(NR_chmod, (long)"/mnt/w/prog", 04755);
  vu_syscall(NR_chmod, (long)"/mnt/y/prog", 04755);
  TAP_EQ(run_in_child(exec_suid_copy), 0, "a set-user-ID root program gives its caller euid 0");
  // An exit status keeps 8 bits, so user 1000 arrives as 232, which is 1000 - 3 * 256.
  TAP_EQ(run_in_child(exec_nosuid_copy), 1000 & 0xff, "but not from the nosuid mount");
  umount("/mnt/w");
  TAP_EQ(mount("none", "/mnt/z", "ramfs", MS_NODEV), 0, "a nodev mount");
  // The mode describes a character device and the number has major 1 and minor 3, the null device.
  // Creating the node is allowed, since MS_NODEV only takes effect when it is opened.
  TAP_EQ(vu_syscall(NR_mknod, (long)"/mnt/z/null", 0020666, (1 << 8) | 3), 0, "holds a device node");
  TAP_EQ(sys_open("/mnt/z/null", O_RDONLY), -EACCES, "which cannot be opened: EACCES");
  umount("/mnt/x");
  umount("/mnt/y");
  umount("/mnt/z");
}

void binds_and_moves() {
  const char *dirs[] = {"/mnt/b", "/mnt/c", "/mnt/d", "/mnt/e", nullptr};
  mkdirs(dirs);
  // Builds a mount with a plain subdirectory and a child mount, each holding a marker file. The
  // binds below are told apart by which of the markers they show.
  mount("none", "/mnt/a", "ramfs", 0);
  mkdir("/mnt/a/sub");
  touch("/mnt/a/sub/x");
  mkdir("/mnt/a/m2");
  mount("none", "/mnt/a/m2", "ramfs", 0);
  touch("/mnt/a/m2/y");
  TAP_EQ(mount("/mnt/a/sub", "/mnt/b", nullptr, MS_BIND), 0, "MS_BIND of a subdirectory");
  tap_ok(exists("/mnt/b/x"), "shows its files");
  TAP_EQ(mount("/mnt/a", "/mnt/c", nullptr, MS_BIND), 0, "a plain bind of a mount with a child");
  // The directory m2 belongs to the parent file system and is visible, but the file y is in the
  // child mount, which a plain bind does not copy.
  tap_ok(exists("/mnt/c/m2") && !exists("/mnt/c/m2/y"), "leaves the child behind");
  TAP_EQ(mount("/mnt/a", "/mnt/d", nullptr, MS_BIND | MS_REC), 0, "a recursive bind");
  tap_ok(exists("/mnt/d/m2/y"), "takes the child along");
  TAP_EQ(mount("", "/mnt/d", nullptr, MS_BIND), -EINVAL, "a bind without a source: EINVAL");
  TAP_EQ(mount(nullptr, "/mnt/c", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0,
         "a read-only remount of one bind");
  // Both paths lead to the same file system. A failing write through one and a working write
  // through the other show that the flag belongs to the mount.
  tap_ok(touch("/mnt/c/w") == -EROFS && touch("/mnt/a/w") == 0, "makes only that mount read-only");

  // Moves the bind made from /mnt/a/sub, so file x must disappear from the old place as well as
  // appear at the new one.
  TAP_EQ(mount("/mnt/b", "/mnt/e", nullptr, MS_MOVE), 0, "MS_MOVE");
  tap_ok(exists("/mnt/e/x") && !exists("/mnt/b/x"), "the mount sits at its new place only");
  TAP_EQ(mount("/mnt/a", "/mnt/a/sub", nullptr, MS_MOVE), -ELOOP, "a move under itself: ELOOP");
  // /mnt/a/sub is an ordinary directory inside a mount, and only the root of a mount can be moved.
  TAP_EQ(mount("/mnt/a/sub", "/mnt/b", nullptr, MS_MOVE), -EINVAL, "a move of a non-root: EINVAL");
  TAP_EQ(umount("/mnt/a"), -EBUSY, "umount of a mount with a child mount: EBUSY");
  umount("/mnt/e");
  // Children go before their parents, since a mount with a child is busy. The recursive bind made
  // its own copy of m2, so it has to be unmounted separately from the one below /mnt/a.
  umount("/mnt/d/m2");
  umount("/mnt/d");
  umount("/mnt/c");
  umount("/mnt/a/m2");
  TAP_EQ(umount("/mnt/a"), 0, "then, with its child gone, it unmounts");
}

// Propagation: a mount below one peer appears below the others and the
// slaves; a slave's own mounts stay with it; private and unbindable
// mounts take part in nothing.
void propagation() {
  // Leaves /mnt/s, /mnt/p, /mnt/q and /mnt/r mounted at the end, along with the k2 mounts. The
  // namespaces case that follows needs them.
  const char *dirs[] = {"/mnt/s", "/mnt/p", "/mnt/q", "/mnt/r", "/mnt/u", "/mnt/v", nullptr};
  mkdirs(dirs);
  mount("none", "/mnt/s", "ramfs", 0);
  // Created before the binds, inside the one ramfs they will all show, so every later copy has a
  // directory to be mounted on.
  const char *subdirs[] = {"/mnt/s/k", "/mnt/s/k2", "/mnt/s/k3", "/mnt/s/k4", "/mnt/s/k5", nullptr};
  mkdirs(subdirs);
  TAP_EQ(mount(nullptr, "/mnt/s", nullptr, MS_SHARED | MS_PRIVATE), -EINVAL, "two propagation types: EINVAL");
  TAP_EQ(mount(nullptr, "/mnt/s", nullptr, MS_SHARED | MS_RDONLY), -EINVAL, "a type with MS_RDONLY: EINVAL");
  TAP_EQ(mount(nullptr, "/mnt/s/k", nullptr, MS_SHARED), -EINVAL, "a type change below a mount root: EINVAL");
  // Has to come before the binds, because a bind only joins a peer group if its source is already
  // shared.
  TAP_EQ(mount(nullptr, "/mnt/s", nullptr, MS_SHARED), 0, "MS_SHARED");
  TAP_EQ(mount("/mnt/s", "/mnt/p", nullptr, MS_BIND), 0, "a bind of a shared mount is its peer");
  // Bound as a peer first and then made a slave, so it keeps receiving mounts from the group of
  // /mnt/s but no longer sends any. /mnt/r is bound the same way and then cut off entirely.
  mount("/mnt/s", "/mnt/q", nullptr, MS_BIND);
  TAP_EQ(mount(nullptr, "/mnt/q", nullptr, MS_SLAVE), 0, "MS_SLAVE");
  mount("/mnt/s", "/mnt/r", nullptr, MS_BIND);
  TAP_EQ(mount(nullptr, "/mnt/r", nullptr, MS_PRIVATE), 0, "MS_PRIVATE");

  TAP_EQ(mount("none", "/mnt/s/k", "ramfs", 0), 0, "a mount below the shared mount");
  // The copies show the same new ramfs, so a single marker is enough to look for at each of the
  // other places.
  touch("/mnt/s/k/mark");
  tap_ok(exists("/mnt/p/k/mark"), "appears below its peer");
  tap_ok(exists("/mnt/q/k/mark"), "and below the slave");
  tap_ok(!exists("/mnt/r/k/mark"), "but not below the private one");
  TAP_EQ(mount("none", "/mnt/q/k3", "ramfs", 0), 0, "a mount below the slave");
  touch("/mnt/q/k3/mark");
  tap_ok(!exists("/mnt/s/k3/mark") && !exists("/mnt/p/k3/mark"),
         "does not travel back to the master's group");
  TAP_EQ(mount("none", "/mnt/p/k2", "ramfs", 0), 0, "a mount below the peer");
  touch("/mnt/p/k2/mark");
  tap_ok(exists("/mnt/s/k2/mark") && exists("/mnt/q/k2/mark"), "travels to the other peer and the slave");
  // The group is symmetric for removal too: unmounting in one place also removes what propagation
  // had put below the peer and the slave.
  TAP_EQ(umount("/mnt/s/k"), 0, "umount below one peer");
  tap_ok(!exists("/mnt/p/k/mark") && !exists("/mnt/q/k/mark"), "takes the copies along");

  mount("none", "/mnt/u", "ramfs", 0);
  TAP_EQ(mount(nullptr, "/mnt/u", nullptr, MS_UNBINDABLE), 0, "MS_UNBINDABLE");
  TAP_EQ(mount("/mnt/u", "/mnt/v", nullptr, MS_BIND), -EINVAL, "an unbindable mount cannot be bound: EINVAL");
  umount("/mnt/u");
}

// A child with its own copy of the tree: its mounts stay its own except
// below the shared mount, whose copy is a peer of the original.
int private_namespace() {
  // Runs in a child so that the unshare leaves the parent's own namespace in place. Each return
  // code names its step.
  if (vu_syscall(NR_unshare, CLONE_NEWNS)) return 100;
  if (!exists("/mnt/p/k2/mark")) return 1;  // the copy has the parent's mounts
  if (mount("none", "/mnt/a", "ramfs", 0)) return 2;
  if (touch("/mnt/a/child")) return 3;
  // /mnt/s is shared, so its copy in the new namespace stays a peer and this mount also appears in
  // the parent, which looks for the file made next.
  if (mount("none", "/mnt/s/k5", "ramfs", 0)) return 4;
  if (touch("/mnt/s/k5/child")) return 5;
  if (umount("/mnt/x")) return 6;  // a private mount: the parent's stays
  return 0;
}

void namespaces() {
  // Set up before the fork, so that the child's copy of the tree contains the mount it will
  // remove.
  mount("none", "/mnt/x", "ramfs", 0);
  touch("/mnt/x/mark");
  TAP_EQ(run_in_child(private_namespace), 0, "unshare(CLONE_NEWNS) gives a copy of the tree to change");
  tap_ok(!exists("/mnt/a/child"), "a mount in the copy is invisible here");
  tap_ok(exists("/mnt/s/k5/child"), "except below a shared mount, whose copy is a peer");
  tap_ok(exists("/mnt/x/mark"), "and an unmount of a private mount in the copy leaves the original alone");
  // The propagated mount outlives the child and its namespace, so it is removed here.
  umount("/mnt/s/k5");
  umount("/mnt/x");
}

// pivot_root in a private namespace: a ramfs root, a new root inside it,
// the old root at put_old and then detached.
int pivot() {
  // All changes happen in a namespace of the child's own, so the tests after this one still find
  // their old root.
  if (vu_syscall(NR_unshare, CLONE_NEWNS)) return 100;
  mkdir("/mnt/top");
  if (mount("none", "/mnt/top", "ramfs", 0)) return 2;
  // pivot_root needs the current root to be a mount point, which the chroot into the fresh ramfs
  // provides. The chdir keeps the working directory from staying outside that root.
  if (vu_syscall(NR_chroot, (long)"/mnt/top") || vu_syscall(NR_chdir, (long)"/")) return 3;
  mkdir("/new");
  mkdir("/elsewhere");
  if (mount("none", "/new", "ramfs", 0)) return 4;
  mkdir("/new/old");
  touch("/new/mark");
  if (mount("none", "/elsewhere", "ramfs", 0)) return 13;
  // The two refused calls come before the successful one, while the tree is still as built. Here
  // the place for the old root does not lie below the new one, and in the next call the new root
  // is already the current root.
  if (vu_syscall(NR_pivot_root, (long)"/new", (long)"/elsewhere") != -EINVAL) return 5;
  if (vu_syscall(NR_pivot_root, (long)"/", (long)"/new/old") != -EBUSY) return 6;
  if (vu_syscall(NR_pivot_root, (long)"/new", (long)"/new/old")) return 7;
  vu_syscall(NR_chdir, (long)"/");
  // The old root now hangs at /old, so its directories appear below it, while /mark shows that
  // /new has become the root.
  if (!exists("/mark") || !exists("/old/new") || !exists("/old/elsewhere")) return 8;
  if (umount2("/old/elsewhere", MNT_DETACH) || umount2("/old", MNT_DETACH)) return 9;
  if (exists("/old/new")) return 10;
  // Unmounting the process's own root is expected to report success without removing it. The write
  // and the lookup that follow check that it is read-only and still there.
  if (umount("/")) return 11;  // the root goes read-only instead
  if (touch("/w") != -EROFS || !exists("/mark")) return 12;
  return 0;
}

void pivot_root() {
  TAP_EQ(run_in_child(pivot), 0, "pivot_root into a new root, the old one unmounted after");
}

// On this 32-bit interface each 64-bit value travels as two words, high word first, and the 0
// after `fd` is padding that aligns the first pair. An offset of 1 << 44 is passed as 4096 and 0.
long sync_range(int fd, long long off, long long len, unsigned flags) {
  return vu_syscall(NR_sync_file_range, fd, 0, (long)(off >> 32), (long)off, (long)(len >> 32), (long)len,
                    (long)flags);
}

void syncs() {
  mount("none", "/mnt/a", "ramfs", 0);
  int fd = (int)sys_open("/mnt/a/s", O_CREAT | O_RDWR, 0644);
  sys_write(fd, "data", 4);
  int p[2];
  vu_syscall(NR_pipe2, (long)p, 0);
  TAP_EQ(vu_syscall(NR_sync), 0, "sync");
  TAP_EQ(vu_syscall(NR_syncfs, fd), 0, "syncfs of a ramfs file");
  TAP_EQ(vu_syscall(NR_syncfs, 99), -EBADF, "syncfs of a closed descriptor: EBADF");
  TAP_EQ(vu_syscall(NR_fsync, fd), 0, "fsync of a ramfs file");
  TAP_EQ(vu_syscall(NR_fdatasync, fd), 0, "fdatasync of a ramfs file");
  TAP_EQ(vu_syscall(NR_fsync, p[0]), -EINVAL, "fsync of a pipe: EINVAL");
  TAP_EQ(vu_syscall(NR_fsync, 99), -EBADF, "fsync of a closed descriptor: EBADF");
  // A length of 0 means up to the end of the file, and 7 sets all three known flag bits. The next
  // call uses 8, the first bit beyond them.
  TAP_EQ(sync_range(fd, 0, 0, 7), 0, "sync_file_range over the whole file");
  TAP_EQ(sync_range(fd, 0, 4, 8), -EINVAL, "sync_file_range with an unknown flag: EINVAL");
  TAP_EQ(sync_range(p[0], 0, 4, 2), -ESPIPE, "sync_file_range on a pipe: ESPIPE");
  TAP_EQ(sync_range(fd, -1, 4, 2), -EINVAL, "a negative offset: EINVAL");
  // With pages of 4 KiB this offset is page 2^32, one more than a 32-bit page index can hold.
  TAP_EQ(sync_range(fd, 1ll << 44, 4, 2), 0, "an offset beyond the page-cache limit does nothing");
  sys_close(p[0]);
  sys_close(p[1]);
  // The descriptor has to be closed first, or the umount would find the mount busy.
  sys_close(fd);
  umount("/mnt/a");
}

long setx(const char *path, const char *name, const void *v, long n, int flags) {
  return vu_syscall(NR_setxattr, (long)path, (long)name, (long)v, n, flags);
}
long getx(const char *path, const char *name, void *v, long n) {
  return vu_syscall(NR_getxattr, (long)path, (long)name, (long)v, n);
}
long listx(const char *path, char *buf, long n) { return vu_syscall(NR_listxattr, (long)path, (long)buf, n); }

// Runs while trusted.a still exists on /sys/kernel. An empty list and -ENODATA therefore show that
// the attribute is hidden from this user, not that it is missing.
int xattrs_unprivileged() {
  if (vu_syscall(NR_setuid, 1000)) return 100;
  char buf[64];
  if (listx("/sys/kernel", buf, sizeof buf) != 0) return 1;  // the trusted name is hidden
  if (getx("/sys/kernel", "trusted.a", buf, sizeof buf) != -ENODATA) return 2;
  if (setx("/sys/kernel", "trusted.b", "x", 1, 0) != -EPERM) return 3;
  return 0;
}

char name256[300];
char bigvalue[65540];

void xattrs() {
  mkdir("/sys");
  TAP_EQ(mount("sysfs", "/sys", "sysfs", 0), 0, "sysfs on /sys");
  const char *k = "/sys/kernel";
  char buf[64];
  // In these calls flags 0 means create or replace, 1 is XATTR_CREATE and 2 is XATTR_REPLACE. The
  // checks build on each other, since trusted.a has to exist from here until it is removed below.
  TAP_EQ(setx(k, "trusted.a", "abc", 3, 0), 0, "a trusted. attribute on a kernfs directory");
  tap_ok(getx(k, "trusted.a", buf, sizeof buf) == 3 && !memcmp(buf, "abc", 3), "reads back");
  TAP_EQ(getx(k, "trusted.a", nullptr, 0), 3, "size 0 asks for the size");
  TAP_EQ(getx(k, "trusted.a", buf, 2), -ERANGE, "a short buffer: ERANGE");
  TAP_EQ(setx(k, "trusted.a", "xy", 2, 1), -EEXIST, "XATTR_CREATE on an existing name: EEXIST");
  TAP_EQ(setx(k, "trusted.b", "xy", 2, 2), -ENODATA, "XATTR_REPLACE on a missing name: ENODATA");
  TAP_EQ(setx(k, "trusted.a", "xy", 2, 2), 0, "XATTR_REPLACE on an existing name");
  tap_ok(getx(k, "trusted.a", buf, sizeof buf) == 2 && !memcmp(buf, "xy", 2), "replaces the value");
  TAP_EQ(setx(k, "trusted.a", "xy", 2, 4), -EINVAL, "an unknown flag: EINVAL");
  TAP_EQ(getx(k, "trusted.none", buf, sizeof buf), -ENODATA, "a missing name: ENODATA");
  // The list holds each name with its terminator, so 9 characters and a null byte make 10. This
  // must run while trusted.a is the only attribute set, before the long name and the big value are
  // added.
  tap_ok(listx(k, buf, sizeof buf) == 10 && !memcmp(buf, "trusted.a", 10), "listxattr names it");
  TAP_EQ(listx(k, buf, 4), -ERANGE, "listxattr with a short buffer: ERANGE");
  TAP_EQ(run_in_child(xattrs_unprivileged), 0, "without the capability: hidden, ENODATA, EPERM");
  TAP_EQ(setx(k, "user.a", "x", 1, 0), -EINVAL, "kernfs refuses other name spaces: EINVAL");
  TAP_EQ(setx(k, "security.a", "x", 1, 0), -EOPNOTSUPP, "and security. names: EOPNOTSUPP");
  TAP_EQ(setx(k, "", "x", 1, 0), -ERANGE, "an empty name: ERANGE");
  // Fills 256 characters and relies on the rest of the zeroed array for the terminator. Setting
  // name256[255] to 0 afterwards shortens the name to 255, the longest one allowed.
  memset(name256, 'n', 256);
  memcpy(name256, "trusted.", 8);
  TAP_EQ(setx(k, name256, "x", 1, 0), -ERANGE, "a name of 256 bytes: ERANGE");
  name256[255] = 0;
  TAP_EQ(setx(k, name256, "x", 1, 0), 0, "one of 255 bytes is fine");
  // bigvalue is slightly larger than 64 KiB so that this call, one byte over the limit, still
  // passes a buffer that really holds 65537 bytes.
  TAP_EQ(setx(k, "trusted.big", bigvalue, 65537, 0), -E2BIG, "a value above 64 KiB: E2BIG");
  TAP_EQ(setx(k, "trusted.big", bigvalue, 65536, 0), 0, "one of 64 KiB is fine");
  TAP_EQ(getx(k, "trusted.big", bigvalue, 65536), 65536, "and reads back");
  long fd = sys_open("/sys/kernel/uevent_helper", O_RDONLY);
  TAP_EQ(vu_syscall(NR_fsetxattr, fd, (long)"trusted.f", (long)"1", 1, 0), 0, "fsetxattr on a kernfs file");
  TAP_EQ(vu_syscall(NR_fgetxattr, fd, (long)"trusted.f", (long)buf, sizeof buf), 1, "fgetxattr");
  sys_close((int)fd);
  TAP_EQ(vu_syscall(NR_removexattr, (long)k, (long)"trusted.a"), 0, "removexattr");
  TAP_EQ(getx(k, "trusted.a", buf, sizeof buf), -ENODATA, "the name is gone");
  TAP_EQ(vu_syscall(NR_removexattr, (long)k, (long)"trusted.a"), -ENODATA, "a second remove: ENODATA");
  // The root file system is where this file ends up, and that is a ramfs, in contrast to the
  // kernfs used so far.
  touch("/xfile");
  TAP_EQ(setx("/xfile", "trusted.a", "x", 1, 0), -EOPNOTSUPP, "ramfs keeps no attributes: EOPNOTSUPP");
  TAP_EQ(vu_syscall(NR_lsetxattr, (long)"/xfile", (long)"trusted.a", (long)"x", 1, 0), -EOPNOTSUPP,
         "nor through lsetxattr");
}

// listings comes first because its mount ids depend on it, and namespaces uses mounts that
// propagation leaves behind. Other cases rely on /mnt/a from "mount and umount".
const tap_case cases[] = {
    {"listings", listings},
    {"mount and umount", mount_and_umount},
    {"permissions", permissions},
    {"mount flags", mount_flags},
    {"binds and moves", binds_and_moves},
    {"propagation", propagation},
    {"namespaces", namespaces},
    {"pivot_root", pivot_root},
    {"sync", syncs},
    {"extended attributes", xattrs},
};

}  // namespace

int main(int argc, char **argv, char **) {
  // Taken when exec_euid runs a copy of this program. It must come before the report is set up, so
  // the copy only hands back its effective user as exit status.
  if (argc > 1 && !strcmp(argv[1], "euid")) return (int)vu_syscall(NR_geteuid);
  // No console exists: the report goes to the kernel log through /dev/kmsg,
  // held as descriptors 0-2.
  report_to_kmsg();
  return tap_run_cases(cases);
}
