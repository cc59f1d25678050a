// The access check for one task reaching into another. Process tracing
// itself (attach, stops, requests) builds on this check.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/mm_struct.h>
#include <veska/ptrace.h>
#include <veska/sched.h>

namespace {

constexpr int SUID_DUMP_USER = 1;

bool has_cap_ptrace(user_namespace *ns, unsigned int mode) {
  return (mode & PTRACE_MODE_NOAUDIT) ? ns_capable_noaudit(ns, CAP_SYS_PTRACE)
                                      : ns_capable(ns, CAP_SYS_PTRACE);
}

int ptrace_access_check(task_struct *task, unsigned int mode) {
  bool fs = mode & PTRACE_MODE_FSCREDS, real = mode & PTRACE_MODE_REALCREDS;
  if (fs == real) {
    WARN_ONCE(true, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  if (task->tgid == current->tgid) return 0;
  const cred *me = current_cred();
  u32 uid = fs ? me->fsuid : me->uid, gid = fs ? me->fsgid : me->gid;
  const cred *tcred = task->real_cred;
  bool same_ids = uid == tcred->uid && uid == tcred->euid && uid == tcred->suid && gid == tcred->gid &&
                  gid == tcred->egid && gid == tcred->sgid;
  if (!same_ids && !has_cap_ptrace(tcred->user_ns, mode)) return -EPERM;
  // A program that changed identity keeps its address space unreadable by
  // the user it runs for unless the caller may trace anyone. Address spaces
  // are all owned by the initial user namespace here.
  mm_struct *mm = task->mm;
  if (mm && mm_get_dumpable(mm) != SUID_DUMP_USER && !has_cap_ptrace(tcred->user_ns, mode)) return -EPERM;
  // The target's privileges must be within the caller's.
  kernel_cap_t caller_caps = fs ? me->cap_effective : me->cap_permitted;
  if (me->user_ns == tcred->user_ns && cap_issubset(tcred->cap_permitted, caller_caps)) return 0;
  if (ns_capable(tcred->user_ns, CAP_SYS_PTRACE)) return 0;
  return -EPERM;
}

}  // namespace

bool ptrace_access_allowed(task_struct *task, unsigned int mode) {
  irq_save_guard g;  // the task's alloc lock on this processor
  return ptrace_access_check(task, mode) == 0;
}
