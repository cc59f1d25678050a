// The device tree's query layer: walks, lookups, typed property reads,
// availability and the compatibility score that match tables are ranked by.
//
// Comparisons are not interchangeable: property names and "status" values
// and path components exactly; node names, types and compatible strings
// without regard to case.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/string.h>

device_node *of_root;
device_node *of_chosen_node;
device_node *of_aliases_node;
device_node *of_stdout_node;
const char *of_stdout_options;
constinit spinlock_t of_tree_lock;
DEFINE_MUTEX(of_tree_mutex);

namespace {

// Walks of the node links and property lists run with interrupts off.
using tree_lock_guard = spin_lock_irqsave_guard;

bool names_equal(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// The first `c` in `s`, else its terminating NUL.
const char *upto_char(const char *s, int c) {
  const char *p = strchr(s, c);
  return p ? p : s + strlen(s);
}

// Pre-order successor without the lock.
device_node *next_in_preorder(device_node *prev) {
  if (!prev) return of_root;
  if (prev->child) return prev->child;
  for (device_node *n = prev; n; n = n->parent)
    if (n->sibling) return n->sibling;
  return nullptr;
}

// The first node after `from` (the whole tree when none) that the test
// accepts.
template <typename Test> device_node *find_after(device_node *from, Test test) {
  tree_lock_guard g(&of_tree_lock);
  for (device_node *np = from ? next_in_preorder(from) : of_root; np; np = next_in_preorder(np))
    if (test(np)) return np;
  return nullptr;
}

// An empty property (a flag) has no value to read.
bool has_value(const dt_property *prop) { return prop->value && prop->length > 0; }

// The value of a property as a validated array of `count` elements of
// `size` bytes: the value, or an error pointer.
const void *array_value(const device_node *np, const char *name, size_t size, size_t count) {
  int len;
  dt_property *prop = of_find_property(np, name, &len);
  if (!prop) return ERR_PTR(-EINVAL);
  if (!has_value(prop)) return ERR_PTR(-ENODATA);
  if ((size_t)len < size * count) return ERR_PTR(-EOVERFLOW);
  return prop->value;
}

}  // namespace

u64 of_read_number(const void *cells, int size) {
  u64 r = 0;
  const be32 *c = (const be32 *)cells;
  for (int i = 0; i < size; i++) r = (r << 32) | be32_to_cpu(c[i]);
  return r;
}

bool of_node_test_and_set_flag(device_node *n, u32 flag) {
  tree_lock_guard g(&of_tree_lock);
  bool was = of_node_check_flag(n, flag);
  of_node_set_flag(n, flag);
  return was;
}

device_node *of_get_parent(const device_node *node) {
  if (!node) return nullptr;
  tree_lock_guard g(&of_tree_lock);
  return node->parent;
}

device_node *of_get_next_parent(device_node *node) { return of_get_parent(node); }

device_node *of_get_next_child(const device_node *node, device_node *prev) {
  if (!node) return nullptr;
  tree_lock_guard g(&of_tree_lock);
  return prev ? prev->sibling : node->child;
}

device_node *of_get_next_available_child(const device_node *node, device_node *prev) {
  if (!node) return nullptr;
  tree_lock_guard g(&of_tree_lock);
  device_node *next = prev ? prev->sibling : node->child;
  while (next && !__of_device_is_available(next)) next = next->sibling;
  return next;
}

device_node *of_get_child_by_name(const device_node *node, const char *name) {
  device_node *child;
  for_each_child_of_node(node, child)
    if (child->name && names_equal(child->name, name)) return child;
  return nullptr;
}

device_node *of_find_all_nodes(device_node *prev) {
  tree_lock_guard g(&of_tree_lock);
  return next_in_preorder(prev);
}

device_node *of_find_node_by_name(device_node *from, const char *name) {
  return find_after(from, [&](device_node *np) { return np->name && names_equal(np->name, name); });
}

device_node *of_find_node_by_type(device_node *from, const char *type) {
  return find_after(from, [&](device_node *np) { return np->type && names_equal(np->type, type); });
}

device_node *of_find_compatible_node(device_node *from, const char *type, const char *compatible) {
  return find_after(from, [&](device_node *np) { return __of_device_is_compatible(np, compatible, type, nullptr) > 0; });
}

device_node *of_find_node_with_property(device_node *from, const char *prop_name) {
  return find_after(from, [&](device_node *np) { return __of_find_property(np, prop_name, nullptr) != nullptr; });
}

device_node *of_find_matching_node_and_match(device_node *from, const of_match_entry *matches,
                                             const of_match_entry **match) {
  if (match) *match = nullptr;
  const of_match_entry *m = nullptr;
  device_node *np = find_after(from, [&](device_node *n) { return (m = __of_match_node(matches, n)) != nullptr; });
  if (np && match) *match = m;
  return np;
}

device_node *of_find_node_by_phandle(u32 handle) {
  if (!handle) return nullptr;
  return find_after(nullptr, [&](device_node *np) { return np->phandle == handle; });
}

device_node *of_find_node_opts_by_path(const char *path, const char **opts) {
  const char *separator = strchr(path, ':');
  if (opts) *opts = separator ? separator + 1 : nullptr;
  if (strcmp(path, "/") == 0) return of_root;

  device_node *np = nullptr;
  if (*path != '/') {
    // An alias first: it runs to the ':' when there is one, else to the
    // first '/'.
    const char *p = separator ? separator : upto_char(path, '/');
    size_t len = (size_t)(p - path);
    if (!of_aliases_node) return nullptr;
    const char *target = nullptr;
    for (dt_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
      if (strlen(pp->name) == len && strncmp(pp->name, path, len) == 0) {
        target = (const char *)pp->value;
        break;
      }
    }
    if (!target) return nullptr;
    np = of_find_node_opts_by_path(target, nullptr);
    if (!np) return nullptr;
    path = p;
  }

  tree_lock_guard g(&of_tree_lock);
  if (!np) np = of_root;
  while (np && *path == '/') {
    path++;
    size_t len = strcspn(path, "/:");
    if (!len) return nullptr;
    device_node *found = nullptr;
    for (device_node *child = np->child; child; child = child->sibling) {
      const char *last = strrchr(child->full_name, '/');
      if (!last) {
        pr_warn("malformed device_node %s\n", child->full_name);
        continue;
      }
      last++;
      if (strlen(last) == len && strncmp(last, path, len) == 0) {
        found = child;
        break;
      }
    }
    np = found;
    // Stop at the options: the ':' ends the last component.
    const char *next = upto_char(path, '/');
    if (separator && separator < next) break;
    path = next;
  }
  return np;
}

dt_property *__of_find_property(const device_node *np, const char *name, int *lenp) {
  if (!np) return nullptr;
  for (dt_property *pp = np->properties; pp; pp = pp->next) {
    if (strcmp(pp->name, name) == 0) {
      if (lenp) *lenp = pp->length;
      return pp;
    }
  }
  return nullptr;
}

dt_property *of_find_property(const device_node *np, const char *name, int *lenp) {
  tree_lock_guard g(&of_tree_lock);
  return __of_find_property(np, name, lenp);
}

const void *of_get_property(const device_node *np, const char *name, int *lenp) {
  dt_property *pp = of_find_property(np, name, lenp);
  return pp ? pp->value : nullptr;
}

namespace {

int cells_in_force(device_node *np, const char *name) {
  // The node's own property counts only for the root.
  if (np->parent) np = np->parent;
  for (; np; np = np->parent) {
    int len;
    const void *v = of_get_property(np, name, &len);
    if (v && len >= 4) return (int)of_read_cell_at(v, 0);
  }
  return 1;
}

}  // namespace

int of_n_addr_cells(device_node *np) { return cells_in_force(np, "#address-cells"); }
int of_n_size_cells(device_node *np) { return cells_in_force(np, "#size-cells"); }

int of_property_read_u8_array(const device_node *np, const char *name, u8 *out, size_t sz) {
  const void *v = array_value(np, name, 1, sz);
  if (IS_ERR(v)) return (int)PTR_ERR(v);
  memcpy(out, v, sz);
  return 0;
}

int of_property_read_u16_array(const device_node *np, const char *name, u16 *out, size_t sz) {
  const void *v = array_value(np, name, 2, sz);
  if (IS_ERR(v)) return (int)PTR_ERR(v);
  const be16 *p = (const be16 *)v;
  for (size_t i = 0; i < sz; i++) out[i] = be16_to_cpu(p[i]);
  return 0;
}

int of_property_read_u32_array(const device_node *np, const char *name, u32 *out, size_t sz) {
  const void *v = array_value(np, name, 4, sz);
  if (IS_ERR(v)) return (int)PTR_ERR(v);
  for (size_t i = 0; i < sz; i++) out[i] = of_read_cell_at(v, (int)i);
  return 0;
}

int of_property_read_u64_array(const device_node *np, const char *name, u64 *out, size_t sz) {
  const void *v = array_value(np, name, 8, sz);
  if (IS_ERR(v)) return (int)PTR_ERR(v);
  for (size_t i = 0; i < sz; i++) out[i] = of_read_number((const be32 *)v + 2 * i, 2);
  return 0;
}

int of_property_read_u64(const device_node *np, const char *name, u64 *out) {
  return of_property_read_u64_array(np, name, out, 1);
}

int of_property_read_u32_index(const device_node *np, const char *name, u32 index, u32 *out) {
  const void *v = array_value(np, name, 4, (size_t)index + 1);
  if (IS_ERR(v)) return (int)PTR_ERR(v);
  *out = of_read_cell_at(v, (int)index);
  return 0;
}

int of_property_count_elems_of_size(const device_node *np, const char *name, int elem_size) {
  dt_property *prop = of_find_property(np, name, nullptr);
  if (!prop) return -EINVAL;
  if (!has_value(prop)) return -ENODATA;
  if (prop->length % elem_size != 0) {
    pr_err("size of %s in node %s is not a multiple of %d\n", name, np->full_name, elem_size);
    return -EINVAL;
  }
  return prop->length / elem_size;
}

int of_property_read_string(const device_node *np, const char *name, const char **out) {
  dt_property *prop = of_find_property(np, name, nullptr);
  if (!prop) return -EINVAL;
  if (!has_value(prop)) return -ENODATA;
  if (strnlen((const char *)prop->value, (size_t)prop->length) >= (size_t)prop->length) return -EILSEQ;
  *out = (const char *)prop->value;
  return 0;
}

int of_property_match_string(const device_node *np, const char *name, const char *string) {
  dt_property *prop = of_find_property(np, name, nullptr);
  if (!prop) return -EINVAL;
  if (!has_value(prop)) return -ENODATA;
  const char *p = (const char *)prop->value, *end = p + prop->length;
  for (int i = 0; p < end; i++) {
    size_t l = strnlen(p, (size_t)(end - p)) + 1;
    if (p + l > end) return -EILSEQ;
    if (strcmp(string, p) == 0) return i;
    p += l;
  }
  return -ENODATA;
}

int of_property_read_string_helper(const device_node *np, const char *name, const char **out_strs, size_t sz,
                                   int skip) {
  dt_property *prop = of_find_property(np, name, nullptr);
  if (!prop) return -EINVAL;
  if (!has_value(prop)) return -ENODATA;
  const char *p = (const char *)prop->value, *end = p + prop->length;
  int i = 0;
  for (; p < end && (!out_strs || i < skip + (int)sz); i++) {
    size_t l = strnlen(p, (size_t)(end - p)) + 1;
    if (p + l > end) return -EILSEQ;
    if (out_strs && i >= skip) *out_strs++ = p;
    p += l;
  }
  i -= skip;
  return i <= 0 ? -ENODATA : i;
}

const be32 *of_prop_next_u32(const dt_property *prop, const be32 *cur, u32 *pu) {
  if (!prop) return nullptr;
  const be32 *first = (const be32 *)prop->value;
  const be32 *next = cur ? cur + 1 : first;
  if ((const char *)(next + 1) > (const char *)prop->value + prop->length) return nullptr;
  *pu = be32_to_cpu(*next);
  return next;
}

const char *of_prop_next_string(const dt_property *prop, const char *cur) {
  if (!prop) return nullptr;
  const char *first = (const char *)prop->value, *end = first + prop->length;
  if (!cur) return prop->length > 0 ? first : nullptr;
  const char *next = cur + strnlen(cur, (size_t)(end - cur)) + 1;
  return next < end ? next : nullptr;
}

bool __of_device_is_available(const device_node *node) {
  if (!node) return false;
  int len;
  dt_property *status = __of_find_property(node, "status", &len);
  if (!status) return true;
  if (len <= 0 || !status->value) return false;
  const char *s = (const char *)status->value;
  if (strnlen(s, (size_t)len) >= (size_t)len) return false;
  return strcmp(s, "okay") == 0 || strcmp(s, "ok") == 0;
}

bool of_device_is_available(const device_node *node) {
  tree_lock_guard g(&of_tree_lock);
  return __of_device_is_available(node);
}

int __of_device_is_compatible(const device_node *node, const char *compat, const char *type, const char *name) {
  int score = 0;
  if (compat && compat[0]) {
    dt_property *prop = __of_find_property(node, "compatible", nullptr);
    int index = 0;
    for (const char *cp = of_prop_next_string(prop, nullptr); cp; cp = of_prop_next_string(prop, cp), index++) {
      if (names_equal(cp, compat)) {
        score = 0x3fffffff - 4 * index;
        break;
      }
    }
    if (!score) return 0;
  }
  if (type && type[0]) {
    if (!node->type || !names_equal(type, node->type)) return 0;
    score += 2;
  }
  if (name && name[0]) {
    if (!node->name || !names_equal(name, node->name)) return 0;
    score++;
  }
  return score;
}

int of_device_is_compatible(const device_node *node, const char *compat) {
  tree_lock_guard g(&of_tree_lock);
  return __of_device_is_compatible(node, compat, nullptr, nullptr);
}

const of_match_entry *__of_match_node(const of_match_entry *matches, const device_node *node) {
  if (!matches || !node) return nullptr;
  const of_match_entry *best = nullptr;
  int best_score = 0;
  for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
    int score = __of_device_is_compatible(node, matches->compatible, matches->type, matches->name);
    if (score > best_score) {
      best = matches;
      best_score = score;
    }
  }
  return best;
}

