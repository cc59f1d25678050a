// The path walk and the name, open and attribute calls, through their
// system-call handlers on the ramfs root. The self-test thread's address
// limit admits kernel buffers, so names and records live in kernel memory
// here; the fault cases run against the user page in iov and io tests.
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include "vfs_test.h"

SELFTEST(namei, dots_slashes_and_dotdot_at_the_root) {
  kernel_buffers g;
  vfs_scratch s("walk1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("a")), 0755), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("a/b")), 0755), 0);
  EXPECT_EQ(make_file(s.p("a/f"), "data"), 0);
  u64 f = ino_of(s.p("a/f")), a = ino_of(s.p("a"));
  ASSERT_TRUE(f && a);
  struct walk_case {
    const char *rel;  // below the scratch directory, or absolute
    long want;        // 0: resolves to `ino`
    u64 ino;
  } cases[] = {
      {"a/./b/../f", 0, f},    {"a//b///..//f", 0, f}, {"a/b/../../a/f", 0, f}, {"a/f/..", -ENOTDIR, 0},
      {"a/f/", -ENOTDIR, 0},   {"a/f/.", -ENOTDIR, 0}, {"a/b/", 0, ino_of(s.p("a/b"))},
      {"a/missing", -ENOENT, 0}, {"a/missing/x", -ENOENT, 0}, {"a/.", 0, a},
  };
  for (auto &c : cases) {
    user_stat64 st;
    long r = sys_stat64(U(s.p(c.rel)), U(&st));
    EXPECT_EQ(r, c.want);
    if (!r) EXPECT_EQ(stat64_ino(&st), c.ino);
  }
  // ".." at the root stays there; "/" alone is the root.
  u64 root = ino_of("/");
  EXPECT_EQ(ino_of("/.."), root);
  EXPECT_EQ(ino_of("/../../.."), root);
  EXPECT_EQ(ino_of("//"), root);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(""), U(&st)), -ENOENT);
  // Relative names start at the working directory.
  path saved;
  fs_get_pwd(current->fs, &saved);
  EXPECT_EQ(sys_chdir(U(s.p("a"))), 0);
  EXPECT_EQ(ino_of("f"), f);
  EXPECT_EQ(ino_of("../a/./f"), f);
  EXPECT_EQ(sys_chdir(U(s.p("a/f"))), -ENOTDIR);
  fs_set_pwd(current->fs, &saved);
  path_put(&saved);
}

SELFTEST(namei, symbolic_links_and_the_40_link_limit) {
  kernel_buffers g;
  vfs_scratch s("walk2");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "x"), 0);
  u64 f = ino_of(s.p("f"));
  EXPECT_EQ(sys_symlink(U("f"), U(s.p("rel"))), 0);
  EXPECT_EQ(sys_symlink(U(s.p("f")), U(s.p("abs"))), 0);
  EXPECT_EQ(sys_symlink(U("/"), U(s.p("toroot"))), 0);
  EXPECT_EQ(ino_of(s.p("rel")), f);
  EXPECT_EQ(ino_of(s.p("abs")), f);
  EXPECT_EQ(ino_of(s.p("toroot")), ino_of("/"));
  user_stat64 st;
  EXPECT_EQ(sys_lstat64(U(s.p("rel")), U(&st)), 0);
  EXPECT_EQ(st.st_mode & S_IFMT, (u32)S_IFLNK);

  // l1 -> f, l2 -> l1, ... : 40 links resolve, the 41st is one too many.
  char name[16], target[16];
  for (int i = 1; i <= 41; i++) {
    snprintf(name, sizeof name, "l%d", i);
    if (i == 1) strcpy(target, "f");
    else snprintf(target, sizeof target, "l%d", i - 1);
    EXPECT_EQ(sys_symlink(U(target), U(s.p(name))), 0);
  }
  EXPECT_EQ(ino_of(s.p("l40")), f);
  EXPECT_EQ(sys_stat64(U(s.p("l41")), U(&st)), -ELOOP);
  // Links met in the middle of a path count towards the same budget.
  EXPECT_EQ(sys_symlink(U("."), U(s.p("dot"))), 0);
  EXPECT_EQ(ino_of(s.p("dot/dot/dot/l37")), f);
  EXPECT_EQ(sys_stat64(U(s.p("dot/dot/dot/dot/l37")), U(&st)), -ELOOP);

  // A trailing link is not followed with O_NOFOLLOW; O_PATH opens the link.
  EXPECT_EQ(sys_open(U(s.p("rel")), O_RDONLY | O_NOFOLLOW, 0), -ELOOP);
  long fd = sys_open(U(s.p("rel")), O_PATH | O_NOFOLLOW, 0);
  EXPECT_TRUE(fd >= 0);
  if (fd >= 0) {
    EXPECT_EQ(sys_fstat64((unsigned)fd, U(&st)), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, (u32)S_IFLNK);
    char buf[8];
    EXPECT_EQ(sys_read((unsigned)fd, U(buf), 1), -EBADF);
    // readlinkat of the path-only descriptor with an empty name reads it.
    EXPECT_EQ(sys_readlinkat((int)fd, U(""), U(buf), sizeof buf), 1);
    EXPECT_EQ(sys_close((unsigned)fd), 0);
  }
  char buf[64];
  EXPECT_EQ(sys_readlink(U(s.p("abs")), U(buf), sizeof buf), (long)strlen(s.p("f")));
  EXPECT_EQ(memcmp(buf, s.p("f"), strlen(s.p("f"))), 0);
  EXPECT_EQ(sys_readlink(U(s.p("rel")), U(buf), 0), -EINVAL);
  EXPECT_EQ(sys_readlink(U(s.p("f")), U(buf), sizeof buf), -EINVAL);
  EXPECT_EQ(sys_readlink(U(s.p("abs")), U(buf), 3), 3);  // cut, no NUL
  // A dangling link with O_CREAT|O_EXCL is not followed.
  EXPECT_EQ(sys_symlink(U("nowhere"), U(s.p("dangling"))), 0);
  EXPECT_EQ(sys_open(U(s.p("dangling")), O_CREAT | O_EXCL | O_WRONLY, 0644), -EEXIST);
  // Each link keeps a page of the root file system: give them back, the
  // smallest boards need them for the cases after this one.
  for (int i = 1; i <= 41; i++) {
    snprintf(name, sizeof name, "l%d", i);
    EXPECT_EQ(sys_unlink(U(s.p(name))), 0);
  }
  static const char *const others[] = {"rel", "abs", "toroot", "dot", "dangling"};
  for (const char *o : others) EXPECT_EQ(sys_unlink(U(s.p(o))), 0);
}

