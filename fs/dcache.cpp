// The dentry cache: the hash of (parent, name), reference counting with
// the keep-or-kill decision at the last put, the per-super-block LRU and
// its pruning, splicing lookup results in, moves, and the path builders.
//
// Lock-free walkers take no references: every change of a dentry's name,
// parent, inode or hash state advances its sequence count, moves between
// chains also advance rename_lock, and dentries that walkers may have seen
// (DCACHE_RCUACCESS) and long names are freed after a grace period.
#include <veska/bdev.h>
#include <veska/buffer_head.h>
#include <veska/filelock.h>
#include <veska/cdev.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/fsnotify.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <mips/uaccess.h>

// Caches names that were looked up, so that a path component can be found again from its parent. A
// dentry comes from dentry_alloc_fill with one reference, gets its inode in dentry_attach_inode,
// becomes findable in d_rehash and ends in dentry_destroy, whether the last put, a pruner or an
// unmount led there. A child made by d_alloc holds a reference on its parent, so trees are taken
// down from the leaves, and a freed child may let its ancestors go too. Pruners gather dentries on
// a private dispose list and hand it to dentry_dispose_list. The bucket table and the slab cache
// must be set up before the first dentry is hashed or allocated.
DEFINE_SEQLOCK(rename_lock);
dentry_stat_t dentry_state = {0, 0, 45, 0, {0, 0}};
kmem_cache *names_cachep;

namespace {

unsigned int dhash_entries;
unsigned int d_hash_shift;
unsigned int d_hash_mask;
hlist_head *dentry_hashtable;
kmem_cache *dentry_cache;

// Plain counters changed with interrupts masked.
long nr_dentry;
// Counts dentries on an LRU and also those on a dispose list. Moving one from the LRU to a dispose
// list during a scan leaves the count alone; dentry_shrink_list_del lowers it later.
long nr_dentry_unused;

// The totals are stored as unsigned long, where a negative value would show up as a huge number.
long clamp0(long v) { return v < 0 ? 0 : v; }

// The table and the shift that picks a bucket from the top bits of the
// mixed hash, side by side so that a lookup reaches both from one address.
struct {
  hlist_head *table;
  unsigned int index_shift;  // 32 - d_hash_shift
} dentry_buckets;

inline hlist_head *dentry_hash_bucket(const dentry *parent, unsigned int hash) {
  // The multiplication carries differences in the low bits up to the top, where the index is
  // taken. With 1024 buckets the shift is 22: a sum of 1 gives 0x9e370001 and bucket 632, a sum of
  // 2 wraps to 0x3c6e0002 and bucket 241. The parent takes part so that one name used in many
  // directories spreads over the chains.
  u32 h = (hash + (u32)((uintptr_t)parent / 32)) * 0x9e370001u;
  return dentry_buckets.table + (h >> dentry_buckets.index_shift);
}

// Valid only while dname_external holds: it steps back from the name bytes to the block that
// carries their count, and an inline name has no such block.
dentry_long_name *external_name(dentry *d) { return container_of((unsigned char *)d->d_name.name, dentry_long_name, name[0]); }
bool dname_external(const dentry *d) { return d->d_name.name != d->d_iname; }

// Walkers on this one processor read in program order (see
// d_read_seqbegin): the compiler must not move the change across the count.
void dentry_seq_bump(dentry *d) {
  barrier();
  // Callers bracket a change with two bumps: the first makes the count odd while the change is
  // under way, the second makes it even again, for example 6, 7, 8.
  __atomic_store_n(&d->d_seq, d->d_seq + 1, __ATOMIC_RELAXED);
  barrier();
}

void dentry_free_rcu(deferred_callback *head) {
  dentry *d = container_of(head, dentry, d_rcu);
  kmem_cache_free(dentry_cache, d);
}

void dentry_free_ext_rcu(deferred_callback *head) {
  dentry *d = container_of(head, dentry, d_rcu);
  kfree(external_name(d));
  kmem_cache_free(dentry_cache, d);
}

void long_name_free_rcu(deferred_callback *head) { kfree(container_of(head, dentry_long_name, rcu)); }

// A long name can be shared after dentry_copy_name, so its last holder frees it together with the
// dentry after a grace period. If the name is inline or still held elsewhere, the dentry goes
// alone, and at once when DCACHE_RCUACCESS is not set.
void dentry_release_memory(dentry *d) {
  WARN_ON(!hlist_unhashed(&d->d_alias));
  if (dname_external(d)) {
    dentry_long_name *n = external_name(d);
    if (__atomic_sub_fetch(&n->count, 1, __ATOMIC_ACQ_REL) == 0) {
      call_rcu_sched(&d->d_rcu, dentry_free_ext_rcu);
      return;
    }
  }
  if (d->d_flags & DCACHE_RCUACCESS) call_rcu_sched(&d->d_rcu, dentry_free_rcu);
  else kmem_cache_free(dentry_cache, d);
}

// The two opflags remember a settled answer, so later calls need not read i_op: IOP_LOOKUP that
// the directory has a lookup method, IOP_NOFOLLOW that the inode has no follow_link. A null inode
// gives the miss type of a negative dentry.
unsigned dentry_type_for_inode(inode *ino) {
  if (!ino) return DCACHE_MISS_TYPE;
  unsigned add = (ino->i_flags & 0x800u) ? DCACHE_NEED_AUTOMOUNT : 0;
  if (S_ISDIR(ino->i_mode)) {
    if (!(ino->i_opflags & IOP_LOOKUP)) {
      if (!ino->i_op->lookup) return DCACHE_AUTODIR_TYPE | add;
      ino->i_opflags |= IOP_LOOKUP;
    }
    return DCACHE_DIRECTORY_TYPE | add;
  }
  if (!(ino->i_opflags & IOP_NOFOLLOW)) {
    if (ino->i_op->follow_link) return DCACHE_SYMLINK_TYPE | add;
    ino->i_opflags |= IOP_NOFOLLOW;
  }
  return (S_ISREG(ino->i_mode) ? DCACHE_REGULAR_TYPE : DCACHE_SPECIAL_TYPE) | add;
}

// A child of a directory that wants its children's events carries the
// parent-watched flag, so events on it look at the parent.
void dentry_update_parent_watched(dentry *d) {
  inode *pi = d->d_parent ? d->d_parent->d_inode : nullptr;
  if (pi && (pi->i_fsnotify_mask & 0x08000000u) && (pi->i_fsnotify_mask & 0x000303ffu))
    d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
  else
    d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

// Takes over the caller's inode reference; a null inode makes the dentry negative. The pointer and
// the type bits change inside one pair of bumps, so a walker that sees the new inode with the old
// type can tell from the count.
void dentry_attach_inode(dentry *d, inode *ino) {
  unsigned type = dentry_type_for_inode(ino);
  if (ino) hlist_add_head(&d->d_alias, &ino->i_dentry);
  dentry_seq_bump(d);
  d->d_inode = ino;
  d->d_flags = (d->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU | DCACHE_NEED_AUTOMOUNT)) | type;
  dentry_seq_bump(d);
  dentry_update_parent_watched(d);
}

void dentry_hash_insert(dentry *d, hlist_head *b) {
  // Adding a dentry that is already on a chain would corrupt that chain.
  BUG_ON(!d_unhashed(d));
  hlist_add_head_rcu(&d->d_hash, b);
}

// DCACHE_LRU_LIST alone means the super block's LRU; together with DCACHE_SHRINK_LIST it means a
// dispose list. Both link through d_lru, so a dentry can be on one of them at a time.
void dentry_lru_add(dentry *d) {
  WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
  d->d_flags |= DCACHE_LRU_LIST;
  {
    // The increment is a load followed by a store, so an interrupt that changed the counter in
    // between would have its change lost.
    irq_save_guard g;
    nr_dentry_unused++;
  }
  WARN_ON_ONCE(!list_lru_add(&d->d_sb->s_dentry_lru, &d->d_lru));
}

void dentry_lru_del(dentry *d) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
  d->d_flags &= ~DCACHE_LRU_LIST;
  {
    irq_save_guard g;
    nr_dentry_unused--;
  }
  WARN_ON_ONCE(!list_lru_del(&d->d_sb->s_dentry_lru, &d->d_lru));
}

