// /init of the BPF archive: the bpf system call from a user program. The
// attribute record's size and zero tail, every map type with its edge
// cases, locked-memory accounting (charged before a map's memory is
// taken; sizes past the allocator), program loads and their permissions,
// descriptors, the "bpf" file system (pins seen by another process,
// permissions, names, separate mounts, unlinking and unmounting), and
// last the switch that makes the call root-only. On the self-test image
// test program types exist and loaded programs run through the debugfs
// file "bpf_test_run"; on the product image only the network core's own
// types load. Powers the board off when every check passed.
#include <vu/bpf_elf.h>
#include <vu/bpf_insn.h>
#include <vu/child.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

using namespace vbpf;

// Two test program types, so that program_loads() can offer a program array one of the wrong type.
// Whether the image has them is learnt by trying a load.
constexpr unsigned TEST_TYPE = 100, TEST_TYPE_FLAT = 101;
constexpr unsigned HASH = 1, ARRAY = 2, PROG_ARRAY = 3, EVENT_ARRAY = 4;
constexpr int F_GETFD = 1, RLIMIT_MEMLOCK = 9;

// The call's record as 32-bit words. A 64-bit field spans two words, high word first on this
// big-endian board, so a 32-bit address goes into the second word and the first stays 0. Words
// left out of an initializer are zero, which matters because the call refuses stray non-zero
// bytes.
struct attr {
  unsigned w[12];
};
static_assert(sizeof(attr) == 48);

// Returns a descriptor or 0 on success and a negative error otherwise. The default size covers
// exactly one attr; attributes() passes other sizes on purpose.
long bpf(int cmd, void *a, unsigned size = 48) { return vu_syscall(NR_bpf, cmd, (long)a, (long)size); }

long map_create(unsigned type, unsigned key, unsigned value, unsigned entries) {
  attr a = {{type, key, value, entries}};
  return bpf(0, &a);
}
// Element commands: descriptor, 4 unchecked bytes, then 64-bit pointers.
long elem(int cmd, long fd, const void *key, const void *value = nullptr, unsigned flags = 0) {
  attr a = {{(unsigned)fd, 0, 0, (unsigned)(long)key, 0, (unsigned)(long)value, 0, flags}};
  return bpf(cmd, &a);
}
// The result buffer travels in the same field as an update's input, hence the const parameter of
// elem(). It must have room for a whole value of the map.
long lookup(long fd, const void *key, void *value) { return elem(1, fd, key, value); }
long update(long fd, const void *key, const void *value, unsigned flags = 0) { return elem(2, fd, key, value, flags); }
long del(long fd, const void *key) { return elem(3, fd, key); }
// The value field carries the place for the following key here, and the end of the map is reported
// as -ENOENT.
long next_key(long fd, const void *key, void *next) { return elem(4, fd, key, next); }

// Shared by all loads, so its text must be compared before the next load overwrites it.
char log_buf[4096];
// `n` counts instruction slots, not initializers: VBPF_LD_MAP_FD fills two. Emptying the log first
// means that a load refused before the verifier runs leaves an empty text, not the previous
// program's log.
long load(unsigned type, const insn *p, unsigned n) {
  attr a = {{type, n, 0, (unsigned)(long)p, 0, 0, 1, sizeof log_buf, 0, (unsigned)(long)log_buf, 0, 0}};
  log_buf[0] = 0;
  return bpf(5, &a);
}
// The path is a 64-bit field in words 0 and 1, the descriptor is word 2.
long pin(long fd, const char *path) {
  attr a = {{0, (unsigned)(long)path, (unsigned)fd}};
  return bpf(6, &a);
}
// The descriptor word has to be 0 here; file_system() checks that a 1 in it is refused.
long get(const char *path) {
  attr a = {{0, (unsigned)(long)path, 0}};
  return bpf(7, &a);
}

// Set by program_loads() from the outcome of its first test-type load, and read by the cases after
// it and by get_pinned_in_child(). Running those cases before program_loads() would make them take
// the product image's path.
bool test_types;  // the self-test image's program types are there

