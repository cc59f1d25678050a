// The inode cache: allocation, the global hash keyed by (super block, key),
// every inode on its super block's list, unused clean inodes on the super
// block's LRU, and the reference-drop path that decides between keeping
// and evicting.
//
// Ordering: ISTATE_FREEING is set before an inode leaves the LRU, the
// super-block list or the hash, and the hash removal comes after the file
// system's evict operation, so a lookup either finds a live inode or waits.
#include <veska/bdev.h>
#include <veska/capability.h>
#include <veska/fsnotify.h>
#include <veska/filelock.h>
#include <veska/cdev.h>
#include <veska/pipe.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/file_times.h>
#include <veska/fs.h>
#include <veska/pagemap.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/timekeeping.h>
#include <veska/wait.h>
#include <veska/writeback.h>

// Tables with every slot empty: what a fresh inode, mapping or super block
// carries until its file system installs its own.
constinit const file_operations empty_fops = {};
constinit const inode_operations empty_iops = {};
constinit const super_operations empty_sops = {};
constinit const address_space_operations empty_aops = {};

inodes_stat_t inodes_stat;

namespace {

// inode_init_always gives this to each inode, so an open fails with -ENXIO until the file system
// sets its own i_fop.
int inode_default_open(inode *, file *) { return -ENXIO; }

}  // namespace

constinit const file_operations inode_default_file_ops = {.open = inode_default_open};

namespace {

unsigned int i_hash_mask;
unsigned int i_hash_shift;
hlist_head *inode_hashtable;
[[maybe_unused]] spinlock_t inode_hash_lock;
unsigned int ihash_entries;
kmem_cache *inode_cachep;

// Changed with interrupts masked; readers treat negatives as 0.
long nr_inodes;
// Inodes on the LRU lists. It moves only when a list add or delete reports a real change, or when
// the scan takes an item off.
long nr_unused;

unsigned int last_ino;
unsigned long iunique_counter;

long clamp0(long v) { return v < 0 ? 0 : v; }

// Mixes the low 32 bits of the key with the super block's address, so equal inode numbers on two
// file systems tend to fall into different buckets. The final mask keeps the index in range: with
// a mask of 0x3FFF it is 0 to 16383. An inode is found only through the same hashval it was
// inserted with.
unsigned long inode_hash_index(super_block *sb, unsigned long hashval) {
  u32 tmp = ((u32)hashval * (u32)(uintptr_t)sb) ^ ((0x9E370001u + (u32)hashval) >> 5);
  tmp = tmp ^ ((tmp ^ 0x9E370001u) >> i_hash_shift);
  return tmp & i_hash_mask;
}

void inode_cache_ctor(void *obj) { inode_init_once((inode *)obj); }

// Runs after a grace period, so an RCU reader that still holds a pointer to the inode doesn't see
// its memory reused.
void inode_free_rcu(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(inode_cachep, ino);
}

// Releases what hangs off the inode and takes it out of the counts, but leaves the memory itself
// to inode_destroy or inode_discard_fresh, which differ in how they free it.
void __destroy_inode(inode *ino) {
  __fsnotify_inode_delete(ino);
  locks_free_inode_context((file_lock_ctx *)ino->i_flctx);
  ino->i_flctx = nullptr;
  // An inode with no links was added to s_remove_count when its link count fell to 0. Its share is
  // given back here, as the inode is now really gone.
  if (!ino->i_nlink) {
    WARN_ON(__atomic_load_n(&ino->i_sb->s_remove_count, __ATOMIC_RELAXED) == 0);
    __atomic_fetch_sub(&ino->i_sb->s_remove_count, 1, __ATOMIC_RELAXED);
  }
  irq_save_guard g;
  nr_inodes--;
}

void inode_destroy(inode *ino) {
  // i_lru links an inode either into the LRU or into a dispose list; freeing it while linked would
  // leave a dangling entry in one of them.
  BUG_ON(!list_empty(&ino->i_lru));
  __destroy_inode(ino);
  if (ino->i_sb->s_op->destroy_inode) ino->i_sb->s_op->destroy_inode(ino);
  else call_rcu_sched(&ino->i_rcu, inode_free_rcu);
}

void inode_sb_list_del(inode *ino) {
  // An inode from new_inode_unlisted may never have joined the list and then needs no lock.
  if (list_empty(&ino->i_sb_list)) return;
  spin_lock_guard g(&ino->i_sb->s_inode_list_lock);
  list_del_init(&ino->i_sb_list);
}

void wake_up_inode(inode *ino) { wake_up_bit(&ino->i_state, __ISTATE_NEW); }

void wait_on_inode(inode *ino) { (void)wait_on_bit(&ino->i_state, __ISTATE_NEW, TASK_UNINTERRUPTIBLE); }

// Tears down an inode nobody uses any more. The caller has set ISTATE_FREEING and unlinked i_lru.
// The inode first leaves the lists through which writeback and unmount reach it, then loses its
// data, then its hash entry, and its memory goes last. It can sleep, so no spinlock may be held.
void inode_evict(inode *ino) {
  BUG_ON(!(ino->i_state & ISTATE_FREEING));
  BUG_ON(!list_empty(&ino->i_lru));
  if (!list_empty(&ino->i_io_list)) inode_writeback_list_remove(ino);
  inode_sb_list_del(ino);
  // A flusher may still be writing it.
  inode_wait_writeback_done(ino);
  const super_operations *op = ino->i_sb->s_op;
  // Either branch has to pass through clear_inode: a file system's own evict_inode that left out
  // that call would hit the i_state check further down.
  if (op->evict_inode) {
    op->evict_inode(ino);
  } else {
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
  }
  if (S_ISCHR(ino->i_mode) && ino->i_cdev) chrdev_inode_forget(ino);
  if (S_ISBLK(ino->i_mode) && ino->i_bdev) inode_block_device_detach(ino);
  remove_inode_hash(ino);
  // Lookups parked in inode_wait_freeing sleep on this bit. Woken only after the unhash, they
  // search again and no longer meet this inode; woken earlier, they could find it once more and go
  // back to sleep with no further wake-up to come.
  wake_up_inode(ino);
  BUG_ON(ino->i_state != (ISTATE_FREEING | ISTATE_CLEAR));
  inode_destroy(ino);
}

// Evicts inodes that the caller has marked ISTATE_FREEING and collected on a private list through
// i_lru. As nobody else uses that list, no lock is held and each round may sleep.
void inode_dispose_list(list_head *head) {
  while (!list_empty(head)) {
    inode *ino = list_first_entry(head, inode, i_lru);
    // Unlinked first because inode_evict insists on an empty i_lru.
    list_del_init(&ino->i_lru);
    inode_evict(ino);
    cond_resched();
  }
}

// Sleeps until the eviction of a freeing inode wakes the bit-3 waiters
// (after unhashing it); the caller searches its bucket again and touches
// nothing of this inode, which may be gone by then.
void inode_wait_freeing(inode *ino) {
  waitqueue_head *wq = bit_waitqueue(&ino->i_state, __ISTATE_NEW);
  wait_bit_record r = {{&ino->i_state, __ISTATE_NEW, 0}, {0, current, wake_bit_function, LIST_HEAD_INIT(r.wait.link)}};
  // Queued before the hash lock is released. The evicting task needs that lock to unhash the inode
  // and wakes the queue only afterwards, so its wake-up can't fall between the state check and the
  // sleep.
  prepare_to_wait(wq, &r.wait, TASK_UNINTERRUPTIBLE);
  spin_unlock(&inode_hash_lock);
  schedule();
  finish_wait(wq, &r.wait);
  spin_lock(&inode_hash_lock);
}

// Called with inode_hash_lock held and returns with it held, but may release it and sleep on the
// way, so the caller can't rely on anything it read from the bucket before. The inode returned
// carries a new reference and may still be ISTATE_NEW; waiting for its creator is left to the
// caller, after the lock is dropped.
template <typename Match> inode *inode_hash_find(hlist_head *head, super_block *sb, Match match) {
repeat:
  hlist_node *n;
  for (n = head->first; n; n = n->next) {
    inode *ino = container_of(n, inode, i_hash);
    if (ino->i_sb != sb || !match(ino)) continue;
    if (ino->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
      inode_wait_freeing(ino);
      // The lock was released during the wait, so n may point into freed memory. The search starts
      // again from the bucket head.
      goto repeat;
    }
    __atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED);
    return ino;
  }
  return nullptr;
}

}  // namespace

