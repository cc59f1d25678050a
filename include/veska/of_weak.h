// The device-tree lookups that clock, GPIO and watchdog code call, and the
// node-name helper they share.
#pragma once
#include <veska/of.h>
#include <veska/of_address.h>
#include <veska/string.h>

// The node's name: its "name", or the last path component without the
// unit address for a node that has none.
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
