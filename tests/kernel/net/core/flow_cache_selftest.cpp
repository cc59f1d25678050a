// The flow cache on the initial namespace: caching and negative answers,
// generations, resolver errors, shrinking, flushing and the seed renewal
// (moved by calling the renewal timer's function, never by waiting).
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/flow_cache.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/workqueue.h>

namespace {

struct test_obj {
  flow_cache_object flo;
  int refs;
  bool valid;
  bool dying;
};
int deletes, resolves;

flow_cache_object *obj_get(flow_cache_object *flo) {
  auto *o = container_of(flo, test_obj, flo);
  if (o->dying) return nullptr;
  o->refs++;
  return flo;
}
bool obj_check(flow_cache_object *flo) { return container_of(flo, test_obj, flo)->valid; }
void obj_delete(flow_cache_object *flo) {
  container_of(flo, test_obj, flo)->refs--;
  deletes++;
}
const flow_cache_ops obj_ops = {obj_get, obj_check, obj_delete};

// What the resolver answers: an object (one reference for the cache), none,
// or an error.
struct resolve_ctx {
  test_obj *obj;
  int err;
  flow_cache_object *seen_old;
};
flow_cache_object *resolve(net_namespace *, const void *, u16, u8, flow_cache_object *old, void *ctx) {
  auto *c = (resolve_ctx *)ctx;
  resolves++;
  c->seen_old = old;
  if (old) old->ops->delete_obj(old);
  if (c->err) return (flow_cache_object *)ERR_PTR(c->err);
  if (!c->obj) return nullptr;
  c->obj->refs++;
  return &c->obj->flo;
}

struct key4 {
  u32 w[12];
};
key4 key(u32 n) {
  key4 k = {};
  k.w[0] = n;
  k.w[5] = n * 2654435761u;
  return k;
}

flow_cache_percpu &table() { return init_net.flow.cache.percpu; }

// Sets the cache up for one case and takes it down again, entries and all;
// a cache the boot had set up (IPsec's) comes back empty afterwards.
struct cache_fixture {
  bool ok;
  bool was_ready;
  cache_fixture() {
    deletes = resolves = 0;
    was_ready = init_net.flow.ready;
    if (was_ready) flow_cache_fini(&init_net);
    ok = flow_cache_init(&init_net) == 0;
  }
  ~cache_fixture() {
    flow_cache_fini(&init_net);
    if (was_ready) (void)flow_cache_init(&init_net);
  }
};

}  // namespace

SELFTEST(flow_cache, caches_and_resolves) {
  cache_fixture f;
  ASSERT_TRUE(f.ok);
  EXPECT_TRUE(init_net.flow.cache.rnd_timer.entry.pprev != nullptr);
  test_obj obj = {{&obj_ops}, 0, true, false};
  resolve_ctx ctx = {&obj, 0, nullptr};
  key4 k = key(1);

  // A family without a key size is resolved every time and never kept:
  // the cache drops the reference meant for it at once.
  for (int i = 0; i < 2; i++) EXPECT_EQ(flow_cache_lookup(&init_net, &k, 17, 0, resolve, &ctx), &obj.flo);
  EXPECT_EQ(resolves, 2);
  EXPECT_EQ(deletes, 2);
  EXPECT_EQ(table().hash_count, 0);
  EXPECT_EQ(obj.refs, 0);

  // IPv4: the second lookup is a hit with a reference of its own.
  resolves = 0;
  flow_cache_object *r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(r, &obj.flo);
  EXPECT_EQ(obj.refs, 1);  // the cache's
  r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(r, &obj.flo);
  EXPECT_EQ(resolves, 1);
  EXPECT_EQ(obj.refs, 2);
  obj.refs--;
  // Another direction is another flow.
  ctx.obj = nullptr;
  EXPECT_TRUE(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &ctx) == nullptr);
  EXPECT_TRUE(flow_cache_lookup(&init_net, &k, 2, 0, resolve, &ctx) == nullptr);
  EXPECT_EQ(resolves, 2);  // the negative answer was kept
  EXPECT_EQ(table().hash_count, 2);

  // An object going away is resolved again, handed over as the old one.
  obj.dying = true;
  ctx.obj = &obj;
  r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(resolves, 3);
  EXPECT_EQ(ctx.seen_old, &obj.flo);
  obj.dying = false;

  // A new generation deletes the cached object and asks again.
  int d = deletes;
  flow_cache_genid_bump(&init_net);
  ctx.seen_old = &obj.flo;
  r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(resolves, 4);
  EXPECT_EQ(deletes, d + 1);
  EXPECT_TRUE(ctx.seen_old == nullptr);
  EXPECT_EQ(r, &obj.flo);

  // An error reaches the caller and leaves the entry stale.
  flow_cache_genid_bump(&init_net);
  ctx.err = -EAGAIN;
  r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(PTR_ERR(r), -EAGAIN);
  ctx.err = 0;
  r = flow_cache_lookup(&init_net, &k, 2, 1, resolve, &ctx);
  EXPECT_EQ(resolves, 6);
  EXPECT_EQ(r, &obj.flo);
  EXPECT_EQ(obj.refs, 1);
  // Taking the cache down drops what it held.
  flow_cache_fini(&init_net);
  EXPECT_EQ(obj.refs, 0);
}

