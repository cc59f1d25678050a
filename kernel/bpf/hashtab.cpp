// The hash map: a power-of-two array of bucket chains, elements hashed with
// Jenkins' lookup3 (initial value 0). Programs update it from any context,
// so updates allocate without sleeping, change a bucket with interrupts
// off, and free a replaced element only after a grace period: lookups
// under the RCU read lock never see freed memory.
#include <veska/bpf.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/rhashtable.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <mips/page.h>

namespace {

u32 jhash(const void *key, u32 length, u32 initval) { return rhashtable_hash_bytes(key, length, initval); }

struct bpf_htab {
  bpf_map map;
  hlist_head *buckets;
  u32 count;  // changed with interrupts off
  u32 n_buckets;
  u32 elem_size;
};

// Link, grace-period record and hash, then the key at an 8-byte boundary
// and the value after the key rounded up to 8.
struct htab_elem {
  hlist_node hash_node;
  deferred_callback rcu;
  u32 hash;
  alignas(8) char key[];
};
static_assert(__builtin_offsetof(htab_elem, key) == 24);

constexpr u32 MAX_KEY_SIZE = 512;
constexpr u32 MAX_VALUE_SIZE = (4u << 20) - MAX_KEY_SIZE - 24;

bpf_map *htab_map_alloc(const bpf_attr *attr) {
  if (!attr->create.max_entries || !attr->create.key_size || !attr->create.value_size)
    return (bpf_map *)ERR_PTR(-EINVAL);
  if (attr->create.key_size > MAX_KEY_SIZE) return (bpf_map *)ERR_PTR(-E2BIG);
  if (attr->create.value_size >= MAX_VALUE_SIZE) return (bpf_map *)ERR_PTR(-E2BIG);
  u32 elem_size = 24 + (u32)ALIGN(attr->create.key_size, 8) + attr->create.value_size;
  u64 n_buckets = 1;
  while (n_buckets < attr->create.max_entries) n_buckets <<= 1;
  if (n_buckets >= (1u << 30)) return (bpf_map *)ERR_PTR(-E2BIG);
  // In 64 bits: with 32 the product of a large element and many entries
  // wraps to a small total that passes.
  u64 cost = n_buckets * sizeof(hlist_head) + (u64)elem_size * attr->create.max_entries;
  if (cost >= 0x100000000ull - PAGE_SIZE - 1) return (bpf_map *)ERR_PTR(-E2BIG);
  u32 pages = (u32)(ALIGN(cost, PAGE_SIZE) >> PAGE_SHIFT);
  uid_record *user;
  int err = bpf_map_charge_init(pages, &user);
  if (err) return (bpf_map *)ERR_PTR(err);
  bpf_htab *htab = (bpf_htab *)kzalloc(sizeof(*htab), GFP_KERNEL);
  if (!htab) {
    bpf_map_charge_cancel(user, pages);
    return (bpf_map *)ERR_PTR(-ENOMEM);
  }
  htab->map.key_size = attr->create.key_size;
  htab->map.value_size = attr->create.value_size;
  htab->map.max_entries = attr->create.max_entries;
  htab->n_buckets = (u32)n_buckets;
  htab->elem_size = elem_size;
  htab->map.pages = pages;
  htab->map.user = user;
  size_t bsize = (size_t)n_buckets * sizeof(hlist_head);
  htab->buckets = (hlist_head *)kmalloc(bsize, GFP_KERNEL | __GFP_NOWARN);
  // The bucket count follows the caller's max_entries: too many for
  // memory is its error, reported without the allocation-failure dump.
  if (!htab->buckets)
    htab->buckets = (hlist_head *)__vmalloc(bsize, gfp_kernel | gfp_highmem | gfp_nowarn, vm_kernel_prot());
  if (!htab->buckets) {
    kfree(htab);
    bpf_map_charge_cancel(user, pages);
    return (bpf_map *)ERR_PTR(-ENOMEM);
  }
  for (u32 i = 0; i < htab->n_buckets; i++) htab->buckets[i].first = nullptr;
  return &htab->map;
}

hlist_head *select_bucket(bpf_htab *htab, u32 hash) { return &htab->buckets[hash & (htab->n_buckets - 1)]; }

htab_elem *lookup_elem_raw(hlist_head *head, u32 hash, const void *key, u32 key_size) {
  htab_elem *l;
  hlist_for_each_entry_rcu(l, head, hash_node) if (l->hash == hash && !memcmp(l->key, key, key_size)) return l;
  return nullptr;
}

void *htab_map_lookup_elem(bpf_map *map, void *key) {
  bpf_htab *htab = container_of(map, bpf_htab, map);
  u32 hash = jhash(key, map->key_size, 0);
  htab_elem *l = lookup_elem_raw(select_bucket(htab, hash), hash, key, map->key_size);
  if (!l) return nullptr;
  return l->key + ALIGN(map->key_size, 8);
}

int htab_map_get_next_key(bpf_map *map, void *key, void *next_key) {
  bpf_htab *htab = container_of(map, bpf_htab, map);
  u32 key_size = map->key_size;
  u32 hash = jhash(key, key_size, 0);
  hlist_head *head = select_bucket(htab, hash);
  htab_elem *l = lookup_elem_raw(head, hash, key, key_size);
  u32 i;
  if (l) {
    htab_elem *next = hlist_entry_safe(rcu_dereference(l->hash_node.next), htab_elem, hash_node);
    if (next) {
      memcpy(next_key, next->key, key_size);
      return 0;
    }
    i = (hash & (htab->n_buckets - 1)) + 1;
  } else {
    i = 0;
  }
  for (; i < htab->n_buckets; i++) {
    htab_elem *first = hlist_entry_safe(rcu_dereference(htab->buckets[i].first), htab_elem, hash_node);
    if (first) {
      memcpy(next_key, first->key, key_size);
      return 0;
    }
  }
  return -ENOENT;
}

int htab_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  if (map_flags > BPF_EXIST) return -EINVAL;
  bpf_htab *htab = container_of(map, bpf_htab, map);
  u32 key_size = map->key_size;
  htab_elem *l_new = (htab_elem *)kmalloc(htab->elem_size, GFP_ATOMIC | __GFP_NOWARN);
  if (!l_new) return -ENOMEM;
  memcpy(l_new->key, key, key_size);
  memcpy(l_new->key + ALIGN(key_size, 8), value, map->value_size);
  l_new->hash = jhash(key, key_size, 0);
  int ret = 0;
  {
    irq_save_guard g;
    hlist_head *head = select_bucket(htab, l_new->hash);
    htab_elem *l_old = lookup_elem_raw(head, l_new->hash, key, key_size);
    if (!l_old && htab->count >= map->max_entries) ret = -E2BIG;
    else if (l_old && map_flags == BPF_NOEXIST) ret = -EEXIST;
    else if (!l_old && map_flags == BPF_EXIST) ret = -ENOENT;
    if (!ret) {
      // The new element goes in first, so a reader always finds one of the two.
      hlist_add_head_rcu(&l_new->hash_node, head);
      if (l_old) {
        hlist_del_rcu(&l_old->hash_node);
        kfree_rcu(l_old, rcu);
      } else {
        htab->count++;
      }
    }
  }
  if (ret) kfree(l_new);
  return ret;
}

