// System V IPC: the object header every queue, semaphore set and segment
// starts with, the per-kind registry from identifiers to objects, and the
// one namespace that holds the limits.
//
// Locking: each registry's rwsem serialises creation, lookup by key and
// removal. Lookups by identifier run under RCU and then take the object's
// lock; objects are freed only after a grace period and once no reference
// remains, so a sleeper holding a reference can re-check `removed`.
#pragma once
#include <veska/cred.h>
#include <veska/idr.h>
#include <veska/list.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct task_struct;

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200;
constexpr int IPC_EXCL = 0x400;
constexpr int IPC_NOWAIT = 0x800;

constexpr int IPC_RMID = 0;
constexpr int IPC_SET = 1;
constexpr int IPC_STAT = 2;
constexpr int IPC_INFO = 3;
constexpr int IPC_64 = 0x100;

constexpr int IPCMNI = 32768;  // identifiers per registry
constexpr int SEQ_MULTIPLIER = IPCMNI;

struct ipc_object {
  u8 removed;  // operations finding it set fail with -EIDRM
  spinlock_t lock;
  int id;
  s32 key;
  u32 uid, gid, cuid, cgid;
  u16 mode;  // low 9 bits permissions; kinds use the higher ones
  u16 seq;
  void *security;  // kept zero
};

struct ipc_registry {
  int count;
  u16 seq;
  rwsem rwsem;  // "&ids->rwsem"
  idr map;      // index -> object
};

struct ipc_space {
  int refcount;
  ipc_registry ids[3];  // semaphores, messages, shared memory
  int sem_ctls[4];      // semmsl, semmns, semopm, semmni: the "sem" vector
  int sems_in_use;
  int msg_ctlmax, msg_ctlmnb, msg_ctlmni;
  int msg_bytes;  // queued_bytes (atomic)
  int msg_hdrs;   // queued_messages (atomic)
  unsigned long shm_ctlmax, shm_ctlall;
  unsigned long shm_tot;  // shm_pages
  int shm_ctlmni;
  int shm_rmid_forced;
};
#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

enum : int { IPC_SEM_IDS = 0, IPC_MSG_IDS = 1, IPC_SHM_IDS = 2 };

extern ipc_space init_ipc_space;

// The 64-bit-version permission record user space sees (36 bytes).
struct ipc64_perm {
  s32 key;
  u32 uid, gid, cuid, cgid;
  u32 mode;
  u16 seq;
  u16 pad;
  u32 reserved[2];
};
static_assert(sizeof(ipc64_perm) == 36);
// The old form (28 bytes).
struct ipc_perm_old {
  s32 key;
  u32 uid, gid, cuid, cgid;
  u32 mode;
  u16 seq;
  u16 pad;
};
static_assert(sizeof(ipc_perm_old) == 28);

struct ipc_params {
  s32 key;
  int flg;
  unsigned long size;  // segment size or semaphore count
};

struct ipc_ops {
  int (*getnew)(ipc_space *ns, ipc_params *params);
  int (*associate)(ipc_object *obj, int flg);
  int (*more_checks)(ipc_object *obj, ipc_params *params);
};

// Objects carry a hidden reference count and RCU record in front.
[[nodiscard]] void *ipc_object_alloc(size_t size);
[[nodiscard]] bool ipc_object_getref(ipc_object *obj);
void ipc_object_putref(ipc_object *obj);

void ipc_registry_init(ipc_registry *ids);
int ipc_get(ipc_space *ns, ipc_registry *ids, const ipc_ops *ops, ipc_params *params);
int ipc_perms(ipc_space *ns, ipc_object *obj, short flag);
int ipc_add_id(ipc_registry *ids, ipc_object *obj, int limit);
void ipc_remove_id(ipc_registry *ids, ipc_object *obj);
ipc_object *ipc_obtain_object_idr(ipc_registry *ids, int id);
ipc_object *ipc_obtain_object_check(ipc_registry *ids, int id);
// The object a stat command reports on (by index for the *_STAT forms),
// once the caller may read it.
ipc_object *ipc_obtain_for_stat(ipc_space *ns, ipc_registry *ids, int id, bool by_index);
ipc_object *ipc_ctl_owner_check(ipc_space *ns, ipc_registry *ids, int id);
int ipc_set_owner_mode(const ipc64_perm *in, ipc_object *obj);
int ipc_highest_index(ipc_registry *ids);
void ipc_perm_to_user(const ipc_object *obj, ipc64_perm *out);
void ipc_perm_to_old(const ipc64_perm *in, ipc_perm_old *out);
int ipc_cmd_version(int *cmd);
static inline int ipc_buildid(int index, u16 seq) { return seq * SEQ_MULTIPLIER + index; }
static inline bool ipc_valid_object(const ipc_object *obj) { return !obj->removed; }

// The three kinds.
void msg_space_init(ipc_space *ns);
void sem_space_init(ipc_space *ns);
void shm_space_init(ipc_space *ns);

extern "C" long msgget(s32 key, int msgflg);
extern "C" long msgsnd(int msqid, u32 msgp, size_t msgsz, int msgflg);
extern "C" long msgrcv(int msqid, u32 msgp, size_t msgsz, long msgtyp, int msgflg);
extern "C" long msgctl(int msqid, int cmd, u32 buf);
extern "C" long semget(s32 key, int nsems, int semflg);
extern "C" long semtimedop(int semid, u32 tsops, unsigned nsops, u32 timeout);
extern "C" long semop(int semid, u32 tsops, unsigned nsops);
extern "C" long semctl(int semid, int semnum, int cmd, unsigned long arg);
extern "C" long shmget(s32 key, size_t size, int shmflg);
extern "C" long shmat(int shmid, u32 shmaddr, int shmflg);
extern "C" long shmdt(u32 shmaddr);
extern "C" long shmctl(int shmid, int cmd, u32 buf);
long do_shmat(int shmid, u32 shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
extern "C" long ipc(unsigned call, int first, unsigned long second, unsigned long third, u32 ptr, long fifth);

// Fork and exit.
[[nodiscard]] int sem_undo_share(unsigned long clone_flags, task_struct *tsk);
void sem_undo_exit(task_struct *tsk);
void shm_exit(task_struct *task);
void shm_destroy_orphans(ipc_space *ns);
