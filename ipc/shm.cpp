// System V shared memory: each segment is an unnamed tmpfs file that
// processes attach into their address spaces. A segment counts its
// attaches (one per mapping); removal while attached only marks it, and
// the last detach destroys it.
//
// Locking: attach counts change and segments are destroyed under the
// registry's rwsem held for writing. The address-space lock is taken
// first where both are held (detaching through a mapping's close).
#include <veska/ipc.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/printk.h>
#include <veska/sched/signal.h>
#include <veska/util.h>
#include <veska/sched.h>
#include <veska/shmem_fs.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/uaccess.h>

namespace {

constexpr int SHM_DEST = 0x200, SHM_LOCKED = 0x400;
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_EXEC = 0x8000;
constexpr int SHM_HUGETLB = 0x800, SHM_NORESERVE = 0x1000;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
constexpr unsigned long SHMLBA = 0x40000;

struct shm_segment {
  ipc_object perm;
  file *file;
  unsigned long nattch;
  unsigned long segsz;
  s64 atime, dtime, ctime;
  int cpid, lpid;
  uid_record *lock_user;
  task_struct *creator;
  list_head creator_link;
};

struct shm_attach {
  int id;
  ipc_space *ns;
  file *file;
  const vm_ops *mapping_ops;
};

struct shmid64_user {
  ipc64_perm perm;
  u32 segsz, atime, dtime, ctime;
  s32 cpid, lpid;
  u32 nattch;
  u32 reserved[2];
};
static_assert(sizeof(shmid64_user) == 72);

struct shmid_old_user {
  ipc_perm_old perm;
  s32 segsz;
  u32 atime, dtime, ctime;
  s32 cpid, lpid;
  u16 nattch;
  u16 pad0;
  u32 pad[2];
};
static_assert(sizeof(shmid_old_user) == 64);
static_assert(offsetof(shmid_old_user, nattch) == 52);

struct shminfo64_user {
  u32 shmmax, shmmin, shmmni, shmseg, shmall;
  u32 reserved[4];
};
static_assert(sizeof(shminfo64_user) == 36);

struct shm_usage_user {
  s32 used_ids;
  u32 shm_tot, shm_rss, shm_swp;
  u32 swap_attempts, swap_successes;
};
static_assert(sizeof(shm_usage_user) == 24);

ipc_registry *shm_ids(ipc_space *ns) { return &ns->ids[IPC_SHM_IDS]; }
shm_segment *shp_of(ipc_object *p) { return container_of(p, shm_segment, perm); }
s64 now_seconds() { return ktime_get_real_seconds(); }
unsigned long seg_pages(const shm_segment *shp) { return (shp->segsz + PAGE_SIZE - 1) >> PAGE_SHIFT; }

shm_segment *shm_obtain(ipc_space *ns, int id) {
  ipc_object *p = ipc_obtain_object_check(shm_ids(ns), id);
  return IS_ERR(p) ? (shm_segment *)p : shp_of(p);
}

// Registry rwsem held for writing.
void shm_destroy(ipc_space *ns, shm_segment *shp) {
  file *f = shp->file;
  shp->file = nullptr;
  ns->shm_tot -= seg_pages(shp);
  list_del_init(&shp->creator_link);
  ipc_remove_id(shm_ids(ns), &shp->perm);
  if (shp->lock_user) {
    (void)shmem_set_locked(f, false, shp->lock_user);
    shp->lock_user = nullptr;
  }
  fput(f);
  ipc_object_putref(&shp->perm);
}

bool shm_may_destroy(ipc_space *ns, const shm_segment *shp) {
  return shp->nattch == 0 && (ns->shm_rmid_forced || (shp->perm.mode & SHM_DEST));
}

int newseg(ipc_space *ns, ipc_params *params) {
  unsigned long size = params->size;
  int flg = params->flg;
  if (size < 1 || size > ns->shm_ctlmax) return -EINVAL;
  unsigned long numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (numpages << PAGE_SHIFT < size) return -ENOSPC;
  if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall) return -ENOSPC;
  if (flg & SHM_HUGETLB) return -EINVAL;
  auto *shp = (shm_segment *)ipc_object_alloc(sizeof(shm_segment));
  if (!shp) return -ENOMEM;
  shp->perm.key = params->key;
  shp->perm.mode = (u16)(flg & 0x1FF);
  shp->lock_user = nullptr;
  INIT_LIST_HEAD(&shp->creator_link);
  char name[16];
  snprintf(name, sizeof name, "SYSV%08x", (u32)params->key);
  unsigned long acct = ((flg & SHM_NORESERVE) && sysctl_overcommit_memory != 2) ? VM_NORESERVE : 0;
  file *f = shmem_create_kernel_file(name, (loff_t)size, acct);
  if (IS_ERR(f)) {
    ipc_object_putref(&shp->perm);
    return (int)PTR_ERR(f);
  }
  shp->cpid = task_tgid_nr(current);
  shp->lpid = 0;
  shp->atime = shp->dtime = 0;
  shp->ctime = now_seconds();
  shp->segsz = size;
  shp->nattch = 0;
  shp->file = f;
  shp->creator = current;
  int err = ipc_add_id(shm_ids(ns), &shp->perm, ns->shm_ctlmni);
  if (err < 0) {
    fput(f);
    ipc_object_putref(&shp->perm);
    return err;
  }
  list_add(&shp->creator_link, &current->sysvshm_list);
  file_inode(f)->i_ino = (unsigned long)shp->perm.id;
  ns->shm_tot += numpages;
  return shp->perm.id;
}

