// kernfs nodes and directories: the node's two counts, the sibling tree
// ordered by (hash, ns, name), activation, removal with draining of running
// callbacks, moves, and the directory operations the VFS calls.
//
// Lock order: kernfs_tree_mutex, then the rename lock. Draining releases the
// tree mutex while it sleeps, so a callback that removes its own node does
// not deadlock against the removal.
#include "kernfs-internal.h"

#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/read_write.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

DEFINE_MUTEX(kernfs_tree_mutex);

namespace {
kmem_cache *kernfs_node_cache;
DEFINE_SPINLOCK(kernfs_rename_lock);

int atomic_read(const int *v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

timespec coarse_now() {
  timespec64 now = current_kernel_time64();
  return timespec{(s32)now.tv_sec, now.tv_nsec};
}

bool kernfs_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }
bool kernfs_linked(const kernfs_node *kn) { return !RB_EMPTY_NODE(&kn->rb); }

kernfs_node *rb_to_kn(rb_node *n) { return n ? container_of(n, kernfs_node, rb) : nullptr; }

int kernfs_name_compare(unsigned hash, const char *name, const void *ns, const kernfs_node *kn) {
  if (hash < kn->hash) return -1;
  if (hash > kn->hash) return 1;
  if ((uintptr_t)ns < (uintptr_t)kn->ns) return -1;
  if ((uintptr_t)ns > (uintptr_t)kn->ns) return 1;
  return strcmp(name, kn->name);
}

// The namespace rule of a directory: every child of a namespace-enabled
// directory carries a tag, no child of another one does.
bool kernfs_ns_ok(kernfs_node *parent, const void *ns, const char *name) {
  bool required = parent->flags & KERNFS_NS;
  if (required == (ns != nullptr)) return true;
  WARN(1, "kernfs: ns %s in '%s' for '%s'\n", required ? "required" : "invalid", parent->name, name);
  return false;
}

// Inlined into the node link, whose frame it shares.
__always_inline int kernfs_sibling_insert(kernfs_node *kn, kernfs_node *dir_kn, unsigned type) {
  rb_node **link = &dir_kn->dir.children.top_node;
  rb_node *parent = nullptr;
  unsigned hash = kn->hash;
  for (rb_node *n; (n = *link);) {
    parent = n;
    unsigned pos_hash = rb_to_kn(n)->hash;
    // Siblings nearly always differ in their hash, which then decides alone.
    if (likely(hash != pos_hash)) {
      link = hash < pos_hash ? &n->left : &n->right;
      continue;
    }
    int r = kernfs_name_compare(hash, kn->name, kn->ns, rb_to_kn(n));
    if (!r) return -EEXIST;
    link = r < 0 ? &n->left : &n->right;
  }
  rb_link_node(&kn->rb, parent, link);
  rb_insert_color(&kn->rb, parent, &dir_kn->dir.children);
  if (type == KERNFS_DIR) dir_kn->dir.subdirs++;
  return 0;
}
__always_inline int kernfs_sibling_insert(kernfs_node *kn) {
  return kernfs_sibling_insert(kn, kn->parent, kernfs_type(kn));
}

// Succeeds once per node: the caller that unlinks a node does its clean-up.
bool kernfs_sibling_erase(kernfs_node *kn) {
  if (!kernfs_linked(kn)) return false;
  if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs--;
  rb_erase(&kn->rb, &kn->parent->dir.children);
  RB_CLEAR_NODE(&kn->rb);
  return true;
}

rb_node *rb_first_of(rb_root *root) {
  rb_node *n = root->top_node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

rb_node *rb_next_of(rb_node *n) {
  if (n->right) {
    n = n->right;
    while (n->left) n = n->left;
    return n;
  }
  rb_node *p;
  while ((p = rb_parent(n)) && n == p->right) n = p;
  return p;
}

kernfs_node *kernfs_leftmost_descendant(kernfs_node *pos) {
  for (;;) {
    if (kernfs_type(pos) != KERNFS_DIR) return pos;
    rb_node *first = rb_first_of(&pos->dir.children);
    if (!first) return pos;
    pos = rb_to_kn(first);
  }
}

// Children before their parents; stops after root.
kernfs_node *kernfs_next_post_order(kernfs_node *pos, kernfs_node *root) {
  if (!pos) return kernfs_leftmost_descendant(root);
  if (pos == root) return nullptr;
  rb_node *next = rb_next_of(&pos->rb);
  if (next) return kernfs_leftmost_descendant(rb_to_kn(next));
  return pos->parent;
}

void kernfs_parent_touch(kernfs_node *parent) {
  if (parent && parent->iattr) {
    timespec now = coarse_now();
    parent->iattr->ia_iattr.ia_ctime = now;
    parent->iattr->ia_iattr.ia_mtime = now;
  }
}

void kernfs_drain(kernfs_node *kn, kernfs_tree_root *root) {
  WARN_ON_ONCE(kernfs_active(kn));
  mutex_unlock(&kernfs_tree_mutex);
  wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
  kernfs_node_unmap(kn);
  mutex_lock(&kernfs_tree_mutex);
}

void kernfs_subtree_remove_locked(kernfs_node *kn) {
  if (!kn || (kn->parent && !kernfs_linked(kn))) return;
  kernfs_tree_root *root = kernfs_root_of(kn);
  for (kernfs_node *pos = nullptr; (pos = kernfs_next_post_order(pos, kn));)
    if (atomic_read(&pos->active) >= 0) __atomic_fetch_add(&pos->active, KN_DEACTIVATED_BIAS, __ATOMIC_SEQ_CST);
  kernfs_node *pos;
  do {
    pos = kernfs_leftmost_descendant(kn);
    kernfs_get(pos);
    if (kn->flags & KERNFS_ACTIVATED) kernfs_drain(pos, root);
    else WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    if (!pos->parent || kernfs_sibling_erase(pos)) {
      kernfs_parent_touch(pos->parent);
      kernfs_put(pos);  // the base reference
    }
    kernfs_put(pos);
  } while (pos != kn);
}

namespace {

// Guards every tree's inode-number allocator; freeing may come from
// contexts that already disabled interrupts.
DEFINE_SPINLOCK(kernfs_ino_lock);

// The lowest free inode number from 1 up. A tree hands out a number for
// every node it ever makes, thousands during start-up: the allocator is
// stocked only when its spares ran out, not before every number, so a
// number costs no layer allocated and freed again; and the search starts
// at the tree's floor, below which every number is known to be in use,
// rather than rescanning those from 1 each time.
int kernfs_ino_try(kernfs_tree_root *root, int *ino) {
  spin_lock_irqsave_guard g(&kernfs_ino_lock);
  int ret = ida_get_new_above_hinted(&root->ino_ida, &root->ino_hint, root->ino_floor, ino);
  if (!ret) root->ino_floor = *ino + 1;
  return ret;
}

// Stocks the allocator and tries again, for as long as it asks for more.
noinline int kernfs_ino_alloc_slow(kernfs_tree_root *root, int ret) {
  int ino = 0;
  while (ret == -EAGAIN) {
    if (!ida_pre_get(&root->ino_ida, GFP_KERNEL)) return -ENOMEM;
    ret = kernfs_ino_try(root, &ino);
  }
  return ret ? ret : ino;
}

int kernfs_ino_alloc(kernfs_tree_root *root) {
  int ino;
  int ret = kernfs_ino_try(root, &ino);
  return likely(!ret) ? ino : kernfs_ino_alloc_slow(root, ret);
}

void kernfs_ino_free(kernfs_tree_root *root, unsigned ino) {
  spin_lock_irqsave_guard g(&kernfs_ino_lock);
  ida_remove(&root->ino_ida, (int)ino);
  root->ino_hint.chunk = nullptr;  // the number's chunk may be gone
  if ((int)ino < root->ino_floor) root->ino_floor = (int)ino;
}

}  // namespace

// The image's read-only text, which kstrdup_const does not copy: tested in
// place, once for the copy and the kept hash below.
__always_inline bool kernfs_image_text(const char *name) { return is_kernel_rodata(name); }

// Inlined into kernfs_node_create and the calls that make and link a node in
// one frame.
// `active`: the active count it starts with, the bias but for a node its
// maker activates before anybody can see it.
// `copy`: the name as the node keeps it, kstrdup_const's copy (which it
// frees when it fails).
__always_inline kernfs_node *kernfs_node_alloc(kernfs_tree_root *root, const char *copy, umode_t mode,
                                               unsigned flags, int active = KN_DEACTIVATED_BIAS) {
  // Every field is written below, the unused ones with zero: the record
  // needs no clearing by the allocator first.
  kernfs_node *kn = (kernfs_node *)kmem_cache_alloc(kernfs_node_cache, GFP_KERNEL);
  if (!kn) {
    kfree_const(copy);
    return nullptr;
  }
  int ino = kernfs_ino_alloc(root);
  if (ino < 0) {
    kmem_cache_free(kernfs_node_cache, kn);
    kfree_const(copy);
    return nullptr;
  }
  kn->count = 1;
  kn->active = active;
  kn->parent = nullptr;
  kn->name = copy;
  kn->rb.right = kn->rb.left = nullptr;
  RB_CLEAR_NODE(&kn->rb);
  kn->ns = nullptr;
  kn->hash = 0;
  // The largest member of the kind's union, field by field (so that a
  // caller's own value replaces a zero rather than follows it).
  kn->attr.ops = nullptr;
  kn->attr.open = nullptr;
  kn->attr.size = 0;
  kn->attr.notify_next = nullptr;
  kn->priv = nullptr;
  kn->flags = (unsigned short)flags;
  kn->mode = mode;
  kn->ino = (unsigned)ino;
  kn->iattr = nullptr;
  return kn;
}

// Out of line: a put that is not the last one is then a leaf.
noinline void kernfs_node_release(kernfs_node *kn) {
  for (;;) {
    kernfs_node *parent = kn->parent;
    kernfs_tree_root *root = kernfs_root_of(kn);
    if (atomic_read(&kn->active) != KN_DEACTIVATED_BIAS) {
      static bool once;
      if (!once) {
        once = true;
        printk(KERN_WARNING "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
               parent ? parent->name : "", kn->name, atomic_read(&kn->active));
      }
    }
    if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.target_kn);
    kfree_const(kn->name);
    if (kn->iattr) xattr_list_free(&kn->iattr->xattrs);
    kfree(kn->iattr);
    kernfs_ino_free(root, kn->ino);
    kmem_cache_free(kernfs_node_cache, kn);
    if (!parent) {
      ida_destroy(&root->ino_ida);
      kfree(root);
      return;
    }
    if (__atomic_sub_fetch(&parent->count, 1, __ATOMIC_ACQ_REL) != 0) return;
    kn = parent;
  }
}

void kernfs_node_attrs_fill(kernfs_node *kn, kernfs_node_attrs *a) {
  timespec now = coarse_now();
  a->ia_iattr.ia_mode = kn->mode;
  a->ia_iattr.ia_atime = a->ia_iattr.ia_mtime = a->ia_iattr.ia_ctime = now;
}

DEFINE_MUTEX(kernfs_attrs_mutex);

}  // namespace