// Runs a loaded program on context fields; `mark` comes back.
struct run_result {
  unsigned result, len, mark, protocol, priority;
};
// Writing the five words and reading the answer must use the same open descriptor. The result
// starts as 0xdead, so a failed open or a short write cannot pass for a program's return value.
run_result run(long prog, unsigned len, unsigned mark, unsigned protocol, unsigned priority) {
  run_result r = {0xdead, 0, 0, 0, 0};
  long fd = sys_open("/sys/kernel/debug/bpf_test_run", O_RDWR);
  if (fd < 0) return r;
  unsigned req[5] = {(unsigned)prog, len, mark, protocol, priority};
  if (sys_write((int)fd, req, sizeof req) == sizeof req) sys_read((int)fd, &r, sizeof r);
  sys_close((int)fd);
  return r;
}

// Sets the soft and the hard limit together. Raising the hard limit takes privilege, so a case
// that also gives up root calls this first.
void set_memlock(unsigned long bytes) {
  unsigned long lim[2] = {bytes, bytes};
  vu_syscall(NR_setrlimit, RLIMIT_MEMLOCK, (long)lim);
}

// Frees happen after a grace period and from a work item.
void settle() { sleep_ms_whole(50); }

void attributes() {
  // Static, so its bytes are zero and no stack is used; only the size, one past 4096, can be the
  // reason for the refusal.
  static char page[4097 + 8];
  TAP_EQ(bpf(0, page, 4097), -E2BIG, "a size of 4097");
  // Seven 64-bit words are 56 bytes, 8 more than the record. Byte 50 lies in that tail, so
  // toggling it separates "too long" from "long, but the extra bytes are zero".
  unsigned long long big[7] = {};
  unsigned *w = (unsigned *)big;
  w[0] = ARRAY, w[1] = 4, w[2] = 4, w[3] = 1;
  ((unsigned char *)big)[50] = 1;
  TAP_EQ(bpf(0, big, 56), -E2BIG, "a non-zero byte past 48");
  ((unsigned char *)big)[50] = 0;
  long fd = bpf(0, big, 56);
  tap_ok(fd >= 0, "56 bytes with a zero tail create a map");
  TAP_EQ(vu_syscall(NR_fcntl, fd, F_GETFD), 1, "map descriptors are close-on-exec");
  sys_close((int)fd);
  // The fifth word is bytes 16 to 19, just after the four words a map create uses.
  attr a = {{ARRAY, 4, 4, 1, 1}};
  TAP_EQ(bpf(0, &a), -EINVAL, "a non-zero byte 16 in a map create");
  TAP_EQ(bpf(8, &a), -EINVAL, "an unknown command");
  // An open descriptor of the wrong kind gives -EINVAL, a number that is not open gives -EBADF.
  // The addresses passed are placeholders.
  TAP_EQ(lookup(0, &a, &a), -EINVAL, "a lookup through a descriptor that is no map");
  TAP_EQ(lookup(99, &a, &a), -EBADF, "a lookup through no descriptor");
}

