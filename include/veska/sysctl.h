// The kernel's tunable values under /proc/sys: tables of entries that
// subsystems register under a path, and the handlers that convert a value
// to and from text.
//
//   static sysctl_table foo_table[] = {
//       {.procname = "limit", .data = &foo_limit, .maxlen = sizeof(int), .mode = 0644,
//        .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &hundred},
//       {}};
//   sysctl_table_header *h = register_sysctl("kernel/foo", foo_table);
//   ...
//   unregister_sysctl_table(h);
#pragma once
#include <veska/fs.h>
#include <veska/rbtree.h>
#include <veska/types.h>
#include <veska/wait.h>

struct completion;
struct nsproxy;
struct sysctl_table;
struct sysctl_table_header;
struct sysctl_root;
struct sysctl_set;

using sysctl_handler = int (*)(sysctl_table *entry, int write, char *ubuf, size_t *lenp, loff_t *ppos);

struct sysctl_poll {
  int event;  // atomic
  waitqueue_head wait;
};

struct sysctl_table {
  const char *procname;  // null ends the array
  void *data;
  int maxlen;
  umode_t mode;
  sysctl_table *child;
  sysctl_handler proc_handler;
  sysctl_poll *poll;
  void *extra1;
  void *extra2;
};

struct sysctl_node {
  rb_node node;
  sysctl_table_header *header;
};

struct sysctl_dir;

struct sysctl_table_header {
  sysctl_table *table;
  int used;
  int count;
  int nreg;
  completion *unregistering;
  sysctl_table *ctl_table_arg;
  sysctl_root *root;
  sysctl_set *set;
  sysctl_dir *parent;
  sysctl_node *node;
};

struct sysctl_dir {
  sysctl_table_header header;
  rb_root root;
};

struct sysctl_set {
  int (*is_seen)(sysctl_set *set);
  sysctl_dir dir;
};

struct sysctl_root {
  sysctl_set default_set;
  sysctl_set *(*lookup)(sysctl_root *root, nsproxy *namespaces);
  int (*permissions)(sysctl_table_header *head, sysctl_table *table);
};

struct sysctl_path {
  const char *procname;
};

extern sysctl_root sysctl_root_default;
extern sysctl_table sysctl_mount_marker[1];

[[nodiscard]] sysctl_table_header *register_sysctl(const char *path, sysctl_table *table);
[[nodiscard]] sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table);
[[nodiscard]] sysctl_table_header *register_sysctl_table(sysctl_table *table);
[[nodiscard]] sysctl_table_header *sysctl_register_table_at(sysctl_set *set, const char *path, sysctl_table *table);
[[nodiscard]] sysctl_table_header *sysctl_register_paths_in(sysctl_set *set, const sysctl_path *path,
                                                           sysctl_table *table);
void unregister_sysctl_table(sysctl_table_header *header);
void sysctl_poll_notify(sysctl_poll *poll);
void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void sysctl_set_retire(sysctl_set *set);
void sysctl_root_register(sysctl_root *root);
void sysctl_header_put(sysctl_table_header *header);

// The conversion handlers.
int proc_dostring(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_dointvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_dointvec_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_dointvec_ms_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

int proc_douintvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_bitmap_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_taint_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_sysrq_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_core_pattern_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_suid_dumpable_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_minmax_admin_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_cad_pid_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int sysctl_uts_string_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
// Wakes the pollers of a UTS entry: 0 ostype, 1 osrelease, 2 version,
// 3 hostname, 4 domainname.
void uts_sysctl_notify(int index);
extern int sysctl_writes_strict;

// The base tables (kernel, vm, fs) registered when /proc/sys is made.
void sysctl_tables_register();
void sysctl_base_tables_register();

// The obsolete binary interface: warns once per name and always fails.
extern "C" long sys_sysctl(u32 uargs);
