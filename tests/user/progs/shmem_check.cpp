// /init of the shared-memory archive: memfd files (flags, names, sparse
// files with data and hole seeking, preallocation and hole punching), the
// four seals, shared anonymous mappings and shared file mappings seen by
// two processes, and System V segments through the ipc() call (attach,
// detach, removal while attached, read-only attaches, permissions), and
// tmpfs renames that exchange names or leave a whiteout.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// These are MIPS o32 call numbers, which start at 4000. They go unchanged to vu_syscall, whose
// result the checks compare with negated error numbers.
enum : long {
  NR_memfd_create = 4354, NR_fcntl = 4055, NR_fallocate = 4320, NR_ftruncate_ = 4093, NR_ipc = 4117,
  NR_setuid_ = 4023,
};
// Several values are specific to MIPS and differ from other Linux ports, for example EOPNOTSUPP,
// which is 122 here.
enum : long {
  EPERM = 1, EFAULT = 14, EBUSY = 16, EACCES = 13, EINVAL = 22, ENXIO = 6, EIDRM = 36, EOPNOTSUPP = 122,
};
enum : long {
  PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x800,
};
enum : int {
  F_GETFD = 1, F_ADD_SEALS = 1033, F_GET_SEALS = 1034, SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4,
  SEAL_WRITE = 8, MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2, SEEK_SET_ = 0, SEEK_DATA = 3, SEEK_HOLE = 4,
  FALLOC_KEEP_SIZE = 1, FALLOC_PUNCH_HOLE = 2,
};
// IPC_PRIVATE and IPC_RMID are both 0 but go in different arguments, the key and the command.
// IPC_64 is ORed into a command to select the record layout of shmid64.
enum : int {
  IPC_PRIVATE = 0, IPC_CREAT = 0x200, IPC_RMID = 0, IPC_STAT = 2, IPC_64 = 0x100, SHM_RDONLY = 0x1000,
  SHM_RND = 0x2000,
};
constexpr unsigned long PAGE = 4096;

// check_no counts from 1, so 0 in first_failure can mean that nothing has failed yet.
int failures, first_failure, check_no;
// Numbers follow execution order, so a check inserted early shifts the number of each later one.
// Forked children must not call this: they would count in their own copy of the counters. They
// report through their exit code instead, and the parent does the check.
void check(bool ok, const char *what) {
  check_no++;
  if (!tap_ok(ok, "%s", what)) {
    failures++;
    if (!first_failure) first_failure = check_no;
  }
}

long memfd(const char *name, long flags) { return vu_syscall(NR_memfd_create, (long)name, flags); }
long fcntl(int fd, long cmd, long arg = 0) { return vu_syscall(NR_fcntl, fd, cmd, arg); }
long lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }
long ftruncate(int fd, long len) { return vu_syscall(NR_ftruncate_, fd, len); }
// The offset and length are 64-bit arguments, each split over two registers with the high word
// first. The high words are fixed at 0.
long fallocate(int fd, int mode, long off, long len) {
  return vu_syscall(NR_fallocate, fd, mode, 0, off, 0, len);
}
// Seeks and then writes, so unlike the usual call of this name it moves the file position. Code
// that depends on the position must seek again afterwards.
long pwrite(int fd, const void *buf, long n, long off) {
  lseek(fd, off, SEEK_SET_);
  return sys_write(fd, buf, (size_t)n);
}
long pread(int fd, void *buf, long n, long off) {
  lseek(fd, off, SEEK_SET_);
  return sys_read(fd, buf, (size_t)n);
}
// The last argument of mmap2, the file offset, is fixed at 0, so a file mapping starts at the
// beginning of the file. MIPS user addresses lie below 0x80000000 and are positive as a long,
// which is why callers can take a result above 0 as success.
long mmap(unsigned long addr, unsigned long len, long prot, long flags, int fd) {
  return vu_syscall(NR_mmap2, (long)addr, (long)len, prot, flags, fd, 0);
}
long munmap(long addr, unsigned long len) { return vu_syscall(NR_munmap, addr, (long)len); }

