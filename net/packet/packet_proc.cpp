// /proc/net/packet: one line per packet socket of the namespace, newest
// first, under the namespace list mutex.
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>

#include "af_packet.h"

// Prints the socket table through the seq_file iterator. The start callback takes the list mutex
// and the stop callback releases it, so the list cannot change while one batch of lines is
// produced. Position 0 is the list head itself, which the show callback turns into the column
// titles.
static void *packet_seq_start(seq_file *seq, loff_t *pos) {
  netns_packet *pn = packet_net(seq_file_net(seq));
  mutex_lock(&pn->sklist_lock);
  return seq_list_start_head(&pn->sklist, *pos);
}

static void *packet_seq_next(seq_file *seq, void *v, loff_t *pos) {
  return seq_list_next(v, &packet_net(seq_file_net(seq))->sklist, pos);
}

// seq_file calls this after start even when the list is exhausted, so the unlock needs no
// condition.
static void packet_seq_stop(seq_file *seq, void *) {
  mutex_unlock(&packet_net(seq_file_net(seq))->sklist_lock);
}

static int packet_seq_show(seq_file *seq, void *v) {
  // The head is not embedded in a socket, so it must be caught before list_entry is applied.
  if (v == &packet_net(seq_file_net(seq))->sklist) {
    seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    return 0;
  }
  packet_sock_info *po = list_entry((list_head *)v, packet_sock_info, sklist_node);
  sock *s = &po->sk;
  // The protocol is stored in network byte order and converted for printing; %pK lets the kernel
  // hide the address from unprivileged readers.
  seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", (void *)s,
             __atomic_load_n(&s->sk_refcnt, __ATOMIC_RELAXED), s->sk_type, be16_to_cpu(po->num), po->ifindex,
             po->running, (unsigned)sk_rmem_alloc_get(s), sock_i_uid(s), sock_i_ino(s));
  return 0;
}

// Initialized by position: start, stop, next, show.
static constinit const seq_operations packet_seq_ops = {packet_seq_start, packet_seq_stop, packet_seq_next,
                                                        packet_seq_show};
static int packet_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &packet_seq_ops, sizeof(int)); }
static constinit const file_operations packet_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = packet_seq_open, .release = seq_release_net};

int packet_proc_init(net_namespace *net) {
  return proc_create("packet", 0444, net->proc_net, &packet_seq_fops) ? 0 : -ENOMEM;
}

void packet_proc_exit(net_namespace *net) { remove_proc_entry("packet", net->proc_net); }
