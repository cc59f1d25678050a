// /init of the file-event archive: the generic ioctl commands, epoll,
// signalfd, timerfd, and splice, tee, vmsplice and sendfile. Powers the
// board off when every check passed; otherwise exits with the number of the
// first failed check, which the kernel's panic line shows.
#include <vu/child.h>
#include <vu/file.h>
#include <vu/notify.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// The wrappers in this block hand pointers over as long and return the raw kernel result, so a
// failure arrives as a negative errno and the checks compare it directly, as in == -EINVAL. fds[0]
// is the read end, fds[1] the write end.
long pipe2(int fds[2], int flags) { return vu_syscall(NR_pipe2, (long)fds, flags); }
void close2(int fds[2]) {
  sys_close(fds[0]);
  sys_close(fds[1]);
}
// The command is unsigned because some requests, such as 0xc020660b, have the top bit set. The
// last argument is a pointer for some commands and ignored by others, so callers cast it
// themselves.
long ioctl(int fd, unsigned long cmd, long arg) { return vu_syscall(NR_ioctl, fd, (long)cmd, arg); }
// Command 1 reads the descriptor flags, where close-on-exec shows as 1; command 3 reads the status
// flags such as O_NONBLOCK; command 4 sets those. Tests use 4 to switch a timer between blocking
// and non-blocking reads.
long fcntl(int fd, int cmd, long arg = 0) { return vu_syscall(NR_fcntl, fd, cmd, arg); }

