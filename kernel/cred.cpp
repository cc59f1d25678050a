// Credentials, per-user records and supplementary-group sets.
//
// A task's objective credentials (how others see it) and subjective ones
// (how it acts) are the same record except while an override is in force.
// Published records are immutable; the last reference frees one after an
// RCU grace period, so a reader under RCU never sees freed memory.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/uaccess.h>

// The dumpability of a task whose identity changed (fs.suid_dumpable).
int suid_dumpable;
// With the address-space record, from memory management.

constinit group_set init_groups = {.usage = 2, .ngroups = 0, .nblocks = 0, .small_block = {}};

// The one count belongs to cred_initial.user. The record is static, so that reference must never
// be dropped.
constinit uid_record root_user = {
    .count = 1,
    .processes = 1,
    .sigpending = 0,
    .mq_bytes = 0,
    .locked_shm = 0,
    .locked_vm = 0,
    .uidhash_node = {nullptr, nullptr},
    .uid = GLOBAL_ROOT_UID,
};

// Static, like its user and groups: its count must not reach zero, or put_cred_rcu would hand it
// to the slab allocator.
constinit cred cred_initial = {
    .usage = 4,
    .uid = 0, .gid = 0, .suid = 0, .sgid = 0, .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .user = &root_user,
    .user_ns = nullptr,
    .group_info = &init_groups,
    .rcu = {nullptr, nullptr},
};

static kmem_cache *cred_jar;
static kmem_cache *uid_cachep;

// ---------------------------------------------------------------------------
// Users.

#define UIDHASH_SZ 128
static hlist_head uidhash_table[UIDHASH_SZ];

// Folds higher bits into the bucket number. For uid 1000, 1000 >> 7 is 7, the sum is 1007, and
// masking with 127 gives bucket 111.
static hlist_head *uidhashentry(u32 uid) { return &uidhash_table[((uid >> 7) + uid) & (UIDHASH_SZ - 1)]; }

// Interrupts are off.
static uid_record *uid_hash_find(u32 uid, hlist_head *head) {
  for (hlist_node *n = head->first; n; n = n->next) {
    uid_record *u = container_of(n, uid_record, uidhash_node);
    // The reference is taken before interrupts come back on, so the record cannot be released
    // between being found and being held.
    if (u->uid == uid) return get_uid(u);
  }
  return nullptr;
}

// Returns a counted reference the caller must drop with uid_record_put, or null when the user has
// no record. It never creates one.
uid_record *uid_record_find(u32 uid) {
  irq_save_guard g;
  return uid_hash_find(uid, uidhashentry(uid));
}

void uid_record_put(uid_record *up) {
  if (!up) return;
  // Decrement and unhash in one step under the lock, so a lookup cannot
  // revive a record that is on its way out.
  {
    irq_save_guard g;
    if (__atomic_sub_fetch(&up->count, 1, __ATOMIC_ACQ_REL) != 0) return;
    hlist_del_init(&up->uidhash_node);
  }
  // The root record is not from the slab cache, so it must not reach the free below.
  if (WARN_ONCE(up == &root_user, "kernel/cred: root user record released\n")) return;
  kmem_cache_free(uid_cachep, up);
}

// Finds or creates the record for `uid`, returning it with a reference for the caller, or null
// when out of memory. The allocation may sleep, so it sits between two interrupt-off lookups.
uid_record *uid_record_alloc(u32 uid) {
  hlist_head *hashent = uidhashentry(uid);
  uid_record *up;
  {
    irq_save_guard g;
    up = uid_hash_find(uid, hashent);
  }
  if (up) return up;
  uid_record *new_up = (uid_record *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
  if (!new_up) return nullptr;
  new_up->uid = uid;
  new_up->count = 1;
  irq_save_guard g;
  // Someone may have inserted the same user meanwhile: theirs wins.
  up = uid_hash_find(uid, hashent);
  if (up) {
    kmem_cache_free(uid_cachep, new_up);
    return up;
  }
  // The table itself holds no reference; the count of 1 is the caller's, and the last put unhashes
  // the record.
  hlist_add_head(&new_up->uidhash_node, hashent);
  return new_up;
}

int __init uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(uid_record), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  for (hlist_head &h : uidhash_table) INIT_HLIST_HEAD(&h);
  irq_save_guard g;
  // Hashing the static record makes lookups of uid 0 find it instead of allocating a second one.
  hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
  return 0;
}
subsys_initcall(uid_cache_init);