kernfs_node_attrs *kernfs_node_attrs_get(kernfs_node *kn) {
  mutex_guard g(&kernfs_attrs_mutex);
  if (kn->iattr) return kn->iattr;
  kernfs_node_attrs *a = (kernfs_node_attrs *)kzalloc(sizeof(*a), GFP_KERNEL);
  if (!a) return nullptr;
  kernfs_node_attrs_fill(kn, a);
  xattr_list_init(&a->xattrs);
  kn->iattr = a;
  return a;
}

namespace {

int kernfs_node_setattr_locked(kernfs_node *kn, const inode_attr_change *ia) {
  kernfs_node_attrs *a = kernfs_node_attrs_get(kn);
  if (!a) return -ENOMEM;
  inode_attr_change *d = &a->ia_iattr;
  if (ia->ia_valid & ATTR_UID) d->ia_uid = ia->ia_uid;
  if (ia->ia_valid & ATTR_GID) d->ia_gid = ia->ia_gid;
  if (ia->ia_valid & ATTR_ATIME) d->ia_atime = ia->ia_atime;
  if (ia->ia_valid & ATTR_MTIME) d->ia_mtime = ia->ia_mtime;
  if (ia->ia_valid & ATTR_CTIME) d->ia_ctime = ia->ia_ctime;
  if (ia->ia_valid & ATTR_MODE) d->ia_mode = kn->mode = ia->ia_mode;
  return 0;
}
}  // namespace

