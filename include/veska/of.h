// The expanded device tree: node and property records, the read-only query
// layer every driver uses (walks, lookups by path, name, type, compatible,
// property and phandle, typed property reads, match-table scoring), and the
// references between nodes (phandle lists, aliases, the console named by the
// tree, port/endpoint graphs).
//
// Lifetime: the boot tree is built once, in one block of boot memory, and is
// never freed; names and values point into the blob, which stays too. So a
// node pointer handed out stays valid forever and nothing is counted.
//
// Locks: of_tree_lock (interrupts off) around every walk of node links and
// property lists; of_tree_mutex (sleeping) around the alias list, property
// addition and the sysfs view. The tree's shape never changes after
// start-up; only properties are appended.
#pragma once
#include <veska/byteorder.h>
#include <veska/fwnode.h>
#include <veska/kernel.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/spinlock.h>
#include <veska/sysfs.h>
#include <veska/types.h>

struct dt_property {
  const char *name;
  s32 length;  // bytes of the value
  void *value;  // cells big-endian, strings NUL-terminated and concatenated
  dt_property *next;
  sysfs_bin_attr attr;  // the property's file in the node's directory
};

struct device_node {
  const char *name;  // "name" property, or "<NULL>"
  const char *type;  // "device_type" property, or "<NULL>"
  u32 phandle;  // 0: none
  const char *full_name;  // "/" for the root, else e.g. /ahb/apb/gpio@18040000
  fwnode_handle fwnode;  // FWNODE_OF; the interrupt core knows a node by its address
  dt_property *properties;  // in blob order
  device_node *parent;
  device_node *child;  // children in blob order
  device_node *sibling;
  kobject kobj;  // the node's directory under /sys/firmware/devicetree
  u32 _flags;
};

// Node flags.
inline constexpr u32 OF_POPULATED = 3;  // a platform device exists for the node
inline constexpr u32 OF_POPULATED_BUS = 4;  // the node's children were walked as a bus

static inline bool of_node_check_flag(const device_node *n, u32 flag) { return n->_flags & (1u << flag); }
static inline void of_node_set_flag(device_node *n, u32 flag) { n->_flags |= 1u << flag; }
static inline void of_node_clear_flag(device_node *n, u32 flag) { n->_flags &= ~(1u << flag); }
// Sets the flag; true when it was already set.
bool of_node_test_and_set_flag(device_node *n, u32 flag);

// A row of a match table; a table ends with a row whose strings are empty.
struct of_match_entry {
  char name[32];
  char type[32];
  char compatible[128];
  const void *data;
};
static_assert(sizeof(of_match_entry) == 196);

// The most argument cells a phandle reference carries.
#define MAX_PHANDLE_ARGS 16

// A resolved phandle reference: the node it points at and its argument
// cells in native order.
struct of_phandle_ref {
  device_node *np;
  int args_count;
  u32 args[MAX_PHANDLE_ARGS];
};

// One entry of /aliases whose name ends in a number; the stem follows the
// record.
struct of_alias_entry {
  list_head link;
  const char *alias;  // the property name, in the blob
  device_node *np;
  int id;
  const char *stem;
  char stem_text[];
};

// A port/endpoint graph endpoint.
struct of_graph_endpoint {
  u32 port;
  u32 id;
  const device_node *local_node;
};

extern device_node *of_root;
extern device_node *of_chosen_node;
extern device_node *of_aliases_node;
extern device_node *of_stdout_node;
extern const char *of_stdout_options;
extern spinlock_t of_tree_lock;
extern mutex of_tree_mutex;
extern list_head of_alias_list;
extern kset *of_sysfs_kset;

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

// References are not counted: nodes live forever.
static inline device_node *of_node_get(device_node *node) { return node; }
static inline void of_node_put(device_node *) {}

// The cell at index i of a property value.
static inline u32 of_read_cell_at(const void *value, int i) { return be32_to_cpu(((const be32 *)value)[i]); }
// `size` cells read as one number; only the last two count.
u64 of_read_number(const void *cells, int size);

// Tree walking.
device_node *of_get_parent(const device_node *node);
device_node *of_get_next_parent(device_node *node);
device_node *of_get_next_child(const device_node *node, device_node *prev);
device_node *of_get_next_available_child(const device_node *node, device_node *prev);
device_node *of_get_child_by_name(const device_node *node, const char *name);
device_node *of_find_all_nodes(device_node *prev);
device_node *of_find_node_by_name(device_node *from, const char *name);
device_node *of_find_node_by_type(device_node *from, const char *type);
device_node *of_find_compatible_node(device_node *from, const char *type, const char *compatible);
device_node *of_find_node_with_property(device_node *from, const char *prop_name);
device_node *of_find_matching_node_and_match(device_node *from, const of_match_entry *matches,
                                             const of_match_entry **match);
device_node *of_find_node_by_phandle(u32 handle);
device_node *of_find_node_opts_by_path(const char *path, const char **opts);
static inline device_node *of_find_node_by_path(const char *path) { return of_find_node_opts_by_path(path, nullptr); }
static inline device_node *of_find_matching_node(device_node *from, const of_match_entry *matches) {
  return of_find_matching_node_and_match(from, matches, nullptr);
}

