// Bad input for the parsers and walkers: random and truncated lengths,
// offsets and attribute streams. Nothing may be written outside the input,
// and every round gives back what it took: after a first round brings the
// allocators to their steady state, the free-page and slab counts stay put
// however many rounds follow.
#include <veska/bottom_half.h>
#include <veska/flow_dissector.h>
#include <veska/inet.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/netlink_attr.h>
#include <veska/prandom.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "skb_fixtures.h"
#include "skb_test.h"

namespace {

constexpr unsigned GUARD = 64;
u8 stream[512 + GUARD];
u8 fuzz_flat[2048];

bool guard_intact(const u8 *p) { return memchr_inv(p, 0xa5, GUARD) == nullptr; }

struct fuzz_totals {
  unsigned guard_hits;
  unsigned bad_results;
};

// Random attribute streams: lengths of every size, some past the end.
void fuzz_attributes(prandom_state *rs, fuzz_totals *t) {
  static const netlink_attr_policy policy[16] = {
      {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U32, 0}, {NLA_U64, 0}, {NLA_STRING, 8}, {NLA_FLAG, 0}, {NLA_MSECS, 0},
      {NLA_NESTED, 0}, {NLA_NESTED_COMPAT, 6}, {NLA_NUL_STRING, 5}, {NLA_BINARY, 10}, {NLA_S8, 0}, {NLA_S16, 0},
      {NLA_S32, 0}, {NLA_S64, 0}};
  for (int n = 0; n < 64; n++) {
    unsigned len = prandom_u32_state(rs) % 512;
    u8 *s = stream + 512 - len;  // the stream ends where the guard begins
    memset(stream + 512, 0xa5, GUARD);
    prandom_bytes_state(rs, s, len);
    // Mostly plausible headers, so the walk goes deep.
    for (unsigned at = 0; at + 4 <= len;) {
      netlink_attr *a = (netlink_attr *)(s + at);
      if (prandom_u32_state(rs) % 4) a->nla_len = (u16)(4 + prandom_u32_state(rs) % 24);
      a->nla_type = (u16)(prandom_u32_state(rs) % 18);
      at += NLA_ALIGN(a->nla_len) ? NLA_ALIGN(a->nla_len) : 4;
    }
    netlink_attr *tb[16];
    int r1 = nla_validate((netlink_attr *)s, (int)len, 15, policy);
    int r2 = nla_parse(tb, 15, (netlink_attr *)s, (int)len, policy);
    if ((r1 && r1 != -34 && r1 != -22) || r1 != r2) t->bad_results++;
    for (int k = 0; k < 16; k++) (void)nla_find((netlink_attr *)s, (int)len, k);
    for (int k = 1; k <= 15 && !r2; k++)
      if (tb[k] && ((u8 *)tb[k] < s || (u8 *)tb[k] + tb[k]->nla_len > s + len)) t->bad_results++;
    if (!guard_intact(stream + 512)) t->guard_hits++;
  }
}

// Truncated and corrupted frames through the dissector, the checksum set-up
// and the tag moves.
void fuzz_frames(prandom_state *rs, fuzz_totals *t) {
  for (const skb_fixture &f : skb_fixtures) {
    for (int n = 0; n < 4; n++) {
      unsigned len = ETH_HLEN + prandom_u32_state(rs) % (f.len - ETH_HLEN + 1);
      unsigned linear = len - (len > ETH_HLEN + 8 ? prandom_u32_state(rs) % 8 : 0);
      memcpy(fuzz_flat, f.bytes, len);
      if (n == 3 && len > ETH_HLEN) fuzz_flat[ETH_HLEN + prandom_u32_state(rs) % (len - ETH_HLEN)] ^= 0xff;
      skb_shape s = {linear, linear < len ? 1u : 0u, {len - linear}, 0, {}};
      skbuff *skb = skb_build_shape(s, fuzz_flat, 64);
      if (!skb) continue;
      skb_reset_mac_header(skb);
      memcpy(&skb->protocol, fuzz_flat + 12, 2);
      __skb_pull(skb, ETH_HLEN);
      skb_reset_network_header(skb);
      flow_keys k;
      (void)skb_flow_dissect_flow_keys(skb, &k, 0);
      if (k.control.thoff > skb->len + 60u) t->bad_results++;
      __skb_get_hash(skb);
      (void)skb_payload_offset(skb);
      if (n & 1) {
        int err = skb_checksum_setup(skb, true);
        if (err && err != -71 && err != -12) t->bad_results++;
      } else if (skb_vlan_pop(skb) == 0) {
        skb = skb_vlan_untag(skb);
      }
      kfree_skb(skb);
    }
  }
}

// Random offsets and lengths through the byte walks and boundary moves.
void fuzz_walks(prandom_state *rs, fuzz_totals *t) {
  static u8 out[1024];
  for (const skb_shape &shape : skb_test_shapes) {
    unsigned len = skb_shape_len(shape);
    skb_fill_pattern(fuzz_flat, len, len);
    for (int n = 0; n < 8; n++) {
      skbuff *skb = skb_build_shape(shape, fuzz_flat);
      if (!skb) continue;
      int off = (int)(prandom_u32_state(rs) % (len + 40)) - 20;
      int cnt = (int)(prandom_u32_state(rs) % (len + 40)) - 10;
      memset(out + 512, 0xa5, GUARD);
      int r = skb_copy_bits(skb, off, out, cnt > 512 ? 512 : cnt);
      bool fits = cnt >= 0 && off >= -32 && off + cnt <= (int)len && cnt <= 512;
      if ((r == 0) != fits) t->bad_results++;
      if (!guard_intact(out + 512)) t->guard_hits++;
      if (fits && off >= 0 && cnt > 0) {
        u32 c = skb_checksum(skb, off, cnt, 0);
        if (csum_fold(c) != csum_fold(csum_partial(fuzz_flat + off, (u32)cnt, 0))) t->bad_results++;
      }
      unsigned cut = prandom_u32_state(rs) % (len + 5);
      switch (n % 4) {
        case 0:
          if (pskb_trim(skb, cut) == 0 && cut < len && !skb_bytes_are(skb, fuzz_flat, cut)) t->bad_results++;
          break;
        case 1:
          if (pskb_may_pull(skb, cut) != (cut <= len)) t->bad_results++;
          break;
        case 2: {
          skbuff *c = prandom_u32_state(rs) & 1 ? skb_clone(skb, gfp_kernel) : skb_copy(skb, gfp_kernel);
          if (c && (pskb_trim(c, cut) || !skb_bytes_are(skb, fuzz_flat, len))) t->bad_results++;
          kfree_skb(c);
          break;
        }
        default:
          if (skb_pad(skb, (int)cut) != 0) skb = nullptr;  // freed on failure
          break;
      }
      kfree_skb(skb);
    }
  }
}

// Random text through the address parsers: the output changes only on
// success.
void fuzz_addresses(prandom_state *rs, fuzz_totals *t) {
  static const char alphabet[] = "0123456789abcdefABCDEF:.:.x/ ";
  char text[48];
  for (int n = 0; n < 128; n++) {
    unsigned len = prandom_u32_state(rs) % 40;
    for (unsigned i = 0; i < len; i++) text[i] = alphabet[prandom_u32_state(rs) % (sizeof(alphabet) - 1)];
    text[len] = 0;
    u8 out[16 + GUARD];
    memset(out, 0xa5, sizeof(out));
    const char *end;
    int ok = in6_pton(text, (int)len, out, -1, &end);
    if (end < text || end > text + len) t->bad_results++;
    if (!ok && memchr_inv(out, 0xa5, 16)) t->bad_results++;
    if (!guard_intact(out + 16)) t->guard_hits++;
    memset(out, 0xa5, sizeof(out));
    ok = in4_pton(text, (int)len, out, '/', &end);
    if (end < text || end > text + len) t->bad_results++;
    if (!ok && memchr_inv(out, 0xa5, 4)) t->bad_results++;
    if (!guard_intact(out + 16)) t->guard_hits++;
  }
}

void fuzz_round(fuzz_totals *t) {
  prandom_state rs = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
  fuzz_attributes(&rs, t);
  fuzz_frames(&rs, t);
  fuzz_walks(&rs, t);
  fuzz_addresses(&rs, t);
}

}  // namespace

SELFTEST(skb_fuzz, parsers_and_walkers) {
  fuzz_totals t = {};
  // Nothing else allocates or frees meanwhile: no soft interrupt (RCU
  // callbacks, timers) and no other task runs until the counts are read.
  bh_guard quiet;
  fuzz_round(&t);  // brings caches and fragment blocks to their steady state
  long free0 = global_page_state(NR_FREE_PAGES), slab0 = global_page_state(NR_SLAB_UNRECLAIMABLE);
  for (int round = 0; round < 16; round++) fuzz_round(&t);
  long free1 = global_page_state(NR_FREE_PAGES), slab1 = global_page_state(NR_SLAB_UNRECLAIMABLE);
  EXPECT_EQ(t.guard_hits, 0u);
  EXPECT_EQ(t.bad_results, 0u);
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(slab1, slab0);
}