// Base 0 accepts decimal, octal and hexadecimal, so 0x4000 asks for 16384 buckets. A malformed
// number leaves ihash_entries as it was and still counts as handled.
int __init ihash_entries_setup(char *str) {
  if (!str) return 0;
  unsigned long v;
  if (kstrtoul(str, 0, &v) == 0) ihash_entries = (unsigned)v;
  return 1;
}

void __init inode_hash_early_init() {
  inode_hashtable = (hlist_head *)large_hash_table_alloc("Inode-cache", sizeof(hlist_head), ihash_entries, 14,
                                                         HASH_EARLY, &i_hash_shift, &i_hash_mask, 0, 0);
  // Empty buckets are null first pointers, cleared a word at a time.
  static_assert(sizeof(hlist_head) == sizeof(void *));
  // The mask is one less than the number of buckets: 0x3FFF clears 16384 pointers. The cast comes
  // before the addition so that a full 32-bit mask can't wrap to 0.
  memset(inode_hashtable, 0, sizeof(hlist_head) * ((size_t)i_hash_mask + 1));
}

void __init inode_cache_init() {
  inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, inode_cache_ctor);
}

void address_space_init_once(address_space *mapping) {
  memset(mapping, 0, sizeof(*mapping));
  mapping->page_tree = RADIX_TREE_INIT(GFP_ATOMIC);
  __init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
  INIT_LIST_HEAD(&mapping->private_list);
  mapping->i_mmap = RB_ROOT;
}

// The memset has to come first, as it would wipe the list heads. Those must point to themselves
// from the start, because later code asks list_empty about i_lru, i_io_list and i_sb_list on
// inodes that were never linked.
void inode_init_once(inode *ino) {
  memset(ino, 0, sizeof(*ino));
  INIT_HLIST_NODE(&ino->i_hash);
  INIT_LIST_HEAD(&ino->i_devices);
  INIT_LIST_HEAD(&ino->i_io_list);
  INIT_LIST_HEAD(&ino->i_lru);
  INIT_LIST_HEAD(&ino->i_sb_list);
  INIT_HLIST_HEAD(&ino->i_fsnotify_marks);
  address_space_init_once(&ino->i_data);
}

// Resets the fields that a recycled object may still carry from its last use. The list heads are
// not touched, except i_dentry, so an inode must go back to the cache with them empty. i_state and
// i_ino are left to the callers.
int inode_init_always(super_block *sb, inode *ino) {
  ino->i_sb = sb;
  ino->i_blkbits = sb->s_blocksize_bits;
  ino->i_flags = 0;
  // This first reference belongs to whoever asked for the inode.
  ino->i_count = 1;
  ino->i_op = &empty_iops;
  ino->i_fop = &inode_default_file_ops;
  // Written directly rather than through set_nlink: the old value is left over from an earlier
  // use, and set_nlink would adjust s_remove_count if it were 0.
  ino->i_nlink = 1;
  ino->i_opflags = 0;
  ino->i_uid = 0;
  ino->i_gid = 0;
  ino->i_writecount = 0;
  ino->i_size = 0;
  ino->i_blocks = 0;
  ino->i_bytes = 0;
  ino->i_generation = 0;
  ino->i_pipe = nullptr;
  ino->i_rdev = 0;
  ino->dirtied_when = 0;
  __mutex_init(&ino->i_mutex, "&inode->i_mutex", nullptr);
  ino->i_dio_count = 0;
  address_space *mapping = &ino->i_data;
  mapping->a_ops = &empty_aops;
  mapping->host = ino;
  mapping->flags = GFP_HIGHUSER_MOVABLE;
  mapping->i_mmap_writable = 0;
  mapping->private_data = nullptr;
  mapping->writeback_index = 0;
  ino->i_private = nullptr;
  ino->i_mapping = mapping;
  INIT_HLIST_HEAD(&ino->i_dentry);
  ino->i_fsnotify_mask = 0;
  ino->i_flctx = nullptr;
  irq_save_guard g;
  nr_inodes++;
  return 0;
}