void hash_maps() {
  long fd = map_create(HASH, 4, 8, 3);
  tap_ok(fd >= 0, "a hash map of 3 entries");
  unsigned long long v = 7, out = 0;
  for (unsigned k = 1; k <= 3; k++) TAP_EQ(update(fd, &k, &v), 0, "key %u", k);
  unsigned k4 = 4, k2 = 2, k9 = 9;
  TAP_EQ(update(fd, &k4, &v), -E2BIG, "a fourth key");
  // On a full map the room is judged before the flag, so a missing key gives -E2BIG here. The same
  // call further down, after a delete has made room, gives -ENOENT.
  TAP_EQ(update(fd, &k4, &v, 2), -E2BIG, "a missing key with flag 2 on a full map");
  v = 42;
  TAP_EQ(update(fd, &k2, &v), 0, "replacing an existing key");
  TAP_EQ(lookup(fd, &k2, &out), 0, "lookup");
  TAP_EQ(out, 42, "the replaced value");
  // Flag 1 means only a new key, flag 2 only an existing one, and 0 takes either.
  TAP_EQ(update(fd, &k2, &v, 1), -EEXIST, "flag 1 on an existing key");
  TAP_EQ(update(fd, &k2, &v, 3), -EINVAL, "flags above 2");
  TAP_EQ(lookup(fd, &k9, &out), -ENOENT, "a missing key");
  TAP_EQ(del(fd, &k9), -ENOENT, "deleting a missing key");
  TAP_EQ(del(fd, &k2), 0, "delete");
  TAP_EQ(update(fd, &k4, &v, 2), -ENOENT, "flag 2 on a missing key with room");
  // Walk every key with next key from a missing one.
  unsigned key = 100, next, seen = 0, count = 0;
  // Asking for the successor of the absent key 100 yields the first key. With key 2 deleted the
  // walk meets 1 and 3 in either order, so `seen` becomes 2 | 8 = 10. The bound of 10 ends the
  // loop even if the walk went in circles.
  while (next_key(fd, &key, &next) == 0 && count < 10) {
    seen |= 1u << next;
    key = next;
    count++;
  }
  TAP_EQ(seen, (1u << 1) | (1u << 3), "next key visits each key once");
  TAP_EQ(count, 2, "and then ends");
  sys_close((int)fd);
  TAP_EQ(map_create(HASH, 513, 4, 1), -E2BIG, "key size 513");
  TAP_EQ(map_create(HASH, 0, 4, 1), -EINVAL, "key size 0");
  TAP_EQ(map_create(HASH, 4, 4193768, 1), -E2BIG, "a value of 4 MiB - 536");
  // 24 + 8 + 4,000,000 bytes times 1,074 entries wraps in 32 bits.
  TAP_EQ(map_create(HASH, 4, 4000000, 1074), -E2BIG, "a size that wraps in 32 bits");
}

// An array's elements exist from the start: none can be added as new (flag 1) or deleted, and only
// the index range matters.
void arrays() {
  long fd = map_create(ARRAY, 4, 4, 8);
  tap_ok(fd >= 0, "an array of 8");
  unsigned k = 3, v = 5, out = 0, next = 0;
  TAP_EQ(update(fd, &k, &v, 1), -EEXIST, "flag 1 on an array");
  TAP_EQ(update(fd, &k, &v), 0, "update");
  TAP_EQ(lookup(fd, &k, &out), 0, "lookup");
  TAP_EQ(out, 5, "the value");
  TAP_EQ(del(fd, &k), -EINVAL, "array delete");
  // The array has indexes 0 to 7, so 8 is the first one outside. Update and lookup report it with
  // different errors.
  k = 8;
  TAP_EQ(update(fd, &k, &v), -E2BIG, "an index past the end");
  TAP_EQ(lookup(fd, &k, &out), -ENOENT, "a lookup past the end");
  k = 7;
  TAP_EQ(next_key(fd, &k, &next), -ENOENT, "next key after the last");
  // An index out of range starts the walk again at 0, while the last valid index ends it.
  k = 100;
  TAP_EQ(next_key(fd, &k, &next), 0, "next key of 100");
  TAP_EQ(next, 0, "is 0");
  k = 3;
  TAP_EQ(next_key(fd, &k, &next), 0, "next key of 3");
  TAP_EQ(next, 4, "is 4");
  sys_close((int)fd);
  long ev = map_create(EVENT_ARRAY, 4, 4, 4);
  long other = map_create(ARRAY, 4, 4, 1);
  k = 0;
  // A plain array's descriptor is the wrong kind for both special arrays below, so each update
  // must be refused although the number is open.
  v = (unsigned)other;
  TAP_EQ(update(ev, &k, &v), -EINVAL, "an event-array update");
  TAP_EQ(lookup(ev, &k, &out), -ENOENT, "an event-array lookup");
  TAP_EQ(map_create(EVENT_ARRAY, 4, 8, 4), -EINVAL, "an event array of 8-byte values");
  long pa = map_create(PROG_ARRAY, 4, 4, 4);
  TAP_EQ(update(pa, &k, &v), -EINVAL, "a map descriptor into a program array");
  TAP_EQ(lookup(pa, &k, &out), -ENOENT, "a program-array lookup");
  sys_close((int)ev);
  sys_close((int)other);
  sys_close((int)pa);
}

