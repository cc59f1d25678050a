// Notifier chains: call order by priority, the stop bit, partial calls,
// unregistering, and the die chain's event record; the same cases for every
// kind of chain.
#include <veska/errno.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/selftest.h>

namespace {

// What the blocks of a test saw, in call order.
int seen[8];
// Zeroed before each call whose blocks are counted. It stops at 8, the length of seen, so a chain
// that runs too many blocks fails the count instead of writing past the array.
int nseen;

// The notifier_block is embedded so that the callback, which is handed only that block, can get
// back to the tag and result around it. A test may change result between two calls to make the
// same block stop the chain.
struct tagged_block {
  notifier_block nb;
  int tag;
  int result;
};

int record_call(notifier_block *nb, unsigned long, void *) {
  // Valid only for a block that is the nb member of a tagged_block; a bare notifier_block
  // registered with record_call would have unrelated memory read as its tag.
  tagged_block *t = container_of(nb, tagged_block, nb);
  if (nseen < 8) seen[nseen++] = t->tag;
  return t->result;
}

// One interface over the four kinds, so each case runs on all of them.
struct chain_ops {
  const char *kind;
  // The head travels as void * and each row casts it back to its own type unchecked, so a row must
  // only be given the head that fresh_head returns for the same index.
  int (*reg)(void *head, notifier_block *nb);
  int (*unreg)(void *head, notifier_block *nb);
  // The tests pass -1 in nr_to_call for no limit, and a null nr_calls when the count is not
  // wanted.
  int (*call)(void *head, unsigned long val, void *v, int nr_to_call, int *nr_calls);
};

atomic_notifier_head atomic_chain;
blocking_notifier_head blocking_chain;
raw_notifier_head raw_chain;
srcu_notifier_head srcu_chain;

// The row order is tied to the switch in fresh_head and to the index 3 in release_head: a new or
// moved row needs both changed with it.
constinit const chain_ops chains[] = {
    {.kind = "atomic",
     .reg = [](void *h, notifier_block *nb) { return atomic_notifier_chain_register((atomic_notifier_head *)h, nb); },
     .unreg = [](void *h, notifier_block *nb) { return atomic_notifier_chain_unregister((atomic_notifier_head *)h, nb); },
     .call = [](void *h, unsigned long val, void *v, int n, int *c) {
       return __atomic_notifier_call_chain((atomic_notifier_head *)h, val, v, n, c);
     }},
    {.kind = "blocking",
     .reg = [](void *h, notifier_block *nb) { return blocking_notifier_chain_register((blocking_notifier_head *)h, nb); },
     .unreg = [](void *h, notifier_block *nb) {
       return blocking_notifier_chain_unregister((blocking_notifier_head *)h, nb);
     },
     .call = [](void *h, unsigned long val, void *v, int n, int *c) {
       return __blocking_notifier_call_chain((blocking_notifier_head *)h, val, v, n, c);
     }},
    {.kind = "raw",
     .reg = [](void *h, notifier_block *nb) { return raw_notifier_chain_register((raw_notifier_head *)h, nb); },
     .unreg = [](void *h, notifier_block *nb) { return raw_notifier_chain_unregister((raw_notifier_head *)h, nb); },
     .call = [](void *h, unsigned long val, void *v, int n, int *c) {
       return __raw_notifier_call_chain((raw_notifier_head *)h, val, v, n, c);
     }},
    {.kind = "srcu",
     .reg = [](void *h, notifier_block *nb) { return srcu_notifier_chain_register((srcu_notifier_head *)h, nb); },
     .unreg = [](void *h, notifier_block *nb) { return srcu_notifier_chain_unregister((srcu_notifier_head *)h, nb); },
     .call = [](void *h, unsigned long val, void *v, int n, int *c) {
       return __srcu_notifier_call_chain((srcu_notifier_head *)h, val, v, n, c);
     }},
};

// Sets up the static head for row i of chains again on every call, so a case starts from an empty
// chain whatever was registered on that head before.
void *fresh_head(int i) {
  switch (i) {
    case 0:
      ATOMIC_INIT_NOTIFIER_HEAD(&atomic_chain);
      return &atomic_chain;
    case 1:
      BLOCKING_INIT_NOTIFIER_HEAD(&blocking_chain);
      return &blocking_chain;
    case 2:
      RAW_INIT_NOTIFIER_HEAD(&raw_chain);
      return &raw_chain;
    default:
      srcu_init_notifier_head(&srcu_chain);
      return &srcu_chain;
  }
}

void release_head(int i) {
  // Of the four heads only the SRCU one carries an srcu_struct to tear down, so the other rows
  // need nothing here. It has to follow the last call on the chain.
  if (i == 3) cleanup_srcu_struct(&srcu_chain.srcu);
}

}  // namespace

