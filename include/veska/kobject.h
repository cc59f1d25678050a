// Kernel objects: the reference-counted, named nodes of the object hierarchy
// that /sys shows. An object is embedded by its owner and freed only by its
// type's release operation when the last reference goes. A kset groups
// objects, is an object itself (their directory) and decides how device
// events of its members are filtered and described.
#pragma once
#include <veska/compiler.h>
#include <veska/gfp.h>
#include <veska/kref.h>
#include <veska/list.h>
#include <veska/spinlock.h>
#include <veska/sysfs.h>
#include <veska/types.h>
#include <stdarg.h>

struct kset;
struct kernfs_node;
struct kobj_type;
struct kobj_ns_type_operations;

enum kobj_ns_type : int {
  KOBJ_NS_TYPE_NONE = 0,
  KOBJ_NS_TYPE_NET = 1,
  KOBJ_NS_TYPES,
};

struct kobject {
  const char *name;  // owned by the object (a copy), freed after release
  list_head entry;   // in the set's member list
  kobject *parent;
  kset *kset;
  kobj_type *ktype;
  kernfs_node *sd;  // the sysfs directory, once sysfs shows the object
  kref kref;
  unsigned int state_initialized : 1;
  unsigned int state_in_sysfs : 1;
  unsigned int state_add_uevent_sent : 1;
  unsigned int state_remove_uevent_sent : 1;
  unsigned int uevent_suppress : 1;
};

struct kobj_type {
  void (*release)(kobject *kobj);
  const sysfs_ops *sysfs_ops;
  attribute **default_attrs;  // none-terminated
  const kobj_ns_type_operations *(*child_ns_type)(kobject *kobj);
  const void *(*namespace_)(kobject *kobj);
};
// `ktype` is the short name the rest of the kernel uses for the same record.
typedef kobj_type ktype;

extern const sysfs_ops kobj_sysfs_ops;

// Device events.
enum kobject_action : int {
  KOBJ_ADD = 0,
  KOBJ_REMOVE = 1,
  KOBJ_CHANGE = 2,
  KOBJ_MOVE = 3,
  KOBJ_ONLINE = 4,
  KOBJ_OFFLINE = 5,
  KOBJ_MAX,
};

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;
constexpr int UEVENT_HELPER_PATH_LEN = 256;

struct uevent_env {
  char *argv[3];
  char *envp[UEVENT_NUM_ENVP];
  int envp_idx;
  char buf[UEVENT_BUFFER_SIZE];
  int buflen;
};
// The name the device model's operations take.
typedef uevent_env kobj_uevent_env;

struct kset_event_ops {
  int (*filter)(kset *kset, kobject *kobj);
  const char *(*name)(kset *kset, kobject *kobj);
  int (*uevent)(kset *kset, kobject *kobj, uevent_env *env);
};
typedef kset_event_ops kset_uevent_ops;

struct kset {
  list_head list;  // members; list_lock guards it
  spinlock_t list_lock;
  kobject kobj;
  const kset_event_ops *uevent_ops;
};

struct kobj_ns_type_operations {
  kobj_ns_type type;
  bool (*current_may_mount)();
  void *(*grab_current_ns)();
  const void *(*netlink_ns)(void *sk);
  const void *(*initial_ns)();
  void (*drop_ns)(void *ns);
};

static inline kset *to_kset(kobject *kobj) { return kobj ? (kset *)((char *)kobj - offsetof(kset, kobj)) : nullptr; }
static inline const char *kobject_name(const kobject *kobj) { return kobj->name; }

void kobject_init(kobject *kobj, kobj_type *ktype);
[[nodiscard]] __printf(3, 4) int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(kobject *kobj, kobj_type *ktype, kobject *parent,
                                                      const char *fmt, ...);
kobject *kobject_alloc_plain();
kobject *kobject_create_and_add(const char *name, kobject *parent);
// /sys/fs: the parent of file systems' own objects.
extern kobject *fs_kobj;
// /sys/kernel.
extern kobject *kernel_kobj;
kobject *kobject_get(kobject *kobj);
// Takes a reference unless the count already reached 0.
kobject *kobject_get_unless_zero(kobject *kobj);
void kobject_put(kobject *kobj);
void kobject_del(kobject *kobj);
__printf(2, 3) int kobject_set_name(kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_va(kobject *kobj, const char *fmt, va_list vargs);
char *kobject_get_path(kobject *kobj, gfp_t gfp);
// Writes the object's path and its terminator at buf when they fit in
// `space` bytes: its length, 0 when an object on the way up has no name,
// -ENOSPC (nothing written) when it does not fit.
int kobject_path_put(kobject *kobj, char *buf, size_t space);
[[nodiscard]] int kobject_rename(kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(kobject *kobj, kobject *new_parent);
const void *kobject_ns_tag(kobject *kobj);

int kobject_ns_ops_register(const kobj_ns_type_operations *ops);
bool kobject_ns_type_registered(kobj_ns_type type);
bool kobject_ns_may_mount(kobj_ns_type type);
void *kobject_ns_grab_current(kobj_ns_type type);
void kobject_ns_drop(kobj_ns_type type, void *ns);
const kobj_ns_type_operations *kobject_child_ns_type(kobject *kobj);
const kobj_ns_type_operations *kobject_ns_ops(kobject *kobj);

void kset_initialize(kset *k);
[[nodiscard]] int kset_register(kset *k);
void kset_unregister(kset *k);
kset *kset_create_and_add(const char *name, const kset_event_ops *uevent_ops, kobject *parent_kobj);
kobject *kset_find_by_name(kset *kset, const char *name);
static inline kset *kset_get(kset *k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset *k) { kobject_put(&k->kobj); }

// Device events.
int kobject_uevent(kobject *kobj, kobject_action action);
int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp[]);
[[nodiscard]] __printf(2, 3) int add_uevent_var(uevent_env *env, const char *format, ...);
// The keys add_uevent_var(env, "NAME=%s", value) and "NAME=%u" give (the
// same text, limits and results), without the format; prefix is "NAME=".
[[nodiscard]] int add_uevent_key_str(uevent_env *env, const char *prefix, const char *value);
[[nodiscard]] int add_uevent_key_u32(uevent_env *env, const char *prefix, u32 value);
[[nodiscard]] int kobject_action_parse(const char *buf, size_t count, kobject_action *type);
u64 uevent_next_seqnum();
// The event sockets: one per network namespace, protocol 15, group 1.
struct net_namespace;
struct skbuff;
int uevent_net_init(net_namespace *net);
void uevent_net_exit(net_namespace *net);
int broadcast_uevent(skbuff *skb, u32 pid, u32 group, gfp_t allocation);
// The last sequence number used.
extern u64 uevent_seqnum;
// The program started for every event; empty starts none. Only root may
// change it: the event helper runs with full privileges.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];

// Self-test image only: sees every event as the netlink listeners will,
// in the wire format "ACTION@DEVPATH\0KEY=VALUE\0...".
__weak void uevent_selftest_tap(const char *packet, size_t len);