void locked_memory() {
  settle();  // what the cases before closed
  // Eight pages are 32,768 bytes. The values of 4096 entries of 8 bytes fill exactly that, so the
  // map's own header pushes it over the limit.
  set_memlock(8 * 4096);
  TAP_EQ(map_create(ARRAY, 4, 8, 4096), -EPERM, "a map past the locked-memory limit");
  // Four pages each: two fit, a third does not until one is gone.
  long a = map_create(ARRAY, 4, 8, 2000), b = map_create(ARRAY, 4, 8, 2000);
  tap_ok(a >= 0 && b >= 0, "two maps of four pages");
  TAP_EQ(map_create(ARRAY, 4, 8, 2000), -EPERM, "a third is refused");
  sys_close((int)a);
  // The charge is given back when the map is really freed, which happens some time after the
  // close. Without the wait the next create could still be refused.
  settle();
  long c = map_create(ARRAY, 4, 8, 2000);
  tap_ok(c >= 0, "closing the last descriptor returns the charge");
  sys_close((int)b);
  sys_close((int)c);
  settle();
  // Later cases create maps freely, so the limit must not stay in force.
  set_memlock(~0ul);
}

// Unprivileged, under the default 64 KiB limit: maps of 56 and 60 MB
// (near or past all the board's memory) are refused before any of their
// memory is taken, so free memory neither falls nor rises (as it would
// were the page cache pushed out for them first).
void maps_past_the_limit() {
  // Has to come before the setuid, while the process may still set any limit it likes.
  set_memlock(64 * 1024);
  TAP_EQ(vu_syscall(NR_setuid, 1000), 0, "setuid 1000");
  static const unsigned sizes[] = {7000000, 7550000};
  for (unsigned entries : sizes) {
    // The readings may differ by 64 kB either way for unrelated activity, little against maps of
    // 56 MB and more. A value of 0 or less for `before` fails the check, so a missing /proc does
    // not go unnoticed.
    long before = proc_meminfo_kb("MemFree:");
    TAP_EQ(map_create(ARRAY, 4, 8, entries), -EPERM, "an array of %u 8-byte values", entries);
    long after = proc_meminfo_kb("MemFree:");
    tap_ok(before > 0 && after >= before - 64 && after <= before + 64, "MemFree %ld kB, was %ld", after, before);
  }
}

// Unprivileged, without a locked-memory limit: sizes no block or range can
// hold fail at once with the allocator's answer.
void maps_past_the_allocator() {
  set_memlock(~0ul);
  TAP_EQ(vu_syscall(NR_setuid, 1000), 0, "setuid 1000");
  // Works out as 4,294,963,135 / 8 = 536,870,391 entries, or 4,294,963,128 bytes. One entry more
  // reaches 4,294,963,136 and passes the bound.
  constexpr unsigned LARGEST = (0xffffffffu - 4096 - 64) / 8;  // the most entries an array of 8 bytes takes
  // Sizes here are those after rounding: a 4-byte value takes an 8-byte slot, so 2^28 of them need
  // 2 GiB, not 1.
  static const struct {
    unsigned type, key, value, entries;
    const char *what;
  } cases[] = {
      {ARRAY, 4, 4, 1u << 28, "an array of 2^28 4-byte values (2 GiB)"},
      {ARRAY, 4, 8, LARGEST, "the largest array of 8-byte values (4 GiB less 4 KiB)"},
      {ARRAY, 4, 8, LARGEST + 1, "one entry more"},
      {HASH, 4, 4, 1u << 25, "a hash map whose buckets take 128 MiB"},
  };
  // Either error will do, as the refusal may come from the size check or from the allocator. With
  // the memory limit lifted, -EPERM would be wrong.
  for (const auto &c : cases) {
    long r = map_create(c.type, c.key, c.value, c.entries);
    tap_ok(r == -ENOMEM || r == -E2BIG, "%s: %ld", c.what, r);
  }
}

// Both cases change the user id and the limit for good, so each runs in a child and this process
// stays root. /proc is mounted beforehand, since the children read MemFree after giving up root.
void limits_before_memory() {
  sys_mkdir("/proc", 0755);
  sys_mount("proc", "/proc", "proc", 0);
  tap_ok(checks_in_child(maps_past_the_limit) == 0, "maps past the limit take no memory");
  tap_ok(checks_in_child(maps_past_the_allocator) == 0, "maps past the allocator fail at once");
}

