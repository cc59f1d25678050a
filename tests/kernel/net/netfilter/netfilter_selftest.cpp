// The netfilter hook core through the hook-point convention: ordering,
// verdicts, queueing with a self-test queue handler and re-injection;
// logging with a self-test logger and its files; socket-option ranges and
// IPv4's checksum helper.
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/netfilter.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include <veska/irqflags.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "log_search.h"
#include "slab_trim.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

// Which hooks ran, in order, and what each answers next.
char trail[32];
// The trail and the arrays below are indexed or written by the hooks' numbers, 0 to 3, and shared
// by the tests that use test_hook; reset() must run before a packet whose results are checked.
int trail_len;
unsigned answers[4];
int repeats_left[4];

// One function serves as all the hooks; priv carries the number that selects the letter and the
// answer. Recording stops at 31 letters so that the terminating zero still fits.
unsigned test_hook(void *priv, skbuff *, const nf_hook_point_state *) {
  int i = (int)(uintptr_t)priv;
  if (trail_len < 31) trail[trail_len++] = (char)('A' + i);
  trail[trail_len] = 0;
  // Repeats are used up before the real answer is given: with two repeats left the hook runs three
  // times and leaves "AAA".
  if (repeats_left[i] > 0) {
    repeats_left[i]--;
    return NF_REPEAT;
  }
  return answers[i];
}

int continued;
// The end of the path for an accepted packet. It frees the packet, so acceptance shows up as
// continued = 1 and freed = 1, while a drop gives 0 and 1.
int test_okfn(net_namespace *, sock *, skbuff *skb) {
  continued++;
  kfree_skb(skb);
  return 0;
}

int freed;
// Runs as the packet's destructor, so it counts frees no matter who makes them.
void count_free(skbuff *) { freed++; }

skbuff *test_skb() {
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (skb) skb->destructor = count_free;
  return skb;
}

nf_hook_ops hook_ops(int i, int prio) {
  return nf_hook_ops{.list = {}, .hook = test_hook, .dev = nullptr, .priv = (void *)(uintptr_t)i,
                     .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = prio};
}

// Makes all four hooks accept without repeats, so a case sets just what differs.
void reset() {
  trail_len = 0;
  trail[0] = 0;
  continued = freed = 0;
  for (int i = 0; i < 4; i++) {
    answers[i] = NF_ACCEPT;
    repeats_left[i] = 0;
  }
}

// Runs one packet through the pre-routing point of IPv4: through NF_HOOK
// (nf_hook_slow), or through the inline walk a hook point's own function
// makes, which must decide alike.
int hook_point(skbuff *skb, bool inline_walk) {
  if (!inline_walk)
    return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, &init_net, nullptr, skb, nullptr, nullptr, test_okfn);
  // With no hook registered the continuation runs directly and there is no walk.
  if (!nf_hook_list_active(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING)) return test_okfn(&init_net, nullptr, skb);
  nf_hook_point_state state = {NF_INET_PRE_ROUTING, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, nullptr, nullptr, nullptr,
                               &init_net, &init_net.nf.hooks[NFPROTO_IPV4][NF_INET_PRE_ROUTING], test_okfn};
  // A result of 1 means the packet may go on and the caller must run the continuation itself. With
  // any other result the packet is no longer the caller's to continue, and the value is passed up.
  int ret = nf_hook_walk(skb, &state);
  return ret == 1 ? test_okfn(&init_net, nullptr, skb) : ret;
}

int run_point(bool inline_walk = false) {
  skbuff *skb = test_skb();
  if (!skb) return -ENOMEM;
  return hook_point(skb, inline_walk);
}

// A three-hook chain: C at -100 registered last, A and B at 0.
struct chain {
  // A and B share priority 0 and keep their registration order; C has the lower number and so goes
  // ahead of both. The resulting order is C, A, B.
  nf_hook_ops ops[3] = {hook_ops(0, 0), hook_ops(1, 0), hook_ops(2, -100)};
  bool ok;
  chain() { ok = nf_register_net_hooks(&init_net, ops, 3) == 0; }
  // Cleanup sits in the destructor because a failed assertion leaves the test early, and the hooks
  // point into this object on the stack.
  ~chain() {
    if (ok) nf_unregister_net_hooks(&init_net, ops, 3);
    selftest_slab_trim();
  }
};

