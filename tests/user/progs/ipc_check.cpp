// /init of the System V IPC archive: identifiers, get-or-create and the
// permission rules; message queues (type selection, truncation, full
// queues, hand-over to a waiting receiver, removal under a sleeper);
// semaphore sets (all-or-nothing operations, ranges, undo at exit,
// timeouts, the order sleepers are woken in, the wait counts); all through
// the ipc() multiplexer. Powers the board off when every check passed;
// otherwise exits with the number of the first failed check.
#include <vu/child.h>
#include <vu/ipc.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// Every wrapper below sorts its arguments into the slots of this one system call, with ptr fifth
// and the type or timeout last. Errors come back as negative errno values, which is why the checks
// compare with -EINVAL and the like.
long ipc(long call, long first, long second, long third, const void *ptr, long fifth) {
  return vu_syscall(NR_ipc, call, first, second, third, (long)ptr, fifth);
}
long msgget(long key, int flg) { return ipc(13, key, flg, 0, nullptr, 0); }
// size counts the text alone; the leading type word of the buffer is not included.
long msgsnd(long id, const void *buf, long size, int flg) { return ipc(11, id, size, flg, buf, 0); }
// The 1 << 16 in the call number selects version 1 of the call, which takes the type in the last
// slot. Without it the kernel expects ptr to lead to a pair of words, a form messages() tries
// directly.
long msgrcv(long id, void *buf, long size, long type, int flg) { return ipc(12 | 1 << 16, id, size, flg, buf, type); }
long msgctl(long id, int cmd, void *buf) { return ipc(14, id, cmd, 0, buf, 0); }
long semget(long key, int n, int flg) { return ipc(2, key, n, flg, nullptr, 0); }
// The kernel reads the argument word through ptr, so the address of arg is passed, not arg itself.
// For SETVAL the word is the value; for SETALL, GETALL and IPC_STAT it is the address of the
// caller's array or structure.
long semctl(long id, int num, int cmd, long arg = 0) { return ipc(3, id, num, cmd, &arg, 0); }

struct sembuf {
  unsigned short num;
  short op;
  short flg;
};
long semop(long id, sembuf *ops, int n) { return ipc(1, id, n, 0, ops, 0); }
// ts holds seconds and nanoseconds, and its address travels in the last slot.
long semtimedop(long id, sembuf *ops, int n, const long ts[2]) { return ipc(4, id, n, 0, ops, (long)ts); }

// The kernel takes the first word as the type and what follows as the text, so type must stay the
// first member.
struct msgbuf {
  long type;
  char text[64];
};

struct perm64 {
  int key;
  unsigned uid, gid, cuid, cgid, mode;
  unsigned short seq, pad;
  unsigned r[2];
};
// Filled by IPC_STAT and read back by IPC_SET. Callers therefore fetch it first, change single
// fields and hand the whole structure back.
struct msqid64 {
  perm64 perm;
  unsigned r0, stime, r1, rtime, r2, ctime, cbytes, qnum, qbytes, lspid, lrpid, r3, r4;
};
// 36 bytes of perm64 and 13 words of 4 bytes make 88. A changed member would shift the fields the
// kernel writes.
static_assert(sizeof(msqid64) == 88);
struct semid64 {
  perm64 perm;
  unsigned otime, ctime, nsems, r0, r1;
};

