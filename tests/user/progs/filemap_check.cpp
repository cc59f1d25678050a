// /init of the file-mapping archive: reads and writes of files on the root
// (short reads at the end, writes past the end, O_APPEND), truncation that
// zeroes the tail of a page and makes a mapped page past the end raise
// SIGBUS, shared mappings that see write() and are seen by read(),
// private copy-on-write of file pages, msync, mincore and readahead.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/file.h>
#include <vu/mman.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

long lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }
long file_size(int fd) { return lseek(fd, 0, 2); }
long pread(int fd, void *buf, size_t n, long off) {
  // o32: the 64-bit offset in an aligned register pair, high word first.
  return vu_syscall(NR_pread64, fd, (long)buf, (long)n, 0, 0, off);
}
long mmap(unsigned long len, long prot, long flags, int fd, unsigned long pgoff) {
  return vu_syscall(NR_mmap2, 0, (long)len, prot, flags, fd, (long)pgoff);
}
long munmap(long addr, unsigned long len) { return vu_syscall(NR_munmap, addr, (long)len); }
long ftruncate(int fd, long len) { return vu_syscall(NR_ftruncate, fd, len); }

// Runs fn in a child; its wait status.
int in_child(void (*fn)(long), long arg) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    fn(arg);
    vu_syscall(NR_exit, 0);
  }
  int status = -1;
  vu_syscall(NR_waitpid, pid, (long)&status, 0);
  return status;
}

char buf[3 * 4096];

void reads_and_writes() {
  int fd = (int)sys_open("/rw", O_RDWR | O_CREAT | O_TRUNC, 0644);
  tap_ok(fd >= 0, "a new file opens");
  for (unsigned i = 0; i < 5000; i++) buf[i] = (char)('a' + i % 26);
  tap_ok(sys_write(fd, buf, 5000) == 5000, "5000 bytes are written across two pages");
  memset(buf, 0, sizeof buf);
  lseek(fd, 0, 0);
  tap_ok(sys_read(fd, buf, 8192) == 5000, "a read past the end is short at the end of the file");
  tap_ok(buf[4096] == (char)('a' + 4096 % 26) && buf[4999] == (char)('a' + 4999 % 26), "the bytes come back");
  tap_ok(sys_read(fd, buf, 10) == 0, "a read at the end returns 0");
  lseek(fd, 10000, 0);
  tap_ok(sys_write(fd, "x", 1) == 1 && file_size(fd) == 10001, "a write past the end extends the file");
  memset(buf, 1, sizeof buf);
  tap_ok(pread(fd, buf, 5000, 5000) == 5000, "the gap reads back");
  bool zeros = true;
  for (unsigned i = 0; i < 5000; i++) zeros &= buf[i] == 0;
  tap_ok(zeros, "the gap reads as zeros");
  sys_close(fd);
  fd = (int)sys_open("/rw", O_WRONLY | O_APPEND);
  lseek(fd, 0, 0);
  tap_ok(sys_write(fd, "tail", 4) == 4 && file_size(fd) == 10005, "O_APPEND writes at the end whatever the position");
  sys_close(fd);
  fd = (int)sys_open("/rw", O_RDONLY);
  tap_ok(pread(fd, buf, 8, 10000) == 5 && memcmp(buf, "xtail", 5) == 0, "the appended bytes follow");
  tap_ok(vu_syscall(NR_readahead, fd, 0, 0, 0, 8192) == 0, "readahead on a readable descriptor succeeds");
  sys_close(fd);
  fd = (int)sys_open("/rw", O_WRONLY);
  tap_ok(vu_syscall(NR_readahead, fd, 0, 0, 0, 8192) == -EBADF, "readahead needs read access");
  sys_close(fd);
}

void peek(long addr) { (void)*(volatile char *)addr; }