// Returns an inode that is on no list and in no hash, with i_state not yet set. A caller has to
// set the state before others can reach the inode.
inode *inode_alloc_raw(super_block *sb) {
  inode *ino;
  if (sb->s_op->alloc_inode) ino = sb->s_op->alloc_inode(sb);
  else ino = (inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
  if (!ino) return nullptr;
  if (inode_init_always(sb, ino)) {
    // nr_inodes is raised as the last step of inode_init_always, so an inode that failed there is
    // freed without __destroy_inode, which would count it down.
    if (ino->i_sb->s_op->destroy_inode) ino->i_sb->s_op->destroy_inode(ino);
    else kmem_cache_free(inode_cachep, ino);
    return nullptr;
  }
  return ino;
}

// Frees at once, with no grace period, so it fits only inodes that no RCU reader can still reach.
void free_inode_nonrcu(inode *ino) { kmem_cache_free(inode_cachep, ino); }

void inode_sb_list_add(inode *ino) {
  spin_lock_guard g(&ino->i_sb->s_inode_list_lock);
  list_add(&ino->i_sb_list, &ino->i_sb->s_inodes);
}

// An inode made here is not on s_inodes, so super_inodes_evict and super_inodes_invalidate don't
// see it; its owner must drop it.
inode *new_inode_unlisted(super_block *sb) {
  inode *ino = inode_alloc_raw(sb);
  if (ino) ino->i_state = 0;
  return ino;
}

inode *new_inode(super_block *sb) {
  inode *ino = new_inode_unlisted(sb);
  if (ino) inode_sb_list_add(ino);
  return ino;
}

// The counter wraps: after 0xFFFFFFFF the increment gives 0, which is skipped, and 1 is returned.
// Numbers can therefore repeat in a long-running system.
unsigned int get_next_ino() {
  unsigned int res = ++last_ino;
  if (!res) res = ++last_ino;  // 0 is never a valid number
  return res;
}

// Finds a number above max_reserved that no hashed inode of this super block uses. With
// max_reserved 10 and the counter at 0, the counter jumps to 11, 11 is tried, and the next call
// starts at 12. The result isn't reserved in the hash; the counter having moved on is what keeps
// the next caller from getting it too.
unsigned long iunique(super_block *sb, unsigned long max_reserved) {
  [[maybe_unused]] static spinlock_t iunique_lock;
  spin_lock_guard g(&iunique_lock);
  for (;;) {
    if (iunique_counter <= max_reserved) iunique_counter = max_reserved + 1;
    unsigned long res = iunique_counter++;
    spin_lock_guard hg(&inode_hash_lock);
    // Looks in one bucket only, so it notices just those inodes that were hashed under their own
    // number.
    hlist_head *b = inode_hashtable + inode_hash_index(sb, res);
    bool used = false;
    for (hlist_node *n = b->first; n; n = n->next) {
      inode *ino = container_of(n, inode, i_hash);
      if (ino->i_ino == res && ino->i_sb == sb) {
        used = true;
        break;
      }
    }
    if (!used) return res;
  }
}

// In a set-group-ID directory the new inode takes the directory's group instead of the caller's. A
// new subdirectory also inherits the bit, so 0755 becomes 02755 and the rule carries on down the
// tree; a regular file's mode is left alone.
void inode_init_owner(inode *ino, const inode *dir, umode_t mode) {
  ino->i_uid = current_fsuid_val();
  if (dir && (dir->i_mode & S_ISGID)) {
    ino->i_gid = dir->i_gid;
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    ino->i_gid = current_cred()->fsgid;
  }
  ino->i_mode = mode;
}

bool inode_owner_or_capable(const inode *ino) {
  if (current_fsuid_val() == ino->i_uid) return true;
  return capable(CAP_FOWNER);
}

// hashval need not be i_ino, but later lookups have to pass the same value or they will search
// another bucket.
void __insert_inode_hash(inode *ino, unsigned long hashval) {
  spin_lock_guard g(&inode_hash_lock);
  hlist_add_head(&ino->i_hash, inode_hashtable + inode_hash_index(ino->i_sb, hashval));
}

void __remove_inode_hash(inode *ino) {
  spin_lock_guard g(&inode_hash_lock);
  // The init variant leaves the node marked as unhashed, which iput_final and
  // insert_inode_locked_common test for.
  hlist_del_init(&ino->i_hash);
}

namespace {

inode *inode_hash_find_ino(super_block *sb, unsigned long ino_nr, hlist_head *head) {
  return inode_hash_find(head, sb, [=](inode *i) { return i->i_ino == ino_nr; });
}

inode *inode_hash_find_test(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data) {
  return inode_hash_find(head, sb, [=](inode *i) { return test(i, data) != 0; });
}

// Fresh inodes that lost a creation race go back without ever being seen.
void inode_discard_fresh(inode *ino) {
  __destroy_inode(ino);
  if (ino->i_sb->s_op->destroy_inode) ino->i_sb->s_op->destroy_inode(ino);
  else kmem_cache_free(inode_cachep, ino);
}

}  // namespace

// Returns a referenced inode for the number, or null if memory runs out. An existing inode is
// returned once its creator has finished. A new one comes back with ISTATE_NEW set: the caller
// fills it in and then calls unlock_new_inode, or iget_failed on error, and until then other
// lookups of that number sleep.
inode *iget_locked(super_block *sb, unsigned long ino_nr) {
  hlist_head *head = inode_hashtable + inode_hash_index(sb, ino_nr);
  inode *ino;
  {
    spin_lock_guard g(&inode_hash_lock);
    ino = inode_hash_find_ino(sb, ino_nr, head);
  }
  if (ino) {
    // The creator may have failed in the meantime, in which case the inode comes back bad and
    // is_bad_inode says so.
    wait_on_inode(ino);
    return ino;
  }
  inode *fresh = inode_alloc_raw(sb);
  if (!fresh) return nullptr;
  {
    spin_lock_guard g(&inode_hash_lock);
    // The allocation may sleep and so ran without the lock. Another task may have hashed the same
    // number by now, and without this second search there would be two inodes for one file.
    ino = inode_hash_find_ino(sb, ino_nr, head);
    if (!ino) {
      fresh->i_ino = ino_nr;
      // Set before the inode is hashed, so a lookup that finds it waits instead of using fields
      // not yet filled in.
      fresh->i_state = ISTATE_NEW;
      hlist_add_head(&fresh->i_hash, head);
      // The super block's list lock is taken inside the hash lock here, so code holding the list
      // lock must not take the hash lock. super_inodes_evict follows this by evicting only after
      // it has released the list lock.
      inode_sb_list_add(fresh);
      return fresh;
    }
  }
  inode_discard_fresh(fresh);
  wait_on_inode(ino);
  return ino;
}

// Works as iget_locked does, for file systems whose key is more than one number: hashval picks the
// bucket, and test decides whether an inode in it is the wanted one. Both test and set run under
// inode_hash_lock and must not sleep.
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data) {
  hlist_head *head = inode_hashtable + inode_hash_index(sb, hashval);
  inode *ino;
  {
    spin_lock_guard g(&inode_hash_lock);
    ino = inode_hash_find_test(sb, head, test, data);
  }
  if (ino) {
    wait_on_inode(ino);
    return ino;
  }
  inode *fresh = inode_alloc_raw(sb);
  if (!fresh) return nullptr;
  {
    spin_lock(&inode_hash_lock);
    ino = inode_hash_find_test(sb, head, test, data);
    if (!ino) {
      // Run before hashing, so that test can recognise the inode as soon as others can find it. A
      // nonzero result abandons the new inode, and the caller gets null just as when memory runs
      // out.
      if (set(fresh, data)) {
        spin_unlock(&inode_hash_lock);
        inode_discard_fresh(fresh);
        return nullptr;
      }
      fresh->i_state = ISTATE_NEW;
      hlist_add_head(&fresh->i_hash, head);
      spin_unlock(&inode_hash_lock);
      inode_sb_list_add(fresh);
      return fresh;
    }
    spin_unlock(&inode_hash_lock);
  }
  inode_discard_fresh(fresh);
  wait_on_inode(ino);
  return ino;
}

