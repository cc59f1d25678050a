// /init of the futex archive: wait and wake, timeouts, requeue, wake with
// an operation and robust lists, with threads that share the address space
// (clone with CLONE_VM), and priority-inheriting locks: a real-time waiter
// lends its priority to a normal holder until the unlock, and a holder's
// death hands the lock on; the system-request normalise action. Powers the board off when every check passed;
// otherwise exits with the number of the first failed check.
#include <vu/child.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>
#include <vu/time.h>

namespace {

enum : unsigned { WAIT = 0, WAKE = 1, REQUEUE = 3, CMP_REQUEUE = 4, WAKE_OP = 5, LOCK_PI = 6, UNLOCK_PI = 7,
                  TRYLOCK_PI = 8, WAIT_BITSET = 9, WAKE_BITSET = 10, WAIT_REQUEUE_PI = 11, CMP_REQUEUE_PI = 12,
                  PRIVATE = 128 };
constexpr unsigned WAITERS = 0x80000000u, OWNER_DIED = 0x40000000u;

long futex(volatile unsigned *a, unsigned op, unsigned val, long timeout_or_val2 = 0, volatile unsigned *a2 = nullptr,
           unsigned val3 = 0) {
  return vu_syscall(NR_futex, (long)a, op, val, timeout_or_val2, (long)a2, val3);
}

// A thread of this address space running fn(arg) on its own stack; it
// exits with fn's result and SIGCHLD tells the parent.
char stacks[4][4096] __attribute__((aligned(8)));
int next_stack;
long spawn(long (*fn)(long), long arg) {
  return vu_clone_call(CLONE_VM | SIGCHLD, fn, arg, stacks[next_stack++ % 4] + sizeof stacks[0] - 32);
}

volatile unsigned word_a, word_b, word_c;
volatile long results[4];

long wait_a(long slot) {
  results[slot] = futex(&word_a, WAIT | PRIVATE, 0);
  return 0;
}
long wait_b(long slot) {
  unsigned v = word_b;
  results[slot] = futex(&word_b, WAIT | PRIVATE, v);
  return 0;
}

// Holds word_c as a robust futex and dies with it.
long robust_holder(long) {
  static unsigned head[3];
  static unsigned entry;  // the list entry; the word follows it
  unsigned tid = (unsigned)vu_syscall(NR_gettid);
  word_c = tid | WAITERS;
  entry = (unsigned)head;  // the list: head -> entry -> head
  head[0] = (unsigned)&entry;
  head[1] = (unsigned)((long)&word_c - (long)&entry);
  head[2] = 0;
  vu_syscall(NR_set_robust_list, (long)head, 12);
  sleep_ms(20);
  return 0;
}
long wait_c(long slot) {
  unsigned v = word_c;
  results[slot] = futex(&word_c, WAIT, v);  // shared key, as the death wakes
  return 0;
}

void basics() {
  word_a = 1;
  tap_ok(futex(&word_a, WAIT | PRIVATE, 0) == -11, "a wait on a stale value gives EAGAIN at once");
  tap_ok(futex(&word_a, WAKE | PRIVATE, 1) == 0, "a wake without waiters wakes none");
  long t20[2] = {0, 20000000};
  long long t0 = now_ns();
  tap_ok(futex(&word_a, WAIT | PRIVATE, 1, (long)t20) == -145 && now_ns() - t0 >= 20000000,
         "a 20 ms wait times out with ETIMEDOUT after at least 20 ms");
  long bad[2] = {0, 1000000000};
  tap_ok(futex(&word_a, WAIT | PRIVATE, 1, (long)bad) == -22, "nanoseconds of 10^9 give EINVAL");
  tap_ok(futex((volatile unsigned *)((char *)&word_a + 1), WAKE | PRIVATE, 1) == -22,
         "a misaligned word is EINVAL");
  tap_ok(futex(&word_a, WAIT_BITSET | PRIVATE, 1, 0, nullptr, 0) == -22, "a zero bitset is EINVAL");
  tap_ok(futex(&word_a, 13, 0) == -89, "an unknown command is ENOSYS");
  tap_ok(futex(&word_a, WAIT | PRIVATE | 256, 1) == -89,
         "the real-time clock flag only goes with the bitset waits");
}

void wait_and_wake() {
  word_a = 0;
  results[0] = 99;
  long pid = spawn(wait_a, 0);
  sleep_ms(20);
  tap_ok(futex(&word_a, WAKE_BITSET | PRIVATE, 1, 0, nullptr, 0x2) == 1,
         "a wake with a bitset meets the plain waiter");
  wait_status(pid);
  tap_ok(results[0] == 0, "the waiter returns 0");

  // Requeue: two waiters on a; one woken, one moved to b, then woken there.
  word_a = 0;
  results[0] = 99;
  results[1] = 99;
  long p1 = spawn(wait_a, 0), p2 = spawn(wait_a, 1);
  sleep_ms(20);
  tap_ok(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, 1, &word_b, 7) == -11,
         "cmp-requeue with another value gives EAGAIN");
  tap_ok(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, 1, &word_b, 0) == 2, "cmp-requeue wakes one and moves one");
  sleep_ms(10);
  tap_ok((results[0] == 0) + (results[1] == 0) == 1, "exactly one waiter was woken");
  tap_ok(futex(&word_a, WAKE | PRIVATE, 5) == 0, "none is left on the first word");
  tap_ok(futex(&word_b, WAKE | PRIVATE, 5) == 1, "the moved one is woken on the second word");
  wait_status(p1);
  wait_status(p2);
  tap_ok(results[0] == 0 && results[1] == 0, "both waiters return 0");
  word_a = 0;
  long p3 = spawn(wait_a, 2);
  sleep_ms(20);
  tap_ok(futex(&word_a, REQUEUE | PRIVATE, 0, 1, &word_b) == 1 && futex(&word_b, WAKE | PRIVATE, 1) == 1,
         "requeue without a value moves the waiter");
  wait_status(p3);
}

