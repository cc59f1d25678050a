// Helpers of the file-layer self-tests: kernel buffers passed where the
// calls expect user addresses, a scratch directory per case, small
// accessors over stat64, a non-root caller and a second ramfs mount.
#pragma once
#include <veska/cred.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/namei_ops.h>
#include <veska/string.h>
#include <mips/uaccess.h>

#define U(x) ((u32)(uintptr_t)(x))

// While it lives, the running thread may hand kernel addresses to calls
// that copy from and to user memory.
struct [[nodiscard]] kernel_buffers {
  addr_limit_guard g{KERNEL_ADDR_LIMIT};
};

inline u64 stat64_ino(const user_stat64 *st) { return ((u64)st->st_ino_hi << 32) | st->st_ino_lo; }

inline u64 ino_of(const char *name) {
  user_stat64 st;
  return sys_stat64(U(name), U(&st)) ? 0 : stat64_ino(&st);
}
inline loff_t size_of(const char *name) {
  user_stat64 st;
  return sys_stat64(U(name), U(&st)) ? -1 : (loff_t)(((u64)st.st_size_hi << 32) | st.st_size_lo);
}
inline u32 mode_of(const char *name) {
  user_stat64 st;
  return sys_lstat64(U(name), U(&st)) ? 0 : st.st_mode;
}

// A file with the given bytes.
inline long make_file(const char *name, const char *text) {
  long fd = sys_open(U(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  long c = sys_close((unsigned)fd);
  return n < 0 ? n : (n != (long)strlen(text) ? -EIO : c);
}

// "/t_NAME", created fresh for one case; names below it with p().
struct vfs_scratch {
  char base[48];
  char buf[4][320];
  int next = 0;
  bool ok;
  explicit vfs_scratch(const char *name) {
    snprintf(base, sizeof base, "/t_%s", name);
    ok = sys_mkdir(U(base), 0777) == 0;
  }
  const char *p(const char *rel) {
    char *b = buf[next++ & 3];
    snprintf(b, sizeof buf[0], "%s/%s", base, rel);
    return b;
  }
};

// The calling task acts as an unprivileged user until this goes.
struct as_user {
  const cred *old = nullptr;
  cred *c;
  bool ok;
  as_user(u32 uid, u32 gid) {
    c = prepare_creds();
    ok = c != nullptr;
    if (!ok) return;
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
    c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
    old = override_creds(c);
  }
  ~as_user() {
    if (!ok) return;
    revert_creds(old);
    put_cred(c);
  }
};

// A fresh ramfs mounted on a directory for the life of the object.
struct mounted_ramfs {
  mnt *m = nullptr;
  bool ok = false;
  explicit mounted_ramfs(const char *where);
  ~mounted_ramfs();
};

