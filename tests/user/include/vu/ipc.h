// System V IPC: keys and flags, control commands, and those of messages,
// semaphores and shared segments.
#pragma once

constexpr long IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3;
// The command bit asking for the 64-bit-time records.
constexpr int IPC_64 = 0x100;

constexpr int MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000, MSG_COPY = 0x4000;
constexpr int MSG_STAT = 11, MSG_INFO = 12;

constexpr int SEM_UNDO = 0x1000;
constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17,
              SEM_STAT = 18, SEM_INFO = 19;

constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_EXEC = 0x8000;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