SELFTEST(flow_cache, shrinks_flushes_and_reseeds) {
  cache_fixture f;
  ASSERT_TRUE(f.ok);
  resolve_ctx ctx = {nullptr, 0, nullptr};
  // Negative answers fill the table without objects.
  for (u32 i = 0; i < 4097; i++) {
    key4 k = key(i + 100);
    (void)flow_cache_lookup(&init_net, &k, 2, 0, resolve, &ctx);
  }
  EXPECT_EQ(table().hash_count, 4097);
  key4 miss = key(99);
  (void)flow_cache_lookup(&init_net, &miss, 2, 0, resolve, &ctx);
  EXPECT_TRUE(table().hash_count <= 2048 + 1);
  EXPECT_TRUE(table().hash_count > 1024);
  int per_bucket_max = 0;
  for (unsigned i = 0; i < 1024; i++) {
    int n = 0;
    hlist_node *p;
    for (p = table().hash_table[i].first; p; p = p->next) n++;
    if (n > per_bucket_max) per_bucket_max = n;
  }
  EXPECT_TRUE(per_bucket_max <= 3);

  // Objects that fail their check go at a flush; valid ones stay.
  test_obj good = {{&obj_ops}, 0, true, false}, bad = {{&obj_ops}, 0, true, false};
  key4 kg = key(1), kb = key(2);
  ctx.obj = &good;
  (void)flow_cache_lookup(&init_net, &kg, 2, 0, resolve, &ctx);
  ctx.obj = &bad;
  (void)flow_cache_lookup(&init_net, &kb, 2, 0, resolve, &ctx);
  EXPECT_EQ(good.refs, 1);
  EXPECT_EQ(bad.refs, 1);
  bad.valid = false;
  flow_cache_flush_cpus(&init_net);
  flush_work(&init_net.flow.gc_work);
  EXPECT_EQ(bad.refs, 0);
  EXPECT_EQ(good.refs, 1);

  // Seed renewal: the timer marks it, the next lookup starts afresh.
  wheel_timer &t = init_net.flow.cache.rnd_timer;
  EXPECT_TRUE(t.entry.pprev != nullptr);
  u32 seed = table().hash_rnd;
  t.function(t.data);
  EXPECT_EQ(table().hash_rnd_recalc, 1);
  EXPECT_TRUE(t.entry.pprev != nullptr);  // re-armed
  ctx.obj = nullptr;
  key4 k = key(5);
  (void)flow_cache_lookup(&init_net, &k, 2, 0, resolve, &ctx);
  EXPECT_EQ(table().hash_count, 1);
  EXPECT_EQ(table().hash_rnd_recalc, 0);
  EXPECT_NE(table().hash_rnd, seed);
  flush_work(&init_net.flow.gc_work);
  EXPECT_EQ(good.refs, 0);
  flow_cache_fini(&init_net);
}