// With WNOHANG, wait4 returns 0 while the child still runs. A true result has also reaped the
// child, so its pid must not be waited for again; after false, a later wait_exit_code still works.
bool exited_yet(long pid) {
  int status;
  return vu_syscall(NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0) == pid;
}
struct ksigaction {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};
// Does nothing, but has to exist: by default SIGUSR1 would end the process, and an ignored signal
// would not interrupt the call.
void on_usr1(int) {}
// A handler without SA_RESTART: a blocked call ends with EINTR.
void catch_usr1() {
  ksigaction a = {0, on_usr1, {0, 0, 0, 0}};
  // The first 16 is the signal number, the same one interrupted() sends; the last is the size of
  // the mask in bytes, four words of 4.
  vu_syscall(NR_rt_sigaction, 16, (long)&a, 0, 16);
}
// Blocks in fn with a handler for SIGUSR1 while a child sends the signal;
// the result of fn.
template <typename F>
long interrupted(F fn) {
  // Installed before the fork, so the signal cannot arrive while its default action still applies.
  catch_usr1();
  long parent = sys_getpid();
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Gives the parent time to block in fn; a signal handled before that would not interrupt the
    // call.
    sleep_ms(20);
    vu_syscall(NR_kill, parent, 16);
    vu_syscall(NR_exit, 0);
  }
  long r = fn();
  wait_status(pid);
  return r;
}
// The endless loop keeps the noreturn promise, since vu_syscall is an ordinary call that the
// compiler expects to return.
[[noreturn]] void child_exit(long code) {
  vu_syscall(NR_exit, code);
  for (;;) {
  }
}
// A child that turns into an unprivileged user (uid 1000, gid 50) and
// returns the negated result of fn.
template <typename F>
long as_user(F fn) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // The group has to change first: once the uid is 1000, the process may no longer pick its gid.
    vu_syscall(NR_setgid, 50);
    vu_syscall(NR_setuid, 1000);
    long r = fn();
    // An exit code has only 8 bits, so errors travel as positive errno values: -EACCES leaves as
    // 13 and the parent turns it back into -13. A positive result becomes 200, so that it cannot
    // pass for 0; callers expecting an id or a length map it to 0 themselves.
    child_exit(r < 0 ? -r : r == 0 ? 0 : 200);
  }
  return -wait_exit_code(pid);
}

