// Finding algorithms: the best match for a name, the larvals that make
// concurrent lookups of a missing name wait for one provider, and the
// module requests that may bring one.
#include <veska/crypto.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/module.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/umh.h>
#include "internal.h"

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

namespace {

// A lookup waits this long for a provider to show up.
constexpr unsigned long LARVAL_WAIT = 60 * HZ;

bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

bool is_test_larval(const crypto_larval *larval) { return larval->alg.driver_name[0] != '\0'; }

void larval_destroy(crypto_alg *alg) {
  crypto_larval *larval = (crypto_larval *)alg;
  if (larval->adult) crypto_mod_put(larval->adult);
  kfree(larval);
}

}  // namespace

// Drops a reference without touching the owner's module count: for the
// list's own reference and the one a registration starts with.
void crypto_alg_put(crypto_alg *alg) {
  int now;
  {
    irq_save_guard g;
    now = --alg->refcount;
  }
  if (now == 0 && alg->destroy) alg->destroy(alg);
}

crypto_alg *crypto_mod_get(crypto_alg *alg) {
  if (!owner_get(alg->owner)) return nullptr;
  irq_save_guard g;
  alg->refcount++;
  return alg;
}

void crypto_mod_put(crypto_alg *alg) {
  module *owner = alg->owner;
  crypto_alg_put(alg);
  owner_put(owner);
}

// The best algorithm for a name; the caller holds crypto_alg_sem.
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  crypto_alg *alg = nullptr;
  int best = -2;
  crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (crypto_is_moribund(q)) continue;
    if ((q->flags ^ type) & mask) continue;
    if (crypto_is_larval(q) && !is_test_larval((crypto_larval *)q) && ((crypto_larval *)q)->mask != mask)
      continue;
    bool exact = !strcmp(q->driver_name, name);
    bool fuzzy = !strcmp(q->name, name);
    if (!exact && !(fuzzy && q->priority > best)) continue;
    if (!crypto_mod_get(q)) continue;
    best = q->priority;
    if (alg) crypto_mod_put(alg);
    alg = q;
    if (exact) break;
  }
  return alg;
}

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask) {
  rwsem_read_guard g(&crypto_alg_sem);
  return __crypto_alg_lookup(name, type, mask);
}

crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask) {
  crypto_larval *larval = (crypto_larval *)kzalloc(sizeof(*larval), GFP_KERNEL);
  if (!larval) return (crypto_larval *)ERR_PTR(-ENOMEM);
  larval->mask = mask;
  larval->alg.flags = CRYPTO_ALG_LARVAL | type;
  larval->alg.priority = -1;
  larval->alg.destroy = larval_destroy;
  INIT_LIST_HEAD(&larval->alg.users);
  strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
  init_completion(&larval->done);
  return larval;
}

namespace {

// Waits for a larval's outcome and drops the caller's reference on it.
crypto_alg *larval_wait(crypto_alg *alg) {
  crypto_larval *larval = (crypto_larval *)alg;
  long left = wait_for_completion_killable_timeout(&larval->done, LARVAL_WAIT);
  crypto_alg *found = larval->adult;
  if (left < 0) found = (crypto_alg *)ERR_PTR(-EINTR);
  else if (!left) found = (crypto_alg *)ERR_PTR(-ETIMEDOUT);
  else if (!found) found = (crypto_alg *)ERR_PTR(-ENOENT);
  else if (is_test_larval(larval) && !(found->flags & CRYPTO_ALG_TESTED)) found = (crypto_alg *)ERR_PTR(-EAGAIN);
  else if (!crypto_mod_get(found)) found = (crypto_alg *)ERR_PTR(-EAGAIN);
  crypto_mod_put(&larval->alg);
  return found;
}

// Parks a lookup larval for the name, unless a provider appeared meanwhile.
crypto_alg *larval_add(const char *name, u32 type, u32 mask) {
  crypto_larval *larval = crypto_larval_alloc(name, type, mask);
  if (IS_ERR(larval)) return (crypto_alg *)larval;
  larval->alg.refcount = 2;  // the list's and the caller's
  crypto_alg *alg;
  {
    rwsem_write_guard g(&crypto_alg_sem);
    alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
      alg = &larval->alg;
      list_add(&alg->list, &crypto_alg_list);
    }
  }
  if (alg != &larval->alg) {
    kfree(larval);
    if (crypto_is_larval(alg)) alg = larval_wait(alg);
  }
  return alg;
}

}  // namespace

void crypto_larval_kill(crypto_alg *alg) {
  crypto_larval *larval = (crypto_larval *)alg;
  {
    rwsem_write_guard g(&crypto_alg_sem);
    list_del(&alg->list);
  }
  complete_all(&larval->done);
  crypto_alg_put(alg);
}

crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask) {
  if (!name) return (crypto_alg *)ERR_PTR(-ENOENT);
  mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
  type &= mask;
  crypto_alg *alg = crypto_alg_lookup(name, type, mask);
  if (!alg) {
    request_module("crypto-%s", name);
    // A caller that does not insist on an algorithm needing no fallback may
    // also take one from the module that provides every variant.
    if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
      request_module("crypto-%s-all", name);
    alg = crypto_alg_lookup(name, type, mask);
  }
  if (alg) return crypto_is_larval(alg) ? larval_wait(alg) : alg;
  return larval_add(name, type, mask);
}

int crypto_probing_notify(unsigned long val, void *v) {
  int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  if (ok == NOTIFY_DONE) {
    request_module("cryptomgr");
    ok = blocking_notifier_call_chain(&crypto_chain, val, v);
  }
  return ok;
}

crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask) {
  // Only tested algorithms are found, and internal ones stay hidden, unless
  // the caller names those bits itself.
  if (!((type | mask) & CRYPTO_ALG_TESTED)) {
    type |= CRYPTO_ALG_TESTED;
    mask |= CRYPTO_ALG_TESTED;
  }
  if (!((type | mask) & CRYPTO_ALG_INTERNAL)) mask |= CRYPTO_ALG_INTERNAL;

  crypto_alg *larval = crypto_larval_lookup(name, type, mask);
  if (IS_ERR(larval) || !crypto_is_larval(larval)) return larval;

  crypto_alg *alg;
  if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
    alg = larval_wait(larval);
  } else {
    crypto_mod_put(larval);
    alg = (crypto_alg *)ERR_PTR(-ENOENT);
  }
  crypto_larval_kill(larval);
  return alg;
}

crypto_alg *crypto_find_alg(const char *name, const crypto_type *frontend, u32 type, u32 mask) {
  if (frontend) {
    type &= frontend->maskclear;
    mask &= frontend->maskclear;
    type |= frontend->type;
    mask |= frontend->maskset;
    if (frontend->lookup) return frontend->lookup(name, type, mask);
  }
  return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char *name, u32 type, u32 mask) {
  crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return 0;
  crypto_mod_put(alg);
  return 1;
}

void crypto_shoot_alg(crypto_alg *alg) {
  rwsem_write_guard g(&crypto_alg_sem);
  alg->flags |= CRYPTO_ALG_DYING;
}

unsigned int crypto_alg_extsize(crypto_alg *alg) {
  return alg->context_size + (alg->align_mask & ~(unsigned int)(CRYPTO_MINALIGN - 1));
}