// A dispose list is a plain list and not part of the list_lru, so the entry is unlinked directly
// instead of through list_lru_del.
void dentry_shrink_list_del(dentry *d) {
  WARN_ON_ONCE((d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
  list_del_init(&d->d_lru);
  d->d_flags &= ~(DCACHE_LRU_LIST | DCACHE_SHRINK_LIST);
  irq_save_guard g;
  nr_dentry_unused--;
}

// Expects a dentry that is on neither list, which is why select_collect takes it off the LRU
// first.
void dentry_shrink_list_add(dentry *d, list_head *list) {
  WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
  list_add(&d->d_lru, list);
  d->d_flags |= DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;
  irq_save_guard g;
  nr_dentry_unused++;
}

// Turns a positive dentry negative, dropping its inode reference.
void dentry_unlink_inode(dentry *d) {
  // Kept here because d_inode is cleared first: the inode is given back after walkers can no
  // longer pick it up from this dentry.
  inode *ino = d->d_inode;
  dentry_seq_bump(d);
  d->d_flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
  d->d_inode = nullptr;
  hlist_del_init(&d->d_alias);
  dentry_seq_bump(d);
  if (!ino->i_nlink) fsnotify_inoderemove(ino);
  if (d->d_op && d->d_op->d_iput) d->d_op->d_iput(d, ino);
  else iput(ino);
}

// Unlinks the dentry from LRU, hash chain, parent and inode, then frees it or leaves the memory to
// a dispose list. It does not give back the reference on the parent, so callers read d_parent
// beforehand and settle that count themselves.
void dentry_destroy(dentry *d) {
  // Done first, as the dentry can still be met on its hash chain until __d_drop below, and the
  // lookups that take a reference skip a dead one.
  d->d_lockref.count = LOCKREF_DEAD;  // lockref_mark_dead, in place
  if (d->d_flags & DCACHE_OP_PRUNE) d->d_op->d_prune(d);
  if ((d->d_flags & DCACHE_LRU_LIST) && !(d->d_flags & DCACHE_SHRINK_LIST)) dentry_lru_del(d);
  __d_drop(d);
  if (!IS_ROOT(d)) list_del_init(&d->d_child);
  d->d_flags |= DCACHE_DENTRY_KILLED;
  if (d->d_inode) dentry_unlink_inode(d);
  {
    irq_save_guard g;
    nr_dentry--;
  }
  if (d->d_op && d->d_op->d_release) d->d_op->d_release(d);
  // The dispose list still links this memory. DCACHE_MAY_FREE tells dentry_dispose_list that the
  // teardown is complete and that the memory is left for it to release.
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    d->d_flags |= DCACHE_MAY_FREE;
    return;
  }
  dentry_release_memory(d);
}

// Decides at the last put whether caching is worthwhile. An unhashed dentry could not be found
// again, a disconnected one is not kept, and otherwise the file system has its say through
// d_delete.
bool dentry_should_kill(dentry *d) {
  if (d_unhashed(d)) return true;
  if (d->d_flags & DCACHE_DISCONNECTED) return true;
  if ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d)) return true;
  return false;
}

