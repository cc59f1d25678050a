// Registering algorithms: the checks, the test larval every new algorithm
// waits behind, retiring what a better algorithm replaces, templates and
// their instances, spawns, template parameters and request queues.
#include <veska/bug.h>
#include <veska/crypto.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>
#include "internal.h"

namespace {

// Guarded by crypto_alg_sem: held for writing to add or remove a template, for reading to search.
LIST_HEAD(crypto_template_list);

// A template without an owner module needs no pin, so this succeeds and tmpl_put does nothing for
// it.
bool tmpl_get(crypto_template *tmpl) { return !tmpl->owner || try_module_get(tmpl->owner); }
void tmpl_put(crypto_template *tmpl) {
  if (tmpl->owner) module_put(tmpl->owner);
}

int set_driver_name(crypto_alg *alg) {
  if (alg->driver_name[0]) return 0;
  size_t len = strlcpy(alg->driver_name, alg->name, CRYPTO_MAX_ALG_NAME);
  static const char suffix[] = "-generic";
  // strlcpy returns the full source length, so a cut name is caught too. The suffix has 8
  // characters, which leaves at most CRYPTO_MAX_ALG_NAME - 9 for the name; "aes" becomes
  // "aes-generic".
  if (len + sizeof suffix - 1 >= CRYPTO_MAX_ALG_NAME) return -ENAMETOOLONG;
  memcpy(alg->driver_name + len, suffix, sizeof suffix);
  return 0;
}

int check_alg(crypto_alg *alg) {
  // Accepts only one less than a power of two: 7 & 8 is 0 and passes, 5 & 6 is 4 and fails. Zero
  // passes and means no alignment demand.
  if (alg->align_mask & (alg->align_mask + 1)) return -EINVAL;
  if (alg->block_size > PAGE_SIZE / 8) return -EINVAL;
  if (alg->priority < 0) return -EINVAL;
  // This first reference belongs to the registry, so check_alg must not run on an algorithm
  // already in use.
  alg->refcount = 1;
  return set_driver_name(alg);
}

void notify(unsigned long val, void *v) { blocking_notifier_call_chain(&crypto_chain, val, v); }

void free_instance(crypto_instance *inst) {
  if (!inst->alg.type_ops || !inst->alg.type_ops->free) {
    inst->tmpl->free(inst);
    return;
  }
  inst->alg.type_ops->free(inst);
}

void destroy_instance(crypto_alg *alg) {
  crypto_instance *inst = (crypto_instance *)alg;
  // Read before free_instance, since the instance holding the pointer is gone afterwards.
  crypto_template *tmpl = inst->tmpl;
  free_instance(inst);
  tmpl_put(tmpl);
}

// Moves an instance onto the removal list; the last reference frees it.
void remove_instance(crypto_instance *inst, list_head *list) {
  crypto_template *tmpl = inst->tmpl;
  if (crypto_is_dead(&inst->alg)) return;
  inst->alg.flags |= CRYPTO_ALG_DEAD;
  // An instance that never joined its template is only marked dead; its creator still owns the
  // memory.
  if (list_empty(&inst->list)) return;
  // Pins the template's module until destroy_instance has run, because the code that frees the
  // instance lives there.
  if (!tmpl || !tmpl_get(tmpl)) return;
  notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
  list_move(&inst->alg.list, list);
  list_del_init(&inst->list);
  inst->alg.destroy = destroy_instance;
}

// Follows one spawn into the instance that owns it and on through every
// instance built on that one. A spawn loses its algorithm (and so its
// instance goes) unless the walk below it reached the new algorithm: the
// instances on the way there are what the new algorithm is made of.
bool walk_spawn(crypto_spawn *spawn, crypto_alg *nalg, list_head *visited) {
  list_move(&spawn->list, visited);
  crypto_instance *inst = spawn->inst;
  // The new algorithm's own instance is where the walk stops. Its spawn keeps its algorithm, and
  // instances built on top of it are left alone.
  if (&inst->alg == nalg) return true;
  crypto_alg *was = spawn->alg;
  spawn->alg = nullptr;
  bool keep = false;
  // Each recursive call moves the first user to the visited list, so this list shrinks on every
  // pass and the loop ends. All users are walked, even after one has reached the new algorithm.
  while (!list_empty(&inst->alg.users)) {
    crypto_spawn *next = list_first_entry(&inst->alg.users, crypto_spawn, list);
    if (walk_spawn(next, nalg, visited)) keep = true;
  }
  if (keep) spawn->alg = was;
  return keep;
}

int remove_alg(crypto_alg *alg, list_head *list) {
  // Never listed (still zeroed) or already taken off.
  if (!alg->list.next || list_empty(&alg->list)) return -ENOENT;
  alg->flags |= CRYPTO_ALG_DEAD;
  notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
  list_del_init(&alg->list);
  // Whatever was built on this algorithm goes with it: with no replacement given, instances on the
  // user chains are collected in list for the caller to release.
  crypto_remove_spawns(alg, list, nullptr);
  return 0;
}

// Lists the algorithm behind a test larval; the caller holds the lock.
crypto_larval *register_locked(crypto_alg *alg) {
  if (crypto_is_dead(alg)) return (crypto_larval *)ERR_PTR(-EAGAIN);
  INIT_LIST_HEAD(&alg->users);
  // An algorithm starts untested whatever its flags said before; only crypto_alg_tested sets the
  // bit.
  alg->flags &= ~CRYPTO_ALG_TESTED;
  crypto_alg *q;
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (q == alg) return (crypto_larval *)ERR_PTR(-EEXIST);
    if (crypto_is_moribund(q)) continue;
    if (crypto_is_larval(q)) {
      // A larval with the same driver name means another test under that name is pending, and
      // results are matched by driver name.
      if (!strcmp(alg->driver_name, q->driver_name)) return (crypto_larval *)ERR_PTR(-EEXIST);
      continue;
    }
    // The comparison is crosswise. Two algorithms may share a generic name and compete by
    // priority, but one's generic name must not equal another's driver name, or a lookup by that
    // name would be ambiguous.
    if (!strcmp(q->driver_name, alg->name) || !strcmp(q->name, alg->driver_name))
      return (crypto_larval *)ERR_PTR(-EEXIST);
  }
  crypto_larval *larval = crypto_larval_alloc(alg->name, alg->flags | CRYPTO_ALG_TESTED, 0);
  if (IS_ERR(larval)) return larval;
  // The larval holds its own reference, so the algorithm cannot vanish while its test is pending.
  larval->adult = crypto_mod_get(alg);
  if (!larval->adult) {
    kfree(larval);
    return (crypto_larval *)ERR_PTR(-ENOENT);
  }
  larval->alg.refcount = 1;
  memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
  larval->alg.priority = alg->priority;
  list_add(&alg->list, &crypto_alg_list);
  list_add(&larval->alg.list, &crypto_alg_list);
  return larval;
}