// One system call carries the System V operations, and the first argument selects which: 21
// attaches, 22 detaches, 23 gets a segment and 24 controls it.
long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0) {
  return vu_syscall(NR_ipc, call, first, second, third, (long)ptr, fifth);
}
long shmget(long key, long size, int flg) { return ipc(23, key, size, flg, nullptr); }
// The attach address comes back through the third argument.
long shmat(long id, unsigned long addr, int flg, unsigned long *raddr) {
  // The return value is only 0 or a negated error; the address has to be read from *raddr after a
  // 0.
  return ipc(21, id, flg, (long)raddr, (const void *)addr);
}
long shmdt(unsigned long addr) { return ipc(22, 0, 0, 0, (const void *)addr); }
long shmctl(long id, int cmd, void *buf) { return ipc(24, id, cmd, 0, buf); }

struct perm64 {
  int key;
  unsigned uid, gid, cuid, cgid, mode;
  unsigned short seq, pad;
  unsigned r[2];
};
struct shmid64 {
  perm64 perm;
  unsigned segsz, atime, dtime, ctime;
  int cpid, lpid;
  unsigned nattch, r[2];
};
// The kernel fills this record, so its size must match: 36 bytes of perm, 16 for the size and
// times, 8 for the two pids and 12 for the rest make 72. Swapping two fields of equal size would
// still pass this test.
static_assert(sizeof(shmid64) == 72);

// A child has to end here and never return from its branch, or it would go on to run the parent's
// checks. The loop keeps the noreturn promise, since the compiler can't know that the call doesn't
// come back.
[[noreturn]] void child_exit(long code) {
  vu_syscall(NR_exit, code);
  for (;;) {
  }
}
// A failed wait gives -1, whose low seven bits are 0x7f. That matches neither a normal exit nor
// signal 11, so callers need no separate test for it.
long wait_status(long pid) {
  int status = -1;
  long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return r == pid ? status : -1;
}
// An exit code sits in bits 8 to 15: exit 2 gives status 0x200 and the result 2. A child killed by
// a signal has nonzero low bits and gives -1, so use wait_status where the signal itself matters.
long child_code(long pid) {
  long s = wait_status(pid);
  return (s & 0x7f) ? -1 : (s >> 8) & 0xff;
}

bool all_zero(const char *p, unsigned long n) {
  for (unsigned long i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Scratch space shared by the file tests, large enough for their biggest transfer of three pages.
// A pread overwrites it, so it is refilled before a test writes a new pattern.
char buf[3 * PAGE];

void memfd_basics() {
  check(memfd("x", 4) == -EINVAL, "memfd_create with an unknown flag: EINVAL");
  check(memfd((const char *)8, 0) == -EFAULT, "an unreadable name: EFAULT");
  char name[251];
  // Linux allows 255 characters in a name and puts "memfd:" in front, which leaves 249. The
  // terminator is first placed after 250 characters and then moved one back to test both sides of
  // the limit.
  memset(name, 'n', 250);
  name[250] = 0;
  check(memfd(name, 0) == -EINVAL, "a 250-character name: EINVAL");
  name[249] = 0;
  long fd = memfd(name, MFD_CLOEXEC);
  check(fd >= 0, "a 249-character name is accepted");
  check(fcntl((int)fd, F_GETFD) == 1, "MFD_CLOEXEC sets close-on-exec");
  check(fcntl((int)fd, F_GET_SEALS) == SEAL_SEAL, "without MFD_ALLOW_SEALING the file is sealed against seals");
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_GROW) == -EPERM, "so adding a seal gives EPERM");
  // A write of 100 bytes at 10 into a new page leaves the rest zero.
  memset(buf, 'w', 100);
  check(pwrite((int)fd, buf, 100, 10) == 100, "write into a new file");
  // Filling the buffer with ones first proves that the zeros come from the read. The file ends at
  // 10 + 100 = 110, so a request for a whole page returns 110.
  memset(buf, 1, PAGE);
  check(pread((int)fd, buf, PAGE, 0) == 110 && all_zero(buf, 10) && buf[10] == 'w' && buf[109] == 'w',
        "read back stops at the size, bytes before the write are zero");
  sys_close((int)fd);
}