void dentry_dispose_list(list_head *list) {
  while (!list_empty(list)) {
    // New entries are added at the head, so taking the tail handles them in the order in which
    // they were collected.
    dentry *d = list_last_entry(list, dentry, d_lru);
    // Read now, because dentry_destroy may free d.
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    if (parent && __lockref_is_dead(&parent->d_lockref)) parent = nullptr;
    dentry_shrink_list_del(d);
    // Taken into use after it was collected: it is let go here, and its last put decides again
    // between the LRU and destruction.
    if (d->d_lockref.count > 0) continue;
    // Another path destroyed it while it was queued, so at most its memory is left to release.
    if (d->d_flags & DCACHE_DENTRY_KILLED) {
      if (d->d_flags & DCACHE_MAY_FREE) dentry_release_memory(d);
      continue;
    }
    dentry_destroy(d);
    // The child's reference on each ancestor: destroy those left unused.
    while (parent) {
      // Example: a destroyed leaf sat under b with count 1, and b under c with count 3. The one
      // reference on b was the leaf's, so b is destroyed as well; c drops to 2 and the climb ends.
      // dentry_should_kill is not asked here, so an ancestor that dput_last would have kept on the
      // LRU goes too.
      if (parent->d_lockref.count != 1) {
        parent->d_lockref.count--;
        break;
      }
      dentry *up = IS_ROOT(parent) ? nullptr : parent->d_parent;
      dentry_destroy(parent);
      parent = up;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up.

int __init dhash_entries_setup(char *str) {
  if (!str) return 0;
  // Base 0 accepts decimal, hexadecimal after 0x and octal after a leading 0.
  dhash_entries = (unsigned)simple_strtoul(str, nullptr, 0);
  return 1;
}

void __init vfs_hash_tables_init_early() {
  dentry_hashtable = (hlist_head *)large_hash_table_alloc("Dentry cache", sizeof(hlist_head), dhash_entries, 13,
                                                          HASH_EARLY, &d_hash_shift, &d_hash_mask, 0, 0);
  // An empty bucket is a null first pointer: the table is cleared a word
  // at a time rather than bucket by bucket.
  static_assert(sizeof(hlist_head) == sizeof(void *));
  memset(dentry_hashtable, 0, sizeof(hlist_head) << d_hash_shift);
  dentry_buckets.table = dentry_hashtable;
  // Must agree with the size of the table, as dentry_hash_bucket applies no mask: a shift of 10
  // gives 32 - 10 = 22 and indexes from 0 to 1023.
  dentry_buckets.index_shift = 32 - d_hash_shift;
  inode_hash_early_init();
}

long dentry_count() { return clamp0(nr_dentry); }
long dentry_unused_count() { return clamp0(nr_dentry_unused); }
void dentry_state_refresh() {
  dentry_state.nr_dentry = (unsigned long)dentry_count();
  dentry_state.nr_unused = (unsigned long)dentry_unused_count();
}

// Refreshes first, because dentry_state is not updated as dentries come and go.
int dentry_state_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  dentry_state_refresh();
  return proc_doulongvec_minmax(t, write, ubuf, lenp, ppos);
}

void __init vfs_caches_init_all() {
  // SLAB_PANIC stops the boot if a cache cannot be made, so the results here are used without a
  // test.
  names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  dentry_cache = kmem_cache_create("dentry", sizeof(dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
  inode_cache_init();
  files_cache_init();
  files_max_init();
  filelock_setup();
  mnt_init();
  buffer_heads_init();
  blockdev_cache_init();
  chrdev_map_init();
}

// ---------------------------------------------------------------------------
// Allocation and attachment.

namespace {

// A new dentry under `parent` with `flags`, or its own root (parent null)
// without any: each field written once, in one frame for both callers.
__always_inline dentry *dentry_alloc_fill(super_block *sb, const hashed_name *name, dentry *parent, unsigned flags) {
  dentry *d = (dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
  if (!d) return nullptr;
  // A long name leaves the rest of the inline buffer unwritten, so this byte makes sure that a NUL
  // ends it.
  d->d_iname[DNAME_INLINE_LEN - 1] = 0;
  unsigned char *dname;
  // A name of DNAME_INLINE_LEN - 1 bytes still fits inline, with its NUL in the last byte.
  if (name->len > DNAME_INLINE_LEN - 1) {
    dentry_long_name *p = (dentry_long_name *)__kmalloc(name->len + 9, GFP_KERNEL);
    if (!p) {
      kmem_cache_free(dentry_cache, d);
      return nullptr;
    }
    p->count = 1;
    dname = p->name;
  } else {
    dname = d->d_iname;
  }
  d->d_name.len = name->len;
  d->d_name.hash = name->hash;
  // Most names are a few bytes: copied in place, without a call.
  unsigned n = name->len;
  copy_short_bytes(dname, name->name, n);
  dname[n] = 0;
  // The bytes are in place before walkers can see the pointer.
  __atomic_store_n(&d->d_name.name, (const unsigned char *)dname, __ATOMIC_RELEASE);

  // The first reference belongs to the caller.
  d->d_lockref.count = 1;
  d->d_flags = flags;
  d->d_seq = 0;
  d->d_inode = nullptr;
  // A dentry that is its own parent is a root; IS_ROOT and the upward walks depend on this.
  d->d_parent = parent ? parent : d;
  d->d_sb = sb;
  d->d_op = nullptr;
  d->d_fsdata = nullptr;
  d->d_time = 0;
  INIT_HLIST_NODE(&d->d_hash);
  INIT_LIST_HEAD(&d->d_lru);
  INIT_LIST_HEAD(&d->d_subdirs);
  INIT_HLIST_NODE(&d->d_alias);
  INIT_LIST_HEAD(&d->d_child);
  // A fresh dentry has no operations or their flags yet, so there is nothing to
  // set when the super block gives none.
  if (sb->s_d_op) d_set_d_op(d, sb->s_d_op);
  irq_save_guard g;
  nr_dentry++;
  return d;
}

}  // namespace

dentry *dentry_alloc_raw(super_block *sb, const hashed_name *name) { return dentry_alloc_fill(sb, name, nullptr, 0); }

dentry *d_alloc(dentry *parent, const hashed_name *name) {
  // The access flag is not one of the operations' flags d_set_d_op checks.
  dentry *d = dentry_alloc_fill(parent->d_sb, name, parent, DCACHE_RCUACCESS);
  if (!d) return nullptr;
  // This reference belongs to the child and keeps the parent alive as long as the child exists.
  // Whoever destroys the child has to give it back, as the loops in dput_last and
  // dentry_dispose_list do.
  lockref_get(&parent->d_lockref);
  list_add(&d->d_child, &parent->d_subdirs);
  return d;
}

dentry *d_alloc_name(dentry *parent, const char *name) {
  hashed_name q;
  q.name = (const unsigned char *)name;
  q.len = (u32)strlen(name);
  q.hash = full_name_hash(name, q.len);
  return d_alloc(parent, &q);
}

dentry *d_alloc_pseudo(super_block *sb, const hashed_name *name) { return dentry_alloc_raw(sb, name); }

// Uses up the inode reference in both outcomes: the new root takes it over, or it is dropped when
// the allocation fails. A null inode gives null, so the caller can pass on a failed inode
// allocation untested.
dentry *d_make_root(inode *root_inode) {
  if (!root_inode) return nullptr;
  static const hashed_name slash = {1, 0, (const unsigned char *)"/"};
  dentry *res = dentry_alloc_raw(root_inode->i_sb, &slash);
  if (res) d_instantiate(res, root_inode);
  else iput(root_inode);
  return res;
}

// Out of line, so that setting the operations needs no frame.
noinline void d_set_d_op_warn(const dentry *d) {
  WARN_ON_ONCE(d->d_op);
  WARN_ON_ONCE(d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                             DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_SELECT_INODE |
                             DCACHE_OP_REAL));
}

void d_set_d_op(dentry *d, const dentry_operations *op) { d_set_d_op_inline(d, op); }

void d_set_fallthru(dentry *d) { d->d_flags |= DCACHE_FALLTHRU; }

void d_instantiate(dentry *d, inode *ino) {
  BUG_ON(!hlist_unhashed(&d->d_alias));
  dentry_attach_inode(d, ino);
}

// Refuses a second dentry for a directory. On -EBUSY the inode reference has been dropped and d is
// unchanged; on success d owns the reference.
int d_instantiate_no_diralias(dentry *d, inode *ino) {
  BUG_ON(!hlist_unhashed(&d->d_alias));
  if (S_ISDIR(ino->i_mode) && !hlist_empty(&ino->i_dentry)) {
    iput(ino);
    return -EBUSY;
  }
  dentry_attach_inode(d, ino);
  return 0;
}

// Null means that entry was used and now owns the inode reference. Otherwise an alias with the
// same parent and name already existed: it is returned with a reference of its own, the inode
// reference is dropped and entry stays as it was.
dentry *d_instantiate_unique(dentry *entry, inode *ino) {
  BUG_ON(!hlist_unhashed(&entry->d_alias));
  if (ino) {
    for (hlist_node *n = ino->i_dentry.first; n; n = n->next) {
      dentry *alias = container_of(n, dentry, d_alias);
      if (alias->d_parent != entry->d_parent || alias->d_name.hash != entry->d_name.hash ||
          alias->d_name.len != entry->d_name.len ||
          memcmp(alias->d_name.name, entry->d_name.name, entry->d_name.len))
        continue;
      dget_dlock(alias);
      iput(ino);
      return alias;
    }
  }
  dentry_attach_inode(entry, ino);
  return nullptr;
}

void d_tmpfile(dentry *d, inode *ino) {
  // The name is rewritten in place without bumps or rehashing, so the dentry must have an inline
  // name, no inode and no place in the hash. Inode 1234 gives the name #1234 with length 5.
  BUG_ON(dname_external(d) || !hlist_unhashed(&d->d_alias) || !d_unlinked(d));
  drop_nlink(ino);
  __mark_inode_dirty(ino, (int)ISTATE_DIRTY);
  d->d_name.len = (u32)snprintf((char *)d->d_iname, DNAME_INLINE_LEN, "#%llu", (unsigned long long)ino->i_ino);
  dentry_attach_inode(d, ino);
}

namespace {

// Returns a referenced dentry for an inode whose parent and name are not known. With a valid inode
// the caller's reference is used up on each path: it moves into the new dentry or is dropped.
dentry *d_obtain_common(inode *ino, bool disconnected) {
  if (!ino) return (dentry *)ERR_PTR(-ESTALE);
  if (IS_ERR(ino)) return (dentry *)ino;
  dentry *res = d_find_any_alias(ino);
  if (res) {
    iput(ino);
    return res;
  }
  static const hashed_name anonstring = {1, 0, (const unsigned char *)"/"};
  dentry *tmp = dentry_alloc_raw(ino->i_sb, &anonstring);
  if (!tmp) {
    iput(ino);
    return (dentry *)ERR_PTR(-ENOMEM);
  }
  // The allocation may have slept, and another task may have given the inode a dentry meanwhile,
  // so the aliases are looked at again.
  res = d_find_any_alias(ino);
  if (res) {
    dput(tmp);
    iput(ino);
    return res;
  }
  unsigned add = disconnected ? DCACHE_DISCONNECTED : 0;
  // The fields are set without sequence bumps because nothing can reach tmp yet.
  tmp->d_flags |= dentry_type_for_inode(ino) | add;
  tmp->d_inode = ino;
  hlist_add_head(&tmp->d_alias, &ino->i_dentry);
  // On the anonymous list it counts as hashed.
  hlist_add_head(&tmp->d_hash, &ino->i_sb->s_anon);
  return tmp;
}

}  // namespace

dentry *d_obtain_alias(inode *ino) { return d_obtain_common(ino, true); }
dentry *d_obtain_root(inode *ino) { return d_obtain_common(ino, false); }

// The bucket depends on the parent as well as on the name hash, so both must be final before this
// call.
void d_rehash(dentry *d) { dentry_hash_insert(d, dentry_hash_bucket(d->d_parent, d->d_name.hash)); }

namespace {

// Gives d the name of target, which keeps its own. Long names are shared by raising their count,
// inline ones are copied. An old long name that loses its last holder waits for a grace period, as
// a walker may still be reading its bytes.
void dentry_copy_name(dentry *d, dentry *target) {
  dentry_long_name *old_name = dname_external(d) ? external_name(d) : nullptr;
  if (dname_external(target)) {
    __atomic_fetch_add(&external_name(target)->count, 1, __ATOMIC_RELAXED);
    d->d_name = target->d_name;
  } else {
    memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    d->d_name.name = d->d_iname;
    d->d_name.len = target->d_name.len;
    d->d_name.hash = target->d_name.hash;
  }
  if (old_name && __atomic_sub_fetch(&old_name->count, 1, __ATOMIC_ACQ_REL) == 0)
    call_rcu_sched(&old_name->rcu, long_name_free_rcu);
}

// A long name changes hands by pointer and its count stays right, since the number of holders is
// the same. An inline name lives inside its dentry and has to be copied.
void dentry_swap_names(dentry *d, dentry *target) {
  if (dname_external(target)) {
    if (dname_external(d)) {
      const unsigned char *t = target->d_name.name;
      target->d_name.name = d->d_name.name;
      d->d_name.name = t;
    } else {
      // The inline buffer of target is idle while its name is external, so it is filled first. The
      // external pointer must reach d before the last line overwrites it.
      memcpy(target->d_iname, d->d_name.name, d->d_name.len + 1);
      d->d_name.name = target->d_name.name;
      target->d_name.name = target->d_iname;
    }
  } else if (dname_external(d)) {
    memcpy(d->d_iname, target->d_name.name, target->d_name.len + 1);
    target->d_name.name = d->d_name.name;
    d->d_name.name = d->d_iname;
  } else {
    unsigned char tmp[DNAME_INLINE_LEN];
    memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
    memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
    memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
  }
  u32 l = d->d_name.len, h = d->d_name.hash;
  d->d_name.len = target->d_name.len;
  d->d_name.hash = target->d_name.hash;
  target->d_name.len = l;
  target->d_name.hash = h;
}

// Puts d in the place of target: its parent, name and bucket. With exchange, target gets the old
// place of d; without it, target ends up unhashed. The caller holds rename_lock for writing.
void dentry_move_locked(dentry *d, dentry *target, bool exchange) {
  if (!d->d_inode) printk(KERN_WARNING "VFS: moving negative dcache entry\n");
  // Moving a dentry below its own descendant would close a loop of parents, and a walk towards the
  // root would not end.
  BUG_ON(dentry_ancestor_child(d, target) || dentry_ancestor_child(target, d));
  dentry_seq_bump(d);
  dentry_seq_bump(target);
  // Worked out before the name and parent of d change, because an exchange puts target into this
  // bucket.
  hlist_head *old_bucket = dentry_hash_bucket(d->d_parent, d->d_name.hash);
  __d_drop(d);
  dentry_hash_insert(d, dentry_hash_bucket(target->d_parent, target->d_name.hash));
  __d_drop(target);
  if (exchange) dentry_hash_insert(target, old_bucket);
  if (exchange) dentry_swap_names(d, target);
  else dentry_copy_name(d, target);

  if (IS_ROOT(d)) {
    // A root is allocated without this flag. Walkers can reach d from now on, so its memory must
    // wait for a grace period when it is freed.
    d->d_flags |= DCACHE_RCUACCESS;
    // As a root, d held no reference on a parent. It takes over the one that target held, and
    // target becomes a root without any.
    d->d_parent = target->d_parent;
    target->d_parent = target;
    list_del_init(&target->d_child);
    list_move(&d->d_child, &d->d_parent->d_subdirs);
  } else {
    dentry *p = d->d_parent;
    // The parents are swapped in a plain move too, so each reference on a parent moves with the
    // pointer and no count has to change.
    d->d_parent = target->d_parent;
    target->d_parent = p;
    list_move(&target->d_child, &target->d_parent->d_subdirs);
    list_move(&d->d_child, &d->d_parent->d_subdirs);
    dentry_update_parent_watched(d);
    if (exchange) dentry_update_parent_watched(target);
  }
  dentry_seq_bump(target);
  dentry_seq_bump(d);
}

}  // namespace

void d_move(dentry *d, dentry *target) {
  write_seqlock(&rename_lock);
  dentry_move_locked(d, target, false);
  write_sequnlock(&rename_lock);
}

void dentry_exchange(dentry *d1, dentry *d2) {
  write_seqlock(&rename_lock);
  WARN_ON(!d1->d_inode || !d2->d_inode);
  WARN_ON(IS_ROOT(d1) || IS_ROOT(d2));
  dentry_move_locked(d1, d2, true);
  write_sequnlock(&rename_lock);
}

void dentry_update_name_case(dentry *d, const hashed_name *name) {
  BUG_ON(!mutex_is_locked(&d->d_parent->d_inode->i_mutex));
  // The bytes are overwritten in place, so the length has to match. Hash and bucket stay as they
  // are, which requires that the new spelling hashes to the same value.
  BUG_ON(d->d_name.len != name->len);
  dentry_seq_bump(d);
  memcpy((unsigned char *)d->d_name.name, name->name, name->len);
  dentry_seq_bump(d);
}

// Attaches a looked-up inode to d. Null means that d itself was used; otherwise the result is the
// dentry the directory already had, moved into the place of d and referenced, or an error pointer.
// The inode reference is used up unless ino is itself an error.
dentry *d_splice_alias(inode *ino, dentry *d) {
  if (IS_ERR(ino)) return (dentry *)ino;
  BUG_ON(!d_unhashed(d));
  if (!ino || !S_ISDIR(ino->i_mode)) {
    dentry_attach_inode(d, ino);
    d_rehash(d);
    return nullptr;
  }
  dentry *alias = d_find_any_alias(ino);
  if (!alias) {
    dentry_attach_inode(d, ino);
    d_rehash(d);
    return nullptr;
  }
  dentry *result = alias;
  write_seqlock(&rename_lock);
  // If the directory already sits above d, moving it here would put it beneath itself.
  if (dentry_ancestor_child(alias, d)) {
    static ratelimit_window rs = RATELIMIT_WINDOW_INIT(5 * HZ, 10);
    if (__ratelimit(&rs))
      printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n", d_name_str(d),
             ino->i_sb->s_type->name, ino->i_sb->s_id);
    dput(alias);
    result = (dentry *)ERR_PTR(-ELOOP);
  } else if (!IS_ROOT(alias)) {
    if (alias->d_parent == d->d_parent) {
      dentry_move_locked(alias, d, false);
    } else {
      mutex *m1 = &ino->i_sb->s_vfs_rename_mutex;
      mutex *m2 = &alias->d_parent->d_inode->i_mutex;
      // Taking a mutex may sleep, which is not allowed while rename_lock is held. Both are
      // therefore only tried, and a busy one ends the lookup with -ESTALE.
      if (!mutex_trylock(m1)) {
        dput(alias);
        result = (dentry *)ERR_PTR(-ESTALE);
      } else if (!mutex_trylock(m2)) {
        mutex_unlock(m1);
        dput(alias);
        result = (dentry *)ERR_PTR(-ESTALE);
      } else {
        dentry_move_locked(alias, d, false);
        mutex_unlock(m2);
        mutex_unlock(m1);
      }
    }
  } else {
    dentry_move_locked(alias, d, false);
  }
  write_sequnlock(&rename_lock);
  iput(ino);
  return result;
}

// Enters ino under name, which may be spelled differently from the name of d, in the same
// directory. An entry already cached under that name wins. The inode reference is used up in each
// case, and a dentry that is returned carries a reference.
dentry *d_add_ci(dentry *d, inode *ino, hashed_name *name) {
  dentry *found = d_hash_and_lookup(d->d_parent, name);
  if (IS_ERR(found)) {
    iput(ino);
    return found;
  }
  if (found) {
    iput(ino);
    return found;
  }
  dentry *nd = d_alloc(d->d_parent, name);
  if (!nd) {
    iput(ino);
    return (dentry *)ERR_PTR(-ENOMEM);
  }
  found = d_splice_alias(ino, nd);
  if (found) {
    dput(nd);
    return found;
  }
  return nd;
}

// ---------------------------------------------------------------------------
// Lookup.

// Names of path components are short; comparing them in place costs less
// than the call to the general routine.
static __always_inline bool dentry_name_differs(const unsigned char *a, const unsigned char *b, u32 len) {
  if (len < 4) {
    if (!len) return false;
    if (a[0] != b[0]) return true;
    if (len == 1) return false;
    if (a[1] != b[1]) return true;
    return len == 3 && a[2] != b[2];
  }
  // Four bytes a step (either side may be unaligned); the last step is the
  // last four bytes, overlapping the one before when the length is not a
  // multiple of four, so no byte outside either name is read.
  u32 x, y;
  // With a length of 7 the loop compares bytes 0 to 3 and the last step bytes 3 to 6. With 8 the
  // loop also stops after one step, and the last step covers bytes 4 to 7.
  for (u32 i = 0; i + 4 < len; i += 4) {
    __builtin_memcpy(&x, a + i, 4);
    __builtin_memcpy(&y, b + i, 4);
    if (x != y) return true;
  }
  __builtin_memcpy(&x, a + len - 4, 4);
  __builtin_memcpy(&y, b + len - 4, 4);
  return x != y;
}

// With a reference, for the walk's referenced mode: the same two forms as
// the lock-free lookup below.
noinline dentry *dentry_lookup_hashed_compare(const dentry *parent, const hashed_name *name) {
  hlist_head *b = dentry_hash_bucket(parent, name->hash);
  rcu_read_guard g;
  for (hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_RELAXED); n; n = n->next) {
    dentry *d = container_of(n, dentry, d_hash);
    if (d->d_name.hash != name->hash) continue;
    if (d->d_parent != parent || d_unhashed(d)) continue;
    if (parent->d_op->d_compare(parent, d, d->d_name.len, (const char *)d->d_name.name, name)) continue;
    if (__lockref_is_dead(&d->d_lockref)) continue;
    d->d_lockref.count++;
    return d;
  }
  return nullptr;
}

noinline dentry *dentry_lookup_hashed_bytes(const dentry *parent, const hashed_name *name) {
  u32 hash = name->hash, len = name->len;
  hlist_head *b = dentry_hash_bucket(parent, hash);
  rcu_read_guard g;
  for (hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_RELAXED); n; n = n->next) {
    dentry *d = container_of(n, dentry, d_hash);
    if (d->d_name.hash != hash || d->d_parent != parent || d->d_name.len != len || d_unhashed(d)) continue;
    if (dentry_name_differs(d->d_name.name, name->name, len)) continue;
    if (__lockref_is_dead(&d->d_lockref)) continue;
    d->d_lockref.count++;
    return d;
  }
  return nullptr;
}

namespace {

// A rename moved entries between chains during a scan that found nothing:
// scan again until one finds the entry or no rename came in between.
noinline dentry *d_lookup_retry(const dentry *parent, const hashed_name *name) {
  dentry *d;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    d = dentry_lookup_hashed(parent, name);
    if (d) break;
  } while (read_seqretry(&rename_lock, seq));
  return d;
}

}  // namespace

