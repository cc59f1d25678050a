// Anti-replay windows and output numbering, in three variants chosen when a
// state is initialised: a 32-bit window, a ring bitmap of any width, and
// extended sequence numbers whose high word never travels in the packet.
// Everything runs under the state's lock.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/string.h>
#include <veska/xfrm.h>

namespace {

// The legacy bitmap is 32 bits wide; a larger configured window must not
// shift or test past it, or old sequence numbers would pass unseen.
u32 window32(const xfrm_state *x) { return x->props.replay_window > 32 ? 32 : x->props.replay_window; }

// Limits how often listeners hear of counter changes. An update that is too small is dropped,
// unless an earlier timeout found nothing to report and set XFRM_TIME_DEFER; then it goes out as
// the overdue timeout event.
void replay_notify_common(xfrm_state *x, int event, bool changed_enough, bool unchanged) {
  if (event == (int)XFRM_REPLAY_UPDATE) {
    if (!changed_enough) {
      if (x->xflags & XFRM_TIME_DEFER)
        event = XFRM_REPLAY_TIMEOUT;
      else
        return;
    }
  } else if (event == (int)XFRM_REPLAY_TIMEOUT) {
    if (unchanged) {
      // Nothing is sent and the timer is not restarted here; the flag leaves the next update to
      // report instead.
      x->xflags |= XFRM_TIME_DEFER;
      return;
    }
  }
  // The values being reported become the baseline for the next comparison. The extended record
  // must be copied with its bitmap, which follows the fixed part and has bmp_len words.
  if (x->replay_esn) {
    size_t sz = sizeof(xfrm_replay_esn_record) + x->replay_esn->bmp_len * sizeof(u32);
    if (x->preplay_esn) memcpy(x->preplay_esn, x->replay_esn, sz);
  } else {
    x->preplay = x->replay;
  }
  xfrm_km_event c = {.data = (u32)event, .seq = 0, .portid = 0, .event = XFRM_MSG_NEWAE, .net = x->net};
  km_state_notify(x, &c);
  // mod_timer returns 0 when the timer was idle, so the deferral ends only when this call has
  // started it again.
  if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage)) x->xflags &= ~XFRM_TIME_DEFER;
}

void notify_window32(xfrm_state *x, int event) {
  // Unsigned subtraction keeps the distance right across a wrap. A replay_maxdiff of zero means no
  // update is ever big enough by itself.
  bool big = x->replay_maxdiff && (x->replay.seq - x->preplay.seq >= x->replay_maxdiff ||
                                   x->replay.oseq - x->preplay.oseq >= x->replay_maxdiff);
  bool unchanged = memcmp(&x->replay, &x->preplay, sizeof(x->replay)) == 0;
  replay_notify_common(x, event, x->replay_maxdiff == 0 ? false : big, unchanged);
}

void notify_esn(xfrm_state *x, int event) {
  xfrm_replay_esn_record *r = x->replay_esn, *p = x->preplay_esn;
  bool big =
      x->replay_maxdiff && (r->seq - p->seq >= x->replay_maxdiff || r->oseq - p->oseq >= x->replay_maxdiff);
  bool unchanged = memcmp(r, p, sizeof(*r) + r->bmp_len * sizeof(u32)) == 0;
  replay_notify_common(x, event, x->replay_maxdiff == 0 ? false : big, unchanged);
}

// Numbers an outgoing packet; the counter is raised first, so a fresh state starts at 1. Types
// without replay protection use no numbers.
int overflow_window32(xfrm_state *x, skbuff *skb) {
  if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
  XFRM_SKB_CB(skb)->seq.output.low = ++x->replay.oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = 0;
  if (x->replay.oseq == 0) {
    // Steps back to 0xffffffff, so each later packet fails in the same way and no number is
    // reused.
    x->replay.oseq--;
    return -EOVERFLOW;
  }
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
  return 0;
}

