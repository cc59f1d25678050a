// The in-core records of the flash journalling file system: one node
// reference per node on flash, one inode-cache entry per inode number, the
// per-erase-block and per-mount accounting, and the fragment tree and
// directory-entry list of an inode being read.
//
// Locking: the inode-cache hash, node chains, block lists and counters
// change under c->erase_completion_lock and c->inocache_lock (spin locks, so
// nothing on this uniprocessor); a fragment tree and directory list under
// the inode's mutex.
#pragma once
#include <veska/completion.h>
#include <veska/err.h>
#include <veska/uio.h>
#include <veska/fs.h>
#include <veska/jffs2.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/notifier.h>
#include <veska/rbtree.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/types.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

#include "compr.h"

struct mtd_device;
struct kmem_cache;
struct task_struct;
struct jffs2_sum_collector;
struct jffs2_xattr_state;
struct jffs2_inodirty;

// The two low bits of a reference's flash offset.
#define REF_UNCHECKED 0  // CRCs not yet verified
#define REF_OBSOLETE 1
#define REF_PRISTINE 2  // may be copied unchanged by the collector
#define REF_NORMAL 3    // live, but must be rewritten
#define REF_EMPTY_NODE 0xfffffffeu
#define REF_LINK_NODE 0xffffffffu

struct jffs2_node_ref {
  // The next reference of the same owner; the chain ends at the owner
  // record itself (inode-cache entry, datum or attribute reference).
  jffs2_node_ref *next_in_ino;
  u32 flash_offset;  // with the state in the low two bits
};
static_assert(sizeof(jffs2_node_ref) == 8);

static inline u32 ref_offset(const jffs2_node_ref *r) { return r->flash_offset & ~3u; }
static inline u32 ref_flags(const jffs2_node_ref *r) { return r->flash_offset & 3u; }
static inline bool ref_obsolete(const jffs2_node_ref *r) { return ref_flags(r) == REF_OBSOLETE; }
static inline void mark_ref_normal(jffs2_node_ref *r) { r->flash_offset = ref_offset(r) | REF_NORMAL; }

// 30 references and a link slot, so a block's chain is walked without a
// list node per reference.
#define REFS_PER_BLOCK 30
struct jffs2_refblock {
  jffs2_node_ref refs[REFS_PER_BLOCK + 1];
};
static_assert(sizeof(jffs2_refblock) == 31 * 8);

// The slot after r in flash order, or nothing after the last one written.
static inline jffs2_node_ref *ref_next(jffs2_node_ref *r) {
  r++;
  if (r->flash_offset == REF_LINK_NODE) {
    r = r->next_in_ino;
    if (!r) return nullptr;
  }
  if (r->flash_offset == REF_EMPTY_NODE) return nullptr;
  return r;
}

struct jffs2_dir_entry;
struct jffs2_xattr_ref;

// Inode-cache states.
#define INO_STATE_UNCHECKED 0
#define INO_STATE_CHECKING 1
#define INO_STATE_PRESENT 2
#define INO_STATE_CHECKEDABSENT 3
#define INO_STATE_GC 4
#define INO_STATE_READING 5
#define INO_STATE_CLEARING 6

#define INO_FLAGS_IS_DIR 0x02

#define RAWNODE_CLASS_INODE_CACHE 0
#define RAWNODE_CLASS_XATTR_DATUM 1
#define RAWNODE_CLASS_XATTR_REF 2

struct jffs2_inode_cache {
  // Scan-time entries; null afterwards, which is what ends node chains.
  jffs2_dir_entry *scan_dents;
  jffs2_node_ref *nodes;  // the entry itself when empty
  u8 class_;              // the same byte in the datum and reference records
  u8 flags;
  u16 state;
  u32 ino;
  jffs2_inode_cache *next;  // in its hash bucket, by rising inode number
  jffs2_xattr_ref *xref;
  u32 pino_nlink;  // link count, or a directory's parent; 0: unlinked
};

// A node reference's owner: the record its chain ends at.
static inline jffs2_inode_cache *jffs2_raw_ref_to_ic(jffs2_node_ref *raw) {
  while (raw->next_in_ino) raw = raw->next_in_ino;
  return reinterpret_cast<jffs2_inode_cache *>(raw);
}

struct jffs2_full_dnode {
  jffs2_node_ref *raw;
  u32 ofs;
  u32 size;   // dsize
  u32 frags;  // fragments that use it
};