// The scans are calls of their own, so the common case of one scan saves
// only what it keeps across it.
dentry *d_lookup(const dentry *parent, const hashed_name *name) {
  unsigned seq = read_seqbegin(&rename_lock);
  dentry *d = dentry_lookup_hashed(parent, name);
  // A hit stands even if a rename came in between. A miss counts only if none did, because the
  // entry may have moved to a chain where the scan could not see it.
  if (d || !read_seqretry(&rename_lock, seq)) return d;
  return d_lookup_retry(parent, name);
}

// A parent whose file system compares names itself: the comparison is a
// call, so it lives apart from the common case below.
dentry *dentry_lookup_lockfree_compare(const dentry *parent, const hashed_name *name, unsigned *seqp) {
  hlist_head *b = dentry_hash_bucket(parent, name->hash);
  for (hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_RELAXED); n; n = __atomic_load_n(&n->next, __ATOMIC_RELAXED)) {
    dentry *d = container_of(n, dentry, d_hash);
  seqretry:
    unsigned seq = d_read_seqbegin(d);
    if (d->d_parent != parent || d_unhashed(d)) continue;
    if (d->d_name.hash != name->hash) continue;
    *seqp = seq;
    u32 tlen = d->d_name.len;
    const unsigned char *tname = d->d_name.name;
    // Length and pointer must belong to the same name before d_compare gets them: an old, longer
    // length with a new pointer would make it read past the end.
    if (d_read_seqretry(d, seq)) goto seqretry;
    if (parent->d_op->d_compare(parent, d, tlen, (const char *)tname, name)) continue;
    return d;
  }
  return nullptr;
}

