// The capability rules other calls ask: who may write the attributes that
// carry privilege, how a program's file capabilities are read and checked,
// file capabilities dropped when the program changes,
// low mappings and the vm.mmap_min_addr setting, the administrator's
// memory reserve, the credentials a file was opened with, and a tracer's
// privilege.
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/xattr.h>
#include "vfs_test.h"

namespace {

// Runs the body with up to two capabilities out of the effective set.
struct [[nodiscard]] without_caps {
  const cred *old = nullptr;
  cred *c;
  explicit without_caps(int a, int b = -1) {
    c = prepare_creds();
    if (!c) return;
    cap_lower(c->cap_effective, a);
    if (b >= 0) cap_lower(c->cap_effective, b);
    old = override_creds(c);
  }
  ~without_caps() {
    if (!old) return;
    revert_creds(old);
    put_cred(c);
  }
};

// A file whose inode keeps one "security.capability" value and counts the
// attribute operations that reach it.
struct caps_fixture {
  inode_operations ops;
  const inode_operations *saved;
  inode *ino;
  size_t caps_size;
  int sets, removes;
};
caps_fixture fx;

ssize_t fx_getxattr(dentry *, const char *name, void *, size_t) {
  return !strcmp(name, XATTR_NAME_CAPS) && fx.caps_size ? (ssize_t)fx.caps_size : -ENODATA;
}
int fx_setxattr(dentry *, const char *name, const void *, size_t size, int) {
  fx.sets++;
  if (!strcmp(name, XATTR_NAME_CAPS)) fx.caps_size = size;
  return 0;
}
int fx_removexattr(dentry *, const char *name) {
  fx.removes++;
  if (!strcmp(name, XATTR_NAME_CAPS)) fx.caps_size = 0;
  return 0;
}

}  // namespace

SELFTEST(capability, security_attributes_need_their_capability) {
  kernel_buffers g;
  vfs_scratch s("caps");
  ASSERT_TRUE(s.ok);
  const char *path = s.p("prog");
  ASSERT_TRUE(make_file(path, "#!") == 0);
  file *f = filp_open(path, O_RDWR, 0);
  ASSERT_TRUE(!IS_ERR(f));
  memset(&fx, 0, sizeof fx);
  fx.ino = file_inode(f);
  fx.saved = fx.ino->i_op;
  fx.ops = *fx.saved;
  fx.ops.getxattr = fx_getxattr;
  fx.ops.setxattr = fx_setxattr;
  fx.ops.removexattr = fx_removexattr;
  fx.ino->i_op = &fx.ops;

  static const u8 caps_v2[20] = {0, 0, 0, 2};
  const char *CAPS = XATTR_NAME_CAPS, *OTHER = "security.label";
  {
    without_caps nc(CAP_SETFCAP);
    const struct {
      const char *what;
      long got, want;
    } cases[] = {
        {"set file caps without CAP_SETFCAP", sys_setxattr(U(path), U(CAPS), U(caps_v2), 20, 0), -EPERM},
        {"remove file caps without CAP_SETFCAP", sys_removexattr(U(path), U(CAPS)), -EPERM},
        {"another security name needs only CAP_SYS_ADMIN", sys_setxattr(U(path), U(OTHER), U("x"), 1, 0), 0},
    };
    for (const auto &c : cases) {
      if (c.got != c.want) printk("# %s\n", c.what);
      EXPECT_EQ(c.got, c.want);
    }
  }
  {
    without_caps nc(CAP_SYS_ADMIN);
    EXPECT_EQ(sys_setxattr(U(path), U(OTHER), U("x"), 1, 0), -EPERM);
    EXPECT_EQ(sys_removexattr(U(path), U(OTHER)), -EPERM);
    EXPECT_EQ(sys_setxattr(U(path), U("user.note"), U("x"), 1, 0), 0);  // not a security name
  }
  EXPECT_EQ(fx.sets, 2);
  EXPECT_EQ(fx.removes, 0);
  EXPECT_EQ(cap_inode_has_file_caps(f->f_path.dentry), 0);
  EXPECT_EQ(sys_setxattr(U(path), U(CAPS), U(caps_v2), 20, 0), 0);
  EXPECT_EQ(cap_inode_has_file_caps(f->f_path.dentry), 1);

  // Writing to the program drops its file capabilities, even when root
  // writes; so does truncating it.
  EXPECT_EQ(kernel_write(f, "ab", 2, 0), 2);
  EXPECT_EQ(fx.removes, 1);
  EXPECT_EQ(cap_inode_has_file_caps(f->f_path.dentry), 0);
  EXPECT_EQ(sys_setxattr(U(path), U(CAPS), U(caps_v2), 20, 0), 0);
  EXPECT_EQ(sys_truncate(U(path), 1), 0);
  EXPECT_EQ(fx.removes, 2);
  EXPECT_EQ(fx.caps_size, 0u);
  // Without a remove operation there is nothing to remove.
  fx.ops.removexattr = nullptr;
  EXPECT_EQ(cap_inode_remove_file_caps(f->f_path.dentry), 0);

  fx.ino->i_op = fx.saved;
  fput(f);
  EXPECT_EQ(sys_unlink(U(path)), 0);
}

