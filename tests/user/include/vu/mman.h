// Memory: protections, mapping flags, msync, locking, advice, remapping
// and memory files.
#pragma once

// Values for the memory system calls, held as long like the parameters of vu_syscall. Most groups
// are bits to combine, while the MADV_ values are a plain sequence from which a call takes one.
constexpr unsigned long PAGE_SIZE = 4096;

constexpr long PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4;
// MIPS numbering: MAP_ANONYMOUS is 0x20 on x86, so values can't be copied across.
constexpr long MAP_SHARED = 0x001, MAP_PRIVATE = 0x002, MAP_FIXED = 0x010, MAP_NORESERVE = 0x400,
               MAP_ANONYMOUS = 0x800, MAP_GROWSDOWN = 0x1000, MAP_LOCKED = 0x8000, MAP_POPULATE = 0x10000;
constexpr long MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr long MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4;
constexpr long MLOCK_ONFAULT = 1;
constexpr long MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
               MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11;
constexpr long MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr long MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2;
