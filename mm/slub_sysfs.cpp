// /sys/kernel/slab: one directory per slab cache with its layout and state.
// A mergeable cache is named by an identifier made of its flags and size,
// and every cache name merged into it is a link to that directory. Caches
// made before sysfs exists, and their aliases, are added by the sysfs stage.
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

#include "slab.h"


namespace {

// Publishes slab caches as sysfs directories and routes reads and writes of their files to
// per-cache handlers. sysfs hands over a kobject and a plain attribute; slab_attr_show and
// slab_attr_store turn these back into the cache and its slab_attribute, then call the handler
// found there. Directories come from sysfs_slab_add, which also makes the name link through
// sysfs_slab_alias. Both depend on slab_kset and on slab_state, which slab_sysfs_init sets before
// it replays the caches and then the saved aliases. Dropping a directory's last reference frees
// the cache itself.
kset *slab_kset;

constexpr u32 SLAB_HWCACHE_ALIGN_FLAG = 0x2000, SLAB_RECLAIM_ACCOUNT_FLAG = 0x20000;
constexpr u32 SLAB_DESTROY_BY_RCU_FLAG = 0x80000, SLAB_CACHE_DMA_FLAG = 0x4000;

// sysfs sees only the embedded attr, and container_of recovers the rest from its address. A null
// handler makes that direction fail with -EIO.
struct slab_attribute {
  attribute attr;
  ssize_t (*show)(kmem_cache *s, char *buf);
  ssize_t (*store)(kmem_cache *s, const char *buf, size_t len);
};

kmem_cache *to_cache(kobject *k) { return container_of(k, kmem_cache, kobj); }


ssize_t slab_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->size); }
ssize_t object_size_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->object_size); }
ssize_t objs_per_slab_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", (int)layout_objects(s->layout)); }
ssize_t order_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", (int)layout_order(s->layout)); }
ssize_t order_store(kmem_cache *s, const char *buf, size_t len) {
  unsigned long order;
  int err = kstrtoul(buf, 10, &order);
  if (err) return err;
  // The range is checked at full width, before the cast to int, so a huge number cannot wrap into
  // a valid order.
  if (order > (unsigned long)slub_max_order || order < (unsigned long)slub_min_order) return -EINVAL;
  slab_layout_with_order(s, (int)order);
  return (ssize_t)len;
}
ssize_t min_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", (unsigned long)s->min_partial); }
ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t len) {
  unsigned long v;
  int err = kstrtoul(buf, 10, &v);
  if (err) return err;
  // Out-of-range values are clamped, not refused: 3 is stored as 5 and 100 as 10, and the write
  // still succeeds.
  s->min_partial = (u32)(v < 5 ? 5 : v > 10 ? 10 : v);
  return (ssize_t)len;
}
ssize_t cpu_partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%u\n", (unsigned)s->cpu_partial); }
ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t len) {
  unsigned long v;
  int err = kstrtoul(buf, 10, &v);
  if (err) return err;
  // Zero is the one value accepted; storing it also flushes the cache's CPU slab.
  if (v) return -EINVAL;
  s->cpu_partial = 0;
  slab_flush_cpu(s);
  return (ssize_t)len;
}
// The total over all slabs is not kept.
ssize_t objects_show(kmem_cache *, char *buf) { return sprintf(buf, "%lu\n", 0ul); }
ssize_t objects_partial_show(kmem_cache *s, char *buf) {
  unsigned long x = 0;
  {
    // Masked interrupts keep a handler from changing the list during the walk. The scope ends
    // before the formatting, but the masked time still grows with the list's length.
    irq_save_guard g;
    page *pg;
    list_for_each_entry(pg, &s->node[0]->partial, lru) x += slab_inuse(pg->counters);
  }
  return sprintf(buf, "%lu\n", x);
}
ssize_t partial_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", (unsigned long)s->node[0]->nr_partial); }
ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return sprintf(buf, "%lu\n", s->cpu_area->page ? 1ul : 0ul); }
// Without a constructor the file reads as empty.
ssize_t ctor_show(kmem_cache *s, char *buf) { return s->ctor ? sprintf(buf, "%pS\n", (void *)s->ctor) : 0; }
// The cache's own reference is not an alias, so a refcount of 3 shows 2. A negative refcount shows
// 0.
ssize_t aliases_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1); }
ssize_t align_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->align); }
ssize_t flag_show(kmem_cache *s, char *buf, u32 flag) { return sprintf(buf, "%d\n", (s->flags & flag) ? 1 : 0); }
ssize_t hwcache_align_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_HWCACHE_ALIGN_FLAG); }
ssize_t reclaim_account_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT_FLAG); }
ssize_t reclaim_account_store(kmem_cache *s, const char *buf, size_t len) {
  // Clearing first means that any text not starting with '1' turns the flag off. The directory
  // name keeps the 'a' or its absence from when sysfs_slab_add built it.
  s->flags &= ~SLAB_RECLAIM_ACCOUNT_FLAG;
  if (buf[0] == '1') s->flags |= SLAB_RECLAIM_ACCOUNT_FLAG;
  return (ssize_t)len;
}
ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_DESTROY_BY_RCU_FLAG); }
ssize_t shrink_show(kmem_cache *, char *) { return 0; }
ssize_t shrink_store(kmem_cache *s, const char *buf, size_t len) {
  // Just the first character counts, so "1" followed by a newline works.
  if (buf[0] != '1') return -EINVAL;
  __kmem_cache_shrink(s);
  return (ssize_t)len;
}
ssize_t reserved_show(kmem_cache *s, char *buf) { return sprintf(buf, "%d\n", s->reserved); }
// Frozen partial slabs are never used, so per-CPU partial chains are empty.
ssize_t slabs_cpu_partial_show(kmem_cache *, char *buf) { return sprintf(buf, "%d(%d)\n", 0, 0); }