SELFTEST(namei, long_paths_and_names) {
  kernel_buffers g;
  vfs_scratch s("walk3");
  ASSERT_TRUE(s.ok);
  static char longp[PATH_MAX + 8];
  // 4096 bytes without a NUL within them: too long.
  memset(longp, '/', PATH_MAX);
  longp[PATH_MAX] = 0;
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(longp), U(&st)), -ENAMETOOLONG);
  // 4095 bytes and the NUL: accepted (it is the root, many times over).
  longp[PATH_MAX - 1] = 0;
  EXPECT_EQ(sys_stat64(U(longp), U(&st)), 0);
  // 4080 bytes exactly take the long-name form.
  longp[PATHNAME_INLINE_MAX] = 0;
  EXPECT_EQ(sys_stat64(U(longp), U(&st)), 0);
  pathname *pn = pathname_get_kernel(longp);
  ASSERT_TRUE(!IS_ERR(pn));
  EXPECT_TRUE(pn->name != pn->iname);
  pathname_put(pn);
  memset(longp, 'a', PATH_MAX + 1);
  longp[PATH_MAX + 1] = 0;
  EXPECT_EQ(PTR_ERR(pathname_get_kernel(longp)), -ENAMETOOLONG);

  // Kernel names are copied a word at a time from a word-aligned start
  // and a byte at a time otherwise: every length up to 13 at every
  // alignment, with bytes behind the NUL that must not come along, and the
  // edge of the inline area from both kinds of start.
  static char src[PATH_MAX + 8] __attribute__((aligned(4)));
  for (unsigned align = 0; align < 4; align++) {
    for (unsigned len = 0; len <= 13; len++) {
      memset(src, 'z', 24);
      for (unsigned i = 0; i < len; i++) src[align + i] = (char)('a' + i);
      src[align + len] = 0;
      pathname *k = pathname_get_kernel(src + align);
      ASSERT_TRUE(!IS_ERR(k));
      EXPECT_TRUE(k->name == k->iname);
      EXPECT_EQ(strlen(k->name), (size_t)len);
      EXPECT_EQ(memcmp(k->name, src + align, len + 1), 0);
      EXPECT_EQ(k->uptr, 0u);
      EXPECT_EQ(k->refcnt, 1);
      pathname_put(k);
    }
    memset(src, 'b', sizeof src);
    src[align + PATHNAME_INLINE_MAX - 1] = 0;  // the NUL in the area's last byte
    pathname *k = pathname_get_kernel(src + align);
    ASSERT_TRUE(!IS_ERR(k));
    EXPECT_TRUE(k->name == k->iname);
    EXPECT_EQ(strlen(k->name), (size_t)PATHNAME_INLINE_MAX - 1);
    pathname_put(k);
    src[align + PATHNAME_INLINE_MAX - 1] = 'b';
    src[align + PATHNAME_INLINE_MAX] = 0;  // one byte more: the long form
    k = pathname_get_kernel(src + align);
    ASSERT_TRUE(!IS_ERR(k));
    EXPECT_TRUE(k->name != k->iname);
    EXPECT_EQ(strlen(k->name), (size_t)PATHNAME_INLINE_MAX);
    pathname_put(k);
    src[align + PATHNAME_INLINE_MAX] = 'b';
    src[align + PATH_MAX] = 0;  // 4096 bytes and the NUL: too long
    EXPECT_EQ(PTR_ERR(pathname_get_kernel(src + align)), -ENAMETOOLONG);
  }

  // A component of 256 bytes is refused by the file system's lookup.
  static char name[300];
  int n = snprintf(name, sizeof name, "%s/", s.p(""));
  memset(name + n, 'n', 256);
  name[n + 256] = 0;
  EXPECT_EQ(sys_open(U(name), O_CREAT | O_WRONLY, 0644), -ENAMETOOLONG);
  name[n + 255] = 0;
  long fd = sys_open(U(name), O_CREAT | O_WRONLY, 0644);
  EXPECT_TRUE(fd >= 0);
  if (fd >= 0) EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_unlink(U(name)), 0);
}

