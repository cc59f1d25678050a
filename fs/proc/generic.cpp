// The tree of fixed /proc entries: creation with path resolution, the
// inode-number allocator, removal that waits for callers inside an entry's
// operations, and the generic lookup, listing and attributes of its
// directories.
//
// Locking: proc_subdir_sem guards every child tree (readers: lookup,
// resolution, listing; writer: registration and unlinking). It is never
// held while calling out: a listing pins the child it emits and takes the
// lock again for the next one; removal drops it before draining.
#include "internal.h"

#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/namei.h>
#include <veska/read_write.h>
#include <veska/idr.h>
#include <veska/irqflags.h>
#include <veska/libfs.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/readdir.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>

namespace {

// This lock sleeps, so it must not be taken while a spin lock such as pde_unload_lock is held.
DECLARE_RWSEM(proc_subdir_sem);
DEFINE_IDA(proc_inum_ida);

// Added to in_use when removal starts. With two callers inside, the count goes from 2 to
// -2147483646: negative, so proc_entry_use refuses newcomers, and the two proc_entry_unuse calls
// bring it down to exactly this value, which signals the drain.
constexpr int PDE_REMOVING_BIAS = (int)0x80000000u;
constexpr u32 PROC_DYNAMIC_FIRST = 0xF0000000u;

struct [[nodiscard]] subdir_read_guard {
  subdir_read_guard() { down_read(&proc_subdir_sem); }
  ~subdir_read_guard() { up_read(&proc_subdir_sem); }
  subdir_read_guard(const subdir_read_guard &) = delete;
  subdir_read_guard &operator=(const subdir_read_guard &) = delete;
};
struct [[nodiscard]] subdir_write_guard {
  subdir_write_guard() { down_write(&proc_subdir_sem); }
  ~subdir_write_guard() { up_write(&proc_subdir_sem); }
  subdir_write_guard(const subdir_write_guard &) = delete;
  subdir_write_guard &operator=(const subdir_write_guard &) = delete;
};

// Shorter names first, then bytes as unsigned values.
int proc_match(unsigned len, const char *name, const proc_dir_entry *de) {
  // Length decides before content, so "zz" sorts ahead of "abc". Lookup and insertion must share
  // this order, or entries become unreachable.
  if (len < de->namelen) return -1;
  if (len > de->namelen) return 1;
  return memcmp(name, de->name, len);
}

proc_dir_entry *rb_to_pde(rb_node *n) { return n ? container_of(n, proc_dir_entry, subdir_node) : nullptr; }
proc_dir_entry *pde_subdir_first(proc_dir_entry *dir) { return rb_to_pde(rb_first(&dir->subdir)); }
proc_dir_entry *pde_subdir_next(proc_dir_entry *dir) { return rb_to_pde(rb_next(&dir->subdir_node)); }

proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned len) {
  rb_node *n = dir->subdir.top_node;
  while (n) {
    proc_dir_entry *de = rb_to_pde(n);
    int r = proc_match(len, name, de);
    if (r < 0) n = n->left;
    else if (r > 0) n = n->right;
    else return de;
  }
  return nullptr;
}

// The descent ends at the null link where the new node belongs, and the node is hung there before
// rebalancing. An equal name returns false with the tree unchanged. The caller holds
// proc_subdir_sem for writing.
bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de) {
  rb_node **link = &dir->subdir.top_node, *parent = nullptr;
  while (*link) {
    proc_dir_entry *cur = rb_to_pde(*link);
    int r = proc_match(de->namelen, de->name, cur);
    parent = *link;
    if (r < 0) link = &(*link)->left;
    else if (r > 0) link = &(*link)->right;
    else return false;
  }
  rb_link_node(&de->subdir_node, parent, link);
  rb_insert_color(&de->subdir_node, &dir->subdir);
  return true;
}

void pde_subdir_erase(proc_dir_entry *dir, proc_dir_entry *de) {
  rb_erase(&de->subdir_node, &dir->subdir);
  // Marks the node as outside a tree, so that RB_EMPTY_NODE can tell; the pointers left by the
  // erase must not be followed with rb_next.
  RB_CLEAR_NODE(&de->subdir_node);
}