// The self-test queue handler keeps what it is given.
nf_queue_entry *queued;
unsigned queued_num;
int dropped_for_hook;
// Keeps the entry without releasing it; the test later hands it back through nf_reinject, which
// finishes the packet.
int test_outfn(nf_queue_entry *entry, unsigned num) {
  queued = entry;
  queued_num = num;
  return 0;
}
void test_hook_drop(net_namespace *, const nf_hook_ops *) { dropped_for_hook++; }
constinit const nf_queue_ops test_queue = {.outfn = test_outfn, .nf_hook_drop = test_hook_drop};

}  // namespace

SELFTEST(netfilter, priority_order_and_empty_points) {
  reset();
  EXPECT_FALSE(nf_hook_list_active(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING));
  // At an empty point the packet goes straight to the continuation, whose own return value, 0,
  // comes back.
  EXPECT_EQ(run_point(), 0);
  EXPECT_EQ(continued, 1);
  {
    chain c;
    ASSERT_TRUE(c.ok);
    reset();
    EXPECT_EQ(run_point(), 0);
    EXPECT_STREQ(trail, "CAB");
    EXPECT_EQ(continued, 1);
  }
  EXPECT_FALSE(nf_hook_list_active(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING));
}

// Every verdict of A (after C, before B), through either walk.
static void verdicts_through(selftest_ctx *__st, bool inline_walk) {
  // C answers accept throughout, so the verdict under test is always met in the middle of a walk,
  // with one hook behind it that must run or be skipped.
  chain c;
  ASSERT_TRUE(c.ok);
  struct {
    unsigned answer_a;
    int repeats_a;
    int want_ret;
    const char *want_trail;
    int want_continued, want_freed;
  } cases[] = {
      {NF_DROP_ERR(-111), 0, -111, "CA", 0, 1},
      {NF_DROP, 0, -EPERM, "CA", 0, 1},
      // No queue handler: with the bypass bit the next hook runs.
      {NF_QUEUE_NR(5) | NF_VERDICT_FLAG_QUEUE_BYPASS, 0, 0, "CAB", 1, 1},
      {NF_QUEUE_NR(5), 0, 0, "CA", 0, 1},
      {NF_ACCEPT, 2, 0, "CAAAB", 1, 1},
      {NF_STOP, 0, 0, "CA", 1, 1},
  };
  // An expected trail of "CA" means B was skipped. NF_STOP skips B yet still continues the packet,
  // whereas a queue verdict without a handler frees it and still returns 0.
  for (auto &k : cases) {
    reset();
    answers[0] = k.answer_a;
    repeats_left[0] = k.repeats_a;
    EXPECT_EQ(run_point(inline_walk), k.want_ret);
    EXPECT_STREQ(trail, k.want_trail);
    EXPECT_EQ(continued, k.want_continued);
    EXPECT_EQ(freed, k.want_freed);
  }
  // Stolen: the hook owns the packet and nothing else touches it.
  reset();
  answers[0] = NF_STOLEN;
  skbuff *skb = test_skb();
  ASSERT_TRUE(skb);
  // The hook did not really keep the packet, so the test frees it below after checking that the
  // core did not.
  EXPECT_EQ(hook_point(skb, inline_walk), 0);
  EXPECT_EQ(freed, 0);
  kfree_skb(skb);

  // Any verdict word: the packet is freed exactly once, by the core or by
  // whoever it was left to.
  int words = 200;
  prandom_state rs;
  // A fixed seed yields the same 200 words on each run, so a failure can be repeated.
  prandom_state rs0 = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
  rs = rs0;
  for (int i = 0; i < words; i++) {
    reset();
    u32 word = prandom_u32_state(&rs);
    // Every third word gets a low byte from 0 to 7. Random bytes alone would hit a particular
    // verdict only about once in 256 words.
    if (i % 3 == 0) word = (word & ~0xffu) | (word % 8);
    // The hook would give the same answer again without end, as answers[0] does not change. The
    // exclusive-or clears the low byte, which turns the word into NF_DROP with its upper bits
    // kept.
    if ((word & 0xff) == NF_REPEAT) word ^= NF_REPEAT;
    answers[0] = word;
    skb = test_skb();
    ASSERT_TRUE(skb);
    int ret = hook_point(skb, inline_walk);
    unsigned v = word & 0xff;
    // A drop carries its error in the upper 16 bits: 0x006f0000 returns -111, and zero there means
    // -EPERM.
    if (v == NF_DROP) EXPECT_EQ(ret, (word >> 16) ? -(int)(word >> 16) : -EPERM);
    else EXPECT_EQ(ret, 0);
    if (freed == 0) kfree_skb(skb);  // stolen or unknown: left untouched
    // A second free by the core would raise this to 2, and a forgotten one is excluded by the line
    // above, so 1 is the sole correct count.
    EXPECT_EQ(freed, 1);
  }
}