// The shortest program the verifier takes: R0 must be set before the exit. The 7 lets a caller
// tell that this program really ran.
const insn ret7[] = {mov64_imm(0, 7), exit_insn()};

// Hands the error back as a positive exit status. A load that wrongly succeeded gives a negated
// descriptor, which does not match EPERM either.
int classifier_without_capability() {
  vu_syscall(NR_setuid, 1000);
  return (int)-load(3, ret7, 2);
}

void program_loads() {
  // 4096 instructions of 8 bytes are 32 KiB, kept off the stack.
  static insn big[4096];
  for (auto &i : big) i = mov64_imm(0, 0);
  TAP_EQ(load(TEST_TYPE, big, 4096), -EINVAL, "4096 instructions");
  TAP_EQ(run_in_child(classifier_without_capability), EPERM, "a type other than 1 needs CAP_SYS_ADMIN");
  long sf = load(1, ret7, 2);
  tap_ok(sf >= 0, "a socket-filter program loads");
  if (sf >= 0) sys_close((int)sf);
  long fd = load(TEST_TYPE, ret7, 2);
  // This load doubles as the probe for the test types. Failure is a valid outcome on the product
  // image, where only -EINVAL is accepted and the rest of the case is left out.
  test_types = fd >= 0;
  if (!test_types) {
    TAP_EQ(fd, -EINVAL, "without test types the load ends at the type lookup");
    return;
  }
  TAP_EQ(vu_syscall(NR_fcntl, fd, F_GETFD), 1, "program descriptors are close-on-exec");
  TAP_EQ(run(fd, 0, 0, 0, 0).result, 7, "the program runs");
  unsigned k = 0, out;
  TAP_EQ(lookup(fd, &k, &out), -EINVAL, "a lookup through a program descriptor");
  // The verifier's log comes back with its refusal.
  insn lone[] = {exit_insn()};
  TAP_EQ(load(TEST_TYPE, lone, 1), -EACCES, "a lone exit");
  TAP_STREQ(log_buf, "0: (95) exit\nR0 !read_ok\n", "its log");
  // A jump counts from the following instruction: at index 1, an offset of -1 leads to 1 + 1 - 1 =
  // 1, the jump itself. That gives the "from insn 1 to 1" of the log.
  insn loop[] = {mov64_imm(0, 0), ja(-1), exit_insn()};
  TAP_EQ(load(TEST_TYPE, loop, 3), -EINVAL, "a loop");
  TAP_STREQ(log_buf, "back-edge from insn 1 to 1\n", "its log");
  // A program reading every field, writing mark.
  insn ctx[] = {ldx(W, 2, 1, 0),  ldx(W, 3, 1, 8), alu64_reg(ADD, 2, 3), ldx(W, 3, 1, 12),
                alu64_reg(ADD, 2, 3), stx(W, 1, 2, 4), mov64_reg(0, 2), exit_insn()};
  long c = load(TEST_TYPE, ctx, 8);
  tap_ok(c >= 0, "a context program");
  // The program adds length, protocol and priority: 1 + 20 + 300 = 321. It stores the sum at
  // offset 4, the mark, and returns it as well.
  run_result r = run(c, 1, 0, 20, 300);
  TAP_EQ(r.result, 321, "reads the rewritten fields");
  TAP_EQ(r.mark, 321, "and writes mark");
  // Program arrays: the first program fixes the owner type.
  long pa = map_create(PROG_ARRAY, 4, 4, 2);
  // Same instructions as the program in `fd`, so only the type can cause the refusal below.
  long flat = load(TEST_TYPE_FLAT, ret7, 2);
  unsigned v = (unsigned)fd;
  TAP_EQ(update(pa, &k, &v), 0, "a program into a program array");
  TAP_EQ(lookup(pa, &k, &out), -ENOENT, "whose lookups find nothing");
  k = 1;
  v = (unsigned)flat;
  TAP_EQ(update(pa, &k, &v), -EINVAL, "a program of another type");
  v = (unsigned)pa;
  TAP_EQ(update(pa, &k, &v), -EINVAL, "a map descriptor");
  k = 0;
  TAP_EQ(del(pa, &k), 0, "delete a slot");
  TAP_EQ(del(pa, &k), -ENOENT, "an empty slot");
  sys_close((int)pa);
  sys_close((int)flat);
  sys_close((int)c);
  sys_close((int)fd);
  // A map the program uses stays while the program does.
  long m = map_create(ARRAY, 4, 8, 1);
  // Ten initializers make eleven slots, the count given to load(). The program puts key 0 on its
  // stack, looks it up, skips two instructions on a null result and otherwise adds 3 to the value;
  // two runs make 6.
  insn upd[] = {st(W, 10, -4, 0), mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, m), call(1),
                jmp_imm(JEQ, 0, 0, 2), mov64_imm(1, 3), xadd(DW, 0, 1, 0), mov64_imm(0, 0), exit_insn()};
  long u = load(TEST_TYPE, upd, 11);
  tap_ok(u >= 0, "a program using a map");
  run(u, 0, 0, 0, 0);
  run(u, 0, 0, 0, 0);
  unsigned long long val = 0;
  TAP_EQ(lookup(m, &k, &val), 0, "lookup");
  TAP_EQ(val, 6, "the program added to the value");
  sys_close((int)m);
  // The map's descriptor is closed by now, so the program's own reference is all that keeps the
  // map for this run.
  run(u, 0, 0, 0, 0);
  sys_close((int)u);
}