SELFTEST(capability, low_mappings_and_their_setting) {
  kernel_buffers g;
  EXPECT_EQ(mmap_min_addr, 4096ul);
  EXPECT_EQ(dac_mmap_min_addr, 4096ul);
  EXPECT_EQ(cap_mmap_addr_check(4096), 0);
  current->task_flags &= ~PF_SUPERPRIV;
  EXPECT_EQ(cap_mmap_addr_check(0), 0);
  EXPECT_TRUE(current->task_flags & PF_SUPERPRIV);  // the privilege was used
  sysctl_table row = {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long),
                      .mode = 0644, .proc_handler = mmap_min_addr_handler};
  char text[16];
  size_t len;
  loff_t pos;
  {
    without_caps nc(CAP_SYS_RAWIO);
    EXPECT_EQ(cap_mmap_addr_check(0), -EPERM);
    EXPECT_EQ(cap_mmap_addr_check(4095), -EPERM);
    EXPECT_EQ(cap_mmap_addr_check(4096), 0);
    // Lowering (or raising) the limit is itself the privilege.
    strcpy(text, "0\n");
    len = 2;
    pos = 0;
    EXPECT_EQ(mmap_min_addr_handler(&row, 1, text, &len, &pos), -EPERM);
    EXPECT_EQ(mmap_min_addr, 4096ul);
    // Reading needs nothing.
    len = sizeof text;
    pos = 0;
    EXPECT_EQ(mmap_min_addr_handler(&row, 0, text, &len, &pos), 0);
    EXPECT_TRUE(!strncmp(text, "4096\n", 5));
  }
  strcpy(text, "65536\n");
  len = 6;
  pos = 0;
  EXPECT_EQ(mmap_min_addr_handler(&row, 1, text, &len, &pos), 0);
  EXPECT_EQ(mmap_min_addr, 65536ul);
  {
    without_caps nc(CAP_SYS_RAWIO);
    EXPECT_EQ(cap_mmap_addr_check(0x8000), -EPERM);
  }
  strcpy(text, "4096\n");
  len = 5;
  pos = 0;
  EXPECT_EQ(mmap_min_addr_handler(&row, 1, text, &len, &pos), 0);
  EXPECT_EQ(mmap_min_addr, 4096ul);
}

SELFTEST(capability, reserve_opener_and_tracer_checks) {
  kernel_buffers g;
  // The reserve check leaves no mark of used privilege.
  current->task_flags &= ~PF_SUPERPRIV;
  EXPECT_TRUE(cap_vm_admin(1));
  EXPECT_FALSE(current->task_flags & PF_SUPERPRIV);
  {
    without_caps nc(CAP_SYS_ADMIN);
    EXPECT_FALSE(cap_vm_admin(1));
  }

  // A file answers for whoever opened it, not for whoever holds it now.
  vfs_scratch s("capfile");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "x") == 0);
  file *by_root = filp_open(s.p("f"), O_RDONLY, 0);
  ASSERT_TRUE(!IS_ERR(by_root));
  file *by_user;
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    by_user = filp_open(s.p("f"), O_RDONLY, 0);
    EXPECT_TRUE(file_ns_capable(by_root, nullptr, CAP_SYS_ADMIN));
    EXPECT_FALSE(capable_noaudit(CAP_SYS_ADMIN));
  }
  ASSERT_TRUE(!IS_ERR(by_user));
  EXPECT_FALSE(file_ns_capable(by_user, nullptr, CAP_SYS_ADMIN));
  EXPECT_FALSE(file_ns_capable(by_root, nullptr, CAP_LAST_CAP + 1));  // warns once
  fput(by_user);
  fput(by_root);
  EXPECT_EQ(sys_unlink(U(s.p("f"))), 0);

  // Untraced, there is no tracer to ask; traced, its credentials decide.
  task_struct *me = current;
  EXPECT_TRUE(ptracer_has_capability(me, nullptr));
  unsigned saved_ptrace = me->ptrace;
  const cred *saved_tracer = me->ptracer_cred;
  cred *tracer = prepare_creds();
  ASSERT_TRUE(tracer != nullptr);
  me->ptrace = 1;
  me->ptracer_cred = tracer;
  EXPECT_TRUE(ptracer_has_capability(me, nullptr));
  cap_lower(tracer->cap_effective, CAP_SYS_PTRACE);
  EXPECT_FALSE(ptracer_has_capability(me, nullptr));
  me->ptracer_cred = nullptr;
  EXPECT_FALSE(ptracer_has_capability(me, nullptr));
  me->ptrace = saved_ptrace;
  me->ptracer_cred = saved_tracer;
  put_cred(tracer);
}

