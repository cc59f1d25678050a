// Files and descriptors: open flags, the *at calls' arguments, file types,
// seeks, fcntl commands with their locks, leases and seals, whole-file
// locks, space allocation, extended attributes and splicing, as this
// kernel's o32 interface has them.
#pragma once

// Open flags.
constexpr int O_RDONLY = 0x0, O_WRONLY = 0x1, O_RDWR = 0x2, O_ACCMODE = 0x3;
constexpr int O_APPEND = 0x8, O_DSYNC = 0x10, O_NONBLOCK = 0x80, O_CREAT = 0x100, O_TRUNC = 0x200,
              O_EXCL = 0x400, O_NOCTTY = 0x800, O_ASYNC = 0x1000, O_LARGEFILE = 0x2000, O_SYNC = 0x4010,
              O_DIRECT = 0x8000, O_DIRECTORY = 0x10000, O_NOFOLLOW = 0x20000, O_NOATIME = 0x40000,
              O_CLOEXEC = 0x80000, O_PATH = 0x200000, O_TMPFILE = 0x410000;

// The *at calls.
constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, AT_SYMLINK_FOLLOW = 0x400,
              AT_NO_AUTOMOUNT = 0x800, AT_EMPTY_PATH = 0x1000;
constexpr int RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2, RENAME_WHITEOUT = 4;

// File types in a mode.
constexpr int S_IFMT = 0xF000, S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFBLK = 0x6000,
              S_IFREG = 0x8000, S_IFLNK = 0xA000, S_IFSOCK = 0xC000;
constexpr int S_ISUID = 04000, S_ISGID = 02000, S_ISVTX = 01000;

constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2, SEEK_DATA = 3, SEEK_HOLE = 4;

// fcntl commands.
constexpr int F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_SETLK = 6, F_SETLKW = 7,
              F_SETSIG = 10, F_GETSIG = 11, F_GETLK = 14, F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETOWN = 23,
              F_SETOWN = 24, F_GETLK64 = 33, F_SETLK64 = 34, F_SETLKW64 = 35, F_OFD_GETLK = 36,
              F_OFD_SETLK = 37, F_OFD_SETLKW = 38, F_SETLEASE = 1024, F_GETLEASE = 1025, F_NOTIFY = 1026,
              F_DUPFD_CLOEXEC = 1030, F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032, F_ADD_SEALS = 1033,
              F_GET_SEALS = 1034;
constexpr int FD_CLOEXEC = 1;
// Record lock and lease types.
constexpr int F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2;
// Seals of a memory file.
constexpr int F_SEAL_SEAL = 1, F_SEAL_SHRINK = 2, F_SEAL_GROW = 4, F_SEAL_WRITE = 8;

// Whole-file locks (flock).
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;

// fallocate modes.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1, FALLOC_FL_PUNCH_HOLE = 0x2, FALLOC_FL_COLLAPSE_RANGE = 0x8,
              FALLOC_FL_ZERO_RANGE = 0x10, FALLOC_FL_INSERT_RANGE = 0x20;

// Extended attributes.
constexpr int XATTR_CREATE = 0x1, XATTR_REPLACE = 0x2;

// splice, tee and vmsplice.
constexpr unsigned SPLICE_F_MOVE = 0x01, SPLICE_F_NONBLOCK = 0x02, SPLICE_F_MORE = 0x04, SPLICE_F_GIFT = 0x08;

// The bytes ready to read (FIONREAD) and non-blocking mode (FIONBIO).
constexpr long FIONREAD = 0x467f, FIONBIO = 0x667e;