void wait_for_test(crypto_larval *larval) {
  // NOTIFY_STOP means a listener took over the test and will report through crypto_alg_tested.
  // With NOTIFY_DONE nobody did, so the algorithm is passed here at once; otherwise the wait below
  // would not end.
  int answer = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
  if (answer != NOTIFY_STOP) {
    if (WARN_ON(answer != NOTIFY_DONE)) goto out;
    crypto_alg_tested(larval->alg.driver_name, 0);
  }
  WARN_ON(wait_for_completion_killable(&larval->done));
out:
  crypto_larval_kill(&larval->alg);
}

crypto_alg *spawn_alg(crypto_spawn *spawn) {
  crypto_alg *alg, *got;
  {
    // The pointer is read and the reference taken under one lock, because crypto_remove_spawns
    // clears spawn->alg with the lock held for writing.
    rwsem_read_guard g(&crypto_alg_sem);
    alg = spawn->alg;
    got = alg ? crypto_mod_get(alg) : nullptr;
  }
  if (!got) {
    // The owner is going away: nothing should pick this algorithm again.
    if (alg) crypto_shoot_alg(alg);
    return (crypto_alg *)ERR_PTR(-EAGAIN);
  }
  return alg;
}

}  // namespace

void crypto_tmpl_put(crypto_template *tmpl) { tmpl_put(tmpl); }

