// The capability rules: what uid changes do to the capability sets, who may
// change another task's priority, the capability options of prctl, who may
// write the attributes that carry privilege, and who may map low memory or
// dip into the memory reserved for administrators; and what a program's
// file capabilities and set-id bits give it at exec.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/dcache.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/mmap.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/xattr.h>

namespace {

bool has_root(const cred *c) { return c->uid == 0 || c->euid == 0 || c->suid == 0; }

}  // namespace

int cap_uid_change_fixup(cred *new_cred, const cred *old, int mode) {
  if (securebit(old, SECURE_NO_SETUID_FIXUP)) return 0;
  switch (mode) {
    case LSM_SETID_ID:
    case LSM_SETID_RE:
    case LSM_SETID_RES:
      // A process that gives up every root id gives up root's capabilities
      // with them, so it cannot take them back by switching ids again.
      if (has_root(old) && !has_root(new_cred)) {
        if (!securebit(old, SECURE_KEEP_CAPS)) {
          new_cred->cap_permitted = CAP_EMPTY_SET;
          new_cred->cap_effective = CAP_EMPTY_SET;
        }
        new_cred->cap_ambient = CAP_EMPTY_SET;
      }
      if (old->euid == 0 && new_cred->euid != 0) new_cred->cap_effective = CAP_EMPTY_SET;
      if (old->euid != 0 && new_cred->euid == 0) new_cred->cap_effective = new_cred->cap_permitted;
      return 0;
    case LSM_SETID_FS:
      if (old->fsuid == 0 && new_cred->fsuid != 0)
        new_cred->cap_effective = cap_drop_set(new_cred->cap_effective, CAP_FS_SET);
      if (old->fsuid != 0 && new_cred->fsuid == 0)
        new_cred->cap_effective =
            cap_combine(new_cred->cap_effective, cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
      return 0;
    default:
      return -EINVAL;
  }
}

int cap_task_nice_check(task_struct *p) {
  const cred *mine = current_cred();
  const cred *theirs = task_cred_get(p);
  bool ok = cap_issubset(theirs->cap_permitted, mine->cap_permitted) || ns_capable(theirs->user_ns, CAP_SYS_NICE);
  put_cred(theirs);
  return ok ? 0 : -EPERM;
}

int cap_settime_check() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

namespace {

int cap_xattr_name_check(const char *name) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, sizeof XATTR_SECURITY_PREFIX - 1)) return 0;
  // File capabilities grant privilege to whoever runs the file, so writing
  // them is a privilege of its own.
  if (!strcmp(name, XATTR_NAME_CAPS)) return capable(CAP_SETFCAP) ? 0 : -EPERM;
  return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

}  // namespace

int cap_inode_setxattr_check(dentry *, const char *name, const void *, size_t, int) {
  return cap_xattr_name_check(name);
}

int cap_inode_removexattr_check(dentry *, const char *name) { return cap_xattr_name_check(name); }

