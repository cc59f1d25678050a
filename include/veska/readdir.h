// Directory iteration: a file system's iterate operation reads the
// context's position, emits entries through its actor and advances the
// position past each one accepted; a non-zero actor answer stops it.
#pragma once
#include <veska/fs.h>

// File types of emitted entries (the type nibble of the mode).
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

struct dir_iter_ctx;
typedef int (*dir_emit_actor)(dir_iter_ctx *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                              unsigned type);
struct dir_iter_ctx {
  dir_emit_actor actor;
  loff_t pos;
};

static inline bool dir_emit(dir_iter_ctx *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

// The user record lengths: getdents 10 + name + NUL + type byte, rounded
// to 4; getdents64 19 + name + NUL, rounded to 8.
static constexpr int getdents_reclen(int namlen) { return (namlen + 15) & ~3; }
static constexpr int getdents64_reclen(int namlen) { return (19 + namlen + 1 + 7) & ~7; }
static_assert(getdents_reclen(1) == 16 && getdents_reclen(5) == 20 && getdents_reclen(6) == 20 &&
              getdents_reclen(14) == 28);
static_assert(getdents64_reclen(1) == 24 && getdents64_reclen(5) == 32 && getdents64_reclen(6) == 32 &&
              getdents64_reclen(14) == 40);

[[nodiscard]] int iterate_dir(file *f, dir_iter_ctx *ctx);

extern "C" {
long sys_old_readdir(unsigned int fd, u32 dirent, unsigned int count);
long sys_getdents(unsigned int fd, u32 dirent, unsigned int count);
long sys_getdents64(unsigned int fd, u32 dirent, unsigned int count);
}