SELFTEST(netfilter, verdicts) {
  // The context is passed under the name __st because the check macros in the helper use it to
  // report into this test.
  verdicts_through(__st, false);
  verdicts_through(__st, true);
}

// The inline walk's own case: the only hook of its point, called without
// the walk's function, and what each of its verdicts leads to.
SELFTEST(netfilter, only_hook_inline_walk) {
  // Here nothing stands before or behind A, so the trail holds just A's own runs.
  nf_hook_ops only = hook_ops(0, 0);
  ASSERT_TRUE(nf_register_net_hook(&init_net, &only) == 0);
  struct {
    unsigned answer;
    int repeats;
    int want_ret;
    const char *want_trail;
    int want_continued;
  } cases[] = {
      {NF_ACCEPT, 0, 0, "A", 1},
      {NF_ACCEPT, 2, 0, "AAA", 1},
      {NF_STOP, 0, 0, "A", 1},
      {NF_DROP, 0, -EPERM, "A", 0},
      {NF_DROP_ERR(-111), 1, -111, "AA", 0},
      {NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 0, 0, "A", 1},
      {NF_QUEUE_NR(3), 0, 0, "A", 0},
  };
  for (auto &k : cases) {
    reset();
    answers[0] = k.answer;
    repeats_left[0] = k.repeats;
    EXPECT_EQ(run_point(true), k.want_ret);
    EXPECT_STREQ(trail, k.want_trail);
    EXPECT_EQ(continued, k.want_continued);
    // The count is the same for all cases: the continuation frees what goes on, and the core frees
    // what is dropped or cannot be queued.
    EXPECT_EQ(freed, 1);
  }
  nf_unregister_net_hook(&init_net, &only);
  selftest_slab_trim();
}

SELFTEST(netfilter, queueing_and_reinjection) {
  chain c;
  ASSERT_TRUE(c.ok);
  nf_register_queue_handler(&test_queue);
  struct {
    unsigned verdict;
    int repeat_first;
    const char *want_trail;
    int want_continued, want_freed;
  } cases[] = {
      {NF_ACCEPT, 0, "CAB", 1, 1},
      {NF_DROP, 0, "CA", 0, 1},
      // Repeat asks the queuing hook again; accept then goes on.
      {NF_REPEAT, 0, "CAAB", 1, 1},
      {NF_STOP, 0, "CA", 1, 1},
  };
  for (auto &k : cases) {
    reset();
    // A queues to number 7, so the walk halts after C and A, and B has not run when the handler
    // receives the entry.
    answers[0] = NF_QUEUE_NR(7);
    queued = nullptr;
    EXPECT_EQ(run_point(), 0);
    ASSERT_TRUE(queued != nullptr);
    EXPECT_EQ(queued_num, 7u);
    // The 16 extra bytes match IPv4's route_key_size, which the checksum test below checks to be
    // 16: the entry has room for the route key behind it.
    EXPECT_EQ(queued->size, (u16)(sizeof(nf_queue_entry) + 16));
    // While queued the packet is neither continued nor freed.
    EXPECT_EQ(freed, 0);
    // Must come before the re-injection: NF_REPEAT calls A again, and A would otherwise queue the
    // packet a second time.
    answers[0] = NF_ACCEPT;
    nf_reinject(queued, k.verdict);
    // The trail is not reset in between, so it covers both halves: "CA" before queueing, then "B"
    // after an accept or "AB" after a repeat.
    EXPECT_STREQ(trail, k.want_trail);
    EXPECT_EQ(continued, k.want_continued);
    EXPECT_EQ(freed, k.want_freed);
  }
  nf_unregister_queue_handler();
  // Removing a hook tells the handler to drop what it still holds.
  dropped_for_hook = 0;
  nf_register_queue_handler(&test_queue);
  nf_hook_ops extra = hook_ops(3, 50);
  // The extra hook sees no packet; it exists so that its removal triggers the handler's callback
  // exactly once.
  ASSERT_TRUE(nf_register_net_hook(&init_net, &extra) == 0);
  nf_unregister_net_hook(&init_net, &extra);
  EXPECT_EQ(dropped_for_hook, 1);
  nf_unregister_queue_handler();
}