SELFTEST(notifier, order_stop_and_partial_calls) {
  for (int k = 0; k < (int)ARRAY_SIZE(chains); k++) {
    const chain_ops &ops = chains[k];
    // The same expectations run for four kinds and a failure does not say which, so the count
    // taken here is compared at the end of the round to print the kind.
    int failures_before = __st->failures;
    void *head = fresh_head(k);
    // Priorities 10, 0, 10 in registration order run 10 (first), 10 (third), 0.
    tagged_block a = {{record_call, nullptr, 10}, 1, NOTIFY_OK};
    tagged_block b = {{record_call, nullptr, 0}, 2, NOTIFY_OK};
    tagged_block c = {{record_call, nullptr, 10}, 3, NOTIFY_OK};
    EXPECT_EQ(ops.reg(head, &a.nb), 0);
    EXPECT_EQ(ops.reg(head, &b.nb), 0);
    EXPECT_EQ(ops.reg(head, &c.nb), 0);

    nseen = 0;
    int calls = 0;
    // All three blocks return NOTIFY_OK, so this checks the result of a full walk; the tags 1, 3,
    // 2 below show that equal priorities keep registration order.
    EXPECT_EQ(ops.call(head, 7, nullptr, -1, &calls), NOTIFY_OK);
    EXPECT_EQ(nseen, 3);
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 3);
    EXPECT_EQ(seen[2], 2);
    EXPECT_EQ(calls, 3);

    // Only the first two when asked for two.
    nseen = 0;
    calls = 0;
    ops.call(head, 7, nullptr, 2, &calls);
    EXPECT_EQ(nseen, 2);
    EXPECT_EQ(calls, 2);

    // A stop result ends the call and is what the chain returns.
    c.result = 0x8001;
    nseen = 0;
    // c is second in call order, so a runs, c stops the walk and b with priority 0 is not reached:
    // two blocks seen, not three.
    EXPECT_EQ(ops.call(head, 7, nullptr, -1, nullptr), 0x8001);
    EXPECT_EQ(nseen, 2);
    EXPECT_EQ(seen[1], 3);

    // The blocks live in this round's stack frame, so all must leave the chain before it ends. The
    // order takes one from the middle (c), then the first (a), then the only one left (b); the
    // repeated removal of c must find nothing.
    EXPECT_EQ(ops.unreg(head, &c.nb), 0);
    EXPECT_EQ(ops.unreg(head, &c.nb), -ENOENT);
    EXPECT_EQ(ops.unreg(head, &a.nb), 0);
    EXPECT_EQ(ops.unreg(head, &b.nb), 0);
    nseen = 0;
    EXPECT_EQ(ops.call(head, 7, nullptr, -1, nullptr), 0);
    EXPECT_EQ(nseen, 0);
    release_head(k);
    if (__st->failures != failures_before) printk("# in the %s chain\n", ops.kind);
  }
}

namespace {

tagged_block self_removing;
raw_notifier_head removal_chain;

int unregister_self(notifier_block *nb, unsigned long, void *) {
  // Runs while the chain is being walked, so the walk has to survive losing the block it is
  // calling. A raw chain takes no lock of its own, so unregistering here cannot deadlock.
  raw_notifier_chain_unregister(&removal_chain, nb);
  if (nseen < 8) seen[nseen++] = 9;
  return NOTIFY_DONE;
}

}  // namespace

