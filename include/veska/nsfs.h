// Namespaces as files: every namespace carries an ns_common, and the
// internal file system "nsfs" gives it one inode (numbered like the
// namespace) and at most one live dentry at a time. /proc/<pid>/ns links
// lead there; an open namespace file pins its namespace and is what setns
// takes.
//
// Lifetime: the nsfs inode holds one reference on its namespace, dropped
// when the inode is evicted. The dentry is never kept unused (its delete
// operation always says so), and pruning it clears the namespace's stash
// so the next lookup builds a fresh dentry and inode.
#pragma once
#include <veska/types.h>

struct dentry;
struct file;
struct mnt;
struct nsproxy;
struct path;
struct task_struct;
struct ns_common;

#define NSFS_MAGIC 0x6e736673

// One kind of namespace: its name in link texts, its clone flag, and how
// to take it from a task, drop it and install it into a namespace set.
struct ns_kind_ops {
  const char *name;
  int type;
  ns_common *(*get)(task_struct *task);  // counted, or null
  void (*put)(ns_common *ns);
  int (*install)(nsproxy *set, ns_common *ns);
};

// The part every namespace record embeds.
struct ns_common {
  dentry *stashed;  // the live nsfs dentry or null; compare-and-swap from null
  const ns_kind_ops *ops;
  unsigned int inum;
};

extern mnt *nsfs_mnt;
extern const struct file_operations ns_file_ops;

[[nodiscard]] int nsfs_path_get(path *out, task_struct *task, const ns_kind_ops *ops);
int nsfs_name_format(char *buf, size_t size, task_struct *task, const ns_kind_ops *ops);
// The open namespace file behind fd (counted), -EBADF or -EINVAL.
[[nodiscard]] file *ns_file_get(unsigned int fd);
// The namespace of an nsfs dentry of that kind, or null for any other dentry.
ns_common *nsfs_dentry_ns(const dentry *d, const ns_kind_ops *ops);
// Mounts the file system internally at start-up (panics on failure); 0.
int nsfs_mount_init();

extern "C" long sys_setns(int fd, int nstype);
