// The directory-entry record and its flag bits. A dentry names one entry of
// one directory; a positive one points at its inode, a negative one records
// that the name does not exist. Lifetimes: a child holds a reference on its
// parent, a positive dentry one on its inode; an unused hashed dentry waits
// on its super block's LRU until pressure, unmount or invalidation.
#pragma once
#include <veska/fs.h>
#include <veska/lockref.h>

// One name component: length and hash, then the bytes (not necessarily
// NUL-terminated: a walk's components point into the whole path). On this
// big-endian machine the (length, hash) pair read as one 64-bit word has the
// length in the upper half, so both compare in one step.
struct hashed_name {
  u32 len;
  u32 hash;
  const unsigned char *name;
};
static_assert(sizeof(hashed_name) == 3 * sizeof(void *));

static inline u64 hashed_name_hash_len(const hashed_name *n) { return ((u64)n->len << 32) | n->hash; }
#define HASHED_NAME_INIT(n, l) {(u32)(l), 0, (const unsigned char *)(n)}

#define DNAME_INLINE_LEN 40

// Dentry flag bits.
#define DCACHE_OP_HASH 0x00000001u
#define DCACHE_OP_COMPARE 0x00000002u
#define DCACHE_OP_REVALIDATE 0x00000004u
#define DCACHE_OP_DELETE 0x00000008u
#define DCACHE_OP_PRUNE 0x00000010u
#define DCACHE_DISCONNECTED 0x00000020u
#define DCACHE_REFERENCED 0x00000040u
#define DCACHE_RCUACCESS 0x00000080u
#define DCACHE_CANT_MOUNT 0x00000100u
#define DCACHE_GENOCIDE 0x00000200u
#define DCACHE_SHRINK_LIST 0x00000400u
#define DCACHE_OP_WEAK_REVALIDATE 0x00000800u
#define DCACHE_NFSFS_RENAMED 0x00001000u
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x00004000u
#define DCACHE_DENTRY_KILLED 0x00008000u
#define DCACHE_MOUNTED 0x00010000u
#define DCACHE_NEED_AUTOMOUNT 0x00020000u
#define DCACHE_MANAGE_TRANSIT 0x00040000u
#define DCACHE_LRU_LIST 0x00080000u
#define DCACHE_ENTRY_TYPE 0x00700000u
#define DCACHE_MISS_TYPE 0x00000000u
#define DCACHE_WHITEOUT_TYPE 0x00100000u
#define DCACHE_DIRECTORY_TYPE 0x00200000u
#define DCACHE_AUTODIR_TYPE 0x00300000u
#define DCACHE_REGULAR_TYPE 0x00400000u
#define DCACHE_SPECIAL_TYPE 0x00500000u
#define DCACHE_SYMLINK_TYPE 0x00600000u
#define DCACHE_MAY_FREE 0x00800000u
#define DCACHE_FALLTHRU 0x01000000u
#define DCACHE_OP_SELECT_INODE 0x02000000u
#define DCACHE_OP_REAL 0x08000000u
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)

struct dentry_operations;
struct kmem_cache;

struct dentry {
  unsigned int d_flags;  // under d_lock
  unsigned int d_seq;    // lock-free walkers' change count
  hlist_node d_hash;     // a null back pointer means unhashed
  dentry *d_parent;      // a root is its own parent
  hashed_name d_name;
  inode *d_inode;  // null: negative
  unsigned char d_iname[DNAME_INLINE_LEN];
  lockref d_lockref;  // the reference count; its lock guards the fields above
  const dentry_operations *d_op;
  super_block *d_sb;
  unsigned long d_time;
  void *d_fsdata;
  list_head d_lru;
  list_head d_child;    // in the parent's d_subdirs
  list_head d_subdirs;  // own children
  // The inode-alias link while alive; the grace-period link once freed.
  union {
    hlist_node d_alias;
    deferred_callback d_rcu;
  };
};

// Names of DNAME_INLINE_LEN bytes and more live here; several dentries may
// share one after a rename. Allocated with length + 9 bytes.
struct dentry_long_name {
  union {
    int count;  // atomic
    deferred_callback rcu;
  };
  unsigned char name[1];
};
static_assert(offsetof(dentry_long_name, name) == 8);

struct dentry_operations {
  int (*d_revalidate)(dentry *d, unsigned int flags);
  int (*d_weak_revalidate)(dentry *d, unsigned int flags);
  int (*d_hash)(const dentry *d, hashed_name *name);
  int (*d_compare)(const dentry *parent, const dentry *d, unsigned int len, const char *str,
                   const hashed_name *name);
  int (*d_delete)(const dentry *d);
  void (*d_release)(dentry *d);
  void (*d_prune)(dentry *d);
  void (*d_iput)(dentry *d, inode *ino);
  char *(*d_dname)(dentry *d, char *buf, int buflen);
  mnt *(*d_automount)(path *p);
  int (*d_manage)(dentry *d, bool rcu_walk);
  inode *(*d_select_inode)(dentry *d, unsigned open_flags);
  dentry *(*d_real)(dentry *d, inode *ino);
};
static_assert(sizeof(dentry_operations) == 13 * sizeof(void *));

