// Replay windows on unlinked states: the legacy window (also configured
// wider than its 32-bit bitmap), the ring bitmap, extended sequence numbers
// with their high-word estimate, output numbering and its overflow, and
// when key managers hear about changes.
#include <veska/errno.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>

namespace {

xfrm_transform_type numbering_type = {
    .description = "numbering",
    .owner = nullptr,
    .proto = 50,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = nullptr,
    .destructor = nullptr,
    .input = nullptr,
    .output = nullptr,
    .reject = nullptr,
    .hdr_offset = nullptr,
    .get_mtu = nullptr,
};

xfrm_state *legacy(u8 w, u32 seq) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  if (!x) return nullptr;
  x->props.replay_window = w;
  x->replay.seq = seq;
  x->replay.bitmap = seq ? 1 : 0;
  x->type = &numbering_type;
  if (xfrm_init_replay(x)) return nullptr;
  return x;
}

xfrm_state *esn(u32 w, u32 words, u32 seq, u32 seq_hi, bool extended) {
  xfrm_state *x = xfrm_state_alloc(&init_net);
  if (!x) return nullptr;
  size_t sz = sizeof(xfrm_replay_esn_record) + words * sizeof(u32);
  x->replay_esn = (xfrm_replay_esn_record *)kzalloc(sz, GFP_KERNEL);
  x->preplay_esn = (xfrm_replay_esn_record *)kzalloc(sz, GFP_KERNEL);
  if (!x->replay_esn || !x->preplay_esn) return nullptr;
  x->replay_esn->bmp_len = x->preplay_esn->bmp_len = words;
  x->replay_esn->replay_window = w;
  x->replay_esn->seq = seq;
  x->replay_esn->seq_hi = seq_hi;
  x->props.flags = extended ? XFRM_STATE_ESN : 0;
  x->type = &numbering_type;
  return x;
}

void done(xfrm_state *x) {
  x->type = nullptr;
  x->km.state = XFRM_STATE_DEAD;
  xfrm_state_put(x);
}

be32 n(u32 v) { return cpu_to_be32(v); }

int check(xfrm_state *x, u32 s) { return x->repl->check(x, nullptr, n(s)); }
int accept(xfrm_state *x, u32 s) {
  int err = check(x, s);
  if (!err) x->repl->advance(x, n(s));
  return err;
}

// A key manager counting replay notices.
int aevents;
u32 last_aevent;
int count_notify(xfrm_state *, const xfrm_km_event *c) {
  if (c->event == XFRM_MSG_NEWAE) {
    aevents++;
    last_aevent = c->data;
  }
  return 0;
}
int no_acquire(xfrm_state *, xfrm_policy_template *, xfrm_policy *) { return -EINVAL; }
xfrm_key_manager counting_km = {
    .kms = {},
    .id = "replay-fixture",
    .notify = count_notify,
    .acquire = no_acquire,
    .compile_policy = nullptr,
    .new_mapping = nullptr,
    .notify_policy = nullptr,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = nullptr,
};

}  // namespace

SELFTEST(xfrm_replay, legacy_window) {
  xfrm_state *x = legacy(32, 100);
  ASSERT_TRUE(x);
  EXPECT_EQ(check(x, 100), -EINVAL);
  EXPECT_EQ(x->stats.replay, 1u);
  EXPECT_EQ(check(x, 68), -EINVAL);
  EXPECT_EQ(x->stats.replay_window, 1u);
  EXPECT_EQ(accept(x, 69), 0);
  EXPECT_EQ(check(x, 69), -EINVAL);
  EXPECT_EQ(accept(x, 140), 0);
  EXPECT_EQ(x->replay.seq, 140u);
  EXPECT_EQ(x->replay.bitmap, 1u);  // 40 ahead: the window starts over
  EXPECT_EQ(check(x, 0), -EINVAL);
  EXPECT_EQ(x->stats.replay + x->stats.replay_window, 3u);  // sequence 0 counts nowhere
  done(x);

  // A window wider than the bitmap works as 32.
  x = legacy(64, 100);
  ASSERT_TRUE(x);
  EXPECT_EQ(check(x, 68), -EINVAL);
  EXPECT_EQ(x->stats.replay_window, 1u);
  EXPECT_EQ(check(x, 100), -EINVAL);
  EXPECT_EQ(x->stats.replay, 1u);
  EXPECT_EQ(accept(x, 101), 0);
  EXPECT_EQ(x->replay.bitmap, 3u);
  done(x);

  // Window 0 accepts everything, and output still numbers.
  x = legacy(0, 0);
  ASSERT_TRUE(x);
  EXPECT_EQ(check(x, 0), 0);
  EXPECT_EQ(accept(x, 5), 0);
  EXPECT_EQ(accept(x, 5), 0);
  skbuff *skb = (skbuff *)kzalloc(sizeof(skbuff), GFP_KERNEL);
  ASSERT_TRUE(skb);
  EXPECT_EQ(x->repl->overflow(x, skb), 0);
  EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 1u);
  x->replay.oseq = 0xffffffff;
  EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
  EXPECT_EQ(x->replay.oseq, 0xffffffffu);
  EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
  kfree(skb);
  done(x);
}