struct jffs2_node_frag {
  rb_node rb;
  jffs2_full_dnode *node;  // none for a hole
  u32 size;
  u32 ofs;
};

struct jffs2_dir_entry {
  // During the mount the target's inode-cache entry, afterwards the node.
  union {
    jffs2_node_ref *raw;
    jffs2_inode_cache *ic;
  };
  jffs2_dir_entry *next;
  u32 version;
  u32 ino;  // 0: a deletion entry
  unsigned int nhash;
  u8 type;
  char name[];
};

struct jffs2_block {
  list_head list;
  int bad_count;
  u32 offset;
  u32 unchecked_size;
  u32 used_size;
  u32 dirty_size;
  u32 wasted_size;
  u32 free_size;  // always the tail: write position = offset + sector size - free
  u32 allocated_refs;
  jffs2_node_ref *first_node;
  jffs2_node_ref *last_node;
  jffs2_node_ref *gc_node;
};

// More than this much dirt (an inode header and 128 data bytes) makes a
// block worth collecting.
#define JFFS2_MIN_DATA_LEN 128u
#define JFFS2_DIRTY_THRESHOLD 196u
#define ISDIRTY(size) ((size) > JFFS2_DIRTY_THRESHOLD)

#define JFFS2_SB_FLAG_RO 1
#define JFFS2_SB_FLAG_SCANNING 2
#define JFFS2_SB_FLAG_BUILDING 4
#define JFFS2_SB_FLAG_EOF_SEEN 0x80

struct jffs2_mount_opts {
  jffs2_compr_setting compr;
  u32 rp_size;  // bytes
};

struct jffs2_fs_info {
  mtd_device *mtd;
  u32 highest_ino;
  u32 check_ino;  // next inode for the collector's check phase
  unsigned int flags;

  mutex alloc_sem;  // from a reservation until its node is written
  u32 cleanmarker_size;

  // Counters in bytes. used + dirty + free + erasing + bad + wasted +
  // unchecked = flash_size.
  u32 flash_size;
  u32 used_size;
  u32 dirty_size;
  u32 wasted_size;
  u32 free_size;
  u32 erasing_size;
  u32 bad_size;
  u32 sector_size;
  u32 unchecked_size;

  u32 nr_free_blocks;
  u32 nr_erasing_blocks;

  u8 resv_blocks_write;
  u8 resv_blocks_deletion;
  u8 resv_blocks_gctrigger;
  u8 resv_blocks_gcbad;
  u8 resv_blocks_gcmerge;
  u8 vdirty_blocks_gctrigger;
  u32 nospc_dirty_size;

  u32 nr_blocks;
  jffs2_block *blocks;
  jffs2_block *nextblock;  // the current write block
  jffs2_block *gcblock;

  list_head clean_list;
  list_head very_dirty_list;
  list_head dirty_list;
  list_head erasable_list;
  list_head erasable_pending_wbuf_list;
  list_head erasing_list;
  list_head erase_checking_list;
  list_head erase_pending_list;
  list_head erase_complete_list;
  list_head free_list;
  list_head bad_list;
  list_head bad_used_list;

  [[no_unique_address]] spinlock_t erase_completion_lock;
  waitqueue_head erase_wait;
  waitqueue_head inocache_wq;
  int inocache_hashsize;
  jffs2_inode_cache **inocache_list;
  [[no_unique_address]] spinlock_t inocache_lock;
  mutex erase_free_sem;

  jffs2_mount_opts mount_opts;
  bool sb_rdonly;  // mounted read-only

  // The collector thread: woken by the trigger, stopped at unmount.
  task_struct *gc_task;
  completion gc_thread_start;  // the thread is set up and runs
  bool gc_wanted;   // the trigger found work since the thread last looked
  bool gc_aborted;  // a pass found no space: only writers collect now
  // On the reboot chain from a successful mount to unmount: power-off and
  // reboot quiet the file system before the flash shuts down.
  notifier_block reboot_nb;
  jffs2_sum_collector *summary;  // for the current write block; none: no summaries
  jffs2_xattr_state *xattr;  // none: no attributes (the self-tests' bare records)
  super_block *os_priv;

  // The write buffer of page-written flash (fs/jffs2/wbuf.cpp); a page size
  // of 0 means none, and writes go straight to the device.
  u32 wbuf_pagesize;
  u8 *wbuf;
  u32 wbuf_ofs;                 // flash offset of the buffered page; 0xFFFFFFFF: not positioned
  u32 wbuf_len;                 // bytes of the page in use
  jffs2_inodirty *wbuf_inodes;  // inodes with data in the buffer
  rwsem wbuf_sem;
  delayed_work_item wbuf_dwork;
  u8 *oobbuf;    // NAND: out-of-band bytes of a few pages
  u32 oobavail;  // NAND: out-of-band bytes per page free for the file system
};