// The walk hashes each component while it scans it; the hash must be the
// byte formula whatever the component's length, its place in the name
// (every alignment) and the byte that ends it.
SELFTEST(namei, component_hash_is_the_byte_formula_at_every_length_and_alignment) {
  kernel_buffers g;
  vfs_scratch s("walkhash");
  ASSERT_TRUE(s.ok);
  static char name[41], path_buf[128];
  int bad = 0;
  for (int len = 1; len <= 40; len++) {
    // Letters, with a byte above 0x7f every fifth place.
    for (int i = 0; i < len; i++) name[i] = (char)(i % 5 == 4 ? 0xc0 + i : 'a' + (len * 3 + i) % 26);
    name[len] = 0;
    u32 want = 0;
    for (int i = 0; i < len; i++) {
      u32 c = (unsigned char)name[i];
      want = (want + (c << 4) + (c >> 4)) * 11;
    }
    if (sys_mkdir(U(s.p(name)), 0755)) {
      bad++;
      continue;
    }
    // One to four leading slashes put the component at every alignment;
    // it ends the name, or a slash follows it.
    for (int lead = 1; lead <= 4; lead++) {
      for (int tail = 0; tail < 2; tail++) {
        snprintf(path_buf, sizeof path_buf, "%.*s%s/%s%s", lead, "////", s.base + 1, name, tail ? "/." : "");
        path p;
        if (kern_path(path_buf, LOOKUP_FOLLOW, &p)) {
          bad++;
          continue;
        }
        if (p.dentry->d_name.len != (u32)len || p.dentry->d_name.hash != want ||
            memcmp(p.dentry->d_name.name, name, (size_t)len))
          bad++;
        path_put(&p);
      }
    }
    EXPECT_EQ(sys_rmdir(U(s.p(name))), 0);
  }
  EXPECT_EQ(bad, 0);
}

SELFTEST(namei, search_permission_for_a_non_root_caller) {
  kernel_buffers g;
  vfs_scratch s("walk4");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("priv")), 0700), 0);
  EXPECT_EQ(make_file(s.p("priv/x"), "secret"), 0);
  EXPECT_EQ(make_file(s.p("pub"), "open"), 0);
  EXPECT_EQ(sys_chmod(U(s.p("pub")), 0600), 0);
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    user_stat64 st;
    EXPECT_EQ(sys_stat64(U(s.p("priv/x")), U(&st)), -EACCES);
    EXPECT_EQ(sys_stat64(U(s.p("priv")), U(&st)), 0);  // the directory itself is visible
    EXPECT_EQ(sys_open(U(s.p("pub")), O_RDONLY, 0), -EACCES);
    EXPECT_EQ(sys_access(U(s.p("pub")), 4), -EACCES);
    EXPECT_EQ(sys_chmod(U(s.p("pub")), 0666), -EPERM);
    EXPECT_EQ(sys_chown(U(s.p("pub")), 1000, 1000), -EPERM);
    EXPECT_EQ(sys_mkdir(U(s.p("priv/y")), 0755), -EACCES);
    // Explicit times need ownership; "now" would need write permission.
    u32 times[4] = {1, 0, 2, 0};
    EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("pub")), U(times), 0), -EPERM);
    EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("pub")), 0, 0), -EACCES);
  }
  EXPECT_EQ(sys_access(U(s.p("pub")), 4), 0);
  EXPECT_EQ(sys_access(U(s.p("pub")), 8), -EINVAL);
}

SELFTEST(namei, dotdot_and_removal_across_a_mount) {
  kernel_buffers g;
  vfs_scratch s("walk5");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("mnt")), 0755), 0);
  mounted_ramfs m(s.p("mnt"));
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(make_file(s.p("mnt/inner"), "x"), 0);
  EXPECT_NE(ino_of(s.p("mnt")), 0ull);
  // ".." at the mount's root goes to the mount point's parent.
  EXPECT_EQ(ino_of(s.p("mnt/..")), ino_of(s.p("")));
  EXPECT_EQ(ino_of(s.p("mnt/../mnt/inner")), ino_of(s.p("mnt/inner")));
  EXPECT_EQ(sys_rmdir(U(s.p("mnt"))), -EBUSY);
  // Moving up from the mounted root and down again by hand.
  path p;
  ASSERT_TRUE(kern_path(s.p("mnt"), 0, &p) == 0);
  EXPECT_EQ(p.mnt, m.m);
  EXPECT_EQ(p.dentry, m.m->mnt_root);
  EXPECT_EQ(follow_up(&p), 1);
  EXPECT_NE(p.mnt, m.m);
  EXPECT_STREQ((const char *)p.dentry->d_name.name, "mnt");  // the mount point in the parent mount
  EXPECT_EQ(follow_down_one(&p), 1);
  EXPECT_EQ(p.mnt, m.m);
  EXPECT_EQ(follow_down_one(&p), 0);  // nothing stacked on the mount's root
  path_put(&p);
  EXPECT_EQ(sys_rename(U(s.p("mnt/inner")), U(s.p("out"))), -EXDEV);
  EXPECT_EQ(sys_link(U(s.p("mnt/inner")), U(s.p("out"))), -EXDEV);
  EXPECT_EQ(sys_unlink(U(s.p("mnt/inner"))), 0);
}