// A program array holding the only program that uses it: once the
// descriptors are closed the slots empty and both go, charges and all.
void array_cycles() {
  if (!test_types) return tap_skip("program arrays need a program type");
  settle();
  // Four pages hold the array and its program now, and later the two maps that show the charges
  // were returned.
  set_memlock(4 * 4096);
  long pa = map_create(PROG_ARRAY, 4, 4, 2);
  // A tail call into slot 0 of the array it will itself be stored in. The array then holds the
  // program and the program holds the array, so plain reference counts would never reach zero.
  insn tail[] = {VBPF_LD_MAP_FD(2, pa), mov64_imm(3, 0), call(12), mov64_imm(0, 1), exit_insn()};
  long p = load(TEST_TYPE, tail, 6);
  if (p < 0) tap_diag("%s", log_buf);
  unsigned k = 0, v = (unsigned)p;
  TAP_EQ(update(pa, &k, &v), 0, "a program into the array it uses");
  sys_close((int)p);
  sys_close((int)pa);
  settle();
  // 1500 values of 8 bytes need at least three pages and 500 need one. That is the whole limit, so
  // both fit only if nothing of the cycle is still charged.
  long a = map_create(ARRAY, 4, 8, 1500), b = map_create(ARRAY, 4, 8, 500);
  tap_ok(a >= 0 && b >= 0, "the cycle's charges came back");
  sys_close((int)a);
  sys_close((int)b);
  settle();
  set_memlock(~0ul);
}

// Programs compiled from C, with the maps their objects describe.
void compiled_programs() {
  vbpf_object obj;
  // A return of 0 only says that the object file was read and its maps were handled. The outcome
  // of the program load is kept apart in prog_fd, so both are checked.
  TAP_EQ(vbpf_load_object("/bpf/counter.o", TEST_TYPE, &obj, log_buf, sizeof log_buf), 0, "read counter.o");
  TAP_EQ(obj.map_count, 1, "with its map");
  if (!test_types) {
    TAP_EQ(obj.prog_fd, -EINVAL, "its load ends at the type lookup");
    vbpf_close_object(&obj);
    return;
  }
  tap_ok(obj.prog_fd >= 0, "counter.o loads");
  run(obj.prog_fd, 5, 0, 0, 0);
  // Lengths 5 and 6 add up to 11 over the two runs, and protocol 40 comes back as 41.
  run_result r = run(obj.prog_fd, 6, 0, 40, 0);
  TAP_EQ(r.result, 41, "returns the protocol plus one");
  TAP_EQ(r.mark, 11, "and marks the sum");
  unsigned k = 0;
  unsigned long long v = 0;
  TAP_EQ(lookup(vbpf_object_map(&obj, "counts"), &k, &v), 0, "the map");
  TAP_EQ(v, 11, "holds the sum");
  // Each object is closed before `obj` is reused, or its descriptors would stay open.
  vbpf_close_object(&obj);
  TAP_EQ(vbpf_load_object("/bpf/unchecked.o", TEST_TYPE, &obj, log_buf, sizeof log_buf), 0, "read unchecked.o");
  TAP_EQ(obj.prog_fd, -EACCES, "an unchecked lookup result");
  tap_ok(strstr(log_buf, "R0 invalid mem access 'map_value_or_null'") != nullptr, "its message");
  vbpf_close_object(&obj);
  TAP_EQ(vbpf_load_object("/bpf/loop.o", TEST_TYPE, &obj, log_buf, sizeof log_buf), 0, "read loop.o");
  TAP_EQ(obj.prog_fd, -EINVAL, "a loop");
  TAP_STREQ(log_buf, "back-edge from insn 15 to 6\n", "its message");
  vbpf_close_object(&obj);
}

