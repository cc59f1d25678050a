// /init of the futex archive: wait and wake, timeouts, requeue, wake with
// an operation and robust lists, with threads that share the address space
// (clone with CLONE_VM). Powers the board off when every check passed;
// otherwise exits with the number of the first failed check.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

enum : long { NR_clone = 4120, NR_futex = 4238, NR_set_robust_list = 4309, NR_get_robust_list = 4310 };
enum : unsigned { WAIT = 0, WAKE = 1, REQUEUE = 3, CMP_REQUEUE = 4, WAKE_OP = 5, WAIT_BITSET = 9, WAKE_BITSET = 10,
                  PRIVATE = 128 };
constexpr unsigned WAITERS = 0x80000000u, OWNER_DIED = 0x40000000u;

int failures, first_failure, check_no;
void check(bool ok, const char *what) {
  check_no++;
  if (!tap_ok(ok, "%s", what)) {
    failures++;
    if (!first_failure) first_failure = check_no;
  }
}

long futex(volatile unsigned *a, unsigned op, unsigned val, long timeout_or_val2 = 0, volatile unsigned *a2 = nullptr,
           unsigned val3 = 0) {
  return vu_syscall(NR_futex, (long)a, op, val, timeout_or_val2, (long)a2, val3);
}
void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
}
long long now_ns() {
  long ts[2];
  vu_syscall(NR_clock_gettime, 1, (long)ts);
  return (long long)ts[0] * 1000000000LL + ts[1];
}

// A thread of this address space running fn(arg) on its own stack; it
// exits with fn's result and SIGCHLD tells the parent.
char stacks[4][4096] __attribute__((aligned(8)));
int next_stack;
long spawn(long (*fn)(long), long arg) {
  char *top = stacks[next_stack++ % 4] + sizeof stacks[0] - 32;
  register long v0 __asm__("$2") = NR_clone;
  register long a0 __asm__("$4") = 0x100 | 18;  // CLONE_VM, SIGCHLD
  register long a1 __asm__("$5") = (long)top;
  register long a3 __asm__("$7");
  register long s0 __asm__("$16") = (long)fn;
  register long s1 __asm__("$17") = arg;
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                       "syscall\n\t"
                       "bnez $7, 1f\n\t"
                       " nop\n\t"
                       "bnez $2, 1f\n\t"
                       " nop\n\t"
                       "jalr $16\n\t"
                       " move $4, $17\n\t"
                       "move $4, $2\n\t"
                       "li $2, 4001\n\t"
                       "syscall\n"
                       "1:\n\t.set pop"
                       : "+r"(v0), "+r"(a0), "+r"(a1), "=r"(a3)
                       : "r"(s0), "r"(s1)
                       : "$3", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "$31",
                         "memory");
  return a3 ? -v0 : v0;
}
long reap(long pid) {
  int status = -1;
  return vu_syscall(NR_wait4, pid, (long)&status, 0, 0) == pid ? status : -1;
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
  check(futex(&word_a, WAIT | PRIVATE, 0) == -11, "a wait on a stale value gives EAGAIN at once");
  check(futex(&word_a, WAKE | PRIVATE, 1) == 0, "a wake without waiters wakes none");
  long t20[2] = {0, 20000000};
  long long t0 = now_ns();
  check(futex(&word_a, WAIT | PRIVATE, 1, (long)t20) == -145 && now_ns() - t0 >= 20000000,
        "a 20 ms wait times out with ETIMEDOUT after at least 20 ms");
  long bad[2] = {0, 1000000000};
  check(futex(&word_a, WAIT | PRIVATE, 1, (long)bad) == -22, "nanoseconds of 10^9 give EINVAL");
  check(futex((volatile unsigned *)((char *)&word_a + 1), WAKE | PRIVATE, 1) == -22, "a misaligned word is EINVAL");
  check(futex(&word_a, WAIT_BITSET | PRIVATE, 1, 0, nullptr, 0) == -22, "a zero bitset is EINVAL");
  check(futex(&word_a, 13, 0) == -89, "an unknown command is ENOSYS");
  check(futex(&word_a, WAIT | PRIVATE | 256, 1) == -89, "the real-time clock flag only goes with the bitset waits");
}

