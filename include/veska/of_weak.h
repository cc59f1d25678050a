// The device-tree lookups that clock, GPIO and watchdog code call. The tree
// itself is not part of this image yet: until it is, these stay weak and
// every caller treats an absent one as "no tree" (nothing found).
#pragma once
#include <veska/compiler.h>
#include <veska/errno.h>
#include <veska/of.h>
#include <veska/string.h>
#include <veska/types.h>


__weak int of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                      int index, of_phandle_args *out_args);
__weak int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name);
__weak int of_property_match_string(const device_node *np, const char *propname, const char *string);
__weak int of_property_read_string_helper(const device_node *np, const char *propname, const char **out_strs,
                                          size_t sz, int index);
__weak int of_property_read_u32_array(const device_node *np, const char *propname, u32 *out_values,
                                      size_t sz);
__weak int of_property_read_string(const device_node *np, const char *propname, const char **out_string);
__weak const void *of_get_property(const device_node *np, const char *name, int *lenp);
__weak device_node *of_get_parent(const device_node *node);
__weak device_node *of_get_next_child(const device_node *node, device_node *prev);
__weak device_node *of_find_all_nodes(device_node *prev);
__weak int of_device_is_compatible(const device_node *device, const char *compat);
__weak int of_alias_get_id(device_node *np, const char *stem);
__weak device_node *of_node_get(device_node *node);
__weak void of_node_put(device_node *node);

static inline int of_property_read_u32(const device_node *np, const char *name, u32 *out) {
  return of_property_read_u32_array ? of_property_read_u32_array(np, name, out, 1) : -EINVAL;
}
static inline bool of_property_read_bool(const device_node *np, const char *name) {
  return of_get_property && of_get_property(np, name, nullptr) != nullptr;
}
static inline int of_property_read_string_index(const device_node *np, const char *name, int index,
                                                const char **out) {
  if (!of_property_read_string_helper) return -EINVAL;
  int rc = of_property_read_string_helper(np, name, out, 1, index);
  return rc < 0 ? rc : 0;
}

// The node's name: the last component of its path without the unit address.
static inline const char *of_node_base_name(const device_node *np, char *buf, size_t size) {
  if (!np || !np->full_name) return "<NULL>";
  const char *s = strrchr(np->full_name, '/');
  s = s ? s + 1 : np->full_name;
  size_t n = strcspn(s, "@");
  if (n >= size) n = size - 1;
  memcpy(buf, s, n);
  buf[n] = '\0';
  return buf;
}
