// References between device-tree nodes: phandle lists with argument cells,
// the /aliases and /chosen nodes with the console "stdout-path" names, the
// port/endpoint graph, and the processor and cache nodes.
#include <veska/console.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

LIST_HEAD(of_alias_list);

namespace {

// The walk shared by the parse and count calls: either `cells_name` names
// the target's cell-count property, or every entry has `cell_count`
// arguments. An index of -1 counts.
int phandle_list_walk(const device_node *np, const char *list_name, const char *cells_name, int cell_count,
                      int index, of_phandle_ref *out_args) {
  int size;
  const be32 *list = (const be32 *)of_get_property(np, list_name, &size);
  if (!list) return -ENOENT;
  const be32 *end = list + size / 4;
  int cur = 0;
  while (list < end) {
    u32 handle = be32_to_cpu(*list++);
    device_node *target = nullptr;
    int count = 0;
    if (handle) {
      if (cells_name || cur == index) {
        target = of_find_node_by_phandle(handle);
        if (!target) {
          pr_err("%s: could not find phandle\n", np->full_name);
          return -EINVAL;
        }
      }
      if (cells_name) {
        u32 n;
        if (of_property_read_u32(target, cells_name, &n)) {
          pr_err("%s: could not get %s for %s\n", np->full_name, cells_name, target->full_name);
          return -EINVAL;
        }
        count = (int)n;
      } else {
        count = cell_count;
      }
      if (count < 0 || list + count > end) {
        pr_err("%s: arguments longer than property\n", np->full_name);
        return -EINVAL;
      }
    }
    if (cur == index) {
      if (!handle) return -ENOENT;
      if (out_args) {
        if (WARN_ONCE(count > MAX_PHANDLE_ARGS, "%s: argument count %d above %d\n", np->full_name, count,
                      MAX_PHANDLE_ARGS))
          count = MAX_PHANDLE_ARGS;
        out_args->np = target;
        out_args->args_count = count;
        for (int i = 0; i < count; i++) out_args->args[i] = be32_to_cpu(list[i]);
      }
      return 0;
    }
    list += count;
    cur++;
  }
  return index < 0 ? cur : -ENOENT;
}

}  // namespace

int of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name, int index,
                               of_phandle_ref *out_args) {
  if (index < 0) return -EINVAL;
  return phandle_list_walk(np, list_name, cells_name, 0, index, out_args);
}

int of_parse_phandle_with_fixed_args(const device_node *np, const char *list_name, int cell_count, int index,
                                     of_phandle_ref *out_args) {
  if (index < 0) return -EINVAL;
  return phandle_list_walk(np, list_name, nullptr, cell_count, index, out_args);
}

device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index) {
  of_phandle_ref ref;
  if (index < 0) return nullptr;
  if (phandle_list_walk(np, phandle_name, nullptr, 0, index, &ref)) return nullptr;
  return ref.np;
}

int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name) {
  return phandle_list_walk(np, list_name, cells_name, 0, -1, nullptr);
}

void of_aliases_chosen_scan(void *(*dt_alloc)(u64 size, u64 align)) {
  of_aliases_node = of_find_node_by_path("/aliases");
  of_chosen_node = of_find_node_by_path("/chosen");
  if (!of_chosen_node) of_chosen_node = of_find_node_by_path("/chosen@0");
  if (of_chosen_node) {
    const char *name = (const char *)of_get_property(of_chosen_node, "stdout-path", nullptr);
    if (!name) name = (const char *)of_get_property(of_chosen_node, "veska,stdout-path", nullptr);
    if (name) of_stdout_node = of_find_node_opts_by_path(name, &of_stdout_options);
  }
  if (!of_aliases_node) return;

  for (dt_property *pp = of_aliases_node->properties; pp; pp = pp->next) {
    const char *start = pp->name;
    if (!strcmp(start, "name") || !strcmp(start, "phandle") || !strcmp(start, "veska,phandle")) continue;
    device_node *np = of_find_node_by_path((const char *)pp->value);
    if (!np) continue;
    const char *end = start + strlen(start);
    while (end > start && isdigit(end[-1])) end--;
    int id;
    if (kstrtoint(end, 10, &id) < 0) continue;
    size_t len = (size_t)(end - start);
    of_alias_entry *ap = (of_alias_entry *)dt_alloc(sizeof(*ap) + len + 1, 4);
    if (!ap) continue;
    memset(ap, 0, sizeof(*ap) + len + 1);
    ap->alias = start;
    ap->np = np;
    ap->id = id;
    memcpy(ap->stem_text, start, len);
    ap->stem_text[len] = '\0';
    ap->stem = ap->stem_text;
    list_add_tail(&ap->link, &of_alias_list);
  }
}

int of_alias_get_id(device_node *np, const char *stem) {
  mutex_guard m(&of_tree_mutex);
  of_alias_entry *app;
  list_for_each_entry(app, &of_alias_list, link) {
    if (strcmp(app->stem, stem) != 0) continue;
    if (np == app->np) return app->id;
  }
  return -ENODEV;
}

