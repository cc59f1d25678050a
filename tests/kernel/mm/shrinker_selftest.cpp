// The shrinker registry: the proportional slab shrink, batches, the work
// carried over between calls, and a stop answer.
#include <veska/gfp.h>
#include <veska/selftest.h>
#include <veska/shrinker.h>

namespace {

struct fake_cache {
  shrinker s;
  unsigned long objects;
  unsigned long scans[8];
  int nscans;
  bool stop;
};

unsigned long fake_count(shrinker *s, shrink_control *) { return container_of(s, fake_cache, s)->objects; }

unsigned long fake_scan(shrinker *s, shrink_control *sc) {
  fake_cache *c = container_of(s, fake_cache, s);
  if (c->stop) return SHRINK_STOP;
  if (c->nscans < 8) c->scans[c->nscans++] = sc->nr_to_scan;
  return 0;  // nothing freed: the count stays, so the arithmetic is plain
}

}  // namespace

SELFTEST(shrinker, proportional_batches_and_carry_over) {
  fake_cache c = {};
  c.s.count_objects = fake_count;
  c.s.scan_objects = fake_scan;
  c.s.seeks = DEFAULT_SEEKS;
  c.s.flags = SHRINKER_NUMA_AWARE;
  c.objects = 100;
  ASSERT_TRUE(register_shrinker(&c.s) == 0);
  EXPECT_EQ(c.s.flags & SHRINKER_NUMA_AWARE, 0ul);  // one node here

  // 1000 of 1000 pages scanned: (4 * 1000 / 2) * 100 / 1001 = 199 objects,
  // in batches of 128; the 71 not reached carry over.
  (void)shrink_slab(GFP_KERNEL, 0, 1000, 1000);
  EXPECT_EQ(c.nscans, 1);
  EXPECT_EQ(c.scans[0], 128ul);
  EXPECT_EQ(c.s.nr_deferred[0], 71L);
  // Next time: 71 + 199, capped at twice the cache: 200, one batch and a
  // remainder below both the batch and the cache.
  c.nscans = 0;
  (void)shrink_slab(GFP_KERNEL, 0, 1000, 1000);
  EXPECT_EQ(c.nscans, 1);
  EXPECT_EQ(c.s.nr_deferred[0], 270L - 128);

  // Few pages scanned: the cache is not emptied in one go (at most half).
  c.s.nr_deferred[0] = 0;
  c.nscans = 0;
  c.objects = 1000;
  (void)shrink_slab(GFP_KERNEL, 0, 32, 1000);  // delta 63 < 250
  EXPECT_EQ(c.nscans, 0);                        // 63 is below a batch
  EXPECT_EQ(c.s.nr_deferred[0], 63L);

  // A stop answer ends the pass; the work stays deferred.
  c.stop = true;
  c.nscans = 0;
  (void)shrink_slab(GFP_KERNEL, 0, 1000, 1000);
  EXPECT_EQ(c.nscans, 0);
  EXPECT_TRUE(c.s.nr_deferred[0] > 63L);

  // An empty cache is skipped; an unregistered one is not asked at all.
  c.stop = false;
  c.objects = 0;
  EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, 1000, 1000), 0ul);
  EXPECT_EQ(c.nscans, 0);
  unregister_shrinker(&c.s);
  c.objects = 100;
  (void)shrink_slab(GFP_KERNEL, 0, 1000, 1000);
  EXPECT_EQ(c.nscans, 0);
}