namespace {

// A file whose "security.capability" read returns the bytes given, or an
// error.
struct raw_caps_fixture {
  u8 bytes[24];
  ssize_t result;  // the size the read reports, or its error
};
raw_caps_fixture rx;

ssize_t rx_getxattr(dentry *, const char *name, void *buffer, size_t size) {
  if (strcmp(name, XATTR_NAME_CAPS)) return -ENODATA;
  if (rx.result < 0) return rx.result;
  if ((size_t)rx.result > size) return -ERANGE;
  memcpy(buffer, rx.bytes, (size_t)rx.result);
  return rx.result;
}

}  // namespace

SELFTEST(capability, file_caps_read_checks_the_record) {
  kernel_buffers g;
  vfs_scratch s("fcaps");
  ASSERT_TRUE(s.ok);
  const char *path = s.p("prog");
  ASSERT_TRUE(make_file(path, "#!") == 0);
  file *f = filp_open(path, O_RDONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  inode *ino = file_inode(f);
  const inode_operations *saved = ino->i_op;
  inode_operations ops = *saved;
  ops.getxattr = rx_getxattr;
  ino->i_op = &ops;

  // Words as stored: magic, then permitted and inheritable per word.
  const struct {
    const char *what;
    u32 words[5];
    ssize_t result;
    int want;
    u32 out[4];  // permitted words 0 and 1, inheritable words 0 and 1
  } cases[] = {
      {"revision 2", {0x02000001, 0x21, 0x3, 0xffffffff, 0xffffffff}, 20, 0, {0x21, 0x3f, 0x3, 0x3f}},
      {"revision 1", {0x01000000, 0x80, 0x40}, 12, 0, {0x80, 0, 0x40, 0}},
      {"revision 1 with 20 bytes", {0x01000000}, 20, -EINVAL, {}},
      {"revision 2 with 12 bytes", {0x02000000}, 12, -EINVAL, {}},
      {"revision 2 with 16 bytes", {0x02000000}, 16, -EINVAL, {}},
      {"fewer than 4 bytes", {0x02000000}, 3, -EINVAL, {}},
      {"revision 3", {0x03000000}, 20, -EINVAL, {}},
      {"longer than any revision", {0x02000000}, 24, -ERANGE, {}},
      {"no attribute", {}, -ENODATA, -ENODATA, {}},
      {"a file system without such names", {}, -EOPNOTSUPP, -ENODATA, {}},
      {"a read error", {}, -EIO, -EIO, {}},
  };
  for (const auto &c : cases) {
    memset(&rx, 0, sizeof rx);
    for (int i = 0; i < 5; i++) put_unaligned_le32(c.words[i], rx.bytes + 4 * i);
    rx.result = c.result;
    file_caps fc;
    int got = cap_file_caps_read(f->f_path.dentry, &fc);
    bool ok = got == c.want;
    if (ok && !got)
      ok = fc.magic_etc == c.words[0] && fc.permitted.cap[0] == c.out[0] && fc.permitted.cap[1] == c.out[1] &&
           fc.inheritable.cap[0] == c.out[2] && fc.inheritable.cap[1] == c.out[3];
    if (!ok) printk("# %s: %d\n", c.what, got);
    EXPECT_TRUE(ok);
  }
  // Without attribute operations there are no file capabilities.
  ops.getxattr = nullptr;
  file_caps fc;
  EXPECT_EQ(cap_file_caps_read(f->f_path.dentry, &fc), -ENODATA);

  ino->i_op = saved;
  fput(f);
  EXPECT_EQ(sys_unlink(U(path)), 0);
}