void wait_and_wake() {
  word_a = 0;
  results[0] = 99;
  long pid = spawn(wait_a, 0);
  sleep_ms(20);
  check(futex(&word_a, WAKE_BITSET | PRIVATE, 1, 0, nullptr, 0x2) == 1, "a wake with a bitset meets the plain waiter");
  reap(pid);
  check(results[0] == 0, "the waiter returns 0");

  // Requeue: two waiters on a; one woken, one moved to b, then woken there.
  word_a = 0;
  results[0] = 99;
  results[1] = 99;
  long p1 = spawn(wait_a, 0), p2 = spawn(wait_a, 1);
  sleep_ms(20);
  check(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, 1, &word_b, 7) == -11, "cmp-requeue with another value gives EAGAIN");
  check(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, 1, &word_b, 0) == 2, "cmp-requeue wakes one and moves one");
  sleep_ms(10);
  check((results[0] == 0) + (results[1] == 0) == 1, "exactly one waiter was woken");
  check(futex(&word_a, WAKE | PRIVATE, 5) == 0, "none is left on the first word");
  check(futex(&word_b, WAKE | PRIVATE, 5) == 1, "the moved one is woken on the second word");
  reap(p1);
  reap(p2);
  check(results[0] == 0 && results[1] == 0, "both waiters return 0");
  word_a = 0;
  long p3 = spawn(wait_a, 2);
  sleep_ms(20);
  check(futex(&word_a, REQUEUE | PRIVATE, 0, 1, &word_b) == 1 && futex(&word_b, WAKE | PRIVATE, 1) == 1,
        "requeue without a value moves the waiter");
  reap(p3);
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
  check(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, add2_eq0) == 1 && word_b == 2,
        "wake-op adds 2 and wakes the second word's waiter (old value 0)");
  reap(pid);
  check(results[0] == 0, "that waiter returns 0");
  results[1] = 99;
  pid = spawn(wait_b, 1);
  sleep_ms(20);
  check(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, add2_eq0) == 0 && word_b == 4,
        "with the old value 2 the comparison fails and nobody is woken");
  check(results[1] == 99 && futex(&word_b, WAKE | PRIVATE, 1) == 1, "its waiter still sleeps");
  reap(pid);
  word_b = 0;
  check(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, 0x80000000u | (1u << 28) | (4u << 12)) == 0 && word_b == 16,
        "with the shift bit the argument 4 adds 16");
  check(futex(&word_a, WAKE_OP | PRIVATE, 1, 1, &word_b, 7u << 28) == -89, "an unknown operation is ENOSYS");
}

void robust() {
  unsigned h[3];
  check(vu_syscall(NR_set_robust_list, (long)h, 16) == -22, "set_robust_list with length 16 gives EINVAL");
  unsigned got = 1, len = 0;
  check(vu_syscall(NR_set_robust_list, (long)h, 12) == 0 && vu_syscall(NR_get_robust_list, 0, (long)&got, (long)&len) == 0 &&
            got == (unsigned)h && len == 12,
        "get_robust_list returns the registered head and 12");
  vu_syscall(NR_set_robust_list, 0, 12);
  results[3] = 99;
  long holder = spawn(robust_holder, 0);
  sleep_ms(5);
  long waiter = spawn(wait_c, 3);
  reap(holder);
  sleep_ms(10);
  check((word_c & OWNER_DIED) && (word_c & WAITERS) && !(word_c & 0x3fffffff),
        "the dead holder's word gets the owner-died bit and keeps the waiters bit");
  check(results[3] == 0, "the waiter is woken by the holder's death");
  if (results[3] != 0) futex(&word_c, WAKE, 1);
  reap(waiter);
}

}  // namespace

int main(int, char **, char **) {
  basics();
  wait_and_wake();
  wake_op();
  robust();
  tap_done();
  if (failures) return first_failure;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
