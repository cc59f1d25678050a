// Capability checks and the capget/capset calls.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/errno.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "sys_uaccess.h"

namespace {

// The first header word picks one of these layouts. Version 1 moves one 12-byte record and reaches
// capabilities 0 to 31; versions 2 and 3 move two records and reach the upper word as well.
constexpr u32 CAP_VERSION_1 = 0x19980330;
constexpr u32 CAP_VERSION_2 = 0x20071026;
constexpr u32 CAP_VERSION_3 = 0x20080522;

bool warned_v1, warned_v2;

// The number of data records the header's version asks for, or an error.
int cap_header_check(u32 header) {
  u32 version;
  if (get_user_u32(version, header)) return -EFAULT;
  char comm[TASK_COMM_LEN];
  switch (version) {
    case CAP_VERSION_1:
      if (!warned_v1) {
        warned_v1 = true;
        printk(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
               get_task_comm(comm, current));
      }
      return 1;
    case CAP_VERSION_2:
      if (!warned_v2) {
        warned_v2 = true;
        printk(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
               get_task_comm(comm, current));
      }
      return 2;
    case CAP_VERSION_3:
      return 2;
    default:
      // An unknown version is answered by writing version 3 into the header, so a program can
      // probe with a bogus number, read back the supported one and retry.
      if (put_user_u32(CAP_VERSION_3, header)) return -EFAULT;
      return -EINVAL;
  }
}

}  // namespace

// Returns 0 for yes and -EPERM for no, the reverse of the bool helpers built on it.
int cap_check_capable(const cred *c, user_namespace *ns, int cap) {
  // Only the initial user namespace exists, and every credential lives in it.
  if (ns == c->user_ns) return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
  return -EPERM;
}

static bool ns_capable_common(user_namespace *ns, int cap) {
  // A bad number here halts the kernel, while file_ns_capable only warns and refuses.
  if (!cap_valid(cap)) panic("capability: capable() called with invalid cap=%u\n", (unsigned)cap);
  if (cap_check_capable(current_cred(), ns, cap)) return false;
  // Only a granted check marks the task as having used privilege.
  current->task_flags |= PF_SUPERPRIV;
  return true;
}

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap); }
// Null stands for the initial namespace, as in cred_initial, so it matches in cap_check_capable.
bool capable(int cap) { return ns_capable(nullptr, cap); }
bool capable_noaudit(int cap) { return ns_capable_noaudit(nullptr, cap); }

// Judges the credentials stored in the file, not the caller's, and leaves PF_SUPERPRIV alone.
bool file_ns_capable(const file *f, user_namespace *ns, int cap) {
  if (WARN_ON_ONCE(!cap_valid(cap))) return false;
  return cap_check_capable(f->f_cred, ns, cap) == 0;
}

bool ptracer_has_capability(task_struct *t, user_namespace *ns) {
  // The credentials the tracer attached with: they are what allowed it to
  // trace the task, whatever the tracer has become since.
  irq_save_guard g;
  // With no tracer there is nobody to refuse. A traced task without recorded tracer credentials
  // gets false.
  if (!t->ptrace) return true;
  const cred *tc = t->ptracer_cred;
  return tc && cap_check_capable(tc, ns, CAP_SYS_PTRACE) == 0;
}

bool task_has_capability(task_struct *t, user_namespace *ns, int cap) {
  // Holds a reference because `t` may replace its credentials during the check. This reads
  // real_cred, so an override in force is not seen.
  const cred *c = task_cred_get(t);
  bool ok = cap_check_capable(c, ns, cap) == 0;
  put_cred(c);
  return ok;
}

// A reader of kernel addresses at kptr_restrict 1 must be entitled to the
// kernel log and run under its own identities: a set-id program's
// effective ids are borrowed, and what it prints reaches a caller who was
// never entitled to it.
bool kptr_reader_entitled() {
  const cred *c = current_cred();
  return task_has_capability(current, nullptr, CAP_SYSLOG) && c->euid == c->uid && c->egid == c->gid;
}

long sys_capget(u32 header, u32 data) {
  int records = cap_header_check(header);
  // A null data pointer makes this a version probe: even an unknown version returns 0, since the
  // header now holds the supported one.
  if (!data) return records == -EFAULT ? -EFAULT : 0;
  if (records < 0) return records;
  u32 pid;
  if (get_user_u32(pid, header + 4)) return -EFAULT;
  if ((s32)pid < 0) return -EINVAL;
  kernel_cap_t eff, perm, inh;
  {
    // RCU keeps the found task and its credentials from being freed while the three sets are
    // copied to locals. The user copies come after the section, as they may fault and sleep.
    rcu_read_guard g;
    task_struct *t = current;
    if (pid && (int)pid != task_pid_vnr(current)) t = task_find_by_vpid((int)pid);
    if (!t) return -ESRCH;
    const cred *c = rcu_dereference(t->real_cred);
    eff = c->cap_effective;
    perm = c->cap_permitted;
    inh = c->cap_inheritable;
  }
  for (int i = 0; i < records; i++) {
    u32 words[3] = {eff.cap[i], perm.cap[i], inh.cap[i]};
    if (sys_copy_to_user(data + 12 * i, words, 12)) return -EFAULT;
  }
  return 0;
}

long sys_capset(u32 header, u32 data) {
  int records = cap_header_check(header);
  if (records < 0) return records;
  u32 pid;
  if (get_user_u32(pid, header + 4)) return -EFAULT;
  // A task can change only its own sets; pid 0 and its own pid both name it.
  if (pid && (int)pid != task_pid_vnr(current)) return -EPERM;
  // Zeroed because version 1 fills only words[0]; its upper capabilities then come out empty.
  u32 words[2][3] = {};
  if (sys_copy_from_user(words, data, 12 * records)) return -EFAULT;
  // The mask keeps the low six bits of the upper word, capabilities 32 to 37, and silently drops
  // the rest.
  kernel_cap_t eff = {{words[0][0], words[1][0] & 0x3f}};
  kernel_cap_t perm = {{words[0][1], words[1][1] & 0x3f}};
  kernel_cap_t inh = {{words[0][2], words[1][2] & 0x3f}};

  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  const cred *old = current_cred();
  bool ok = true;
  // Without CAP_SETPCAP, inheritable may gain only what is already permitted. The bounding set
  // limits additions either way.
  if (!cap_raised(old->cap_effective, CAP_SETPCAP) &&
      !cap_issubset(inh, cap_combine(old->cap_inheritable, old->cap_permitted)))
    ok = false;
  if (!cap_issubset(inh, cap_combine(old->cap_inheritable, old->cap_bset))) ok = false;
  // Permitted can only shrink, and effective must fit in the new permitted set, so a capability
  // dropped here cannot be raised again by a later call.
  if (!cap_issubset(perm, old->cap_permitted)) ok = false;
  if (!cap_issubset(eff, perm)) ok = false;
  if (!ok) {
    abort_creds(c);
    return -EPERM;
  }
  c->cap_effective = eff;
  c->cap_permitted = perm;
  c->cap_inheritable = inh;
  // Ambient must stay within both permitted and inheritable, so dropping a capability from either
  // one drops it here too.
  c->cap_ambient = cap_intersect(c->cap_ambient, cap_intersect(perm, inh));
  if (WARN(!cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable)),
           "security/commoncap: ambient capabilities outside permitted and inheritable\n")) {
    abort_creds(c);
    return -EINVAL;
  }
  return commit_creds(c);
}
