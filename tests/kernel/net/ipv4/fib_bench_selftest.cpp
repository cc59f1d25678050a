// Costs of a route lookup in emulated instructions (the count register
// ticks once per two): fib_lookup_flow without custom rules and the trie
// lookup alone, in a table of 1,000 routes of prefix lengths 16-30 from a
// fixed seed plus a default route, over 1,000 destinations from a fixed seed.
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "fib_test.h"
#include "netdev_test_dev.h"

namespace {

constexpr u32 ROUTES = 1000, DESTS = 1000;

u32 next_rand(u32 *s) {
  *s ^= *s << 13;
  *s ^= *s >> 17;
  *s ^= *s << 5;
  return *s;
}

// A table of its own filled like a router's main table.
fib_table *bench_table(int oif) {
  fib_table *tb = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  if (!tb) return nullptr;
  u32 seed = 0x5eed1234;
  for (u32 i = 0; i < ROUTES; i++) {
    u8 plen = (u8)(16 + next_rand(&seed) % 15);
    u32 key = next_rand(&seed) & ~((1u << (32 - plen)) - 1);
    (void)fib_test_add(tb, {.dst = cpu_to_be32(key), .plen = plen, .oif = oif});
  }
  (void)fib_test_add(tb, {.dst = {}, .plen = 0, .oif = oif});
  return tb;
}

void bench_dests(be32 *d) {
  u32 seed = 0xd357;
  for (u32 i = 0; i < DESTS; i++) d[i] = cpu_to_be32(next_rand(&seed));
}

}  // namespace

SELFTEST(fib_bench, lookups) {
  if (!fib_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  if (init_net.ipv4.fib_has_custom_rules) SELFTEST_SKIP("custom policy rules exist");
  net_device *dev = test_netdev_register("fibb%d", true);
  ASSERT_TRUE(dev != nullptr);
  fib_table *tb = bench_table(dev->ifindex);
  be32 *dests = (be32 *)kmalloc(sizeof(be32) * DESTS, GFP_KERNEL);
  ASSERT_TRUE(tb && dests);
  bench_dests(dests);

  // fib_lookup_flow consults the namespace's main table: stand ours in for
  // the measurement.
  fib_table *saved_main = init_net.ipv4.fib_main, *saved_default = init_net.ipv4.fib_default;
  u32 ticks_flow, ticks_table;
  int misses = 0;
  {
    irq_save_guard ig;
    rcu_read_guard rcu;
    init_net.ipv4.fib_main = tb;
    init_net.ipv4.fib_default = nullptr;
    fib_result res;
    flow4 fl4 = {};
    selftest_bench_begin();
    u32 start = read_c0_count();
    for (u32 i = 0; i < DESTS; i++) {
      fl4.daddr = dests[i];
      misses += fib_lookup_flow(&init_net, &fl4, &res, 0) != 0;
    }
    ticks_flow = read_c0_count() - start;
    start = read_c0_count();
    for (u32 i = 0; i < DESTS; i++) {
      fl4.daddr = dests[i];
      misses += fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF_FLAG) != 0;
    }
    ticks_table = read_c0_count() - start;
    selftest_bench_end();
    init_net.ipv4.fib_main = saved_main;
    init_net.ipv4.fib_default = saved_default;
  }
  EXPECT_EQ(misses, 0);  // the default route catches the rest
  printk("fib_lookup %u instructions\n", ticks_flow * 2 / DESTS);
  printk("fib_table_lookup %u instructions\n", ticks_table * 2 / DESTS);
  kfree(dests);
  fib_test_table_destroy(tb);
  test_netdev_destroy(dev);
}
