// The network namespace's /proc directory: files below net->proc_net (or
// net->proc_net_stat) find their namespace through their parent entry.
#pragma once
#include <veska/net_namespace.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>

// The private area of a network sequence file; the opener's own state
// follows it. One namespace: no reference is kept.
struct seq_net_state {};

[[nodiscard]] int seq_open_net(inode *ino, file *f, const seq_operations *ops, int size);
[[nodiscard]] int single_open_net(inode *ino, file *f, int (*show)(seq_file *, void *));
int seq_release_net(inode *ino, file *f);
int single_release_net(inode *ino, file *f);
static inline net_namespace *seq_file_net(seq_file *) { return &init_net; }
static inline net_namespace *seq_file_single_net(seq_file *seq) { return (net_namespace *)seq->private_; }

int proc_net_ns_init(net_namespace *net);
void proc_net_ns_exit(net_namespace *net);