kernfs_tree_root *kernfs_root_of(kernfs_node *kn) {
  if (kn->parent) kn = kn->parent;
  if (kernfs_type(kn) != KERNFS_DIR) kn = kn->parent;
  return kn->dir.root;
}

namespace {

// The name's part of the hash, before the tag is mixed in: each character,
// taken as signed so that bytes from 0x80 up bring their high bits too,
// steps h to (h + c * 16 + (u32)c / 16) * 11. The signed load gives the
// character's word as it is, so the step is two shifts, two additions and
// the one multiplication.
// *end gets the address of the name's terminator.
__always_inline u32 kernfs_name_hash_scan(const char *name, const char **end) {
  u32 h = 0;
  u32 eleven = 11;
  hide_value(eleven);
  const signed char *p = (const signed char *)name;
  for (; *p; p++) {
    u32 c = (u32)(s32)*p;
    h = (h + (c << 4) + (c >> 4)) * eleven;
  }
  *end = (const char *)p;
  return h;
}
__always_inline u32 kernfs_name_hash_text(const char *name) {
  const char *end;
  return kernfs_name_hash_scan(name, &end);
}

__always_inline unsigned kernfs_name_hash_finish(u32 h, const void *ns) {
  h ^= ((u32)(uintptr_t)ns * 0x9e370001u) >> 1;
  h &= 0x7fffffffu;
  if (h < 2) h += 2;
  else if (h == 0x7fffffffu) h = 0x7ffffffeu;
  return h;
}

// Most names are the image's own constant text (an attribute's name, shared
// by every object that has the attribute: each slab cache's, each device's
// "uevent"), which never changes while the image runs: the text's part of
// their hash is kept by the name's address, in a small table read and
// written only under the tree mutex. A name anywhere else (a copy, a
// module's text) could be freed and its address reused for other text, so
// it is hashed every time. Two names share each place in the table, the
// newer first: names that sit a multiple of 256 bytes apart and are used in
// turn (two attributes of one object) keep their hashes both.
struct kernfs_const_name_hash {
  const char *name;
  u32 hash;
};
constexpr unsigned kernfs_const_hash_bits = 7;
kernfs_const_name_hash kernfs_const_hashes[1u << kernfs_const_hash_bits];

__always_inline u32 kernfs_name_hash_text_locked(const char *name, bool image_text) {
  if (!image_text) return kernfs_name_hash_text(name);
  kernfs_const_name_hash *slot =
      &kernfs_const_hashes[(((uintptr_t)name >> 2) & ((1u << (kernfs_const_hash_bits - 1)) - 1)) * 2];
  if (slot[0].name == name) return slot[0].hash;
  if (slot[1].name == name) return slot[1].hash;
  u32 h = kernfs_name_hash_text(name);
  slot[1] = slot[0];
  slot[0].name = name;
  slot[0].hash = h;
  return h;
}

// kstrdup_const's copy of a name that is not the image's text, measured in
// the pass that hashes it: *text_hash is kernfs_name_hash_text(name).
noinline char *kernfs_name_copy_hashed(const char *name, u32 *text_hash) {
  const char *end;
  *text_hash = kernfs_name_hash_scan(name, &end);
  size_t size = (size_t)(end - name) + 1;
  char *copy = (char *)kmalloc(size, GFP_KERNEL);
  if (copy) memcpy_short(copy, name, size);
  return copy;
}

}  // namespace

unsigned int kernfs_hash_of_name(const char *name, const void *ns) {
  return kernfs_name_hash_finish(kernfs_name_hash_text(name), ns);
}

namespace {
// A reference taken on a node with none: the warning, then the reference.
noinline void kernfs_get_unreferenced(kernfs_node *kn) {
  WARN_ON(1);
  __atomic_fetch_add(&kn->count, 1, __ATOMIC_RELAXED);
}
}  // namespace

// Both are leaves: their rare ends are jumps to out-of-line code.
void kernfs_get(kernfs_node *kn) {
  if (!kn) return;
  if (unlikely(!atomic_read(&kn->count))) [[clang::musttail]] return kernfs_get_unreferenced(kn);
  __atomic_fetch_add(&kn->count, 1, __ATOMIC_RELAXED);
}

void kernfs_put(kernfs_node *kn) {
  if (!kn || __atomic_sub_fetch(&kn->count, 1, __ATOMIC_ACQ_REL) != 0) return;
  [[clang::musttail]] return kernfs_node_release(kn);
}

kernfs_node *kernfs_active_get(kernfs_node *kn) {
  if (!kn) return nullptr;
  int v = atomic_read(&kn->active);
  do {
    if (v < 0) return nullptr;
  } while (!__atomic_compare_exchange_n(&kn->active, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return kn;
}

void kernfs_active_put(kernfs_node *kn) {
  if (!kn) return;
  if (__atomic_sub_fetch(&kn->active, 1, __ATOMIC_RELEASE) == KN_DEACTIVATED_BIAS)
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

kernfs_node *kernfs_parent_get(kernfs_node *kn) {
  spin_lock_irqsave_guard g(&kernfs_rename_lock);
  kernfs_node *parent = kn->parent;
  kernfs_get(parent);
  return parent;
}

char *kernfs_path(kernfs_node *kn, char *buf, size_t buflen) {
  if (!buflen) return nullptr;
  spin_lock_irqsave_guard g(&kernfs_rename_lock);
  char *p = buf + buflen - 1;
  *p = '\0';
  if (!kn->parent) {
    if (buflen < 2) {
      buf[0] = '\0';
      return nullptr;
    }
    *--p = '/';
    return p;
  }
  for (; kn && kn->parent; kn = kn->parent) {
    size_t len = strlen(kn->name);
    if ((size_t)(p - buf) < len + 1) {
      buf[0] = '\0';
      return nullptr;
    }
    p -= len;
    memcpy(p, kn->name, len);
    *--p = '/';
  }
  return p;
}

void __init kernfs_cache_init() {
  kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node), 0, SLAB_PANIC, nullptr);
}

// Called with the tree mutex held.
kernfs_node *kernfs_child_find(kernfs_node *parent, const char *name, const void *ns) {
  if (!kernfs_ns_ok(parent, ns, name)) return nullptr;
  unsigned hash = kernfs_name_hash_finish(kernfs_name_hash_text_locked(name, kernfs_image_text(name)), ns);
  rb_node *n = parent->dir.children.top_node;
  while (n) {
    kernfs_node *kn = rb_to_kn(n);
    if (likely(hash != kn->hash)) {
      n = hash < kn->hash ? n->left : n->right;
      continue;
    }
    int r = kernfs_name_compare(hash, name, ns, kn);
    if (r < 0) n = n->left;
    else if (r > 0) n = n->right;
    else return kn;
  }
  return nullptr;
}

kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns) {
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_node *kn = kernfs_child_find(parent, name, ns);
  kernfs_get(kn);
  return kn;
}