void identifiers() {
  long a = msgget(0, 0600);
  long b = msgget(0, 0600);
  // An id is sequence * 32768 + index. The second queue has sequence 1 and index 1, which gives
  // 32769.
  tap_ok(a == 0 && b == 32769, "the first queue gets id 0, the second 32769");
  msqid64 st;
  // 32768 means index 0 with sequence 1; the queue at index 0 has sequence 0.
  tap_ok(msgctl(32768, IPC_STAT | IPC_64, &st) == -EINVAL, "an id with the wrong sequence gives EINVAL");
  tap_ok(msgctl(a, IPC_RMID, nullptr) == 0, "IPC_RMID removes the queue");
  long c = msgget(0, 0600);
  // Index 0 is free again and the sequence has moved on to 2: 2 * 32768 + 0 = 65536.
  tap_ok(c == 65536, "the freed index comes back with the next sequence: 65536");
  // Index 0 is in use again, by c, so only the sequence tells the stale id from the live one.
  tap_ok(msgctl(a, IPC_STAT | IPC_64, &st) == -EINVAL, "the removed id is gone");
  msgctl(b, IPC_RMID, nullptr);
  msgctl(c, IPC_RMID, nullptr);

  tap_ok(msgget(4242, 0600) == -ENOENT, "a missing key without IPC_CREAT gives ENOENT");
  long k = msgget(4242, IPC_CREAT | 0600);
  tap_ok(k >= 0, "IPC_CREAT makes the queue for a key");
  tap_ok(msgget(4242, IPC_CREAT | IPC_EXCL | 0600) == -EEXIST,
         "IPC_CREAT|IPC_EXCL on an existing key gives EEXIST");
  tap_ok(msgget(4242, IPC_CREAT | 0600) == k && msgget(4242, 0) == k, "an existing key returns the same id");
  tap_ok(msgget(0, 0600) != msgget(0, 0600), "key 0 always makes a new object");

  // Permission by owner, group and others, and by the capability.
  tap_ok(as_user([] { return msgget(4242, 0600); }) == -EACCES,
         "mode 0600 of another user gives EACCES from get");
  tap_ok(msgctl(k, IPC_STAT | IPC_64, &st) == 0 && st.perm.mode == 0600 && st.perm.uid == 0 &&
             st.perm.key == 4242,
         "IPC_STAT reports key, owner and mode");
  st.perm.uid = 1000;
  st.perm.mode = 0400;
  tap_ok(msgctl(k, IPC_SET | IPC_64, &st) == 0, "IPC_SET hands the queue to uid 1000");
  msgbuf m = {1, "x"};
  tap_ok(as_user([] { return msgget(4242, 0400) >= 0 ? 0L : -99L; }) == 0, "the owner may read");
  long kk = k;
  tap_ok(as_user([kk] {
           msgbuf mm = {1, "x"};
           return msgsnd(kk, &mm, 1, IPC_NOWAIT);
         }) == -EACCES,
         "the owner's missing write bit refuses a send with EACCES");
  // The child has uid 1000 and gid 50. With the owner back at 0, only the group matches and mode
  // 0060 decides. The message it sends stays queued for the check of the others' bits.
  st.perm.uid = 0;
  st.perm.gid = 50;
  st.perm.mode = 0060;
  msgctl(k, IPC_SET | IPC_64, &st);
  tap_ok(as_user([kk] {
           msgbuf mm = {1, "x"};
           return msgsnd(kk, &mm, 1, IPC_NOWAIT);
         }) == 0,
         "group members get the group bits");
  // Now neither owner nor group matches the child, so 0006 applies. The one byte it receives is
  // the message the group member left.
  st.perm.gid = 0;
  st.perm.mode = 0006;
  msgctl(k, IPC_SET | IPC_64, &st);
  tap_ok(as_user([kk] {
           msgbuf mm;
           return msgrcv(kk, &mm, 64, 0, IPC_NOWAIT) == 1 ? 0 : -99;
         }) == 0,
         "others get the others' bits");
  st.perm.mode = 0;
  msgctl(k, IPC_SET | IPC_64, &st);
  tap_ok(msgsnd(k, &m, 1, IPC_NOWAIT) == 0, "mode 0 does not stop a process with CAP_IPC_OWNER");
  // Removal depends on being owner or creator, not on the mode bits.
  tap_ok(as_user([kk] { return msgctl(kk, IPC_RMID, nullptr); }) == -EPERM,
         "IPC_RMID by neither owner nor creator gives EPERM");
  tap_ok(msgctl(k, IPC_RMID, nullptr) == 0, "the creator removes it");
  tap_ok(ipc(99, 0, 0, 0, nullptr, 0) == -ENOSYS, "an unknown ipc() call gives ENOSYS");
}

