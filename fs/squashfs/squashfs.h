// The compressed read-only file system's in-memory records, shared by its
// files: the mounted image, the block caches, the output sinks of block
// reads, the codec table and the per-inode fields.
#pragma once
#include <veska/fs.h>
#include <veska/mutex.h>
#include <veska/types.h>
#include <veska/wait.h>

#include "squashfs_fs.h"

struct buffer_head;
struct page;
struct squashfs_sb_info;

// Where a block read puts its bytes: plain 4096-byte buffers, or
// page-cache pages (some possibly absent) mapped one at a time.
struct squashfs_page_sink {
  void **buffers;  // buffers, or page pointers for a page sink
  void *cur;       // the buffer being filled
  void *(*first)(squashfs_page_sink *s);
  void *(*next)(squashfs_page_sink *s);
  void (*finish)(squashfs_page_sink *s);
  int count;
  int length;
  int index;
};
squashfs_page_sink *squashfs_buffer_sink(void **buffers, int count, int length);
squashfs_page_sink *squashfs_page_sink_make(page **pages, int count, int length);
void squashfs_sink_free(squashfs_page_sink *s);
static inline void *squashfs_first_page(squashfs_page_sink *s) { return s->first(s); }
static inline void *squashfs_next_page(squashfs_page_sink *s) { return s->next(s); }
static inline void squashfs_finish_page(squashfs_page_sink *s) { s->finish(s); }

struct squashfs_block_cache;

struct squashfs_cache_slot {
  u64 block;  // SQUASHFS_INVALID_BLK when empty
  int length;
  int refcount;
  u64 next_index;
  int pending;
  int error;
  int num_waiters;
  waitqueue_head wait_queue;
  squashfs_block_cache *cache;
  void **data;
  squashfs_page_sink *sink;
};

struct squashfs_block_cache {
  const char *name;
  int entries;
  int curr_blk;  // last hit
  int next_blk;  // where the victim search starts
  int num_waiters;
  int unused;
  int block_size;
  int pages;
  waitqueue_head wait_queue;
  squashfs_cache_slot *entry;
};

squashfs_block_cache *squashfs_cache_init(const char *name, int entries, int block_size);
void squashfs_cache_delete(squashfs_block_cache *cache);
[[nodiscard]] squashfs_cache_slot *squashfs_cache_lookup(super_block *sb, squashfs_block_cache *cache, u64 block,
                                                         int length);
void squashfs_cache_release(squashfs_cache_slot *entry);
int squashfs_copy_out(void *buffer, squashfs_cache_slot *entry, int offset, int length);
[[nodiscard]] int squashfs_read_meta(super_block *sb, void *buffer, u64 *block, int *offset, int length);
[[nodiscard]] squashfs_cache_slot *squashfs_get_fragment(super_block *sb, u64 start_block, int length);
[[nodiscard]] squashfs_cache_slot *squashfs_get_datablock(super_block *sb, u64 start_block, int length);
// A new buffer of `length` raw bytes, or an error pointer.
[[nodiscard]] void *squashfs_read_raw(super_block *sb, u64 block, int length);

// Reads the block at `index` (length word 0: a metadata block) into the
// sink; the bytes placed, or a negative error.
[[nodiscard]] int squashfs_read_data(super_block *sb, u64 index, int length, u64 *next_index,
                                     squashfs_page_sink *sink);

// One row of the compressor table.
struct squashfs_codec {
  void *(*init)(squashfs_sb_info *msblk, void *options);
  void *(*read_options)(squashfs_sb_info *msblk, void *buffer, int length);
  void (*free)(void *state);
  int (*decompress)(squashfs_sb_info *msblk, void *state, buffer_head **bh, int b, int offset, int length,
                    squashfs_page_sink *out);
  int id;
  const char *name;
  int supported;
};
const squashfs_codec *squashfs_lookup_decompressor(int id);
[[nodiscard]] int squashfs_decompressor_setup(super_block *sb, unsigned short flags);
void squashfs_decompressor_destroy(squashfs_sb_info *msblk);
[[nodiscard]] int squashfs_decompress(squashfs_sb_info *msblk, buffer_head **bh, int b, int offset, int length,
                                      squashfs_page_sink *out);