int shm_more_checks(ipc_object *obj, ipc_params *params) {
  return shp_of(obj)->segsz < params->size ? -EINVAL : 0;
}

constinit const ipc_ops shm_ops = {.getnew = newseg, .associate = nullptr, .more_checks = shm_more_checks};

// ---------------------------------------------------------------------------
// Attached regions.

shm_attach *attach_of(vm_area_struct *vma) { return (shm_attach *)vma->vm_file->private_data; }

void warn_once_vanished() {
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "WARNING: at %s:%d\n", "ipc/shm", 1);
  }
}

// Counts one more attach; the caller holds the registry rwsem.
int shm_open_locked(shm_attach *sfd) {
  shm_segment *shp = shm_obtain(sfd->ns, sfd->id);
  if (IS_ERR(shp)) return (int)PTR_ERR(shp);
  shp->atime = now_seconds();
  shp->lpid = task_tgid_nr(current);
  shp->nattch++;
  return 0;
}

void shm_vm_open(vm_area_struct *vma) {
  shm_attach *sfd = attach_of(vma);
  rwsem_write_guard g(&shm_ids(sfd->ns)->rwsem);
  if (shm_open_locked(sfd)) warn_once_vanished();
}

void shm_vm_close(vm_area_struct *vma) {
  shm_attach *sfd = attach_of(vma);
  ipc_space *ns = sfd->ns;
  rwsem_write_guard g(&shm_ids(ns)->rwsem);
  shm_segment *shp = shm_obtain(ns, sfd->id);
  if (IS_ERR(shp)) {
    warn_once_vanished();
    return;
  }
  shp->lpid = task_tgid_nr(current);
  shp->dtime = now_seconds();
  shp->nattch--;
  if (shm_may_destroy(ns, shp)) shm_destroy(ns, shp);
}

int shm_vm_fault(vm_area_struct *vma, vm_fault_request *vmf) {
  return attach_of(vma)->mapping_ops->fault(vma, vmf);
}

constinit const vm_ops shm_vm_ops = {
    .open = shm_vm_open,
    .close = shm_vm_close,
    .fault = shm_vm_fault,
};

