// /init of the pipe archive: anonymous pipes in both call forms, slot
// merging and the full ring, end of file, a vanished reader, packet mode,
// FIFO opens, and two processes over a pipe. Powers the board off when
// every check passed; otherwise exits with the number of the first failed
// check, which the kernel's panic line shows.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/mman.h>
#include <vu/notify.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// Runs a table of test cases against the kernel's pipes, FIFOs, eventfds and the calls that wait
// on them, and hands each result to tap_ok. System calls are made directly, so a failure shows as
// a negative error number in the return value. The cases share the scratch arrays big and buf and
// the counters that the signal handlers raise; a counter is set to 0 before the signal it is to
// count. Where one side has to block, a forked child sleeps a few milliseconds and then writes,
// exits or sends a signal, while the parent waits in the call under test. The child's exit status,
// collected with wait_status, carries its own verdict back.
struct ksiginfo_rec {
  int signo, code, err;
  int band, fd;
  int rest[27];
};
// Volatile because the handler changes it behind the compiler's back: the checks read it right
// after a system call and must see the new value.
volatile int sigpipes;
void on_sigpipe(int) { sigpipes = sigpipes + 1; }
// Without a handler SIGPIPE's default action would end the process before the EPIPE result could
// be looked at. The 16 is the size in bytes of the four-word signal mask.
void catch_sigpipe() {
  ksigaction a = {0, (void *)on_sigpipe, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGPIPE, (long)&a, 0, 16);
}

// The old call: the read end in v0, the write end in v1.
long pipe_old(int fds[2]) {
  // Pinned to fixed registers because this call returns two values at once, which the single
  // result of vu_syscall cannot carry. $2 takes the call number in and brings the first descriptor
  // out.
  register long v0 asm("$2") = NR_pipe;
  register long v1 asm("$3");
  register long a3 asm("$7");
  // The clobber list names the registers that the compiler must not expect to survive the call,
  // and "memory" keeps it from caching values across it.
  asm volatile("syscall"
               : "+r"(v0), "=r"(v1), "=r"(a3)
               :
               : "$1", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                 "hi", "lo", "memory");
  // A nonzero $7 marks failure, and $2 then holds the positive error number. Negating it gives the
  // same convention as the other calls here; fds is left untouched in that case.
  if (a3) return -v0;
  fds[0] = (int)v0;
  fds[1] = (int)v1;
  return 0;
}
long pipe2(int fds[2], int flags) { return vu_syscall(NR_pipe2, (long)fds, flags); }
void close2(int fds[2]) {
  sys_close(fds[0]);
  sys_close(fds[1]);
}

// Source of the bulk writes. The largest one takes 65536 + 4096 = 69632 bytes, so the array must
// not shrink below that.
char big[70000];
// Larger than the 65536 bytes a default pipe holds, so a read of sizeof buf always asks for more
// than is there and its result tells how much was queued.
char buf[70000];

void old_form() {
  int fds[2] = {-1, -1};
  tap_ok(pipe_old(fds) == 0 && fds[0] >= 0 && fds[1] > fds[0],
         "pipe returns the read end and the write end in v1");
  // The read asks for 16 bytes and returns 5: a pipe read hands over what is queued instead of
  // waiting to fill the buffer. The pipe is blocking, so the write has to come first.
  tap_ok(sys_write(fds[1], "hello", 5) == 5 && sys_read(fds[0], buf, 16) == 5 && memcmp(buf, "hello", 5) == 0,
         "bytes written to the write end come out of the read end");
  tap_ok(sys_write(fds[0], "x", 1) == -9 && sys_read(fds[1], buf, 1) == -9,
         "each end refuses the other direction");
  // The pipe is empty and blocking at this point, so a zero-length read that waited for data would
  // hang the test here.
  tap_ok(sys_write(fds[1], buf, 0) == 0 && sys_read(fds[0], buf, 0) == 0,
         "zero-length calls return 0 at once");
  long sz = vu_syscall(NR_lseek, fds[0], 0, 0);
  tap_ok(sz == -29, "a pipe cannot seek");
  close2(fds);
}

void flags_and_ring() {
  int fds[2];
  tap_ok(pipe2(fds, O_APPEND) == -EINVAL, "pipe2 with O_APPEND fails with EINVAL");
  tap_ok(pipe2(fds, 0x80000000) == -EINVAL, "pipe2 with an unknown flag fails with EINVAL");
  // Address 4 is not mapped in this process, so the kernel cannot store the two descriptors.
  tap_ok(pipe2((int *)4, 0) == -14, "pipe2 with an unwritable array fails with EFAULT");
  tap_ok(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0, "pipe2 with O_NONBLOCK|O_CLOEXEC");
  // The open write end matters: with no writer left, the same read would return 0 for end of file.
  tap_ok(sys_read(fds[0], buf, 10) == -EAGAIN, "an empty non-blocking pipe with a writer gives EAGAIN");
  // Counts the writes that went in completely: 16 slots of one 4096-byte page each, 65536 bytes
  // together.
  int full = 0;
  for (int i = 0; i < 16; i++) full += sys_write(fds[1], big, 4096) == 4096;
  tap_ok(full == 16, "sixteen page-sized writes fill the ring");
  // Even a single byte is refused, because the newest slot's page is full and offers nothing to
  // merge into.
  tap_ok(sys_write(fds[1], big, 4096) == -EAGAIN && sys_write(fds[1], big, 1) == -EAGAIN,
         "the seventeenth write gives EAGAIN");
  tap_ok(sys_read(fds[0], buf, sizeof buf) == 65536, "one read drains the ring");
  close2(fds);

  pipe2(fds, O_NONBLOCK);
  int ok = 0;
  // Forty writes fill 4000 bytes of a page, and the 96 bytes left are too few for the next 100,
  // which then starts a new slot. So 16 * 40 = 640 writes fit, and the 641st fails although every
  // page still has some room.
  for (int i = 0; i < 640; i++) ok += sys_write(fds[1], big, 100) == 100;
  tap_ok(ok == 640 && sys_write(fds[1], big, 100) == -EAGAIN,
         "100-byte writes merge 40 to a slot: 640 fit, not 641");
  tap_ok(sys_read(fds[0], buf, sizeof buf) == 64000, "they read back as 64000 bytes");
  // 4097 bytes into a pipe holding one short slot: 1 byte merges, 4096 take a new slot.
  sys_write(fds[1], big, 10);
  // A running alphabet in place of equal bytes, so that a lost, repeated or swapped piece shows up
  // in the comparison.
  for (int i = 0; i < 4097; i++) big[i] = (char)('a' + i % 26);
  tap_ok(sys_write(fds[1], big, 4097) == 4097, "a 4097-byte write");
  // 10 + 4097 = 4107 bytes. The comparison starts at buf + 10 because the first ten bytes were
  // written before big got its pattern.
  tap_ok(sys_read(fds[0], buf, sizeof buf) == 4107 && memcmp(buf + 10, big, 4097) == 0,
         "reads back in order");
  close2(fds);
}