// Walks to the directory that holds the last component; the caller holds
// proc_subdir_sem.
int __proc_resolve_parent(const char *name, proc_dir_entry **ret, const char **residual) {
  // A null *ret starts at the /proc root. For "a/b/c" the loop descends through "a" and "b" and
  // leaves "c" as the residual, which is not looked up here. On failure neither output is written.
  proc_dir_entry *de = *ret ? *ret : &proc_root_entry;
  const char *cp = name;
  for (const char *next; (next = strchr(cp, '/')) != nullptr; cp = next + 1) {
    de = pde_subdir_find(de, cp, (unsigned)(next - cp));
    if (!de) {
      WARN(1, "name '%s'\n", name);
      return -ENOENT;
    }
  }
  *residual = cp;
  *ret = de;
  return 0;
}

int proc_resolve_parent(const char *name, proc_dir_entry **ret, const char **residual) {
  subdir_read_guard g;
  return __proc_resolve_parent(name, ret, residual);
}

// The mark is a directory without inode operations, as proc_mount_point_create leaves it.
// proc_entry_new refuses children for it, and proc_inode_get builds an empty directory from it.
bool pde_is_permanently_empty(const proc_dir_entry *de) { return S_ISDIR(de->mode) && !de->proc_iops; }

// On success *parent has become the directory that will hold the entry. The result is not yet in
// the tree and has no inode number, so a caller that gives up must use kfree; proc_entry_put would
// also return a number that was never allocated.
proc_dir_entry *proc_entry_new(proc_dir_entry **parent, const char *name, umode_t mode, u32 nlink) {
  const char *fn;
  if (proc_resolve_parent(name, parent, &fn)) return nullptr;
  size_t len = strlen(fn);
  // The upper bound is what the u8 namelen can hold. A length of zero arises from a trailing
  // slash, as in "a/".
  if (WARN(len < 1 || len > 255, "name len %u\n", (unsigned)len)) return nullptr;
  // Decimal names directly under the root belong to the process directories: "12" is refused here,
  // while "012" passes because proc_name_to_number does not accept a leading zero.
  if (WARN(*parent == &proc_root_entry && proc_name_to_number(fn, (unsigned)len) != ~0u,
           "create '/proc/%s' by hand\n", fn))
    return nullptr;
  if (WARN(pde_is_permanently_empty(*parent), "attempt to add to permanently empty directory")) return nullptr;
  // The name, with its terminator, lives in the same allocation just behind the structure, so a
  // single kfree releases both.
  auto *de = (proc_dir_entry *)kzalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL);
  if (!de) return nullptr;
  char *inline_name = (char *)(de + 1);
  memcpy_short(inline_name, fn, len + 1);
  de->name = inline_name;
  de->namelen = (u8)len;
  de->mode = mode;
  de->nlink = nlink;
  de->subdir = RB_ROOT;
  RB_CLEAR_NODE(&de->subdir_node);
  // This first reference stands for the entry's place in the tree; the removal functions drop it
  // once the entry is drained.
  de->count = 1;
  INIT_LIST_HEAD(&de->pde_openers);
  spin_lock_init(&de->pde_unload_lock);
  return de;
}

int proc_entry_register(proc_dir_entry *dir, proc_dir_entry *de) {
  // The number is obtained before the semaphore is taken, so the allocation does not happen with
  // the tree locked. On failure the entry stays the caller's to free, and a number already taken
  // is given back here.
  int err = proc_inode_number_alloc(&de->low_ino);
  if (err) return err;
  subdir_write_guard g;
  de->parent = dir;
  if (!pde_subdir_insert(dir, de)) {
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
    proc_inode_number_free(de->low_ino);
    return -EEXIST;
  }
  return 0;
}

proc_dir_entry *proc_dir_entry_add(proc_dir_entry *parent, proc_dir_entry *de, bool counts_in_parent) {
  // A subdirectory adds a link to its parent through its "..", so the count goes up for
  // directories and is taken back if registration fails.
  if (counts_in_parent) parent->nlink++;
  if (proc_entry_register(parent, de)) {
    if (counts_in_parent) parent->nlink--;
    kfree(de);
    return nullptr;
  }
  return de;
}