SELFTEST(namei, open_flags) {
  kernel_buffers g;
  vfs_scratch s("open1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "hello"), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("d")), 0755), 0);
  struct open_case {
    const char *rel;
    int flags;
    long want;  // 0: opens
  } cases[] = {
      {"f", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
      {"d", O_WRONLY, -EISDIR},
      {"d", O_CREAT | O_RDONLY, -EISDIR},
      {"new/", O_CREAT | O_WRONLY, -EISDIR},
      {"d/", O_CREAT | O_RDONLY, -EISDIR},
      {"f", O_DIRECTORY, -ENOTDIR},
      {"d", O_DIRECTORY, 0},
      {"missing", O_RDONLY, -ENOENT},
      {"f", __O_TMPFILE | O_RDWR, -EINVAL},
      {"d", O_TMPFILE | O_RDONLY, -EINVAL},
      {"f", O_DIRECT | O_RDONLY, -EINVAL},
      {"f", O_PATH | O_CREAT | O_TRUNC, 0},
  };
  for (auto &c : cases) {
    long fd = sys_open(U(s.p(c.rel)), c.flags, 0644);
    if (c.want) {
      EXPECT_EQ(fd, c.want);
    } else {
      EXPECT_TRUE(fd >= 0);
      if (fd >= 0) EXPECT_EQ(sys_close((unsigned)fd), 0);
    }
  }
  // O_PATH ignored O_TRUNC.
  EXPECT_EQ(size_of(s.p("f")), 5);

  // O_TRUNC empties; O_APPEND writes at the end whatever the position.
  long fd = sys_open(U(s.p("f")), O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(size_of(s.p("f")), 0);
  EXPECT_EQ(sys_write((unsigned)fd, U("abc"), 3), 3);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fd = sys_open(U(s.p("f")), O_RDWR | O_APPEND, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_lseek((unsigned)fd, 0, SEEK_SET), 0);
  EXPECT_EQ(sys_write((unsigned)fd, U("de"), 2), 2);
  EXPECT_EQ(size_of(s.p("f")), 5);
  char buf[8] = {};
  EXPECT_EQ(sys_pread64((unsigned)fd, U(buf), 8, 0, 0, 0), 5);
  EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  // O_CLOEXEC marks the descriptor, never the file; O_SYNC stores both bits.
  fd = sys_open(U(s.p("f")), O_RDONLY | O_CLOEXEC | __O_SYNC, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_TRUE(fd_get_close_on_exec((unsigned)fd));
  file *fp = fget((unsigned)fd);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->f_flags & O_CLOEXEC, 0u);
  EXPECT_EQ(fp->f_flags & O_SYNC, (unsigned)O_SYNC);
  EXPECT_TRUE(fp->f_mode & FMODE_ATOMIC_POS);
  fput(fp);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fd = sys_open(U(s.p("f")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_FALSE(fd_get_close_on_exec((unsigned)fd));
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_close((unsigned)fd), -EBADF);

  // creat is O_CREAT|O_WRONLY|O_TRUNC; the umask applies to new files.
  fd = sys_creat(U(s.p("c")), 0666);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(mode_of(s.p("c")), (u32)(S_IFREG | (0666 & ~current_umask())));
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  // openat relative to a directory descriptor; a file descriptor is not one.
  long dfd = sys_open(U(s.p("d")), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dfd >= 0);
  fd = sys_openat((int)dfd, U("rel"), O_CREAT | O_WRONLY, 0600);
  EXPECT_TRUE(fd >= 0);
  if (fd >= 0) EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_NE(ino_of(s.p("d/rel")), 0ull);
  long ffd = sys_open(U(s.p("f")), O_RDONLY, 0);
  EXPECT_EQ(sys_openat((int)ffd, U("x"), O_RDONLY, 0), -ENOTDIR);
  EXPECT_EQ(sys_openat(12345, U("x"), O_RDONLY, 0), -EBADF);
  EXPECT_EQ(sys_close((unsigned)ffd), 0);
  EXPECT_EQ(sys_close((unsigned)dfd), 0);
}

SELFTEST(namei, name_operations) {
  kernel_buffers g;
  vfs_scratch s("ops1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "1"), 0);
  EXPECT_EQ(make_file(s.p("g"), "22"), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("d")), 0755), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("e")), 0755), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("full")), 0755), 0);
  EXPECT_EQ(make_file(s.p("full/x"), "x"), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("d/sub")), 0755), 0);
  struct op_case {
    const char *what;
    long got;
    long want;
  } cases[] = {
      {"link over an existing name", sys_link(U(s.p("f")), U(s.p("g"))), -EEXIST},
      {"link of a directory", sys_link(U(s.p("d")), U(s.p("d2"))), -EPERM},
      {"link", sys_link(U(s.p("f")), U(s.p("f2"))), 0},
      {"unlink of a directory", sys_unlink(U(s.p("d"))), -EISDIR},
      {"unlink of a file with a slash", sys_unlink(U(s.p("f/"))), -ENOTDIR},
      {"unlink of a missing name", sys_unlink(U(s.p("nothing"))), -ENOENT},
      {"unlink of ..", sys_unlink(U(s.p(".."))), -EISDIR},
      {"rmdir of a full directory", sys_rmdir(U(s.p("full"))), -ENOTEMPTY},
      {"rmdir of a file", sys_rmdir(U(s.p("f"))), -ENOTDIR},
      {"rmdir of .", sys_rmdir(U(s.p("d/."))), -EINVAL},
      {"rmdir of ..", sys_rmdir(U(s.p("d/sub/.."))), -ENOTEMPTY},
      {"rmdir of the root", sys_rmdir(U("/")), -EBUSY},
      {"rename into its own child", sys_rename(U(s.p("d")), U(s.p("d/sub/x"))), -EINVAL},
      {"rename onto its ancestor", sys_rename(U(s.p("d/sub")), U(s.p("d"))), -ENOTEMPTY},
      {"rename of a directory over a file", sys_rename(U(s.p("e")), U(s.p("g"))), -ENOTDIR},
      {"rename of a file over a directory", sys_rename(U(s.p("g")), U(s.p("e"))), -EISDIR},
      {"rename over a full directory", sys_rename(U(s.p("e")), U(s.p("full"))), -ENOTEMPTY},
      {"rename without replacing", sys_renameat2(AT_FDCWD, U(s.p("f")), AT_FDCWD, U(s.p("g")), 1), -EEXIST},
      {"rename with bad flags", sys_renameat2(AT_FDCWD, U(s.p("f")), AT_FDCWD, U(s.p("g")), 3), -EINVAL},
      {"rename of a name onto its own hard link", sys_rename(U(s.p("f")), U(s.p("f2"))), 0},
      {"rename over a file", sys_rename(U(s.p("g")), U(s.p("f"))), 0},
      {"rename over an empty directory", sys_rename(U(s.p("e")), U(s.p("d/sub"))), 0},
      {"mknod of a directory type", sys_mknod(U(s.p("n1")), S_IFDIR | 0755, 0), -EPERM},
      {"mknod of an unknown type", sys_mknod(U(s.p("n2")), 0xe000 | 0644, 0), -EINVAL},
      {"mknod with mode 0", sys_mknod(U(s.p("n3")), 0644, 0), 0},
      {"mknod of a FIFO", sys_mknod(U(s.p("fifo")), S_IFIFO | 0644, 0), 0},
      {"mknod of a character device", sys_mknod(U(s.p("chr")), S_IFCHR | 0600, (1u << 8) | 3u), 0},
      {"mknod with a trailing slash", sys_mknod(U(s.p("n4/")), S_IFIFO | 0644, 0), -ENOENT},
      {"mkdir with a trailing slash", sys_mkdir(U(s.p("m/")), 0755), 0},
      {"mkdir of an existing name", sys_mkdir(U(s.p("m")), 0755), -EEXIST},
      {"mkdir of .", sys_mkdir(U(s.p("m/.")), 0755), -EEXIST},
      {"symlink over an existing name", sys_symlink(U("x"), U(s.p("m"))), -EEXIST},
      {"unlinkat with bad flags", sys_unlinkat(AT_FDCWD, U(s.p("m")), 0x100), -EINVAL},
      {"unlinkat of a directory", sys_unlinkat(AT_FDCWD, U(s.p("m")), AT_REMOVEDIR), 0},
      {"linkat with bad flags", sys_linkat(AT_FDCWD, U(s.p("f")), AT_FDCWD, U(s.p("h")), 1), -EINVAL},
  };
  for (auto &c : cases) {
    if (c.got != c.want) selftest_fail(__st, __FILE__, __LINE__, c.what, (u64)c.got, (u64)c.want);
  }
  // After the renames: f holds g's content, e replaced d/sub and is gone.
  EXPECT_EQ(size_of(s.p("f")), 2);
  EXPECT_EQ(ino_of(s.p("g")), 0ull);
  EXPECT_EQ(ino_of(s.p("e")), 0ull);
  EXPECT_NE(ino_of(s.p("d/sub")), 0ull);
  EXPECT_NE(ino_of(s.p("f2")), 0ull);  // renaming onto a hard link of itself changed nothing
  EXPECT_EQ(mode_of(s.p("n3")) & S_IFMT, (u32)S_IFREG);
  EXPECT_EQ(mode_of(s.p("fifo")) & S_IFMT, (u32)S_IFIFO);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(s.p("chr")), U(&st)), 0);
  EXPECT_EQ(st.st_rdev, (1u << 8) | 3u);
  // link counts follow hard links.
  EXPECT_EQ(sys_link(U(s.p("f")), U(s.p("h"))), 0);
  EXPECT_EQ(sys_stat64(U(s.p("h")), U(&st)), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(sys_unlink(U(s.p("h"))), 0);
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

SELFTEST(namei, attribute_changes) {
  kernel_buffers g;
  vfs_scratch s("attr1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "0123456789"), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("d")), 0755), 0);
  EXPECT_EQ(sys_mknod(U(s.p("p")), S_IFIFO | 0644, 0), 0);
  // truncate
  EXPECT_EQ(sys_truncate(U(s.p("f")), 4), 0);
  EXPECT_EQ(size_of(s.p("f")), 4);
  EXPECT_EQ(sys_truncate64(U(s.p("f")), 0, 0, 4096), 0);
  EXPECT_EQ(size_of(s.p("f")), 4096);
  EXPECT_EQ(sys_truncate(U(s.p("f")), -1), -EINVAL);
  EXPECT_EQ(sys_truncate(U(s.p("d")), 0), -EISDIR);
  EXPECT_EQ(sys_truncate(U(s.p("p")), 0), -EINVAL);
  long fd = sys_open(U(s.p("f")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_ftruncate((unsigned)fd, 0), -EINVAL);  // read-only: EINVAL, not EBADF
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fd = sys_open(U(s.p("f")), O_WRONLY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_ftruncate((unsigned)fd, 7), 0);
  EXPECT_EQ(size_of(s.p("f")), 7);
  EXPECT_EQ(sys_ftruncate((unsigned)fd, 0x80000000u), -EINVAL);
  // 2^31 bytes: the 64-bit call may; the old stat record cannot show it.
  EXPECT_EQ(sys_ftruncate64((unsigned)fd, 0, 0, 0x80000000u), 0);
  user_stat old;
  EXPECT_EQ(sys_stat(U(s.p("f")), U(&old)), -EOVERFLOW);
  EXPECT_EQ(size_of(s.p("f")), 0x80000000ll);
  EXPECT_EQ(sys_ftruncate((unsigned)fd, 7), 0);
  EXPECT_EQ(sys_fallocate((int)fd, FALLOC_FL_PUNCH_HOLE, 0, 0, 0, 1), -EOPNOTSUPP);
  EXPECT_EQ(sys_fallocate((int)fd, 0, 0, 0, 0, 0), -EINVAL);
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  // chmod keeps the type bits; chown by root changes owner and group.
  EXPECT_EQ(sys_chmod(U(s.p("f")), 04751), 0);
  EXPECT_EQ(mode_of(s.p("f")), (u32)(S_IFREG | 04751));
  EXPECT_EQ(sys_chown(U(s.p("f")), 7, 8), 0);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 8u);
  // Changing the owner of a set-user-ID file clears the bit.
  EXPECT_EQ(st.st_mode & S_ISUID, 0u);
  // uid and gid -1 change nothing but the change time.
  EXPECT_EQ(sys_chown(U(s.p("f")), (u32)-1, (u32)-1), 0);
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(sys_fchownat(AT_FDCWD, U(s.p("f")), 0, 0, 0x200), -EINVAL);
  EXPECT_EQ(sys_symlink(U("f"), U(s.p("l"))), 0);
  EXPECT_EQ(sys_lchown(U(s.p("l")), 3, 3), 0);
  EXPECT_EQ(sys_lstat64(U(s.p("l")), U(&st)), 0);
  EXPECT_EQ(st.st_uid, 3u);
  EXPECT_EQ(sys_stat64(U(s.p("l")), U(&st)), 0);
  EXPECT_EQ(st.st_uid, 7u);

  // utimensat: explicit times, an omitted one, both omitted on no file.
  u32 times[4] = {1000, 5, 2000, 6};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("f")), U(times), 0), 0);
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_atime, 1000u);
  EXPECT_EQ(st.st_atime_nsec, 5u);
  EXPECT_EQ(st.st_mtime, 2000u);
  EXPECT_EQ(st.st_mtime_nsec, 6u);
  u32 omit_atime[4] = {1, UTIME_OMIT, 3000, 0};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("f")), U(omit_atime), 0), 0);
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_atime, 1000u);
  EXPECT_EQ(st.st_mtime, 3000u);
  u32 omit_both[4] = {0, UTIME_OMIT, 0, UTIME_OMIT};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("nothing")), U(omit_both), 0), 0);
  u32 bad[4] = {0, 1000000000, 0, 0};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("f")), U(bad), 0), -EINVAL);
  u32 bad_usec[4] = {0, 1000000, 0, 0};
  EXPECT_EQ(sys_utimes(U(s.p("f")), U(bad_usec)), -EINVAL);
  u32 usec[4] = {10, 7, 20, 8};
  EXPECT_EQ(sys_utimes(U(s.p("f")), U(usec)), 0);
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  EXPECT_EQ(st.st_mtime_nsec, 8000u);
}