// The chain links are read without barriers: on one processor a link is
// seen either before or after its update, and an entry is freed only after
// a grace period.
dentry *dentry_lookup_lockfree_bytes(const dentry *parent, const hashed_name *name, unsigned *seqp) {
  u32 hash = name->hash, len = name->len;
  hlist_head *b = dentry_hash_bucket(parent, hash);
  for (hlist_node *n = __atomic_load_n(&b->first, __ATOMIC_RELAXED); n; n = __atomic_load_n(&n->next, __ATOMIC_RELAXED)) {
    dentry *d = container_of(n, dentry, d_hash);
    // Read before the fields. A change during the comparison leaves d_seq different from the value
    // handed back in *seqp, so the caller has to check it before relying on the dentry.
    unsigned seq = d_read_seqbegin(d);
    if (d->d_parent != parent || d->d_name.hash != hash || d->d_name.len != len || d_unhashed(d)) continue;
    if (dentry_name_differs(d->d_name.name, name->name, len)) continue;
    *seqp = seq;
    return d;
  }
  return nullptr;
}

dentry *d_hash_and_lookup(dentry *dir, hashed_name *name) {
  // The hash is written into the caller's name, where d_add_ci uses it again for d_alloc. The file
  // system's d_hash runs second, so it can replace the plain hash or refuse the name with a
  // negative error.
  name->hash = full_name_hash(name->name, name->len);
  if (dir->d_flags & DCACHE_OP_HASH) {
    int err = dir->d_op->d_hash(dir, name);
    if (err < 0) return (dentry *)ERR_PTR(err);
  }
  return d_lookup(dir, name);
}

dentry *d_find_any_alias(inode *ino) {
  hlist_node *n = ino->i_dentry.first;
  if (!n) return nullptr;
  return dget(container_of(n, dentry, d_alias));
}

// Prefers an alias connected to the tree and falls back to a disconnected root. Unhashed aliases
// are passed over for files but accepted for directories. The result carries a reference.
dentry *d_find_alias(inode *ino) {
  for (;;) {
    dentry *discon = nullptr;
    for (hlist_node *n = ino->i_dentry.first; n; n = n->next) {
      dentry *alias = container_of(n, dentry, d_alias);
      if (!S_ISDIR(ino->i_mode) && d_unhashed(alias)) continue;
      if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
        discon = alias;
        continue;
      }
      return dget(alias);
    }
    if (!discon) return nullptr;
    if (S_ISDIR(ino->i_mode) || !d_unhashed(discon)) return dget(discon);
  }
}

dentry *dget_parent(dentry *d) {
  dentry *p = d->d_parent;
  BUG_ON(p != d && p->d_lockref.count <= 0);
  return dget(p);
}

// Returns the dentry directly below p1 on the way to p2: for /a/b/c with p1 at a and p2 at c it is
// b. Null means that p2 is not below p1, and equal arguments give null as well.
dentry *dentry_ancestor_child(dentry *p1, dentry *p2) {
  if (p1 == p2) return nullptr;
  while (!IS_ROOT(p2)) {
    dentry *p = p2->d_parent;
    if (p == p1) return p2;
    p2 = p;
  }
  return nullptr;
}

bool dentry_is_subdir(dentry *d, dentry *ancestor) {
  if (d == ancestor) return true;
  bool result;
  unsigned seq;
  do {
    seq = read_seqbegin(&rename_lock);
    result = dentry_ancestor_child(ancestor, d) != nullptr;
  } while (read_seqretry(&rename_lock, seq));
  return result;
}

// ---------------------------------------------------------------------------
// Subtree walks.

