// The bpf system call and the lifetimes of its objects. Maps and programs
// reach user space as descriptors of anonymous files ("bpf-map",
// "bpf-prog"). A map counts references (descriptors, pins, programs that use
// it) and user references (descriptors and pins only): when the user
// references are gone a program array empties its slots, which breaks the
// cycles programs and arrays can make. Every object's pages are charged to
// its creator's locked-memory account; a map's before its memory is taken.
#include <veska/anon_inodes.h>
#include <veska/bpf.h>
#include <veska/bpf_types.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <mips/page.h>

// Type registries; registration happens at start-up only.
namespace {
LIST_HEAD(bpf_map_types);
}  // namespace
LIST_HEAD(bpf_prog_types);

void bpf_map_type_register(bpf_map_type_desc *tl) { list_add(&tl->list_node, &bpf_map_types); }
void bpf_prog_type_register(bpf_prog_type_desc *tl) { list_add(&tl->list_node, &bpf_prog_types); }

// ---------------------------------------------------------------------------
// Locked-memory accounting.

namespace {

unsigned long memlock_limit_pages_now() { return current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur >> PAGE_SHIFT; }

int bpf_charge_pages(uid_record *user, u32 pages) {
  unsigned long total = __atomic_add_fetch(&user->locked_vm, (unsigned long)pages, __ATOMIC_RELAXED);
  if (total > memlock_limit_pages_now()) {
    __atomic_sub_fetch(&user->locked_vm, (unsigned long)pages, __ATOMIC_RELAXED);
    return -EPERM;
  }
  return 0;
}

void bpf_uncharge_pages(uid_record *user, u32 pages) {
  __atomic_sub_fetch(&user->locked_vm, (unsigned long)pages, __ATOMIC_RELAXED);
}

}  // namespace

// The charge is taken before the type allocates anything, so that a map
// past the limit is refused without first taking its memory (which could
// drive the board out of memory before the limit was ever looked at).
int bpf_map_charge_init(u32 pages, uid_record **user) {
  uid_record *u = get_uid(current_cred()->user);
  int ret = bpf_charge_pages(u, pages);
  if (ret) {
    uid_record_put(u);
    return ret;
  }
  *user = u;
  return 0;
}

void bpf_map_charge_cancel(uid_record *user, u32 pages) {
  bpf_uncharge_pages(user, pages);
  uid_record_put(user);
}