bool pde_is_dir(const proc_dir_entry *de) { return S_ISDIR(de->mode); }

// Unlinks and drains one entry that has no children left to visit.
void proc_entry_retire(proc_dir_entry *de) {
  // The caller has already erased the entry from its parent's tree and released proc_subdir_sem,
  // since draining can sleep for as long as an owner's operation runs.
  proc_entry_drain(de);
  if (pde_is_dir(de)) de->parent->nlink--;
  // Zero marks the entry as removed. proc_entry_getattr and proc_inode_get do not copy a zero
  // count, so an existing inode keeps the last one it had.
  de->nlink = 0;
}

}  // namespace

proc_dir_entry proc_root_entry;

unsigned proc_name_to_number(const char *name, unsigned len) {
  if (!len) return ~0u;
  // A lone "0" is the number 0, but "07" is no number, so each value has exactly one spelling.
  if (name[0] == '0' && len > 1) return ~0u;
  unsigned n = 0;
  for (unsigned i = 0; i < len; i++) {
    unsigned c = (unsigned char)name[i] - '0';
    if (c > 9) return ~0u;
    // The largest value that gets through is 4294967279 (429496727 * 10 + 9), so a parsed number
    // can never equal the ~0u that means "not a number".
    if (n >= 0x19999998u) return ~0u;  // 10 * n + c would pass 2^32 - 1
    n = n * 10 + c;
  }
  return n;
}

int proc_inode_number_alloc(u32 *out) {
  int i;
  for (;;) {
    // The memory is stocked first, because the allocation below runs with interrupts off and
    // cannot sleep for it. -EAGAIN means the stock was used up in between, so the loop refills it
    // and tries again.
    if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL)) return -ENOMEM;
    int err;
    {
      irq_save_guard g;
      err = ida_get_new_above(&proc_inum_ida, 0, &i);
    }
    if (err == -EAGAIN) continue;
    if (err) return err;
    break;
  }
  // Index 0x0FFFFFFF maps to 0xFFFFFFFF, the last 32-bit number; one more would wrap round to 0.
  // The index is handed back before failing.
  if (i > 0x0FFFFFFF) {
    irq_save_guard g;
    ida_remove(&proc_inum_ida, i);
    return -ENOSPC;
  }
  *out = PROC_DYNAMIC_FIRST + (u32)i;
  return 0;
}

void proc_inode_number_free(u32 number) {
  irq_save_guard g;
  ida_remove(&proc_inum_ida, (int)(number - PROC_DYNAMIC_FIRST));
}

// The caller needs a reference already, or must hold proc_subdir_sem with the entry still linked;
// otherwise the count may have reached zero.
void proc_entry_get(proc_dir_entry *de) { __atomic_fetch_add(&de->count, 1, __ATOMIC_RELAXED); }

void proc_entry_put(proc_dir_entry *de) {
  // Release ordering publishes this holder's writes, and acquire ordering lets the last holder see
  // them before it frees the entry.
  if (__atomic_sub_fetch(&de->count, 1, __ATOMIC_ACQ_REL)) return;
  proc_inode_number_free(de->low_ino);
  // A symbolic link owns the target string that proc_symlink copied. For other entries data
  // belongs to whoever created them and is left alone.
  if (S_ISLNK(de->mode)) kfree(de->data);
  kfree(de);
}