// Volatile because the handler changes it behind the back of the code that reads it. It keeps
// counting across signals, so a test sets it to 0 before it provokes the first one.
volatile int handled;
void on_signal(int) { handled = handled + 1; }
[[maybe_unused]] void catch_signal(int sig) {
  // The mask is four words, and the 16 passed as the last system call argument is its size in
  // bytes. The two must agree, here and in the other signal calls below.
  ksigaction a = {0, (void *)on_signal, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
[[maybe_unused]] void default_signal(int sig) {
  ksigaction a = {0, nullptr, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, sig, (long)&a, 0, 16);
}
// Signal n is bit n - 1 of the mask: SIGUSR1 is 16 here, which gives 1 << 15 = 0x8000. Only
// signals 1 to 32 fit, since callers fill the first mask word alone.
[[maybe_unused]] unsigned sigbit(int sig) { return 1u << (sig - 1); }
// Replaces the whole mask instead of adding to it. block_signals(0) therefore unblocks everything,
// and a signal still pending is delivered at that moment.
[[maybe_unused]] void block_signals(unsigned word0) {
  unsigned set[4] = {word0, 0, 0, 0};
  vu_syscall(NR_rt_sigprocmask, 3 /* SIG_SETMASK */, (long)set, 0, 16);
}

// buf receives what the calls under test produce, big keeps the expected bytes. Both are shared by
// all cases, so a result in buf has to be compared before the next read overwrites it.
char buf[70000];
char big[70000];

// A regular file with `n` bytes of a known pattern.
int make_file(const char *path, int n) {
  int fd = (int)sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
  // The pattern stays in big after the call, so later checks can compare against it. A period of
  // 23 does not divide a page: 4096 % 23 is 2, so the second page starts with 'C' instead of 'A'
  // and a copy from the wrong page is noticed.
  for (int i = 0; i < n; i++) big[i] = (char)('A' + i % 23);
  if (fd >= 0) sys_write(fd, big, (size_t)n);
  // The descriptor comes back with its position at n, behind the written bytes, so a caller that
  // wants to read from elsewhere must seek or pass an offset. A failed open returns the negative
  // errno.
  return fd;
}

// ---------------------------------------------------------------------------

void ioctls() {
  int fds[2];
  pipe2(fds, 0);
  int on = 1, off = 0;
  tap_ok(ioctl(fds[0], 0x667e, (long)&on) == 0 && (fcntl(fds[0], 3) & O_NONBLOCK),
         "FIONBIO with a nonzero int sets O_NONBLOCK, F_GETFL shows it");
  // The pipe is empty and its writer is still open, so this read would hang without O_NONBLOCK. It
  // has to stay between the call that sets the flag and the one that clears it.
  tap_ok(sys_read(fds[0], buf, 1) == -EAGAIN, "the read end then does not block");
  tap_ok(ioctl(fds[0], 0x667e, (long)&off) == 0 && !(fcntl(fds[0], 3) & O_NONBLOCK), "FIONBIO 0 clears it");
  // The command takes the address of an int, not the int itself, so the number 4 is used as an
  // address and cannot be read.
  tap_ok(ioctl(fds[0], 0x667e, 4) == -EFAULT, "FIONBIO with a bad pointer: EFAULT");
  tap_ok(ioctl(fds[0], 0x6601, 0) == 0 && fcntl(fds[0], 1) == 1, "FIOCLEX sets close-on-exec");
  tap_ok(ioctl(fds[0], 0x6602, 0) == 0 && fcntl(fds[0], 1) == 0, "FIONCLEX clears it");
  tap_ok(ioctl(fds[0], 0x667d, (long)&on) == 0 && (fcntl(fds[0], 3) & 0x1000),
         "FIOASYNC on a pipe sets FASYNC");
  tap_ok(ioctl(fds[0], 0x667d, (long)&off) == 0 && !(fcntl(fds[0], 3) & 0x1000), "FIOASYNC 0 clears it");
  // Two writes, so that the count has to cover everything unread and not just one write: 5 + 6 =
  // 11.
  sys_write(fds[1], "hello", 5);
  sys_write(fds[1], "world!", 6);
  // Starts at a value no byte count can have, so a call that returns 0 without storing anything
  // still fails the check.
  int n = -1;
  tap_ok(ioctl(fds[0], 0x467f, (long)&n) == 0 && n == 11, "FIONREAD on a pipe counts the unread bytes");
  // The same request in another encoding is nothing this kernel knows.
  tap_ok(ioctl(fds[0], 0x541b, (long)&n) == -ENOTTY, "FIONREAD in a foreign encoding: ENOTTY");
  tap_ok(ioctl(fds[0], 0x40047401, (long)&n) == -ENOTTY, "an unknown command: ENOTTY");
  long long q;
  tap_ok(ioctl(fds[0], 0x667f, (long)&q) == -ENOTTY, "FIOQSIZE on a pipe: ENOTTY");
  tap_ok(ioctl(99, 0x6601, 0) == -EBADF, "a closed descriptor: EBADF");
  close2(fds);

  int f = make_file("/ioctl_file", 1000);
  // make_file left the position at 1000. From 100 there are 1000 - 100 = 900 bytes left, which is
  // what the next check expects.
  vu_syscall(NR_lseek, f, 100, 0);
  tap_ok(ioctl(f, 0x467f, (long)&n) == 0 && n == 900, "FIONREAD at 100 of a 1000-byte file: 900");
  // Preset to -1 so that a missing store is caught by q >= 0. The check asks only for a multiple
  // of 512, not for a particular allocation size.
  q = -1;
  tap_ok(ioctl(f, 0x667f, (long)&q) == 0 && q >= 0 && q % 512 == 0,
         "FIOQSIZE of a regular file stores its byte count");
  tap_ok(ioctl(f, 0x20000002, (long)&n) == 0 && n == 4096, "FIGETBSZ: the block size");
  // A file without a fasync operation refuses only a change of state.
  tap_ok(ioctl(f, 0x667d, (long)&off) == 0, "FIOASYNC 0 on a regular file: no change, 0");
  tap_ok(ioctl(f, 0x667d, (long)&on) == -ENOTTY, "FIOASYNC 1 on a regular file: ENOTTY");
  // The extent-map request: 32-byte header, ramfs maps no extents.
  unsigned hdr[8 + 14] = {0, 0, 0, 1000, 0, 0, 1, 0};
  // Words 2 and 3 of the header are the 64-bit length, high word first, so the request covers 1000
  // bytes from offset 0. Word 6 asks for one extent, and the 14 extra words are the room for it.
  tap_ok(ioctl(f, 0xc020660b, (long)hdr) == -EOPNOTSUPP,
         "FS_IOC_FIEMAP without a fiemap operation: EOPNOTSUPP");
  tap_ok(ioctl(f, 0xc0045877, 0) == -EOPNOTSUPP, "FIFREEZE on a file system that cannot freeze: EOPNOTSUPP");
  tap_ok(ioctl(f, 0x20000001, (long)&n) == -EINVAL, "FIBMAP without a block map: EINVAL");
  sys_close(f);
  int d = (int)sys_open("/", O_RDONLY);
  tap_ok(ioctl(d, 0x467f, (long)&n) == -ENOTTY, "FIONREAD on a directory: ENOTTY");
  sys_close(d);
}

// ---------------------------------------------------------------------------

long ep_ctl(int ep, int op, int fd, unsigned events, unsigned long long data = 0) {
  // The middle 0 fills the gap before the 64-bit data word. Operation 1 adds, 2 deletes and 3
  // modifies; the data word comes back unchanged with each event, which is how the tests tell
  // items apart.
  epoll_event ev = {events, 0, data};
  return vu_syscall(NR_epoll_ctl, ep, op, fd, (long)&ev);
}
// The timeout is in milliseconds: 0 only looks, -1 waits without limit. The result is the number
// of records stored in evs or a negative errno, so only that many entries may be read.
long ep_wait(int ep, epoll_event *evs, int max, int timeout) {
  return vu_syscall(NR_epoll_wait, ep, (long)evs, max, timeout);
}
long ep_create() { return vu_syscall(NR_epoll_create1, 0); }

void epoll_basics() {
  tap_ok(vu_syscall(NR_epoll_create, 0) == -EINVAL && vu_syscall(NR_epoll_create, -1) == -EINVAL,
         "epoll_create with size 0 or -1: EINVAL");
  tap_ok(vu_syscall(NR_epoll_create1, 1) == -EINVAL, "epoll_create1 with flags 1: EINVAL");
  int ep = (int)vu_syscall(NR_epoll_create1, O_CLOEXEC);
  tap_ok(ep >= 0 && fcntl(ep, 1) == 1, "epoll_create1 with O_CLOEXEC marks the descriptor");
  int f = make_file("/epoll_file", 10);
  tap_ok(ep_ctl(ep, 1, f, EPOLLIN) == -EPERM, "a file without a poll operation: EPERM");
  sys_close(f);
  tap_ok(ep_ctl(ep, 1, ep, EPOLLIN) == -EINVAL, "an instance watching itself: EINVAL");
  int fds[2];
  pipe2(fds, 0);
  tap_ok(ep_ctl(fds[0], 1, fds[1], EPOLLIN) == -EINVAL, "a descriptor that is not an instance: EINVAL");
  tap_ok(ep_ctl(ep, 1, 99, EPOLLIN) == -EBADF, "a closed target: EBADF");
  // These need a pair that is not yet in the set, so they must run before the add below.
  tap_ok(ep_ctl(ep, 2, fds[0], 0) == -ENOENT && ep_ctl(ep, 3, fds[0], EPOLLIN) == -ENOENT,
         "delete and modify of an unwatched file: ENOENT");
  // The first add stores data word 7, the refused second one carries 0. The later check for data
  // == 7 also shows that the refused add changed nothing.
  tap_ok(ep_ctl(ep, 1, fds[0], EPOLLIN, 7) == 0 && ep_ctl(ep, 1, fds[0], EPOLLIN) == -EEXIST,
         "a second add of the same pair: EEXIST");
  tap_ok(ep_ctl(ep, 4, fds[0], EPOLLIN) == -EINVAL, "an unknown operation: EINVAL");
  tap_ok(vu_syscall(NR_epoll_ctl, ep, 3, fds[0], 4) == -EFAULT, "an unreadable event record: EFAULT");
  epoll_event ev[4];
  // 134217728 is 2 to the 27th; times 16 bytes per record that is 2 to the 31st, one more than a
  // signed 32-bit int can hold. 134217727 would be the largest count that fits.
  tap_ok(ep_wait(ep, ev, 0, 0) == -EINVAL && ep_wait(ep, ev, 134217728, 0) == -EINVAL,
         "maxevents 0 or 134217728: EINVAL");
  tap_ok(ep_wait(fds[0], ev, 1, 0) == -EINVAL, "epoll_wait on a pipe: EINVAL");
  long long t0 = now_ns();
  tap_ok(ep_wait(ep, ev, 4, 0) == 0 && now_ns() - t0 < 5000000LL,
         "timeout 0 with nothing ready returns 0 at once");
  t0 = now_ns();
  long r = ep_wait(ep, ev, 4, 50);
  long long took = now_ns() - t0;
  // The lower bound is exact, because a timeout may come late but not early. The upper bound is
  // wide, so that a slow machine does not fail the check.
  tap_ok(r == 0 && took >= 50000000LL && took < 500000000LL, "timeout 50 ms: 0 after about 50 ms");
  // Nothing is ready at this point, so no record would be stored. The error must therefore come
  // from checking the array's address up front, not from a failed copy.
  tap_ok(ep_wait(ep, (epoll_event *)0x80000000, 1, 0) == -EFAULT, "a kernel address as the array: EFAULT");

  // Level-triggered: unread data is reported by every wait.
  sys_write(fds[1], "abc", 3);
  tap_ok(ep_wait(ep, ev, 4, 0) == 1 && ev[0].events == EPOLLIN && ev[0].data == 7,
         "a readable pipe: POLLIN with the data word");
  tap_ok(ep_wait(ep, ev, 4, 0) == 1, "level-triggered: reported again while unread");
  // Takes all three bytes. If one stayed, the level-triggered item would be reported again and the
  // next check would fail.
  sys_read(fds[0], buf, 3);
  tap_ok(ep_wait(ep, ev, 4, 0) == 0, "once read, nothing is reported");
  // Edge-triggered: once per arrival.
  tap_ok(ep_ctl(ep, 3, fds[0], EPOLLIN | EPOLLET, 8) == 0, "modify to edge-triggered");
  sys_write(fds[1], "a", 1);
  // The first wait uses up the arrival and the second must find nothing, so the order inside the
  // condition matters. The byte stays unread on purpose; emptying the pipe would make the second
  // result meaningless.
  tap_ok(ep_wait(ep, ev, 4, 0) == 1 && ev[0].data == 8 && ep_wait(ep, ev, 4, 0) == 0,
         "edge-triggered: reported once though unread");
  sys_write(fds[1], "b", 1);
  tap_ok(ep_wait(ep, ev, 4, 0) == 1, "new data reports it again");
  // One-shot: once until modified.
  tap_ok(
      ep_ctl(ep, 3, fds[0], EPOLLIN | EPOLLONESHOT, 9) == 0 && ep_wait(ep, ev, 4, 0) == 1 && ev[0].data == 9,
      "one-shot: the first wait reports");
  // "a" and "b" were still unread, which is why the one-shot item reported without a new write.
  // Now a third byte arrives, and a disabled item must stay silent about it too.
  sys_write(fds[1], "c", 1);
  tap_ok(ep_wait(ep, ev, 4, 0) == 0, "one-shot: disabled after its event, even with new data");
  // Modify looks at the current state as well as arming the item: the three unread bytes are
  // reported at once, with no further write.
  tap_ok(ep_ctl(ep, 3, fds[0], EPOLLIN, 10) == 0 && ep_wait(ep, ev, 4, 0) == 1, "modify re-arms it");
  // Empties the pipe before the writer closes. With bytes left, EPOLLIN would be set beside
  // EPOLLHUP and the exact comparison below would fail.
  sys_read(fds[0], buf, 10);
  // The hang-up is reported though only POLLIN was asked.
  sys_close(fds[1]);
  tap_ok(ep_wait(ep, ev, 4, 0) == 1 && ev[0].events == EPOLLHUP, "a pipe whose writer left: POLLHUP");
  tap_ok(ep_ctl(ep, 2, fds[0], 0) == 0 && ep_wait(ep, ev, 4, 0) == 0, "delete: no more events");
  sys_close(fds[0]);

  // Three ready items, two slots: the third comes with the next call.
  int p[3][2];
  for (int i = 0; i < 3; i++) {
    pipe2(p[i], 0);
    sys_write(p[i][1], "x", 1);
    // Edge-triggered, so an item reported by the first wait does not come back in the second. Data
    // words 100 to 102 map to the indexes 0 to 2 of got by subtracting 100.
    ep_ctl(ep, 1, p[i][0], EPOLLIN | EPOLLET, 100 + i);
  }
  bool got[3] = {false, false, false};
  long n1 = ep_wait(ep, ev, 2, 0);
  // A failed wait gives a negative n1, and the loop then does not run, so no index is taken from
  // an unfilled record.
  for (int i = 0; i < n1; i++) got[ev[i].data - 100] = true;
  long n2 = ep_wait(ep, ev, 2, 0);
  for (int i = 0; i < n2; i++) got[ev[i].data - 100] = true;
  tap_ok(n1 == 2 && n2 == 1 && got[0] && got[1] && got[2], "3 ready, maxevents 2: 2, then the third");

  // An item belongs to the open file, not to one descriptor.
  int dup = (int)vu_syscall(NR_dup, p[0][0]);
  sys_close(p[0][0]);
  // The item is edge-triggered and its "x" was already reported, so it takes a new arrival to show
  // that the item still works through the second descriptor.
  sys_write(p[0][1], "y", 1);
  tap_ok(ep_wait(ep, ev, 4, 0) == 1 && ev[0].data == 100, "closing one of two descriptors keeps the item");
  sys_close(dup);
  sys_write(p[0][1], "z", 1);
  tap_ok(ep_wait(ep, ev, 4, 0) == 0, "closing the last descriptor removes it");
  // dup returns the lowest free number, which can be the one p[0][0] had, now naming another pipe.
  // The check therefore accepts two outcomes: the old number is closed, or the pair of that number
  // and file is not in the set.
  int again = (int)vu_syscall(NR_dup, p[1][0]);
  tap_ok(ep_ctl(ep, 2, p[0][0], 0) == -EBADF || ep_ctl(ep, 2, again, 0) == -ENOENT,
         "the removed item is gone from the set");
  sys_close(again);
  for (int i = 0; i < 3; i++) close2(p[i]);
  sys_close(ep);
}

void epoll_nesting() {
  int fds[2];
  pipe2(fds, 0);
  int inner = (int)ep_create(), outer = (int)ep_create();
  // The inner item carries data 1, the outer one 2. When the outer instance later reports 2, it is
  // reporting the inner instance and not the pipe behind it.
  ep_ctl(inner, 1, fds[0], EPOLLIN, 1);
  tap_ok(ep_ctl(outer, 1, inner, EPOLLIN, 2) == 0, "an instance watches another");
  epoll_event ev[4];
  tap_ok(ep_wait(outer, ev, 4, 0) == 0, "nothing ready inside: nothing outside");
  sys_write(fds[1], "n", 1);
  tap_ok(ep_wait(outer, ev, 4, 0) == 1 && ev[0].data == 2 && ev[0].events == EPOLLIN,
         "data in the inner set makes the outer report the inner");
  // Only a loop while the outer instance still watches the inner one, so this has to come before
  // either is closed.
  tap_ok(ep_ctl(inner, 1, outer, EPOLLIN) == -ELOOP, "adding B to A after A to B: ELOOP");
  sys_close(inner);
  sys_close(outer);
  close2(fds);

  // A chain of instances: each watches the next.
  int chain[7];
  for (int i = 0; i < 7; i++) chain[i] = (int)ep_create();
  // Four links join chain[0] to chain[4], five instances in a row. Adding chain[0] to top puts a
  // sixth above them, which is still accepted.
  for (int i = 0; i < 4; i++) ep_ctl(chain[i], 1, chain[i + 1], EPOLLIN);
  int top = (int)ep_create();
  tap_ok(ep_ctl(top, 1, chain[0], EPOLLIN) == 0, "a target heading a chain of five is accepted");
  // top goes before the chain grows, so the link from chain[4] to chain[5] is made without it
  // above. The refusal then falls on the new add, whose target heads six instances. chain[6] stays
  // unlinked.
  sys_close(top);
  ep_ctl(chain[4], 1, chain[5], EPOLLIN);
  top = (int)ep_create();
  tap_ok(ep_ctl(top, 1, chain[0], EPOLLIN) == -ELOOP, "a target heading a chain of six: ELOOP");
  sys_close(top);
  for (int i = 0; i < 7; i++) sys_close(chain[i]);

  // A blocked wait is woken by another process's write.
  pipe2(fds, 0);
  int ep = (int)ep_create();
  ep_ctl(ep, 1, fds[0], EPOLLIN, 5);
  // The child shares the pipe through its inherited descriptors. Its 30 ms sleep lets the parent
  // block first, so the write has to wake a waiter and not merely be found by it.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(30);
    sys_write(fds[1], "w", 1);
    // Ends the child here; otherwise it would go on and run the parent's checks a second time.
    vu_syscall(NR_exit, 0);
  }
  // With a timeout of -1 a lost wakeup shows as a hang, not as a failed check.
  tap_ok(ep_wait(ep, ev, 4, -1) == 1 && ev[0].data == 5,
         "a blocking wait returns when another process writes");
  wait_status(pid);
  close2(fds);
  sys_close(ep);
}

void epoll_signals() {
  int ep = (int)ep_create();
  epoll_event ev[1];
  // Installed before the fork, so the handler is in place before the child can send anything. The
  // default action of SIGUSR1 would end the process.
  catch_signal(SIGUSR1);
  handled = 0;
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(30);
    vu_syscall(NR_kill, sys_getppid(), SIGUSR1);
    vu_syscall(NR_exit, 0);
  }
  // The set is empty, so only the signal or the 2000 ms limit can end the wait. A timeout would
  // return 0, which keeps the two apart.
  tap_ok(ep_wait(ep, ev, 1, 2000) == -EINTR && handled == 1, "a wait interrupted by a signal: EINTR");
  wait_status(pid);
  // A pending blocked signal, unblocked only for the call by its mask.
  block_signals(sigbit(SIGUSR1));
  handled = 0;
  // The signal was blocked just before, so it stays pending and the handler has not run. Sent
  // unblocked, it would be handled here and the later call would have nothing to let in.
  vu_syscall(NR_kill, sys_getpid(), SIGUSR1);
  unsigned empty[4] = {0, 0, 0, 0}, cur[4] = {0, 0, 0, 0};
  tap_ok(vu_syscall(NR_epoll_pwait, ep, (long)ev, 1, 1000, (long)empty, 8) == -EINVAL,
         "epoll_pwait with a mask size of 8: EINVAL");
  tap_ok(handled == 0, "the blocked signal waits");
  // The empty mask replaces the blocked one for the duration of the call, so the pending signal
  // arrives inside it. The earlier call with size 8 must have left both the mask and the signal
  // alone.
  tap_ok(vu_syscall(NR_epoll_pwait, ep, (long)ev, 1, 1000, (long)empty, 16) == -EINTR && handled == 1,
         "epoll_pwait with an empty mask lets the pending signal in: EINTR");
  // A null new mask changes nothing and only stores the current one in cur.
  vu_syscall(NR_rt_sigprocmask, 0, 0, (long)cur, 16);
  tap_ok(cur[0] == sigbit(SIGUSR1), "after the handler the old mask is back");
  unsigned usr1[4] = {sigbit(SIGUSR1), 0, 0, 0};
  // The pending signal has been handled by now, so unblocking delivers nothing. The process mask
  // is 0, and the next call's own mask blocks SIGUSR1; reading 0 afterwards proves that it was
  // undone though no signal came.
  block_signals(0);
  tap_ok(vu_syscall(NR_epoll_pwait, ep, (long)ev, 1, 0, (long)usr1, 16) == 0,
         "a mask for a call that returns at once");
  vu_syscall(NR_rt_sigprocmask, 0, 0, (long)cur, 16);
  tap_ok(cur[0] == 0, "its mask is undone at once");
  default_signal(SIGUSR1);
  sys_close(ep);
}