extern const squashfs_codec squashfs_xz_comp_ops;

// The file block-list index: 8 slots per mounted image, each remembering
// up to 127 points of one file's block list.
constexpr int SQUASHFS_META_INDEXES = (int)(SQUASHFS_METADATA_SIZE / sizeof(unsigned int));
constexpr int SQUASHFS_META_ENTRIES = 127;
constexpr int SQUASHFS_META_SLOTS = 8;
struct meta_entry {
  u64 data_block;
  unsigned int index_block;
  unsigned short offset;
  unsigned short pad;
};
struct meta_index {
  unsigned int inode_number;
  unsigned int offset;
  unsigned short entries;
  unsigned short skip;
  unsigned short locked;
  unsigned short pad;
  meta_entry meta_entry[SQUASHFS_META_ENTRIES];
};
static_assert(sizeof(meta_index) <= 2048);

struct squashfs_sb_info {
  const squashfs_codec *decompressor;
  int devblksize;
  int devblksize_log2;
  squashfs_block_cache *block_cache;     // "metadata"
  squashfs_block_cache *fragment_cache;  // "fragment", none without fragments
  squashfs_block_cache *read_page;       // "data"
  int next_meta_index;
  le64 *id_table;
  le64 *fragment_index;
  le64 *xattr_id_table;
  mutex meta_index_mutex;
  meta_index *meta_index;
  void *stream;
  le64 *inode_lookup_table;
  u64 inode_table;
  u64 directory_table;
  u64 xattr_table;
  unsigned int block_size;
  unsigned short block_log;
  long long bytes_used;
  unsigned int inodes;
  // Table sizes, so that indexes from inodes, entries and handles are
  // checked before anything is read.
  unsigned int ids;
  unsigned int fragments;
};

// The file system's fields in front of each VFS inode.
struct squashfs_inode_info {
  u64 start;
  int offset;
  u64 xattr;
  unsigned int xattr_size;
  int xattr_count;
  union {
    struct {
      u64 fragment_block;
      int fragment_size;
      int fragment_offset;
      u64 block_list_start;
    };
    struct {
      u64 dir_idx_start;
      int dir_idx_offset;
      int dir_idx_cnt;
      int parent;
    };
  };
  inode vfs_inode;
};
static inline squashfs_inode_info *squashfs_i(inode *ino) {
  return (squashfs_inode_info *)((char *)ino - __builtin_offsetof(squashfs_inode_info, vfs_inode));
}
static inline squashfs_sb_info *squashfs_sb(super_block *sb) { return (squashfs_sb_info *)sb->s_fs_info; }

// Index arrays and entry lookups.
[[nodiscard]] le64 *squashfs_read_index_array(super_block *sb, u64 start, u64 next_table, u64 count,
                                              u32 entry_size, bool count_may_be_zero);
[[nodiscard]] int squashfs_get_id(super_block *sb, unsigned int index, unsigned int *id);
[[nodiscard]] int squashfs_frag_lookup(super_block *sb, unsigned int fragment, u64 *fragment_block);
[[nodiscard]] long long squashfs_inode_lookup(super_block *sb, unsigned int ino_num);

// Inodes.
[[nodiscard]] inode *squashfs_iget(super_block *sb, u64 ino_ref, unsigned int ino_number);
[[nodiscard]] int squashfs_read_inode(inode *ino, u64 ino_ref);

// Block lists.
[[nodiscard]] int squashfs_read_block_list_entry(inode *ino, int index, u64 *block);

extern const file_operations squashfs_dir_ops;
extern const inode_operations squashfs_dir_inode_ops;
extern const address_space_operations squashfs_aops;
extern const address_space_operations squashfs_symlink_aops;
extern const inode_operations squashfs_symlink_inode_ops;
extern const export_operations squashfs_export_ops;
extern const file_operations squashfs_file_ops;

// A zeroed array of n elements, none on overflow or when memory is short.
void *squashfs_calloc(size_t n, size_t size);

#define SQUASHFS_ERROR(fmt, ...) printk(KERN_ERR "SQUASHFS error: " fmt, ##__VA_ARGS__)