void sparse_files() {
  long fd = memfd("sparse", 0);
  // One page of data at index 5 of a 24 KiB file.
  check(ftruncate((int)fd, 6 * PAGE) == 0, "grow a memfd with ftruncate");
  memset(buf, 'd', PAGE);
  check(pwrite((int)fd, buf, PAGE, 5 * PAGE) == (long)PAGE, "write its last page");
  check(lseek((int)fd, 0, SEEK_DATA) == (long)(5 * PAGE), "SEEK_DATA from 0 finds the page at index 5");
  // The end of a file counts as a hole, so data that runs up to the end gives the size, 24576.
  check(lseek((int)fd, 5 * PAGE, SEEK_HOLE) == (long)(6 * PAGE), "SEEK_HOLE from there gives the size");
  check(lseek((int)fd, 0, SEEK_HOLE) == 0, "SEEK_HOLE inside a hole is the offset itself");
  check(lseek((int)fd, 6 * PAGE, SEEK_DATA) == -ENXIO, "SEEK_DATA at the size: ENXIO");
  check(lseek((int)fd, -1, SEEK_DATA) == -EINVAL, "a negative offset: EINVAL");
  check(pread((int)fd, buf, PAGE, PAGE) == (long)PAGE && all_zero(buf, PAGE), "a hole reads as zeros");
  check(lseek((int)fd, 0, SEEK_DATA) == (long)(5 * PAGE), "reading the hole allocated nothing");

  // Punching the middle of three written pages.
  long f2 = memfd("punch", 0);
  memset(buf, 'p', 3 * PAGE);
  check(pwrite((int)f2, buf, 3 * PAGE, 0) == (long)(3 * PAGE), "write three pages");
  check(fallocate((int)f2, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, PAGE, PAGE) == 0, "punch the middle page");
  check(pread((int)f2, buf, 3 * PAGE, 0) == (long)(3 * PAGE) && buf[0] == 'p' && all_zero(buf + PAGE, PAGE) &&
            buf[2 * PAGE] == 'p',
        "the punched page reads zeros, its neighbours keep their data");
  check(lseek((int)f2, 0, SEEK_HOLE) == (long)PAGE, "SEEK_HOLE finds the punched page");
  // A partial punch zeroes within a page.
  check(fallocate((int)f2, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 100, 50) == 0, "punch 50 bytes of page 0");
  check(pread((int)f2, buf, PAGE, 0) == (long)PAGE && buf[99] == 'p' && all_zero(buf + 100, 50) && buf[150] == 'p',
        "only those bytes are zeroed");
  // Preallocation: keep-size leaves the size, reads give zeros.
  check(fallocate((int)f2, FALLOC_KEEP_SIZE, 3 * PAGE, 2 * PAGE) == 0, "preallocate beyond the size, keeping it");
  // Whence 2 seeks to the end, so the result is the file size. The moved position does no harm
  // because pread and pwrite seek for themselves.
  check(lseek((int)f2, 0, 2) == (long)(3 * PAGE), "the size is unchanged");
  // The range covers pages 0 to 3, including the punched page 1. That page has to stay a hole
  // although space is now reserved for it, so the search still stops at 4096.
  check(fallocate((int)f2, FALLOC_KEEP_SIZE, 0, 4 * PAGE) == 0 && lseek((int)f2, 0, SEEK_HOLE) == (long)PAGE,
        "preallocating leaves written pages as they were and unwritten ones holes");
  check(fallocate((int)f2, 0, 3 * PAGE, 2 * PAGE) == 0, "preallocate again, growing the file");
  check(lseek((int)f2, 0, 2) == (long)(5 * PAGE), "now the size covers the range");
  check(pread((int)f2, buf, 2 * PAGE, 3 * PAGE) == (long)(2 * PAGE) && all_zero(buf, 2 * PAGE),
        "preallocated pages read as zeros");
  check(lseek((int)f2, 3 * PAGE, SEEK_HOLE) == (long)(5 * PAGE), "preallocating over them made them data");
  check(fallocate((int)f2, 8, 0, PAGE) == -EOPNOTSUPP, "an unknown fallocate mode: EOPNOTSUPP");
  // Truncating to 5000 bytes zeroes the rest of the second page.
  memset(buf, 't', 2 * PAGE);
  check(pwrite((int)f2, buf, 2 * PAGE, 0) == (long)(2 * PAGE), "refill two pages");
  // 5000 is byte 904 of the second page. The shrink has to clear the rest of that page, or growing
  // back to 8192 would bring the old 't' bytes into view again.
  check(ftruncate((int)f2, 5000) == 0 && ftruncate((int)f2, 2 * PAGE) == 0, "shrink to 5000 and grow back");
  check(pread((int)f2, buf, 2 * PAGE, 0) == (long)(2 * PAGE) && buf[4999] == 't' && all_zero(buf + 5000, 2 * PAGE - 5000),
        "bytes from 5000 on are zero");
  sys_close((int)fd);
  sys_close((int)f2);
}