// Doesn't wait for a creator, so the inode returned may still be ISTATE_NEW and half filled. It
// can sleep all the same, when the match is being freed.
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  spin_lock_guard g(&inode_hash_lock);
  return inode_hash_find_test(sb, inode_hashtable + inode_hash_index(sb, hashval), test, data);
}

inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  inode *ino = ilookup5_nowait(sb, hashval, test, data);
  if (ino) wait_on_inode(ino);
  return ino;
}

// Looks only in the cache and never creates: null means that the number isn't hashed at the
// moment.
inode *ilookup(super_block *sb, unsigned long ino_nr) {
  inode *ino;
  {
    spin_lock_guard g(&inode_hash_lock);
    ino = inode_hash_find_ino(sb, ino_nr, inode_hashtable + inode_hash_index(sb, ino_nr));
  }
  if (ino) wait_on_inode(ino);
  return ino;
}

// Leaves the decision to match, called under the hash lock: 0 moves on, 1 returns this inode, and
// any other value ends the search with null. No reference is taken and freeing inodes aren't
// filtered out, so match has to check the state and take a reference itself if the inode is to be
// kept.
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data) {
  spin_lock_guard g(&inode_hash_lock);
  hlist_head *head = inode_hashtable + inode_hash_index(sb, hashval);
  for (hlist_node *n = head->first; n; n = n->next) {
    inode *ino = container_of(n, inode, i_hash);
    if (ino->i_sb != sb) continue;
    int mval = match(ino, hashval, data);
    if (mval == 0) continue;
    return mval == 1 ? ino : nullptr;
  }
  return nullptr;
}

namespace {

// Hashes an inode the file system has already numbered, with ISTATE_NEW set, unless a live inode
// has the same key; then it returns -EBUSY and leaves the new one unhashed. Inodes being freed are
// passed over, as they are about to leave the bucket.
template <typename Match> int insert_inode_locked_common(inode *ino, unsigned long hashval, Match match) {
  super_block *sb = ino->i_sb;
  hlist_head *head = inode_hashtable + inode_hash_index(sb, hashval);
  for (;;) {
    inode *old = nullptr;
    spin_lock(&inode_hash_lock);
    for (hlist_node *n = head->first; n; n = n->next) {
      inode *i = container_of(n, inode, i_hash);
      if (i->i_sb != sb || !match(i)) continue;
      if (i->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
      old = i;
      break;
    }
    if (!old) {
      ino->i_state |= ISTATE_NEW;
      hlist_add_head(&ino->i_hash, head);
      spin_unlock(&inode_hash_lock);
      return 0;
    }
    // Keeps the old inode in memory while this task sleeps without the lock; the hash test after
    // the wait reads it.
    __atomic_fetch_add(&old->i_count, 1, __ATOMIC_RELAXED);
    spin_unlock(&inode_hash_lock);
    wait_on_inode(old);
    if (!hlist_unhashed(&old->i_hash)) {
      iput(old);
      return -EBUSY;
    }
    // Its creator gave up meanwhile: try again.
    iput(old);
  }
}

}  // namespace

int insert_inode_locked(inode *ino) {
  unsigned long nr = ino->i_ino;
  return insert_inode_locked_common(ino, nr, [=](inode *i) { return i->i_ino == nr; });
}

int insert_inode_locked4(inode *ino, unsigned long hashval, int (*test)(inode *, void *), void *data) {
  return insert_inode_locked_common(ino, hashval, [=](inode *i) { return test(i, data) != 0; });
}

void unlock_new_inode(inode *ino) {
  WARN_ON(!(ino->i_state & ISTATE_NEW));
  ino->i_state &= ~ISTATE_NEW;
  // Orders the cleared bit before the look at the wait queue. Without it, the waker could see an
  // empty queue while a new sleeper still sees the bit set, and that sleeper would not be woken.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  wake_up_inode(ino);
}

// For a creator that couldn't fill in its inode. Unhashing comes first, so new lookups miss it;
// then the waiters wake and find it bad; last, the creator's reference goes. Being unhashed, the
// inode is evicted at its final put under the default drop rule.
void iget_failed(inode *ino) {
  make_bad_inode(ino);
  unlock_new_inode(ino);
  iput(ino);
}

// Only for callers that already hold a reference, which is why an old count below 1 draws a
// warning. Without one, use igrab.
void ihold(inode *ino) { WARN_ON(__atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED) < 1); }
void inode_ref_get(inode *ino) { __atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED); }