void wake_op() {
  // Add 2, compare the old value equal to 0: the second word's waiter is
  // woken only when it held 0.
  unsigned add2_eq0 = (1u << 28) | (0u << 24) | (2u << 12) | 0u;
  word_a = 0;
  word_b = 0;
  results[0] = 99;
  long pid = spawn(wait_b, 0);
  sleep_ms(20);
  tap_ok(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, add2_eq0) == 1 && word_b == 2,
         "wake-op adds 2 and wakes the second word's waiter (old value 0)");
  wait_status(pid);
  tap_ok(results[0] == 0, "that waiter returns 0");
  results[1] = 99;
  pid = spawn(wait_b, 1);
  sleep_ms(20);
  tap_ok(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, add2_eq0) == 0 && word_b == 4,
         "with the old value 2 the comparison fails and nobody is woken");
  tap_ok(results[1] == 99 && futex(&word_b, WAKE | PRIVATE, 1) == 1, "its waiter still sleeps");
  wait_status(pid);
  word_b = 0;
  tap_ok(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, 0x80000000u | (1u << 28) | (4u << 12)) == 0 &&
             word_b == 16,
         "with the shift bit the argument 4 adds 16");
  tap_ok(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, 7u << 28) == -89, "an unknown operation is ENOSYS");
}

void robust() {
  unsigned h[3];
  tap_ok(vu_syscall(NR_set_robust_list, (long)h, 16) == -22, "set_robust_list with length 16 gives EINVAL");
  unsigned got = 1, len = 0;
  tap_ok(vu_syscall(NR_set_robust_list, (long)h, 12) == 0 &&
             vu_syscall(NR_get_robust_list, 0, (long)&got, (long)&len) == 0 && got == (unsigned)h &&
             len == 12,
         "get_robust_list returns the registered head and 12");
  vu_syscall(NR_set_robust_list, 0, 12);
  results[3] = 99;
  long holder = spawn(robust_holder, 0);
  sleep_ms(5);
  long waiter = spawn(wait_c, 3);
  wait_status(holder);
  sleep_ms(10);
  tap_ok((word_c & OWNER_DIED) && (word_c & WAITERS) && !(word_c & 0x3fffffff),
         "the dead holder's word gets the owner-died bit and keeps the waiters bit");
  tap_ok(results[3] == 0, "the waiter is woken by the holder's death");
  if (results[3] != 0) futex(&word_c, WAKE, 1);
  wait_status(waiter);
}