// Only tests the number; advance_window32 records it. With highest 100 and a window of 32, number
// 69 is 31 back and is tested in the bitmap, while 68 is 32 back and is refused.
int check_window32(xfrm_state *x, skbuff *, be32 net_seq) {
  u32 w = window32(x);
  u32 seq = be32_to_cpu(net_seq);
  if (!w) return 0;
  if (!seq) return -EINVAL;
  if (seq > x->replay.seq) return 0;
  u32 diff = x->replay.seq - seq;
  if (diff >= w) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  // Bit 0 stands for the highest number accepted, and bit n for the one n below it.
  if (x->replay.bitmap & (1u << diff)) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

// Must follow a successful check, which guarantees that an older number lies less than 32 back and
// keeps the shift below in range.
void advance_window32(xfrm_state *x, be32 net_seq) {
  u32 w = window32(x);
  u32 seq = be32_to_cpu(net_seq);
  if (!w) return;
  if (seq > x->replay.seq) {
    u32 diff = seq - x->replay.seq;
    // Moving from 100 to 103 shifts by 3, so bit 3 now stands for 100 and bit 0 for 103. A jump of
    // a full window or more forgets all history, and also avoids an oversized shift.
    x->replay.bitmap = diff < w ? ((x->replay.bitmap << diff) | 1) : 1;
    x->replay.seq = seq;
  } else {
    x->replay.bitmap |= 1u << (x->replay.seq - seq);
  }
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

// Ring position of a sequence d below the highest accepted one.
u32 ring_bit(u32 pos, u32 diff, u32 w) { return pos >= diff ? (pos - diff) % w : w - (diff - pos); }

// The upper bits of nr pick the word and the low five the bit: 37 is bit 5 of word 1.
bool test_bit32(const u32 *bmp, u32 nr) { return bmp[nr >> 5] & (1u << (nr & 31)); }
void set_bit32(u32 *bmp, u32 nr) { bmp[nr >> 5] |= 1u << (nr & 31); }
void clear_bit32(u32 *bmp, u32 nr) { bmp[nr >> 5] &= ~(1u << (nr & 31)); }

int check_bitmap(xfrm_state *x, skbuff *, be32 net_seq) {
  xfrm_replay_esn_record *r = x->replay_esn;
  u32 w = r->replay_window, seq = be32_to_cpu(net_seq);
  if (!w) return 0;
  if (!seq) return -EINVAL;
  if (seq > r->seq) return 0;
  u32 diff = r->seq - seq;
  if (diff >= w) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  // Number n lives at (n - 1) % w, so the ring never has to be shifted. With top 10 and w 8, pos
  // is 1; number 7 is 3 back and wraps to 8 - (3 - 1) = 6, which is also (7 - 1) % 8.
  u32 pos = (r->seq - 1) % w;
  if (test_bit32(r->bmp, ring_bit(pos, diff, w))) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

// Clears the slots of skipped numbers, which still hold bits from one lap earlier and would make
// late packets look like replays. A jump of 3 clears pos + 1 and pos + 2; the caller sets the
// third. A jump of w or more wipes each word in use.
void clear_ahead(xfrm_replay_esn_record *r, u32 pos, u32 diff, u32 w) {
  if (diff < w) {
    for (u32 i = 1; i < diff; i++) clear_bit32(r->bmp, (pos + i) % w);
  } else {
    for (u32 i = 0; i <= (w - 1) >> 5; i++) r->bmp[i] = 0;
  }
}

void advance_bitmap(xfrm_state *x, be32 net_seq) {
  xfrm_replay_esn_record *r = x->replay_esn;
  u32 w = r->replay_window, seq = be32_to_cpu(net_seq);
  if (!w) return;
  // Taken before r->seq changes, since both branches measure from the old top.
  u32 pos = (r->seq - 1) % w, bit;
  if (seq > r->seq) {
    u32 diff = seq - r->seq;
    clear_ahead(r, pos, diff, w);
    bit = (pos + diff) % w;
    r->seq = seq;
  } else {
    bit = ring_bit(pos, r->seq - seq, w);
  }
  set_bit32(r->bmp, bit);
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

// Same rule as overflow_window32, but the counter lives in the replay_esn record.
int overflow_bitmap(xfrm_state *x, skbuff *skb) {
  if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
  xfrm_replay_esn_record *r = x->replay_esn;
  XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = 0;
  if (r->oseq == 0) {
    r->oseq--;
    return -EOVERFLOW;
  }
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
  return 0;
}

int check_extended(xfrm_state *x, skbuff *, be32 net_seq) {
  xfrm_replay_esn_record *r = x->replay_esn;
  u32 w = r->replay_window, seq = be32_to_cpu(net_seq);
  if (!w) return 0;
  // The window's lower edge, modulo 2^32. With w 64 and top 10 it wraps to 0xffffffcb, so the
  // window spans two values of the high word.
  u32 top = r->seq, bottom = top - w + 1;
  if (!seq && !r->seq_hi && top < w - 1) return -EINVAL;  // no counter yet
  if (top >= w - 1) {
    // When the window does not wrap, a number below it is taken as belonging to the next high
    // word, matching xfrm_replay_seq_high, so it counts as new.
    if (seq > top || seq < bottom) return 0;
  } else {
    // When the window wraps, only the gap between top and bottom is new. With top 10 and w 64,
    // number 20 is accepted here, while 0xfffffff0 is 26 back and goes on to the bitmap.
    if (seq > top && seq < bottom) return 0;
  }
  u32 diff = top - seq;
  if (diff >= w) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  u32 pos = (top - 1) % w;
  if (test_bit32(r->bmp, ring_bit(pos, diff, w))) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

// The window may have moved since the high word was stored in the packet's control block. If the
// same low word now implies a different high word, the earlier result no longer holds and the
// packet is refused.
int recheck_extended(xfrm_state *x, skbuff *skb, be32 net_seq) {
  if (be32_to_cpu(XFRM_SKB_CB(skb)->seq.input.hi) != xfrm_replay_seq_high(x, net_seq)) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  return check_extended(x, skb, net_seq);
}

void advance_extended(xfrm_state *x, be32 net_seq) {
  xfrm_replay_esn_record *r = x->replay_esn;
  u32 w = r->replay_window, seq = be32_to_cpu(net_seq);
  if (!w) return;
  u32 pos = (r->seq - 1) % w, bit;
  // Must be computed before r->seq moves, because the inferred high word depends on it. Positive
  // means the number is past a wrap, negative that it belongs to the previous high word.
  s32 wrap = (s32)(xfrm_replay_seq_high(x, net_seq) - r->seq_hi);
  if ((!wrap && seq > r->seq) || wrap > 0) {
    // Correct across a wrap too: from 0xfffffffe to 3 gives 5.
    u32 diff = seq - r->seq;
    clear_ahead(r, pos, diff, w);
    bit = (pos + diff) % w;
    r->seq = seq;
    if (wrap > 0) r->seq_hi++;
  } else {
    bit = ring_bit(pos, r->seq - seq, w);
  }
  set_bit32(r->bmp, bit);
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

int overflow_extended(xfrm_state *x, skbuff *skb) {
  if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT)) return 0;
  xfrm_replay_esn_record *r = x->replay_esn;
  XFRM_SKB_CB(skb)->seq.output.low = ++r->oseq;
  XFRM_SKB_CB(skb)->seq.output.hi = r->oseq_hi;
  if (r->oseq == 0) {
    // A low word of 0 is valid here and goes out with the raised high word. Only when both words
    // wrap is the number space used up, and both then step back to all ones.
    XFRM_SKB_CB(skb)->seq.output.hi = ++r->oseq_hi;
    if (r->oseq_hi == 0) {
      r->oseq--;
      r->oseq_hi--;
      return -EOVERFLOW;
    }
  }
  if (xfrm_aevent_is_on(x->net)) x->repl->notify(x, XFRM_REPLAY_UPDATE);
  return 0;
}

constinit const xfrm_replay_ops xfrm_replay_legacy = {
    .advance = advance_window32,
    .check = check_window32,
    .recheck = check_window32,
    .notify = notify_window32,
    .overflow = overflow_window32,
};
// Shares notify_esn with the extended variant because both keep their counters and bitmap in
// replay_esn.
constinit const xfrm_replay_ops xfrm_replay_bmp = {
    .advance = advance_bitmap,
    .check = check_bitmap,
    .recheck = check_bitmap,
    .notify = notify_esn,
    .overflow = overflow_bitmap,
};
constinit const xfrm_replay_ops xfrm_replay_esn = {
    .advance = advance_extended,
    .check = check_extended,
    .recheck = recheck_extended,
    .notify = notify_esn,
    .overflow = overflow_extended,
};

}  // namespace

// Infers the high word from where the low word falls relative to the window. With w 64, top 1000
// and high word 5, number 950 gives 5 and 900, below the bottom of 937, gives 6. With top 10,
// number 0xfffffff0 gives 4.
u32 xfrm_replay_seq_high(xfrm_state *x, be32 net_seq) {
  if (!(x->props.flags & XFRM_STATE_ESN)) return 0;
  xfrm_replay_esn_record *r = x->replay_esn;
  u32 seq = be32_to_cpu(net_seq), w = r->replay_window;
  u32 bottom = r->seq - w + 1;
  if (r->seq >= w - 1) return seq < bottom ? r->seq_hi + 1 : r->seq_hi;
  return seq >= bottom ? r->seq_hi - 1 : r->seq_hi;
}

int xfrm_init_replay(xfrm_state *x) {
  xfrm_replay_esn_record *r = x->replay_esn;
  if (r) {
    // The window must fit the bitmap, or bit positions would run past its end: 4 words allow at
    // most 128.
    if (r->replay_window > r->bmp_len * 32) return -EINVAL;
    if (x->props.flags & XFRM_STATE_ESN) {
      // Extended numbering needs a window, since xfrm_replay_seq_high finds the high word from its
      // edges and computes w - 1.
      if (r->replay_window == 0) return -EINVAL;
      x->repl = &xfrm_replay_esn;
    } else {
      x->repl = &xfrm_replay_bmp;
    }
  } else {
    x->repl = &xfrm_replay_legacy;
  }
  return 0;
}