// Can bring back a cached inode whose count is 0, but returns null once freeing has begun, as
// eviction can't be stopped then.
inode *igrab(inode *ino) {
  irq_save_guard g;  // the inode's lock
  if (ino->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) return nullptr;
  __atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED);
  return ino;
}

void inode_lru_add_unused(inode *ino) {
  if ((ino->i_state & 0x8B7ul) || __atomic_load_n(&ino->i_count, __ATOMIC_RELAXED) ||
      !(ino->i_sb->s_flags & SBF_ACTIVE))
    return;
  // list_lru_add reports whether the item was newly added, so an inode already on the list isn't
  // counted twice.
  if (list_lru_add(&ino->i_sb->s_inode_lru, &ino->i_lru)) {
    irq_save_guard g;
    nr_unused++;
  }
}

void inode_lru_del(inode *ino) {
  if (list_lru_del(&ino->i_sb->s_inode_lru, &ino->i_lru)) {
    irq_save_guard g;
    nr_unused--;
  }
}

namespace {

// Decides what becomes of an inode whose last reference is gone. By default it is dropped if it
// has no links or isn't hashed, since no lookup could find it again. Otherwise it stays cached
// while the super block is active, and is written back and evicted when it isn't.
void iput_final(inode *ino) {
  super_block *sb = ino->i_sb;
  WARN_ON(ino->i_state & ISTATE_NEW);
  int drop;
  if (sb->s_op->drop_inode) drop = sb->s_op->drop_inode(ino);
  else drop = !ino->i_nlink || hlist_unhashed(&ino->i_hash);
  if (!drop && (sb->s_flags & SBF_ACTIVE)) {
    // Earns the inode one more round: the first scan that meets it clears the bit and rotates it,
    // and only a later scan can free it.
    ino->i_state |= ISTATE_REFERENCED;
    inode_lru_add_unused(ino);
    return;
  }
  if (!drop) {
    // Unmount is under way: write it now, then evict.
    ino->i_state |= ISTATE_WILL_FREE;
    (void)write_inode_now(ino, 1);
    WARN_ON(ino->i_state & ISTATE_NEW);
    ino->i_state &= ~ISTATE_WILL_FREE;
  }
  // From here on igrab refuses the inode and hash lookups wait for it to disappear.
  ino->i_state |= ISTATE_FREEING;
  if (!list_empty(&ino->i_lru)) inode_lru_del(ino);
  inode_evict(ino);
}

}  // namespace

void iput(inode *ino) {
  if (!ino) return;
  BUG_ON(ino->i_state & ISTATE_CLEAR);
  for (;;) {
    if (__atomic_sub_fetch(&ino->i_count, 1, __ATOMIC_ACQ_REL) != 0) return;
    // A lazily kept timestamp hasn't been queued for writing yet. The reference is taken back, the
    // flag is turned into ISTATE_DIRTY_SYNC, and the drop is tried again. With the flag cleared,
    // the next pass normally goes on to iput_final. An inode without links skips this.
    if (ino->i_nlink && (ino->i_state & ISTATE_DIRTY_TIME)) {
      __atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED);
      ino->i_state &= ~ISTATE_DIRTY_TIME;
      __mark_inode_dirty(ino, (int)ISTATE_DIRTY_SYNC);
      continue;
    }
    iput_final(ino);
    return;
  }
}

// s_remove_count holds the number of inodes in memory with no links left, so each helper here
// adjusts it when a link count enters or leaves 0. Going up from 0 is expected only for inodes
// marked ISTATE_LINKABLE.
void inc_nlink(inode *ino) {
  if (ino->i_nlink == 0) {
    WARN_ON(!(ino->i_state & ISTATE_LINKABLE));
    __atomic_fetch_sub(&ino->i_sb->s_remove_count, 1, __ATOMIC_RELAXED);
  }
  ino->i_nlink++;
}

void drop_nlink(inode *ino) {
  WARN_ON(ino->i_nlink == 0);
  if (--ino->i_nlink == 0) __atomic_fetch_add(&ino->i_sb->s_remove_count, 1, __ATOMIC_RELAXED);
}

void clear_nlink(inode *ino) {
  if (ino->i_nlink) {
    ino->i_nlink = 0;
    __atomic_fetch_add(&ino->i_sb->s_remove_count, 1, __ATOMIC_RELAXED);
  }
}

