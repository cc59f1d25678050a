// What the three System V IPC kinds share: reference-counted objects freed
// after a grace period, the registry from identifiers to objects, get-or-
// create by key, the permission check, the owner check of the control
// calls, and the namespace with its limits.
#include <veska/ipc.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/util.h>
#include <veska/vmalloc.h>

ipc_space init_ipc_space;

namespace {

// The hidden header in front of every object.
struct ipc_object_header {
  deferred_callback rcu;
  int refcount;  // atomic; 1 at allocation
};

ipc_object_header *object_header(ipc_object *obj) { return (ipc_object_header *)obj - 1; }

void ipc_object_free(deferred_callback *rcu) { kvfree(container_of(rcu, ipc_object_header, rcu)); }

}  // namespace

void *ipc_object_alloc(size_t size) {
  size_t total = sizeof(ipc_object_header) + size;
  void *p = total <= 4096 ? kzalloc(total, GFP_KERNEL) : vzalloc(total);
  if (!p) return nullptr;
  auto *h = (ipc_object_header *)p;
  h->refcount = 1;
  return h + 1;
}

bool ipc_object_getref(ipc_object *obj) {
  int *ref = &object_header(obj)->refcount;
  int old = __atomic_load_n(ref, __ATOMIC_RELAXED);
  do {
    if (!old) return false;
  } while (!__atomic_compare_exchange_n(ref, &old, old + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return true;
}

void ipc_object_putref(ipc_object *obj) {
  ipc_object_header *h = object_header(obj);
  if (__atomic_sub_fetch(&h->refcount, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&h->rcu, ipc_object_free);
}

void ipc_registry_init(ipc_registry *ids) {
  ids->count = 0;
  ids->seq = 0;
  __init_rwsem(&ids->rwsem, "&ids->rwsem", nullptr);
  idr_init(&ids->map);
}

int ipc_perms(ipc_space *, ipc_object *obj, short flag) {
  int requested = (flag >> 6 | flag >> 3 | flag) & 7;
  int granted = obj->mode;
  u32 euid = current_euid_val();
  if (euid == obj->cuid || euid == obj->uid)
    granted >>= 6;
  else if (in_group_p(obj->cgid) || in_group_p(obj->gid))
    granted >>= 3;
  if ((requested & ~granted & 7) && !capable(CAP_IPC_OWNER)) return -1;
  return 0;
}

int ipc_add_id(ipc_registry *ids, ipc_object *obj, int limit) {
  if (limit > IPCMNI) limit = IPCMNI;
  if (ids->count >= limit) return -ENOSPC;
  spin_lock_init(&obj->lock);
  obj->removed = 0;
  const cred *c = current_cred();
  obj->uid = obj->cuid = c->euid;
  obj->gid = obj->cgid = c->egid;
  int index = idr_alloc(&ids->map, obj, 0, IPCMNI, GFP_KERNEL);
  if (index < 0) return index;
  ids->count++;
  obj->seq = ids->seq++;
  obj->id = ipc_buildid(index, obj->seq);
  return index;
}

void ipc_remove_id(ipc_registry *ids, ipc_object *obj) {
  idr_remove(&ids->map, obj->id % SEQ_MULTIPLIER);
  ids->count--;
  obj->removed = 1;
}

ipc_object *ipc_obtain_object_idr(ipc_registry *ids, int id) {
  auto *obj = (ipc_object *)idr_find(&ids->map, id % SEQ_MULTIPLIER);
  return obj ? obj : (ipc_object *)ERR_PTR(-EINVAL);
}

ipc_object *ipc_obtain_object_check(ipc_registry *ids, int id) {
  ipc_object *obj = ipc_obtain_object_idr(ids, id);
  if (IS_ERR(obj)) return obj;
  if (id / SEQ_MULTIPLIER != obj->seq) return (ipc_object *)ERR_PTR(-EINVAL);
  return obj;
}

ipc_object *ipc_obtain_for_stat(ipc_space *ns, ipc_registry *ids, int id, bool by_index) {
  ipc_object *obj = by_index ? ipc_obtain_object_idr(ids, id) : ipc_obtain_object_check(ids, id);
  if (IS_ERR(obj)) return obj;
  if (ipc_perms(ns, obj, 0444)) return (ipc_object *)ERR_PTR(-EACCES);
  return obj;
}

ipc_object *ipc_ctl_owner_check(ipc_space *, ipc_registry *ids, int id) {
  ipc_object *obj = ipc_obtain_object_check(ids, id);
  if (IS_ERR(obj)) return obj;
  u32 euid = current_euid_val();
  if (euid == obj->cuid || euid == obj->uid || capable(CAP_SYS_ADMIN)) return obj;
  return (ipc_object *)ERR_PTR(-EPERM);
}

int ipc_set_owner_mode(const ipc64_perm *in, ipc_object *obj) {
  // Only the initial user namespace exists: every id but -1 maps.
  if (in->uid == 0xffffffffu || in->gid == 0xffffffffu) return -EINVAL;
  obj->uid = in->uid;
  obj->gid = in->gid;
  obj->mode = (u16)((obj->mode & ~0x1FF) | (in->mode & 0x1FF));
  return 0;
}

int ipc_highest_index(ipc_registry *ids) {
  if (!ids->count) return -1;
  if (ids->count == IPCMNI) return IPCMNI - 1;
  int seen = 0, highest = -1;
  for (int i = 0; i < IPCMNI && seen < ids->count; i++) {
    if (idr_find(&ids->map, i)) {
      seen++;
      highest = i;
    }
  }
  return highest;
}

void ipc_perm_to_user(const ipc_object *obj, ipc64_perm *out) {
  memset(out, 0, sizeof *out);
  out->key = obj->key;
  out->uid = obj->uid;
  out->gid = obj->gid;
  out->cuid = obj->cuid;
  out->cgid = obj->cgid;
  out->mode = obj->mode;
  out->seq = obj->seq;
}

void ipc_perm_to_old(const ipc64_perm *in, ipc_perm_old *out) {
  memset(out, 0, sizeof *out);
  out->key = in->key;
  out->uid = in->uid;
  out->gid = in->gid;
  out->cuid = in->cuid;
  out->cgid = in->cgid;
  out->mode = in->mode;
  out->seq = in->seq;
}

int ipc_cmd_version(int *cmd) {
  if (*cmd & IPC_64) {
    *cmd &= ~IPC_64;
    return IPC_64;
  }
  return 0;
}

namespace {

// Scans indices from 0 until every object was seen.
ipc_object *ipc_find_key(ipc_registry *ids, s32 key) {
  int seen = 0;
  for (int i = 0; i < IPCMNI && seen < ids->count; i++) {
    auto *obj = (ipc_object *)idr_find(&ids->map, i);
    if (!obj) continue;
    seen++;
    if (obj->key == key) return obj;
  }
  return nullptr;
}

}  // namespace

int ipc_get(ipc_space *ns, ipc_registry *ids, const ipc_ops *ops, ipc_params *params) {
  rwsem_write_guard g(&ids->rwsem);
  if (params->key == IPC_PRIVATE) return ops->getnew(ns, params);
  ipc_object *obj = ipc_find_key(ids, params->key);
  if (!obj) {
    if (!(params->flg & IPC_CREAT)) return -ENOENT;
    return ops->getnew(ns, params);
  }
  if ((params->flg & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) return -EEXIST;
  if (ops->more_checks) {
    int err = ops->more_checks(obj, params);
    if (err) return err;
  }
  if (ipc_perms(ns, obj, (short)params->flg)) return -EACCES;
  if (ops->associate) {
    int err = ops->associate(obj, params->flg);
    if (err) return err;
  }
  return obj->id;
}

namespace {

int ipc_shm_limits_init() {
  shm_space_init(&init_ipc_space);
  return 0;
}
pure_initcall(ipc_shm_limits_init);

int ipc_init() {
  init_ipc_space.refcount = 1;
  sem_space_init(&init_ipc_space);
  msg_space_init(&init_ipc_space);
  return 0;
}
device_initcall(ipc_init);

}  // namespace