void crypto_alg_tested(const char *name, int err) {
  LIST_HEAD(list);
  {
    rwsem_write_guard g(&crypto_alg_sem);
    crypto_larval *test = nullptr;
    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, list) {
      // Skipping dying entries keeps a late second report from matching a larval that has already
      // been answered.
      if (crypto_is_moribund(q) || !crypto_is_larval(q)) continue;
      if (!strcmp(q->driver_name, name)) {
        test = (crypto_larval *)q;
        break;
      }
    }
    if (!test) {
      pr_err("alg: Unexpected test result for %s: %d\n", name, err);
      return;
    }
    // Marks the larval as answered, which also makes the second pass over the list skip it.
    test->alg.flags |= CRYPTO_ALG_DEAD;
    crypto_alg *alg = test->adult;
    // The algorithm may have been unregistered while its test ran. A failed or unlisted one stays
    // untested and replaces nothing, but the waiter is still woken below.
    if (!err && !list_empty(&alg->list)) {
      alg->flags |= CRYPTO_ALG_TESTED;
      list_for_each_entry(q, &crypto_alg_list, list) {
        if (q == alg || crypto_is_moribund(q)) continue;
        if (crypto_is_larval(q)) {
          crypto_larval *larval = (crypto_larval *)q;
          if (q->driver_name[0]) continue;  // another test larval
          // A waiting lookup may have asked for either the generic or the driver name, so one
          // match is enough.
          if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name)) continue;
          if (larval->adult) continue;
          if ((q->flags ^ alg->flags) & larval->mask) continue;
          // This reference is for the lookup waiting on the larval, one for each larval that is
          // given the algorithm.
          if (!crypto_mod_get(alg)) continue;
          larval->adult = alg;
          continue;
        }
        if (strcmp(alg->name, q->name)) continue;
        // Equal priority is enough to replace, and the same driver name replaces whatever the
        // priority. With the new one at 200, users of a differently named algorithm at 100 or 200
        // are retired, those of one at 300 stay.
        if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority) continue;
        crypto_remove_spawns(q, &list, alg);
      }
    }
    complete_all(&test->done);
  }
  // Runs after the lock is released: dropping the last reference frees an instance, which can lead
  // to crypto_drop_spawn, and that takes the same lock for writing.
  crypto_remove_final(&list);
}

void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg) {
  u32 new_type = (nalg ? nalg : alg)->flags;
  LIST_HEAD(top);
  LIST_HEAD(visited);
  crypto_spawn *spawn, *n;
  list_for_each_entry_safe(spawn, n, &alg->users, list) {
    // A user whose mask the new algorithm would not satisfy keeps the old one. A spawn that
    // demands a synchronous cipher, for example, is not torn down for an asynchronous replacement.
    if ((spawn->alg->flags ^ new_type) & spawn->mask) continue;
    list_move(&spawn->list, &top);
  }
  while (!list_empty(&top)) walk_spawn(list_first_entry(&top, crypto_spawn, list), nalg, &visited);
  list_for_each_entry_safe(spawn, n, &visited, list) {
    // Spawns that kept their algorithm return to its user list. The others stay unlinked from any
    // user list, and their null alg tells crypto_drop_spawn not to touch the list links.
    if (spawn->alg) list_move(&spawn->list, &spawn->alg->users);
    else remove_instance(spawn->inst, list);
  }
}

void crypto_remove_final(list_head *list) {
  crypto_alg *alg, *n;
  list_for_each_entry_safe(alg, n, list, list) {
    list_del_init(&alg->list);
    // Drops the registry's reference; a transform that still uses the algorithm keeps it alive
    // until its own reference goes.
    crypto_alg_put(alg);
  }
}

int crypto_register_alg(crypto_alg *alg) {
  // Lets an algorithm that was unregistered before be registered again, since register_locked
  // refuses a dead one.
  alg->flags &= ~CRYPTO_ALG_DEAD;
  int err = check_alg(alg);
  if (err) return err;
  crypto_larval *larval;
  {
    rwsem_write_guard g(&crypto_alg_sem);
    larval = register_locked(alg);
  }
  if (IS_ERR(larval)) return (int)PTR_ERR(larval);
  // Called without the lock, because crypto_alg_tested takes it for writing to deliver the result.
  // Returning 0 means registered, not tested: a failed test leaves the algorithm listed without
  // its tested flag.
  wait_for_test(larval);
  return 0;
}

int crypto_unregister_alg(crypto_alg *alg) {
  LIST_HEAD(list);
  int ret;
  {
    rwsem_write_guard g(&crypto_alg_sem);
    ret = remove_alg(alg, &list);
  }
  if (ret) return ret;
  // Every user must be gone: the registry holds the only reference now.
  WARN_ON(alg->refcount != 1);
  if (alg->destroy) alg->destroy(alg);
  crypto_remove_final(&list);
  return 0;
}

int crypto_register_algs(crypto_alg *algs, int count) {
  // All or nothing: on a failure the entries already registered are taken off again in reverse
  // order and the error is returned.
  for (int i = 0; i < count; i++) {
    int ret = crypto_register_alg(&algs[i]);
    if (ret) {
      while (--i >= 0) crypto_unregister_alg(&algs[i]);
      return ret;
    }
  }
  return 0;
}