SELFTEST(xfrm_replay, bitmap_window) {
  xfrm_state *x = esn(64, 2, 0, 0, false);
  ASSERT_TRUE(x);
  EXPECT_EQ(xfrm_init_replay(x), 0);
  for (u32 s = 1; s <= 64; s++) EXPECT_EQ(accept(x, s), 0);
  EXPECT_EQ(x->replay_esn->bmp[0], 0xffffffffu);
  EXPECT_EQ(x->replay_esn->bmp[1], 0xffffffffu);
  EXPECT_EQ(check(x, 1), -EINVAL);
  EXPECT_EQ(x->stats.replay, 1u);
  EXPECT_EQ(check(x, 0), -EINVAL);
  // Advancing by 70 clears both words before the new bit is set.
  EXPECT_EQ(accept(x, 134), 0);
  EXPECT_EQ(x->replay_esn->bmp[0] | x->replay_esn->bmp[1], 1u << ((134 - 1) % 64 % 32));
  EXPECT_EQ(check(x, 70), -EINVAL);  // d = 64: outside
  EXPECT_EQ(x->stats.replay_window, 1u);
  EXPECT_EQ(accept(x, 71), 0);
  EXPECT_EQ(check(x, 71), -EINVAL);
  done(x);

  x = esn(64, 1, 0, 0, false);
  ASSERT_TRUE(x);
  EXPECT_EQ(xfrm_init_replay(x), -EINVAL);
  done(x);
  x = esn(0, 1, 0, 0, true);
  ASSERT_TRUE(x);
  EXPECT_EQ(xfrm_init_replay(x), -EINVAL);
  done(x);
}

SELFTEST(xfrm_replay, extended_numbers) {
  xfrm_state *x = esn(32, 1, 0xfffffff0, 0, true);
  ASSERT_TRUE(x);
  EXPECT_EQ(xfrm_init_replay(x), 0);
  x->replay_esn->bmp[0] = 1u << ((0xfffffff0u - 1) % 32);
  EXPECT_EQ(xfrm_replay_seq_high(x, n(5)), 1u);
  EXPECT_EQ(xfrm_replay_seq_high(x, n(0xffffffe0)), 0u);
  EXPECT_EQ(check(x, 0xfffffff0), -EINVAL);
  EXPECT_EQ(check(x, 5), 0);
  x->repl->advance(x, n(5));
  EXPECT_EQ(x->replay_esn->seq, 5u);
  EXPECT_EQ(x->replay_esn->seq_hi, 1u);
  // Below the window's bottom in the span before the wrap: high 0.
  EXPECT_EQ(xfrm_replay_seq_high(x, n(0xfffffff0)), 0u);
  // The recheck after a resumed input refuses a changed high word.
  skbuff *skb = (skbuff *)kzalloc(sizeof(skbuff), GFP_KERNEL);
  ASSERT_TRUE(skb);
  XFRM_SKB_CB(skb)->seq.input.hi = cpu_to_be32(0);
  EXPECT_EQ(x->repl->recheck(x, skb, n(6)), -EINVAL);
  XFRM_SKB_CB(skb)->seq.input.hi = cpu_to_be32(1);
  EXPECT_EQ(x->repl->recheck(x, skb, n(6)), 0);

  // Output: the low word wraps into the high word; both wrapping fails.
  x->replay_esn->oseq = 0xffffffff;
  x->replay_esn->oseq_hi = 0;
  EXPECT_EQ(x->repl->overflow(x, skb), 0);
  EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 0u);
  EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.hi, 1u);
  x->replay_esn->oseq = 0xffffffff;
  x->replay_esn->oseq_hi = 0xffffffff;
  EXPECT_EQ(x->repl->overflow(x, skb), -EOVERFLOW);
  EXPECT_EQ(x->replay_esn->oseq, 0xffffffffu);
  EXPECT_EQ(x->replay_esn->oseq_hi, 0xffffffffu);
  kfree(skb);
  // No counter yet: sequence 0 in the first span is refused.
  xfrm_state *y = esn(32, 1, 3, 0, true);
  ASSERT_TRUE(y);
  EXPECT_EQ(xfrm_init_replay(y), 0);
  EXPECT_EQ(check(y, 0), -EINVAL);
  done(y);
  done(x);
}

SELFTEST(xfrm_replay, notifications) {
  aevents = 0;
  EXPECT_EQ(xfrm_register_km(&counting_km), 0);
  xfrm_state *x = legacy(32, 10);
  ASSERT_TRUE(x);
  x->preplay = x->replay;
  // Maximum difference 0 and nothing deferred: updates send nothing.
  x->replay.seq = 11;
  x->repl->notify(x, XFRM_REPLAY_UPDATE);
  EXPECT_EQ(aevents, 0);
  // A timer run finds the changed record and sends it.
  x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
  EXPECT_EQ(aevents, 1);
  EXPECT_EQ(last_aevent, XFRM_REPLAY_TIMEOUT);
  // Unchanged since: the timer defers instead.
  x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
  EXPECT_EQ(aevents, 1);
  EXPECT_TRUE(x->xflags & XFRM_TIME_DEFER);
  // A deferred update goes out as a timeout.
  x->replay.seq = 12;
  x->repl->notify(x, XFRM_REPLAY_UPDATE);
  EXPECT_EQ(aevents, 2);
  EXPECT_EQ(last_aevent, XFRM_REPLAY_TIMEOUT);
  // With a threshold, a big enough step is sent as an update.
  x->replay_maxdiff = 2;
  x->xflags = 0;
  x->replay.seq = 13;
  x->repl->notify(x, XFRM_REPLAY_UPDATE);
  EXPECT_EQ(aevents, 2);
  x->replay.seq = 14;
  x->repl->notify(x, XFRM_REPLAY_UPDATE);
  EXPECT_EQ(aevents, 3);
  EXPECT_EQ(last_aevent, XFRM_REPLAY_UPDATE);
  done(x);
  EXPECT_EQ(xfrm_unregister_km(&counting_km), 0);
}
