// The capability rules: what uid changes do to the capability sets, who may
// change another task's priority, the capability options of prctl, who may
// write the attributes that carry privilege, and who may map low memory or
// dip into the memory reserved for administrators.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/dcache.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mmap.h>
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

// The new credentials of a program. Programs carry no file capabilities
// here (the file systems keep no extended attributes), so only the root
// rules and set-id changes decide.
int cap_bprm_compute_creds(binprm *bprm) {
  const cred *old = current_cred();
  cred *c = bprm->cred;
  if (!cap_issubset(old->cap_ambient, cap_intersect(old->cap_permitted, old->cap_inheritable))) {
    WARN(1, "security/commoncap: ambient capabilities outside permitted and inheritable\n");
    return -EPERM;
  }
  bool effective = false;
  c->cap_permitted = CAP_EMPTY_SET;
  if (!securebit(c, SECURE_NOROOT)) {
    if (c->euid == 0 || c->uid == 0) c->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
    if (c->euid == 0) effective = true;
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
  if (is_setid) c->cap_ambient = CAP_EMPTY_SET;
  c->cap_permitted = cap_combine(c->cap_permitted, c->cap_ambient);
  c->cap_effective = effective ? c->cap_permitted : c->cap_ambient;
  bprm->cap_elevated = effective || !cap_isclear(c->cap_ambient) ? 1 : 0;
  c->securebits &= ~(1u << SECURE_KEEP_CAPS);
  if (!cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable))) {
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