int crypto_unregister_algs(crypto_alg *algs, int count) {
  for (int i = 0; i < count; i++) {
    int ret = crypto_unregister_alg(&algs[i]);
    // A failure is logged and the loop goes on, so one stuck entry does not keep the rest
    // registered. The result is 0 either way.
    if (ret) pr_err("Failed to unregister %s %s: %d\n", algs[i].driver_name, algs[i].name, ret);
  }
  return 0;
}

int crypto_register_template(crypto_template *tmpl) {
  rwsem_write_guard g(&crypto_alg_sem);
  crypto_template *q;
  list_for_each_entry(q, &crypto_template_list, list) {
    if (q == tmpl) return -EEXIST;
  }
  INIT_LIST_HEAD(&tmpl->instances);
  list_add(&tmpl->list, &crypto_template_list);
  notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
  return 0;
}

void crypto_unregister_template(crypto_template *tmpl) {
  LIST_HEAD(users);
  {
    rwsem_write_guard g(&crypto_alg_sem);
    BUG_ON(list_empty(&tmpl->list));
    // Unlisted first, so that no lookup can find the template while its instances are being
    // removed.
    list_del_init(&tmpl->list);
    crypto_instance *inst;
    list_for_each_entry(inst, &tmpl->instances, list) {
      int err = remove_alg(&inst->alg, &users);
      BUG_ON(err);
    }
    notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
  }
  crypto_instance *inst, *n;
  // These instances are freed directly and not through destroy_instance. The safe iterator is
  // needed because each entry is freed inside the loop.
  list_for_each_entry_safe(inst, n, &tmpl->instances, list) {
    WARN_ON(inst->alg.refcount != 1);
    list_del_init(&inst->list);
    free_instance(inst);
  }
  crypto_remove_final(&users);
}

namespace {

crypto_template *find_template(const char *name) {
  rwsem_read_guard g(&crypto_alg_sem);
  crypto_template *q;
  list_for_each_entry(q, &crypto_template_list, list) {
    if (strcmp(q->name, name)) continue;
    // A template whose module is unloading cannot be pinned and is passed over. A returned
    // template must be given back with crypto_tmpl_put.
    if (!tmpl_get(q)) continue;
    return q;
  }
  return nullptr;
}

}  // namespace

crypto_template *crypto_lookup_template(const char *name) {
  crypto_template *tmpl = find_template(name);
  // The module may add the template while it loads, so the list is searched once more. No lock is
  // held here, as crypto_register_template needs it for writing.
  if (!tmpl) {
    request_module("crypto-%s", name);
    tmpl = find_template(name);
  }
  return tmpl;
}

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst) {
  int err = check_alg(&inst->alg);
  if (err) return err;
  inst->alg.owner = tmpl->owner;
  inst->alg.flags |= CRYPTO_ALG_INSTANCE;
  // A second reference keeps the instance readable after the test, even if it was removed
  // meanwhile. If registration fails, the final put leaves the caller's reference, and the caller
  // still frees the instance.
  if (!crypto_mod_get(&inst->alg)) return -EAGAIN;
  crypto_larval *larval;
  {
    rwsem_write_guard g(&crypto_alg_sem);
    larval = register_locked(&inst->alg);
    if (!IS_ERR(larval)) {
      // Done under the same lock as the listing, so a listed instance has its template set before
      // remove_instance can see it.
      list_add(&inst->list, &tmpl->instances);
      inst->tmpl = tmpl;
    }
  }
  if (IS_ERR(larval)) {
    err = (int)PTR_ERR(larval);
  } else {
    wait_for_test(larval);
    // Unlike a plain algorithm, an instance that fails its test is taken off again. The result is
    // still 0, so the caller must not free the instance.
    if (!(inst->alg.flags & CRYPTO_ALG_TESTED)) crypto_unregister_instance(inst);
  }
  crypto_mod_put(&inst->alg);
  return err;
}

int crypto_unregister_instance(crypto_instance *inst) {
  LIST_HEAD(list);
  {
    rwsem_write_guard g(&crypto_alg_sem);
    // Instances built on this one are collected first, then the instance itself; all are released
    // after the lock is dropped.
    crypto_remove_spawns(&inst->alg, &list, nullptr);
    remove_instance(inst, &list);
  }
  crypto_remove_final(&list);
  return 0;
}

