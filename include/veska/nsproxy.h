// Namespace sets and the system's names.
//
// Every task points at an `nsproxy`: the UTS, IPC, mount, pid-for-children
// and network namespaces it lives in. Only the initial UTS, IPC, pid and
// network namespaces exist on this system; asking for a new one of those
// kinds is refused. Mount namespaces are real: CLONE_NEWNS gives the new
// set a copy of the creator's mount tree (the mount layer's mnt_ns_copy),
// and setns enters another one through its namespace file.
//
// Lifetime: counted; fork shares the parent's set, the last nsproxy_switch
// away from a set frees it. The initial set is static and never freed.
#pragma once
#include <veska/rwsem.h>
#include <veska/types.h>

struct task_struct;
struct fs_struct;
struct user_namespace;
struct cred;
struct ipc_namespace;
struct mnt_namespace;
struct pid_ns_record;
struct net_namespace;

#define UTS_FIELD_LEN 65

// The system's names as uname reports them: six NUL-terminated fields of
// 65 bytes (system, node, release, version, machine, domain).
struct new_utsname {
  char sysname[UTS_FIELD_LEN];
  char nodename[UTS_FIELD_LEN];
  char release[UTS_FIELD_LEN];
  char version[UTS_FIELD_LEN];
  char machine[UTS_FIELD_LEN];
  char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(new_utsname) == 390);

struct uts_namespace {
  int count;  // atomic
  new_utsname name;
  user_namespace *user_ns;
};

extern uts_namespace init_uts_ns;
// Guards the name records: read for uname, write for the set calls.
extern rwsem uts_sem;

struct nsproxy {
  int count;  // atomic
  uts_namespace *uts_ns;
  ipc_namespace *ipc_ns;
  mnt_namespace *mnt_ns;
  pid_ns_record *pid_ns_for_children;
  net_namespace *net_ns;
};

extern nsproxy init_nsproxy;

// Flags of clone and unshare that ask for new namespaces.
#define CLONE_NEWNS_FLAGS 0x20000u
#define NS_NEW_FLAGS 0x6c020000u  // NEWNS | NEWUTS | NEWIPC | NEWPID | NEWNET

[[nodiscard]] nsproxy *nsproxy_create(unsigned long flags, task_struct *task, user_namespace *user_ns,
                                      fs_struct *fs);
[[nodiscard]] int nsproxy_copy_for_task(unsigned long flags, task_struct *task);
[[nodiscard]] int nsproxy_unshare(unsigned long flags, nsproxy **out, cred *new_cred, fs_struct *fs);
void nsproxy_free(nsproxy *ns);
void nsproxy_switch(task_struct *task, nsproxy *ns);
static inline void nsproxy_exit(task_struct *task) { nsproxy_switch(task, nullptr); }
static inline void get_nsproxy(nsproxy *ns) { __atomic_fetch_add(&ns->count, 1, __ATOMIC_RELAXED); }
void put_nsproxy(nsproxy *ns);
void nsproxy_cache_init();
// The UTS record of the current task.
new_utsname *utsname();