void seals() {
  long fd = memfd("sealed", MFD_ALLOW_SEALING);
  check(fcntl((int)fd, F_GET_SEALS) == 0, "MFD_ALLOW_SEALING starts without seals");
  check(fcntl((int)fd, F_ADD_SEALS, 0x10) == -EINVAL, "an unknown seal bit: EINVAL");
  memset(buf, 's', 2 * PAGE);
  // Sets the size to 8192, which the grow and shrink checks below are measured against.
  pwrite((int)fd, buf, 2 * PAGE, 0);
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_GROW) == 0, "add the grow seal");
  check(pwrite((int)fd, buf, 10, PAGE) == 10, "a write inside the size still works");
  check(pwrite((int)fd, buf, 10, 2 * PAGE) == -EPERM, "a write past the size: EPERM");
  // The write starts at 8187, so five of its ten bytes fit below the sealed size.
  check(pwrite((int)fd, buf, 10, 2 * PAGE - 5) == 5, "a write across the size stops at it");
  check(ftruncate((int)fd, 3 * PAGE) == -EPERM, "growing with ftruncate: EPERM");
  check(fallocate((int)fd, 0, 2 * PAGE, PAGE) == -EPERM, "growing with fallocate: EPERM");
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_SHRINK) == 0, "add the shrink seal");
  check(ftruncate((int)fd, PAGE) == -EPERM, "shrinking: EPERM");
  check(ftruncate((int)fd, 2 * PAGE) == 0, "the same size is no change");

  long w = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
  check(w > 0, "map the file shared and writable");
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE) == -EBUSY, "the write seal while writably mapped: EBUSY");
  // The write seal is refused as long as this writable shared mapping exists, so the unmap has to
  // come before the next attempt.
  munmap(w, 2 * PAGE);
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE) == 0, "after the unmap the write seal is added");
  check(fcntl((int)fd, F_GET_SEALS) == (SEAL_GROW | SEAL_SHRINK | SEAL_WRITE), "F_GET_SEALS shows the three");
  check(pwrite((int)fd, buf, 1, 0) == -EPERM, "a write: EPERM");
  check(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd) == -EPERM, "a writable shared mapping: EPERM");
  // Stores to a private mapping go to copies and never reach the file, so the write seal does not
  // forbid it. Each write so far stored 's', hence the expected byte.
  long r = mmap(0, PAGE, PROT_READ, MAP_PRIVATE, (int)fd);
  check(r > 0 && *(volatile char *)r == 's', "a private mapping still reads the data");
  check(fallocate((int)fd, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, 0, PAGE) == -EPERM, "punching a hole: EPERM");
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_SEAL) == 0, "seal the seals");
  // SEAL_WRITE is already set at this point; even repeating an existing seal is refused once the
  // set itself is sealed.
  check(fcntl((int)fd, F_ADD_SEALS, SEAL_WRITE) == -EPERM, "no seal can be added after it");
  long ro = sys_open("/init", 0, 0);
  check(fcntl((int)ro, F_ADD_SEALS, SEAL_GROW) == -EINVAL, "sealing a file of another file system: EINVAL");
  sys_close((int)ro);
  sys_close((int)fd);
}