SELFTEST(netfilter, registration_errors) {
  nf_hook_ops ops = hook_ops(0, 0);
  u64 seq = log_seq_now();
  // Removing a hook that was never added returns nothing to check, so the log is searched from the
  // sequence number taken just before.
  nf_unregister_net_hook(&init_net, &ops);
  EXPECT_EQ(logged_since(seq, "nf_unregister_net_hook: hook not found!"), 1);
  // The same ops object is reused and one field is changed at a time, so each refusal is due to
  // that field. This family fails with -ENOENT while no device is given.
  ops.pf = NFPROTO_NETDEV;
  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -ENOENT);
  ops.pf = 13;
  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -EINVAL);
  ops.pf = NFPROTO_IPV4;
  // Hook numbers run from 0 to 7, so 8 is the first one out of range.
  ops.hooknum = 8;
  EXPECT_EQ(nf_register_net_hook(&init_net, &ops), -EINVAL);

  // All namespaces: the initial one is covered, and stays so until removal.
  ops.hooknum = NF_INET_LOCAL_OUT;
  ASSERT_TRUE(nf_register_hook(&ops) == 0);
  EXPECT_TRUE(nf_hook_list_active(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_OUT));
  nf_unregister_hook(&ops);
  EXPECT_FALSE(nf_hook_list_active(&init_net, NFPROTO_IPV4, NF_INET_LOCAL_OUT));
}

SELFTEST(netfilter, proc_directory) {
  // Without the parent directory there is nothing to test, so this counts as skipped and not as
  // failed.
  if (!init_net.proc_net) {
    __st->skip = "/proc/net is not in the image";
    return;
  }
  EXPECT_TRUE(init_net.nf.proc_netfilter != nullptr);
}

namespace {

int logged;
char last_prefix[128];
void test_logfn(net_namespace *, u8, unsigned, const skbuff *, const net_device *, const net_device *,
                const nf_loginfo *, const char *prefix) {
  logged++;
  // The prefix is copied, since the test reads it after the logging call has returned; longer text
  // is cut to 127 characters.
  strscpy(last_prefix, prefix, sizeof(last_prefix));
}

// Returns the byte count of the write, or the negative error of the open or the write, so a caller
// can compare one number for all outcomes.
long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  // Completes the delayed release of the closed file before the next step looks at its effects.
  fput_flush_delayed();
  return n;
}

// An open error is turned into text in the buffer, so a string comparison fails with the error
// visible. A failed read gives an empty string.
const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

}  // namespace

