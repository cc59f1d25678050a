// Device-tree nodes, as far as the code that refers to them by identity
// needs them: the node's full name and the firmware-node handle it embeds.
// The tree's parser fills in the rest of the record when it builds nodes.
#pragma once
#include <veska/fwnode.h>
#include <veska/kernel.h>
#include <veska/types.h>

struct device_node {
  const char *full_name;
  fwnode_handle fwnode;  // type FWNODE_OF once the node is initialised
};

// The most cells an interrupt or phandle specifier carries.
#define MAX_PHANDLE_ARGS 16

// A specifier the parser resolved: the node it points at and its cells.
struct of_phandle_args {
  device_node *np;
  int args_count;
  u32 args[MAX_PHANDLE_ARGS];
};

static inline void of_node_init(device_node *node) { node->fwnode.type = FWNODE_OF; }

static inline bool is_of_node(const fwnode_handle *fwnode) { return fwnode && fwnode->type == FWNODE_OF; }

static inline fwnode_handle *of_node_to_fwnode(device_node *node) { return node ? &node->fwnode : nullptr; }

// The node that embeds the handle, or none when it is no device-tree node.
static inline device_node *to_of_node(fwnode_handle *fwnode) {
  return is_of_node(fwnode) ? container_of(fwnode, device_node, fwnode) : nullptr;
}

static inline const char *of_node_full_name(const device_node *node) {
  return node ? node->full_name : "<no-node>";
}