namespace {

void bpf_map_uncharge_memlock(bpf_map *map) { bpf_map_charge_cancel(map->user, map->pages); }

int bpf_prog_charge_memlock(bpf_prog *prog) {
  uid_record *user = get_uid(current_cred()->user);
  int ret = bpf_charge_pages(user, prog->pages);
  if (ret) {
    uid_record_put(user);
    return ret;
  }
  prog->aux->user = user;
  return 0;
}

void bpf_prog_uncharge_memlock(bpf_prog *prog) {
  uid_record *user = prog->aux->user;
  bpf_uncharge_pages(user, prog->pages);
  uid_record_put(user);
}

// Takes a reference unless the count is at its limit.
bool bpf_ref_inc(int *count) {
  if (__atomic_add_fetch(count, 1, __ATOMIC_RELAXED) > (int)BPF_MAX_REFCNT) {
    __atomic_sub_fetch(count, 1, __ATOMIC_RELAXED);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Maps.

namespace {

// The type's free may sleep: it waits for a grace period.
void bpf_map_free_deferred(work_item *work) {
  bpf_map *map = container_of(work, bpf_map, work);
  bpf_map_uncharge_memlock(map);
  map->ops->map_free(map);
}

int bpf_map_release(inode *, file *f) {
  bpf_map_put_with_uref((bpf_map *)f->private_data);
  return 0;
}

constinit const file_operations bpf_map_fops = {.release = bpf_map_release};

}  // namespace

void bpf_map_put(bpf_map *map) {
  if (__atomic_sub_fetch(&map->refcnt, 1, __ATOMIC_ACQ_REL) == 0) {
    INIT_WORK(&map->work, bpf_map_free_deferred);
    schedule_work(&map->work);
  }
}

void bpf_map_put_with_uref(bpf_map *map) {
  if (__atomic_sub_fetch(&map->usercnt, 1, __ATOMIC_ACQ_REL) == 0 && map->map_type == BPF_MAP_TYPE_PROG_ARRAY)
    bpf_fd_array_map_clear(map);
  bpf_map_put(map);
}

bpf_map *bpf_map_inc(bpf_map *map, bool uref) {
  if (!bpf_ref_inc(&map->refcnt)) return (bpf_map *)ERR_PTR(-EBUSY);
  if (uref) __atomic_add_fetch(&map->usercnt, 1, __ATOMIC_RELAXED);
  return map;
}

bpf_map *bpf_map_from_file(file *f) { return f->f_op == &bpf_map_fops ? (bpf_map *)f->private_data : nullptr; }

int bpf_map_new_fd(bpf_map *map) { return anon_inode_getfd("bpf-map", &bpf_map_fops, map, O_RDWR | O_CLOEXEC); }

bpf_map *bpf_map_get(u32 ufd) {
  file *f = fget(ufd);
  if (!f) return (bpf_map *)ERR_PTR(-EBADF);
  bpf_map *map = bpf_map_from_file(f);
  if (!map) {
    fput(f);
    return (bpf_map *)ERR_PTR(-EINVAL);
  }
  map = bpf_map_inc(map, false);
  fput(f);
  return map;
}

namespace {

// The bytes after the last field a command uses must be zero.
bool attr_tail_nonzero(const bpf_attr *attr, unsigned end) {
  for (unsigned i = end; i < sizeof(*attr); i++)
    if (attr->bytes[i]) return true;
  return false;
}

int map_create(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, 16)) return -EINVAL;
  const bpf_map_type_desc *tl = nullptr;
  for (bpf_map_type_desc *t : list_entries<&bpf_map_type_desc::list_node>(&bpf_map_types))
    if (t->type == attr->create.map_type) {
      tl = t;
      break;
    }
  if (!tl) return -EINVAL;
  bpf_map *map = tl->ops->map_alloc(attr);
  if (IS_ERR(map)) return (int)PTR_ERR(map);
  map->ops = tl->ops;
  map->map_type = attr->create.map_type;
  map->refcnt = 1;
  map->usercnt = 1;
  // The type's alloc has charged the map's pages (map->user, map->pages).
  int err = bpf_map_new_fd(map);
  if (err < 0) {
    bpf_map_uncharge_memlock(map);
    map->ops->map_free(map);
  }
  return err;
}

// The map behind a descriptor, held by the file for the caller.
struct map_file {
  file *f;
  bpf_map *map;
};

int map_file_get(u32 ufd, map_file *out) {
  out->f = fget(ufd);
  if (!out->f) return -EBADF;
  out->map = bpf_map_from_file(out->f);
  if (!out->map) {
    fput(out->f);
    return -EINVAL;
  }
  return 0;
}

void *copy_key_from_user(bpf_map *map, u32 ukey, int *err) {
  void *key = kmalloc(map->key_size, GFP_KERNEL);
  if (!key) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (copy_from_user(key, ukey, map->key_size)) {
    kfree(key);
    *err = -EFAULT;
    return nullptr;
  }
  return key;
}

// The element commands: the key comes from the user, and a second buffer of
// the value size (lookup, update) or key size (next key) goes to or from
// the user around the map operation, which runs in an RCU read section.
int map_elem_cmd(int cmd, const bpf_attr *attr) {
  // Where each command's fields end.
  unsigned end = cmd == BPF_MAP_UPDATE_ELEM ? 32 : cmd == BPF_MAP_DELETE_ELEM ? 16 : 24;
  if (attr_tail_nonzero(attr, end)) return -EINVAL;
  map_file mf;
  int err = map_file_get(attr->elem.map_fd, &mf);
  if (err) return err;
  bpf_map *map = mf.map;
  u32 buf_size = cmd == BPF_MAP_GET_NEXT_KEY ? map->key_size : map->value_size;
  void *buf = nullptr;
  void *key = copy_key_from_user(map, (u32)attr->elem.key, &err);
  if (!key) goto out;
  if (cmd != BPF_MAP_DELETE_ELEM && !(buf = kmalloc(buf_size, GFP_KERNEL))) {
    err = -ENOMEM;
    goto out;
  }
  if (cmd == BPF_MAP_UPDATE_ELEM && copy_from_user(buf, (u32)attr->elem.value, buf_size)) {
    err = -EFAULT;
    goto out;
  }
  {
    rcu_read_guard g;
    switch (cmd) {
    case BPF_MAP_LOOKUP_ELEM: {
      void *ptr = map->ops->map_lookup_elem(map, key);
      // The element may go once the section ends: copy it out inside.
      if (ptr) memcpy(buf, ptr, buf_size);
      err = ptr ? 0 : -ENOENT;
      break;
    }
    case BPF_MAP_UPDATE_ELEM: err = map->ops->map_update_elem(map, key, buf, attr->elem.flags); break;
    case BPF_MAP_DELETE_ELEM: err = map->ops->map_delete_elem(map, key); break;
    default: err = map->ops->map_get_next_key(map, key, buf); break;
    }
  }
  // The value and the next key share the pointer's place in the record.
  if (!err && (cmd == BPF_MAP_LOOKUP_ELEM || cmd == BPF_MAP_GET_NEXT_KEY) &&
      copy_to_user((u32)attr->elem.value, buf, buf_size))
    err = -EFAULT;
out:
  kfree(buf);
  kfree(key);
  fput(mf.f);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Programs.

namespace {

void free_used_maps(bpf_prog_extra *aux) {
  for (u32 i = 0; i < aux->used_map_cnt; i++) bpf_map_put(aux->used_maps[i]);
  kfree(aux->used_maps);
  aux->used_maps = nullptr;
  aux->used_map_cnt = 0;
}

void __prog_put_common(bpf_prog *prog) {
  free_used_maps(prog->aux);
  bpf_prog_uncharge_memlock(prog);
  bpf_prog_free(prog);
}

void __prog_put_rcu(deferred_callback *rcu) { __prog_put_common(container_of(rcu, bpf_prog_extra, rcu)->prog); }

int bpf_prog_release(inode *, file *f) {
  bpf_prog_put_rcu((bpf_prog *)f->private_data);
  return 0;
}

constinit const file_operations bpf_prog_fops = {.release = bpf_prog_release};

}  // namespace

void bpf_prog_put(bpf_prog *prog) {
  if (__atomic_sub_fetch(&prog->aux->refcnt, 1, __ATOMIC_ACQ_REL) == 0) __prog_put_common(prog);
}

void bpf_prog_put_rcu(bpf_prog *prog) {
  if (__atomic_sub_fetch(&prog->aux->refcnt, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&prog->aux->rcu, __prog_put_rcu);
}

bpf_prog *bpf_prog_inc(bpf_prog *prog) {
  if (!bpf_ref_inc(&prog->aux->refcnt)) return (bpf_prog *)ERR_PTR(-EBUSY);
  return prog;
}

bpf_prog *bpf_prog_from_file(file *f) { return f->f_op == &bpf_prog_fops ? (bpf_prog *)f->private_data : nullptr; }

int bpf_prog_new_fd(bpf_prog *prog) { return anon_inode_getfd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC); }

bpf_prog *bpf_prog_get(u32 ufd) {
  file *f = fget(ufd);
  if (!f) return (bpf_prog *)ERR_PTR(-EBADF);
  bpf_prog *prog = bpf_prog_from_file(f);
  if (!prog) {
    fput(f);
    return (bpf_prog *)ERR_PTR(-EINVAL);
  }
  prog = bpf_prog_inc(prog);
  fput(f);
  return prog;
}

namespace {

const bpf_prog_type_desc *find_prog_type(u32 type) {
  for (bpf_prog_type_desc *t : list_entries<&bpf_prog_type_desc::list_node>(&bpf_prog_types))
    if (t->type == type) return t;
  return nullptr;
}

// Turns helper numbers into call distances and helper 12 into the tail call.
void fixup_bpf_calls(bpf_prog *prog) {
  bpf_insn *insn = prog->insnsi;
  for (u32 i = 0; i < prog->len; i++, insn++) {
    if (insn->code != (BPF_JMP | BPF_CALL)) continue;
    if (insn->imm == BPF_FUNC_get_route_realm) prog->flags |= BPF_PROG_DST_NEEDED;
    if (insn->imm == BPF_FUNC_get_prandom_u32) bpf_user_rnd_init_once();
    if (insn->imm == BPF_FUNC_tail_call) {
      insn->code = BPF_TAIL_CALL_CODE;
      insn->imm = 0;
      continue;
    }
    // The verifier has checked that the type offers this helper.
    const bpf_helper_proto *fn = prog->aux->ops->get_func_proto(insn->imm);
    insn->imm = (s32)((intptr_t)fn->func - (intptr_t)__bpf_call_base);
  }
}

int bpf_prog_load(const bpf_attr *attr) {
  if (attr_tail_nonzero(attr, 44)) return -EINVAL;
  u32 type = attr->load.prog_type;
  if (attr->load.insn_cnt >= BPF_MAXINSNS) return -EINVAL;
  // No type 2 is registered here, so its loads end at the type lookup;
  // whatever the version field says cannot change that.
  if (type != BPF_PROG_TYPE_SOCKET_FILTER && !capable(CAP_SYS_ADMIN)) return -EPERM;
  bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(attr->load.insn_cnt), GFP_KERNEL);
  if (!prog) return -ENOMEM;
  u32 charged = prog->pages;
  int err = bpf_prog_charge_memlock(prog);
  if (err) {
    __bpf_prog_free(prog);
    return err;
  }
  prog->len = attr->load.insn_cnt;
  if (copy_from_user(prog->insnsi, (u32)attr->load.insns, prog->len * sizeof(bpf_insn))) {
    err = -EFAULT;
    goto free_prog;
  }
  prog->orig_prog = nullptr;
  prog->flags &= (u16)~BPF_PROG_JITED;
  prog->aux->refcnt = 1;
  {
    const bpf_prog_type_desc *tl = find_prog_type(type);
    if (!tl) {
      err = -EINVAL;
      goto free_prog;
    }
    prog->type = type;
    prog->aux->ops = tl->ops;
  }
  err = bpf_verify_program(&prog, attr);
  // A context rewrite may have grown the block: charge what it added, so
  // that the release returns exactly what is charged.
  if (prog->pages != charged) {
    int c = bpf_charge_pages(prog->aux->user, prog->pages - charged);
    if (!c) charged = prog->pages;
    else if (err >= 0) err = c;
  }
  if (err < 0) goto free_used_maps;
  fixup_bpf_calls(prog);
  err = bpf_prog_select_runtime(prog);
  if (err < 0) goto free_used_maps;
  err = bpf_prog_new_fd(prog);
  if (err < 0) goto free_used_maps;
  return err;

free_used_maps:
  free_used_maps(prog->aux);
free_prog:
  bpf_uncharge_pages(prog->aux->user, charged);
  uid_record_put(prog->aux->user);
  __bpf_prog_free(prog);
  return err;
}

}  // namespace

// ---------------------------------------------------------------------------
// The call.

long sys_bpf(int cmd, u32 uattr, unsigned int size) {
  if (sysctl_unprivileged_bpf_disabled && !capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!access_ok(uattr, 1)) return -EFAULT;
  if (size > PAGE_SIZE) return -E2BIG;
  bpf_attr attr;
  if (size > sizeof(attr)) {
    // A newer caller's longer record is fine while what we do not know is zero.
    for (u32 addr = uattr + sizeof(attr); addr < uattr + size; addr++) {
      u8 b;
      if (copy_from_user(&b, addr, 1)) return -EFAULT;
      if (b) return -E2BIG;
    }
    size = sizeof(attr);
  }
  memset(&attr, 0, sizeof(attr));
  if (copy_from_user(&attr, uattr, size)) return -EFAULT;
  switch (cmd) {
  case BPF_MAP_CREATE: return map_create(&attr);
  case BPF_MAP_LOOKUP_ELEM:
  case BPF_MAP_UPDATE_ELEM:
  case BPF_MAP_DELETE_ELEM:
  case BPF_MAP_GET_NEXT_KEY: return map_elem_cmd(cmd, &attr);
  case BPF_PROG_LOAD: return bpf_prog_load(&attr);
  case BPF_OBJ_PIN:
    if (attr_tail_nonzero(&attr, 12)) return -EINVAL;
    return bpf_cmd_pin(attr.obj.bpf_fd, (u32)attr.obj.pathname);
  case BPF_OBJ_GET:
    if (attr_tail_nonzero(&attr, 12) || attr.obj.bpf_fd != 0) return -EINVAL;
    return bpf_cmd_get((u32)attr.obj.pathname);
  default: return -EINVAL;
  }
}