// Enters the entry's operations unless removal has begun. A failed exchange reloads v, so the sign
// is tested again before each attempt and no caller can slip in after the bias was added. Each
// success needs one proc_entry_unuse.
bool proc_entry_use(proc_dir_entry *de) {
  int v = __atomic_load_n(&de->in_use, __ATOMIC_RELAXED);
  while (v >= 0)
    if (__atomic_compare_exchange_n(&de->in_use, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

void proc_entry_unuse(proc_dir_entry *de) {
  // The count equals the bias just when removal has begun and this was the last caller inside.
  if (__atomic_sub_fetch(&de->in_use, 1, __ATOMIC_RELEASE) == PDE_REMOVING_BIAS) complete(de->pde_unload_completion);
}

void proc_opener_close(proc_dir_entry *de, proc_entry_opener *op) {
  // Called and returns with pde_unload_lock held.
  if (op->closing) {
    completion c;
    init_completion(&c);
    op->c = &c;
    spin_unlock(&de->pde_unload_lock);
    wait_for_completion(&c);
    spin_lock(&de->pde_unload_lock);
    return;
  }
  op->closing = 1;
  // The owner's release may sleep, so it runs without the spin lock; closing, set beforehand,
  // keeps it from being called twice.
  spin_unlock(&de->pde_unload_lock);
  file *f = op->f;
  de->proc_fops->release(file_inode(f), f);
  spin_lock(&de->pde_unload_lock);
  // Unlinked only after release has returned, so that the other side still finds the opener and
  // waits on it instead of going ahead.
  list_del_init(&op->lh);
  if (op->c) complete(op->c);
  kfree(op);
}

void proc_entry_drain(proc_dir_entry *de) {
  completion c;
  init_completion(&c);
  de->pde_unload_completion = &c;
  // An old value of zero means nobody was inside and nobody will signal, so waiting would never
  // end. Otherwise the last proc_entry_unuse completes c, which lives on this stack.
  if (__atomic_fetch_add(&de->in_use, PDE_REMOVING_BIAS, __ATOMIC_ACQ_REL) != 0) wait_for_completion(&c);
  spin_lock(&de->pde_unload_lock);
  // proc_opener_close drops the lock, so the list may change meanwhile; each round starts again
  // from its head.
  while (!list_empty(&de->pde_openers))
    proc_opener_close(de, list_first_entry(&de->pde_openers, proc_entry_opener, lh));
  spin_unlock(&de->pde_unload_lock);
}

// --- the file system's side of openers ----------------------------------------

// Records an open file of an owner with a release operation, so that a
// removal can release it; false when removal began meanwhile.
proc_entry_opener *proc_opener_alloc() { return (proc_entry_opener *)kzalloc(sizeof(proc_entry_opener), GFP_KERNEL); }
void proc_opener_free(proc_entry_opener *op) { kfree(op); }
// proc_guarded_open calls this while it still counts in in_use. The drain waits for that count
// before it walks the list, so it cannot miss the new opener.
void proc_opener_add(proc_dir_entry *de, proc_entry_opener *op, file *f) {
  op->f = f;
  spin_lock(&de->pde_unload_lock);
  list_add(&op->lh, &de->pde_openers);
  spin_unlock(&de->pde_unload_lock);
}
void proc_opener_release(proc_dir_entry *de, file *f) {
  spin_lock(&de->pde_unload_lock);
  proc_entry_opener *op;
  // If removal has already released this file, no opener matches and nothing is called a second
  // time.
  list_for_each_entry(op, &de->pde_openers, lh) {
    if (op->f == f) {
      proc_opener_close(de, op);
      break;
    }
  }
  spin_unlock(&de->pde_unload_lock);
}

// --- creation ------------------------------------------------------------------

namespace {
int proc_entry_setattr(dentry *d, inode_attr_change *attr);
int proc_entry_getattr(mnt *m, dentry *d, inode_stat *stat);
const char *proc_link_follow(dentry *d, void **cookie);
void proc_link_put(inode *ino, void *cookie);
}  // namespace

constinit const inode_operations proc_file_inode_ops = {.setattr = proc_entry_setattr};
// Directories have a getattr because their link count changes as subdirectories come and go;
// regular files use the count copied into the inode.
constinit const inode_operations proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
    .setattr = proc_entry_setattr,
    .getattr = proc_entry_getattr,
};
constinit const file_operations proc_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_dir_readdir,
};
constinit const inode_operations proc_link_inode_ops = {
    .follow_link = proc_link_follow,
    .readlink = generic_readlink,
    .put_link = proc_link_put,
};

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *fops, void *data) {
  // Type and permissions default separately: 0 becomes a regular file with 0444, and 0400 keeps
  // its permissions and gains just the type.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if (WARN_ON(!S_ISREG(mode))) return nullptr;
  BUG_ON(!fops);
  if ((mode & S_IALLUGO) == 0) mode |= 0444;
  proc_dir_entry *de = proc_entry_new(&parent, name, mode, 1);
  if (!de) return nullptr;
  de->proc_fops = fops;
  de->data = data;
  de->proc_iops = &proc_file_inode_ops;
  return proc_dir_entry_add(parent, de, false);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data) {
  if (mode == 0) mode = 0555;
  // Two links to start with: the name in the parent and the directory's own ".".
  proc_dir_entry *de = proc_entry_new(&parent, name, S_IFDIR | mode, 2);
  if (!de) return nullptr;
  de->data = data;
  de->proc_fops = &proc_dir_file_ops;
  de->proc_iops = &proc_dir_inode_ops;
  return proc_dir_entry_add(parent, de, true);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent) { return proc_mkdir_data(name, 0, parent, nullptr); }

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target) {
  proc_dir_entry *de = proc_entry_new(&parent, name, S_IFLNK | S_IRWXUGO, 1);
  if (!de) return nullptr;
  size_t len = strlen(target);
  char *copy = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!copy) {
    kfree(de);
    return nullptr;
  }
  memcpy(copy, target, len + 1);
  de->data = copy;
  de->size = (loff_t)len;
  de->proc_iops = &proc_link_inode_ops;
  // Registers directly instead of through proc_dir_entry_add, because a failure must free the
  // copied target as well, and kfree(de) does not reach it.
  if (proc_entry_register(parent, de)) {
    kfree(copy);
    kfree(de);
    return nullptr;
  }
  return de;
}