SELFTEST(nf_log, registry_and_binding) {
  // Both loggers have the same type, so they compete for the same slot of a family; that is what
  // the -EEXIST results below rest on.
  nf_logger tlog = {.name = "tlog", .type = NF_LOG_TYPE_LOG, .logfn = test_logfn, .me = nullptr};
  nf_logger all = {.name = "alllog", .type = NF_LOG_TYPE_LOG, .logfn = test_logfn, .me = nullptr};
  ASSERT_TRUE(nf_log_register(NFPROTO_IPV4, &tlog) == 0);
  EXPECT_EQ(nf_log_register(NFPROTO_IPV4, &all), -EEXIST);
  // Family 0 needs its type free everywhere and takes nothing when not.
  EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &all), -EEXIST);
  // `all` has not been registered anywhere yet, so it cannot be bound.
  EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_ARP, &all), -ENOENT);
  EXPECT_EQ(nf_log_register(13, &all), -EINVAL);
  EXPECT_EQ(nf_log_bind_pf(&init_net, 13, &tlog), -EINVAL);

  // Without a bound logger and without log information nothing is called.
  logged = 0;
  nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "x%d", 1);
  EXPECT_EQ(logged, 0);
  nf_loginfo li = {NF_LOG_TYPE_LOG};
  // Log information selects a logger by its type, even though none is bound to the family.
  nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, &li, "via %s", "info");
  EXPECT_EQ(logged, 1);
  EXPECT_STREQ(last_prefix, "via info");

  ASSERT_TRUE(procfs_mount_once() == 0);
  {
    kernel_buffers kb;
    char buf[80];
    // The file name is the family number; 2 is NFPROTO_IPV4.
    const char *file = "/proc/sys/net/netfilter/nf_log/2";
    EXPECT_STREQ(get(file, buf, sizeof buf), "NONE\n");
    struct {
      const char *write;
      long want;
      const char *reads;
    } cases[] = {
        {"TLOG", 4, "tlog\n"},     {"NONE", 4, "NONE\n"}, {"tlog-and-more\n", 14, "tlog\n"},
        {"other", -ENOENT, "tlog\n"}, {"NONE", 4, "NONE\n"},
    };
    // The cases run in sequence, each on the binding the last one left. Names match regardless of
    // case, text after a full logger name is accepted, and an unknown name fails and leaves "tlog"
    // bound.
    for (auto &k : cases) {
      EXPECT_EQ(put(file, k.write), k.want);
      EXPECT_STREQ(get(file, buf, sizeof buf), k.reads);
    }
    EXPECT_STREQ(get("/proc/sys/net/netfilter/nf_log/12", buf, sizeof buf), "NONE\n");
    // tlog is registered for IPv4 alone, so family 3 does not find it.
    EXPECT_EQ(put("/proc/sys/net/netfilter/nf_log/3", "tlog"), -ENOENT);
  }
  EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_IPV4, &tlog), 0);
  logged = 0;
  // This time no log information is passed: the binding made just above is what leads to the
  // logger.
  nf_log_trace(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "t");
  EXPECT_EQ(logged, 1);
  nf_log_unset(&init_net, &tlog);
  nf_log_packet(&init_net, NFPROTO_IPV4, 0, nullptr, nullptr, nullptr, nullptr, "x");
  // Still 1 from the trace call, since unbinding took effect while the logger was still
  // registered.
  EXPECT_EQ(logged, 1);
  nf_log_unregister(&tlog);

  // The same call failed earlier; with tlog gone, the type is free in all families.
  ASSERT_TRUE(nf_log_register(NFPROTO_UNSPEC, &all) == 0);
  EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_IPV6, &all), 0);
  // Unbinding comes before unregistering, so no family still points at a logger that lives on this
  // stack.
  nf_log_unset(&init_net, &all);
  nf_log_unregister(&all);
  // Unknown loggers are requested as modules; none exist here.
  EXPECT_EQ(nf_logger_find_get(NFPROTO_IPV4, NF_LOG_TYPE_ULOG), -ENOENT);
}

SELFTEST(nf_log, proc_file) {
  if (!init_net.nf.proc_netfilter) {
    __st->skip = "/proc/net is not in the image";
    return;
  }
  nf_logger tlog = {.name = "tlog", .type = NF_LOG_TYPE_LOG, .logfn = test_logfn, .me = nullptr};
  ASSERT_TRUE(nf_log_register(NFPROTO_IPV4, &tlog) == 0);
  ASSERT_TRUE(procfs_mount_once() == 0);
  {
    kernel_buffers kb;
    char buf[400];
    get("/proc/net/netfilter/nf_log", buf, sizeof buf);
    // A line shows the family in two columns, the bound logger, then the registered ones in
    // parentheses. Registration alone therefore leaves "NONE" in place.
    EXPECT_TRUE(strstr(buf, " 2 NONE (tlog)\n") != nullptr);
    // Equality with buf requires family 0 to be the very first line.
    EXPECT_TRUE(strstr(buf, " 0 NONE ()\n") == buf);
    EXPECT_TRUE(strstr(buf, "12 NONE ()\n") != nullptr);
  }
  nf_log_unregister(&tlog);
}