SELFTEST(namei, stat_records_byte_for_byte) {
  kernel_buffers g;
  vfs_scratch s("stat1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "0123456789"), 0);
  EXPECT_EQ(sys_chmod(U(s.p("f")), 0640), 0);
  EXPECT_EQ(sys_chown(U(s.p("f")), 0x1234, 0x5678), 0);
  u32 times[4] = {0x11111111, 0x22, 0x33333333, 0x44};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, U(s.p("f")), U(times), 0), 0);
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(s.p("f")), U(&st)), 0);
  u64 ino = stat64_ino(&st);
  u32 dev = st.st_dev, ctime = st.st_ctime, ctime_ns = st.st_ctime_nsec, blksize = st.st_blksize;
  u32 blocks = st.st_blocks_lo;
  // The record as a big-endian o32 program reads it.
  u8 want[104] = {};
  auto put32 = [&](int off, u32 v) {
    want[off] = (u8)(v >> 24), want[off + 1] = (u8)(v >> 16), want[off + 2] = (u8)(v >> 8), want[off + 3] = (u8)v;
  };
  put32(0, dev);
  put32(16, (u32)(ino >> 32));
  put32(20, (u32)ino);
  put32(24, S_IFREG | 0640);
  put32(28, 1);
  put32(32, 0x1234);
  put32(36, 0x5678);
  put32(56, 0);
  put32(60, 10);
  put32(64, 0x11111111);
  put32(68, 0x22);
  put32(72, 0x33333333);
  put32(76, 0x44);
  put32(80, ctime);
  put32(84, ctime_ns);
  put32(88, blksize);
  put32(100, blocks);
  EXPECT_EQ(memcmp(&st, want, sizeof want), 0);
  // The old record: the same fields at their own offsets.
  user_stat old;
  EXPECT_EQ(sys_stat(U(s.p("f")), U(&old)), 0);
  u8 want_old[144] = {};
  auto put32o = [&](int off, u32 v) {
    want_old[off] = (u8)(v >> 24), want_old[off + 1] = (u8)(v >> 16), want_old[off + 2] = (u8)(v >> 8),
    want_old[off + 3] = (u8)v;
  };
  put32o(0, (MAJOR(new_decode_dev(dev)) << 8) | MINOR(new_decode_dev(dev)));
  put32o(16, (u32)ino);
  put32o(20, S_IFREG | 0640);
  put32o(24, 1);
  put32o(28, 0x1234);
  put32o(32, 0x5678);
  put32o(48, 10);
  put32o(56, 0x11111111);
  put32o(60, 0x22);
  put32o(64, 0x33333333);
  put32o(68, 0x44);
  put32o(72, ctime);
  put32o(76, ctime_ns);
  put32o(80, blksize);
  put32o(84, blocks);
  EXPECT_EQ(memcmp(&old, want_old, sizeof want_old), 0);
  // Device numbers: the old record cannot show major 256, stat64 can.
  EXPECT_EQ(sys_mknod(U(s.p("big")), S_IFCHR | 0600, new_encode_dev(MKDEV(256, 1))), 0);
  EXPECT_EQ(sys_stat(U(s.p("big")), U(&old)), -EOVERFLOW);
  EXPECT_EQ(sys_stat64(U(s.p("big")), U(&st)), 0);
  EXPECT_EQ(st.st_rdev, new_encode_dev(MKDEV(256, 1)));
  // fstat of a path-only descriptor works.
  long fd = sys_open(U(s.p("f")), O_PATH, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_fstat64((unsigned)fd, U(&st)), 0);
  EXPECT_EQ(sys_fstatat64(AT_FDCWD, U(s.p("f")), U(&st), 0x800), 0);
  EXPECT_EQ(sys_fstatat64(AT_FDCWD, U(s.p("f")), U(&st), 0x200), -EINVAL);
  EXPECT_EQ(sys_fstatat64((int)fd, U(""), U(&st), AT_EMPTY_PATH), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

SELFTEST(namei, protected_links_in_shared_directories) {
  kernel_buffers g;
  vfs_scratch s("prot1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sysctl_protected_symlinks, 1);
  EXPECT_EQ(sysctl_protected_hardlinks, 1);
  // A sticky world-writable directory owned by root, as /tmp is.
  EXPECT_EQ(sys_mkdir(U(s.p("tmp")), 01777), 0);
  EXPECT_EQ(sys_chmod(U(s.p("tmp")), 01777), 0);
  EXPECT_EQ(make_file(s.p("target"), "t"), 0);
  EXPECT_EQ(sys_chmod(U(s.p("target")), 0644), 0);
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(sys_symlink(U(s.p("target")), U(s.p("tmp/planted"))), 0);
    user_stat64 st;
    EXPECT_EQ(sys_stat64(U(s.p("tmp/planted")), U(&st)), 0);  // its owner follows it
    // Linking root's file that this user cannot write is refused.
    EXPECT_EQ(sys_link(U(s.p("target")), U(s.p("tmp/hard"))), -EPERM);
  }
  {
    // Another user, even root, does not follow the planted link...
    user_stat64 st;
    EXPECT_EQ(sys_stat64(U(s.p("tmp/planted")), U(&st)), -EACCES);
    EXPECT_EQ(sys_lstat64(U(s.p("tmp/planted")), U(&st)), 0);
    // ...but a link the directory's owner made is followed.
    EXPECT_EQ(sys_symlink(U(s.p("target")), U(s.p("tmp/roots"))), 0);
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(sys_stat64(U(s.p("tmp/roots")), U(&st)), 0);
  }
  // Root owns the target: linking is fine. With the protection off, the
  // user may link it too.
  EXPECT_EQ(sys_link(U(s.p("target")), U(s.p("tmp/hard"))), 0);
  sysctl_protected_hardlinks = 0;
  sysctl_protected_symlinks = 0;
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(sys_link(U(s.p("target")), U(s.p("tmp/hard2"))), 0);
  }
  user_stat64 st;
  EXPECT_EQ(sys_stat64(U(s.p("tmp/planted")), U(&st)), 0);
  sysctl_protected_hardlinks = 1;
  sysctl_protected_symlinks = 1;
}