int shm_mmap(file *f, vm_area_struct *vma) {
  shm_attach *sfd = (shm_attach *)f->private_data;
  {
    rwsem_write_guard g(&shm_ids(sfd->ns)->rwsem);
    int err = shm_open_locked(sfd);
    if (err) return err;
  }
  int err = sfd->file->f_op->mmap(sfd->file, vma);
  if (err) {
    shm_vm_close(vma);
    return err;
  }
  sfd->mapping_ops = vma->vm_ops;
  if (!sfd->mapping_ops || !sfd->mapping_ops->fault) warn_once_vanished();
  vma->vm_ops = &shm_vm_ops;
  return 0;
}

int shm_release(inode *, file *f) {
  auto *sfd = (shm_attach *)f->private_data;
  fput(sfd->file);
  kfree(sfd);
  f->private_data = nullptr;
  return 0;
}

int shm_fsync(file *f, loff_t start, loff_t end, int datasync) {
  shm_attach *sfd = (shm_attach *)f->private_data;
  if (!sfd->file->f_op->fsync) return -EINVAL;
  return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  shm_attach *sfd = (shm_attach *)f->private_data;
  if (!sfd->file->f_op->fallocate) return -EOPNOTSUPP;
  return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

loff_t shm_noop_llseek(file *f, loff_t, int) { return f->f_pos; }

constinit const file_operations shm_file_operations = {
    .llseek = shm_noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

// Whether any mapping overlaps [addr, addr + size).
bool range_mapped(mm_struct *mm, unsigned long addr, unsigned long size) {
  vm_area_struct *v = find_vma(mm, addr);
  return v && v->vm_start < addr + size;
}

// ---------------------------------------------------------------------------
// Control commands.

long shmctl_stat(ipc_space *ns, int id, int cmd, int version, u32 buf) {
  rwsem_read_guard g(&shm_ids(ns)->rwsem);
  ipc_object *p = ipc_obtain_for_stat(ns, shm_ids(ns), id, cmd == SHM_STAT);
  if (IS_ERR(p)) return PTR_ERR(p);
  shm_segment *shp = shp_of(p);
  ipc64_perm perm;
  ipc_perm_to_user(p, &perm);
  long ret = cmd == SHM_STAT ? p->id : 0;
  if (version == IPC_64) {
    shmid64_user u;
    memset(&u, 0, sizeof u);
    u.perm = perm;
    u.segsz = (u32)shp->segsz;
    u.atime = (u32)shp->atime;
    u.dtime = (u32)shp->dtime;
    u.ctime = (u32)shp->ctime;
    u.cpid = shp->cpid;
    u.lpid = shp->lpid;
    u.nattch = (u32)shp->nattch;
    return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
  }
  shmid_old_user u;
  memset(&u, 0, sizeof u);
  ipc_perm_to_old(&perm, &u.perm);
  u.segsz = (s32)shp->segsz;
  u.atime = (u32)shp->atime;
  u.dtime = (u32)shp->dtime;
  u.ctime = (u32)shp->ctime;
  u.cpid = shp->cpid;
  u.lpid = shp->lpid;
  u.nattch = (u16)shp->nattch;
  return copy_to_user(buf, &u, sizeof u) ? -EFAULT : ret;
}

long shmctl_down(ipc_space *ns, int id, int cmd, int version, u32 buf) {
  ipc64_perm perm;
  memset(&perm, 0, sizeof perm);
  if (cmd == IPC_SET) {
    if (version == IPC_64) {
      shmid64_user u;
      if (copy_from_user(&u, buf, sizeof u)) return -EFAULT;
      perm = u.perm;
    } else {
      shmid_old_user u;
      if (copy_from_user(&u, buf, sizeof u)) return -EFAULT;
      perm.uid = u.perm.uid;
      perm.gid = u.perm.gid;
      perm.mode = u.perm.mode;
    }
  }
  rwsem_write_guard g(&shm_ids(ns)->rwsem);
  ipc_object *p = ipc_ctl_owner_check(ns, shm_ids(ns), id);
  if (IS_ERR(p)) return PTR_ERR(p);
  shm_segment *shp = shp_of(p);
  if (cmd == IPC_RMID) {
    if (shp->nattch) {
      shp->perm.mode |= SHM_DEST;
      shp->perm.key = IPC_PRIVATE;  // no longer found by its key
    } else {
      shm_destroy(ns, shp);
    }
    return 0;
  }
  int err = ipc_set_owner_mode(&perm, p);
  if (err) return err;
  shp->ctime = now_seconds();
  return 0;
}

long shmctl_lock(ipc_space *ns, int id, int cmd) {
  file *f;
  {
    rwsem_write_guard g(&shm_ids(ns)->rwsem);
    shm_segment *shp = shm_obtain(ns, id);
    if (IS_ERR(shp)) return PTR_ERR(shp);
    if (!ipc_valid_object(&shp->perm)) return -EIDRM;
    if (!capable(CAP_IPC_LOCK)) {
      u32 euid = current_euid_val();
      if (euid != shp->perm.uid && euid != shp->perm.cuid) return -EPERM;
      if (cmd == SHM_LOCK && !current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) return -EPERM;
    }
    if (cmd == SHM_LOCK) {
      uid_record *user = current_cred()->user;
      int err = shmem_set_locked(shp->file, true, user);
      if (err) return err;
      if (!(shp->perm.mode & SHM_LOCKED)) {
        shp->perm.mode |= SHM_LOCKED;
        shp->lock_user = user;
      }
      return 0;
    }
    if (!(shp->perm.mode & SHM_LOCKED)) return 0;
    (void)shmem_set_locked(shp->file, false, shp->lock_user);
    shp->perm.mode &= ~SHM_LOCKED;
    shp->lock_user = nullptr;
    f = get_file(shp->file);
  }
  // Back to the evictable lists, without the segment lock.
  shmem_mapping_unlock_pages(f->f_mapping);
  fput(f);
  return 0;
}

}  // namespace

void shm_space_init(ipc_space *ns) {
  ns->shm_ctlmax = 0xFEFFFFFFul;
  ns->shm_ctlall = 0xFEFFFFFFul;
  ns->shm_ctlmni = 4096;
  ns->shm_rmid_forced = 0;
  ns->shm_tot = 0;
  ipc_registry_init(shm_ids(ns));
}

long shmget(s32 key, size_t size, int shmflg) {
  ipc_params params = {.key = key, .flg = shmflg, .size = size};
  ipc_space *ns = &init_ipc_space;
  return ipc_get(ns, shm_ids(ns), &shm_ops, &params);
}

long do_shmat(int shmid, u32 shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba) {
  if (shmid < 0) return -EINVAL;
  unsigned long addr = shmaddr;
  unsigned long flags = MAP_SHARED;
  if (addr) {
    if (addr & (shmlba - 1)) {
      if (!(shmflg & SHM_RND)) return -EINVAL;
      addr &= ~(shmlba - 1);
    }
    flags |= MAP_FIXED;
  } else if (shmflg & SHM_REMAP) {
    return -EINVAL;
  }
  unsigned long prot;
  int acc_mode;
  fmode_t f_mode;
  if (shmflg & SHM_RDONLY) {
    prot = PROT_READ;
    acc_mode = 0444;
    f_mode = FMODE_READ;
  } else {
    prot = PROT_READ | PROT_WRITE;
    acc_mode = 0666;
    f_mode = FMODE_READ | FMODE_WRITE;
  }
  if (shmflg & SHM_EXEC) {
    prot |= PROT_EXEC;
    acc_mode |= 0111;
  }
  ipc_space *ns = &init_ipc_space;
  path p;
  loff_t size;
  {
    rwsem_write_guard g(&shm_ids(ns)->rwsem);
    shm_segment *shp = shm_obtain(ns, shmid);
    if (IS_ERR(shp)) return PTR_ERR(shp);
    if (ipc_perms(ns, &shp->perm, (short)acc_mode)) return -EACCES;
    if (!ipc_valid_object(&shp->perm)) return -EIDRM;
    p = shp->file->f_path;
    path_get(&p);
    shp->nattch++;  // keeps the segment while it is being attached
    size = i_size_read(file_inode(shp->file));
  }
  long err;
  file *f = nullptr;
  auto *sfd = (shm_attach *)kzalloc(sizeof(shm_attach), GFP_KERNEL);
  if (!sfd) {
    err = -ENOMEM;
    path_put(&p);
    goto out_nattch;
  }
  f = alloc_file(&p, f_mode, &shm_file_operations);
  if (IS_ERR(f)) {
    err = PTR_ERR(f);
    kfree(sfd);
    path_put(&p);
    goto out_nattch;
  }
  {
    rwsem_read_guard g(&shm_ids(ns)->rwsem);
    shm_segment *shp = shm_obtain(ns, shmid);
    sfd->file = IS_ERR(shp) ? nullptr : shp->file;
  }
  if (!sfd->file) {
    kfree(sfd);
    fput(f);
    err = -EIDRM;
    goto out_nattch;
  }
  get_file(sfd->file);
  f->private_data = sfd;
  f->f_mapping = sfd->file->f_mapping;
  sfd->id = shmid;
  sfd->ns = ns;
  {
    mm_struct *mm = current->mm;
    unsigned long populate = 0;
    {
      mmap_write_guard g(mm);
      if (addr && !(shmflg & SHM_REMAP)) {
        if (addr + (unsigned long)size < addr || range_mapped(mm, addr, (unsigned long)size)) {
          err = -EINVAL;
          goto out_unlock;
        }
      }
      addr = mmap_pgoff_core(f, addr, (unsigned long)size, prot, flags, 0, 0, &populate);
      err = IS_ERR_VALUE(addr) ? (long)addr : 0;
      if (!err) *raddr = addr;
    out_unlock:;
    }
    if (!err && populate) (void)mm_populate_range(addr, populate, true);
  }
  fput(f);
out_nattch:
  {
    rwsem_write_guard g(&shm_ids(ns)->rwsem);
    shm_segment *shp = shm_obtain(ns, shmid);
    if (!IS_ERR(shp)) {
      shp->nattch--;
      if (shm_may_destroy(ns, shp)) shm_destroy(ns, shp);
    }
  }
  return err;
}

long shmat(int shmid, u32 shmaddr, int shmflg) {
  unsigned long ret;
  long err = do_shmat(shmid, shmaddr, shmflg, &ret, SHMLBA);
  return err ? err : (long)ret;
}

long shmdt(u32 shmaddr) {
  unsigned long addr = shmaddr;
  if (addr & ~PAGE_MASK) return -EINVAL;
  mm_struct *mm = current->mm;
  mmap_write_guard g(mm);
  long retval = -EINVAL;
  vm_area_struct *vma = find_vma(mm, addr);
  file *seg_file = nullptr;
  unsigned long size = 0;
  // The first region of an attachment starts at the given address (its
  // offset says how far into the segment it begins).
  while (vma) {
    vm_area_struct *next = vma->vm_next;
    if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
      seg_file = attach_of(vma)->file;
      size = (unsigned long)i_size_read(file_inode(seg_file));
      (void)mmap_unmap_region(mm, vma->vm_start, vma->vm_end - vma->vm_start);
      retval = 0;
      vma = next;
      break;
    }
    vma = next;
  }
  if (retval) return retval;
  // The rest of the same attachment, split off by mprotect and the like.
  size = PAGE_ALIGN(size);
  while (vma && vma->vm_end - addr <= size) {
    vm_area_struct *next = vma->vm_next;
    if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff &&
        attach_of(vma)->file == seg_file)
      (void)mmap_unmap_region(mm, vma->vm_start, vma->vm_end - vma->vm_start);
    vma = next;
  }
  return 0;
}