const char *BPFFS = "/sys/fs/bpf";
long pinned_map;

// The status tells which step failed: 10 for opening the map, 11 for its value, 12 for the
// program. The value 77 was stored by the parent before pinning.
int get_pinned_in_child() {
  long fd = get("/sys/fs/bpf/m");
  if (fd < 0) return 10;
  unsigned k = 0, v = 0;
  if (lookup(fd, &k, &v) != 0 || v != 77) return 11;
  if (test_types) {
    long p = get("/sys/fs/bpf/dir/p");
    if (p < 0 || run(p, 0, 0, 0, 0).result != 7) return 12;
  }
  return 0;
}

// The pin is a 0600 file of root's, so user 1000 may not open it. The error returns as a positive
// exit status.
int get_without_write_permission() {
  vu_syscall(NR_setuid, 1000);
  return (int)-get("/sys/fs/bpf/m");
}

// Must run first: run() needs debugfs and the pins need the /sys/fs/bpf directory that sysfs
// provides.
void setup() {
  sys_mkdir("/sys", 0755);
  TAP_EQ(sys_mount("sysfs", "/sys", "sysfs", 0), 0, "mount sysfs");
  TAP_EQ(sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0), 0, "mount debugfs");
}

void file_system() {
  tap_ok(exists(BPFFS), "/sys/fs/bpf exists");
  TAP_EQ(sys_mount("bpf", BPFFS, "bpf", 0), 0, "mount -t bpf");
  vu_statfs sfs;
  TAP_EQ(sys_statfs(BPFFS, &sfs), 0, "statfs");
  TAP_EQ(sfs.f_type, 0xcafe4a11u, "the bpf magic");
  vu_stat64 st;
  TAP_EQ(sys_stat64(BPFFS, &st), 0, "stat the root");
  TAP_EQ(st.st_mode, 041777, "mode 01777");
  pinned_map = map_create(ARRAY, 4, 4, 1);
  unsigned k = 0, v = 77;
  update(pinned_map, &k, &v);
  TAP_EQ(pin(pinned_map, "/sys/fs/bpf/m"), 0, "pin a map");
  TAP_EQ(sys_stat64("/sys/fs/bpf/m", &st), 0, "the pin");
  TAP_EQ(st.st_mode, 0100600, "is a 0600 regular file");
  TAP_EQ(sys_mkdir("/sys/fs/bpf/dir", 0755), 0, "mkdir");
  TAP_EQ(sys_mkdir("/sys/fs/bpf/a.b", 0755), -EPERM, "mkdir of a name with a dot");
  TAP_EQ(pin(pinned_map, "/sys/fs/bpf/m.x"), -EPERM, "a pin named with a dot");
  TAP_EQ(pin(pinned_map, "/sys/fs/bpf/m"), -EEXIST, "a pin over an existing name");
  TAP_EQ(pin(pinned_map, "/pin"), -EPERM, "a pin outside a bpf file system");
  TAP_EQ(pin(99, "/sys/fs/bpf/none"), -EBADF, "a pin of no descriptor");
  if (test_types) {
    long p = load(TEST_TYPE, ret7, 2);
    TAP_EQ(pin(p, "/sys/fs/bpf/dir/p"), 0, "pin a program");
    // From here on only the pin keeps the program, which the child then opens and runs.
    sys_close((int)p);
  }
  attr a = {{0, (unsigned)(long)"/sys/fs/bpf/m", 1}};
  TAP_EQ(bpf(7, &a), -EINVAL, "get with a descriptor field");
  TAP_EQ(get("/sys/fs/bpf/dir"), -EACCES, "get on a directory");
  TAP_EQ(get("/sys/fs/bpf/none"), -ENOENT, "get of a missing name");
  TAP_EQ(run_in_child(get_pinned_in_child), 0, "another process opens the pins");
  TAP_EQ(run_in_child(get_without_write_permission), EACCES, "get without write permission");
  // A second instance sees nothing of the first.
  sys_mkdir("/b2", 0755);
  TAP_EQ(sys_mount("bpf", "/b2", "bpf", 0), 0, "a second bpf mount");
  TAP_EQ(get("/b2/m"), -ENOENT, "does not see the first one's pins");
  TAP_EQ(pin(pinned_map, "/b2/m"), 0, "pin there too");
  TAP_EQ(sys_umount2("/b2"), 0, "unmount it");
  // Unlinking the pin of a map without descriptors frees it.
  settle();
  // Six pages allow the one page of pinned_map plus one four-page map, 5 in all. A second
  // four-page map would make 9.
  set_memlock(6 * 4096);
  long big = map_create(ARRAY, 4, 8, 2000);
  TAP_EQ(pin(big, "/sys/fs/bpf/big"), 0, "pin a four-page map");
  sys_close((int)big);
  settle();
  TAP_EQ(map_create(ARRAY, 4, 8, 2000), -EPERM, "the pin keeps it");
  TAP_EQ(sys_unlink("/sys/fs/bpf/big"), 0, "unlink the pin");
  settle();
  long again = map_create(ARRAY, 4, 8, 2000);
  tap_ok(again >= 0, "unlinking freed it");
  TAP_EQ(pin(again, "/sys/fs/bpf/again"), 0, "pin another");
  sys_close((int)again);
  // The maps pinned as "m" and "again" now have no descriptor here, so the unmount has to drop
  // them. Were the four pages of "again" still charged, the create below would be refused.
  sys_close((int)pinned_map);
  TAP_EQ(sys_umount2(BPFFS), 0, "unmount");
  settle();
  long last = map_create(ARRAY, 4, 8, 2000);
  tap_ok(last >= 0, "unmounting dropped every pin");
  sys_close((int)last);
  settle();
  set_memlock(~0ul);
}