// Reserves head bytes in front of the instance and a spawn behind it. The returned pointer is the
// start of the block, not the instance, so with a nonzero head the caller adds it and must free
// from the start.
void *crypto_alloc_instance2(const char *name, crypto_alg *alg, unsigned int head) {
  u8 *p = (u8 *)kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL);
  if (!p) return ERR_PTR(-ENOMEM);
  crypto_instance *inst = (crypto_instance *)(p + head);
  INIT_LIST_HEAD(&inst->list);
  if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= (int)CRYPTO_MAX_ALG_NAME ||
      snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
          (int)CRYPTO_MAX_ALG_NAME) {
    kfree(p);
    return ERR_PTR(-ENAMETOOLONG);
  }
  return p;
}

crypto_instance *crypto_alloc_instance(const char *name, crypto_alg *alg) {
  void *p = crypto_alloc_instance2(name, alg, 0);
  if (IS_ERR(p)) return (crypto_instance *)p;
  crypto_instance *inst = (crypto_instance *)p;
  crypto_spawn *spawn = (crypto_spawn *)crypto_instance_ctx(inst);
  // The mask pins the type and the asynchronous bit, so only a replacement that agrees on both can
  // retire this instance.
  int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
  if (err) {
    kfree(inst);
    return (crypto_instance *)ERR_PTR(err);
  }
  return inst;
}

int crypto_init_spawn(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, u32 mask) {
  spawn->inst = inst;
  spawn->mask = mask;
  rwsem_write_guard g(&crypto_alg_sem);
  // Checked under the lock, as the algorithm may have started to go away since the lookup. The
  // caller gets -EAGAIN and can look again.
  if (crypto_is_moribund(alg)) return -EAGAIN;
  list_add(&spawn->list, &alg->users);
  spawn->alg = alg;
  return 0;
}

int crypto_init_spawn2(crypto_spawn *spawn, crypto_alg *alg, crypto_instance *inst, const crypto_type *frontend) {
  // Only bits the frontend's maskset names are compared. The same mask is stored in the spawn and
  // later decides which replacements affect it.
  if ((alg->flags ^ frontend->type) & frontend->maskset) return -EINVAL;
  spawn->frontend = frontend;
  return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

int crypto_grab_spawn(crypto_spawn *spawn, const char *name, u32 type, u32 mask) {
  // The frontend and the owning instance must be in the spawn before this call.
  crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
  if (IS_ERR(alg)) return (int)PTR_ERR(alg);
  int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
  crypto_mod_put(alg);
  return err;
}

void crypto_drop_spawn(crypto_spawn *spawn) {
  rwsem_write_guard g(&crypto_alg_sem);
  // A null alg means crypto_remove_spawns has already detached the spawn, and its links may point
  // to a list head that no longer exists.
  if (spawn->alg) list_del(&spawn->list);
}

crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask) {
  crypto_alg *alg = spawn_alg(spawn);
  if (IS_ERR(alg)) return (crypto_tfm *)alg;
  crypto_tfm *tfm = (crypto_tfm *)ERR_PTR(-EINVAL);
  if (!((alg->flags ^ type) & mask)) {
    tfm = __crypto_alloc_tfm(alg, type, mask);
    // The transform now owns the reference taken by spawn_alg; a type mismatch or a failed
    // allocation gives it back below.
    if (!IS_ERR(tfm)) return tfm;
  }
  crypto_mod_put(alg);
  return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn *spawn) {
  crypto_alg *alg = spawn_alg(spawn);
  if (IS_ERR(alg)) return alg;
  void *tfm = crypto_create_tfm(alg, spawn->frontend);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

crypto_attr_type *crypto_get_attr_type(rtattr **tb) {
  rtattr *rta = tb[0];
  if (!rta) return (crypto_attr_type *)ERR_PTR(-ENOENT);
  // The length is checked before the payload is handed out, so a short attribute cannot be read
  // past its end.
  if (rta_payload(rta) < (int)sizeof(crypto_attr_type)) return (crypto_attr_type *)ERR_PTR(-EINVAL);
  if (rta->rta_type != CRYPTOA_TYPE) return (crypto_attr_type *)ERR_PTR(-EINVAL);
  return (crypto_attr_type *)rta_data(rta);
}

int crypto_check_attr_type(rtattr **tb, u32 type) {
  crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return (int)PTR_ERR(algt);
  // Bits outside the caller's mask are ignored: type 5 against 4 differs in bit 0 and fails only
  // if the mask has bit 0 set.
  if ((algt->type ^ type) & algt->mask) return -EINVAL;
  return 0;
}

const char *crypto_attr_alg_name(rtattr *rta) {
  if (!rta) return (const char *)ERR_PTR(-ENOENT);
  if (rta_payload(rta) < (int)sizeof(crypto_attr_alg)) return (const char *)ERR_PTR(-EINVAL);
  if (rta->rta_type != CRYPTOA_ALG) return (const char *)ERR_PTR(-EINVAL);
  crypto_attr_alg *alga = (crypto_attr_alg *)rta_data(rta);
  // Ends the name inside the attribute itself, so the string functions stop within the field even
  // when all its bytes were filled.
  alga->name[CRYPTO_MAX_ALG_NAME - 1] = '\0';
  return alga->name;
}

crypto_alg *crypto_attr_alg2(rtattr *rta, const crypto_type *frontend, u32 type, u32 mask) {
  const char *name = crypto_attr_alg_name(rta);
  if (IS_ERR(name)) return (crypto_alg *)name;
  return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(rtattr *rta, u32 *num) {
  if (!rta) return -ENOENT;
  // The struct keyword is needed because this function has the same name as the type.
  if (rta_payload(rta) < (int)sizeof(struct crypto_attr_u32)) return -EINVAL;
  if (rta->rta_type != CRYPTOA_U32) return -EINVAL;
  *num = ((struct crypto_attr_u32 *)rta_data(rta))->num;
  return 0;
}

int crypto_register_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }
int crypto_unregister_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen) {
  INIT_LIST_HEAD(&queue->list);
  // Pointing backlog at the list head means there is no backlogged request; the enqueue and
  // dequeue functions both test for it. The queue functions take no lock, so the caller must
  // serialise them.
  queue->backlog = &queue->list;
  queue->qlen = 0;
  queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request) {
  int err = -EINPROGRESS;
  // With max_qlen 2, A and B get -EINPROGRESS. C then gets -EBUSY: without the backlog flag it is
  // turned away, with it C is queued all the same. The caller tells the two cases apart by its own
  // flag.
  if (queue->qlen >= queue->max_qlen) {
    err = -EBUSY;
    if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG)) return err;
    if (queue->backlog == &queue->list) queue->backlog = &request->list;
  }
  queue->qlen++;
  list_add_tail(&request->list, &queue->list);
  return err;
}