// The effective priority the kernel reports for a task in /proc/PID/stat
// (field 18: the effective priority less 100), or -1000 when unreadable.
long stat_priority(long pid) {
  char path[32], buf[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  long fd = sys_open(path, 0);
  if (fd < 0) return -1000;
  long n = sys_read((int)fd, buf, sizeof buf - 1);
  sys_close((int)fd);
  if (n <= 0) return -1000;
  buf[n] = 0;
  char *p = nullptr;
  for (char *q = buf; *q; q++)
    if (*q == ')') p = q;
  if (!p) return -1000;
  // Past ") ": the state is field 3, the priority field 18.
  p += 2;
  for (int field = 3; field < 18; field++) {
    while (*p && *p != ' ') p++;
    if (!*p) return -1000;
    p++;
  }
  long v = 0, sign = 1;
  if (*p == '-') {
    sign = -1;
    p++;
  }
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return sign * v;
}

volatile unsigned word_p, word_q;
volatile long pi_result, pi_owner_seen;

// Becomes FIFO priority 10, then locks word_p (held by the parent) and
// releases it again.
long fifo_locker(long) {
  int param = 10;
  if (vu_syscall(NR_sched_setscheduler, 0, 1 /* SCHED_FIFO */, (long)&param)) {
    pi_result = -1000;
    return 0;
  }
  pi_result = futex(&word_p, LOCK_PI | PRIVATE, 0);
  pi_owner_seen = word_p;
  if (pi_result == 0) futex(&word_p, UNLOCK_PI | PRIVATE, 0);
  return 0;
}

// Takes word_q and dies holding it.
long dying_pi_holder(long) {
  futex(&word_q, TRYLOCK_PI | PRIVATE, 0);
  sleep_ms(30);
  return 0;
}

void pi_locks() {
  unsigned me = (unsigned)vu_syscall(NR_gettid);
  word_p = 0;
  tap_ok(futex(&word_p, TRYLOCK_PI | PRIVATE, 0) == 0 && word_p == me,
         "trylock-PI takes a free word: it names the caller");
  tap_ok(futex(&word_p, LOCK_PI | PRIVATE, 0) == -45, "lock-PI on a word holding the caller's id is EDEADLK");
  tap_ok(futex(&word_p, WAKE | PRIVATE, 1) == 0, "a plain wake of a PI word without waiters wakes none");
  tap_ok(futex(&word_p, UNLOCK_PI | PRIVATE, 0) == 0 && word_p == 0,
         "unlock-PI without waiters frees the word");
  tap_ok(futex(&word_p, UNLOCK_PI | PRIVATE, 0) == -1,
         "unlock-PI of a word the caller does not hold is EPERM");
  word_p = 0x3ffffff0;  // an id nobody has
  tap_ok(futex(&word_p, LOCK_PI | PRIVATE, 0) == -3, "lock-PI on a word naming no task is ESRCH");

  // A FIFO waiter boosts this normal holder, the boost ends at the unlock.
  long before = stat_priority(me);
  word_p = me;
  pi_result = 99;
  pi_owner_seen = 0;
  long pid = spawn(fifo_locker, 0);
  sleep_ms(20);
  long boosted = stat_priority(me);
  tap_ok(before == 20 && boosted == -11, "a FIFO-10 waiter lends the nice-0 holder its priority (20 -> -11)");
  if (before != 20 || boosted != -11) tap_diag("priority before %ld, while waited on %ld", before, boosted);
  tap_ok(word_p == (me | WAITERS), "the word of a waited-on lock has the waiters bit");
  tap_ok(futex(&word_p, WAKE | PRIVATE, 1) == -22, "a plain wake of a PI futex with waiters is EINVAL");
  tap_ok(futex(&word_p, UNLOCK_PI | PRIVATE, 0) == 0, "the holder unlocks");
  long after = stat_priority(me);
  tap_ok(after == 20, "the boost ends at the unlock");
  wait_status(pid);
  tap_ok(pi_result == 0 && (pi_owner_seen & 0x3fffffff) == (unsigned long)pid && (pi_owner_seen & WAITERS),
         "the waiter got the lock: the word names it with the waiters bit");
  tap_ok(word_p == 0, "and its own unlock freed the word");

  // A timed lock-PI on a held word times out (absolute real-time clock).
  word_q = 0;
  long holder = spawn(dying_pi_holder, 0);
  sleep_ms(5);
  long ts[2];
  vu_syscall(NR_clock_gettime, 0, (long)ts);
  ts[1] += 10000000;
  if (ts[1] >= 1000000000) {
    ts[0]++;
    ts[1] -= 1000000000;
  }
  tap_ok(futex(&word_q, LOCK_PI | PRIVATE, 0, (long)ts) == -145, "a lock-PI with a 10 ms deadline times out");
  // The holder dies holding it: this waiter gets it with the owner-died bit.
  long r = futex(&word_q, LOCK_PI | PRIVATE, 0);
  tap_ok(r == 0 && (word_q & 0x3fffffff) == me && (word_q & OWNER_DIED),
         "a dead holder's PI lock goes to its waiter, owner-died set");
  wait_status(holder);
  tap_ok(futex(&word_q, UNLOCK_PI | PRIVATE, 0) == 0 && word_q == 0, "the new owner unlocks it");
  word_p = 0;

  // The system-request normalise action puts a FIFO thread back to normal.
  int param = 5;
  long fifo = vu_syscall(NR_sched_setscheduler, 0, 1, (long)&param);
  long fd = sys_open("/proc/sysrq-trigger", 1);
  long wrote = fd >= 0 ? sys_write((int)fd, "n", 1) : fd;
  if (fd >= 0) sys_close((int)fd);
  tap_ok(fifo == 0 && wrote == 1 && vu_syscall(NR_sched_getscheduler, 0) == 0 && stat_priority(me) == 20,
         "sysrq n returns a FIFO thread to the normal policy");
}

volatile unsigned word_cv, word_m;
volatile long rq_result[2], rq_owned[2];

// Waits on word_cv to be requeued to the PI futex word_m; owning word_m on
// return, it notes that and unlocks it.
long requeue_pi_waiter(long slot) {
  unsigned tid = (unsigned)vu_syscall(NR_gettid);
  rq_result[slot] = futex(&word_cv, WAIT_REQUEUE_PI | PRIVATE, 0, 0, &word_m, 0xffffffffu);
  rq_owned[slot] = (word_m & 0x3fffffff) == tid;
  if (rq_result[slot] == 0) futex(&word_m, UNLOCK_PI | PRIVATE, 0);
  return 0;
}

void requeue_pi() {
  unsigned me = (unsigned)vu_syscall(NR_gettid);
  word_cv = 0;
  word_m = 0;
  tap_ok(futex(&word_cv, WAIT_REQUEUE_PI | PRIVATE, 0, 0, &word_cv, 0xffffffffu) == -22,
         "wait-requeue-PI onto its own word is EINVAL");
  tap_ok(futex(&word_cv, CMP_REQUEUE_PI | PRIVATE, 2, 1, &word_m, 0) == -22,
         "cmp-requeue-PI waking 2 is EINVAL");
  long ts[2];
  vu_syscall(NR_clock_gettime, 1, (long)ts);
  ts[1] += 10000000;
  if (ts[1] >= 1000000000) {
    ts[0]++;
    ts[1] -= 1000000000;
  }
  tap_ok(futex(&word_cv, WAIT_REQUEUE_PI | PRIVATE, 0, (long)ts, &word_m, 0xffffffffu) == -145,
         "wait-requeue-PI times out unrequeued with ETIMEDOUT");

  // A free PI futex: the requeue takes it for the waiter and wakes it.
  rq_result[0] = 99;
  long pid = spawn(requeue_pi_waiter, 0);
  sleep_ms(20);
  tap_ok(futex(&word_cv, WAKE | PRIVATE, 1) == -22, "a plain wake of a requeue-PI waiter is EINVAL");
  tap_ok(futex(&word_cv, CMP_REQUEUE_PI | PRIVATE, 1, 0, &word_m, 1) == -11,
         "cmp-requeue-PI with another value is EAGAIN");
  tap_ok(futex(&word_cv, CMP_REQUEUE_PI | PRIVATE, 1, 0, &word_m, 0) == 1,
         "cmp-requeue-PI hands a free PI futex to the waiter");
  wait_status(pid);
  tap_ok(rq_result[0] == 0 && rq_owned[0], "the waiter returns 0 owning the PI futex");
  tap_ok(word_m == 0, "and freed it");

  // A held PI futex: both waiters move onto it and get it in turn.
  word_m = me;
  rq_result[0] = 99;
  rq_result[1] = 99;
  long p1 = spawn(requeue_pi_waiter, 0), p2 = spawn(requeue_pi_waiter, 1);
  sleep_ms(20);
  tap_ok(futex(&word_cv, CMP_REQUEUE_PI | PRIVATE, 1, 1, &word_m, 0) == 2,
         "cmp-requeue-PI moves two waiters onto a held PI futex");
  tap_ok(word_m == (me | WAITERS) && rq_result[0] == 99 && rq_result[1] == 99,
         "they wait on it, the holder named with the waiters bit");
  tap_ok(futex(&word_m, UNLOCK_PI | PRIVATE, 0) == 0, "the holder unlocks");
  wait_status(p1);
  wait_status(p2);
  tap_ok(rq_result[0] == 0 && rq_result[1] == 0 && rq_owned[0] && rq_owned[1],
         "each waiter got the PI futex in turn");
  tap_ok(word_m == 0, "the last one freed it");
}

}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  basics();
  wait_and_wake();
  wake_op();
  robust();
  pi_locks();
  requeue_pi();
  return tap_finish();
}