// NAME becomes both the file name and the prefix of its handlers, so NAME_show must exist, and
// NAME_store too for SLAB_RW.
#define SLAB_RO(NAME) slab_attribute NAME##_attr = {{#NAME, 0400}, NAME##_show, nullptr}
#define SLAB_RW(NAME) slab_attribute NAME##_attr = {{#NAME, 0600}, NAME##_show, NAME##_store}

SLAB_RO(slab_size);
SLAB_RO(object_size);
SLAB_RO(objs_per_slab);
SLAB_RW(order);
SLAB_RW(min_partial);
SLAB_RW(cpu_partial);
SLAB_RO(objects);
SLAB_RO(objects_partial);
SLAB_RO(partial);
SLAB_RO(cpu_slabs);
SLAB_RO(ctor);
SLAB_RO(aliases);
SLAB_RO(align);
SLAB_RO(hwcache_align);
SLAB_RW(reclaim_account);
SLAB_RO(destroy_by_rcu);
SLAB_RW(shrink);
SLAB_RO(reserved);
SLAB_RO(slabs_cpu_partial);

// The closing nullptr ends the list, so new entries go before it.
attribute *slab_attrs[] = {
    &slab_size_attr.attr,       &object_size_attr.attr,  &objs_per_slab_attr.attr,     &order_attr.attr,
    &min_partial_attr.attr,     &cpu_partial_attr.attr,  &objects_attr.attr,           &objects_partial_attr.attr,
    &partial_attr.attr,         &cpu_slabs_attr.attr,    &ctor_attr.attr,              &aliases_attr.attr,
    &align_attr.attr,           &hwcache_align_attr.attr, &reclaim_account_attr.attr,  &destroy_by_rcu_attr.attr,
    &shrink_attr.attr,          &reserved_attr.attr,     &slabs_cpu_partial_attr.attr, nullptr,
};
const attribute_group slab_attr_group = {nullptr, nullptr, nullptr, slab_attrs, nullptr};

ssize_t slab_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *a = container_of(attr, slab_attribute, attr);
  return a->show ? a->show(to_cache(kobj), buf) : -EIO;
}
ssize_t slab_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *a = container_of(attr, slab_attribute, attr);
  return a->store ? a->store(to_cache(kobj), buf, len) : -EIO;
}
constinit const sysfs_ops slab_sysfs_ops = {slab_attr_show, slab_attr_store};

// Runs when the kobject's last reference goes. The name is freed first because it is read from the
// cache structure.
void kmem_cache_release(kobject *k) {
  kmem_cache *s = to_cache(k);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache_cache, s);
}

kobj_type slab_ktype = {kmem_cache_release, &slab_sysfs_ops, nullptr, nullptr, nullptr};

