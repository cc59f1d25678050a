// The squashfs 4.0 image format: every field little-endian, every record
// packed (inodes and directory entries follow each other without padding
// inside metadata blocks, so records are read field by field into these
// layouts from byte buffers).
#pragma once
#include <veska/byteorder.h>
#include <veska/types.h>

constexpr u32 SQUASHFS_MAGIC = 0x73717368;  // "hsqs"
constexpr u16 SQUASHFS_MAJOR = 4;
constexpr u16 SQUASHFS_MINOR = 0;

constexpr u32 SQUASHFS_METADATA_SIZE = 8192;
constexpr u32 SQUASHFS_METADATA_LOG = 13;
constexpr u32 SQUASHFS_FILE_MAX_SIZE = 1048576;
constexpr u32 SQUASHFS_FILE_MAX_LOG = 20;
constexpr u32 SQUASHFS_NAME_LEN = 256;
constexpr u32 SQUASHFS_DIR_COUNT = 256;
constexpr u64 SQUASHFS_INVALID_BLK = ~0ull;
constexpr u32 SQUASHFS_INVALID_FRAG = 0xffffffffu;
constexpr u16 SQUASHFS_COMP_OPT = 10;  // flag bit: a compressor-options block follows

// Metadata block header: bit 15 stored uncompressed, low 15 bits the stored
// length (0 standing for 32768).
constexpr u16 SQUASHFS_COMPRESSED_BIT = 1u << 15;
static constexpr u32 squashfs_meta_stored(u16 hdr) {
  const u32 len = hdr & ~SQUASHFS_COMPRESSED_BIT;
  return len ? len : SQUASHFS_COMPRESSED_BIT;
}
static constexpr bool squashfs_meta_compressed(u16 hdr) { return !(hdr & SQUASHFS_COMPRESSED_BIT); }

// Data block length word: bit 24 stored uncompressed, low 24 bits the stored
// length; 0 is a sparse block.
constexpr u32 SQUASHFS_COMPRESSED_BIT_BLOCK = 1u << 24;
static constexpr u32 squashfs_block_stored(u32 w) { return w & ~SQUASHFS_COMPRESSED_BIT_BLOCK; }
static constexpr bool squashfs_block_compressed(u32 w) { return !(w & SQUASHFS_COMPRESSED_BIT_BLOCK); }

// Inode references: metadata block (from the inode table start) in bits
// 16-47, byte offset in its content in bits 0-15.
static constexpr u64 squashfs_inode_blk(u64 ref) { return ref >> 16; }
static constexpr u32 squashfs_inode_offset(u64 ref) { return (u32)(ref & 0xffff); }
static constexpr u64 squashfs_mkinode(u64 blk, u32 off) { return (blk << 16) + off; }

// Index arrays: one 64-bit block position per 8 KiB of table entries.
static constexpr u64 squashfs_index_bytes(u64 count, u32 entry_size) {
  return (count * entry_size + SQUASHFS_METADATA_SIZE - 1) / SQUASHFS_METADATA_SIZE * 8;
}

// Compression ids.
enum : u16 { ZLIB_COMPRESSION = 1, LZMA_COMPRESSION = 2, LZO_COMPRESSION = 3, XZ_COMPRESSION = 4, LZ4_COMPRESSION = 5 };

// Inode types.
enum : u16 {
  SQUASHFS_DIR_TYPE = 1,
  SQUASHFS_REG_TYPE = 2,
  SQUASHFS_SYMLINK_TYPE = 3,
  SQUASHFS_BLKDEV_TYPE = 4,
  SQUASHFS_CHRDEV_TYPE = 5,
  SQUASHFS_FIFO_TYPE = 6,
  SQUASHFS_SOCKET_TYPE = 7,
  SQUASHFS_LDIR_TYPE = 8,
  SQUASHFS_LREG_TYPE = 9,
  SQUASHFS_LSYMLINK_TYPE = 10,
  SQUASHFS_LBLKDEV_TYPE = 11,
  SQUASHFS_LCHRDEV_TYPE = 12,
  SQUASHFS_LFIFO_TYPE = 13,
  SQUASHFS_LSOCKET_TYPE = 14,
};