SELFTEST(nf_log, line_buffer_limit) {
  u64 seq = log_seq_now();
  nf_log_buf *m = nf_log_buf_open();
  ASSERT_TRUE(m != nullptr);
  int fails = 0;
  // Adds are ten characters long. The first 101 fit, 1010 characters in all; the 102nd does not,
  // and it and the 18 after it fail, which makes 19.
  for (int i = 0; i < 120; i++) fails += nf_log_buf_add(m, "%s", "0123456789") != 0;
  // A failed add sets the count to the limit, not to the 1010 characters that were stored.
  EXPECT_EQ(m->count, NF_LOG_S_SIZE);
  EXPECT_EQ(fails, 120 - 101);
  nf_log_buf_close(m);
  printk("\n");
  m = nf_log_buf_open();
  ASSERT_TRUE(m != nullptr);
  for (int i = 0; i < 120; i++) (void)nf_log_buf_add(m, "%s", "abcdefghij");
  // Once the buffer is marked full, even a short text is refused.
  EXPECT_EQ(nf_log_buf_add(m, "more"), -1);
  nf_log_buf_close(m);
  // The console cuts lines this long before their newline: end them here
  // so the report's next line starts on its own.
  printk("\n");
  // Two buffers overflowed, yet the warning may appear once at most.
  EXPECT_TRUE(logged_since(seq, "netfilter please increase S_SIZE") <= 1);
  EXPECT_TRUE(logged_since(seq, "0123456789") >= 1);
  selftest_slab_trim();
}

namespace {
int set_calls;
// Returns the option number itself, so the caller's result proves which option reached the
// handler.
int test_set(sock *, int optval, u32, unsigned) {
  set_calls++;
  return optval;
}
// The upper bound is exclusive: 60 to 64 covers options 60, 61, 62 and 63. The get handler stays
// null although its range is filled in.
nf_sockopt_range range(int lo, int hi) {
  return nf_sockopt_range{.list = {}, .pf = NFPROTO_IPV4, .set_optmin = lo, .set_optmax = hi, .set = test_set,
                          .get_optmin = lo, .get_optmax = hi, .get = nullptr, .owner = nullptr};
}
}  // namespace

SELFTEST(nf_sockopt, ranges) {
  // a and b touch at 64 without overlapping. c covers 63 and 64 and so collides with both.
  nf_sockopt_range a = range(60, 64), b = range(64, 68), c = range(63, 65);
  ASSERT_TRUE(nf_register_sockopt(&a) == 0);
  EXPECT_EQ(nf_register_sockopt(&b), 0);
  EXPECT_EQ(nf_register_sockopt(&c), -EBUSY);
  nf_sockopt_range v6 = range(63, 65);
  v6.pf = NFPROTO_IPV6;
  // Ranges are compared within a family, so the numbers refused for IPv4 are free for IPv6.
  EXPECT_EQ(nf_register_sockopt(&v6), 0);
  set_calls = 0;
  EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 63, 0, 0), 63);
  EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 67, 0, 0), 67);
  EXPECT_EQ(set_calls, 2);
  EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 68, 0, 0), -ENOPROTOOPT);
  int len = 0;
  // Option 61 lies inside a's get range, but without a get handler the range does not count.
  EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 61, 0, &len), -ENOPROTOOPT);
  nf_unregister_sockopt(&v6);
  nf_unregister_sockopt(&b);
  nf_unregister_sockopt(&a);
  EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 63, 0, 0), -ENOPROTOOPT);
}

namespace {
// An IPv4 header with a valid checksum and 8 bytes of UDP with `payload`.
skbuff *udp_packet(bool good) {
  // The 32 bytes are a 20-byte IPv4 header, 8 bytes of UDP header and the 4 bytes "ping".
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, 32);
  memset(p, 0, 32);
  p[0] = 0x45;
  p[3] = 32;
  p[8] = 64;
  p[9] = 17;
  const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  memcpy(p + 12, src, 4);
  memcpy(p + 16, dst, 4);
  // Must be computed while bytes 10 and 11 are still zero, since the sum covers the checksum field
  // too.
  u16 ic = csum_fold(csum_partial(p, 20, 0));
  p[10] = (u8)(ic >> 8);
  p[11] = (u8)ic;
  u8 *u = p + 20;
  // Source port 0x3039 is 12345, destination port 0x0035 is 53, and the UDP length is 12.
  u[0] = 0x30, u[1] = 0x39, u[2] = 0x00, u[3] = 0x35, u[5] = 12;
  memcpy(u + 8, "ping", 4);
  u32 s, d;
  memcpy(&s, src, 4);
  memcpy(&d, dst, 4);
  // Adds the pseudo-header of addresses, length 12 and protocol 17 to the sum of the UDP part,
  // whose checksum field is still zero.
  u16 uc = csum_tcpudp_magic(s, d, 12, 17, csum_partial(u, 12, 0));
  u[6] = (u8)(uc >> 8);
  // The bad variant flips one bit of the UDP checksum; the IP header stays valid.
  u[7] = (u8)(uc ^ (good ? 0 : 1));
  skb_reset_network_header(skb);
  return skb;
}
}  // namespace