#define for_each_child_of_node(parent, child) \
  for (child = of_get_next_child(parent, nullptr); child; child = of_get_next_child(parent, child))
#define for_each_available_child_of_node(parent, child) \
  for (child = of_get_next_available_child(parent, nullptr); child; child = of_get_next_available_child(parent, child))
#define for_each_of_allnodes(dn) for (dn = of_find_all_nodes(nullptr); dn; dn = of_find_all_nodes(dn))

// Properties.
dt_property *of_find_property(const device_node *np, const char *name, int *lenp);
dt_property *__of_find_property(const device_node *np, const char *name, int *lenp);
const void *of_get_property(const device_node *np, const char *name, int *lenp);
static inline bool of_property_read_bool(const device_node *np, const char *name) {
  return of_find_property(np, name, nullptr) != nullptr;
}
int of_n_addr_cells(device_node *np);
int of_n_size_cells(device_node *np);
[[nodiscard]] int of_property_read_u8_array(const device_node *np, const char *name, u8 *out, size_t sz);
[[nodiscard]] int of_property_read_u16_array(const device_node *np, const char *name, u16 *out, size_t sz);
[[nodiscard]] int of_property_read_u32_array(const device_node *np, const char *name, u32 *out, size_t sz);
[[nodiscard]] int of_property_read_u64_array(const device_node *np, const char *name, u64 *out, size_t sz);
[[nodiscard]] static inline int of_property_read_u32(const device_node *np, const char *name, u32 *out) {
  return of_property_read_u32_array(np, name, out, 1);
}
[[nodiscard]] int of_property_read_u64(const device_node *np, const char *name, u64 *out);
[[nodiscard]] int of_property_read_u32_index(const device_node *np, const char *name, u32 index, u32 *out);
int of_property_count_elems_of_size(const device_node *np, const char *name, int elem_size);
[[nodiscard]] int of_property_read_string(const device_node *np, const char *name, const char **out);
int of_property_match_string(const device_node *np, const char *name, const char *string);
int of_property_read_string_helper(const device_node *np, const char *name, const char **out_strs, size_t sz,
                                   int skip);
static inline int of_property_count_strings(const device_node *np, const char *name) {
  return of_property_read_string_helper(np, name, nullptr, 0, 0);
}
static inline int of_property_read_string_index(const device_node *np, const char *name, int index,
                                                const char **out) {
  int rc = of_property_read_string_helper(np, name, out, 1, index);
  return rc < 0 ? rc : 0;
}
const be32 *of_prop_next_u32(const dt_property *prop, const be32 *cur, u32 *pu);
const char *of_prop_next_string(const dt_property *prop, const char *cur);

// Availability and matching.
bool of_device_is_available(const device_node *node);
bool __of_device_is_available(const device_node *node);
int of_device_is_compatible(const device_node *node, const char *compat);
int __of_device_is_compatible(const device_node *node, const char *compat, const char *type, const char *name);
const of_match_entry *of_match_node(const of_match_entry *matches, const device_node *node);
const of_match_entry *__of_match_node(const of_match_entry *matches, const device_node *node);
int of_machine_is_compatible(const char *compat);
int of_modalias_node(device_node *node, char *modalias, int len);
bool of_device_is_big_endian(const device_node *node);

// Changing the tree: appends a property (0, or -EEXIST for a name the node
// already has).
[[nodiscard]] int of_node_add_property(device_node *np, dt_property *prop);

// References between nodes.
[[nodiscard]] int of_parse_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name,
                                             int index, of_phandle_ref *out_args);
[[nodiscard]] int of_parse_phandle_with_fixed_args(const device_node *np, const char *list_name, int cell_count,
                                                   int index, of_phandle_ref *out_args);
device_node *of_parse_phandle(const device_node *np, const char *phandle_name, int index);
int of_count_phandle_with_args(const device_node *np, const char *list_name, const char *cells_name);
void of_aliases_chosen_scan(void *(*dt_alloc)(u64 size, u64 align));
int of_alias_get_id(device_node *np, const char *stem);
int of_alias_get_highest_id(const char *stem);
bool of_console_check(device_node *dn, char *name, int index);

// Port/endpoint graphs.
device_node *of_graph_get_port_by_id(device_node *parent, u32 id);
device_node *of_graph_get_next_endpoint(const device_node *parent, device_node *prev);
int of_graph_parse_endpoint(const device_node *node, of_graph_endpoint *endpoint);
device_node *of_graph_get_endpoint_by_regs(const device_node *parent, int port_reg, int reg);
device_node *of_graph_get_remote_port_parent(const device_node *node);
device_node *of_graph_get_remote_port(const device_node *node);

// Processors and caches.
device_node *of_get_cpu_node(int cpu, unsigned int *thread);
device_node *of_cache_node_next(const device_node *np);

// The sysfs view of the tree (/sys/firmware/devicetree).
void of_sysfs_tree_init();
int __of_add_property_sysfs(device_node *np, dt_property *pp);