int uevent_filter(kset *, kobject *kobj) { return kobj->ktype == &slab_ktype; }
constinit const kset_event_ops slab_uevent_ops = {uevent_filter, nullptr, nullptr};

// ':' then 'd' for DMA, 'a' for reclaim-accounted, always 't', '-' and
// the 7-digit size.
char *create_unique_id(kmem_cache *s) {
  // The caller frees the buffer. A reclaim-accounted cache of size 192 gives ":at-0000192".
  char *name = (char *)kmalloc(64, GFP_KERNEL);
  if (!name) return nullptr;
  char *p = name;
  *p++ = ':';
  if (s->flags & SLAB_CACHE_DMA_FLAG) *p++ = 'd';
  if (s->flags & SLAB_RECLAIM_ACCOUNT_FLAG) *p++ = 'a';
  *p++ = 't';
  // A negative size would turn into a large positive number in the u32 cast below, so it is
  // formatted separately.
  if (s->size < 0) {
    snprintf(p, 64 - (size_t)(p - name), "-%07d", s->size);
    return name;
  }
  *p++ = '-';
  // "%07d" of the size, written directly: at least seven digits.
  char digits[10];
  // The largest int, 2147483647, fills all ten digits; no terminator is stored here.
  const int n = (int)(decimal_put32(digits, (u32)s->size) - digits);
  // Size 192 has n = 3 and gets four zeros; seven digits or more get none.
  for (int pad = 7 - n; pad > 0; pad--) *p++ = '0';
  memcpy(p, digits, (size_t)n);
  p[n] = '\0';
  return name;
}

}  // namespace

int sysfs_slab_alias(kmem_cache *s, const char *name) {
  if (slab_state != SLAB_FULL) return slab_alias_add(s, name);
  // A leftover link of the same name would make the creation fail, so it is removed first.
  sysfs_remove_link(&slab_kset->kobj, name);
  return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
}

int sysfs_slab_add(kmem_cache *s) {
  bool unmergeable = slab_unmergeable(s);
  const char *name = s->name;
  char *id = nullptr;
  if (!unmergeable) {
    id = create_unique_id(s);
    if (!id) return -ENOMEM;
    name = id;
  }
  // Set before the add, so that the directory, which is given no parent, lands under the slab
  // kset.
  s->kobj.kset = slab_kset;
  int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
  if (!err) {
    // The add event is sent only once the attribute files exist, so a listener finds them in
    // place.
    err = sysfs_create_group(&s->kobj, &slab_attr_group);
    if (err) kobject_del(&s->kobj);
    else kobject_uevent(&s->kobj, KOBJ_ADD);
  }
  // An unmergeable cache's directory already bears s->name, so it needs no link. A failed link is
  // ignored and the cache stays registered.
  if (!err && !unmergeable) (void)sysfs_slab_alias(s, s->name);
  kfree(id);
  return err;
}

void sysfs_slab_remove(kmem_cache *s) {
  // Before SLAB_FULL no directory has been made, so there is nothing to undo.
  if (slab_state < SLAB_FULL) return;
  kobject_uevent(&s->kobj, KOBJ_REMOVE);
  kobject_del(&s->kobj);
  // This may drop the last reference and free s through kmem_cache_release, so s must not be
  // touched afterwards.
  kobject_put(&s->kobj);
}

int __init slab_sysfs_init() {
  mutex_guard g(&slab_mutex);
  slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
  if (!slab_kset) {
    printk(KERN_ERR "Cannot register slab subsystem.\n");
    return -ENOSYS;
  }
  // Must precede both loops: until then sysfs_slab_alias saves names instead of creating links.
  slab_state = SLAB_FULL;
  kmem_cache *s;
  // Caches go before aliases because a link needs its target directory. A failure is logged and
  // the loop goes on.
  list_for_each_entry(s, &slab_caches, list_link)
    if (sysfs_slab_add(s)) printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
  while (alias_list) {
    saved_alias *al = alias_list;
    // The entry is unlinked before use and freed only after the message that may print its name.
    alias_list = alias_list->next;
    if (sysfs_slab_alias(al->s, al->name)) printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
    kfree(al);
  }
  return 0;
}
device_initcall(slab_sysfs_init);