kernfs_node *kernfs_node_create(kernfs_node *parent, const char *name, umode_t mode, unsigned flags) {
  const char *copy = kernfs_image_text(name) ? name : kstrdup(name, GFP_KERNEL);
  kernfs_node *kn = copy ? kernfs_node_alloc(kernfs_root_of(parent), copy, mode, flags) : nullptr;
  if (kn) {
    kernfs_get(parent);
    kn->parent = parent;
  }
  return kn;
}

namespace {

// The warnings of a node activated while unlinked or with active
// references, out of line so that activation needs no frame.
noinline void kernfs_activate_warn(kernfs_node *pos) {
  WARN_ON_ONCE(pos->parent && !kernfs_linked(pos));
  WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
}

// Nothing but a holder of the tree mutex changes the active count of a
// node that was never activated (no active reference can be taken while it
// is negative), so with the count at the bias the subtraction is a store.
// `JustLinked`: the node link has just linked the node, so it is linked.
template <bool JustLinked = false> __always_inline void kernfs_node_activate_one(kernfs_node *pos) {
  if (pos->flags & KERNFS_ACTIVATED) return;
  if (likely((JustLinked || !pos->parent || kernfs_linked(pos)) &&
             atomic_read(&pos->active) == KN_DEACTIVATED_BIAS)) {
    // Release: whoever takes an active reference sees the node as made.
    __atomic_store_n(&pos->active, 0, __ATOMIC_RELEASE);
  } else {
    kernfs_activate_warn(pos);
    __atomic_fetch_sub(&pos->active, KN_DEACTIVATED_BIAS, __ATOMIC_RELEASE);
  }
  pos->flags |= KERNFS_ACTIVATED;
}

noinline void kernfs_subtree_activate_walk(kernfs_node *kn) {
  for (kernfs_node *pos = nullptr; (pos = kernfs_next_post_order(pos, kn));) kernfs_node_activate_one(pos);
}

// Inline: the node link activates every node it links.
template <bool JustLinked = false> __always_inline void kernfs_subtree_activate_locked(kernfs_node *kn) {
  // Most nodes are linked before anything below them: the walk (and its
  // frame) is only needed for a directory that already has children.
  if (kernfs_type(kn) != KERNFS_DIR || !kn->dir.children.top_node) {
    kernfs_node_activate_one<JustLinked>(kn);
    return;
  }
  kernfs_subtree_activate_walk(kn);
}

// The tree mutex taken and released inline, for the node link, which every
// node of every tree goes through; the contended steps stay out of line.
struct [[nodiscard]] kernfs_tree_lock_inline {
  kernfs_tree_lock_inline() { mutex_lock_inline(&kernfs_tree_mutex); }
  ~kernfs_tree_lock_inline() { mutex_unlock_inline(&kernfs_tree_mutex); }
  kernfs_tree_lock_inline(const kernfs_tree_lock_inline &) = delete;
  kernfs_tree_lock_inline &operator=(const kernfs_tree_lock_inline &) = delete;
};

// Whether `parent` takes a child named `name` with tag `ns` now: its
// namespace rule, its kind, an empty directory's refusal and its removal.
// Under the tree mutex, which every change of these holds.
__always_inline int kernfs_parent_link_check(kernfs_node *parent, const void *ns, const char *name) {
  if (!kernfs_ns_ok(parent, ns, name)) return -EINVAL;
  if (kernfs_type(parent) != KERNFS_DIR) return -EINVAL;
  if (parent->flags & KERNFS_EMPTY_DIR) return -ENOENT;
  if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent)) return -ENOENT;
  return 0;
}

// The node link's steps under the tree mutex, shared by the link and by the
// calls that make and link a node in one frame. `name` is the node's name or
// the text it was copied from, `image_text` kernfs_image_text(name), and
// `text_hash` the name's hash when it is not the image's text.
// `Fresh`: the node was made by the caller and nobody else has seen it, so
// its flags are `flags` and its active count the bias, and a directory has
// no children yet: activation is two stores.
template <bool Fresh>
__always_inline int kernfs_node_link_locked(kernfs_node *kn, kernfs_node *parent, kernfs_tree_root *root,
                                            unsigned flags, const void *ns, const char *name, bool image_text,
                                            u32 text_hash) {
  if (int err = kernfs_parent_link_check(parent, ns, name)) return err;
  kn->hash = kernfs_name_hash_finish(image_text ? kernfs_name_hash_text_locked(name, true) : text_hash, ns);
  int err = kernfs_sibling_insert(kn, parent, flags & KERNFS_TYPE_MASK);
  if (err) return err;
  kernfs_parent_touch(parent);
  // Activated in the same hold of the tree lock that linked it.
  if (!(root->flags & KERNFS_TREE_CREATE_DEACTIVATED)) {
    if (Fresh) {
      // Release: whoever takes an active reference sees the node as made.
      __atomic_store_n(&kn->active, 0, __ATOMIC_RELEASE);
      kn->flags = (unsigned short)(flags | KERNFS_ACTIVATED);
    } else {
      kernfs_subtree_activate_locked<true>(kn);
    }
  }
  return 0;
}

