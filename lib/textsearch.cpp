// The text-search registry. Writers take the registry lock; lookups walk the
// list under RCU and pin the algorithm through its owner's module reference,
// so an algorithm that is being unregistered is either seen with a
// reference or not at all.
#include <veska/module.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/textsearch.h>
#include <veska/umh.h>

namespace {

// Guards changes of ts_ops; readers use RCU.
DEFINE_SPINLOCK(ts_mod_lock);
LIST_HEAD(ts_ops);

// A null owner has no module to pin and counts as success.
bool ts_owner_get(module *owner) { return !owner || try_module_get(owner); }

void ts_owner_put(module *owner) {
  if (owner) module_put(owner);
}

// The reference is taken inside the read section, because the entry is not protected by RCU once
// that ends. Null means an unknown name or an owner that refused the reference; otherwise the
// caller must release it with ts_owner_put.
textsearch_ops *lookup_ts_algo(const char *name) {
  rcu_read_guard g;
  textsearch_ops *o;
  list_for_each_entry_rcu(o, &ts_ops, list) {
    if (strcmp(name, o->name) == 0) return ts_owner_get(o->owner) ? o : nullptr;
  }
  return nullptr;
}

struct ts_linear_state {
  unsigned int len;
  const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(textsearch_state::cb));

// Hands out all that is left as one block: with len 10, consumed 0 yields 10 bytes and consumed 10
// yields 0, the end.
unsigned int get_linear_data(unsigned int consumed, const u8 **dst, textsearch_config *,
                             textsearch_state *state) {
  ts_linear_state *st = (ts_linear_state *)state->cb;
  if (consumed < st->len) {
    *dst = (const u8 *)st->data + consumed;
    return st->len - consumed;
  }
  return 0;
}

}  // namespace

int textsearch_register(textsearch_ops *ops) {
  if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len) return -EINVAL;
  // Held over both the name check and the insertion, so two callers cannot add the same name.
  spin_lock_guard g(&ts_mod_lock);
  textsearch_ops *o;
  list_for_each_entry(o, &ts_ops, list) {
    if (strcmp(ops->name, o->name) == 0) return -EEXIST;
  }
  list_add_tail_rcu(&ops->list, &ts_ops);
  return 0;
}

int textsearch_unregister(textsearch_ops *ops) {
  spin_lock_guard g(&ts_mod_lock);
  textsearch_ops *o;
  list_for_each_entry(o, &ts_ops, list) {
    if (o == ops) {
      // Unlinking inside this plain walk works because the function returns at once and does not
      // step on from the entry.
      list_del_rcu(&o->list);
      return 0;
    }
  }
  return -ENOENT;
}

textsearch_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                      int flags) {
  if (len == 0) return ERR_PTR(-EINVAL);
  textsearch_ops *ops = lookup_ts_algo(algo);
  if (!ops && (flags & TS_AUTOLOAD)) {
    (void)__request_module(true, "ts_%s", algo);
    // The outcome of the load request is ignored; this second lookup decides.
    ops = lookup_ts_algo(algo);
  }
  if (!ops) return ERR_PTR(-ENOENT);
  textsearch_config *conf = ops->init(pattern, len, gfp, flags);
  // On failure there is no config to carry the owner's reference, so it is dropped here; on
  // success textsearch_destroy drops it.
  if (IS_ERR(conf)) {
    ts_owner_put(ops->owner);
    return conf;
  }
  conf->ops = ops;
  return conf;
}

unsigned int textsearch_find_continuous(textsearch_config *conf, textsearch_state *state, const void *data,
                                        unsigned int len) {
  // cb holds a pointer to the data, not a copy, so the buffer must stay valid until the search is
  // over.
  ts_linear_state *st = (ts_linear_state *)state->cb;
  conf->get_next_block = get_linear_data;
  st->data = data;
  st->len = len;
  state->offset = 0;
  unsigned int ret = conf->ops->find(conf, state);
  if (conf->finish) conf->finish(conf, state);
  return ret;
}

void textsearch_destroy(textsearch_config *conf) {
  textsearch_ops *ops = conf->ops;
  if (ops) {
    // The hook may be code of the owner's module, so the reference is released only after it has
    // run.
    if (ops->destroy) ops->destroy(conf);
    ts_owner_put(ops->owner);
  }
  kfree(conf);
}