int of_alias_get_highest_id(const char *stem) {
  int id = -ENODEV;
  mutex_guard m(&of_tree_mutex);
  of_alias_entry *app;
  list_for_each_entry(app, &of_alias_list, link) {
    if (strcmp(app->stem, stem) != 0) continue;
    if (app->id > id) id = app->id;
  }
  return id;
}

bool of_console_check(device_node *dn, char *name, int index) {
  if (!dn || dn != of_stdout_node || console_set_on_cmdline) return false;
  // The console table keeps the options: it gets a copy of its own.
  char *options = of_stdout_options ? kstrdup(of_stdout_options, GFP_KERNEL) : nullptr;
  return console_add_preferred(name, index, options) == 0;
}

device_node *of_graph_get_port_by_id(device_node *parent, u32 id) {
  device_node *node = of_get_child_by_name(parent, "ports");
  if (node) parent = node;
  device_node *port;
  for_each_child_of_node(parent, port) {
    if (strcasecmp(port->name, "port") != 0) continue;
    u32 port_id = 0;
    (void)of_property_read_u32(port, "reg", &port_id);
    if (id == port_id) return port;
  }
  return nullptr;
}

device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev) {
  if (!parent) return nullptr;
  device_node *port;
  if (!prev) {
    device_node *node = of_get_child_by_name(parent, "ports");
    const device_node *searched = node ? node : parent;
    port = of_get_child_by_name(searched, "port");
    if (!port) {
      pr_err("%s(): no port node found in %s\n", "of_graph_get_next_endpoint", searched->full_name);
      return nullptr;
    }
  } else {
    port = of_get_parent(prev);
    if (WARN_ONCE(!port, "%s(): endpoint %s has no parent node\n", "of_graph_get_next_endpoint",
                  prev->full_name))
      return nullptr;
  }
  for (;;) {
    device_node *endpoint = of_get_next_child(port, prev);
    if (endpoint) return endpoint;
    // No more endpoints under this port: the next sibling named "port".
    prev = nullptr;
    do {
      port = of_get_next_child(of_get_parent(port), port);
      if (!port) return nullptr;
    } while (strcasecmp(port->name, "port") != 0);
  }
}

int of_graph_parse_endpoint(const device_node *node, of_graph_endpoint *endpoint) {
  device_node *port_node = of_get_parent(node);
  WARN_ONCE(!port_node, "%s(): endpoint %s has no parent node\n", __func__, node->full_name);
  memset(endpoint, 0, sizeof(*endpoint));
  endpoint->local_node = node;
  if (port_node) (void)of_property_read_u32(port_node, "reg", &endpoint->port);
  (void)of_property_read_u32(node, "reg", &endpoint->id);
  return 0;
}

device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg) {
  for (device_node *node = of_graph_get_next_endpoint(parent, nullptr); node;
       node = of_graph_get_next_endpoint(parent, node)) {
    of_graph_endpoint endpoint;
    (void)of_graph_parse_endpoint(node, &endpoint);
    if ((port_reg == -1 || endpoint.port == (u32)port_reg) && (reg == -1 || endpoint.id == (u32)reg)) return node;
  }
  return nullptr;
}

device_node *of_graph_get_remote_port_parent(const device_node *node) {
  device_node *np = of_parse_phandle(node, "remote-endpoint", 0);
  if (!np) return nullptr;
  // Endpoint, port, then the device (one more above a "ports" node).
  for (int depth = 3; depth && np; depth--) {
    np = of_get_next_parent(np);
    if (depth == 2 && np && strcasecmp(np->name, "ports") != 0) break;
  }
  return np;
}

device_node *of_graph_get_remote_port(const device_node *node) {
  device_node *np = of_parse_phandle(node, "remote-endpoint", 0);
  return np ? of_get_next_parent(np) : nullptr;
}

device_node *of_get_cpu_node(int cpu, unsigned int *thread) {
  for (device_node *np = of_find_node_by_type(nullptr, "cpu"); np; np = of_find_node_by_type(np, "cpu")) {
    int ac = of_n_addr_cells(np), len;
    const void *cell = of_get_property(np, "reg", &len);
    if (!cell || !ac) continue;
    int entries = len / (4 * ac);
    for (int t = 0; t < entries; t++) {
      u64 hwid = of_read_number((const be32 *)cell + t * ac, ac);
      if ((u32)hwid == (u32)cpu) {
        if (thread) *thread = (unsigned int)t;
        return np;
      }
    }
  }
  return nullptr;
}

device_node *of_cache_node_next(const device_node *np) {
  device_node *child = of_parse_phandle(np, "l2-cache", 0);
  if (!child) child = of_parse_phandle(np, "next-level-cache", 0);
  if (child) return child;
  if (np->type && strcmp(np->type, "cpu") == 0) {
    for_each_child_of_node(np, child)
      if (child->type && strcmp(child->type, "cache") == 0) return child;
  }
  return nullptr;
}