struct squashfs_super_block {
  le32 s_magic;
  le32 inodes;
  le32 mkfs_time;
  le32 block_size;
  le32 fragments;
  le16 compression;
  le16 block_log;
  le16 flags;
  le16 no_ids;
  le16 s_major;
  le16 s_minor;
  le64 root_inode;
  le64 bytes_used;
  le64 id_table_start;
  le64 xattr_id_table_start;
  le64 inode_table_start;
  le64 directory_table_start;
  le64 fragment_table_start;
  le64 lookup_table_start;
} __attribute__((packed));
static_assert(sizeof(squashfs_super_block) == 96);
static_assert(__builtin_offsetof(squashfs_super_block, root_inode) == 32);
static_assert(__builtin_offsetof(squashfs_super_block, lookup_table_start) == 88);

struct squashfs_base_inode {
  le16 inode_type;
  le16 mode;
  le16 uid;
  le16 guid;
  le32 mtime;
  le32 inode_number;
} __attribute__((packed));
static_assert(sizeof(squashfs_base_inode) == 16);

struct squashfs_ipc_inode {  // FIFO, socket
  squashfs_base_inode base;
  le32 nlink;
} __attribute__((packed));
static_assert(sizeof(squashfs_ipc_inode) == 20);

struct squashfs_lipc_inode {
  squashfs_base_inode base;
  le32 nlink;
  le32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_lipc_inode) == 24);

struct squashfs_dev_inode {
  squashfs_base_inode base;
  le32 nlink;
  le32 rdev;
} __attribute__((packed));
static_assert(sizeof(squashfs_dev_inode) == 24);

struct squashfs_ldev_inode {
  squashfs_base_inode base;
  le32 nlink;
  le32 rdev;
  le32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_ldev_inode) == 28);

struct squashfs_symlink_inode {  // the target follows
  squashfs_base_inode base;
  le32 nlink;
  le32 symlink_size;
} __attribute__((packed));
static_assert(sizeof(squashfs_symlink_inode) == 24);

struct squashfs_reg_inode {  // the block list follows
  squashfs_base_inode base;
  le32 start_block;
  le32 fragment;
  le32 offset;
  le32 file_size;
} __attribute__((packed));
static_assert(sizeof(squashfs_reg_inode) == 32);

struct squashfs_lreg_inode {
  squashfs_base_inode base;
  le64 start_block;
  le64 file_size;
  le64 sparse;
  le32 nlink;
  le32 fragment;
  le32 offset;
  le32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_lreg_inode) == 56);

struct squashfs_dir_inode {
  squashfs_base_inode base;
  le32 start_block;
  le32 nlink;
  le16 file_size;
  le16 offset;
  le32 parent_inode;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_inode) == 32);

struct squashfs_ldir_inode {  // the directory index follows
  squashfs_base_inode base;
  le32 nlink;
  le32 file_size;
  le32 start_block;
  le32 parent_inode;
  le16 i_count;
  le16 offset;
  le32 xattr;
} __attribute__((packed));
static_assert(sizeof(squashfs_ldir_inode) == 40);

struct squashfs_dir_index {  // the first name of the group follows
  le32 index;
  le32 start_block;
  le32 size;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_index) == 12);

struct squashfs_dir_header {
  le32 count;
  le32 start_block;
  le32 inode_number;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_header) == 12);

struct squashfs_dir_entry {  // the name follows
  le16 offset;
  le16 inode_number;  // signed difference from the group's base
  le16 type;
  le16 size;
} __attribute__((packed));
static_assert(sizeof(squashfs_dir_entry) == 8);

struct squashfs_fragment_entry {
  le64 start_block;
  le32 size;
  le32 unused;
} __attribute__((packed));
static_assert(sizeof(squashfs_fragment_entry) == 16);

struct squashfs_xz_options {
  le32 dictionary_size;
  le32 flags;
} __attribute__((packed));
static_assert(sizeof(squashfs_xz_options) == 8);