void ends() {
  int fds[2];
  pipe2(fds, 0);
  sys_write(fds[1], "ab", 2);
  sys_close(fds[1]);
  // End of file is reported once the queued data is used up, not as soon as the writer closes. The
  // pipe is blocking, so the second read would hang if a write end were still open.
  tap_ok(sys_read(fds[0], buf, 10) == 2 && sys_read(fds[0], buf, 10) == 0, "with no writer the data, then 0");
  sys_close(fds[0]);

  catch_sigpipe();
  pipe2(fds, 0);
  sys_close(fds[0]);
  sigpipes = 0;
  // A write of nothing returns before the missing reader matters. The next check expects the
  // counter to go from this 0 to exactly 1.
  tap_ok(sys_write(fds[1], buf, 0) == 0 && sigpipes == 0,
         "a zero-length write without readers: 0, no SIGPIPE");
  tap_ok(sys_write(fds[1], "x", 1) == -EPIPE && sigpipes == 1, "a write without readers: EPIPE and SIGPIPE");
  sys_close(fds[1]);

  // Packet mode: each write one message, a short read drops the rest.
  tap_ok(pipe2(fds, O_DIRECT | O_NONBLOCK) == 0, "pipe2 with O_DIRECT");
  sys_write(fds[1], big, 100);
  sys_write(fds[1], big + 100, 50);
  // The read takes 10 bytes and the other 90 of the message are dropped. In an ordinary pipe the
  // two writes would form one stream of 150 bytes, and the next read would return 140 bytes, not
  // 50.
  tap_ok(sys_read(fds[0], buf, 10) == 10 && memcmp(buf, big, 10) == 0,
         "a 10-byte read of a 100-byte message");
  tap_ok(sys_read(fds[0], buf, 200) == 50 && memcmp(buf, big + 100, 50) == 0,
         "the next read gets the next message whole");
  tap_ok(sys_read(fds[0], buf, 10) == -EAGAIN, "the rest of the first message is gone");
  close2(fds);
}

void fifos() {
  const char *path = "/fifo";
  tap_ok(vu_syscall(NR_mknod, (long)path, S_IFIFO | 0666, 0) == 0, "mknod makes a FIFO");
  tap_ok(sys_open(path, O_WRONLY | O_NONBLOCK) == -ENXIO, "a non-blocking writer without readers gets ENXIO");
  // The reader has to come first: once it is open, the same non-blocking writer open that just
  // failed succeeds.
  int r = (int)sys_open(path, O_RDONLY | O_NONBLOCK);
  tap_ok(r >= 0, "a non-blocking reader opens at once");
  int w = (int)sys_open(path, O_WRONLY | O_NONBLOCK);
  tap_ok(w >= 0, "with a reader a non-blocking writer opens");
  tap_ok(sys_write(w, "fifo", 4) == 4 && sys_read(r, buf, 10) == 4 && memcmp(buf, "fifo", 4) == 0,
         "data passes through the FIFO");
  sys_close(w);
  // The descriptor is non-blocking, yet the result is 0 and not EAGAIN, because no writer is left
  // who could send more.
  tap_ok(sys_read(r, buf, 10) == 0, "after the writer left the reader sees end of file");
  sys_close(r);
  // This one descriptor counts as reader and writer at once, so the open finds its partner in
  // itself.
  int rw = (int)sys_open(path, O_RDWR);
  tap_ok(rw >= 0 && sys_write(rw, "rw", 2) == 2 && sys_read(rw, buf, 2) == 2,
         "an open for both never blocks");
  sys_close(rw);

  // A blocking reader waits for a writer; the data sent before close stays.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Blocks until the parent opens the read end, just as the parent's open waits for this one;
    // either may come first.
    int fd = (int)sys_open(path, O_WRONLY);
    long ok = fd >= 0 && sys_write(fd, "child", 5) == 5;
    sys_close(fd);
    vu_syscall(NR_exit, ok ? 0 : 1);
  }
  r = (int)sys_open(path, O_RDONLY);
  // The child may have written and closed already. Its five bytes remain readable because the
  // parent holds the read end open.
  tap_ok(r >= 0 && sys_read(r, buf, 10) == 5 && memcmp(buf, "child", 5) == 0,
         "a blocking open meets its writer");
  tap_ok(wait_status(pid) == 0, "the writer child succeeded");
  sys_close(r);

  // A non-blocking read never waits for a writer asleep for room.
  r = (int)sys_open(path, O_RDONLY | O_NONBLOCK);
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    int fd = (int)sys_open(path, O_WRONLY);
    // 1000 bytes more than the ring holds, so the child queues 65536 and sleeps inside the write
    // until the parent makes room.
    long n = sys_write(fd, big, 65536 + 1000);
    vu_syscall(NR_exit, n == 65536 + 1000 ? 0 : 1);
  }
  // Gives the child time to open the FIFO, fill the ring and fall asleep in its write before the
  // parent reads.
  sleep_ms(50);
  tap_ok(sys_read(r, buf, sizeof buf) == 65536,
         "a non-blocking read returns what is there though a writer waits");
  long more = 0, got;
  // The remaining 1000 bytes arrive only once the woken child has run, and until then the read
  // fails with EAGAIN. At most 100 tries with 5 ms pauses keep a writer that never wakes from
  // hanging the test.
  for (int i = 0; i < 100 && more < 1000; i++) {
    got = sys_read(r, buf, sizeof buf);
    if (got > 0)
      more += got;
    else
      sleep_ms(5);
  }
  tap_ok(more == 1000 && wait_status(pid) == 0, "the waiting writer then completes");
  sys_close(r);
  vu_syscall(NR_unlink, (long)path);
}

