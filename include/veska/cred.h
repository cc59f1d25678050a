// Credentials: a task's user and group ids, capability sets, owning user
// record and supplementary groups.
//
// Credentials are copy-on-write: once published a record is never changed.
// A task prepares a private copy, edits it and commits it; the old record
// goes after an RCU grace period, so readers under RCU need no lock.
//
//   cred *c = prepare_creds();
//   if (!c) return -ENOMEM;
//   c->fsuid = uid;
//   return commit_creds(c);
#pragma once
#include <veska/list.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct task_struct;

#define INVALID_UID ((u32)-1)
#define INVALID_GID ((u32)-1)
#define GLOBAL_ROOT_UID 0u
#define OVERFLOW_GID 65534u
#define NGROUPS_MAX 65536
#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK ((int)(4096 / sizeof(u32)))

// A 64-bit capability set; word 0 holds capabilities 0-31.
struct kernel_cap_t {
  u32 cap[2];
};
#define CAP_LAST_CAP 37
#define CAP_FULL_SET (kernel_cap_t{{0xffffffffu, 0x3fu}})
#define CAP_EMPTY_SET (kernel_cap_t{{0, 0}})

// Capability numbers: the bit of each in a kernel_cap_t.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_LINUX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_SYSLOG 34

static inline bool cap_raised(kernel_cap_t c, int cap) { return c.cap[cap / 32] & (1u << (cap % 32)); }
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) {
  return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}

// Per-user accounting, hashed by uid. Lifetime: counted; the last
// uid_record_put unhashes and frees it. The root user's record is static.
struct uid_record {
  int count;      // atomic
  int processes;  // atomic
  int sigpending; // atomic
  unsigned long mq_bytes;
  unsigned long pipe_bufs;  // pipe slots held by the user's pipes (atomic)
  long epoll_watches;       // items in all the user's epoll instances (atomic)
  int inotify_watches;      // atomic
  int inotify_devs;         // inotify instances (atomic)
  int unix_inflight;        // descriptors in local-socket messages (atomic)
  unsigned long locked_shm;
  unsigned long locked_vm;  // pages charged by BPF maps and programs (atomic)
  hlist_node uidhash_node;
  u32 uid;
};

// The user's process count for a comparison with a limit. Limits are
// unsigned 32-bit values and may be stored above infinity: compared
// unsigned, one of 2^31 or more is above any count and never refuses.
static inline unsigned long uid_processes(const uid_record *u) {
  return (unsigned long)__atomic_load_n(&u->processes, __ATOMIC_RELAXED);
}

// A sorted set of supplementary gids: up to 32 inline, else one page per
// 1024. Immutable once installed; shared by reference.
struct group_set {
  int usage;  // atomic
  int ngroups;
  int nblocks;
  u32 small_block[NGROUPS_SMALL];
  u32 *blocks[];
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct user_namespace;

struct cred {
  int usage;  // atomic
  u32 uid, gid;
  u32 suid, sgid;
  u32 euid, egid;
  u32 fsuid, fsgid;
  unsigned int securebits;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  kernel_cap_t cap_bset;
  kernel_cap_t cap_ambient;
  uid_record *user;
  user_namespace *user_ns;
  group_set *group_info;
  deferred_callback rcu;
};

extern cred cred_initial;
// The dumpability of a task whose identity changed (fs.suid_dumpable).
extern int suid_dumpable;
extern uid_record root_user;
extern group_set init_groups;

cred *prepare_creds();
cred *cred_prepare_for_exec();
cred *prepare_kernel_cred(task_struct *daemon);
int commit_creds(cred *new_cred);
void abort_creds(cred *c);
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
void __put_cred(cred *c);
const cred *task_cred_get(task_struct *task);
[[nodiscard]] int cred_copy_for_task(task_struct *p, unsigned long clone_flags);
void task_creds_exit(task_struct *task);
struct inode;
[[nodiscard]] int set_create_files_as(cred *new_cred, inode *inode);
int set_security_override(cred *new_cred, u32 secid);
int set_security_override_from_ctx(cred *new_cred, const char *secctx);

static inline cred *get_new_cred(cred *c) {
  __atomic_fetch_add(&c->usage, 1, __ATOMIC_RELAXED);
  return c;
}
static inline const cred *get_cred(const cred *c) { return get_new_cred((cred *)c); }
static inline void put_cred(const cred *c) {
  cred *cr = (cred *)c;
  if (__atomic_sub_fetch(&cr->usage, 1, __ATOMIC_ACQ_REL) == 0) __put_cred(cr);
}

const cred *current_cred();
static inline u32 current_uid_val() { return current_cred()->uid; }
static inline u32 current_euid_val() { return current_cred()->euid; }
static inline u32 current_fsuid_val() { return current_cred()->fsuid; }

// Users.
uid_record *uid_record_find(u32 uid);
uid_record *uid_record_alloc(u32 uid);
void uid_record_put(uid_record *up);
static inline uid_record *get_uid(uid_record *u) {
  __atomic_fetch_add(&u->count, 1, __ATOMIC_RELAXED);
  return u;
}
int uid_cache_init();
void cred_cache_init();

// Groups.
group_set *groups_alloc(int gidsetsize);
void groups_free(group_set *gs);
static inline group_set *get_group_info(group_set *gs) {
  __atomic_fetch_add(&gs->usage, 1, __ATOMIC_RELAXED);
  return gs;
}
static inline void put_group_info(group_set *gs) {
  if (__atomic_sub_fetch(&gs->usage, 1, __ATOMIC_ACQ_REL) == 0) groups_free(gs);
}
void set_groups(cred *new_cred, group_set *gs);
[[nodiscard]] int set_current_groups(group_set *gs);
bool group_set_search(const group_set *gs, u32 gid);
bool in_group_p(u32 gid);
bool in_egroup_p(u32 gid);
extern "C" long sys_getgroups(int gidsetsize, u32 grouplist);
extern "C" long sys_setgroups(int gidsetsize, u32 grouplist);

// The capability test of the current task's subjective credentials; marks
// the task as having used privilege when it succeeds.
bool capable(int cap);