void truncation() {
  int fd = (int)sys_open("/tr", O_RDWR | O_CREAT | O_TRUNC, 0644);
  memset(buf, 'q', sizeof buf);
  sys_write(fd, buf, 3 * PAGE_SIZE);
  long a = mmap(3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  tap_ok(a > 0, "three pages of the file map shared");
  tap_ok(((char *)a)[2 * PAGE_SIZE + 5] == 'q', "the last page is mapped");
  tap_ok(ftruncate(fd, PAGE_SIZE + 100) == 0, "the file shrinks into its second page");
  tap_ok(((char *)a)[PAGE_SIZE + 99] == 'q' && ((char *)a)[PAGE_SIZE + 100] == 0, "the tail of the partial page is zeroed");
  tap_ok((in_child(peek, a + 2 * PAGE_SIZE) & 0x7f) == SIGBUS, "a mapped page past the end raises SIGBUS");
  tap_ok((in_child(peek, a + PAGE_SIZE + 200) & 0x7f) == 0, "the rest of the last page stays readable");
  tap_ok(ftruncate(fd, 3 * PAGE_SIZE) == 0, "the file grows again");
  memset(buf, 7, sizeof buf);
  pread(fd, buf, 200, PAGE_SIZE + 100);
  bool zeros = true;
  for (unsigned i = 0; i < 200; i++) zeros &= buf[i] == 0;
  tap_ok(zeros, "growing again exposes zeros, not the old bytes");
  tap_ok(((char *)a)[2 * PAGE_SIZE] == 0, "the regrown page maps as zeros");
  munmap(a, 3 * PAGE_SIZE);
  sys_close(fd);
}

void shared_and_private() {
  int fd = (int)sys_open("/sh", O_RDWR | O_CREAT | O_TRUNC, 0644);
  memset(buf, '.', 2 * PAGE_SIZE);
  sys_write(fd, buf, 2 * PAGE_SIZE);
  long s = mmap(2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  long p = mmap(2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  tap_ok(s > 0 && p > 0, "the file maps shared and private");
  tap_ok(((char *)s)[0] == '.' && ((char *)p)[PAGE_SIZE] == '.', "the mappings show the file");
  lseek(fd, 0, 0);
  sys_write(fd, "hello", 5);
  tap_ok(memcmp((char *)s, "hello", 5) == 0, "write() shows in the shared mapping");
  tap_ok(memcmp((char *)p, "hello", 5) == 0, "and in the private one before it copies");
  memcpy((char *)s + 100, "WORLD", 5);
  pread(fd, buf, 5, 100);
  tap_ok(memcmp(buf, "WORLD", 5) == 0, "a store through the shared mapping shows in read()");
  tap_ok(vu_syscall(NR_msync, s, 2 * PAGE_SIZE, MS_SYNC) == 0, "msync of the shared mapping succeeds");
  memcpy((char *)p + 200, "mine", 4);
  pread(fd, buf, 4, 200);
  tap_ok(memcmp(buf, "....", 4) == 0, "a private store leaves the file alone");
  lseek(fd, 300, 0);
  sys_write(fd, "late", 4);
  tap_ok(memcmp((char *)p + 300, "....", 4) == 0 && memcmp((char *)s + 300, "late", 4) == 0,
        "after the copy the private page no longer follows the file");
  tap_ok(memcmp((char *)p + PAGE_SIZE + 8, "....", 4) == 0, "an untouched private page still reads the file");
  lseek(fd, PAGE_SIZE + 8, 0);
  sys_write(fd, "next", 4);
  tap_ok(memcmp((char *)p + PAGE_SIZE + 8, "next", 4) == 0, "and follows later writes until it is copied");
  unsigned char vec[2] = {9, 9};
  tap_ok(vu_syscall(NR_mincore, s, 2 * PAGE_SIZE, (long)vec) == 0 && vec[0] == 1 && vec[1] == 1,
        "mincore reports the file's pages resident");
  munmap(s, 2 * PAGE_SIZE);
  munmap(p, 2 * PAGE_SIZE);
  pread(fd, buf, 5, 100);
  tap_ok(memcmp(buf, "WORLD", 5) == 0, "the shared store outlives the mapping");
  sys_close(fd);
  int ro = (int)sys_open("/sh", O_RDONLY);
  tap_ok(mmap(PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0) == -EACCES,
        "a writable shared mapping needs a descriptor open for writing");
  long r = mmap(PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, 0);
  tap_ok(r > 0, "a private writable mapping of a read-only descriptor is fine");
  munmap(r, PAGE_SIZE);
  sys_close(ro);
  tap_ok(mmap(PAGE_SIZE, PROT_READ, MAP_SHARED, 99, 0) == -EBADF, "mapping a closed descriptor gives EBADF");
}

// In a child: a file-size limit of 100 bytes, SIGXFSZ ignored. Exits with
// 0 when a write across the limit is cut to it and one at it is refused.
void limited_writes(long fd) {
  unsigned long lim[2] = {100, 100};
  struct {
    unsigned flags;
    void *handler;
    unsigned mask[4];
  } ign = {0, (void *)1, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, 31 /* SIGXFSZ */, (long)&ign, 0, 16);
  vu_syscall(NR_setrlimit, 1 /* RLIMIT_FSIZE */, (long)lim);
  memset(buf, 'L', 64);
  if (lseek((int)fd, 60, 0) != 60 || sys_write((int)fd, buf, 64) != 40) vu_syscall(NR_exit, 1);
  if (sys_write((int)fd, buf, 1) != -EFBIG) vu_syscall(NR_exit, 2);
}

// In a child: a write at the limit with SIGXFSZ left at its default.
void write_at_limit(long fd) {
  unsigned long lim[2] = {100, 100};
  vu_syscall(NR_setrlimit, 1 /* RLIMIT_FSIZE */, (long)lim);
  lseek((int)fd, 100, 0);
  sys_write((int)fd, "x", 1);
}

// In a child: a store through an inherited shared mapping.
void shared_store(long addr) { memcpy((char *)addr + 50, "child", 5); }

void limits_and_sharing() {
  int fd = (int)sys_open("/lim", O_RDWR | O_CREAT | O_TRUNC, 0644);
  tap_ok(in_child(limited_writes, fd) == 0, "RLIMIT_FSIZE cuts a write at the limit and refuses one past it");
  tap_ok(file_size(fd) == 100, "the file ends at the limit");
  tap_ok((in_child(write_at_limit, fd) & 0x7f) == 31, "a write at the limit sends SIGXFSZ");
  ftruncate(fd, 3 * PAGE_SIZE);
  long s = mmap(PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2);
  tap_ok(s > 0, "a mapping may start at a page offset");
  tap_ok(in_child(shared_store, s) == 0, "a child stores through the inherited shared mapping");
  tap_ok(pread(fd, buf, 5, 2 * PAGE_SIZE + 50) == 5 && memcmp(buf, "child", 5) == 0,
        "the parent's read() sees the child's store at the mapped offset");
  munmap(s, PAGE_SIZE);
  sys_close(fd);
}

// writev and pwritev whose empty first segment is followed by one on an
// unmapped page end at once with EFAULT (they used to retry the empty
// segment forever), on ramfs, tmpfs and a memfd; a read at the last page
// index leaves a page that unlinking the file must still remove.
void vector_and_top_index() {
  long hole = mmap(PAGE_SIZE, PROT_READ, MAP_PRIVATE | 0x800 /* MAP_ANONYMOUS */, -1, 0);
  munmap(hole, PAGE_SIZE);
  vu_syscall(NR_mkdir, (long)"/vt", 0755);
  vu_syscall(NR_mount, (long)"none", (long)"/vt", (long)"tmpfs", 0, 0);
  struct seg {
    unsigned long base, len;
  } iov[2] = {{(unsigned long)buf, 0}, {(unsigned long)hole, 16}};
  int fds[3] = {(int)sys_open("/vec", O_RDWR | O_CREAT | O_TRUNC, 0644),
                (int)sys_open("/vt/vec", O_RDWR | O_CREAT | O_TRUNC, 0644),
                (int)vu_syscall(NR_memfd_create, (long)"vec", 0)};
  const char *where[3] = {"ramfs", "tmpfs", "memfd"};
  for (int k = 0; k < 3; k++) {
    TAP_EQ(vu_syscall(NR_writev, fds[k], (long)iov, 2), -14, "%s: writev of {empty, unmapped}: EFAULT",
           where[k]);
    TAP_EQ(vu_syscall(NR_pwritev, fds[k], (long)iov, 2, 0, 0), -14,
           "%s: pwritev of {empty, unmapped}: EFAULT", where[k]);
    sys_close(fds[k]);
  }
  int fd = (int)sys_open("/top", O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  // o32: the 64-bit offset in an aligned register pair, high word first.
  long r = vu_syscall(NR_pread64, fd, (long)buf, 16, 0, 0xfff, (long)0xfffff000);
  tap_ok(r == 0, "a read at the last page index of an empty file reads nothing");
  sys_close(fd);
  tap_ok(vu_syscall(NR_unlink, (long)"/top") == 0, "the file read at its last page index is removed");
}

const tap_case cases[] = {
    {"reads and writes", reads_and_writes},
    {"truncation", truncation},
    {"shared and private mappings", shared_and_private},
    {"limits and sharing", limits_and_sharing},
    {"vectors and the last page index", vector_and_top_index},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  return tap_run_cases(cases);
}