void two_processes() {
  // Page-sized writes from two writers never interleave inside a page.
  int fds[2];
  pipe2(fds, 0);
  long pids[2];
  for (int c = 0; c < 2; c++) {
    pids[c] = vu_syscall(NR_fork);
    if (pids[c] == 0) {
      sys_close(fds[0]);
      static char blk[4096];
      // One child writes only 'A' and the other only 'B', so a block mixed from both writers holds
      // two different bytes.
      memset(blk, 'A' + c, sizeof blk);
      int ok = 1;
      // 24 * 4096 = 98304 bytes per child, more than the ring's 65536, so the writers depend on
      // the parent reading at the same time.
      for (int i = 0; i < 24; i++) ok &= sys_write(fds[1], blk, sizeof blk) == 4096;
      vu_syscall(NR_exit, ok ? 0 : 1);
    }
  }
  // The parent's own copy of the write end must go, or the read loop below would never reach end
  // of file after both children have exited.
  sys_close(fds[1]);
  long total = 0, n;
  int whole = 1;
  static char blk[4096];
  while ((n = sys_read(fds[0], blk, sizeof blk)) > 0) {
    // Each slot holds one full page and the read asks for exactly one page, so a shorter result
    // means that a write was split.
    if (n != 4096) whole = 0;
    for (int i = 1; i < n; i++)
      if (blk[i] != blk[0]) whole = 0;
    total += n;
  }
  // 2 * 24 * 4096 = 196608. Testing n as well tells a loop that ended at end of file from one that
  // ended on an error.
  tap_ok(total == 2 * 24 * 4096 && n == 0, "a reader gets every byte of both writers, then end of file");
  tap_ok(whole == 1, "each 4096-byte write arrives whole");
  tap_ok(wait_status(pids[0]) == 0 && wait_status(pids[1]) == 0,
         "both writers blocked on the full pipe and finished");
  sys_close(fds[0]);

  // A blocked reader is woken by data from another process.
  pipe2(fds, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // The delay lets the parent go to sleep in its read first. The parent keeps its write end
    // open, so that read can be ended by data but not by end of file.
    sleep_ms(20);
    sys_write(fds[1], "late", 4);
    vu_syscall(NR_exit, 0);
  }
  tap_ok(sys_read(fds[0], buf, 10) == 4 && memcmp(buf, "late", 4) == 0,
         "a blocking read waits for a writer's data");
  wait_status(pid);
  close2(fds);

  // A writer blocked on the full pipe gets EPIPE and SIGPIPE when the
  // last reader goes away; what it wrote before the wait counts.
  catch_sigpipe();
  // Non-blocking so that the fill loop below ends with EAGAIN; on a blocking pipe it would sleep
  // forever at the seventeenth write.
  pipe2(fds, O_NONBLOCK);
  while (sys_write(fds[1], big, 4096) == 4096) {
  }
  // The fork comes before the parent closes its read end, so that the child's inherited copy is
  // the last reader and disappears when the child exits.
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    vu_syscall(NR_exit, 0);  // the child's read end goes with it
  }
  sys_close(fds[0]);
  // Clears O_NONBLOCK, so the next write really waits for room in the full pipe instead of failing
  // at once.
  vu_syscall(NR_fcntl, fds[1], 4 /* F_SETFL */, 0);
  sigpipes = 0;
  long w = sys_write(fds[1], "x", 1);
  tap_ok(w == -EPIPE && sigpipes == 1, "a writer waiting for room: EPIPE and SIGPIPE when the reader goes");
  wait_status(pid);
  sys_close(fds[1]);
}

// The record poll and ppoll take: the caller fills fd and events, the kernel writes revents back.
struct pollfd {
  int fd;
  short events, revents;
};
volatile int sigusr1s;
void on_sigusr1(int) { sigusr1s = sigusr1s + 1; }