// A node made, filled by `fill` and linked, with the steps of
// kernfs_node_create and kernfs_node_link in that order, in the caller's one
// frame: the node's record, name and number, the kind's fields, the
// parent's reference, then the link. A node that cannot be linked is put
// back, which undoes all of it.
template <typename Fill>
__always_inline kernfs_node *kernfs_node_new_linked(kernfs_node *parent, const char *name, umode_t mode,
                                                    unsigned flags, Fill fill) {
  kernfs_tree_root *root = kernfs_root_of(parent);
  bool image_text = kernfs_image_text(name);
  u32 text_hash = 0;
  const char *copy = image_text ? name : kernfs_name_copy_hashed(name, &text_hash);
  kernfs_node *kn = copy ? kernfs_node_alloc(root, copy, mode, flags) : nullptr;
  if (!kn) return ERR_PTR(-ENOMEM);
  fill(kn);
  kernfs_get(parent);
  kn->parent = parent;
  int err;
  {
    kernfs_tree_lock_inline g;
    err = kernfs_node_link_locked<true>(kn, parent, root, flags, kn->ns, name, image_text, text_hash);
  }
  if (unlikely(err)) {
    kernfs_put(kn);
    return ERR_PTR(err);
  }
  return kn;
}

}  // namespace

int kernfs_node_link(kernfs_node *kn) {
  kernfs_node *parent = kn->parent;
  kernfs_tree_root *root = kernfs_root_of(kn);
  kernfs_tree_lock_inline g;
  const char *name = kn->name;
  bool image_text = kernfs_image_text(name);
  return kernfs_node_link_locked<false>(kn, parent, root, kn->flags, kn->ns, name, image_text,
                                        image_text ? 0 : kernfs_name_hash_text(name));
}

namespace {
// A file's kind and the flags its operations give.
__always_inline unsigned kernfs_file_flags(const kernfs_file_ops *ops) {
  return KERNFS_FILE | (ops->seq_show ? KERNFS_HAS_SEQ_SHOW : 0) | (ops->mmap ? KERNFS_HAS_MMAP : 0);
}
}  // namespace

kernfs_node *kernfs_file_create(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                const kernfs_file_ops *ops, void *priv, const void *ns) {
  unsigned has = kernfs_file_flags(ops) & ~KERNFS_TYPE_MASK;
  // One register across the calls, not the two tests; the kind stays known.
  hide_value(has);
  unsigned flags = KERNFS_FILE | has;
  return kernfs_node_new_linked(parent, name, (umode_t)((mode & 07777) | S_IFREG), flags, [&](kernfs_node *kn) {
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
  });
}

namespace {
__always_inline bool kernfs_file_head_takes(const kernfs_file_head *e, unsigned mode_mask) {
  return e && !(e->mode & ~mode_mask);
}
}  // namespace

// Each file as kernfs_file_create makes it, in the same order, so with the
// same inode numbers; what the files share is done once: the tree's root,
// the parent's checks (nothing changes them while the tree mutex is held),
// the mutex itself and the parent's references, taken in one addition
// before the mutex is let go (until then nobody can find, remove or put the
// new nodes).
int kernfs_file_run_create(kernfs_node *parent, const kernfs_file_head *const *entries, unsigned mode_mask,
                           unsigned ops_bit, const kernfs_file_ops *const ops[2], loff_t size, int *errp) {
  const kernfs_file_head *e = entries[0];
  *errp = 0;
  if (!kernfs_file_head_takes(e, mode_mask)) return 0;
  kernfs_tree_root *root = kernfs_root_of(parent);
  // Each node is activated as it is made: until it is linked, and the
  // mutex let go, nobody can see it.
  const bool activate = !(root->flags & KERNFS_TREE_CREATE_DEACTIVATED);
  const unsigned done = activate ? KERNFS_ACTIVATED : 0;
  // By the entry's ops_bit: the operations and the flags. Copies the new
  // nodes cannot overlap, so no field is written twice.
  const struct {
    const kernfs_file_ops *ops;
    unsigned flags;
  } kinds[2] = {{ops[0], kernfs_file_flags(ops[0]) | done}, {ops[1], kernfs_file_flags(ops[1]) | done}};
  const int active = activate ? 0 : KN_DEACTIVATED_BIAS;
  const unsigned mode_refused = ~mode_mask;
  const kernfs_file_head *const *next = entries;
  int err;
  kernfs_node *failed = nullptr;
  {
    kernfs_tree_lock_inline g;
    err = kernfs_parent_link_check(parent, nullptr, e->name);
    while (!err) {
      const char *name = e->name;
      unsigned mode = e->mode;
      const auto &kind = kinds[(mode & ops_bit) ? 1 : 0];
      // A run's names are nearly always the image's text.
      bool image_text = kernfs_image_text(name);
      const char *copy = image_text ? name : kstrdup(name, GFP_KERNEL);
      kernfs_node *kn =
          copy ? kernfs_node_alloc(root, copy, (umode_t)((mode & 0777) | S_IFREG), kind.flags, active) : nullptr;
      if (!kn) {
        err = -ENOMEM;
        break;
      }
      kn->attr.ops = kind.ops;
      kn->attr.size = size;
      kn->priv = (void *)e;
      kn->parent = parent;
      kn->hash = kernfs_name_hash_finish(kernfs_name_hash_text_locked(name, image_text), nullptr);
      err = kernfs_sibling_insert(kn, parent, KERNFS_FILE);
      if (err) {
        // Put back as never activated.
        kn->active = KN_DEACTIVATED_BIAS;
        failed = kn;
        break;
      }
      kernfs_parent_touch(parent);
      e = *++next;
      if (!e || (e->mode & mode_refused)) break;
    }
    int made = (int)(next - entries);
    // A reference for every node made, the one put back below included.
    if (int refs = made + (failed ? 1 : 0)) {
      kernfs_get(parent);
      if (refs > 1) __atomic_fetch_add(&parent->count, refs - 1, __ATOMIC_RELAXED);
    }
  }
  if (failed) kernfs_put(failed);
  *errp = err;
  return (int)(next - entries);
}

kernfs_node *kernfs_link_create(kernfs_node *parent, const char *name, kernfs_node *target) {
  return kernfs_node_new_linked(parent, name, S_IFLNK | 0777, KERNFS_LINK, [&](kernfs_node *kn) {
    if (parent->flags & KERNFS_NS) kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);
  });
}

void kernfs_subtree_activate(kernfs_node *kn) {
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_subtree_activate_locked(kn);
}