// ---------------------------------------------------------------------------
// Credentials.

void cred_cache_init() {
  cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

const cred *current_cred() { return rcu_dereference(current->cred); }

static void put_cred_rcu(deferred_callback *rcu) {
  cred *c = container_of(rcu, cred, rcu);
  int usage = __atomic_load_n(&c->usage, __ATOMIC_ACQUIRE);
  // task_cred_get never raises a zero count, so any other value after the grace period means a
  // reference was miscounted.
  if (usage != 0) panic("CRED: put_cred_rcu() sees %p with usage %d\n", (void *)c, usage);
  if (c->group_info) put_group_info(c->group_info);
  uid_record_put(c->user);
  kmem_cache_free(cred_jar, c);
}

void __put_cred(cred *c) {
  BUG_ON(__atomic_load_n(&c->usage, __ATOMIC_ACQUIRE) != 0);
  // The running task must have moved both pointers elsewhere before the last reference goes.
  BUG_ON(c == current->cred || c == current->real_cred);
  call_rcu(&c->rcu, put_cred_rcu);
}

// A private copy of `old` with references on its user and groups.
static cred *cred_dup(const cred *old) {
  cred *c = (cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
  if (!c) return nullptr;
  memcpy(c, old, sizeof *c);
  // The byte copy brought the old record's count and its pointers. The copy starts with one
  // reference for the caller, and the next two calls pay for the shared groups and user.
  c->usage = 1;
  get_group_info(c->group_info);
  get_uid(c->user);
  return c;
}

// Copies the subjective credentials. The result is private to the caller, who must finish with
// either commit_creds or abort_creds.
cred *prepare_creds() { return cred_dup(current->cred); }
cred *cred_prepare_for_exec() { return prepare_creds(); }

// Takes a reference on another task's objective credentials; the caller drops it with put_cred.
// RCU keeps the memory readable while the count is tried, and a failed exchange starts over from
// the pointer.
const cred *task_cred_get(task_struct *task) {
  rcu_read_guard g;
  for (;;) {
    cred *c = (cred *)rcu_dereference(task->real_cred);
    int usage = __atomic_load_n(&c->usage, __ATOMIC_ACQUIRE);
    // A zero count means the task is replacing it: read the new one.
    if (usage != 0 && __atomic_compare_exchange_n(&c->usage, &usage, usage + 1, false, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_RELAXED))
      return c;
  }
}

cred *prepare_kernel_cred(task_struct *daemon) {
  // A null `daemon` selects the initial credentials, which are root with full capabilities. The
  // reference taken here only covers the copy and is dropped even if that fails.
  const cred *old = daemon ? task_cred_get(daemon) : get_cred(&cred_initial);
  cred *c = cred_dup(old);
  put_cred(old);
  return c;
}

void abort_creds(cred *c) {
  BUG_ON(__atomic_load_n(&c->usage, __ATOMIC_ACQUIRE) < 1);
  put_cred(c);
}

// Installs `new_cred` as both credentials of the current task and consumes the caller's reference.
// It must not be modified afterwards, since other tasks can read it.
int commit_creds(cred *new_cred) {
  task_struct *task = current;
  const cred *old = task->real_cred;
  // The two differ while an override is in force, so revert_creds has to come before a commit.
  BUG_ON(task->cred != old);
  BUG_ON(__atomic_load_n(&new_cred->usage, __ATOMIC_ACQUIRE) < 1);
  get_cred(new_cred);  // the second reference: objective and subjective

  // Changed effective or filesystem ids, or a permitted capability the old set lacked, reset
  // dumpability and the parent-death signal. Merely dropping capabilities does not.
  if (old->euid != new_cred->euid || old->egid != new_cred->egid || old->fsuid != new_cred->fsuid ||
      old->fsgid != new_cred->fsgid || !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) {
    if (task->mm) mm_set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
  }
  // The new user is charged before the switch and the old one discharged after it, while the old
  // record is still held.
  if (new_cred->user != old->user) __atomic_fetch_add(&new_cred->user->processes, 1, __ATOMIC_RELAXED);
  rcu_assign_pointer(task->real_cred, new_cred);
  rcu_assign_pointer(task->cred, new_cred);
  if (new_cred->user != old->user) __atomic_fetch_sub(&old->user->processes, 1, __ATOMIC_RELAXED);
  // One put for each pointer that held the old record. They come last because __put_cred insists
  // that the current task no longer points at it.
  put_cred(old);
  put_cred(old);
  return 0;
}

// Changes only how the task acts; real_cred stays. The old record's reference passes to the caller
// with the return value, so it must be given back to revert_creds, innermost override first.
const cred *override_creds(const cred *new_cred) {
  const cred *old = current->cred;
  rcu_assign_pointer(current->cred, get_cred(new_cred));
  return old;
}

void revert_creds(const cred *old) {
  const cred *override = current->cred;
  // No new reference is taken: this restores the one override_creds left with the caller.
  rcu_assign_pointer(current->cred, old);
  put_cred(override);
}

int cred_copy_for_task(task_struct *p, unsigned long clone_flags) {
  // A new thread shares the record `p->cred` already points at, with one reference per pointer,
  // and still counts in the user's `processes`.
  if (clone_flags & CLONE_THREAD) {
    p->real_cred = get_cred(p->cred);
    get_cred(p->cred);
    __atomic_fetch_add(&p->cred->user->processes, 1, __ATOMIC_RELAXED);
    return 0;
  }
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  if (clone_flags & CLONE_NEWUSER) {
    // There are no user namespaces.
    abort_creds(c);
    return -EINVAL;
  }
  __atomic_fetch_add(&c->user->processes, 1, __ATOMIC_RELAXED);
  // The copy's initial reference and this one cover the two pointers, matching the two puts in
  // task_creds_exit.
  p->cred = p->real_cred = get_cred(c);
  return 0;
}

void task_creds_exit(task_struct *task) {
  const cred *c = task->real_cred;
  // Each pointer is cleared before its put, so a record being released is no longer reachable from
  // the task.
  task->real_cred = nullptr;
  put_cred(c);
  c = task->cred;
  task->cred = nullptr;
  put_cred(c);
}

// There is no security module.
// Files a service creates on another's behalf take the owner of `inode`.
int set_create_files_as(cred *new_cred, inode *inode) {
  // An id of -1 means no valid owner; both are checked before either is stored, so a failure
  // leaves `new_cred` unchanged.
  if (inode->i_uid == (u32)-1 || inode->i_gid == (u32)-1) return -EINVAL;
  new_cred->fsuid = inode->i_uid;
  new_cred->fsgid = inode->i_gid;
  return 0;
}

int set_security_override(cred *, u32) { return 0; }
int set_security_override_from_ctx(cred *, const char *) { return -EOPNOTSUPP; }

// ---------------------------------------------------------------------------
// Groups.

group_set *groups_alloc(int gidsetsize) {
  // Rounds up to whole blocks: if a block held 1024 ids, 1025 ids would need two.
  int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
  if (nblocks < 1) nblocks = 1;  // the inline block counts as one
  group_set *gs = (group_set *)kmalloc(sizeof(*gs) + nblocks * sizeof(u32 *), GFP_KERNEL);
  if (!gs) return nullptr;
  // The ids themselves are not initialised; the caller must fill all `gidsetsize` entries before
  // the set is used.
  gs->ngroups = gidsetsize;
  gs->nblocks = nblocks;
  gs->usage = 1;
  if (gidsetsize <= NGROUPS_SMALL) {
    // Small sets live inside the record. groups_free recognises them by this pointer and frees no
    // pages for them.
    gs->blocks[0] = gs->small_block;
    return gs;
  }
  for (int i = 0; i < nblocks; i++) {
    u32 *b = (u32 *)__get_free_page(GFP_KERNEL);
    if (!b) {
      // Only blocks 0 to i - 1 were obtained, so only those are returned.
      for (int j = 0; j < i; j++) free_pages((unsigned long)gs->blocks[j], 0);
      kfree(gs);
      return nullptr;
    }
    gs->blocks[i] = b;
  }
  return gs;
}

void groups_free(group_set *gs) {
  if (gs->blocks[0] != gs->small_block)
    for (int i = 0; i < gs->nblocks; i++) free_pages((unsigned long)gs->blocks[i], 0);
  kfree(gs);
}

// Shell sort with gaps 1, 4, 13, 40, ..., comparing as unsigned values.
static void groups_sort(group_set *gs) {
  int gidsetsize = gs->ngroups;
  int stride = 1;
  while (stride < gidsetsize) stride = 3 * stride + 1;
  // Integer division walks the gaps back down. For 10 ids the stride grows to 13, then passes run
  // at 4 and 1; the last one is a plain insertion sort.
  while (stride > 1) {
    stride /= 3;
    int max = gidsetsize - stride;
    for (int base = 0; base < max; base++) {
      int left = base, right = left + stride;
      u32 tmp = GROUP_AT(gs, right);
      // `left` is signed so that stepping below index 0 ends the loop before the read.
      while (left >= 0 && GROUP_AT(gs, left) > tmp) {
        GROUP_AT(gs, right) = GROUP_AT(gs, left);
        right = left;
        left -= stride;
      }
      GROUP_AT(gs, right) = tmp;
    }
  }
}

// Binary search over [left, right), valid only on a set sorted by set_groups. In {4, 20, 100},
// looking for 50 tries 20, then 100, and ends with left = right = 2: not a member.
bool group_set_search(const group_set *gs, u32 gid) {
  if (!gs) return false;
  unsigned left = 0, right = (unsigned)gs->ngroups;
  while (left < right) {
    unsigned mid = (left + right) / 2;
    u32 v = GROUP_AT(gs, mid);
    if (gid > v)
      left = mid + 1;
    else if (gid < v)
      right = mid;
    else
      return true;
  }
  return false;
}

void set_groups(cred *new_cred, group_set *gs) {
  put_group_info(new_cred->group_info);
  // Sorts the caller's set in place, so it must happen before the set is published, when no one
  // can be searching it.
  groups_sort(gs);
  new_cred->group_info = get_group_info(gs);
}

// The credentials take their own reference on `gs`; the caller keeps its own and must still drop
// it.
int set_current_groups(group_set *gs) {
  cred *c = prepare_creds();
  if (!c) return -ENOMEM;
  set_groups(c, gs);
  return commit_creds(c);
}

// Tests the filesystem gid, whereas in_egroup_p tests the effective one; both then search the
// supplementary groups.
bool in_group_p(u32 gid) {
  const cred *c = current_cred();
  return gid == c->fsgid || group_set_search(c->group_info, gid);
}

bool in_egroup_p(u32 gid) {
  const cred *c = current_cred();
  return gid == c->egid || group_set_search(c->group_info, gid);
}

long sys_getgroups(int gidsetsize, u32 grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  const cred *c = current_cred();
  const group_set *gs = c->group_info;
  int n = gs->ngroups;
  // Size 0 asks only for the count and writes nothing. Otherwise ids come back in sorted order,
  // not the order they were set in.
  if (gidsetsize == 0) return n;
  if (gidsetsize < n) return -EINVAL;
  for (int i = 0; i < n; i++) {
    u32 gid = GROUP_AT(gs, i);
    if (gid == INVALID_GID) gid = OVERFLOW_GID;
    if (put_user_u32(gid, grouplist + 4 * i)) return -EFAULT;
  }
  return n;
}

long sys_setgroups(int gidsetsize, u32 grouplist) {
  if (!capable(CAP_SETGID)) return -EPERM;
  // The cast turns a negative size into a huge one, so -1 fails this same test.
  if ((unsigned)gidsetsize > NGROUPS_MAX) return -EINVAL;
  group_set *gs = groups_alloc(gidsetsize);
  if (!gs) return -ENOMEM;
  for (int i = 0; i < gidsetsize; i++) {
    u32 gid;
    if (get_user_u32(gid, grouplist + 4 * i)) {
      put_group_info(gs);
      return -EFAULT;
    }
    if (gid == INVALID_GID) {
      put_group_info(gs);
      return -EINVAL;
    }
    GROUP_AT(gs, i) = gid;
  }
  long ret = set_current_groups(gs);
  // Drops the allocation's reference. After success the credentials keep the set alive; after
  // failure this frees it.
  put_group_info(gs);
  return ret;
}