static inline inode *d_inode(const dentry *d) { return d->d_inode; }
static inline unsigned d_entry_type(const dentry *d) { return d->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_negative(const dentry *d) { return d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const dentry *d) { return !d_is_negative(d); }
static inline bool d_is_dir(const dentry *d) {
  return d_entry_type(d) == DCACHE_DIRECTORY_TYPE || d_entry_type(d) == DCACHE_AUTODIR_TYPE;
}
static inline bool d_is_symlink(const dentry *d) { return d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const dentry *d) { return d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_unhashed(const dentry *d) { return hlist_unhashed(&d->d_hash); }
static inline bool IS_ROOT(const dentry *d) { return d == d->d_parent; }
static inline bool d_mountpoint(const dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
static inline dentry *dget_dlock(dentry *d) {
  if (d) d->d_lockref.count++;
  return d;
}

// Inode operation-flag bits the cache learns once.
#define IOP_FASTPERM 0x1
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4

// Moves between hash chains (renames, splices, mount marks).
#include <veska/seqlock.h>
extern seqlock_t rename_lock;

// Counters and the "dentry-state" row: dentries, unused, age limit 45,
// wanted pages, two zero words.
struct dentry_stat_t {
  unsigned long nr_dentry;
  unsigned long nr_unused;
  unsigned long age_limit;
  unsigned long want_pages;
  unsigned long dummy[2];
};
extern dentry_stat_t dentry_state;
void dentry_state_refresh();
struct sysctl_table;
// fs/dentry-state: the counts refreshed, then the six words.
int dentry_state_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
long dentry_count();
long dentry_unused_count();

int dhash_entries_setup(char *str);  // "dhash_entries="
void __init vfs_hash_tables_init_early();
void __init vfs_caches_init_all();
extern kmem_cache *names_cachep;

// Allocation and attachment.
[[nodiscard]] dentry *dentry_alloc_raw(super_block *sb, const hashed_name *name);
[[nodiscard]] dentry *d_alloc(dentry *parent, const hashed_name *name);
[[nodiscard]] dentry *d_alloc_name(dentry *parent, const char *name);
[[nodiscard]] dentry *d_alloc_pseudo(super_block *sb, const hashed_name *name);
[[nodiscard]] dentry *d_make_root(inode *root_inode);
void d_set_d_op(dentry *d, const dentry_operations *op);
// The warnings of a dentry that already has operations or their flags.
void d_set_d_op_warn(const dentry *d);
// d_set_d_op itself, for a caller that names a constant table: the slot
// tests fold into the one store of the flags.
static __always_inline void d_set_d_op_inline(dentry *d, const dentry_operations *op) {
  if (__builtin_expect(d->d_op || (d->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                                                 DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE |
                                                 DCACHE_OP_SELECT_INODE | DCACHE_OP_REAL)),
                       0))
    d_set_d_op_warn(d);
  d->d_op = op;
  if (!op) return;
  // Most tables fill one or two slots: a test per slot, one store.
  unsigned flags = d->d_flags;
  if (op->d_hash) flags |= DCACHE_OP_HASH;
  if (op->d_compare) flags |= DCACHE_OP_COMPARE;
  if (op->d_revalidate) flags |= DCACHE_OP_REVALIDATE;
  if (op->d_weak_revalidate) flags |= DCACHE_OP_WEAK_REVALIDATE;
  if (op->d_delete) flags |= DCACHE_OP_DELETE;
  if (op->d_prune) flags |= DCACHE_OP_PRUNE;
  if (op->d_select_inode) flags |= DCACHE_OP_SELECT_INODE;
  if (op->d_real) flags |= DCACHE_OP_REAL;
  d->d_flags = flags;
}
void d_set_fallthru(dentry *d);
void d_instantiate(dentry *d, inode *ino);
[[nodiscard]] int d_instantiate_no_diralias(dentry *d, inode *ino);
dentry *d_instantiate_unique(dentry *d, inode *ino);
void d_tmpfile(dentry *d, inode *ino);
[[nodiscard]] dentry *d_obtain_alias(inode *ino);
[[nodiscard]] dentry *d_obtain_root(inode *ino);
dentry *d_splice_alias(inode *ino, dentry *d);
dentry *d_add_ci(dentry *d, inode *ino, hashed_name *name);
void d_rehash(dentry *d);
static inline void d_add(dentry *d, inode *ino) {
  d_instantiate(d, ino);
  d_rehash(d);
}

// Lookup.
[[nodiscard]] dentry *d_lookup(const dentry *parent, const hashed_name *name);
// With a reference; names compared byte for byte or by the parent's
// compare operation (the byte form calls nothing).
[[nodiscard]] dentry *dentry_lookup_hashed_bytes(const dentry *parent, const hashed_name *name);
[[nodiscard]] dentry *dentry_lookup_hashed_compare(const dentry *parent, const hashed_name *name);
[[nodiscard]] static inline dentry *dentry_lookup_hashed(const dentry *parent, const hashed_name *name) {
  if (parent->d_flags & DCACHE_OP_COMPARE) return dentry_lookup_hashed_compare(parent, name);
  return dentry_lookup_hashed_bytes(parent, name);
}
// The lock-free lookup in its two forms: names compared byte for byte (a
// function that calls nothing), or by the parent's compare operation.
dentry *dentry_lookup_lockfree_bytes(const dentry *parent, const hashed_name *name, unsigned *seqp);
dentry *dentry_lookup_lockfree_compare(const dentry *parent, const hashed_name *name, unsigned *seqp);
static inline dentry *dentry_lookup_lockfree(const dentry *parent, const hashed_name *name, unsigned *seqp) {
  if (parent->d_flags & DCACHE_OP_COMPARE) return dentry_lookup_lockfree_compare(parent, name, seqp);
  return dentry_lookup_lockfree_bytes(parent, name, seqp);
}
[[nodiscard]] dentry *d_hash_and_lookup(dentry *dir, hashed_name *name);
[[nodiscard]] dentry *d_find_alias(inode *ino);
[[nodiscard]] dentry *d_find_any_alias(inode *ino);
[[nodiscard]] dentry *dget_parent(dentry *d);
dentry *dentry_ancestor_child(dentry *p1, dentry *p2);
bool dentry_is_subdir(dentry *d, dentry *ancestor);
int have_submounts(dentry *parent);

// The lockref's lock takes no room and no time on this one processor, so
// a reference is a plain increment.
static inline dentry *dget(dentry *d) {
  if (d) d->d_lockref.count++;
  return d;
}
static inline unsigned d_count(const dentry *d) { return (unsigned)d->d_lockref.count; }
// The system has one processor: a dentry changes between two reads of a
// walker only through code that runs on this processor in between (an
// interrupt, a switch), which sees and leaves memory in program order. The
// count's reads need the compiler to keep the walker's reads between them,
// not a barrier instruction.
static inline unsigned int d_read_seqbegin(const dentry *d) {
  unsigned int s = __atomic_load_n(&d->d_seq, __ATOMIC_RELAXED);
  barrier();
  return s & ~1u;
}
static inline bool d_read_seqretry(const dentry *d, unsigned int seq) {
  barrier();
  return __atomic_load_n(&d->d_seq, __ATOMIC_RELAXED) != seq;
}
// Unlinked: unhashed and not a root.
static inline bool d_unlinked(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }

// Removal and release. Dropping a reference that is not the last is one
// decrement; the last goes to the keep-or-kill decision.
void dput_last(dentry *d);
static inline void dput(dentry *d) {
  if (d && d->d_lockref.count >= 2) {
    d->d_lockref.count--;
    return;
  }
  if (d) dput_last(d);
}
void __d_drop(dentry *d);
void d_drop(dentry *d);
void d_delete(dentry *d);
void d_invalidate(dentry *d);
void d_prune_aliases(inode *ino);
void d_genocide(dentry *parent);
void shrink_dcache_parent(dentry *parent);
void shrink_dcache_sb(super_block *sb);
long dcache_prune_sb(super_block *sb, shrink_control *sc);
void dcache_shrink_for_umount(super_block *sb);
[[nodiscard]] int dentry_set_mounted(dentry *d);

// Moves and names.
void d_move(dentry *d, dentry *target);
void dentry_exchange(dentry *d1, dentry *d2);
void dentry_update_name_case(dentry *d, const hashed_name *name);

// Path builders: text at the end of the buffer, or an error pointer.
char *d_path(const path *p, char *buf, int buflen);
char *path_name_from_root(const path *p, const path *root, char *buf, int buflen);
char *dentry_path_raw(dentry *d, char *buf, int buflen);
char *dentry_path_with_deleted(dentry *d, char *buf, int buflen);
char *simple_dname(dentry *d, char *buf, int buflen);
__printf(4, 5) char *dentry_name_format(dentry *d, char *buf, int buflen, const char *fmt, ...);
extern "C" long sys_getcwd(u32 buf, unsigned long size);

static inline const char *d_name_str(const dentry *d) { return (const char *)d->d_name.name; }