kernfs_tree_root *kernfs_tree_create(const kernfs_root_ops *scops, unsigned int flags, void *priv) {
  kernfs_tree_root *root = (kernfs_tree_root *)kzalloc(sizeof(*root), GFP_KERNEL);
  if (!root) return ERR_PTR(-ENOMEM);
  ida_init(&root->ino_ida);
  root->ino_floor = 1;
  INIT_LIST_HEAD(&root->supers);
  __init_waitqueue_head(&root->deactivate_waitq, "&root->deactivate_waitq", nullptr);
  kernfs_node *kn = kernfs_node_alloc(root, "", S_IFDIR | 0555, KERNFS_DIR);
  if (!kn) {
    ida_destroy(&root->ino_ida);
    kfree(root);
    return ERR_PTR(-ENOMEM);
  }
  kn->priv = priv;
  kn->dir.root = root;
  root->syscall_ops = scops;
  root->flags = flags;
  root->kn = kn;
  if (!(flags & KERNFS_TREE_CREATE_DEACTIVATED)) kernfs_subtree_activate(kn);
  return root;
}

void kernfs_tree_destroy(kernfs_tree_root *root) { kernfs_node_remove(root->kn); }

namespace {
kernfs_node *kernfs_dir_new(kernfs_node *parent, const char *name, umode_t mode, unsigned flags, void *priv,
                            const void *ns) {
  return kernfs_node_new_linked(parent, name, mode | S_IFDIR, KERNFS_DIR | flags, [&](kernfs_node *kn) {
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
  });
}
}  // namespace

kernfs_node *kernfs_dir_create(kernfs_node *parent, const char *name, umode_t mode, void *priv, const void *ns) {
  return kernfs_dir_new(parent, name, mode, 0, priv, ns);
}

kernfs_node *kernfs_empty_dir_create(kernfs_node *parent, const char *name) {
  return kernfs_dir_new(parent, name, 0555, KERNFS_EMPTY_DIR, nullptr, nullptr);
}

void kernfs_node_remove(kernfs_node *kn) {
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_subtree_remove_locked(kn);
}

int kernfs_remove_child(kernfs_node *parent, const char *name, const void *ns) {
  if (!parent) {
    WARN(1, "kernfs: can not remove '%s', no directory\n", name);
    return -ENOENT;
  }
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_node *kn = kernfs_child_find(parent, name, ns);
  if (!kn) return -ENOENT;
  kernfs_subtree_remove_locked(kn);
  return 0;
}

bool kernfs_node_remove_self(kernfs_node *kn) {
  bool ret;
  mutex_lock(&kernfs_tree_mutex);
  // The caller's own active reference would keep the drain waiting forever.
  kernfs_active_put(kn);
  if (!(kn->flags & KERNFS_SUICIDAL)) {
    kn->flags |= KERNFS_SUICIDAL;
    kernfs_subtree_remove_locked(kn);
    kn->flags |= KERNFS_SUICIDED;
    ret = true;
  } else {
    kernfs_tree_root *root = kernfs_root_of(kn);
    while (!((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)) {
      mutex_unlock(&kernfs_tree_mutex);
      wait_event(root->deactivate_waitq,
                 (kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
      mutex_lock(&kernfs_tree_mutex);
    }
    WARN_ON_ONCE(kernfs_linked(kn));
    ret = false;
  }
  kernfs_active_restore(kn);
  mutex_unlock(&kernfs_tree_mutex);
  return ret;
}

void kernfs_active_restore(kernfs_node *kn) { __atomic_fetch_add(&kn->active, 1, __ATOMIC_RELAXED); }

int kernfs_node_move(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns) {
  if (!kn->parent) return -EINVAL;
  mutex_guard g(&kernfs_tree_mutex);
  if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR)) return -ENOENT;
  if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name)) return 0;
  // A wrong tag would file the node where no lookup finds it.
  if (!kernfs_ns_ok(new_parent, new_ns, new_name)) return -EINVAL;
  if (kernfs_child_find(new_parent, new_name, new_ns)) return -EEXIST;
  const char *old_name = nullptr;
  const char *name = kn->name;
  if (strcmp(kn->name, new_name)) {
    name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name) return -ENOMEM;
    old_name = kn->name;
  }
  kernfs_sibling_erase(kn);
  kernfs_get(new_parent);
  kernfs_node *old_parent;
  {
    spin_lock_irqsave_guard rl(&kernfs_rename_lock);
    old_parent = kn->parent;
    kn->parent = new_parent;
    kn->ns = new_ns;
    kn->name = name;
  }
  kn->hash = kernfs_hash_of_name(kn->name, kn->ns);
  WARN_ON(kernfs_sibling_insert(kn));
  kernfs_put(old_parent);
  kfree_const(old_name);
  return 0;
}

int kernfs_node_setattr(kernfs_node *kn, const inode_attr_change *iattr) {
  mutex_guard g(&kernfs_tree_mutex);
  return kernfs_node_setattr_locked(kn, iattr);
}

// ---------------------------------------------------------------------------
// Inodes.

namespace {
void kernfs_inode_refresh(kernfs_node *kn, inode *ino) {
  ino->i_mode = kn->mode;
  if (kn->iattr) {
    ino->i_uid = kn->iattr->ia_iattr.ia_uid;
    ino->i_gid = kn->iattr->ia_iattr.ia_gid;
    ino->i_atime = kn->iattr->ia_iattr.ia_atime;
    ino->i_mtime = kn->iattr->ia_iattr.ia_mtime;
    ino->i_ctime = kn->iattr->ia_iattr.ia_ctime;
  }
  if (kernfs_type(kn) == KERNFS_DIR) set_nlink(ino, (unsigned)kn->dir.subdirs + 2);
}

}  // namespace

int kernfs_inode_permission(inode *ino, int mask) {
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  kernfs_node *kn = (kernfs_node *)ino->i_private;
  {
    mutex_guard g(&kernfs_tree_mutex);
    kernfs_inode_refresh(kn, ino);
  }
  return generic_permission(ino, mask);
}

namespace {

}  // namespace

int kernfs_inode_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  kernfs_node *kn = (kernfs_node *)ino->i_private;
  {
    mutex_guard g(&kernfs_tree_mutex);
    kernfs_inode_refresh(kn, ino);
  }
  generic_fillattr(ino, stat);
  return 0;
}

namespace {

}  // namespace

int kernfs_inode_setattr(dentry *d, inode_attr_change *ia) {
  inode *ino = d_inode(d);
  kernfs_node *kn = (kernfs_node *)d->d_fsdata;
  if (!kn) return -EINVAL;
  mutex_guard g(&kernfs_tree_mutex);
  int err = inode_change_ok(ino, ia);
  if (err) return err;
  err = kernfs_node_setattr_locked(kn, ia);
  if (err) return err;
  setattr_copy(ino, ia);
  return 0;
}