crypto_async_request *crypto_dequeue_request(crypto_queue *queue) {
  if (!queue->qlen) return nullptr;
  queue->qlen--;
  // One request leaving makes room for the oldest backlogged one, so the mark moves a step on.
  // With A, B and backlogged C, D queued, taking A moves it from C to D. This must precede the
  // removal below.
  if (queue->backlog != &queue->list) queue->backlog = queue->backlog->next;
  list_head *first = queue->list.next;
  list_del(first);
  return list_entry(first, crypto_async_request, list);
}

int crypto_tfm_in_queue(crypto_queue *queue, crypto_tfm *tfm) {
  crypto_async_request *req;
  list_for_each_entry(req, &queue->list, list) {
    if (req->tfm == tfm) return 1;
  }
  return 0;
}

namespace {

u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void store_be32(u8 *p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}

}  // namespace

// Adds one to a big-endian number of any length, in place. A number of all 0xff bytes wraps to
// zero.
void crypto_inc(u8 *a, unsigned int size) {
  u8 *b = a + size;
  for (; size >= 4; size -= 4) {
    b -= 4;
    u32 c = load_be32(b) + 1;
    store_be32(b, c);
    // A nonzero word means no carry is left. 00000001 ffffffff turns its low word into 0, goes
    // round again and ends as 00000002 00000000.
    if (c) return;
  }
  // Handles the leading bytes when size is not a multiple of 4: for 6 bytes the last four go as
  // one word, and a carry then reaches the first two singly.
  for (; size; size--) {
    u8 c = (u8)(*--b + 1);
    *b = c;
    if (c) return;
  }
}

void crypto_xor(u8 *dst, const u8 *src, unsigned int size) {
  for (; size >= 4; size -= 4, dst += 4, src += 4) {
    u32 x, y;
    // Copying through locals allows any alignment of dst and src. Byte order does not matter to
    // XOR, so no conversion is needed.
    memcpy(&x, dst, 4);
    memcpy(&y, src, 4);
    x ^= y;
    memcpy(dst, &x, 4);
  }
  while (size--) *dst++ ^= *src++;
}