// ---------------------------------------------------------------------------

unsigned be32(const unsigned char *p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
// Fields are stored high byte first and read byte by byte, so the pointer needs no alignment. The
// cast comes before the shift, since shifting a 32-bit value by 32 is undefined.
unsigned long long be64(const unsigned char *p) { return (unsigned long long)be32(p) << 32 | be32(p + 4); }

// With fd -1 a new descriptor is made; with an existing signalfd its mask is replaced and the same
// number is returned.
long sfd(int fd, unsigned word0, int flags = 0) {
  unsigned mask[4] = {word0, 0, 0, 0};
  return vu_syscall(NR_signalfd4, fd, (long)mask, 16, flags);
}

void signalfds() {
  unsigned mask[4] = {sigbit(SIGUSR1), 0, 0, 0};
  tap_ok(vu_syscall(NR_signalfd4, -1, (long)mask, 8, 0) == -EINVAL, "a mask size of 8: EINVAL");
  tap_ok(vu_syscall(NR_signalfd4, -1, (long)mask, 16, 1) == -EINVAL, "an unknown flag: EINVAL");
  tap_ok(vu_syscall(NR_signalfd4, -1, 4, 16, 0) == -EINVAL, "an unreadable mask: EINVAL, not EFAULT");
  int f = make_file("/sfd_file", 1);
  tap_ok(sfd(f, sigbit(SIGUSR1)) == -EINVAL && sfd(99, sigbit(SIGUSR1)) == -EBADF,
         "updating a descriptor that is no signalfd: EINVAL; none: EBADF");
  sys_close(f);

  // A signal must be blocked to stay pending until it is read from the descriptor. Unblocked,
  // SIGUSR1 or SIGUSR2 would take its default action and end the process.
  block_signals(sigbit(SIGUSR1) | sigbit(SIGUSR2) | sigbit(SIGCHLD));
  int fd = (int)sfd(-1, sigbit(SIGUSR1), O_NONBLOCK | O_CLOEXEC);
  tap_ok(fd >= 0 && fcntl(fd, 1) == 1 && (fcntl(fd, 3) & O_NONBLOCK), "signalfd4 with O_NONBLOCK|O_CLOEXEC");
  tap_ok(sys_read(fd, buf, 128) == -EAGAIN, "nothing pending, non-blocking: EAGAIN");
  long me = sys_getpid();
  vu_syscall(NR_kill, me, SIGUSR1);
  // The signal is already pending here. The refused read must not consume it, because the 128-byte
  // read below expects to find it.
  tap_ok(sys_read(fd, buf, 127) == -EINVAL, "a 127-byte buffer: EINVAL");
  // Filled with a nonzero byte, so the later test for zeros proves that the kernel wrote the
  // unused part of the record and did not skip it.
  memset(buf, 0x55, 256);
  tap_ok(sys_read(fd, buf, 128) == 128, "a pending SIGUSR1 reads as one 128-byte record");
  const unsigned char *r = (const unsigned char *)buf;
  tap_ok(be32(r) == 16 && be32(r + 4) == 0 && be32(r + 8) == 0,
         "the record: signal 16, error 0, code SI_USER");
  tap_ok(be32(r + 12) == (unsigned)me && be32(r + 16) == 0, "the sender's pid and uid at 12 and 16");
  bool zero = true;
  for (int i = 20; i < 128; i++) zero = zero && r[i] == 0;
  tap_ok(zero, "every other byte is zero");

  // A signal queued with a value: the user-queue code and both value fields.
  int info[32] = {SIGUSR1, -1, 0, (int)me, 0, (int)0x80000001};
  tap_ok(vu_syscall(NR_rt_sigqueueinfo, me, SIGUSR1, (long)info) == 0 && sys_read(fd, buf, 128) == 128,
         "a queued signal with a value");
  // In info the code is word 1, in the record it sits at offset 8 behind the error, so the kernel
  // has to reorder the fields. The value 0x80000001 has its top bit set, which tells sign
  // extension (0xffffffff80000001) from zero extension.
  tap_ok((int)be32(r + 8) == -1 && be32(r + 44) == 0x80000001u && be64(r + 48) == 0xffffffff80000001ull,
         "code -1, the int value, and the pointer value sign-extended");

  // Masks change in place.
  tap_ok(sfd(fd, sigbit(SIGUSR2)) == fd, "signalfd4 on the descriptor replaces its mask");
  vu_syscall(NR_kill, me, SIGUSR1);
  vu_syscall(NR_kill, me, SIGUSR2);
  // The buffer has room for two records, yet only one comes: SIGUSR1 is pending too but no longer
  // in the mask. It stays pending and is needed by the check after next.
  tap_ok(sys_read(fd, buf, 300) == 128 && be32(r) == 17, "now only SIGUSR2 is read");
  tap_ok(sfd(fd, sigbit(SIGUSR1) | sigbit(SIGUSR2)) == fd, "both accepted");
  vu_syscall(NR_kill, me, SIGUSR2);
  // The SIGUSR1 left over from before and the new SIGUSR2 make 2 * 128 = 256 bytes. The remaining
  // 44 cannot hold a record and stay unused.
  tap_ok(sys_read(fd, buf, 300) == 256, "two pending, a 300-byte buffer: two records");

  // A record that cannot be stored leaves its signal pending.
  vu_syscall(NR_kill, me, SIGUSR1);
  tap_ok(sys_read(fd, (void *)0x80000000, 128) == -EFAULT, "a faulting buffer: EFAULT");
  tap_ok(sys_read(fd, buf, 128) == 128 && be32(r) == 16, "the signal was kept and reads next");

  // SIGKILL in the mask is accepted but never taken.
  int k = (int)sfd(-1, sigbit(SIGKILL) | sigbit(SIGUSR2), O_NONBLOCK);
  tap_ok(k >= 0 && sys_read(k, buf, 128) == -EAGAIN, "a mask naming SIGKILL is accepted");
  sys_close(k);

  // A child's exit: status at 40, its times at 56 and 64.
  tap_ok(sfd(fd, sigbit(SIGCHLD)) == fd, "accept SIGCHLD");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, 7);
  int sf_block = (int)sfd(-1, sigbit(SIGCHLD));
  // This descriptor was made without O_NONBLOCK, so the read works whether the child has exited
  // already or not.
  tap_ok(sys_read(sf_block, buf, 128) == 128, "a blocking read waits for the child's SIGCHLD");
  tap_ok(be32(r) == 18 && be32(r + 8) == 1 && be32(r + 12) == (unsigned)pid && be32(r + 40) == 7,
         "the child record: CLD_EXITED, the child's pid, status 7 at 40");
  tap_ok(be64(r + 56) < 1000 && be64(r + 64) < 1000, "user and system time at 56 and 64");
  // Reading the SIGCHLD record does not reap the child; that still takes a wait.
  wait_status(pid);
  sys_close(sf_block);

  // epoll sees a pending accepted signal.
  tap_ok(sfd(fd, sigbit(SIGUSR1)) == fd, "back to SIGUSR1");
  int ep = (int)ep_create();
  ep_ctl(ep, 1, fd, EPOLLIN, 3);
  epoll_event ev[2];
  tap_ok(ep_wait(ep, ev, 2, 0) == 0, "epoll: nothing pending");
  vu_syscall(NR_kill, me, SIGUSR1);
  tap_ok(ep_wait(ep, ev, 2, 0) == 1 && ev[0].data == 3, "epoll: a pending accepted signal is readable");
  // Takes the signal away, so that the instance made further down can expect nothing pending on
  // this descriptor.
  sys_read(fd, buf, 128);
  // A child adds the signalfd: the hook lands on the child's signal queue,
  // which goes away when the child is reaped while the item lives on.
  long kid = vu_syscall(NR_fork);
  // The child reports through its exit code, 0 for success, and the parent does the check. The
  // instance and the signalfd are shared with the parent, so the change outlives the child.
  if (kid == 0) vu_syscall(NR_exit, ep_ctl(ep, 3, fd, EPOLLIN, 4) == 0 ? 0 : 1);
  tap_ok(wait_status(kid) == 0, "a child modifies the item from its side");
  int ep2 = (int)ep_create();
  kid = vu_syscall(NR_fork);
  if (kid == 0) vu_syscall(NR_exit, ep_ctl(ep2, 1, fd, EPOLLIN, 5) == 0 ? 0 : 1);
  tap_ok(wait_status(kid) == 0, "a child adds the signalfd to an instance");
  // Opening and closing pipes allocates and frees kernel memory after the child is reaped. A
  // leftover link into the child's signal queue would then be more likely to meet reused memory in
  // the wait and delete below.
  for (int i = 0; i < 4; i++) {
    int t[2];
    pipe2(t, 0);
    close2(t);
  }
  tap_ok(ep_wait(ep2, ev, 2, 0) == 0 && ep_ctl(ep2, 2, fd, 0) == 0,
         "after the child's signal queue is gone the item waits and goes quietly");
  sys_close(ep2);
  sys_close(ep);
  sys_close(fd);
  // Each SIGUSR1 and SIGUSR2 sent above has been read by now, so unblocking delivers neither. A
  // SIGCHLD left by the last children is ignored by default.
  block_signals(0);
}

