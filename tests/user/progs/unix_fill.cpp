// /init of the socket-filler archive: local socket pairs are filled with
// non-blocking writes, one end up to its send limit, one pair after the
// other, until the kernel has no memory left for them. The memory sits in
// socket buffers, not in the filler's pages, so reclaim can free none of
// it: the allocation must reach the out-of-memory killer all the same.
// By default an unprivileged child fills and init waits for it, prints
// its wait status, checks that it died of SIGKILL and that local sockets
// work again, and powers the board off. With the word "alone" on the
// command line init fills by itself, and the kernel, finding nothing it
// may kill, panics.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/signal.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr unsigned CHUNK = 4096;
char chunk[CHUNK];

// Writes into fd until its send limit says EAGAIN; the bytes queued, or
// the error that ended it otherwise.
long fill_end(int fd) {
  long queued = 0;
  for (;;) {
    long n = sys_write(fd, chunk, CHUNK);
    if (n == -EAGAIN) return queued;
    if (n <= 0) return n;
    queued += n;
  }
}

// Never returns: the kernel ends it, or it exits with 3 when descriptors
// run out before memory does.
[[noreturn]] void fill() {
  memset(chunk, 0x5a, sizeof chunk);
  long pairs = 0, total = 0;
  for (;;) {
    int sv[2];
    long r = sys_socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    if (r < 0) {
      printf("unix_fill: socketpair failed %ld after %ld pairs\n", r, pairs);
      vu_syscall(NR_exit, 3);
    }
    long q = fill_end(sv[0]);
    if (q < 0) printf("unix_fill: write failed %ld in pair %ld\n", q, pairs);
    else total += q;
    if (++pairs % 50 == 0) printf("unix_fill: %ld pairs, %ld bytes queued\n", pairs, total);
  }
}

// A small round trip over a new pair: local sockets work after the kill.
bool round_trip() {
  int sv[2];
  if (sys_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return false;
  char out[4096], in[4096];
  memset(out, 'r', sizeof out);
  bool ok = sys_write(sv[0], out, sizeof out) == (long)sizeof out &&
            sys_read(sv[1], in, sizeof in) == (long)sizeof in && memcmp(in, out, sizeof in) == 0;
  sys_close(sv[0]);
  sys_close(sv[1]);
  return ok;
}

}  // namespace

int main(int argc, char **argv, char **) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "alone") == 0) {
      printf("unix_fill: init fills alone\n");
      fill();
    }
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    if (vu_syscall(NR_setuid, 1000) != 0) vu_syscall(NR_exit, 2);
    fill();
  }
  tap_ok(pid > 0, "fork of the filler");
  long status = pid > 0 ? wait_status(pid) : -1;
  printf("unix_fill: child %ld ended with status 0x%lx\n", pid, status);
  tap_ok(status >= 0 && (status & 0x7f) == SIGKILL, "the filler is killed with SIGKILL");
  tap_ok(round_trip(), "a local socket pair carries data after the kill");
  return tap_finish();
}