static inline jffs2_block *jffs2_block_of(jffs2_fs_info *c, u32 ofs) {
  return &c->blocks[ofs / c->sector_size];
}

// Lists, locks and wait queues of a fresh record; then every block of
// c->blocks (nr_blocks of sector_size bytes) as free space.
void jffs2_init_fs_info(jffs2_fs_info *c);
void jffs2_init_blocks(jffs2_fs_info *c);

// Object caches.
int jffs2_create_slab_caches();
void jffs2_destroy_slab_caches();
jffs2_full_dnode *jffs2_alloc_full_dnode();
void jffs2_free_full_dnode(jffs2_full_dnode *fn);
jffs2_node_frag *jffs2_alloc_node_frag();
void jffs2_free_node_frag(jffs2_node_frag *f);
jffs2_inode_cache *jffs2_alloc_inode_cache();
void jffs2_free_inode_cache(jffs2_inode_cache *ic);
jffs2_dir_entry *jffs2_alloc_dir_entry(size_t namelen);
void jffs2_free_dir_entry(jffs2_dir_entry *fd);

// Node references.
[[nodiscard]] int jffs2_prealloc_raw_node_refs(jffs2_fs_info *c, jffs2_block *jeb, int nr);
jffs2_node_ref *jffs2_link_node_ref(jffs2_fs_info *c, jffs2_block *jeb, u32 ofs, u32 len,
                                    jffs2_inode_cache *ic);
u32 __jffs2_ref_totlen(jffs2_fs_info *c, jffs2_block *jeb, jffs2_node_ref *ref);
static inline u32 ref_totlen(jffs2_fs_info *c, jffs2_block *jeb, jffs2_node_ref *ref) {
  return __jffs2_ref_totlen(c, jeb, ref);
}
[[nodiscard]] int jffs2_scan_dirty_space(jffs2_fs_info *c, jffs2_block *jeb, u32 size);
void jffs2_free_raw_node_refs(jffs2_fs_info *c);
// Frees the block's reference blocks; its references are gone with them.
void jffs2_free_jeb_refblocks(jffs2_block *jeb);
void jffs2_mark_node_obsolete(jffs2_fs_info *c, jffs2_node_ref *ref);

// The inode cache.
[[nodiscard]] int jffs2_init_inocache(jffs2_fs_info *c);
jffs2_inode_cache *jffs2_get_ino_cache(jffs2_fs_info *c, u32 ino);
void jffs2_add_ino_cache(jffs2_fs_info *c, jffs2_inode_cache *new_ic);
void jffs2_del_ino_cache(jffs2_fs_info *c, jffs2_inode_cache *old);
void jffs2_set_inocache_state(jffs2_fs_info *c, jffs2_inode_cache *ic, u16 state);
void jffs2_free_ino_caches(jffs2_fs_info *c);

// Directory-entry lists and fragment trees.
void jffs2_add_fd_to_list(jffs2_fs_info *c, jffs2_dir_entry *new_fd, jffs2_dir_entry **list);
jffs2_node_frag *jffs2_lookup_node_frag(rb_root *fragtree, u32 offset);
[[nodiscard]] int jffs2_add_full_dnode_to_fragtree(jffs2_fs_info *c, rb_root *root, jffs2_full_dnode *fn);
u32 jffs2_truncate_fragtree(jffs2_fs_info *c, rb_root *list, u32 size);
void jffs2_kill_fragtree(rb_root *root, jffs2_fs_info *c_delete);
void jffs2_obsolete_node_frag(jffs2_fs_info *c, jffs2_node_frag *f);