namespace {

void kernfs_inode_evict(inode *ino) {
  kernfs_node *kn = (kernfs_node *)ino->i_private;
  clear_inode(ino);
  kernfs_put(kn);
}

dentry *kernfs_dir_lookup(inode *dir, dentry *d, unsigned int);
int kernfs_dir_mkdir_op(inode *dir, dentry *d, umode_t mode);
int kernfs_dir_rmdir_op(inode *dir, dentry *d);
int kernfs_dir_rename_op(inode *old_dir, dentry *old, inode *new_dir, dentry *nd);
int kernfs_dir_iterate(file *f, dir_iter_ctx *ctx);
int kernfs_dir_release(inode *, file *f);

loff_t kernfs_dir_llseek(file *f, loff_t offset, int whence) {
  inode *ino = file_inode(f);
  mutex_guard g(&ino->i_mutex);
  return generic_file_llseek(f, offset, whence);
}

kernfs_tree_root *kernfs_sb_root(super_block *sb) { return ((kernfs_sb_info *)sb->s_fs_info)->root; }

int kernfs_sb_remount(super_block *sb, int *flags, char *data) {
  kernfs_tree_root *root = kernfs_sb_root(sb);
  if (root->syscall_ops && root->syscall_ops->remount) return root->syscall_ops->remount(root, flags, data);
  return 0;
}

int kernfs_sb_show_options(seq_file *sf, dentry *d) {
  kernfs_tree_root *root = kernfs_sb_root(d->d_sb);
  if (root->syscall_ops && root->syscall_ops->show_options) return root->syscall_ops->show_options(sf, root);
  return 0;
}

constinit const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_inode_evict,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sb_remount,
    .show_options = kernfs_sb_show_options,
};

constinit const inode_operations kernfs_file_iops = {
    .permission = kernfs_inode_permission,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

constinit const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_dir_lookup,
    .permission = kernfs_inode_permission,
    .mkdir = kernfs_dir_mkdir_op,
    .rmdir = kernfs_dir_rmdir_op,
    .rename = kernfs_dir_rename_op,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

constinit const file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_dir_iterate,
    .release = kernfs_dir_release,
};
}  // namespace

inode *kernfs_inode_get(super_block *sb, kernfs_node *kn) {
  inode *ino = iget_locked(sb, kn->ino);
  if (!ino || !(ino->i_state & ISTATE_NEW)) return ino;
  kernfs_get(kn);
  ino->i_private = kn;
  ino->i_op = &kernfs_file_iops;
  ino->i_mode = kn->mode;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  kernfs_inode_refresh(kn, ino);
  switch (kernfs_type(kn)) {
  case KERNFS_DIR:
    ino->i_op = &kernfs_dir_iops;
    ino->i_fop = &kernfs_dir_fops;
    if (kn->flags & KERNFS_EMPTY_DIR) inode_make_empty_dir(ino);
    break;
  case KERNFS_FILE:
    i_size_write(ino, kn->attr.size);
    ino->i_fop = &kernfs_file_fops;
    break;
  case KERNFS_LINK:
    ino->i_op = &kernfs_link_iops;
    break;
  }
  unlock_new_inode(ino);
  return ino;
}

// ---------------------------------------------------------------------------
// Directory operations.

namespace {
const void *kernfs_dir_ns(kernfs_node *parent, super_block *sb) {
  return (parent->flags & KERNFS_NS) ? kernfs_sb_ns(sb) : nullptr;
}

dentry *kernfs_dir_lookup(inode *dir, dentry *d, unsigned int) {
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_node *parent = kernfs_dentry_node(d->d_parent);
  const void *ns = kernfs_dir_ns(parent, dir->i_sb);
  kernfs_node *kn = kernfs_child_find(parent, (const char *)d->d_name.name, ns);
  if (!kn || !kernfs_active(kn)) return nullptr;
  kernfs_get(kn);
  d->d_fsdata = kn;
  inode *ino = kernfs_inode_get(dir->i_sb, kn);
  if (!ino) return ERR_PTR(-ENOMEM);
  return d_splice_alias(ino, d);
}

int kernfs_dentry_revalidate(dentry *d, unsigned int flags) {
  if (flags & LOOKUP_RCU) return -ECHILD;
  if (!d_inode(d)) return 0;
  kernfs_node *kn = (kernfs_node *)d->d_fsdata;
  mutex_guard g(&kernfs_tree_mutex);
  if (!kernfs_active(kn)) return 0;
  if (kernfs_dentry_node(d->d_parent) != kn->parent) return 0;
  if (strcmp((const char *)d->d_name.name, kn->name)) return 0;
  if (kn->parent && (kn->parent->flags & KERNFS_NS) && kernfs_sb_ns(d->d_sb) != kn->ns) return 0;
  return 1;
}

void kernfs_dentry_release(dentry *d) { kernfs_put((kernfs_node *)d->d_fsdata); }

constinit const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dentry_revalidate,
    .d_release = kernfs_dentry_release,
};

const kernfs_root_ops *kernfs_scops(kernfs_node *kn) { return kernfs_root_of(kn)->syscall_ops; }

int kernfs_dir_mkdir_op(inode *dir, dentry *d, umode_t mode) {
  kernfs_node *parent = (kernfs_node *)dir->i_private;
  const kernfs_root_ops *ops = kernfs_scops(parent);
  if (!ops || !ops->mkdir) return -EPERM;
  if (!kernfs_active_get(parent)) return -ENODEV;
  int ret = ops->mkdir(parent, (const char *)d->d_name.name, mode);
  kernfs_active_put(parent);
  return ret;
}

int kernfs_dir_rmdir_op(inode *, dentry *d) {
  kernfs_node *kn = (kernfs_node *)d->d_fsdata;
  const kernfs_root_ops *ops = kernfs_scops(kn);
  if (!ops || !ops->rmdir) return -EPERM;
  if (!kernfs_active_get(kn)) return -ENODEV;
  int ret = ops->rmdir(kn);
  kernfs_active_put(kn);
  return ret;
}