// ---------------------------------------------------------------------------

struct itimerspec {
  // The interval comes before the value, in 32-bit words. The value is the first expiry, the
  // interval the period after it; interval 0 means one-shot, value 0 disarms.
  int interval_sec, interval_nsec, value_sec, value_nsec;
};
// Value and interval in milliseconds, below a second each.
long tfd_set(int fd, int flags, long value_ms, long interval_ms, itimerspec *old = nullptr) {
  // 100 ms becomes 100000000 ns. From 1000 ms on the nanoseconds would reach 1000000000, which the
  // kernel refuses, since the seconds are fixed at 0 here.
  itimerspec t = {0, (int)(interval_ms * 1000000), 0, (int)(value_ms * 1000000)};
  return vu_syscall(NR_timerfd_settime, fd, flags, (long)&t, (long)old);
}
// An absolute real-time expiry `sec` seconds and `ms` milliseconds ahead.
long tfd_set_real_ahead(int fd, int flags, int sec, int ms) {
  int ts[2];
  vu_syscall(NR_clock_gettime, 0, (long)ts);
  itimerspec t = {0, 0, ts[0] + sec, ts[1] + ms * 1000000};
  // Carries into the seconds: 980000000 ns plus 50 ms is 1030000000, which becomes 30000000 and
  // one second more. With ms below 1000 the sum stays under 2000000000, so one carry is enough and
  // an int does not overflow.
  if (t.value_nsec >= 1000000000) {
    t.value_nsec -= 1000000000;
    t.value_sec++;
  }
  return vu_syscall(NR_timerfd_settime, fd, flags, (long)&t, 0);
}