proc_dir_entry *proc_mount_point_create(const char *name) {
  proc_dir_entry *parent = nullptr;
  // Leaving both operation tables null is what makes the directory permanently empty, a place for
  // another file system to be mounted on.
  proc_dir_entry *de = proc_entry_new(&parent, name, S_IFDIR | 0555, 2);
  if (!de) return nullptr;
  return proc_dir_entry_add(parent, de, true);
}

// Takes effect for inodes built afterwards; proc_inode_get copies the size once and existing
// inodes are not updated.
void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }
void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid) {
  de->uid = uid;
  de->gid = gid;
}
void *PDE_DATA(const inode *ino) { return PDE(ino)->data; }
void *proc_get_parent_data(const inode *ino) { return PDE(ino)->parent->data; }

// --- removal -------------------------------------------------------------------

void remove_proc_entry(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  proc_dir_entry *de = nullptr;
  {
    // Finding and erasing share one write section, so two removals of the same name cannot both
    // obtain the entry.
    subdir_write_guard g;
    if (__proc_resolve_parent(name, &parent, &fn)) return;
    de = pde_subdir_find(parent, fn, (unsigned)strlen(fn));
    if (de) pde_subdir_erase(parent, de);
  }
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }
  proc_entry_retire(de);
  WARN(!RB_EMPTY_ROOT(&de->subdir), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
       "remove_proc_entry", de->parent->name, de->name, pde_subdir_first(de)->name);
  // Inodes hold references of their own, so the structure can outlive its removal until the last
  // of them is evicted.
  proc_entry_put(de);
}

int remove_proc_subtree(const char *name, proc_dir_entry *parent) {
  const char *fn = name;
  down_write(&proc_subdir_sem);
  if (__proc_resolve_parent(name, &parent, &fn)) {
    up_write(&proc_subdir_sem);
    return -ENOENT;
  }
  proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned)strlen(fn));
  if (!root) {
    up_write(&proc_subdir_sem);
    return -ENOENT;
  }
  pde_subdir_erase(parent, root);
  proc_dir_entry *de = root;
  // Removes depth first without recursion. For a root holding "a", which holds "x", it unlinks
  // root, "a" and "x" on the way down, then retires "x", "a" and root on the way up, looking for
  // further children at each return.
  for (;;) {
    proc_dir_entry *next = pde_subdir_first(de);
    if (next) {
      pde_subdir_erase(de, next);
      de = next;
      continue;
    }
    up_write(&proc_subdir_sem);
    proc_entry_retire(de);
    if (de == root) break;
    // Read before the put, which may free the entry. The parent is still there, since it is
    // released after its children.
    proc_dir_entry *up = de->parent;
    proc_entry_put(de);
    de = up;
    down_write(&proc_subdir_sem);
  }
  proc_entry_put(root);
  return 0;
}