int cap_inode_has_file_caps(dentry *d) {
  inode *ino = d->d_inode;
  if (!ino->i_op->getxattr) return 0;
  return ino->i_op->getxattr(d, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_remove_file_caps(dentry *d) {
  inode *ino = d->d_inode;
  if (!ino->i_op->removexattr) return 0;
  return ino->i_op->removexattr(d, XATTR_NAME_CAPS);
}

bool cap_vm_admin(long) { return cap_check_capable(current_cred(), nullptr, CAP_SYS_ADMIN) == 0; }

int cap_mmap_addr_check(unsigned long addr) {
  if (addr >= mmap_min_addr) return 0;
  return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

long cap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  const cred *old = current_cred();
  cred *c;
  switch (option) {
    case 7:  // GET_KEEPCAPS
      return securebit(old, SECURE_KEEP_CAPS) ? 1 : 0;
    case 8:  // SET_KEEPCAPS
      if (arg2 > 1) return -EINVAL;
      if (securebit(old, SECURE_KEEP_CAPS + 1)) return -EPERM;
      c = prepare_creds();
      if (!c) return -ENOMEM;
      if (arg2)
        c->securebits |= 1u << SECURE_KEEP_CAPS;
      else
        c->securebits &= ~(1u << SECURE_KEEP_CAPS);
      return commit_creds(c);
    case 23:  // CAPBSET_READ
      if (!cap_valid((long)arg2)) return -EINVAL;
      return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
    case 24:  // CAPBSET_DROP
      if (!capable(CAP_SETPCAP)) return -EPERM;
      if (!cap_valid((long)arg2)) return -EINVAL;
      c = prepare_creds();
      if (!c) return -ENOMEM;
      cap_lower(c->cap_bset, (int)arg2);
      return commit_creds(c);
    case 27:  // GET_SECUREBITS
      return old->securebits;
    case 28: {  // SET_SECUREBITS
      unsigned int cur = old->securebits;
      unsigned int locked = (cur & SECBIT_LOCKS) >> 1;  // the values the set locks cover
      if ((((cur & SECBIT_VALUES) ^ arg2) & locked) || ((cur & SECBIT_LOCKS) & ~arg2) || (arg2 & ~0xffu) ||
          !capable(CAP_SETPCAP))
        return -EPERM;
      c = prepare_creds();
      if (!c) return -ENOMEM;
      c->securebits = (unsigned int)arg2;
      return commit_creds(c);
    }
    case 47:  // CAP_AMBIENT
      if (arg2 == 4) {
        if (arg3 || arg4 || arg5) return -EINVAL;
        c = prepare_creds();
        if (!c) return -ENOMEM;
        c->cap_ambient = CAP_EMPTY_SET;
        return commit_creds(c);
      }
      if (!cap_valid((long)arg3) || arg4 || arg5) return -EINVAL;
      if (arg2 == 1) return cap_raised(old->cap_ambient, (int)arg3) ? 1 : 0;
      if (arg2 != 2 && arg2 != 3) return -EINVAL;
      if (arg2 == 2 && (!cap_raised(old->cap_permitted, (int)arg3) || !cap_raised(old->cap_inheritable, (int)arg3) ||
                        securebit(old, SECURE_NO_CAP_AMBIENT_RAISE)))
        return -EPERM;
      c = prepare_creds();
      if (!c) return -ENOMEM;
      if (arg2 == 2)
        cap_raise(c->cap_ambient, (int)arg3);
      else
        cap_lower(c->cap_ambient, (int)arg3);
      return commit_creds(c);
    default:
      return -ENOSYS;
  }
}

int file_caps_enabled = 1;

int __init no_file_caps_option(char *) {
  file_caps_enabled = 0;
  return 1;
}

int cap_file_caps_read(dentry *d, file_caps *out) {
  memset(out, 0, sizeof *out);
  inode *ino = d ? d->d_inode : nullptr;
  if (!ino || !ino->i_op->getxattr) return -ENODATA;
  vfs_cap_data raw;
  ssize_t size = ino->i_op->getxattr(d, XATTR_NAME_CAPS, &raw, sizeof raw);
  // A file system that keeps no attributes of this name space has no file
  // capabilities either; its programs still run.
  if (size == -ENODATA || size == -EOPNOTSUPP) return -ENODATA;
  if (size < 0) return (int)size;
  if (size < (ssize_t)sizeof raw.magic_etc) return -EINVAL;
  u32 magic = le32_to_cpu(raw.magic_etc);
  int words;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (size != XATTR_CAPS_SZ_1) return -EINVAL;
      words = 1;
      break;
    case VFS_CAP_REVISION_2:
      if (size != XATTR_CAPS_SZ_2) return -EINVAL;
      words = 2;
      break;
    default:
      return -EINVAL;
  }
  out->magic_etc = magic;
  for (int i = 0; i < words; i++) {
    out->permitted.cap[i] = le32_to_cpu(raw.data[i].permitted);
    out->inheritable.cap[i] = le32_to_cpu(raw.data[i].inheritable);
  }
  out->permitted.cap[1] &= CAP_FULL_SET.cap[1];
  out->inheritable.cap[1] &= CAP_FULL_SET.cap[1];
  return 0;
}

namespace {

bool ambient_invariant_ok(const cred *c) {
  return cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable));
}