// A child that sets the real-time clock a second ahead after 30 ms.
long set_clock_later() {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sleep_ms(30);
    long ts[2];
    vu_syscall(NR_clock_gettime, 0, (long)ts);
    // Only the seconds change, and nothing sets them back, so each call leaves the real-time clock
    // one second further ahead. The caller must reap the returned pid.
    ts[0] += 1;
    vu_syscall(NR_clock_settime, 0, (long)ts);
    vu_syscall(NR_exit, 0);
  }
  return pid;
}

void timerfds() {
  tap_ok(vu_syscall(NR_timerfd_create, 2, 0) == -EINVAL, "clock 2 (a CPU clock): EINVAL");
  tap_ok(vu_syscall(NR_timerfd_create, 1, 1) == -EINVAL, "flags 1: EINVAL");
  int fd = (int)vu_syscall(NR_timerfd_create, 1, O_NONBLOCK);
  tap_ok(fd >= 0, "a monotonic timer");
  unsigned long long v = 0;
  tap_ok(sys_read(fd, &v, 8) == -EAGAIN, "unarmed, non-blocking: EAGAIN");
  tap_ok(sys_read(fd, &v, 4) == -EINVAL, "a 4-byte buffer: EINVAL");
  // 999999999 is the largest valid nanosecond count, so this is the first invalid one. It sits in
  // the interval while the value is fine, so both halves have to be checked.
  itimerspec t = {0, 1000000000, 1, 0};
  tap_ok(vu_syscall(NR_timerfd_settime, fd, 0, (long)&t, 0) == -EINVAL, "nanoseconds 1000000000: EINVAL");
  tap_ok(tfd_set(fd, 4, 1, 0) == -EINVAL, "settime flags 4: EINVAL");
  // Makes the interval valid again, leaving the negative seconds as the only reason for the next
  // refusal.
  t.interval_nsec = 0;
  t.value_sec = -1;
  tap_ok(vu_syscall(NR_timerfd_settime, fd, 0, (long)&t, 0) == -EINVAL, "negative seconds: EINVAL");
  int f = make_file("/tfd_file", 1);
  tap_ok(tfd_set(f, 0, 1, 0) == -EINVAL && tfd_set(99, 0, 1, 0) == -EBADF,
         "settime on another kind: EINVAL; on none: EBADF");
  sys_close(f);

  // A one-shot of 100 ms, read blocking.
  fcntl(fd, 4, 0);
  // Taken before the timer is armed, so the measured time covers the full 100 ms and the lower
  // bound below can be exact.
  long long t0 = now_ns();
  tap_ok(tfd_set(fd, 0, 100, 0) == 0, "arm a 100 ms one-shot");
  tap_ok(sys_read(fd, &v, 8) == 8 && v == 1, "a blocking read returns one expiry");
  long long took = now_ns() - t0;
  tap_ok(took >= 100000000LL && took < 1000000000LL, "after about 100 ms");
  // The one-shot is spent, so a blocking second read would never return.
  fcntl(fd, 4, O_NONBLOCK);
  tap_ok(sys_read(fd, &v, 8) == -EAGAIN, "a second read finds nothing");
  itimerspec cur;
  tap_ok(vu_syscall(NR_timerfd_gettime, fd, (long)&cur) == 0 && cur.value_sec == 0 && cur.value_nsec == 0,
         "a spent one-shot reports value {0, 0}");

  // Periodic: 100 ms value and interval, read after 350 ms.
  tfd_set(fd, 0, 100, 100);
  // Expiries fall at 100, 200 and 300 ms and the next is due at 400. Reading at 350 leaves 50 ms
  // of slack on either side; one read returns all 3 and resets the count.
  sleep_ms(350);
  tap_ok(sys_read(fd, &v, 8) == 8 && v == 3, "a 100 ms period read after 350 ms gives 3");
  tap_ok(vu_syscall(NR_timerfd_gettime, fd, (long)&cur) == 0 && cur.interval_nsec == 100000000 &&
             cur.value_sec == 0 && cur.value_nsec > 0 && cur.value_nsec <= 100000000,
         "the next expiry is within one period");
  itimerspec old;
  tap_ok(tfd_set(fd, 0, 0, 0, &old) == 0 && old.interval_nsec == 100000000,
         "settime reports the old setting");
  tap_ok(vu_syscall(NR_timerfd_gettime, fd, (long)&cur) == 0 && cur.value_sec == 0 && cur.value_nsec == 0 &&
             cur.interval_nsec == 0,
         "value 0 disarms: gettime gives {0, 0}");
  // Longer than the old period of 100 ms, so a timer that was still running would have expired by
  // now.
  sleep_ms(150);
  tap_ok(sys_read(fd, &v, 8) == -EAGAIN, "a disarmed timer never expires");

  // A failed store keeps the count.
  tfd_set(fd, 0, 10, 0);
  sleep_ms(30);
  tap_ok(sys_read(fd, (void *)0x80000000, 8) == -EFAULT, "a faulting buffer: EFAULT");
  tap_ok(sys_read(fd, &v, 8) == 8 && v == 1, "the expiry was kept and reads next");

  // epoll on a timer.
  int ep = (int)ep_create();
  ep_ctl(ep, 1, fd, EPOLLIN, 11);
  epoll_event ev[1];
  // Armed after it was added to the instance, so the expiry has to wake the waiter. The wait's own
  // limit of 1000 ms would return 0 instead.
  tfd_set(fd, 0, 20, 0);
  tap_ok(ep_wait(ep, ev, 1, 1000) == 1 && ev[0].data == 11, "epoll waits for the expiry");
  sys_read(fd, &v, 8);
  sys_close(ep);
  sys_close(fd);

  // Absolute real-time expiry, and cancellation when the clock is set.
  int rt = (int)vu_syscall(NR_timerfd_create, 0, 0);
  tap_ok(tfd_set_real_ahead(rt, 1, 0, 50) == 0 && sys_read(rt, &v, 8) == 8 && v == 1,
         "an absolute real-time expiry 50 ms ahead");
  // Flags 3 combine absolute time (1) with cancel on set (2). The expiry is 10 s away and the
  // child moves the clock by only 1 s, so the blocked read can end early only through the
  // cancellation.
  tap_ok(tfd_set_real_ahead(rt, 3, 10, 0) == 0, "armed with ABSTIME|CANCEL_ON_SET");
  long pid = set_clock_later();
  tap_ok(sys_read(rt, &v, 8) == -ECANCELED, "setting the clock: a blocked read gives ECANCELED");
  wait_status(pid);
  // The cancellation is reported once. The timer is still seconds from its expiry, so a blocking
  // read would stall the test here.
  fcntl(rt, 4, O_NONBLOCK);
  tap_ok(sys_read(rt, &v, 8) == -EAGAIN, "the next read waits again");
  sys_close(rt);

  // The alarm clocks: boot-time and real-time alarms, periodic, and the
  // real-time alarm cancelled when the clock is set.
  int ba = (int)vu_syscall(NR_timerfd_create, 9, 0);
  tap_ok(ba >= 0, "a boot-time alarm timer");
  tap_ok(tfd_set(ba, 0, 20, 20) == 0, "armed every 20 ms");
  // Alarms fall at 20, 40 and 60 ms, the next at 80, so 70 ms gives 3 with 10 ms of slack on
  // either side.
  sleep_ms(70);
  tap_ok(sys_read(ba, &v, 8) == 8 && v == 3, "three alarms after 70 ms");
  tap_ok(vu_syscall(NR_timerfd_gettime, ba, (long)&cur) == 0 && cur.interval_nsec == 20000000 &&
             cur.value_sec == 0 && cur.value_nsec > 0 && cur.value_nsec <= 20000000,
         "its next alarm within one period");
  sys_close(ba);
  int ra = (int)vu_syscall(NR_timerfd_create, 8, 0);
  tap_ok(ra >= 0 && tfd_set_real_ahead(ra, 1, 0, 30) == 0 && sys_read(ra, &v, 8) == 8 && v == 1,
         "a real-time alarm 30 ms ahead");
  tap_ok(tfd_set_real_ahead(ra, 3, 10, 0) == 0, "a real-time alarm armed with ABSTIME|CANCEL_ON_SET");
  pid = set_clock_later();
  tap_ok(sys_read(ra, &v, 8) == -ECANCELED, "setting the clock cancels the real-time alarm");
  wait_status(pid);
  sys_close(ra);
}

