// The cost of one state lookup by SPI in emulated instructions (the count
// register ticks once per two): 1,000 ESP states to 250 destinations with
// SPIs from a fixed seed, looked up after the tables have grown.
#include <veska/irqflags.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/workqueue.h>
#include <veska/xfrm.h>
#include <mips/mipsregs.h>

#include "bench_window.h"

namespace {

constexpr u32 STATES = 1000;

u32 next_rand(u32 *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

}  // namespace

SELFTEST(xfrm_bench, state_lookup_spi) {
  auto *xs = (xfrm_state **)kzalloc(STATES * sizeof(xfrm_state *), GFP_KERNEL);
  ASSERT_TRUE(xs);
  u32 seed = 0x5eed4242;
  u32 added = 0;
  for (u32 i = 0; i < STATES; i++) {
    xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x) break;
    x->id.proto = 50;
    x->id.spi = cpu_to_be32((next_rand(&seed) & 0x7fffffff) | 0x100);
    x->id.daddr.a4 = cpu_to_be32(0x0a000000 | (i % 250)).raw;
    x->props.saddr.a4 = cpu_to_be32(0x0a640001).raw;
    x->props.family = 2;
    x->props.reqid = i;
    if (xfrm_state_add(x)) {
      x->km.state = XFRM_STATE_DEAD;
      xfrm_state_put(x);
      continue;
    }
    xs[added++] = x;
    // Growth runs from the workqueue: let it catch up as the count rises.
    flush_work(&init_net.xfrm.state_hash_work);
  }
  EXPECT_EQ(added, STATES);
  EXPECT_TRUE(init_net.xfrm.state_hmask >= 1023);
  u32 ticks, misses = 0;
  {
    // The lookup turns bottom halves off and on itself, which must not
    // happen with interrupts off.
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < added; i++) {
      xfrm_state *x = xfrm_state_lookup(&init_net, 0, &xs[i]->id.daddr, xs[i]->id.spi, 50, 2);
      misses += x != xs[i];
      if (x) xfrm_state_put(x);
    }
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(misses, 0u);
  if (added) printk("xfrm_state_lookup_spi %u instructions\n", ticks * 2 / added);
  (void)xfrm_state_flush(&init_net, 0, false);
  flush_work(&init_net.xfrm.state_gc_work);
  kfree(xs);
}