void messages() {
  long q = msgget(0, 0600);
  msgbuf m;
  // The receives below empty this queue one by one: 2, then 7, then 5, and 3 is left for the
  // version 0 form. Changing the order here changes what they find.
  const long types[] = {7, 3, 5, 2};
  for (long t : types) {
    m.type = t;
    snprintf(m.text, sizeof m.text, "type %ld", t);
    msgsnd(q, &m, 8, 0);
  }
  tap_ok(msgrcv(q, &m, 64, -5, IPC_NOWAIT) == 8 && m.type == 2,
         "type -5 takes the lowest type at or below 5: 2");
  tap_ok(msgrcv(q, &m, 64, 3, IPC_NOWAIT | MSG_EXCEPT) == 8 && m.type == 7,
         "MSG_EXCEPT 3 takes the first other type");
  tap_ok(msgrcv(q, &m, 64, 5, IPC_NOWAIT) == 8 && m.type == 5 && memcmp(m.text, "type 5", 6) == 0,
         "a positive type takes that type");
  // The old call form passes the buffer and the type through a pair of words.
  long pair[2] = {(long)&m, 0};
  tap_ok(ipc(12, q, 64, IPC_NOWAIT, pair, 0) == 8 && m.type == 3, "type 0 takes the oldest (version 0 form)");
  tap_ok(ipc(12, q, 64, IPC_NOWAIT, nullptr, 0) == -EINVAL,
         "the version 0 form without its pair gives EINVAL");
  tap_ok(msgrcv(q, &m, 64, 0, IPC_NOWAIT) == -ENOMSG, "an empty queue with IPC_NOWAIT gives ENOMSG");
  // The smallest type has no positive counterpart: its bound, 2^31, is
  // above every type, so the lowest queued one is taken.
  tap_ok(as_user([] {
           long uq = msgget(0, 0600);
           msgbuf um;
           um.type = 1;
           for (char c = 'a'; c <= 'b'; c++) {
             um.text[0] = c;
             if (msgsnd(uq, &um, 1, IPC_NOWAIT)) return -90L;
           }
           // Cleared so that a type of 1 afterwards must have come from the receive. Two messages
           // of equal type, 'a' and 'b', show that the older one is taken.
           um.type = 0;
           long r = msgrcv(uq, &um, 64, (long)0x80000000, IPC_NOWAIT) == 1 && um.type == 1 && um.text[0] == 'a'
                        ? 0
                        : -91L;
           msgctl(uq, IPC_RMID, nullptr);
           return r;
         }) == 0,
         "type -2^31 takes the first message of the lowest type, unprivileged");

  m.type = 1;
  memset(m.text, 'a', 20);
  msgsnd(q, &m, 20, 0);
  tap_ok(msgrcv(q, &m, 10, 0, IPC_NOWAIT) == -E2BIG,
         "a message larger than the buffer gives E2BIG and stays");
  // Clearing the text lets m.text[10] == 0 prove that nothing was written past the 10 bytes asked
  // for.
  memset(m.text, 0, sizeof m.text);
  tap_ok(msgrcv(q, &m, 10, 0, IPC_NOWAIT | MSG_NOERROR) == 10 && m.text[9] == 'a' && m.text[10] == 0,
         "MSG_NOERROR cuts it to the buffer");
  static char big[8200];
  tap_ok(msgsnd(q, big, 8193, IPC_NOWAIT) == -EINVAL, "8193 bytes exceed msgmax: EINVAL");
  m.type = 0;
  tap_ok(msgsnd(q, &m, 1, IPC_NOWAIT) == -EINVAL, "type 0 cannot be sent");
  m.type = 1;
  tap_ok(msgsnd(-1, &m, 1, IPC_NOWAIT) == -EINVAL && msgsnd(q, (void *)4, 1, 0) == -14,
         "a negative id gives EINVAL, an unreadable buffer EFAULT");
  ((long *)big)[0] = 9;
  // The text starts at byte 4, after the type word; the comparison below covers 4 + 8192 = 8196
  // bytes.
  for (int i = 0; i < 8192; i++) big[4 + i] = (char)i;
  static char back[8200];
  tap_ok(msgsnd(q, big, 8192, 0) == 0 && msgrcv(q, back, 8192, 9, 0) == 8192 && memcmp(big, back, 8196) == 0,
         "an 8192-byte message crosses its blocks intact");

  // The number of messages is bounded by the byte limit too.
  msqid64 st;
  msgctl(q, IPC_STAT | IPC_64, &st);
  tap_ok(st.qbytes == 16384 && st.qnum == 0, "a new queue holds up to msgmnb bytes");
  // Empty messages add nothing to the byte count, so only a bound on their number can stop the
  // loop. The sent < 10 test ends it should that bound not hold.
  st.qbytes = 5;
  msgctl(q, IPC_SET | IPC_64, &st);
  int sent = 0;
  while (msgsnd(q, &m, 0, IPC_NOWAIT) == 0 && sent < 10) sent++;
  tap_ok(sent == 5, "a queue of 5 bytes takes 5 empty messages");
  // An empty message returns length 0, so the loop runs until a negative result, not until 0.
  while (msgrcv(q, &m, 64, 0, IPC_NOWAIT) >= 0) {
  }
  st.qbytes = 64;
  msgctl(q, IPC_SET | IPC_64, &st);
  memset(m.text, 'f', 64);
  msgsnd(q, &m, 64, 0);
  tap_ok(msgsnd(q, &m, 1, IPC_NOWAIT) == -EAGAIN, "a full queue with IPC_NOWAIT gives EAGAIN");
  long pid = vu_syscall(NR_fork);
  if (pid == 0) child_exit(msgsnd(q, &m, 32, 0) == 0 ? 0 : 1);
  sleep_ms(20);
  tap_ok(!exited_yet(pid), "a sender blocks on a full queue");
  // Taking the 64 bytes out leaves room for the child's 32, which the counts below then show.
  msgrcv(q, &m, 64, 0, 0);
  tap_ok(wait_exit_code(pid) == 0, "receiving makes room and the sender finishes");
  msgctl(q, IPC_STAT | IPC_64, &st);
  tap_ok(st.qnum == 1 && st.cbytes == 32 && st.lspid == (unsigned)pid,
         "IPC_STAT counts the message and its sender");
  msgrcv(q, &m, 64, 0, 0);

  // Direct hand-over to a waiting receiver, and the too-small receiver.
  long small = vu_syscall(NR_fork);
  if (small == 0) child_exit(-msgrcv(q, &m, 10, 0, 0));
  // The pause puts the 10-byte receiver first in line, so the message is offered to it before the
  // fitting one.
  sleep_ms(20);
  long fitting = vu_syscall(NR_fork);
  if (fitting == 0) child_exit(msgrcv(q, &m, 64, 0, 0) == 20 && m.text[0] == 'z' ? 0 : 1);
  sleep_ms(20);
  m.type = 4;
  memset(m.text, 'z', 20);
  msgsnd(q, &m, 20, 0);
  tap_ok(wait_exit_code(small) == E2BIG, "a receiver with a 10-byte buffer gets E2BIG for 20 bytes");
  tap_ok(wait_exit_code(fitting) == 0, "the message goes to the next matching receiver");
  msgctl(q, IPC_STAT | IPC_64, &st);
  tap_ok(st.qnum == 0, "a handed-over message is never queued");

  tap_ok(interrupted([q] {
           msgbuf mm;
           return msgrcv(q, &mm, 64, 0, 0);
         }) == -4,
         "a signal with a handler ends a waiting receive with EINTR");
  long waiter = vu_syscall(NR_fork);
  if (waiter == 0) child_exit(-msgrcv(q, &m, 64, 0, 0));
  // The child must be asleep in the receive before the removal; arriving later it would get EINVAL
  // for a dead id, not EIDRM.
  sleep_ms(20);
  msgctl(q, IPC_RMID, nullptr);
  tap_ok(wait_exit_code(waiter) == EIDRM, "removing the queue wakes its receiver with EIDRM");

  char info[32];
  tap_ok(msgctl(0, IPC_INFO, info) >= 0 && ((int *)info)[2] == 8192 && ((int *)info)[3] == 16384,
         "IPC_INFO reports msgmax and msgmnb");
}