// ---------------------------------------------------------------------------

long splice(int in, long long *off_in, int out, long long *off_out, long len, unsigned flags) {
  // A null offset pointer means the file's own position is used and moved. Otherwise the offset is
  // read from the pointer and updated there, and the position stays where it was.
  return vu_syscall(NR_splice, in, (long)off_in, out, (long)off_out, len, (long)flags);
}
long fionread(int fd) {
  // A failed request gives -1, which no expected byte count equals, so callers can compare the
  // result directly.
  int n = -1;
  return ioctl(fd, 0x467f, (long)&n) ? -1 : n;
}
// The 64-bit offset travels as two words. The second 0 is its high half, the first only pads the
// arguments so that the pair starts at an even place. pwrite below does the same.
long pread(int fd, void *b, long n, long off) { return vu_syscall(NR_pread64, fd, (long)b, n, 0, 0, off); }
long pwrite(int fd, const void *b, long n, long off) {
  return vu_syscall(NR_pwrite64, fd, (long)b, n, 0, 0, off);
}
struct iovec {
  void *base;
  unsigned long len;
};

void splices() {
  // Both descriptors are invalid, yet the call succeeds, so the length has to be tested before the
  // descriptors.
  tap_ok(splice(-1, nullptr, -1, nullptr, 0, 0) == 0, "splice of 0 bytes returns 0 without looking");
  int p[2], q[2];
  pipe2(p, 0);
  pipe2(q, 0);
  int f = make_file("/splice_src", 10000);
  int g = (int)sys_open("/splice_dst", O_CREAT | O_RDWR | O_TRUNC, 0644);
  int app = (int)sys_open("/splice_app", O_CREAT | O_WRONLY | O_APPEND, 0644);
  long long off = 0;
  tap_ok(splice(f, nullptr, g, nullptr, 10, 0) == -EINVAL, "between two regular files: EINVAL");
  tap_ok(splice(p[0], nullptr, p[1], nullptr, 10, 0) == -EINVAL, "between the two ends of one pipe: EINVAL");
  tap_ok(splice(p[0], &off, g, nullptr, 10, 0) == -ESPIPE, "an offset pointer on the pipe side: ESPIPE");
  tap_ok(splice(p[1], nullptr, g, nullptr, 10, 0) == -EBADF, "a write end as input: EBADF");
  // These 8 bytes must survive the refused splice that follows, because the one after it expects
  // to move them. It asks for 10 and returns the 8 there are without waiting for more.
  sys_write(p[1], "appended", 8);
  tap_ok(splice(p[0], nullptr, app, nullptr, 10, 0) == -EINVAL, "into a file opened with O_APPEND: EINVAL");
  tap_ok(splice(p[0], nullptr, q[1], nullptr, 10, SPLICE_F_NONBLOCK) == 8 && fionread(q[0]) == 8,
         "pipe to pipe moves the bytes");
  tap_ok(splice(p[0], nullptr, q[1], nullptr, 10, SPLICE_F_NONBLOCK) == -EAGAIN,
         "an empty input pipe with a writer, non-blocking: EAGAIN");
  tap_ok(sys_read(q[0], buf, 100) == 8 && memcmp(buf, "appended", 8) == 0, "and they read out whole");

  // File to pipe by reference: the slot holds the file's own page, so a
  // write to the file before the pipe is read shows in what it reads.
  off = 0;
  tap_ok(splice(f, &off, p[1], nullptr, 10, 0) == 10, "ten bytes of the file into the pipe");
  tap_ok(pwrite(f, "ZZZ", 3, 0) == 3, "the file written over meanwhile");
  tap_ok(sys_read(p[0], buf, 10) == 10 && memcmp(buf, "ZZZ", 3) == 0 && memcmp(buf + 3, big + 3, 7) == 0,
         "the pipe reads the page-cache page itself");
  // Puts the pattern back, so the file equals big again for the comparisons further down.
  pwrite(f, big, 3, 0);

  // File to pipe.
  off = 1000;
  tap_ok(splice(f, &off, p[1], nullptr, 5000, 0) == 5000 && off == 6000,
         "file to pipe at an offset: 5000, offset moved");
  // make_file left the position at 10000, and a splice with its own offset must not move it.
  tap_ok(vu_syscall(NR_lseek, f, 0, 1) == 10000, "the file position is untouched");
  tap_ok(sys_read(p[0], buf, 6000) == 5000 && memcmp(buf, big + 1000, 5000) == 0,
         "the pipe holds the file's bytes");
  off = 10000;
  tap_ok(splice(f, &off, p[1], nullptr, 100, 0) == 0, "at the end of the file: 0");
  off = 9990;
  tap_ok(splice(f, &off, p[1], nullptr, 100, 0) == 10 && sys_read(p[0], buf, 100) == 10,
         "across the end: only the bytes up to it");
  // The 300 bytes spliced next are left in the pipe on purpose: they are the input of the
  // pipe-to-file check.
  vu_syscall(NR_lseek, f, 0, 0);
  tap_ok(splice(f, nullptr, p[1], nullptr, 300, 0) == 300 && vu_syscall(NR_lseek, f, 0, 1) == 300,
         "without a pointer the file position moves");

  // Pipe to file.
  tap_ok(splice(p[0], nullptr, g, nullptr, 1000, 0) == 300 && vu_syscall(NR_lseek, g, 0, 1) == 300,
         "pipe to file at the file position");
  tap_ok(pread(g, buf, 300, 0) == 300 && memcmp(buf, big, 300) == 0, "the file holds the bytes");
  sys_write(p[1], "XYZ", 3);
  off = 5;
  tap_ok(splice(p[0], nullptr, g, &off, 3, 0) == 3 && off == 8 && vu_syscall(NR_lseek, g, 0, 1) == 300,
         "pipe to file at an offset: the offset moves, the position does not");
  tap_ok(pread(g, buf, 3, 5) == 3 && memcmp(buf, "XYZ", 3) == 0, "written at that offset");

  // tee: 3 slots of 4096 bytes in, 100 bytes linked out, the input unchanged.
  for (int i = 0; i < 3; i++) sys_write(p[1], big, 4096);
  tap_ok(vu_syscall(NR_tee, p[0], q[1], 100, 0) == 100, "tee of 100 bytes from 3 full slots");
  // 3 * 4096 = 12288 bytes are still in the input, because tee links bytes into the output without
  // consuming them.
  tap_ok(fionread(p[0]) == 12288 && fionread(q[0]) == 100, "the input is unchanged, the output holds 100");
  tap_ok(sys_read(q[0], buf, 200) == 100 && memcmp(buf, big, 100) == 0,
         "the linked bytes are the input's first");
  tap_ok(vu_syscall(NR_tee, p[0], p[1], 100, 0) == -EINVAL && vu_syscall(NR_tee, f, q[1], 100, 0) == -EINVAL,
         "tee on one pipe or from a file: EINVAL");
  tap_ok(vu_syscall(NR_tee, p[0], q[1], 0, 0) == 0, "tee of 0 bytes: 0");
  // Bytes written after linked bytes must not land in the shared page.
  sys_read(p[0], buf, sizeof buf);
  sys_write(p[1], "0123456789", 10);
  // Both pipes now refer to the page holding "0123456789". If "abcd" were appended in place behind
  // the linked "0123", it would overwrite "4567" in the input, which the next check would see.
  tap_ok(vu_syscall(NR_tee, p[0], q[1], 4, 0) == 4 && sys_write(q[1], "abcd", 4) == 4,
         "tee 4 bytes, then write 4");
  tap_ok(sys_read(p[0], buf, 100) == 10 && memcmp(buf, "0123456789", 10) == 0,
         "the input's bytes are untouched");
  tap_ok(sys_read(q[0], buf, 100) == 8 && memcmp(buf, "0123abcd", 8) == 0, "the output holds both in order");
  sys_write(p[1], "0123456789", 10);
  // The same hazard with moved bytes: "012" goes to the output while "3456789" stays in the input
  // on the same page, so "xy" written in place would destroy "34".
  tap_ok(splice(p[0], nullptr, q[1], nullptr, 3, 0) == 3 && sys_write(q[1], "xy", 2) == 2,
         "splice 3 of 10 bytes between pipes, then write 2");
  tap_ok(sys_read(p[0], buf, 100) == 7 && memcmp(buf, "3456789", 7) == 0, "the input's rest is untouched");
  tap_ok(sys_read(q[0], buf, 100) == 5 && memcmp(buf, "012xy", 5) == 0, "the output holds both in order");
  tap_ok(vu_syscall(NR_tee, p[0], q[1], 10, SPLICE_F_NONBLOCK) == -EAGAIN,
         "tee from an empty pipe, non-blocking: EAGAIN");

  // vmsplice both ways.
  iovec v[2] = {{big, 50}, {big + 4000, 200}};
  tap_ok(vu_syscall(NR_vmsplice, p[1], (long)v, 2, 0) == 250, "vmsplice of two user ranges into a pipe");
  tap_ok(
      sys_read(p[0], buf, 300) == 250 && memcmp(buf, big, 50) == 0 && memcmp(buf + 50, big + 4000, 200) == 0,
      "they read back in order");
  sys_write(p[1], "vmsplice!", 9);
  char a[4], b[8];
  iovec out[2] = {{a, 4}, {b, 8}};
  // The 9 bytes fill a with "vmsp" and put the other 5, "lice!", into b. Only those 5 are
  // compared, since the rest of b is not written.
  tap_ok(vu_syscall(NR_vmsplice, p[0], (long)out, 2, 0) == 9 && memcmp(a, "vmsp", 4) == 0 &&
             memcmp(b, "lice!", 5) == 0,
         "vmsplice from a pipe into user ranges");
  iovec zero[1] = {{big, 0}};
  tap_ok(vu_syscall(NR_vmsplice, p[1], (long)zero, 1, 0) == 0, "a first vector of length 0: 0");
  // v has only two entries, so the count must be refused before the array is read that far.
  tap_ok(vu_syscall(NR_vmsplice, p[1], (long)v, 1025, 0) == -EINVAL, "1025 vectors: EINVAL");
  iovec bad[1] = {{(void *)0x80000000, 10}};
  tap_ok(vu_syscall(NR_vmsplice, p[1], (long)bad, 1, 0) == -EFAULT, "a kernel range: EFAULT");

  // No reader: SIGPIPE and EPIPE.
  catch_signal(SIGPIPE);
  handled = 0;
  // Closes the only read end of q. Both following calls must fail and raise SIGPIPE, so handled
  // goes to 1 and then 2; the handler keeps the signal from ending the process.
  sys_close(q[0]);
  tap_ok(vu_syscall(NR_vmsplice, q[1], (long)v, 1, 0) == -EPIPE && handled == 1,
         "vmsplice without readers: EPIPE, SIGPIPE");
  off = 0;
  tap_ok(splice(f, &off, q[1], nullptr, 10, 0) == -EPIPE && handled == 2,
         "splice without readers: EPIPE, SIGPIPE");
  default_signal(SIGPIPE);
  sys_close(q[1]);

  // sendfile: file to pipe, file to file.
  vu_syscall(NR_lseek, f, 0, 0);
  tap_ok(vu_syscall(NR_sendfile, p[1], f, 0, 4000) == 4000 && vu_syscall(NR_lseek, f, 0, 1) == 4000,
         "sendfile to a pipe moves the input position");
  tap_ok(sys_read(p[0], buf, 5000) == 4000 && memcmp(buf, big, 4000) == 0, "the pipe holds the file's bytes");
  int h = (int)sys_open("/sendfile_dst", O_CREAT | O_RDWR | O_TRUNC, 0644);
  // NR_sendfile takes a 32-bit offset, NR_sendfile64 below a 64-bit one, so the variable's type
  // must match the call. Here 2000 + 7000 gives 9000, while the position stays at the 4000 left by
  // the first sendfile.
  int off32 = 2000;
  tap_ok(vu_syscall(NR_sendfile, h, f, (long)&off32, 7000) == 7000 && off32 == 9000 &&
             vu_syscall(NR_lseek, f, 0, 1) == 4000,
         "sendfile file to file with an offset: the offset moves, the position does not");
  tap_ok(pread(h, buf, 8000, 0) == 7000 && memcmp(buf, big + 2000, 7000) == 0, "the copy is exact");
  long long off64 = 9500;
  // From 9500 only 500 bytes remain before the end at 10000, so the 1000 asked for come back as a
  // short count.
  tap_ok(vu_syscall(NR_sendfile64, h, f, (long)&off64, 1000) == 500 && off64 == 10000,
         "sendfile64 stops at the end");
  sys_write(p[1], "p", 1);
  tap_ok(vu_syscall(NR_sendfile, h, p[0], 0, 1) == -EINVAL, "sendfile from a pipe: EINVAL");
  tap_ok(vu_syscall(NR_sendfile, h, p[0], (long)&off32, 1) == -ESPIPE,
         "an offset on an input without positions: ESPIPE");
  tap_ok(vu_syscall(NR_sendfile, app, f, (long)&off32, 10) == -EINVAL,
         "sendfile to an O_APPEND file: EINVAL");
  sys_close(h);
  sys_close(f);
  sys_close(g);
  sys_close(app);
  close2(p);
}

// The cases share buf, big, handled and the process's signal state, so the signal cases restore
// the mask and default actions before they return. timerfds also leaves the real-time clock moved
// forward for whatever runs after it.
const tap_case cases[] = {
    {"ioctl", ioctls},
    {"epoll", epoll_basics},
    {"epoll nesting", epoll_nesting},
    {"epoll and signals", epoll_signals},
    {"signalfd", signalfds},
    {"timerfd", timerfds},
    {"splice, tee, vmsplice, sendfile", splices},
};

}  // namespace

int main(int, char **, char **) {
  // Without a console descriptors 0-2 are free; hold them so that the
  // report's writes cannot land in a file under test.
  hold_std_descriptors("/", O_RDONLY);
  return tap_run_cases(cases);
}
