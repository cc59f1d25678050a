// The mode-bit rules with their capability overrides and the read-only
// and immutable rules, on detached inodes whose fields the table sets;
// the sticky-directory removal rules through unlink.
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/namei.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

super_block perm_sb;
inode perm_inode;

inode *fake(umode_t mode, u32 uid, u32 gid, unsigned flags = 0, bool readonly = false) {
  memset(&perm_inode, 0, sizeof perm_inode);
  memset(&perm_sb, 0, sizeof perm_sb);
  perm_sb.s_flags = readonly ? MS_RDONLY : 0;
  perm_inode.i_sb = &perm_sb;
  perm_inode.i_op = &empty_iops;
  perm_inode.i_mode = mode;
  perm_inode.i_uid = uid;
  perm_inode.i_gid = gid;
  perm_inode.i_flags = flags;
  return &perm_inode;
}

// A caller with exactly these capabilities (word 0).
struct with_caps {
  cred *c;
  const cred *old;
  with_caps(u32 uid, u32 gid, u32 caps) {
    c = prepare_creds();
    c->uid = c->euid = c->fsuid = uid;
    c->gid = c->egid = c->fsgid = gid;
    c->cap_effective = kernel_cap_t{{caps, 0}};
    old = override_creds(c);
  }
  ~with_caps() {
    revert_creds(old);
    put_cred(c);
  }
};

constexpr u32 cap(int n) { return 1u << n; }

}  // namespace

SELFTEST(permission, mode_bits_and_overrides) {
  struct perm_case {
    const char *what;
    umode_t mode;
    u32 owner, group;
    u32 caller, caller_gid, caps;
    int mask;
    int want;
  } cases[] = {
      {"owner reads 0400", S_IFREG | 0400, 1000, 50, 1000, 1000, 0, MAY_READ, 0},
      {"owner's triple is final (0070)", S_IFREG | 0070, 1000, 1000, 1000, 1000, 0, MAY_READ, -EACCES},
      {"group member reads 0040", S_IFREG | 0040, 1, 1000, 1000, 1000, 0, MAY_READ, 0},
      {"others read 0004", S_IFREG | 0004, 1, 2, 1000, 1000, 0, MAY_READ, 0},
      {"others write 0004", S_IFREG | 0004, 1, 2, 1000, 1000, 0, MAY_WRITE, -EACCES},
      {"override reads 0000", S_IFREG | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_OVERRIDE), MAY_READ, 0},
      {"override cannot execute without x", S_IFREG | 0644, 1, 2, 1000, 1000, cap(CAP_DAC_OVERRIDE), MAY_EXEC,
       -EACCES},
      {"override executes with one x", S_IFREG | 0744, 1, 2, 1000, 1000, cap(CAP_DAC_OVERRIDE), MAY_EXEC, 0},
      {"read-search reads 0000", S_IFREG | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_READ_SEARCH), MAY_READ, 0},
      {"read-search cannot write", S_IFREG | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_READ_SEARCH), MAY_WRITE,
       -EACCES},
      {"read-search lists a 0000 directory", S_IFDIR | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_READ_SEARCH),
       MAY_READ | MAY_EXEC, 0},
      {"read-search cannot write a directory", S_IFDIR | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_READ_SEARCH),
       MAY_WRITE, -EACCES},
      {"override writes a 0000 directory", S_IFDIR | 0000, 1, 2, 1000, 1000, cap(CAP_DAC_OVERRIDE), MAY_WRITE,
       0},
      {"only the low three bits count", S_IFREG | 0400, 1000, 1, 1000, 1000, 0, MAY_READ | MAY_OPEN | MAY_ACCESS,
       0},
  };
  for (auto &c : cases) {
    with_caps w(c.caller, c.caller_gid, c.caps);
    int got = inode_permission(fake(c.mode, c.owner, c.group), c.mask);
    if (got != c.want) selftest_fail(__st, __FILE__, __LINE__, c.what, (u64)got, (u64)c.want);
  }
  // Read-only instances refuse writes to files, directories and links but
  // leave devices, FIFOs and sockets to their drivers.
  with_caps root(0, 0, 0xffffffffu);
  EXPECT_EQ(inode_permission(fake(S_IFREG | 0666, 0, 0, 0, true), MAY_WRITE), -EROFS);
  EXPECT_EQ(inode_permission(fake(S_IFDIR | 0777, 0, 0, 0, true), MAY_WRITE), -EROFS);
  EXPECT_EQ(inode_permission(fake(S_IFCHR | 0666, 0, 0, 0, true), MAY_WRITE), 0);
  EXPECT_EQ(inode_permission(fake(S_IFIFO | 0666, 0, 0, 0, true), MAY_WRITE), 0);
  EXPECT_EQ(inode_permission(fake(S_IFREG | 0666, 0, 0, 0, true), MAY_READ), 0);
  EXPECT_EQ(inode_permission(fake(S_IFREG | 0666, 0, 0, S_IMMUTABLE), MAY_WRITE), -EACCES);
}

SELFTEST(permission, sticky_directories_and_removal_rules) {
  kernel_buffers g;
  vfs_scratch s("sticky1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(sys_mkdir(U(s.p("tmp")), 0777), 0);
  EXPECT_EQ(sys_chmod(U(s.p("tmp")), 01777), 0);
  EXPECT_EQ(make_file(s.p("tmp/roots"), "r"), 0);
  {
    as_user u(1000, 1000);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(make_file(s.p("tmp/mine"), "m"), 0);
    EXPECT_EQ(sys_unlink(U(s.p("tmp/roots"))), -EPERM);  // another user's file
    EXPECT_EQ(sys_rename(U(s.p("tmp/roots")), U(s.p("tmp/x"))), -EPERM);
    EXPECT_EQ(sys_unlink(U(s.p("tmp/mine"))), 0);
  }
  // The fowner capability overrides the sticky rule.
  EXPECT_EQ(sys_unlink(U(s.p("tmp/roots"))), 0);
}