int kernfs_dir_rename_op(inode *, dentry *old, inode *new_dir, dentry *nd) {
  kernfs_node *kn = (kernfs_node *)old->d_fsdata;
  kernfs_node *new_parent = (kernfs_node *)new_dir->i_private;
  const kernfs_root_ops *ops = kernfs_scops(kn);
  if (!ops || !ops->rename) return -EPERM;
  if (!kernfs_active_get(kn)) return -ENODEV;
  if (!kernfs_active_get(new_parent)) {
    kernfs_active_put(kn);
    return -ENODEV;
  }
  int ret = ops->rename(kn, new_parent, (const char *)nd->d_name.name);
  kernfs_active_put(new_parent);
  kernfs_active_put(kn);
  return ret;
}

int kernfs_dir_release(inode *, file *f) {
  kernfs_put((kernfs_node *)f->private_data);
  return 0;
}

// The cached node is trusted only while it is alive, still ours and at the
// position; otherwise the position's hash leads back into the tree.
kernfs_node *kernfs_readdir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  if (pos) {
    bool valid = kernfs_active(pos) && pos->parent == parent && (loff_t)pos->hash == hash;
    kernfs_put(pos);
    if (!valid) pos = nullptr;
  }
  if (!pos && hash > 1 && hash < 0x7fffffff) {
    rb_node *n = parent->dir.children.top_node;
    while (n) {
      pos = rb_to_kn(n);
      if ((loff_t)pos->hash > hash) n = n->left;
      else if ((loff_t)pos->hash < hash) n = n->right;
      else break;
    }
  }
  while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
    rb_node *next = rb_next_of(&pos->rb);
    pos = next ? rb_to_kn(next) : nullptr;
  }
  return pos;
}

kernfs_node *kernfs_readdir_next(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos) {
  pos = kernfs_readdir_pos(ns, parent, hash, pos);
  if (pos) {
    do {
      rb_node *next = rb_next_of(&pos->rb);
      pos = next ? rb_to_kn(next) : nullptr;
    } while (pos && (!kernfs_active(pos) || pos->ns != ns));
  }
  return pos;
}

int kernfs_dir_iterate(file *f, dir_iter_ctx *ctx) {
  dentry *d = f->f_path.dentry;
  kernfs_node *parent = kernfs_dentry_node(d);
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d_inode(d)->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  mutex_lock(&kernfs_tree_mutex);
  const void *ns = kernfs_dir_ns(parent, d->d_sb);
  kernfs_node *pos = (kernfs_node *)f->private_data;
  for (pos = kernfs_readdir_pos(ns, parent, ctx->pos, pos); pos;
       pos = kernfs_readdir_next(ns, parent, ctx->pos, pos)) {
    const char *name = pos->name;
    unsigned type = (unsigned)(pos->mode >> 12);
    int len = (int)strlen(name);
    unsigned ino = pos->ino;
    ctx->pos = pos->hash;
    f->private_data = pos;
    kernfs_get(pos);
    mutex_unlock(&kernfs_tree_mutex);
    if (!dir_emit(ctx, name, len, ino, type)) return 0;
    mutex_lock(&kernfs_tree_mutex);
  }
  mutex_unlock(&kernfs_tree_mutex);
  f->private_data = nullptr;
  ctx->pos = 0x7fffffff;
  return 0;
}

// ---------------------------------------------------------------------------
// Mounting.

int kernfs_sb_test(super_block *sb, void *data) {
  kernfs_sb_info *sbi = (kernfs_sb_info *)sb->s_fs_info;
  kernfs_sb_info *info = (kernfs_sb_info *)data;
  return sbi->root == info->root && sbi->ns == info->ns;
}

int kernfs_sb_set(super_block *sb, void *data) {
  int err = set_anon_super(sb, nullptr);
  if (!err) sb->s_fs_info = data;
  return err;
}

int kernfs_sb_fill(super_block *sb, kernfs_sb_info *info, unsigned long magic) {
  info->sb = sb;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  sb->s_magic = magic;
  sb->s_op = &kernfs_sops;
  sb->s_time_gran = 1;
  inode *ino;
  {
    mutex_guard g(&kernfs_tree_mutex);
    ino = kernfs_inode_get(sb, info->root->kn);
  }
  if (!ino) return -ENOMEM;
  sb->s_root = d_make_root(ino);
  if (!sb->s_root) return -ENOMEM;
  kernfs_get(info->root->kn);
  sb->s_root->d_fsdata = info->root->kn;
  sb->s_d_op = &kernfs_dops;
  return 0;
}
}  // namespace

const void *kernfs_sb_ns(super_block *sb) { return ((kernfs_sb_info *)sb->s_fs_info)->ns; }

dentry *kernfs_mount_tree(file_system_type *fs_type, int flags, kernfs_tree_root *root, unsigned long magic,
                          bool *new_sb_created, const void *ns) {
  kernfs_sb_info *info = (kernfs_sb_info *)kzalloc(sizeof(*info), GFP_KERNEL);
  if (!info) return ERR_PTR(-ENOMEM);
  info->root = root;
  info->ns = ns;
  INIT_LIST_HEAD(&info->node);
  super_block *sb = sget(fs_type, kernfs_sb_test, kernfs_sb_set, flags, info);
  if (IS_ERR(sb) || sb->s_fs_info != info) kfree(info);
  if (IS_ERR(sb)) return (dentry *)sb;
  if (new_sb_created) *new_sb_created = !sb->s_root;
  if (!sb->s_root) {
    kernfs_sb_info *sbi = (kernfs_sb_info *)sb->s_fs_info;
    int err = kernfs_sb_fill(sb, sbi, magic);
    if (err) {
      deactivate_locked_super(sb);
      return ERR_PTR(err);
    }
    sb->s_flags |= SBF_ACTIVE;
    mutex_guard g(&kernfs_tree_mutex);
    list_add(&sbi->node, &sbi->root->supers);
  }
  return dget(sb->s_root);
}

void kernfs_sb_kill(super_block *sb) {
  kernfs_sb_info *info = (kernfs_sb_info *)sb->s_fs_info;
  kernfs_node *root_kn = info->root->kn;
  {
    mutex_guard g(&kernfs_tree_mutex);
    if (!list_empty(&info->node)) list_del(&info->node);
  }
  bool filled = sb->s_root != nullptr;
  kill_anon_super(sb);
  kfree(info);
  // The root dentry's reference was taken only once the super block was filled.
  if (filled) kernfs_put(root_kn);
}