// v needs room for one value per semaphore of the set, as the call carries no length.
long getall(long s, unsigned short *v) { return semctl(s, 0, GETALL, (long)v); }

void semaphores() {
  tap_ok(semget(0, 0, 0600) == -EINVAL && semget(0, 32001, 0600) == -EINVAL,
         "0 semaphores or more than semmsl give EINVAL");
  long s = semget(0, 2, 0600);
  unsigned short v[2] = {0, 5};
  tap_ok(semctl(s, 0, SETALL, (long)v) == 0, "SETALL sets every value");
  // The first operation cannot go at value 0 while the second could. The 9s in got show that
  // GETALL really wrote the values compared.
  sembuf ops[2] = {{0, -1, IPC_NOWAIT}, {1, 1, IPC_NOWAIT}};
  unsigned short got[2] = {9, 9};
  tap_ok(semop(s, ops, 2) == -EAGAIN && getall(s, got) == 0 && got[0] == 0 && got[1] == 5,
         "{0 -1, 1 +1} on (0, 5) with IPC_NOWAIT gives EAGAIN and changes nothing");
  unsigned short bad[2] = {40000, 1};
  tap_ok(semctl(s, 0, SETALL, (long)bad) == -ERANGE && getall(s, got) == 0 && got[1] == 5,
         "SETALL with 40000 gives ERANGE and changes nothing");
  tap_ok(semctl(s, 1, SETVAL, 32767) == 0, "SETVAL 32767");
  sembuf inc = {1, 1, 0};
  tap_ok(semop(s, &inc, 1) == -ERANGE, "an increment to 32768 gives ERANGE");
  sembuf far = {2, 1, 0};
  tap_ok(semop(s, &far, 1) == -EFBIG, "a semaphore number beyond the set gives EFBIG");
  tap_ok(semctl(s, 2, GETVAL) == -EINVAL && semctl(s, 1, GETVAL) == 32767, "GETVAL checks the number");
  tap_ok(ipc(3, s, 1, GETVAL, nullptr, 0) == -EINVAL,
         "semctl through ipc() without its argument word: EINVAL");

  static sembuf many[501];
  // Operations of 0 wait for the value zero, so semaphore 0 is set to 0 for the 65 to pass.
  for (auto &o : many) o = {0, 0, IPC_NOWAIT};
  semctl(s, 0, SETVAL, 0);
  tap_ok(semop(s, many, 65) == 0, "65 operations in one call are accepted");
  tap_ok(semop(s, many, 501) == -E2BIG && semop(s, many, 0) == -EINVAL, "semopm + 1 give E2BIG, none EINVAL");

  // Undo at exit, clamped to the range.
  semctl(s, 0, SETVAL, 3);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    sembuf dec = {0, -1, SEM_UNDO};
    // The child sees 3 - 1 = 2; its exit adds the 1 back and the parent reads 3.
    child_exit(semop(s, &dec, 1) == 0 && semctl(s, 0, GETVAL) == 2 ? 0 : 1);
  }
  tap_ok(wait_exit_code(pid) == 0 && semctl(s, 0, GETVAL) == 3, "a -1 with SEM_UNDO is undone at exit");
  tap_ok(semctl(s, 0, GETPID) == pid, "the undo records the exiting process as last pid");
  semctl(s, 1, SETVAL, 32767);
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // 32767 goes to 32766 and, by the increment without undo, back to 32767. The undo at exit
    // would make 32768, so the value stays at the limit.
    sembuf dec = {1, -1, SEM_UNDO}, up = {1, 1, 0};
    child_exit(semop(s, &dec, 1) == 0 && semop(s, &up, 1) == 0 ? 0 : 1);
  }
  tap_ok(wait_exit_code(pid) == 0 && semctl(s, 1, GETVAL) == 32767, "an undo beyond 32767 is clamped");

  // A timeout.
  sembuf wait0 = {0, -5, 0};
  long ts[2] = {0, 10000000};
  tap_ok(semtimedop(s, &wait0, 1, ts) == -EAGAIN,
         "semtimedop with 10 ms on a blocking operation gives EAGAIN");
  // The nanoseconds must stay below one full second.
  long badts[2] = {0, 1000000000};
  tap_ok(semtimedop(s, &wait0, 1, badts) == -EINVAL, "a timeout of 10^9 ns gives EINVAL");

  // Waking for zero by SETVAL, and the counts.
  semctl(s, 0, SETVAL, 1);
  long z = vu_syscall(NR_fork);
  if (z == 0) {
    sembuf zero = {0, 0, 0};
    child_exit(-semop(s, &zero, 1));
  }
  sleep_ms(20);
  tap_ok(semctl(s, 0, GETZCNT) == 1 && semctl(s, 0, GETNCNT) == 0, "a waiter for zero counts in GETZCNT");
  semctl(s, 0, SETVAL, 0);
  tap_ok(wait_exit_code(z) == 0, "SETVAL 0 wakes the waiter for zero");

  // The walk tries every sleeper in order and wakes those that can go.
  long a = vu_syscall(NR_fork);
  if (a == 0) {
    sembuf two = {0, -2, 0};
    child_exit(-semop(s, &two, 1));
  }
  sleep_ms(20);
  long b = vu_syscall(NR_fork);
  if (b == 0) {
    sembuf one = {0, -1, 0};
    child_exit(-semop(s, &one, 1));
  }
  sleep_ms(20);
  tap_ok(semctl(s, 0, GETNCNT) == 2, "two sleepers wait for an increase");
  sembuf up1 = {0, 1, 0};
  semop(s, &up1, 1);
  sleep_ms(20);
  // The value 1 is too little for a, so b takes it and the value is 0 again. The call also reaps
  // b, which is why only a is waited for below.
  tap_ok(exited_yet(b) && !exited_yet(a) && semctl(s, 0, GETNCNT) == 1,
         "+1 wakes the later -1 sleeper past the earlier -2 one");
  sembuf up2 = {0, 2, 0};
  semop(s, &up2, 1);
  tap_ok(wait_exit_code(a) == 0 && semctl(s, 0, GETVAL) == 0, "+2 then wakes the -2 sleeper");

  // A multi-operation sleeper waits until all of its operations can go.
  long m = vu_syscall(NR_fork);
  if (m == 0) {
    sembuf both[2] = {{0, -1, 0}, {1, -1, 0}};
    // Semaphore 1 still holds 32767 from the undo check; without this the first +1 would already
    // let both operations go.
    semctl(s, 1, SETVAL, 0);
    child_exit(-semop(s, both, 2));
  }
  sleep_ms(20);
  semop(s, &up1, 1);
  sleep_ms(20);
  tap_ok(!exited_yet(m) && semctl(s, 0, GETVAL) == 1, "a two-operation sleeper does not take half");
  sembuf up1b = {1, 1, 0};
  semop(s, &up1b, 1);
  tap_ok(wait_exit_code(m) == 0 && semctl(s, 0, GETVAL) == 0 && semctl(s, 1, GETVAL) == 0,
         "it goes when both can");

  semid64 st;
  tap_ok(semctl(s, 0, IPC_STAT | IPC_64, (long)&st) == 0 && st.nsems == 2 && st.perm.mode == 0600,
         "IPC_STAT reports the set");
  // Mode 0600 gives others nothing, and the child has no capability left to override it.
  tap_ok(as_user([s] { return semctl(s, 0, GETVAL); }) == -EACCES,
         "another user without read permission: EACCES");
  tap_ok(as_user([s] { return semctl(s, 0, IPC_RMID); }) == -EPERM, "nor may it remove the set");
  tap_ok(interrupted([s] {
           sembuf dn = {0, -1, 0};
           return semop(s, &dn, 1);
         }) == -4,
         "a signal with a handler ends a waiting semop with EINTR");
  tap_ok(semctl(s, 0, GETNCNT) == 0, "the interrupted sleeper has left the queue");
  long w = vu_syscall(NR_fork);
  if (w == 0) {
    sembuf dn = {0, -1, 0};
    child_exit(-semop(s, &dn, 1));
  }
  sleep_ms(20);
  tap_ok(semctl(s, 0, IPC_RMID) == 0, "IPC_RMID removes the set");
  tap_ok(wait_exit_code(w) == EIDRM, "removal wakes the sleeper with EIDRM");
  tap_ok(semctl(s, 0, GETVAL) == -EINVAL, "the removed set is gone");
}

}  // namespace

int main(int, char **, char **) {
  // Has to come first: it expects ids 0 and 32769, which only a system without earlier queues
  // hands out.
  identifiers();
  messages();
  semaphores();
  return tap_finish();
}