static inline jffs2_node_frag *frag_first(rb_root *root) {
  rb_node *n = rb_first(root);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
static inline jffs2_node_frag *frag_last(rb_root *root) {
  rb_node *n = rb_last(root);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
static inline jffs2_node_frag *frag_next(jffs2_node_frag *f) {
  rb_node *n = rb_next(&f->rb);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}
static inline jffs2_node_frag *frag_prev(jffs2_node_frag *f) {
  rb_node *n = rb_prev(&f->rb);
  return n ? container_of(n, jffs2_node_frag, rb) : nullptr;
}

// The in-core inode; its fragment tree, metadata node and entry list are
// guarded by sem.
struct jffs2_i {
  mutex sem;
  u32 highest_version;
  rb_root fragtree;
  jffs2_full_dnode *metadata;  // directories, devices and symbolic links
  jffs2_dir_entry *dents;
  u8 *target;  // a symbolic link's target, NUL-terminated
  jffs2_inode_cache *inocache;
  u16 flags;
  u8 usercompr;
  inode vfs_inode;  // last: the self-tests build records without one in use
};

[[nodiscard]] int jffs2_do_read_inode(jffs2_fs_info *c, jffs2_i *f, u32 ino, jffs2_raw_inode *latest_node);
// Whether an inode node's sizes agree: its data (csize) with its length on
// flash, its offset with the file size, and the data it carries with the
// one page it belongs to. A node that fails sizes no buffer.
bool jffs2_dnode_sizes_agree(jffs2_fs_info *c, jffs2_node_ref *ref, const jffs2_raw_inode *ri);
[[nodiscard]] int jffs2_read_dnode(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fd, u8 *buf, int ofs,
                                   int len);
[[nodiscard]] int jffs2_read_inode_range(jffs2_fs_info *c, jffs2_i *f, u8 *buf, u32 offset, u32 len);
void jffs2_do_clear_inode(jffs2_fs_info *c, jffs2_i *f);

// --- space and node writing -----------------------------------------------------

// Allocation modes of a reservation.
#define ALLOC_NORMAL 0
#define ALLOC_DELETION 1  // may dig into the deletion reserve
#define ALLOC_GC 2        // the collector's, with the mutex already held
#define ALLOC_NORETRY 3   // normal, but a failed write is not retried

// A summary size that asks for no summary space.
#define JFFS2_SUMMARY_NOSUM_SIZE 0xffffffffu

static inline u32 jffs2_write_pos(const jffs2_fs_info *c) {
  return c->nextblock->offset + c->sector_size - c->nextblock->free_size;
}
static inline bool jffs2_very_dirty(const jffs2_fs_info *c, u32 size) { return size >= c->sector_size / 2; }

// On success alloc_sem is held and one reference slot is reserved in the
// current write block; jffs2_complete_reservation gives both back.
[[nodiscard]] int jffs2_reserve_space(jffs2_fs_info *c, u32 minsize, u32 *len, int prio, u32 sumsize);
[[nodiscard]] int jffs2_reserve_space_gc(jffs2_fs_info *c, u32 minsize, u32 *len, u32 sumsize);
void jffs2_complete_reservation(jffs2_fs_info *c);
jffs2_node_ref *jffs2_add_physical_node_ref(jffs2_fs_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic);
// Block-list moves once a block is no longer written to.
void jffs2_close_write_block(jffs2_fs_info *c, jffs2_block *jeb);
// Byte-counter consistency; stops the system where they do not add up.
void jffs2_check_accounting(jffs2_fs_info *c, jffs2_block *jeb);

// Flash access (fs/jffs2/wbuf.cpp): one gathered write of a node with its
// summary record, through the write buffer where the flash has one; the
// read sees what the buffer holds.
[[nodiscard]] int jffs2_flash_writev(jffs2_fs_info *c, const kvec *vecs, unsigned long count, u32 to,
                                     size_t *retlen, u32 ino);
[[nodiscard]] int jffs2_flash_write(jffs2_fs_info *c, u32 ofs, u32 len, size_t *retlen, const u8 *buf);
// Straight to the device, never through the buffer.
[[nodiscard]] int jffs2_flash_direct_writev(jffs2_fs_info *c, const kvec *vecs, unsigned long count, u32 to,
                                            size_t *retlen);
[[nodiscard]] int jffs2_flash_read(jffs2_fs_info *c, u32 ofs, u32 len, size_t *retlen, u8 *buf);

static inline bool jffs2_is_writebuffered(const jffs2_fs_info *c) { return c->wbuf != nullptr; }
static inline bool jffs2_wbuf_dirty(const jffs2_fs_info *c) { return c->wbuf && c->wbuf_len; }
// NAND with an out-of-band area: clean markers and bad blocks live there.
bool jffs2_cleanmarker_oob(const jffs2_fs_info *c);
// Device set-up at mount by flash type, and its release.
[[nodiscard]] int jffs2_flash_setup(jffs2_fs_info *c);
void jffs2_flash_cleanup(jffs2_fs_info *c);
// The page in the buffer written out: with padding to the page's end (the
// caller holds alloc_sem), and for an inode's data (0: any writer's).
[[nodiscard]] int jffs2_flush_wbuf(jffs2_fs_info *c, bool pad);
int jffs2_flush_wbuf_pad(jffs2_fs_info *c);
int jffs2_flush_wbuf_gc(jffs2_fs_info *c, u32 ino);
// Out-of-band clean markers: 0 empty / present, 1 not, or an error.
[[nodiscard]] int jffs2_check_oob_empty(jffs2_fs_info *c, jffs2_block *jeb, bool ignore_cleanmarker);
[[nodiscard]] int jffs2_check_nand_cleanmarker(jffs2_fs_info *c, jffs2_block *jeb);
[[nodiscard]] int jffs2_write_nand_cleanmarker(jffs2_fs_info *c, jffs2_block *jeb);
// After an erase failure: 0 retry the block, 1 marked bad, or an error.
[[nodiscard]] int jffs2_write_nand_badblock(jffs2_fs_info *c, jffs2_block *jeb, u32 bad_offset);

jffs2_full_dnode *jffs2_write_dnode(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode);
jffs2_dir_entry *jffs2_write_dirent(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_dirent *rd, const u8 *name,
                                    u32 namelen, int alloc_mode);
// Files a written data node in the inode's fragment tree and drops a
// metadata node; a node that cannot be filed is obsoleted and freed.
[[nodiscard]] int jffs2_add_data_node(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fn);
[[nodiscard]] int jffs2_write_inode_range(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *buf,
                                          u32 offset, u32 writelen, u32 *retlen);
[[nodiscard]] int jffs2_do_new_inode(jffs2_fs_info *c, jffs2_i *f, u32 mode, jffs2_raw_inode *ri);
[[nodiscard]] int jffs2_do_create(jffs2_fs_info *c, jffs2_i *dir_f, jffs2_i *f, jffs2_raw_inode *ri,
                                  const char *name, int namelen);
[[nodiscard]] int jffs2_do_unlink(jffs2_fs_info *c, jffs2_i *dir_f, const char *name, int namelen,
                                  jffs2_i *dead_f, u32 time);
[[nodiscard]] int jffs2_do_link(jffs2_fs_info *c, jffs2_i *dir_f, u32 ino, u8 type, const char *name,
                                int namelen, u32 time);
// Header buffers from their object caches.
jffs2_raw_dirent *jffs2_alloc_raw_dirent();
void jffs2_free_raw_dirent(jffs2_raw_dirent *rd);
jffs2_raw_inode *jffs2_alloc_raw_inode();
void jffs2_free_raw_inode(jffs2_raw_inode *ri);

// --- collection, erasing and the collector thread ---------------------------------

[[nodiscard]] int jffs2_garbage_collect_pass(jffs2_fs_info *c);
bool jffs2_thread_should_wake(jffs2_fs_info *c);
void jffs2_garbage_collect_trigger(jffs2_fs_info *c);
[[nodiscard]] int jffs2_start_garbage_collect_thread(jffs2_fs_info *c);
void jffs2_stop_garbage_collect_thread(jffs2_fs_info *c);
// The check phase's build of an inode that is not in memory.
[[nodiscard]] int jffs2_do_crccheck_inode(jffs2_fs_info *c, jffs2_inode_cache *ic);

// --- the VFS side -------------------------------------------------------------

static inline jffs2_i *jffs2_inode_of(inode *i) { return container_of(i, jffs2_i, vfs_inode); }
static inline inode *jffs2_vfs_inode(jffs2_i *f) { return &f->vfs_inode; }
static inline jffs2_fs_info *jffs2_sb(super_block *sb) { return static_cast<jffs2_fs_info *>(sb->s_fs_info); }
// The inode the collector works on: read for a linked one, only a cached
// one for an unlinked one (null then).
jffs2_i *jffs2_gc_fetch_inode(jffs2_fs_info *c, u32 ino, bool unlinked);
void jffs2_gc_release_inode(jffs2_fs_info *c, jffs2_i *f);
u8 *jffs2_gc_fetch_page(jffs2_fs_info *c, jffs2_i *f, unsigned long offset, void **priv);
void jffs2_gc_release_page(jffs2_fs_info *c, u8 *pg_ptr, void **priv);
// Device numbers as a device inode's data: 2 bytes when both fit in 8 bits.
int jffs2_encode_dev(u8 *buf, dev_t rdev);