SELFTEST(nf_ipv4, checksum) {
  EXPECT_EQ(nf_get_afinfo(NFPROTO_IPV4), &nf_ipv4_afinfo);
  EXPECT_EQ(nf_ipv4_afinfo.route_key_size, 16);
  skbuff *skb = udp_packet(true);
  ASSERT_TRUE(skb);
  // A complete sum past the receive hooks is not checked again.
  skb->ip_summed = CHECKSUM_COMPLETE;
  // An arbitrary value that does not belong to this packet; success at the forward hook shows that
  // it was not looked at.
  skb->csum = 0x1234;
  EXPECT_EQ(nf_ip_checksum(skb, NF_INET_FORWARD, 20, 17), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
  skb->ip_summed = CHECKSUM_NONE;
  EXPECT_EQ(nf_ip_checksum(skb, NF_INET_PRE_ROUTING, 20, 17), 0);
  // A complete sum that is right becomes unnecessary.
  skb->ip_summed = CHECKSUM_COMPLETE;
  // The sum also covers the IP header, which does no harm: a header with a valid checksum adds
  // zero in ones' complement arithmetic.
  skb->csum = csum_partial(skb->data, skb->len, 0);
  EXPECT_EQ(nf_ip_checksum(skb, NF_INET_LOCAL_IN, 20, 17), 0);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_UNNECESSARY);
  EXPECT_EQ(nf_ip_checksum(skb, NF_INET_LOCAL_IN, 20, 17), 0);
  kfree_skb(skb);

  skb = udp_packet(false);
  ASSERT_TRUE(skb);
  skb->ip_summed = CHECKSUM_NONE;
  EXPECT_NE(nf_ip_checksum(skb, NF_INET_PRE_ROUTING, 20, 17), 0);
  // Set again because a check may change this field, as seen above, and the second check must
  // start from the same state.
  skb->ip_summed = CHECKSUM_NONE;
  // The length of 12 spans the whole UDP part, so the partial check must reach the same verdict.
  EXPECT_NE(nf_ipv4_checksum_partial(skb, NF_INET_PRE_ROUTING, 20, 12, 17), 0);
  // A wrong complete sum is verified from scratch.
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = 0;
  EXPECT_NE(nf_ip_checksum(skb, NF_INET_PRE_ROUTING, 20, 17), 0);
  kfree_skb(skb);
  selftest_slab_trim();
}

namespace {
// Does no bookkeeping, unlike test_hook, so the benchmark measures mostly the core.
unsigned accept_hook(void *, skbuff *, const nf_hook_point_state *) { return NF_ACCEPT; }
}  // namespace

// The cost of nf_hook_slow with one hook that accepts.
SELFTEST(nf_bench, hook_accept) {
  nf_hook_ops ops = {.list = {}, .hook = accept_hook, .dev = nullptr, .priv = nullptr, .pf = NFPROTO_IPV4,
                     .hooknum = NF_INET_FORWARD, .priority = 0};
  ASSERT_TRUE(nf_register_net_hook(&init_net, &ops) == 0);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  nf_hook_point_state state = {NF_INET_FORWARD, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, nullptr, nullptr, nullptr,
                               &init_net, &init_net.nf.hooks[NFPROTO_IPV4][NF_INET_FORWARD], test_okfn};
  constexpr u32 N = 256;
  int ok = 0;
  u32 ticks;
  {
    // Interrupts stay off during the loop so that handlers do not add to the count; the printing
    // waits until they are restored.
    irq_save_guard ig;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // An accept returns 1 and neither frees the packet nor runs the continuation, so one packet
    // serves all 256 calls and ok must end at N.
    for (u32 i = 0; i < N; i++) ok += nf_hook_slow(skb, &state);
    // Unsigned subtraction gives the right difference even if the counter wraps once.
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  // The tick count is doubled before the division: 12800 ticks would give 25600 / 256 = 100 per
  // call.
  u32 per = ticks * 2 / N;
  printk("nf_hook_accept %u instructions\n", per);
  EXPECT_EQ(ok, (int)N);
  kfree_skb(skb);
  nf_unregister_net_hook(&init_net, &ops);
}