long shmctl(int shmid, int cmd, u32 buf) {
  if (cmd < 0 || shmid < 0) return -EINVAL;
  ipc_space *ns = &init_ipc_space;
  int version = ipc_cmd_version(&cmd);
  switch (cmd) {
    case IPC_INFO: {
      shminfo64_user si;
      memset(&si, 0, sizeof si);
      si.shmmax = (u32)ns->shm_ctlmax;
      si.shmmin = 1;
      si.shmmni = (u32)ns->shm_ctlmni;
      si.shmseg = (u32)ns->shm_ctlmni;
      si.shmall = (u32)ns->shm_ctlall;
      int max;
      {
        rwsem_read_guard g(&shm_ids(ns)->rwsem);
        max = ipc_highest_index(shm_ids(ns));
      }
      u32 n = sizeof si;
      if (version != IPC_64) {
        if (si.shmmax > 0x7fffffffu) si.shmmax = 0x7fffffffu;
        n = 20;
      }
      if (copy_to_user(buf, &si, n)) return -EFAULT;
      return max < 0 ? 0 : max;
    }
    case SHM_INFO: {
      shm_usage_user su;
      memset(&su, 0, sizeof su);
      int max;
      {
        rwsem_read_guard g(&shm_ids(ns)->rwsem);
        su.used_ids = shm_ids(ns)->count;
        su.shm_tot = (u32)ns->shm_tot;
        int found = 0;
        for (int i = 0; found < shm_ids(ns)->count && i < IPCMNI; i++) {
          ipc_object *p = ipc_obtain_object_idr(shm_ids(ns), i);
          if (IS_ERR(p)) continue;
          found++;
          shm_segment *shp = shp_of(p);
          su.shm_rss += (u32)shp->file->f_mapping->nrpages;
          su.shm_swp += SHMEM_I(file_inode(shp->file))->swapped;
        }
        max = ipc_highest_index(shm_ids(ns));
      }
      if (copy_to_user(buf, &su, sizeof su)) return -EFAULT;
      return max < 0 ? 0 : max;
    }
    case IPC_STAT:
    case SHM_STAT:
      return shmctl_stat(ns, shmid, cmd, version, buf);
    case IPC_SET:
    case IPC_RMID:
      return shmctl_down(ns, shmid, cmd, version, buf);
    case SHM_LOCK:
    case SHM_UNLOCK:
      return shmctl_lock(ns, shmid, cmd);
  }
  return -EINVAL;
}

// The exiting task's segments become orphans; with "shm_rmid_forced" set
// those nobody has attached go at once.
void shm_exit(task_struct *task) {
  if (list_empty(&task->sysvshm_list)) return;
  ipc_space *ns = &init_ipc_space;
  rwsem_write_guard g(&shm_ids(ns)->rwsem);
  shm_segment *shp, *n;
  list_for_each_entry_safe(shp, n, &task->sysvshm_list, creator_link) {
    shp->creator = nullptr;
    list_del_init(&shp->creator_link);
    if (ns->shm_rmid_forced && shm_may_destroy(ns, shp)) shm_destroy(ns, shp);
  }
}

void shm_destroy_orphans(ipc_space *ns) {
  rwsem_write_guard g(&shm_ids(ns)->rwsem);
  if (!shm_ids(ns)->count) return;
  for (int i = 0; shm_ids(ns)->count && i < IPCMNI; i++) {
    ipc_object *p = ipc_obtain_object_idr(shm_ids(ns), i);
    if (IS_ERR(p)) continue;
    shm_segment *shp = shp_of(p);
    if (!shp->creator && shm_may_destroy(ns, shp)) shm_destroy(ns, shp);
  }
}