namespace {

// A visitor's answer to dentry_tree_walk: go on, stop, go on but do not start over after a rename,
// or leave out the children of this dentry. For the start dentry, skipping ends the walk just as
// quitting does.
enum dentry_walk_result : int { D_WALK_CONTINUE = 0, D_WALK_QUIT = 1, D_WALK_NORETRY = 2, D_WALK_SKIP = 3 };

// Visits parent and then its descendants, each before its own children, climbing back through
// d_parent instead of recursing. The first pass does not hold rename_lock; if a rename disturbs
// it, the walk starts over with the lock held, so a visitor may see a dentry twice. finish runs
// only when a walk reaches its end.
template <typename Enter, typename Finish> void dentry_tree_walk(dentry *parent, Enter enter, Finish finish) {
  bool retry = true;
  bool locked = false;
  unsigned seq = read_seqbegin(&rename_lock);
again:
  dentry *this_parent = parent;
  switch (enter(this_parent)) {
  case D_WALK_CONTINUE:
    break;
  case D_WALK_QUIT:
  case D_WALK_SKIP:
    goto out;
  case D_WALK_NORETRY:
    retry = false;
    break;
  }
repeat:;
  {
    list_head *next = this_parent->d_subdirs.next;
  resume:
    while (next != &this_parent->d_subdirs) {
      dentry *d = list_entry(next, dentry, d_child);
      next = next->next;
      switch (enter(d)) {
      case D_WALK_CONTINUE:
        break;
      case D_WALK_QUIT:
        goto out;
      case D_WALK_NORETRY:
        retry = false;
        break;
      case D_WALK_SKIP:
        // Continues the while loop, so the children of d are not entered.
        continue;
      }
      if (!list_empty(&d->d_subdirs)) {
        this_parent = d;
        goto repeat;
      }
    }
    // Ascend, resuming after the dentry just finished.
    if (this_parent != parent) {
      dentry *child = this_parent;
      this_parent = child->d_parent;
      // A rename may have moved the child, and then its parent and siblings no longer belong to
      // this walk.
      if (!locked && read_seqretry(&rename_lock, seq)) goto rename_retry;
      next = child->d_child.next;
      while (next != &this_parent->d_subdirs &&
             (list_entry(next, dentry, d_child)->d_flags & DCACHE_DENTRY_KILLED))
        next = next->next;
      goto resume;
    }
    if (!locked && read_seqretry(&rename_lock, seq)) goto rename_retry;
    finish();
  }
out:
  if (locked) write_sequnlock(&rename_lock);
  return;
rename_retry:
  // The visitor asked for no second pass, so the walk ends early here, without finish.
  if (!retry) return;
  locked = true;
  write_seqlock(&rename_lock);
  goto again;
}

// found counts the dentries put on dispose and also those met on some other dispose list. It can
// thus be nonzero with dispose empty, which tells the caller to look again.
struct select_data {
  dentry *start;
  list_head dispose;
  int found;
};

dentry_walk_result select_collect(select_data *data, dentry *d) {
  dentry_walk_result ret = D_WALK_CONTINUE;
  if (data->start == d) goto out;
  if (d->d_flags & DCACHE_SHRINK_LIST) {
    data->found++;
  } else {
    // A dentry in use leaves the LRU as well; dput_last adds it again when it becomes unused.
    if (d->d_flags & DCACHE_LRU_LIST) dentry_lru_del(d);
    if (!d->d_lockref.count) {
      dentry_shrink_list_add(d, &data->dispose);
      data->found++;
    }
  }
  // Once something is collected a restart gains nothing, as the callers repeat until a pass finds
  // nothing. If a reschedule is due, the walk stops so that this batch is freed first.
  if (!list_empty(&data->dispose)) ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
  return ret;
}

}  // namespace

// One pass collects the dentries without references. Parents held only by their children go in the
// climb of dentry_dispose_list, and the loop picks up what is left. The start dentry itself is not
// collected.
void shrink_dcache_parent(dentry *parent) {
  for (;;) {
    select_data data;
    data.start = parent;
    INIT_LIST_HEAD(&data.dispose);
    data.found = 0;
    dentry_tree_walk(parent, [&](dentry *d) { return select_collect(&data, d); }, [] {});
    if (!data.found) break;
    dentry_dispose_list(&data.dispose);
    cond_resched();
  }
}

// Returns 1 if a dentry in the tree, the start dentry included, is a mountpoint, and stops at the
// first one.
int have_submounts(dentry *parent) {
  int ret = 0;
  dentry_tree_walk(
      parent,
      [&](dentry *d) {
        if (d_mountpoint(d)) {
          ret = 1;
          return D_WALK_QUIT;
        }
        return D_WALK_CONTINUE;
      },
      [] {});
  return ret;
}

void d_genocide(dentry *parent) {
  dentry_tree_walk(
      parent,
      [&](dentry *d) {
        if (d == parent) return D_WALK_CONTINUE;
        if (d_unhashed(d) || !d->d_inode) return D_WALK_SKIP;
        // The walk may start over after a rename; the flag makes sure that each dentry loses this
        // reference just once.
        if (!(d->d_flags & DCACHE_GENOCIDE)) {
          d->d_flags |= DCACHE_GENOCIDE;
          d->d_lockref.count--;
        }
        return D_WALK_CONTINUE;
      },
      [] {});
}

void d_invalidate(dentry *d) {
  if (d_unhashed(d)) return;
  if (!d->d_inode) {
    __d_drop(d);
    return;
  }
  // Each round frees the unused descendants it collected and detaches the mounts on one
  // mountpoint. The loop ends with a round that met neither.
  for (;;) {
    select_data data;
    data.start = d;
    INIT_LIST_HEAD(&data.dispose);
    data.found = 0;
    dentry *mountpoint = nullptr;
    dentry_tree_walk(
        d,
        [&](dentry *x) {
          if (x == d) return D_WALK_CONTINUE;
          if (d_mountpoint(x)) {
            mountpoint = dget(x);
            return D_WALK_QUIT;
          }
          return select_collect(&data, x);
        },
        [&] {
          // Runs at the end of a complete walk. With no mount and nothing to free below it, d is
          // unhashed.
          if (!mountpoint && !data.found) __d_drop(d);
        });
    // The start dentry itself is checked too: a mount on it must go.
    if (!mountpoint && d_mountpoint(d)) mountpoint = dget(d);
    dentry_dispose_list(&data.dispose);
    if (mountpoint) {
      mountpoint_detach_all(mountpoint);
      dput(mountpoint);
    }
    if (!mountpoint && !data.found) break;
    cond_resched();
  }
}

void d_prune_aliases(inode *ino) {
restart:
  for (hlist_node *n = ino->i_dentry.first; n; n = n->next) {
    dentry *d = container_of(n, dentry, d_alias);
    if (d->d_lockref.count) continue;
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    // Keeps the parent alive while its child is destroyed. A parent held just by this child goes
    // from 1 to 2, back to 1 when the child's reference is taken off by hand, and then through
    // dput as a last put.
    if (parent) lockref_get(&parent->d_lockref);
    // The child's reference on the parent goes with the child.
    dentry_destroy(d);
    if (parent) {
      parent->d_lockref.count--;
      dput(parent);
    }
    // d is gone, and destroying it may have changed the alias list, so the scan begins again.
    goto restart;
  }
}

// ---------------------------------------------------------------------------
// Release.

void __d_drop(dentry *d) {
  if (d_unhashed(d)) return;
  hlist_del_rcu(&d->d_hash);
  // d_unhashed tests this pointer. The next pointer is left alone, so a walker standing on this
  // dentry can go on along the chain.
  d->d_hash.pprev = nullptr;
  barrier();
  // A step of two makes walkers notice but keeps the count odd or even. It works alone, 8 to 10,
  // and also between the two bumps of dentry_move_locked, 9 to 11.
  __atomic_store_n(&d->d_seq, d->d_seq + 2, __ATOMIC_RELAXED);
}

void d_drop(dentry *d) { __d_drop(d); }

