// Extended attributes of the flash journalling file system: a datum node
// holds one name and value, shared by every inode a reference node binds it
// to. Both records own node chains like an inode-cache entry does, with the
// same leading layout, so a node's owner is found the same way.
#pragma once
#include <veska/list.h>
#include <veska/rwsem.h>

#include "nodelist.h"

struct xattr_prefix_handler;

#define JFFS2_XFLAGS_HOT 0x01    // used since the last reclaim
#define JFFS2_XFLAGS_BIND 0x02   // must stay loaded for now
#define JFFS2_XFLAGS_DEAD 0x40
#define JFFS2_XFLAGS_INVALID 0x80  // failed its CRC

#define XATTRINDEX_HASHSIZE 57
#define XREF_TMPHASH_SIZE 128

struct jffs2_xattr_datum {
  void *always_null;     // where an inode-cache entry keeps its scan-time entries
  jffs2_node_ref *node;  // the newest first; ends at the datum itself
  u8 class_;             // RAWNODE_CLASS_XATTR_DATUM
  u8 flags;
  u16 xprefix;
  list_head xindex;  // the index bucket, the to-verify or the dead list
  list_head xall;    // every datum of the mount, for its release
  u32 refcnt;
  u32 xid;
  u32 version;
  u32 data_crc;
  u32 hashkey;
  char *xname;  // name, NUL and value in one buffer while loaded
  char *xvalue;
  u8 name_len;
  u16 value_len;
  bool verified;
};

struct jffs2_xattr_ref {
  void *always_null;
  jffs2_node_ref *node;
  u8 class_;  // RAWNODE_CLASS_XATTR_REF
  u8 flags;
  u16 unused;
  u32 xseqno;  // bit 0: a deletion
  // While the mount is built and once dead: the numbers the node holds;
  // otherwise the records they name.
  union {
    jffs2_inode_cache *ic;
    u32 ino;
  };
  union {
    jffs2_xattr_datum *xd;
    u32 xid;
  };
  jffs2_xattr_ref *next;  // of the inode, or of the temporary or dead list
};

static_assert(offsetof(jffs2_xattr_datum, node) == offsetof(jffs2_inode_cache, nodes));
static_assert(offsetof(jffs2_xattr_datum, class_) == offsetof(jffs2_inode_cache, class_));
static_assert(offsetof(jffs2_xattr_ref, node) == offsetof(jffs2_inode_cache, nodes));
static_assert(offsetof(jffs2_xattr_ref, class_) == offsetof(jffs2_inode_cache, class_));

// The per-mount state.
struct jffs2_xattr_state {
  u32 highest_xid;
  u32 highest_xseqno;
  list_head xattrindex[XATTRINDEX_HASHSIZE];
  list_head xattr_unchecked;
  list_head xattr_dead_list;
  list_head xattr_all;
  jffs2_xattr_ref *xref_dead_list;
  jffs2_xattr_ref *xref_temp;
  rwsem xattr_sem;
  u32 xdatum_mem_usage;
  u32 xdatum_mem_threshold;
};

// An inode-cache entry's references are checked once; this flag says so.
#define INO_FLAGS_XATTR_CHECKED 0x01

static inline bool is_xattr_ref_dead(const jffs2_xattr_ref *ref) { return ref->xseqno & JFFS2_XREF_DELETE_MARKER; }

[[nodiscard]] int jffs2_create_xattr_slabs();
void jffs2_destroy_xattr_slabs();

void jffs2_init_xattr_subsystem(jffs2_fs_info *c);
void jffs2_build_xattr_subsystem(jffs2_fs_info *c);
void jffs2_clear_xattr_subsystem(jffs2_fs_info *c);

// Scan time: the datum of an xid, made if new; a reference found.
jffs2_xattr_datum *jffs2_setup_xattr_datum(jffs2_fs_info *c, u32 xid, u32 version);
jffs2_xattr_ref *jffs2_alloc_xattr_ref();
void jffs2_scan_add_xref(jffs2_fs_info *c, jffs2_xattr_ref *ref);
// The chain position of a datum node older than the datum's version.
void jffs2_chain_old_datum_node(jffs2_xattr_datum *xd, jffs2_node_ref *raw);

// The collector's check phase: true once every datum is verified.
bool jffs2_verify_xattr(jffs2_fs_info *c);
void jffs2_xattr_delete_inode(jffs2_fs_info *c, jffs2_inode_cache *ic);
void jffs2_xattr_free_inode(jffs2_fs_info *c, jffs2_inode_cache *ic);
[[nodiscard]] int jffs2_garbage_collect_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd, jffs2_node_ref *raw);
[[nodiscard]] int jffs2_garbage_collect_xattr_ref(jffs2_fs_info *c, jffs2_xattr_ref *ref, jffs2_node_ref *raw);
// The erase took the last node of an owner record; a dead one goes.
void jffs2_release_xattr_owner(jffs2_fs_info *c, jffs2_inode_cache *owner);

extern const xattr_prefix_handler *const jffs2_xattr_handlers[];
ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size);
int jffs2_removexattr(dentry *d, const char *name);