void shared_mappings() {
  long a = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1);
  check(a > 0, "a shared anonymous mapping");
  // Volatile makes the compiler load the words again after the child has changed them. Index PAGE
  // / 4 is 1024, the first word of the second page, so both pages are tested.
  volatile unsigned *w = (volatile unsigned *)a;
  check(w[0] == 0 && w[PAGE / 4] == 0, "starts zeroed");
  w[0] = 7;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long ok = w[0] == 7;
    w[1] = 0x1234;
    w[PAGE / 4] = 0x5678;
    child_exit(ok ? 0 : 1);
  }
  // child_code must stay the first operand: it waits for the child to exit, and only then are its
  // stores read.
  check(child_code(pid) == 0 && w[1] == 0x1234 && w[PAGE / 4] == 0x5678,
        "parent and child see each other's stores through it");
  munmap(a, 2 * PAGE);

  // Two processes that map one memfd on their own.
  long fd = memfd("shared", 0);
  // The file needs its page before either process touches the mapping, because an access beyond
  // the end of the file raises SIGBUS.
  ftruncate((int)fd, PAGE);
  // Forking before the mmap gives each process a mapping of its own; only the descriptor is
  // inherited.
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    long m = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
    if (m <= 0) child_exit(2);
    ((volatile char *)m)[100] = 'c';
    child_exit(0);
  }
  long m = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
  check(child_code(pid) == 0 && m > 0 && ((volatile char *)m)[100] == 'c',
        "a child's store into its own shared mapping of the file shows in the parent's");
  check(pread((int)fd, buf, 1, 100) == 1 && buf[0] == 'c', "and in the file");
  // Shrinking the file takes the page from the mapping.
  check(ftruncate((int)fd, 0) == 0 && ftruncate((int)fd, PAGE) == 0 && ((volatile char *)m)[100] == 0,
        "a truncated page reads zero through the mapping");
  munmap(m, PAGE);
  sys_close((int)fd);
}