// Gives up one reference. Destroying a dentry also gives up its reference on the parent, so the
// loop goes on with the parent instead of recursing, which keeps stack use flat in deep trees.
void dput_last(dentry *d) {
  while (d) {
    if (d->d_lockref.count >= 2) {
      d->d_lockref.count--;
      return;
    }
    if (!dentry_should_kill(d)) {
      // dentry_lru_isolate clears this mark and rotates the dentry when it first meets it, so a
      // recently used dentry survives one more scan.
      d->d_flags |= DCACHE_REFERENCED;
      // It may still be on the LRU from an earlier put, because the lookups raise the count
      // without taking it off.
      if (!(d->d_flags & DCACHE_LRU_LIST)) dentry_lru_add(d);
      d->d_lockref.count = 0;
      return;
    }
    dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    dentry_destroy(d);
    if (!parent) return;
    // The flag tested here first: the switch is nearly never due.
    if (unlikely(need_resched())) cond_resched();
    d = parent;
  }
}

void d_delete(dentry *d) {
  // Read first, because dentry_unlink_inode clears d_inode.
  bool isdir = d->d_inode && S_ISDIR(d->d_inode->i_mode);
  // If the caller is the sole user, the dentry stays hashed and turns negative, so the next lookup
  // finds that the name does not exist. Otherwise the other users keep the inode, and the dentry
  // is only unhashed.
  if (d->d_lockref.count == 1) {
    d->d_flags &= ~DCACHE_CANT_MOUNT;
    dentry_unlink_inode(d);
  } else {
    __d_drop(d);
  }
  fsnotify_nameremove(d, isdir);
}

namespace {

lru_status dentry_lru_isolate(list_head *item, list_lru_node *lru, spinlock_t *, void *arg) {
  list_head *freeable = (list_head *)arg;
  dentry *d = container_of(item, dentry, d_lru);
  if (d->d_lockref.count) {
    // In use again: it leaves the LRU and returns when unused.
    d->d_flags &= ~DCACHE_LRU_LIST;
    list_lru_isolate(lru, item);
    irq_save_guard g;
    nr_dentry_unused--;
    return LRU_REMOVED;
  }
  if (d->d_flags & DCACHE_REFERENCED) {
    d->d_flags &= ~DCACHE_REFERENCED;
    return LRU_ROTATE;
  }
  d->d_flags |= DCACHE_SHRINK_LIST;
  list_lru_isolate_move(lru, item, freeable);
  return LRU_REMOVED;
}

// Takes dentries whatever their count or DCACHE_REFERENCED mark; dentry_dispose_list lets go of
// those in use.
lru_status dentry_lru_isolate_all(list_head *item, list_lru_node *lru, spinlock_t *, void *arg) {
  dentry *d = container_of(item, dentry, d_lru);
  d->d_flags |= DCACHE_SHRINK_LIST;
  list_lru_isolate_move(lru, item, (list_head *)arg);
  return LRU_REMOVED;
}

}  // namespace

long dcache_prune_sb(super_block *sb, shrink_control *sc) {
  LIST_HEAD(dispose);
  unsigned long nr = sc->nr_to_scan;
  unsigned long freed = list_lru_walk_one(&sb->s_dentry_lru, sc->nid, nullptr, dentry_lru_isolate, &dispose, &nr);
  dentry_dispose_list(&dispose);
  return (long)freed;
}

void shrink_dcache_sb(super_block *sb) {
  unsigned long freed;
  // Repeats until a walk takes nothing off. Dentries in use leave the LRU too, so they do not keep
  // the loop going by themselves.
  do {
    LIST_HEAD(dispose);
    unsigned long nr = ~0ul;
    freed = list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_all, &dispose, &nr);
    // Each leaves the count as it leaves the dispose list, exactly once.
    dentry_dispose_list(&dispose);
  } while (freed > 0);
}

namespace {

// Reports leaves that survived the shrinking, which means that something still holds them. Inner
// dentries are passed over, since their children account for references, and the root may have the
// one that dentry_umount_tree is about to drop.
void dentry_umount_check(dentry *root, dentry *d) {
  if (!list_empty(&d->d_subdirs)) return;
  if (d == root && d->d_lockref.count == 1) return;
  printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", (void *)d,
         d->d_inode ? d->d_inode->i_ino : 0ul, d_name_str(d), d->d_lockref.count, d->d_sb->s_type->name,
         d->d_sb->s_id);
  WARN_ON(1);
}

void dentry_umount_tree(dentry *d) {
  shrink_dcache_parent(d);
  dentry_tree_walk(
      d,
      [&](dentry *x) {
        dentry_umount_check(d, x);
        return D_WALK_CONTINUE;
      },
      [] {});
  // Unhashed first, so that dentry_should_kill answers yes and the put destroys the dentry instead
  // of parking it on the LRU.
  d_drop(d);
  dput(d);
}

}  // namespace

void dcache_shrink_for_umount(super_block *sb) {
  // The caller must hold s_umount for writing. If a read lock can be had, it does not.
  if (down_read_trylock(&sb->s_umount)) {
    WARN(1, "s_umount should've been locked");
    up_read(&sb->s_umount);
  }
  dentry *d = sb->s_root;
  sb->s_root = nullptr;
  if (d) dentry_umount_tree(d);
  while (!hlist_empty(&sb->s_anon)) {
    // Anonymous roots are linked through d_hash. The reference taken here is the one
    // dentry_umount_tree drops, and its d_drop takes the entry off s_anon, so the loop advances.
    d = dget(container_of(sb->s_anon.first, dentry, d_hash));
    dentry_umount_tree(d);
  }
}

// Returns -ENOENT if d is unlinked or an ancestor below the root is unhashed, -EBUSY if d is
// already a mountpoint, and 0 once it is marked. Holding rename_lock keeps the chain of parents
// fixed during the check.
int dentry_set_mounted(dentry *d) {
  int ret = -ENOENT;
  write_seqlock(&rename_lock);
  dentry *p;
  for (p = d->d_parent; !IS_ROOT(p); p = p->d_parent) {
    if (d_unhashed(p)) goto out;
  }
  if (!d_unlinked(d)) {
    ret = -EBUSY;
    if (!d_mountpoint(d)) {
      d->d_flags |= DCACHE_MOUNTED;
      ret = 0;
    }
  }
out:
  write_sequnlock(&rename_lock);
  return ret;
}

// ---------------------------------------------------------------------------
// Path names, built from the end of the buffer.