// Returns 0 on success and otherwise the positive error, which serves as exit status.
int unprivileged_call() {
  vu_syscall(NR_setuid, 1000);
  long fd = map_create(ARRAY, 4, 4, 1);
  return fd >= 0 ? 0 : (int)-fd;
}

// Once on, the switch cannot be turned off again, so each case that makes unprivileged calls has
// to run before this one.
void root_only() {
  TAP_EQ(run_in_child(unprivileged_call), 0, "unprivileged map creation works");
  sys_mkdir("/proc", 0755);
  sys_mount("proc", "/proc", "proc", 0);
  tap_ok(write_file("/proc/sys/kernel/unprivileged_bpf_disabled", "1") > 0, "switch unprivileged calls off");
  TAP_EQ(run_in_child(unprivileged_call), EPERM, "an unprivileged call");
  tap_ok(write_file("/proc/sys/kernel/unprivileged_bpf_disabled", "0") < 0, "switching back is refused");
  long fd = map_create(ARRAY, 4, 4, 1);
  tap_ok(fd >= 0, "root still may");
  sys_close((int)fd);
}

}  // namespace

int main(int, char **, char **) {
  // The order matters: the mounts come first, "program loads" decides test_types for the cases
  // after it, and "root only" changes the system for good.
  static const tap_case cases[] = {
      {"set-up", setup},
      {"attribute record", attributes},
      {"hash maps", hash_maps},
      {"arrays", arrays},
      {"locked memory", locked_memory},
      {"limits before memory", limits_before_memory},
      {"program loads", program_loads},
      {"program-array cycles", array_cycles},
      {"programs from C", compiled_programs},
      {"file system", file_system},
      {"root only", root_only},
  };
  return tap_run_cases(cases);
}