// Going from 0 to 3 lowers s_remove_count by one, 2 to 3 leaves it alone, and 2 to 0 raises it
// through clear_nlink, which does nothing if the count is 0 already.
void set_nlink(inode *ino, unsigned int nlink) {
  if (!nlink) {
    clear_nlink(ino);
    return;
  }
  if (ino->i_nlink == 0) __atomic_fetch_sub(&ino->i_sb->s_remove_count, 1, __ATOMIC_RELAXED);
  ino->i_nlink = nlink;
}

// Marks the point after which the inode holds no data. Pages and private buffers must be gone by
// now, or freeing the inode would strand them. The plain assignment drops all other state bits,
// and inode_evict later checks for exactly this value.
void clear_inode(inode *ino) {
  BUG_ON(ino->i_data.nrpages || ino->i_data.nrshadows);
  BUG_ON(!list_empty(&ino->i_data.private_list));
  BUG_ON(!(ino->i_state & ISTATE_FREEING));
  BUG_ON(ino->i_state & ISTATE_CLEAR);
  ino->i_state = ISTATE_FREEING | ISTATE_CLEAR;
}

// Evicts the inodes of a super block that have no users. Those still referenced, being created or
// already being freed are passed over and stay on the list.
void super_inodes_evict(super_block *sb) {
  LIST_HEAD(dispose);
again:
  spin_lock(&sb->s_inode_list_lock);
  inode *ino, *next;
  list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
    if (__atomic_load_n(&ino->i_count, __ATOMIC_RELAXED)) continue;
    if (ino->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
    ino->i_state |= ISTATE_FREEING;
    // Frees i_lru from the LRU so that it can link the inode into the dispose list on the next
    // line.
    inode_lru_del(ino);
    list_add(&ino->i_lru, &dispose);
    // Once the lock is released, next may no longer exist, so the walk starts over. It still makes
    // progress, because the inodes collected so far are evicted first and have left the list.
    if (need_resched()) {
      spin_unlock(&sb->s_inode_list_lock);
      cond_resched();
      inode_dispose_list(&dispose);
      goto again;
    }
  }
  spin_unlock(&sb->s_inode_list_lock);
  inode_dispose_list(&dispose);
}

// Returns 1 if some inode had to stay because it was in use, or because it was dirty and
// kill_dirty was false. New and freeing inodes are skipped without being reported as busy.
int super_inodes_invalidate(super_block *sb, bool kill_dirty) {
  int busy = 0;
  LIST_HEAD(dispose);
  {
    spin_lock_guard g(&sb->s_inode_list_lock);
    inode *ino, *next;
    list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
      if (ino->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) continue;
      if ((ino->i_state & ISTATE_DIRTY_ALL) && !kill_dirty) {
        busy = 1;
        continue;
      }
      if (__atomic_load_n(&ino->i_count, __ATOMIC_RELAXED)) {
        busy = 1;
        continue;
      }
      ino->i_state |= ISTATE_FREEING;
      inode_lru_del(ino);
      list_add(&ino->i_lru, &dispose);
    }
  }
  inode_dispose_list(&dispose);
  return busy;
}

namespace {

// Judges one LRU entry. An inode in use, or with state bits beyond ISTATE_REFERENCED, leaves the
// list; a recently used one loses its mark and is rotated; the rest are marked as freeing and
// moved to the caller's list.
lru_status inode_lru_scan_one(list_head *item, list_lru_node *lru, spinlock_t *, void *arg) {
  list_head *freeable = (list_head *)arg;
  inode *ino = container_of(item, inode, i_lru);
  if (__atomic_load_n(&ino->i_count, __ATOMIC_RELAXED) || (ino->i_state & ~ISTATE_REFERENCED)) {
    // Busy or dirty: re-added when it becomes unused and clean again.
    list_lru_isolate(lru, item);
    irq_save_guard g;
    nr_unused--;
    return LRU_REMOVED;
  }
  if (ino->i_state & ISTATE_REFERENCED) {
    ino->i_state &= ~ISTATE_REFERENCED;
    return LRU_ROTATE;
  }
  // No page cache holds pages yet, and no buffers exist, so the strip-and-
  // retry step never applies.
  WARN_ON(ino->i_state & ISTATE_NEW);
  ino->i_state |= ISTATE_FREEING;
  // Only collected here, because eviction can sleep and the walk must not. super_inode_cache_prune
  // evicts them when the walk is over.
  list_lru_isolate_move(lru, item, freeable);
  irq_save_guard g;
  nr_unused--;
  return LRU_REMOVED;
}

}  // namespace

long super_inode_cache_prune(super_block *sb, shrink_control *sc) {
  LIST_HEAD(freeable);
  unsigned long nr = sc->nr_to_scan;
  unsigned long freed = list_lru_walk_one(&sb->s_inode_lru, sc->nid, nullptr, inode_lru_scan_one, &freeable, &nr);
  inode_dispose_list(&freeable);
  return (long)freed;
}

long inodes_count() { return clamp0(nr_inodes); }
long inodes_unused_count() { return clamp0(nr_unused); }
// Each counter is clamped before the subtraction and the result again after it: 5 inodes with -1
// unused gives 5, and 3 with 4 unused gives 0 instead of a negative number.
long inodes_in_use_count() { return clamp0(clamp0(nr_inodes) - clamp0(nr_unused)); }

void inodes_stat_refresh() {
  inodes_stat.nr_inodes = (unsigned long)inodes_count();
  inodes_stat.nr_unused = (unsigned long)inodes_unused_count();
}

int inode_count_sysctl(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // The live counters are signed and may dip below 0, so the table exports a clamped copy that is
  // renewed before each access.
  inodes_stat_refresh();
  return proc_doulongvec_minmax(t, write, ubuf, lenp, ppos);
}

// ---------------------------------------------------------------------------
// Times and privileges.

timespec current_fs_time(super_block *sb) { return fs_time_now(sb); }