namespace {
int flush_calls;
int interrupted_flush(file *, void *) {
  flush_calls++;
  return -ERESTARTSYS;
}
file_operations flushing_fops;
}  // namespace

SELFTEST(namei, close_flushes_and_never_restarts) {
  kernel_buffers g;
  vfs_scratch s("close1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "x"), 0);
  path p;
  ASSERT_TRUE(kern_path(s.p("f"), 0, &p) == 0);
  inode *ino = p.dentry->d_inode;
  const file_operations *saved = ino->i_fop;
  flushing_fops = *saved;
  flushing_fops.flush = interrupted_flush;
  ino->i_fop = &flushing_fops;
  long fd = sys_open(U(s.p("f")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  // The descriptor is gone whatever the flush said: no restart.
  EXPECT_EQ(sys_close((unsigned)fd), -EINTR);
  EXPECT_EQ(flush_calls, 1);
  EXPECT_EQ(sys_close((unsigned)fd), -EBADF);
  ino->i_fop = saved;
  path_put(&p);
  // A file whose count already dropped to zero is not closed again.
  static file dead;
  EXPECT_EQ(filp_close(&dead, nullptr), 0);
}

SELFTEST(namei, file_system_statistics) {
  kernel_buffers g;
  vfs_scratch s("statfs1");
  ASSERT_TRUE(s.ok);
  user_statfs64 st64;
  EXPECT_EQ(sys_statfs64(U(s.p("")), 88, U(&st64)), -EINVAL);
  EXPECT_EQ(sys_statfs64(U(s.p("")), sizeof st64, U(&st64)), 0);
  EXPECT_EQ(st64.f_type, 0x858458f6u);  // ramfs
  EXPECT_TRUE(st64.f_flags & ST_VALID);
  user_statfs st;
  EXPECT_EQ(sys_statfs(U(s.p("")), U(&st)), 0);
  EXPECT_EQ(st.f_type, 0x858458f6u);
  EXPECT_EQ(st.f_frsize, st.f_bsize);  // no fragment size: the block size
  EXPECT_EQ(sys_statfs(U(s.p("missing")), U(&st)), -ENOENT);
  long fd = sys_open(U(s.p("")), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_fstatfs64((unsigned)fd, sizeof st64, U(&st64)), 0);
  EXPECT_EQ(sys_fstatfs((unsigned)fd, U(&st)), 0);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_fstatfs((unsigned)fd, U(&st)), -EBADF);
  // ustat names a mounted device; the root's is anonymous but mounted.
  user_stat64 root;
  ASSERT_TRUE(sys_stat64(U("/"), U(&root)) == 0);
  user_ustat us;
  EXPECT_EQ(sys_ustat(root.st_dev, U(&us)), 0);
  EXPECT_EQ(sys_ustat(new_encode_dev(MKDEV(200, 200)), U(&us)), -EINVAL);
  // vhangup needs the terminal-configuration capability.
  EXPECT_EQ(sys_vhangup(), 0);
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(sys_vhangup(), -EPERM);
  }
}

SELFTEST(namei, close_on_exec_survives_fork_and_goes_at_exec) {
  kernel_buffers g;
  vfs_scratch s("cloexec1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "x"), 0);
  long keep = sys_open(U(s.p("f")), O_RDONLY, 0);
  long drop = sys_open(U(s.p("f")), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(keep >= 0 && drop >= 0);
  // The copy a fork makes keeps the mark; the exec step closes the marked
  // descriptor only.
  int err = 0;
  files_table *child = files_table_dup(current->files, &err);
  ASSERT_TRUE(child);
  fd_array *fdt = child->fdt;
  EXPECT_TRUE(fdt->close_on_exec[(unsigned)drop / 32] & (1ul << ((unsigned)drop % 32)));
  EXPECT_FALSE(fdt->close_on_exec[(unsigned)keep / 32] & (1ul << ((unsigned)keep % 32)));
  files_close_on_exec(child);
  EXPECT_EQ(child->fdt->fd[drop], nullptr);
  EXPECT_NE(child->fdt->fd[keep], nullptr);
  files_table_put(child);
  EXPECT_EQ(sys_close((unsigned)keep), 0);
  EXPECT_EQ(sys_close((unsigned)drop), 0);
}

SELFTEST(namei, lookup_one_len_refuses_odd_names) {
  kernel_buffers g;
  vfs_scratch s("one1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("x"), ""), 0);
  path dir;
  ASSERT_TRUE(kern_path(s.p(""), LOOKUP_DIRECTORY, &dir) == 0);
  inode *di = dir.dentry->d_inode;
  mutex_lock(&di->i_mutex);
  const struct {
    const char *name;
    int len;
  } bad[] = {{"", 0}, {".", 1}, {"..", 2}, {"a/b", 3}, {"a\0b", 3}};
  for (auto &b : bad) EXPECT_EQ(PTR_ERR(lookup_one_len(b.name, dir.dentry, b.len)), -EACCES);
  dentry *d = lookup_one_len("x", dir.dentry, 1);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_TRUE(d_is_positive(d));
  dput(d);
  d = lookup_one_len("y", dir.dentry, 1);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_TRUE(d_is_negative(d));
  dput(d);
  mutex_unlock(&di->i_mutex);
  path_put(&dir);
}

namespace {
// A revalidate operation that asks lock-free walkers to come back with
// references and calls the entry stale until the walk revalidates all.
int reval_calls, reval_rcu_calls, reval_full_calls;
int stale_until_reval(dentry *, unsigned flags) {
  reval_calls++;
  if (flags & LOOKUP_RCU) {
    reval_rcu_calls++;
    return -ECHILD;
  }
  if (!(flags & LOOKUP_REVAL)) return -ESTALE;
  reval_full_calls++;
  return 1;
}
dentry_operations stale_dops;
}  // namespace

SELFTEST(namei, stale_entries_are_retried_revalidating) {
  kernel_buffers g;
  vfs_scratch s("stale1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("d")), 0755), 0);
  EXPECT_EQ(make_file(s.p("d/f"), "x"), 0);
  path p;
  ASSERT_TRUE(kern_path(s.p("d"), 0, &p) == 0);
  dentry *d = p.dentry;
  const dentry_operations *saved_op = d->d_op;
  unsigned saved_flags = d->d_flags;
  stale_dops = saved_op ? *saved_op : dentry_operations{};
  stale_dops.d_revalidate = stale_until_reval;
  d->d_op = &stale_dops;
  d->d_flags |= DCACHE_OP_REVALIDATE;
  user_stat64 st;
  // Lock-free first (asked to go on with references), then the stale
  // answer, then the revalidating attempt, which succeeds.
  EXPECT_EQ(sys_stat64(U(s.p("d/f")), U(&st)), 0);
  EXPECT_TRUE(reval_rcu_calls >= 1);
  EXPECT_EQ(reval_full_calls, 1);
  EXPECT_TRUE(reval_calls >= 3);
  d->d_op = saved_op;
  d->d_flags = saved_flags;
  path_put(&p);
}

namespace {
// An automount point: the first walk through it mounts a fresh ramfs.
int automounts;
mnt *automounted;
mnt *ramfs_automount(path *) {
  automounts++;
  file_system_type *type = get_fs_type("ramfs");
  if (!type) return (mnt *)ERR_PTR(-ENODEV);
  mnt *nm = vfs_kern_mount(type, 0, "ramfs", nullptr);
  fs_type_put(type);
  if (IS_ERR(nm)) return nm;
  automounted = nm;
  return mntget(nm);  // one for the walk, one for the tree
}
dentry_operations automount_dops;
}  // namespace

SELFTEST(namei, automount_points_mount_when_walked_through) {
  kernel_buffers g;
  vfs_scratch s("auto1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("am")), 0755), 0);
  path p;
  ASSERT_TRUE(kern_path(s.p("am"), 0, &p) == 0);
  dentry *d = p.dentry;
  const dentry_operations *saved_op = d->d_op;
  automount_dops = saved_op ? *saved_op : dentry_operations{};
  automount_dops.d_automount = ramfs_automount;
  d->d_op = &automount_dops;
  d->d_flags |= DCACHE_NEED_AUTOMOUNT;
  path_put(&p);
  // stat of the point itself does not trigger it.
  user_stat64 before, inside, point;
  EXPECT_EQ(sys_stat64(U(s.p("am")), U(&before)), 0);
  EXPECT_EQ(automounts, 0);
  // A walk through it does; the new file lands on the new instance.
  EXPECT_EQ(make_file(s.p("am/x"), "x"), 0);
  EXPECT_EQ(automounts, 1);
  EXPECT_EQ(sys_stat64(U(s.p("am/x")), U(&inside)), 0);
  EXPECT_NE(inside.st_dev, before.st_dev);
  EXPECT_EQ(sys_stat64(U(s.p("am/.")), U(&point)), 0);
  EXPECT_EQ(point.st_dev, inside.st_dev);
  EXPECT_EQ(automounts, 1);  // mounted once; later walks cross the mount
  d->d_flags &= ~DCACHE_NEED_AUTOMOUNT;
  d->d_op = saved_op;
  if (automounted) {
    mount_tree_lock();
    mnt_umount_tree(automounted, UMT_SYNC);
    mount_tree_unlock();
  }
}