void sysv_segments() {
  check(shmget(IPC_PRIVATE, 0, IPC_CREAT | 0600) == -EINVAL, "shmget with size 0: EINVAL");
  long id = shmget(0x5eed, 1, IPC_CREAT | 0600);
  check(id >= 0, "shmget a one-byte segment");
  shmid64 ds;
  // The mask leaves only the permission bits, because the mode word also carries status bits such
  // as the 0x200 tested after the removal.
  check(shmctl(id, IPC_STAT | IPC_64, &ds) == 0 && ds.segsz == 1 && ds.nattch == 0 && (ds.perm.mode & 0777) == 0600,
        "IPC_STAT: segsz 1, no attaches, the mode given");
  check(shmget(0x5eed, 2 * PAGE, 0) == -EINVAL, "getting it with a larger size: EINVAL");
  check(shmget(0x5eed, 1, 0) == id, "getting it by key");
  unsigned long addr = 0;
  check(shmat(id, 0x50000, 0, &addr) == -EINVAL, "an unaligned attach address: EINVAL");
  // Attach addresses are multiples of 0x40000 here, so 0x50000 is refused without SHM_RND and
  // becomes 0x40000 with it.
  check(shmat(id, 0x50000, SHM_RND, &addr) == 0 && addr == 0x40000, "SHM_RND rounds it down to 0x40000");
  check(shmdt(0x41000) == -EINVAL, "shmdt inside the attachment: EINVAL");
  check(shmdt(0x40000) == 0, "shmdt at its start");
  check(shmat(id, 0, 0, &addr) == 0 && addr, "attach anywhere");
  volatile unsigned *w = (volatile unsigned *)addr;
  w[0] = 0xabcd;
  check(shmctl(id, IPC_STAT | IPC_64, &ds) == 0 && ds.nattch == 1 && ds.lpid == (int)sys_getpid(),
        "nattch 1 and lpid the attacher");

  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned long a2 = 0;
    // The child already has the parent's attachment through fork. It attaches a second time to
    // show that the segment is reachable by its id, and both attachments end when it exits.
    if (shmat(id, 0, 0, &a2)) child_exit(1);
    volatile unsigned *c = (volatile unsigned *)a2;
    if (c[0] != 0xabcd) child_exit(2);
    c[1] = 0x55;
    child_exit(0);
  }
  check(child_code(pid) == 0 && w[1] == 0x55, "another process attaches it and shares its memory");

  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    unsigned long a2 = 0;
    if (shmat(id, 0, SHM_RDONLY, &a2)) child_exit(1);
    if (((volatile unsigned *)a2)[0] != 0xabcd) child_exit(2);
    ((volatile unsigned *)a2)[0] = 1;
    // Reached only if the store did not fault; the parent expects death by signal 11 instead.
    child_exit(3);
  }
  check((wait_status(pid) & 0x7f) == 11 && w[0] == 0xabcd, "a store through an SHM_RDONLY attach: SIGSEGV");

  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Done in a child because a process that gives up root this way can't get it back, and the
    // parent still has to remove the segment. User 1000 gets nothing from mode 0600.
    vu_syscall(NR_setuid_, 1000);
    unsigned long a2 = 0;
    long r1 = shmat(id, 0, 0, &a2);
    long r2 = shmctl(id, IPC_RMID, nullptr);
    child_exit(r1 == -EACCES && r2 == -EPERM ? 0 : 1);
  }
  check(child_code(pid) == 0, "another user: attach EACCES, IPC_RMID EPERM");

  check(shmctl(id, IPC_RMID, nullptr) == 0, "IPC_RMID while attached");
  // The comma expression stores 9 and then reads it back through the volatile pointer, so the
  // attachment is tested for writing as well as reading.
  check(w[0] == 0xabcd && (w[2] = 9, w[2] == 9), "the attachment stays usable");
  check(shmctl(id, IPC_STAT | IPC_64, &ds) == 0 && (ds.perm.mode & 0x200) && ds.perm.key == 0,
        "the segment is marked for destruction and lost its key");
  long id2 = shmget(0x5eed, 1, IPC_CREAT | 0600);
  check(id2 >= 0 && id2 != id, "the key now makes a new segment");
  // The detach does not destroy the segment because the attachment at w still counts. addr is
  // overwritten here, which is why the last detach uses w.
  check(shmat(id, 0, 0, &addr) == 0 && shmdt(addr) == 0, "by its id it can still be attached and detached");
  check(shmdt((unsigned long)w) == 0, "the last detach");
  check(shmctl(id, IPC_STAT | IPC_64, &ds) == -EINVAL, "destroys the segment");
  check(shmctl(id2, IPC_RMID, nullptr) == 0 && shmctl(id2, IPC_STAT, &ds) == -EINVAL,
        "an unattached segment goes at once");
}