static bool timespec_equal(const timespec *a, const timespec *b) {
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
static bool timespec_before(const timespec *a, const timespec *b) {
  return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

int generic_update_time(inode *ino, timespec *now, int flags) {
  if (flags & UT_ATIME) ino->i_atime = *now;
  if (flags & UT_VERSION) ino->i_version++;
  if (flags & UT_CTIME) ino->i_ctime = *now;
  if (flags & UT_MTIME) ino->i_mtime = *now;
  int dirty = (int)ISTATE_DIRTY_TIME;
  // On a lazytime mount, a change of times alone marks just ISTATE_DIRTY_TIME, which iput turns
  // into a real write later. A version change isn't put off and makes the inode dirty at once.
  if (!(ino->i_sb->s_flags & MS_LAZYTIME) || (flags & UT_VERSION)) dirty |= (int)ISTATE_DIRTY_SYNC;
  __mark_inode_dirty(ino, dirty);
  return 0;
}

namespace {

int update_time(inode *ino, timespec *now, int flags) {
  // A file system's own operation replaces the generic one entirely and has to mark the inode
  // dirty itself.
  if (ino->i_op->update_time) return ino->i_op->update_time(ino, now, flags);
  return generic_update_time(ino, now, flags);
}

// The flag and relative-atime rules, for an access time that differs from
// now (the equal-time test that ends them all already failed).
bool atime_update_needed(const path *p, inode *ino, timespec now) {
  mnt *m = p->mnt;
  super_block *sb = ino->i_sb;
  if (ino->i_flags & IFLAG_NOATIME) return false;
  if (sb->s_flags & (MS_RDONLY | MS_NOATIME)) return false;
  if ((sb->s_flags & MS_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  if (m->mnt_flags & MF_NOATIME) return false;
  if ((m->mnt_flags & MF_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  if (m->mnt_flags & MF_RELATIME) {
    // Under relative atime the old value is replaced only if a modification or change is not older
    // than it, or if it is a day old. With atime 200 and both other times 100, a read at 300
    // changes nothing, while one at 86600 does. A modification at exactly 200 also counts.
    bool update = !timespec_before(&ino->i_mtime, &ino->i_atime) || !timespec_before(&ino->i_ctime, &ino->i_atime) ||
                  (s64)now.tv_sec - ino->i_atime.tv_sec >= 24 * 60 * 60;
    if (!update) return false;
  }
  return true;
}

}  // namespace

namespace {

// The writes of the two updates, out of line: most calls find the times
// already equal to the clock's coarse time and need no frame for them.
noinline void touch_atime_write(const path *p, inode *ino) {
  super_block *sb = ino->i_sb;
  // The false argument means it doesn't wait: on a frozen file system the access time is simply
  // not updated, and the read goes on.
  if (!__sb_start_write(sb, SB_FREEZE_WRITE, false)) return;
  if (mnt_writer_enter(p->mnt) == 0) {
    timespec now = current_fs_time(sb);
    (void)update_time(ino, &now, UT_ATIME);
    mnt_writer_leave(p->mnt);
  }
  __sb_end_write(sb, SB_FREEZE_WRITE);
}

}  // namespace

// The rest of the two updates, out of line (file_times.h).
void touch_atime_rules(const path *p, inode *ino, timespec now) {
  if (atime_update_needed(p, ino, now)) touch_atime_write(p, ino);
}

int file_update_time_write(file *f, inode *ino, timespec now) {
  int flags = 0;
  if (!timespec_equal(&ino->i_mtime, &now)) flags |= UT_MTIME;
  if (!timespec_equal(&ino->i_ctime, &now)) flags |= UT_CTIME;
  if (ino->i_sb->s_flags & MS_I_VERSION) flags |= UT_VERSION;
  // A mount that refuses the writer is not treated as an error: the times stay as they were and
  // the caller sees 0.
  if (mnt_writer_enter(f->f_path.mnt)) return 0;
  int ret = update_time(ino, &now, flags);
  mnt_writer_leave(f->f_path.mnt);
  return ret;
}

void touch_atime(const path *p) { touch_atime_inline(p); }

int file_update_time(file *f) { return file_update_time_inline(f); }

// Returns which privilege bits a write must clear. Mode 04755 gives ATTR_KILL_SUID and 02755 gives
// ATTR_KILL_SGID, while 02644 gives 0 because group-execute is off. Callers with CAP_FSETID and
// files that aren't regular keep their bits.
int should_remove_suid(dentry *d) {
  umode_t mode = d->d_inode->i_mode;
  int kill = 0;
  if (mode & S_ISUID) kill = ATTR_KILL_SUID;
  // A set-group-ID bit without group-execute marks mandatory locking.
  if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kill |= ATTR_KILL_SGID;
  if (kill && !capable(CAP_FSETID) && S_ISREG(mode)) return kill;
  return 0;
}

// Returns a mask of what to drop, 0 for nothing, or a negative error from the capability check, so
// callers must test for below 0 before using it as a mask. IFLAG_NOSEC short-cuts this with the
// answer remembered by file_remove_privs.
int dentry_needs_remove_privs(dentry *d) {
  if (d->d_inode->i_flags & IFLAG_NOSEC) return 0;
  int kill = should_remove_suid(d);
  int caps = cap_inode_has_file_caps(d);
  if (caps < 0) return caps;
  if (caps) kill |= ATTR_KILL_PRIV;
  return kill;
}

int file_remove_privs(file *f) {
  dentry *d = f->f_path.dentry;
  inode *ino = d->d_inode;
  if (ino->i_flags & IFLAG_NOSEC) return 0;
  int kill = dentry_needs_remove_privs(d);
  if (kill < 0) return kill;
  int error = 0;
  if (kill) {
    inode_attr_change newattrs = {};
    // kill is positive here, as errors have already returned, so the cast can't turn an error code
    // into attribute bits.
    newattrs.ia_valid = ATTR_FORCE | (unsigned)kill;
    error = notify_change(d, &newattrs, nullptr);
  }
  // Nothing left to drop: later writes skip the check.
  if (!error && !(ino->i_mode & S_ISUID) && (ino->i_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
      (ino->i_sb->s_flags & SBF_NOSEC))
    ino->i_flags |= IFLAG_NOSEC;
  return error;
}

// Sets the type and the matching file operations. The device number is kept only for character and
// block devices. An unknown type is merely logged, with i_mode already stored and i_fop unchanged.
void init_special_inode(inode *ino, umode_t mode, dev_t rdev) {
  ino->i_mode = mode;
  if (S_ISCHR(mode)) {
    ino->i_fop = &chrdev_file_ops;
    ino->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    ino->i_fop = &def_blk_fops;
    ino->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    ino->i_fop = &pipe_file_ops;
  } else if (S_ISSOCK(mode)) {
    // Sockets bring their own operations with their layer.
  } else {
    pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, ino->i_sb->s_id, ino->i_ino);
  }
}

// Locks in address order, so two tasks that name the same pair in opposite order can't each hold
// one mutex and wait for the other. A null sorts first and is skipped, directories are skipped
// too, and an inode passed twice is locked once.
void lock_two_nondirectories(inode *a, inode *b) {
  if ((uintptr_t)a > (uintptr_t)b) {
    inode *t = a;
    a = b;
    b = t;
  }
  if (a && !S_ISDIR(a->i_mode)) mutex_lock(&a->i_mutex);
  if (b && !S_ISDIR(b->i_mode) && b != a) mutex_lock(&b->i_mutex);
}

// Applies the same tests as the locking side, so the arguments may come in either order, but
// neither inode may have turned into or from a directory in between.
void unlock_two_nondirectories(inode *a, inode *b) {
  if (a && !S_ISDIR(a->i_mode)) mutex_unlock(&a->i_mutex);
  if (b && !S_ISDIR(b->i_mode) && b != a) mutex_unlock(&b->i_mutex);
}

void inode_set_flags(inode *ino, unsigned int flags, unsigned int mask) {
  WARN_ON_ONCE(flags & ~mask);
  unsigned int old = __atomic_load_n(&ino->i_flags, __ATOMIC_RELAXED);
  // Retries until no one has changed i_flags in between, so bits outside the mask set by others
  // survive. Binary 1010 with mask 0011 and flags 0001 becomes 1001. A failed exchange reloads old
  // by itself.
  while (!__atomic_compare_exchange_n(&ino->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

bool inode_needs_sync(const inode *ino) {
  if ((ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & IFLAG_SYNC)) return true;
  // The directory-only sync settings are ignored for other inode types.
  if (S_ISDIR(ino->i_mode) && ((ino->i_sb->s_flags & MS_DIRSYNC) || (ino->i_flags & IFLAG_DIRSYNC))) return true;
  return false;
}

u64 bmap(inode *ino, unsigned long block) {
  // Goes through i_mapping, which need not be the inode's own i_data. A mapping that can't
  // translate blocks yields 0.
  if (!ino->i_mapping->a_ops->bmap) return 0;
  return ino->i_mapping->a_ops->bmap(ino->i_mapping, block);
}

// Meant as a drop_inode operation: the nonzero answer makes iput_final evict the inode at once
// instead of caching it.
int generic_delete_inode(inode *) { return 1; }

// ---------------------------------------------------------------------------
// Bad inodes: every operation fails with -EIO.

namespace {

// The error travels inside the pointer, so the caller has to test the result with IS_ERR rather
// than for null.
dentry *bad_lookup(inode *, dentry *, unsigned) { return (dentry *)ERR_PTR(-EIO); }
int bad_permission(inode *, int) { return -EIO; }
int bad_readlink(dentry *, char *, int) { return -EIO; }
int bad_create(inode *, dentry *, umode_t, bool) { return -EIO; }
int bad_link(dentry *, inode *, dentry *) { return -EIO; }
int bad_unlink(inode *, dentry *) { return -EIO; }
int bad_symlink(inode *, dentry *, const char *) { return -EIO; }
int bad_mkdir(inode *, dentry *, umode_t) { return -EIO; }
int bad_mknod(inode *, dentry *, umode_t, dev_t) { return -EIO; }
int bad_rename2(inode *, dentry *, inode *, dentry *, unsigned) { return -EIO; }
int bad_setattr(dentry *, inode_attr_change *) { return -EIO; }
int bad_getattr(mnt *, dentry *, inode_stat *) { return -EIO; }
int bad_setxattr(dentry *, const char *, const void *, size_t, int) { return -EIO; }
ssize_t bad_getxattr(dentry *, const char *, void *, size_t) { return -EIO; }
ssize_t bad_listxattr(dentry *, char *, size_t) { return -EIO; }
int bad_removexattr(dentry *, const char *) { return -EIO; }
int bad_file_open(inode *, file *) { return -EIO; }

// The table's address is also the mark of a bad inode: is_bad_inode compares i_op with it, so no
// other inode may use this table. rmdir shares bad_unlink because the signatures are the same.
constinit const inode_operations inode_bad_ops = {
    .lookup = bad_lookup,
    .permission = bad_permission,
    .readlink = bad_readlink,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_unlink,
    .mknod = bad_mknod,
    .rename2 = bad_rename2,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .setxattr = bad_setxattr,
    .getxattr = bad_getxattr,
    .listxattr = bad_listxattr,
    .removexattr = bad_removexattr,
};

constinit const file_operations inode_bad_file_ops = {.open = bad_file_open};

}  // namespace

bool is_bad_inode(const inode *ino) { return ino->i_op == &inode_bad_ops; }

// Unhashes the inode so new lookups miss it, then swaps in the failing operations. References and
// ISTATE_NEW are left alone, so a creator must still unlock and drop it, as iget_failed does. With
// the type now a regular file, inode_evict also passes over its device branches.
void make_bad_inode(inode *ino) {
  remove_inode_hash(ino);
  ino->i_mode = S_IFREG;
  timespec now = current_fs_time(ino->i_sb);
  ino->i_atime = ino->i_mtime = ino->i_ctime = now;
  ino->i_op = &inode_bad_ops;
  ino->i_fop = &inode_bad_file_ops;
}