SELFTEST(notifier, callback_may_unregister_itself) {
  RAW_INIT_NOTIFIER_HEAD(&removal_chain);
  self_removing = {{unregister_self, nullptr, 5}, 9, 0};
  tagged_block after = {{record_call, nullptr, 1}, 4, NOTIFY_OK};
  raw_notifier_chain_register(&removal_chain, &self_removing.nb);
  raw_notifier_chain_register(&removal_chain, &after.nb);
  nseen = 0;
  // The removed block returns NOTIFY_DONE and the later one NOTIFY_OK, so this result, with tag 4
  // in seen[1], shows the walk went on to the next block.
  EXPECT_EQ(raw_notifier_call_chain(&removal_chain, 0, nullptr), NOTIFY_OK);
  EXPECT_EQ(nseen, 2);
  EXPECT_EQ(seen[1], 4);
  nseen = 0;
  raw_notifier_call_chain(&removal_chain, 0, nullptr);
  // Only the block with tag 4 is left; a count of 2 would mean the removal had not taken effect.
  EXPECT_EQ(nseen, 1);
}

SELFTEST(notifier, blocking_conditional_and_empty) {
  BLOCKING_INIT_NOTIFIER_HEAD(&blocking_chain);
  // Held for writing: a call that took the semaphore would sleep for ever,
  // so returning shows the empty chain is called without it.
  down_write(&blocking_chain.rwsem);
  EXPECT_EQ(blocking_notifier_call_chain(&blocking_chain, 1, nullptr), 0);
  up_write(&blocking_chain.rwsem);

  tagged_block a = {{record_call, nullptr, 0}, 1, NOTIFY_OK};
  EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_chain, &a.nb), 0);
  // Registering the same block again reports success but must not link it a second time: head is
  // the block and its next is still null.
  EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_chain, &a.nb), 0);
  EXPECT_TRUE(blocking_chain.head == &a.nb);
  EXPECT_TRUE(a.nb.next == nullptr);
  nseen = 0;
  blocking_notifier_call_chain(&blocking_chain, 1, nullptr);
  EXPECT_EQ(nseen, 1);
  // The plain register does not look: the block is on the chain twice.
  EXPECT_EQ(blocking_notifier_chain_register(&blocking_chain, &a.nb), 0);
  // The block now points to itself and the chain is a loop, so only the pointer is checked; an
  // unlimited call from here would not end.
  EXPECT_TRUE(blocking_chain.head->next == &a.nb);
}

namespace {

die_event last_die;
unsigned long last_die_val;

int die_listener(notifier_block *, unsigned long val, void *data) {
  last_die_val = val;
  // Copies the record, so the checks made after die_notify has returned do not depend on how long
  // the original lives.
  last_die = *(die_event *)data;
  return NOTIFY_STOP;
}

}  // namespace

SELFTEST(notifier, die_chain_event_record) {
  notifier_block nb = {die_listener, nullptr, 0};
  EXPECT_EQ(register_die_notifier(&nb), 0);
  trap_frame *regs = (trap_frame *)&nb;  // only its address travels
  // The three numbers differ so that swapped fields in the record would show. The listener's
  // NOTIFY_STOP comes back as the result and keeps the made-up event from blocks after it.
  EXPECT_EQ(die_notify(DIE_BREAK, "selftest", regs, 12, 9, 5), NOTIFY_STOP);
  EXPECT_EQ(last_die_val, (unsigned long)DIE_BREAK);
  EXPECT_TRUE(last_die.regs == regs);
  EXPECT_STREQ(last_die.str, "selftest");
  EXPECT_EQ(last_die.err, 12);
  EXPECT_EQ(last_die.trapnr, 9);
  EXPECT_EQ(last_die.signr, 5);
  // nb is on the stack, so it must be off the global die chain before the test returns. The last
  // die_notify then expects 0, with no listener left that answers.
  EXPECT_EQ(unregister_die_notifier(&nb), 0);
  EXPECT_EQ(die_notify(DIE_BREAK, "selftest", regs, 0, 0, 0), 0);
}