void polling() {
  int fds[2];
  pipe2(fds, 0);
  // revents starts at -1, so the zeros tested below prove that the kernel stored them, also for
  // the skipped entry.
  pollfd p[3] = {{fds[0], POLLIN, -1}, {fds[1], POLLOUT, -1}, {-1, POLLIN, -1}};
  tap_ok(vu_syscall(NR_poll, (long)p, 3, 0) == 1 && p[0].revents == 0 && p[1].revents == POLLOUT &&
             p[2].revents == 0,
         "poll: an empty pipe is writable, not readable; a negative descriptor is skipped");
  sys_write(fds[1], "x", 1);
  // The result counts entries with events, not events: one byte leaves plenty of room, so both
  // ends are ready.
  tap_ok(vu_syscall(NR_poll, (long)p, 2, 0) == 2 && p[0].revents == POLLIN,
         "poll: data makes the read end readable");
  // Number 77 is not open here. POLLNVAL is reported and counted although only POLLIN was asked
  // for.
  pollfd bad = {77, POLLIN, 0};
  tap_ok(vu_syscall(NR_poll, (long)&bad, 1, 0) == 1 && bad.revents == POLLNVAL,
         "poll: a closed descriptor gives POLLNVAL");
  // Takes the byte out again, as the timeout checks need a pipe with nothing to report.
  sys_read(fds[0], buf, 1);
  long long t0 = now_ns();
  // 30 ms is 30000000 ns. Only the lower bound is tested, because a sleep may run longer than
  // asked but not shorter.
  tap_ok(vu_syscall(NR_poll, (long)p, 1, 30) == 0 && now_ns() - t0 >= 30000000,
         "poll: a 30 ms timeout runs out with 0");
  // Seconds and nanoseconds: 20000000 ns is 20 ms.
  long ts[2] = {0, 20000000};
  t0 = now_ns();
  tap_ok(vu_syscall(NR_ppoll, (long)p, 1, (long)ts, 0, 0) == 0 && now_ns() - t0 >= 20000000,
         "ppoll: a 20 ms timeout runs out");
  sys_close(fds[1]);
  // The timeout of -1 means no limit, so this returns only because the hang-up itself counts as an
  // event; it need not be asked for in events.
  tap_ok(vu_syscall(NR_poll, (long)p, 1, -1) == 1 && (p[0].revents & POLLHUP),
         "poll: a vanished writer gives POLLHUP");
  sys_close(fds[0]);
  pipe2(fds, 0);
  sys_close(fds[0]);
  pollfd w = {fds[1], POLLOUT, 0};
  tap_ok(vu_syscall(NR_poll, (long)&w, 1, 0) == 1 && (w.revents & POLLERR),
         "poll: a vanished reader gives POLLERR");
  sys_close(fds[1]);

  // A sleeping poll is woken by another process's write.
  pipe2(fds, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    sys_write(fds[1], "y", 1);
    vu_syscall(NR_exit, 0);
  }
  p[0] = {fds[0], POLLIN, 0};
  tap_ok(vu_syscall(NR_poll, (long)p, 1, -1) == 1 && p[0].revents == POLLIN,
         "poll without a timeout wakes on data");
  wait_status(pid);

  // select over more descriptors than one set word.
  int hi[2];
  // Uses up the low descriptor numbers until one reaches 40, so that the next pipe lies in the
  // second 32-bit word of a select set. A failed open also ends the loop.
  int extra = 0;
  while (extra >= 0 && extra < 40) extra = (int)sys_open("/", O_RDONLY);
  pipe2(hi, 0);
  unsigned rs[2] = {0, 0}, ws[2] = {0, 0};
  // Word and bit of a descriptor in the set: 41, for example, is bit 9 of word 1.
  rs[hi[0] / 32] |= 1u << (hi[0] % 32);
  ws[hi[1] / 32] |= 1u << (hi[1] % 32);
  long tv[2] = {0, 0};
  // The first argument is the highest descriptor plus one. The sets are overwritten with the ready
  // descriptors, so the read end's bit must be gone afterwards while the write end's stays.
  long r = vu_syscall(NR_newselect, hi[1] + 1, (long)rs, (long)ws, 0, (long)tv);
  tap_ok(r == 1 && rs[0] == 0 && rs[1] == 0 && ws[hi[1] / 32] == 1u << (hi[1] % 32),
         "select beyond 32 descriptors: only the write end is ready");
  // Bit 30 of word 1 is descriptor 62, and 63 as the first argument just includes it.
  unsigned badset[2] = {0, 1u << 30};
  tap_ok(vu_syscall(NR_newselect, 63, (long)badset, 0, 0, (long)tv) == -9,
         "select on a closed descriptor: EBADF");
  // Has to be set anew, because the previous select cleared it. The timeout below is in seconds
  // and microseconds: 25000 is 25 ms.
  rs[hi[0] / 32] = 1u << (hi[0] % 32);
  tv[0] = 0;
  tv[1] = 25000;
  t0 = now_ns();
  tap_ok(vu_syscall(NR_newselect, hi[0] + 1, (long)rs, 0, 0, (long)tv) == 0 && now_ns() - t0 >= 25000000 &&
             rs[hi[0] / 32] == 0 && tv[0] == 0 && tv[1] == 0,
         "select times out after 25 ms and leaves the time at 0");
  // Closes the descriptors opened as filler and, since its numbers fall in the same range, the
  // earlier pipe in fds too. hi lies above extra and is closed separately.
  for (int fd = 3; fd <= extra; fd++) sys_close(fd);
  close2(hi);

  // EINTR: a handler's signal ends poll and select without restart.
  ksigaction a = {0, (void *)on_sigusr1, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGUSR1, (long)&a, 0, 16);
  pipe2(fds, 0);
  // Read before the fork, so that the child has the number of the process it must signal.
  long parent = sys_getpid();
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // The signal has to find the parent already inside poll. Were it handled earlier, the poll
    // would wait without limit, since nobody writes to this pipe.
    sleep_ms(20);
    vu_syscall(NR_kill, parent, SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  p[0] = {fds[0], POLLIN, 0};
  sigusr1s = 0;
  tap_ok(vu_syscall(NR_poll, (long)p, 1, -1) == -4 && sigusr1s == 1,
         "poll interrupted by a handled signal: EINTR");
  wait_status(pid);

  // pselect6's mask: SIGUSR1 blocked outside, let in only during the call.
  unsigned block[4] = {1u << (SIGUSR1 - 1), 0, 0, 0}, none[4] = {0, 0, 0, 0}, cur[4];
  vu_syscall(NR_rt_sigprocmask, 1, (long)block, 0, 16);
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    vu_syscall(NR_kill, parent, SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  unsigned rset[2] = {1u << fds[0], 0};
  // The system call has no argument left for the mask's size, so its last argument points to a
  // pair: the mask's address and its length in bytes.
  long sig6[2] = {(long)none, 16};
  sigusr1s = 0;
  r = vu_syscall(NR_pselect6, fds[0] + 1, (long)rset, 0, 0, 0, (long)sig6);
  // With no new set given, this only reads the current mask into cur, to show that the call put
  // the old one back.
  vu_syscall(NR_rt_sigprocmask, 1, 0, (long)cur, 16);
  tap_ok(r == -4 && sigusr1s == 1 && cur[0] == block[0],
         "pselect6 takes the signal through its mask and restores the old");
  wait_status(pid);
  // The length must match the kernel's 16-byte mask exactly; a shorter one is refused before any
  // waiting.
  long bad6[2] = {(long)none, 8};
  tap_ok(vu_syscall(NR_pselect6, fds[0] + 1, (long)rset, 0, 0, 0, (long)bad6) == -22,
         "pselect6 with a mask size of 8: EINVAL");
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    vu_syscall(NR_kill, parent, SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  sigusr1s = 0;
  // A limit of 100 ms, well past the child's 20 ms. Had the signal not got through, the call would
  // return 0 and fail the check.
  long ts2[2] = {0, 100000000};
  p[0] = {fds[0], POLLIN, 0};
  r = vu_syscall(NR_ppoll, (long)p, 1, (long)ts2, (long)none, 16);
  vu_syscall(NR_rt_sigprocmask, 1, 0, (long)cur, 16);
  tap_ok(r == -4 && sigusr1s == 1 && cur[0] == block[0],
         "ppoll takes the signal through its mask and restores the old");
  wait_status(pid);
  // Takes SIGUSR1 out of the blocked set again, so that later waits can be interrupted by it.
  vu_syscall(NR_rt_sigprocmask, 2, (long)block, 0, 16);
  close2(fds);
}

void eventfds() {
  typedef unsigned long long u64v;
  int e = (int)vu_syscall(NR_eventfd2, 3, O_NONBLOCK);
  u64v v = 0;
  // A plain read returns the whole count and sets it back to 0, which is why the next read has
  // nothing to give.
  tap_ok(e >= 0 && sys_read(e, &v, 8) == 8 && v == 3, "eventfd2(3): a read returns 3");
  tap_ok(sys_read(e, &v, 8) == -EAGAIN, "then the counter is 0: EAGAIN without blocking");
  tap_ok(sys_read(e, &v, 4) == -EINVAL && sys_write(e, &v, 4) == -EINVAL, "4-byte buffers: EINVAL");
  // All ones is the one 64-bit value a write may not add; the counter's highest value is one less.
  v = ~0ull;
  tap_ok(sys_write(e, &v, 8) == -EINVAL, "writing all ones: EINVAL");
  v = ~0ull - 1;
  // The counter is 0 here, so the addition just fits. Any further write would pass the limit,
  // which the next two checks show through poll and through EAGAIN.
  tap_ok(sys_write(e, &v, 8) == 8, "the counter reaches 0xfffffffffffffffe");
  pollfd p = {e, (short)(POLLIN | POLLOUT), 0};
  tap_ok(vu_syscall(NR_poll, (long)&p, 1, 0) == 1 && p.revents == POLLIN,
         "at the top it polls readable only");
  v = 1;
  tap_ok(sys_write(e, &v, 8) == -EAGAIN, "a write of 1 then gives EAGAIN");
  // A read that cannot store its value leaves it in the counter.
  tap_ok(sys_read(e, (void *)4, 8) == -14, "a read into an unwritable buffer: EFAULT");
  tap_ok(sys_read(e, &v, 8) == 8 && v == ~0ull - 1, "and the value is still there");
  sys_close(e);
  tap_ok(vu_syscall(NR_eventfd2, 0, 2) == -EINVAL, "eventfd2 with flag 0x2: EINVAL");

  e = (int)vu_syscall(NR_eventfd2, 3, 1 | O_NONBLOCK);
  int ones = 0;
  // Each read takes 1 off the initial 3 and returns 1, instead of handing out the whole count.
  for (int i = 0; i < 3; i++) ones += sys_read(e, &v, 8) == 8 && v == 1;
  tap_ok(ones == 3 && sys_read(e, &v, 8) == -EAGAIN, "semaphore mode: three reads of 1, then EAGAIN");
  sys_close(e);

  // A blocked reader and a poller are woken by another process's write.
  e = (int)vu_syscall(NR_eventfd, 0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(20);
    u64v one = 5;
    sys_write(e, &one, 8);
    vu_syscall(NR_exit, 0);
  }
  p = {e, POLLIN, 0};
  // The eventfd is blocking and starts at 0, so only the child's write can make it readable. The
  // one-second limit keeps a missed wake-up from hanging the test.
  tap_ok(vu_syscall(NR_poll, (long)&p, 1, 1000) == 1 && p.revents == POLLIN,
         "poll on an eventfd wakes on a write");
  tap_ok(sys_read(e, &v, 8) == 8 && v == 5, "a blocking read gets the written value");
  wait_status(pid);
  sys_close(e);
}

// Written by the SIGIO handler and compared after the write that triggers it, hence volatile.
volatile int sigios, last_code, last_band, last_fd;
// The record in the second argument is what the SA_SIGINFO flag provides; the handler copies out
// the fields the check needs.
void on_sigio(int, ksiginfo_rec *si, void *) {
  sigios = sigios + 1;
  last_code = si->code;
  last_band = si->band;
  last_fd = si->fd;
}

void file_control() {
  int fds[2];
  tap_ok(pipe2(fds, O_CLOEXEC) == 0 && vu_syscall(NR_fcntl, fds[0], 1) == 1 &&
             vu_syscall(NR_fcntl, fds[1], 1) == 1,
         "pipe2 with O_CLOEXEC marks both descriptors close-on-exec");
  tap_ok(vu_syscall(NR_fcntl, fds[0], 2, 0) == 0 && vu_syscall(NR_fcntl, fds[0], 1) == 0,
         "F_SETFD clears it");
  tap_ok(vu_syscall(NR_fcntl, fds[0], 1032) == 65536, "F_GETPIPE_SZ of a new pipe: 65536");
  // 10000 bytes need three pages, rounded up to a power of two: 4 * 4096 = 16384. The size is set
  // through one end and read through the other, as it belongs to the pipe.
  tap_ok(vu_syscall(NR_fcntl, fds[1], 1031, 10000) == 16384 && vu_syscall(NR_fcntl, fds[0], 1032) == 16384,
         "F_SETPIPE_SZ 10000 gives 16384");
  tap_ok(vu_syscall(NR_fcntl, fds[1], 1031, 2 * 1048576) == 2 * 1048576,
         "a caller with CAP_SYS_RESOURCE may pass pipe-max-size");
  // The pipe is still empty here; a shrink below what is queued would be refused.
  tap_ok(vu_syscall(NR_fcntl, fds[1], 1031, 0) == 4096, "F_SETPIPE_SZ 0 gives one page");
  tap_ok(vu_syscall(NR_fcntl, fds[1], 1031, 0x80000001L) == -EINVAL, "F_SETPIPE_SZ above 2^31: EINVAL");
  int d = (int)vu_syscall(NR_fcntl, fds[0], 1030, 50);
  tap_ok(d >= 50 && vu_syscall(NR_fcntl, d, 1) == 1, "F_DUPFD_CLOEXEC from 50");
  sys_close(d);
  tap_ok(vu_syscall(NR_fcntl, 99, 3) == -9 && vu_syscall(NR_fcntl, fds[0], 9999) == -EINVAL,
         "EBADF and unknown commands");
  // O_WRONLY is passed along on purpose: the flags read back hold O_NONBLOCK alone, so the
  // descriptor remains a read end.
  tap_ok(vu_syscall(NR_fcntl, fds[0], 3) == 0 &&
             vu_syscall(NR_fcntl, fds[0], 4, O_NONBLOCK | O_WRONLY) == 0 &&
             vu_syscall(NR_fcntl, fds[0], 3) == O_NONBLOCK,
         "F_SETFL sets O_NONBLOCK but not the access mode");
  tap_ok(sys_read(fds[0], buf, 1) == -EAGAIN, "the read end no longer blocks");
  tap_ok(vu_syscall(NR_fcntl, fds[0], 4, 0x8000) == -EINVAL, "F_SETFL with O_DIRECT: EINVAL");
  tap_ok(vu_syscall(NR_fcntl, fds[0], 10, 129) == -EINVAL && vu_syscall(NR_fcntl, fds[0], 10, 128) == 0,
         "F_SETSIG 128 is accepted, 129 is not");
  long me = sys_getpid();
  // The owner is the process that gets the signal, so this has to be set before the SIGIO test
  // below.
  tap_ok(vu_syscall(NR_fcntl, fds[0], 24, me) == 0 && vu_syscall(NR_fcntl, fds[0], 23) == me,
         "F_SETOWN, F_GETOWN");

  // SIGIO with its record when the pipe becomes readable.
  ksigaction a = {8 /* SA_SIGINFO */, (void *)on_sigio, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGIO, (long)&a, 0, 16);
  // Replaces the 128 accepted above. Naming the signal explicitly, even SIGIO itself, makes the
  // kernel fill in the band and descriptor that the handler records.
  vu_syscall(NR_fcntl, fds[0], 10, SIGIO);
  vu_syscall(NR_fcntl, fds[0], 4, O_NONBLOCK | 0x1000);
  sigios = 0;
  // The process signals itself, so the handler has run by the time the write returns and no wait
  // is needed.
  sys_write(fds[1], "s", 1);
  tap_ok(sigios == 1 && last_code == 1 && last_band == 0x41 && last_fd == fds[0],
         "a write makes SIGIO arrive with POLL_IN, band 0x41 and the descriptor");
  // Sets the flags without 0x1000, which turns the notification off while the handler, owner and
  // signal stay in place.
  vu_syscall(NR_fcntl, fds[0], 4, O_NONBLOCK);
  sigios = 0;
  sys_write(fds[1], "s", 1);
  tap_ok(sigios == 0, "without FASYNC no signal comes");
  close2(fds);
}

// Waits that a handled signal ends: a read with nothing read fails with
// EINTR, a write that blocked on the full ring returns what went in.
void interrupted_waits() {
  ksigaction a = {0, (void *)on_sigusr1, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGUSR1, (long)&a, 0, 16);
  long parent = sys_getpid();
  // The first pass interrupts a read of an empty pipe, the second a write to a full one. Each uses
  // a new pipe whose two ends stay open, so only the signal can end the wait.
  for (int writing = 0; writing < 2; writing++) {
    int fds[2];
    pipe2(fds, 0);
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      sleep_ms(20);
      vu_syscall(NR_kill, parent, SIGUSR1);
      vu_syscall(NR_exit, 0);
    }
    sigusr1s = 0;
    // The first 65536 bytes go in and the write sleeps with 4096 left. Since part of the data was
    // moved, the signal gives a short count and not EINTR.
    if (writing)
      tap_ok(sys_write(fds[1], big, 65536 + 4096) == 65536 && sigusr1s == 1,
             "a write blocked on the full ring returns the bytes queued when a signal comes");
    else
      tap_ok(sys_read(fds[0], buf, 1) == -EINTR && sigusr1s == 1, "a blocked read interrupted by a signal: EINTR");
    wait_status(pid);
    close2(fds);
  }
}

// Buffers that end in an inaccessible page, for the short transfers of a
// few bytes as for longer ones: the call fails with EFAULT, a read stores
// the bytes before the hole and consumes nothing, a write queues nothing.
void faulting_buffers() {
  long m = vu_syscall(NR_mmap2, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool mapped = m > 0 && vu_syscall(NR_mprotect, m + (long)PAGE_SIZE, PAGE_SIZE, PROT_NONE) == 0;
  tap_ok(mapped, "a page followed by an inaccessible one");
  if (!mapped) return;
  // Two usable bytes remain before the hole: edge[0] and edge[1] are accessible, and edge + 2 is
  // the first address that faults.
  char *edge = (char *)m + PAGE_SIZE - 2;
  int fds[2];
  tap_ok(pipe2(fds, O_NONBLOCK) == 0, "a non-blocking pipe");
  tap_ok(sys_write(fds[1], edge + 2, 1) == -EFAULT, "a one-byte write from the inaccessible page: EFAULT");
  tap_ok(sys_write(fds[1], edge, 4) == -EFAULT, "a four-byte write running into it: EFAULT");
  tap_ok(sys_write(fds[1], edge + 2, 100) == -EFAULT, "a longer write from it: EFAULT");
  // The write end is open and the pipe was new, so EAGAIN means that even the two readable bytes
  // of the second write were not kept.
  tap_ok(sys_read(fds[0], buf, 16) == -EAGAIN, "none of them queued a byte");
  tap_ok(sys_write(fds[1], "abcd", 4) == 4 && sys_write(fds[1], edge, 4) == -EFAULT,
         "a faulting write that would merge into the newest slot: EFAULT");
  // Marks the two bytes, so that finding 'a' and 'b' there later proves that the failed read
  // stored them.
  edge[0] = 'x';
  edge[1] = 'y';
  tap_ok(sys_read(fds[0], edge + 2, 1) == -EFAULT, "a one-byte read into the inaccessible page: EFAULT");
  tap_ok(sys_read(fds[0], edge, 4) == -EFAULT && edge[0] == 'a' && edge[1] == 'b',
         "a four-byte read running into it: EFAULT, the two bytes before it stored");
  // Four bytes and no more: neither the failed merge added to the slot nor did the failed reads
  // use anything up.
  tap_ok(sys_read(fds[0], buf, 16) == 4 && memcmp(buf, "abcd", 4) == 0, "and the pipe still holds its four bytes");
  close2(fds);
  vu_syscall(NR_munmap, m, 2 * PAGE_SIZE);
}

// Reads of a few bytes: a slot read in parts, a read that a slot's bytes do
// not end going on into the next slot, a short read of a small packet.
void short_reads() {
  int fds[2];
  tap_ok(pipe2(fds, O_NONBLOCK) == 0, "a non-blocking pipe");
  sys_write(fds[1], "abcdef", 6);
  char c[16];
  tap_ok(sys_read(fds[0], c, 2) == 2 && memcmp(c, "ab", 2) == 0 && sys_read(fds[0], c, 3) == 3 &&
             memcmp(c, "cde", 3) == 0,
         "a slot read two and three bytes at a time");
  // After reads of two and three bytes 'f' is left of the six, and "gh" joins it in the same slot.
  tap_ok(sys_write(fds[1], "gh", 2) == 2 && sys_read(fds[0], c, 16) == 3 && memcmp(c, "fgh", 3) == 0,
         "a write merges behind the rest, which one read takes");
  // Two bytes, then a write too long to merge into their page: two slots.
  sys_write(fds[1], "xy", 2);
  // 2 + 4095 = 4097 bytes is one more than a page, so the long write cannot merge and takes a slot
  // of its own.
  for (int i = 0; i < 4095; i++) big[i] = (char)('A' + i % 26);
  tap_ok(sys_write(fds[1], big, 4095) == 4095, "a write of 4095 bytes behind two");
  // Two bytes come from the first slot and six from the second, whose remaining 4095 - 6 = 4089
  // bytes the next read takes.
  tap_ok(sys_read(fds[0], c, 8) == 8 && memcmp(c, "xy", 2) == 0 && memcmp(c + 2, big, 6) == 0,
         "an eight-byte read takes the first slot and goes on into the second");
  tap_ok(sys_read(fds[0], buf, sizeof buf) == 4089 && memcmp(buf, big + 6, 4089) == 0, "the second slot's rest");
  close2(fds);

  tap_ok(pipe2(fds, O_DIRECT | O_NONBLOCK) == 0, "a packet pipe");
  sys_write(fds[1], "hello", 5);
  sys_write(fds[1], "wo", 2);
  tap_ok(sys_read(fds[0], c, 3) == 3 && memcmp(c, "hel", 3) == 0, "a three-byte read of a five-byte packet");
  tap_ok(sys_read(fds[0], c, 8) == 2 && memcmp(c, "wo", 2) == 0, "the next read gets the next packet, not the rest");
  tap_ok(sys_read(fds[0], c, 8) == -EAGAIN, "then the pipe is empty");
  close2(fds);
}

// readv and writev take the iterator's path, read and write the plain
// buffer's: the same slots, merges, packets and faults either way.
void vectored() {
  int fds[2];
  tap_ok(pipe2(fds, O_NONBLOCK) == 0, "a non-blocking pipe");
  char in[] = "0123456789";
  // 2 + 0 + 8 + 10 = 20 bytes. The empty segment sits in the middle, where it must neither end the
  // transfer nor shift what follows.
  vu_iovec w[] = {{(void *)"ab", 2}, {in, 0}, {(void *)"cdefghij", 8}, {in, 10}};
  tap_ok(vu_syscall(NR_writev, fds[1], (long)w, 4) == 20, "a writev of four segments, one empty, queues them all");
  tap_ok(sys_write(fds[1], "k", 1) == 1, "and a write merges after them");
  char a[1], b[3], c[32];
  vu_iovec r[] = {{a, 1}, {b, 3}, {c, 32}};
  // The segments take 1, 3 and 17 bytes. The last one has room for 32, so the call returns short
  // instead of waiting for more.
  tap_ok(vu_syscall(NR_readv, fds[0], (long)r, 3) == 21 && a[0] == 'a' && memcmp(b, "bcd", 3) == 0 &&
             memcmp(c, "efghij0123456789k", 17) == 0,
         "a readv spreads the 21 bytes over its segments in order");
  close2(fds);

  tap_ok(pipe2(fds, O_DIRECT | O_NONBLOCK) == 0, "a packet pipe");
  vu_iovec pw[] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
  // The two segments of one writev form a single four-byte packet; the boundary lies between
  // calls, not between segments.
  tap_ok(vu_syscall(NR_writev, fds[1], (long)pw, 2) == 4 && sys_write(fds[1], "xyz", 3) == 3,
         "a writev of two segments and a write: two packets");
  vu_iovec pr[] = {{a, 1}, {b, 2}};
  tap_ok(vu_syscall(NR_readv, fds[0], (long)pr, 2) == 3 && a[0] == 'a' && memcmp(b, "bc", 2) == 0,
         "a readv shorter than the packet takes its start and drops the rest");
  tap_ok(sys_read(fds[0], c, 32) == 3 && memcmp(c, "xyz", 3) == 0, "a read then takes the second packet whole");
  close2(fds);

  long m = vu_syscall(NR_mmap2, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool mapped = m > 0 && vu_syscall(NR_mprotect, m + (long)PAGE_SIZE, PAGE_SIZE, PROT_NONE) == 0;
  tap_ok(mapped, "a page followed by an inaccessible one");
  if (!mapped) return;
  char *edge = (char *)m + PAGE_SIZE - 2;
  tap_ok(pipe2(fds, O_NONBLOCK) == 0, "a non-blocking pipe");
  // The first segment is readable and the second lies in the hole, so this shows that a write
  // which has already copied some bytes takes them back.
  vu_iovec fw[] = {{(void *)"ab", 2}, {edge + 2, 1}};
  tap_ok(vu_syscall(NR_writev, fds[1], (long)fw, 2) == -EFAULT && sys_read(fds[0], c, 32) == -EAGAIN,
         "a writev whose second segment faults: EFAULT, nothing queued");
  tap_ok(sys_write(fds[1], "abcdefghijkl", 12) == 12, "twelve bytes queued");
  // Three bytes go to c and two to edge before the fault, which leaves 'd' and 'e' there.
  vu_iovec fr[] = {{c, 3}, {edge, 9}};
  tap_ok(vu_syscall(NR_readv, fds[0], (long)fr, 2) == -EFAULT && memcmp(c, "abc", 3) == 0 && edge[0] == 'd' &&
             edge[1] == 'e',
         "a readv running into the hole: EFAULT, the bytes before it stored");
  // The buffer ends four bytes before edge, clear of the hole, and a count of 12 shows that the
  // failed readv consumed nothing.
  tap_ok(sys_read(fds[0], edge - 20, 16) == 12 && memcmp(edge - 20, "abcdefghijkl", 12) == 0,
         "and the pipe still holds its twelve bytes");
  tap_ok(sys_read(fds[0], edge, 9) == -EAGAIN, "then it is empty");
  // edge[1] held 'e' from the readv above, so finding 'b' shows that this read stored its bytes
  // anew.
  tap_ok(sys_write(fds[1], "abcdefghijkl", 12) == 12 && sys_read(fds[0], edge, 12) == -EFAULT && edge[1] == 'b',
         "a plain read of more than a few bytes into the hole: EFAULT, the bytes before it stored");
  close2(fds);
  vu_syscall(NR_munmap, m, 2 * PAGE_SIZE);
}

// Pairs each case's name with its function; a new case has to be entered here to be run.
const tap_case cases[] = {
    {"old call form", old_form},
    {"flags and ring", flags_and_ring},
    {"ends", ends},
    {"fifos", fifos},
    {"two processes", two_processes},
    {"polling", polling},
    {"eventfds", eventfds},
    {"file control", file_control},
    {"interrupted waits", interrupted_waits},
    {"faulting buffers", faulting_buffers},
    {"short reads", short_reads},
    {"vectored transfers", vectored},
};

}  // namespace

// With descriptors 0 to 2 held, the cases' own start at 3, which the closing loop in polling
// counts on.
int main(int, char **, char **) {
  // Without a console descriptors 0-2 are free; hold them so that the
  // report's writes cannot land in a pipe under test.
  hold_std_descriptors("/", O_RDONLY);
  return tap_run_cases(cases);
}