void proc_remove(proc_dir_entry *de) {
  // An entry's name is a single component, so resolution stays in its parent and finds it
  // directly. Null is accepted and does nothing.
  if (de) (void)remove_proc_subtree(de->name, de->parent);
}

// --- directories ----------------------------------------------------------------

dentry *proc_entry_lookup(proc_dir_entry *de, inode *dir, dentry *d) {
  proc_dir_entry *child;
  {
    subdir_read_guard g;
    child = pde_subdir_find(de, (const char *)d->d_name.name, d->d_name.len);
    // Pinned before the semaphore is released, since a removal could otherwise free the child.
    // proc_inode_get takes this reference over, even when it fails, so there is no put here.
    if (child) proc_entry_get(child);
  }
  if (!child) return ERR_PTR(-ENOENT);
  inode *ino = proc_inode_get(dir->i_sb, child);
  if (!ino) return ERR_PTR(-ENOMEM);
  d_set_d_op(d, &simple_dentry_operations);
  d_add(d, ino);
  return nullptr;
}

dentry *proc_dir_lookup(inode *dir, dentry *d, unsigned int) { return proc_entry_lookup(PDE(dir), dir, d); }

int proc_entry_readdir(proc_dir_entry *de, file *f, dir_iter_ctx *ctx) {
  // Positions 0 and 1 are the dot entries and position 2 is the first child. The position moves on
  // after a successful emit, so an entry that did not fit is offered again by the next call.
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(f->f_path.dentry->d_parent)->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  down_read(&proc_subdir_sem);
  proc_dir_entry *child = pde_subdir_first(de);
  // Resumes by counting from the first child: position 5 skips three. Entries added or removed
  // between calls can therefore shift what a position refers to.
  for (loff_t i = ctx->pos - 2; child && i > 0; i--) child = pde_subdir_next(child);
  if (!child) {
    up_read(&proc_subdir_sem);
    return 0;
  }
  while (child) {
    proc_entry_get(child);
    up_read(&proc_subdir_sem);
    // The file type bits of the mode, moved down by 12, are the DT_ values: 0040000 gives 4,
    // DT_DIR.
    if (!dir_emit(ctx, child->name, child->namelen, child->low_ino, child->mode >> 12)) {
      proc_entry_put(child);
      return 0;
    }
    ctx->pos++;
    down_read(&proc_subdir_sem);
    proc_dir_entry *next = RB_EMPTY_NODE(&child->subdir_node) ? nullptr : pde_subdir_next(child);
    up_read(&proc_subdir_sem);
    proc_entry_put(child);
    down_read(&proc_subdir_sem);
    child = next;
  }
  up_read(&proc_subdir_sem);
  return 1;
}

int proc_dir_readdir(file *f, dir_iter_ctx *ctx) { return proc_entry_readdir(PDE(file_inode(f)), f, ctx); }

namespace {

int proc_entry_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  proc_dir_entry *de = PDE(ino);
  if (de && de->nlink) set_nlink(ino, de->nlink);
  generic_fillattr(ino, stat);
  return 0;
}

int proc_entry_setattr(dentry *d, inode_attr_change *attr) {
  inode *ino = d_inode(d);
  int err = inode_change_ok(ino, attr);
  if (err) return err;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, 7);
  proc_dir_entry *de = PDE(ino);
  // Copied back into the entry, so that an inode built for it later starts with the same owner and
  // mode.
  de->uid = ino->i_uid;
  de->gid = ino->i_gid;
  de->mode = ino->i_mode;
  return 0;
}

const char *proc_link_follow(dentry *d, void **cookie) {
  proc_dir_entry *de = PDE(d_inode(d));
  // The use is held until proc_link_put, so removal waits and the target string stays allocated
  // while the path walk reads it.
  if (!proc_entry_use(de)) return (const char *)ERR_PTR(-EINVAL);
  *cookie = de;
  return (const char *)de->data;
}

void proc_link_put(inode *, void *cookie) { proc_entry_unuse((proc_dir_entry *)cookie); }

}  // namespace