namespace {

// *buffer is the start of the text so far and *buflen the room left before it. With 10 bytes left,
// adding 3 moves the start down by 3 and leaves 7. On failure *buflen is left negative and *buffer
// is not moved.
int prepend(char **buffer, int *buflen, const char *str, int namelen) {
  *buflen -= namelen;
  if (*buflen < 0) return -ENAMETOOLONG;
  *buffer -= namelen;
  memcpy(*buffer, str, (size_t)namelen);
  return 0;
}

// Copies up to a NUL inside the name: a concurrent rename may leave the
// length and bytes out of step for an instant.
int prepend_name(char **buffer, int *buflen, const hashed_name *name) {
  // Pairs with the release store in dentry_alloc_fill, so that the bytes behind the pointer are
  // seen complete.
  const char *dname = (const char *)__atomic_load_n(&name->name, __ATOMIC_ACQUIRE);
  u32 dlen = name->len;
  *buflen -= (int)dlen + 1;
  if (*buflen < 0) return -ENAMETOOLONG;
  // One byte more than the name, for the slash: etc takes four.
  char *p = *buffer -= dlen + 1;
  *p++ = '/';
  while (dlen--) {
    char c = *dname++;
    if (!c) break;
    *p++ = c;
  }
  return 0;
}

// Writes the path from root down to p in front of *buffer. The result is 0 if root was reached, 1
// or 2 if the walk ended at the topmost mount instead, 3 if it left its mount, and negative if the
// room ran out.
int path_build_name(const path *p, const path *root, char **buffer, int *buflen) {
  int error;
  unsigned m_seq = 1;
  unsigned r_seq = 0;
  bool locked = false;
  char *bptr;
  int blen;
  m_seq = read_seqbegin(&mount_seq_lock);
restart:
  bptr = *buffer;
  blen = *buflen;
  error = 0;
  r_seq = rename_lock.sequence;
  {
    dentry *d = p->dentry;
    mnt *vfsmnt = p->mnt;
    while (d != root->dentry || vfsmnt != root->mnt) {
      if (d == vfsmnt->mnt_root || IS_ROOT(d)) {
        mnt *parent = vfsmnt->mnt_parent;
        if (d != vfsmnt->mnt_root) {
          // Escaped: the text so far means nothing.
          bptr = *buffer;
          blen = *buflen;
          error = 3;
          break;
        }
        if (vfsmnt != parent) {
          // Example: for x in a file system mounted on /mnt, /x is written first, then d becomes
          // the mountpoint in the parent mount and /mnt goes in front. The root dentry of the
          // mounted file system adds no name of its own.
          d = vfsmnt->mnt_mountpoint;
          vfsmnt = parent;
          continue;
        }
        error = (vfsmnt->mnt_ns && vfsmnt->mnt_ns != MNT_NS_INTERNAL) ? 1 : 2;
        break;
      }
      dentry *parent = d->d_parent;
      error = prepend_name(&bptr, &blen, &d->d_name);
      if (error) break;
      d = parent;
    }
  }
  // The first pass holds no lock, so a move or a mount change may have mixed old and new names.
  // The second pass holds both locks and is not repeated.
  if (!locked && (rename_lock.sequence != r_seq || mount_seq_lock.sequence != m_seq)) {
    locked = true;
    read_seqlock_excl(&rename_lock);
    read_seqlock_excl(&mount_seq_lock);
    goto restart;
  }
  if (locked) {
    read_sequnlock_excl(&mount_seq_lock);
    read_sequnlock_excl(&rename_lock);
  }
  // No name was written, as when p is the root itself, so the path is a single slash.
  if (error >= 0 && bptr == *buffer) {
    if (--blen < 0) error = -ENAMETOOLONG;
    else *--bptr = '/';
  }
  *buffer = bptr;
  *buflen = blen;
  return error;
}

}  // namespace

char *path_name_from_root(const path *p, const path *root, char *buf, int buflen) {
  char *res = buf + buflen;
  if (prepend(&res, &buflen, "\0", 1)) return (char *)ERR_PTR(-ENAMETOOLONG);
  int error = path_build_name(p, root, &res, &buflen);
  if (error < 0) return (char *)ERR_PTR(error);
  // Null tells the caller that p does not lie below root, as distinct from an error.
  if (error > 0) return nullptr;
  return res;
}

char *d_path(const path *p, char *buf, int buflen) {
  // A file system that makes up its own names does so here, except for a dentry that is both a
  // root and the root of its mount, which gets an ordinary path.
  if (p->dentry->d_op && p->dentry->d_op->d_dname && (!IS_ROOT(p->dentry) || p->dentry != p->mnt->mnt_root))
    return p->dentry->d_op->d_dname(p->dentry, buf, buflen);
  path root;
  fs_get_root(current->fs, &root);
  char *res = buf + buflen;
  int error = prepend(&res, &buflen, "\0", 1);
  // Ten characters without a NUL, which is already in place; simple_dname passes 11 to write both
  // at once.
  if (!error && d_unlinked(p->dentry)) error = prepend(&res, &buflen, " (deleted)", 10);
  if (!error) error = path_build_name(p, &root, &res, &buflen);
  path_put(&root);
  // A positive result is not an error here: the path is returned as far as it could be built.
  if (error < 0) return (char *)ERR_PTR(error);
  return res;
}

namespace {

char *dentry_build_path(dentry *d, char *buf, int buflen) {
  char *end, *retval;
  int len;
  unsigned seq;
  if (buflen < 2) return (char *)ERR_PTR(-ENAMETOOLONG);
  do {
    seq = read_seqbegin(&rename_lock);
    end = buf + buflen;
    len = buflen;
    prepend(&end, &len, "\0", 1);
    // Covers the case where d is a root. Example with 8 bytes for /a/b: the NUL goes to index 7
    // and a slash to 6, then /b overwrites 5 and 6, /a fills 3 and 4, and the result starts at 3.
    retval = end - 1;
    *retval = '/';
    dentry *x = d;
    while (!IS_ROOT(x)) {
      dentry *parent = x->d_parent;
      if (prepend_name(&end, &len, &x->d_name)) return (char *)ERR_PTR(-ENAMETOOLONG);
      retval = end;
      x = parent;
    }
  } while (read_seqretry(&rename_lock, seq));
  return retval;
}

}  // namespace

char *dentry_path_raw(dentry *d, char *buf, int buflen) { return dentry_build_path(d, buf, buflen); }

char *dentry_path_with_deleted(dentry *d, char *buf, int buflen) {
  char *p = nullptr;
  if (d_unlinked(d)) {
    p = buf + buflen;
    // With 20 bytes the marker and its NUL fill indexes 10 to 19. Raising buflen from 10 to 11
    // lets the path put its own NUL on the first slash at index 10; the slash is then restored,
    // which joins /a and the marker into /a//deleted.
    if (prepend(&p, &buflen, "//deleted", 10) != 0) return (char *)ERR_PTR(-ENAMETOOLONG);
    buflen++;
  }
  char *retval = dentry_build_path(d, buf, buflen);
  if (!IS_ERR(retval) && p) *p = '/';  // restore '/' overridden with '\0'
  return retval;
}

char *simple_dname(dentry *d, char *buffer, int buflen) {
  char *end = buffer + buflen;
  if (prepend(&end, &buflen, " (deleted)", 11) || prepend(&end, &buflen, (const char *)d->d_name.name, (int)d->d_name.len) ||
      prepend(&end, &buflen, "/", 1))
    end = (char *)ERR_PTR(-ENAMETOOLONG);
  return end;
}

char *dentry_name_format(dentry *d, char *buffer, int buflen, const char *fmt, ...) {
  (void)d;
  char temp[64];
  va_list args;
  va_start(args, fmt);
  // Counts the NUL. vsnprintf returns the length the full text would have, so text too long for
  // temp is noticed below and refused instead of being cut short.
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > (int)sizeof(temp) || sz > buflen) return (char *)ERR_PTR(-ENAMETOOLONG);
  buffer += buflen - sz;
  return (char *)memcpy(buffer, temp, (size_t)sz);
}

long sys_getcwd(u32 buf, unsigned long size) {
  char *page = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
  if (!page) return -ENOMEM;
  long error;
  path pwd, root;
  fs_struct *fs = current->fs;
  unsigned seq;
  do {
    // The count is odd while a writer is at work. Clearing the low bit makes the comparison fail
    // then, as 7 becomes 6, and the copy is repeated until it was undisturbed.
    seq = __atomic_load_n(&fs->seq, __ATOMIC_ACQUIRE) & ~1u;
    pwd = fs->pwd;
    root = fs->root;
  } while (__atomic_load_n(&fs->seq, __ATOMIC_ACQUIRE) != seq);
  path_get(&pwd);
  path_get(&root);
  if (d_unlinked(pwd.dentry)) {
    error = -ENOENT;
  } else {
    char *cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    prepend(&cwd, &buflen, "\0", 1);
    error = path_build_name(&pwd, &root, &cwd, &buflen);
    // Outside the root: the path from the global root, marked as such.
    if (error > 0) error = prepend(&cwd, &buflen, "(unreachable)", 13);
    if (error >= 0) {
      // Includes the NUL: /tmp returns 5, and a size of 4 gives -ERANGE.
      unsigned long len = PATH_MAX - (unsigned long)buflen;
      if (len > size) error = -ERANGE;
      else if (copy_to_user(buf, cwd, (u32)len)) error = -EFAULT;
      else error = (long)len;
    }
  }
  path_put(&pwd);
  path_put(&root);
  kmem_cache_free(names_cachep, page);
  return error;
}

// ---------------------------------------------------------------------------
// Held paths.

void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

void path_put(const path *p) {
  // The dentry goes first, while the mount it belongs to is still held.
  dput(p->dentry);
  mntput(p->mnt);
}