const of_match_entry *of_match_node(const of_match_entry *matches, const device_node *node) {
  tree_lock_guard g(&of_tree_lock);
  return __of_match_node(matches, node);
}

int of_machine_is_compatible(const char *compat) {
  return of_root ? of_device_is_compatible(of_root, compat) : 0;
}

int of_modalias_node(device_node *node, char *modalias, int len) {
  int cplen;
  const char *compatible = (const char *)of_get_property(node, "compatible", &cplen);
  if (!compatible || strnlen(compatible, (size_t)cplen) >= (size_t)cplen) return -ENODEV;
  const char *p = strchr(compatible, ',');
  strlcpy(modalias, p ? p + 1 : compatible, (size_t)len);
  return 0;
}

bool of_device_is_big_endian(const device_node *node) {
  // The processor is big-endian, so "native" is big too.
  return of_property_read_bool(node, "big-endian") || of_property_read_bool(node, "native-endian");
}

int of_node_add_property(device_node *np, dt_property *prop) {
  int rc = 0;
  {
    mutex_guard m(&of_tree_mutex);
    {
      tree_lock_guard g(&of_tree_lock);
      prop->next = nullptr;
      dt_property **next = &np->properties;
      for (; *next; next = &(*next)->next) {
        if (strcmp(prop->name, (*next)->name) == 0) {
          rc = -EEXIST;
          break;
        }
      }
      if (!rc) *next = prop;
    }
    if (!rc) (void)__of_add_property_sysfs(np, prop);
  }
  return rc;
}