// Renames on a tmpfs with flags: an exchange of two files, of a file and a
// directory in different parents (the directory's ".." link moves), and a
// rename that leaves a whiteout behind.
long renameat2(const char *from, const char *to, unsigned flags) {
  // -100 stands for the current directory as the base of a relative path; the paths used here are
  // absolute.
  return vu_syscall(4351 /* renameat2 */, -100, (long)from, -100, (long)to, flags);
}
// Returns the number of bytes read, or the negative error if the open fails. The text gets no
// terminator, and the parameter hides the global buf.
long file_text(const char *path, char *buf, long n) {
  int fd = (int)sys_open(path, O_RDONLY);
  long got = fd >= 0 ? sys_read(fd, buf, (size_t)n) : fd;
  if (fd >= 0) sys_close(fd);
  return got;
}
// Reads one 32-bit word of the MIPS stat64 record: 6 is the mode, 7 the link count and 10 the
// device number. A failed call gives all ones, whose type bits match none of the types tested.
// lstat does not follow a symbolic link.
unsigned stat_word(const char *path, int word) {
  unsigned st[26] = {};
  return sys_lstat64(path, st) == 0 ? st[word] : ~0u;
}

void tmpfs_renames() {
  vu_syscall(NR_mkdir, (long)"/r", 0755);
  check(vu_syscall(NR_mount, (long)"none", (long)"/r", (long)"tmpfs", 0, 0) == 0, "a tmpfs for renames");
  const char *names[] = {"/r/a", "/r/b", "/r/d1/x"};
  vu_syscall(NR_mkdir, (long)"/r/d1", 0755);
  vu_syscall(NR_mkdir, (long)"/r/sub", 0755);
  for (const char *p : names) {
    int fd = (int)sys_open(p, O_CREAT | O_WRONLY, 0644);
    // Writes the character after "/r/" as the content: 'a', 'b', and 'd' for the file in d1. The
    // first two show which file a name leads to after the exchange.
    sys_write(fd, p + 3, 1);
    sys_close(fd);
  }
  char a = 0, b = 0;
  check(renameat2("/r/a", "/r/b", 2 /* RENAME_EXCHANGE */) == 0 && file_text("/r/a", &a, 1) == 1 &&
            file_text("/r/b", &b, 1) == 1 && a == 'b' && b == 'a',
        "RENAME_EXCHANGE swaps two files");
  // Taken before the exchange, as each subdirectory adds a link to its parent through "..". When
  // the directory moves from /r into /r/d1, /r loses one link and d1 gains one.
  unsigned root_links = stat_word("/r", 7), d1_links = stat_word("/r/d1", 7);
  check(renameat2("/r/d1/x", "/r/sub", 2) == 0 && (stat_word("/r/d1/x", 6) & 0xf000) == 0x4000 &&
            (stat_word("/r/sub", 6) & 0xf000) == 0x8000,
        "RENAME_EXCHANGE swaps a file and a directory");
  check(stat_word("/r", 7) == root_links - 1 && stat_word("/r/d1", 7) == d1_links + 1,
        "the directory's parent link moves with it");
  check(renameat2("/r/a", "/r/none", 2) == -2, "an exchange with a missing name: ENOENT");
  // /r/a holds 'b' since the first exchange, and the failed one left it alone, so /r/c must read
  // 'b'. The mode is compared whole: a character device with no permission bits.
  check(renameat2("/r/a", "/r/c", 4 /* RENAME_WHITEOUT */) == 0 && stat_word("/r/a", 6) == 0x2000 &&
            stat_word("/r/a", 10) == 0 && file_text("/r/c", &a, 1) == 1 && a == 'b',
        "RENAME_WHITEOUT leaves a character device 0 in the old name's place");
}
}  // namespace

int main(int, char **, char **) {
  memfd_basics();
  sparse_files();
  seals();
  shared_mappings();
  sysv_segments();
  tmpfs_renames();
  tap_done();
  // The number is returned only after all groups have run, so one failure does not hide the
  // results of later checks.
  if (failures) return first_failure;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