// The permitted set a program's file capabilities give: what the bounding
// set lets through of the file's permitted set, and what the caller's
// inheritable set shares with the file's. On any error the program gets
// no file capabilities and the exec fails.
int bprm_file_caps(binprm *bprm, bool *effective, bool *has_fcap) {
  cred *c = bprm->cred;
  c->cap_permitted = CAP_EMPTY_SET;
  *effective = false;
  *has_fcap = false;
  // A no-set-uid mount is where untrusted programs live; it grants no
  // privilege of any kind.
  if (!file_caps_enabled || (bprm->file->f_path.mnt->mnt_flags & MF_NOSUID)) return 0;
  file_caps fc;
  int rc = cap_file_caps_read(bprm->file->f_path.dentry, &fc);
  if (rc == -ENODATA) return 0;
  if (rc == -EINVAL)
    printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc, bprm->filename);
  if (rc) return rc;
  *has_fcap = (fc.magic_etc & VFS_CAP_REVISION_MASK) != 0;
  *effective = fc.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
  bool lost = false;
  for (int i = 0; i < 2; i++) {
    c->cap_permitted.cap[i] =
        (c->cap_bset.cap[i] & fc.permitted.cap[i]) | (c->cap_inheritable.cap[i] & fc.inheritable.cap[i]);
    if (fc.permitted.cap[i] & ~c->cap_permitted.cap[i]) lost = true;
  }
  // A program that expects its capabilities to be in force from its first
  // instruction would run without some of them; refuse rather than let it
  // fail half-way.
  if (*effective && lost) {
    c->cap_permitted = CAP_EMPTY_SET;
    *effective = false;
    *has_fcap = false;
    return -EPERM;
  }
  return 0;
}

bool warned_setuid_and_fcaps;

}  // namespace

// The new credentials of a program: its file capabilities, the root rules,
// and the set-id changes an unsafe exec may not make.
int cap_bprm_compute_creds(binprm *bprm) {
  const cred *old = current_cred();
  cred *c = bprm->cred;
  if (!ambient_invariant_ok(old)) {
    WARN(1, "security/commoncap: ambient capabilities outside permitted and inheritable\n");
    return -EPERM;
  }
  bool effective, has_fcap;
  int ret = bprm_file_caps(bprm, &effective, &has_fcap);
  if (ret) return ret;
  if (!securebit(c, SECURE_NOROOT)) {
    if (has_fcap && c->uid != 0 && c->euid == 0) {
      // The file says which capabilities it needs; a set-uid-root bit on
      // top of that must not hand it all of root's.
      if (!warned_setuid_and_fcaps) {
        warned_setuid_and_fcaps = true;
        printk(KERN_INFO
               "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
               "capabilities.\n",
               bprm->filename);
      }
    } else {
      if (c->euid == 0 || c->uid == 0) c->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
      if (c->euid == 0) effective = true;
    }
  }
  if (!cap_issubset(c->cap_permitted, old->cap_permitted)) bprm->per_clear |= 0x740000;
  bool is_setid = c->euid != old->uid || c->egid != old->gid;
  if ((is_setid || !cap_issubset(c->cap_permitted, old->cap_permitted)) &&
      (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
    if (!ns_capable(nullptr, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
      c->euid = c->uid;
      c->egid = c->gid;
    }
    c->cap_permitted = cap_intersect(c->cap_permitted, old->cap_permitted);
  }
  c->suid = c->fsuid = c->euid;
  c->sgid = c->fsgid = c->egid;
  // Ambient capabilities carry across plain execs only: a program with
  // privileges of its own gets exactly those.
  if (has_fcap || is_setid) c->cap_ambient = CAP_EMPTY_SET;
  c->cap_permitted = cap_combine(c->cap_permitted, c->cap_ambient);
  c->cap_effective = effective ? c->cap_permitted : c->cap_ambient;
  bprm->cap_elevated = effective ? 1 : 0;
  c->securebits &= ~(1u << SECURE_KEEP_CAPS);
  if (!ambient_invariant_ok(c)) {
    WARN(1, "security/commoncap: ambient capabilities outside permitted and inheritable\n");
    return -EPERM;
  }
  return 0;
}

bool cap_bprm_is_secure(binprm *bprm) {
  const cred *c = bprm->cred ? bprm->cred : current_cred();
  if (c->uid != 0) {
    if (bprm->cap_elevated) return true;
    if (!cap_issubset(c->cap_permitted, c->cap_ambient)) return true;
  }
  return c->euid != c->uid || c->egid != c->gid;
}