int htab_map_delete_elem(bpf_map *map, void *key) {
  bpf_htab *htab = container_of(map, bpf_htab, map);
  u32 hash = jhash(key, map->key_size, 0);
  irq_save_guard g;
  htab_elem *l = lookup_elem_raw(select_bucket(htab, hash), hash, key, map->key_size);
  if (!l) return -ENOENT;
  hlist_del_rcu(&l->hash_node);
  htab->count--;
  kfree_rcu(l, rcu);
  return 0;
}

void htab_map_free(bpf_map *map) {
  bpf_htab *htab = container_of(map, bpf_htab, map);
  // Programs that held the map have finished their runs after this, and the
  // elements replaced or deleted earlier have been freed.
  synchronize_sched();
  for (u32 i = 0; i < htab->n_buckets; i++) {
    htab_elem *l;
    hlist_node *n;
    hlist_for_each_entry_safe(l, n, &htab->buckets[i], hash_node) {
      hlist_del_rcu(&l->hash_node);
      kfree(l);
    }
  }
  kvfree(htab->buckets);
  kfree(htab);
}

constinit const bpf_map_ops htab_ops = {
    .map_alloc = htab_map_alloc,
    .map_free = htab_map_free,
    .map_get_next_key = htab_map_get_next_key,
    .map_lookup_elem = htab_map_lookup_elem,
    .map_update_elem = htab_map_update_elem,
    .map_delete_elem = htab_map_delete_elem,
    .map_fd_get_ptr = nullptr,
    .map_fd_put_ptr = nullptr,
};

constinit bpf_map_type_desc htab_type = {.list_node = {nullptr, nullptr}, .ops = &htab_ops, .type = BPF_MAP_TYPE_HASH};

int __init register_htab_map() {
  bpf_map_type_register(&htab_type);
  return 0;
}

}  // namespace
late_initcall(register_htab_map);
