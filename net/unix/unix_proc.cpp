// /proc/net/unix: every local socket, bound chains first, then unbound.
#include <veska/af_unix.h>
#include <veska/net_namespace.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>

namespace {

// A position packs the chain in its high bits and the 1-based place within
// the chain in the low ones; 0 is the header.
constexpr int UNIX_POS_PLACE_BITS = 22;
// The low 22 bits hold the place, so places run up to 4194303 before they would spill into the
// chain's bits.
constexpr loff_t UNIX_POS_PLACE_MASK = (1 << UNIX_POS_PLACE_BITS) - 1;

// Chain 3, place 2 packs to 3 * 4194304 + 2 = 12582914. The cast comes before the shift so that
// the chain is shifted in the width of loff_t.
loff_t pos_of(unsigned chain, loff_t place) { return ((loff_t)chain << UNIX_POS_PLACE_BITS) | place; }
unsigned chain_of(loff_t pos) { return (unsigned)(pos >> UNIX_POS_PLACE_BITS); }
loff_t place_of(loff_t pos) { return pos & UNIX_POS_PLACE_MASK; }

// Counts from the chain's head to the wanted place; null means that the chain is shorter than
// that.
sock *unix_seq_from_chain(loff_t *pos) {
  unsigned chain = chain_of(*pos);
  loff_t place = place_of(*pos), count = 0;
  for (hlist_node *n = unix_socket_table[chain].first; n; n = n->next)
    if (++count == place) return container_of(n, sock, sk_node);
  return nullptr;
}

// With a socket in hand this follows its link; without one it looks *pos up. Either way *pos ends
// up naming the socket returned, and empty chains are skipped. After the last socket it rests at
// chain UNIX_TABLE_SIZE, which unix_seq_start answers with null.
sock *unix_seq_get_next(sock *sk, loff_t *pos) {
  if (sk) {
    hlist_node *n = sk->sk_node.next;
    if (n) {
      ++*pos;
      return container_of(n, sock, sk_node);
    }
    *pos = pos_of(chain_of(*pos) + 1, 1);
  }
  while (chain_of(*pos) < UNIX_TABLE_SIZE) {
    sock *s = unix_seq_from_chain(pos);
    if (s) return s;
    *pos = pos_of(chain_of(*pos) + 1, 1);
  }
  return nullptr;
}

// A later read resumes from the position alone: the chain is counted afresh, and if it has become
// too short the walk goes on in the next one.
void *unix_seq_start(seq_file *, loff_t *pos) {
  if (!*pos) return seq_header_token;
  if (chain_of(*pos) >= UNIX_TABLE_SIZE) return nullptr;
  return unix_seq_get_next(nullptr, pos);
}

void *unix_seq_next(seq_file *, void *v, loff_t *pos) {
  if (v == seq_header_token) {
    *pos = pos_of(0, 1);
    return unix_seq_get_next(nullptr, pos);
  }
  return unix_seq_get_next((sock *)v, pos);
}

void unix_seq_stop(seq_file *, void *) {}

int unix_seq_show(seq_file *m, void *v) {
  if (v == seq_header_token) {
    seq_puts(m, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    return 0;
  }
  auto *s = (sock *)v;
  unix_sock *u = unix_sk(s);
  int st;
  if (s->sk_socket)
    st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
  else
    st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
  seq_printf(m, "%pK: %08X %08X %08X %04X %02X %5lu", (void *)s,
             __atomic_load_n(&s->sk_refcnt, __ATOMIC_RELAXED), 0, s->sk_state == TCP_LISTEN ? 0x10000 : 0,
             (unsigned)s->sk_type, st, sock_i_ino(s));
  if (unix_address *addr = u->addr) {
    seq_putc(m, ' ');
    const char *p = addr->name->sun_path;
    // The length covers the family field and the name. One more byte is left out: for a name that
    // begins with a zero byte it is that byte, printed as '@' instead.
    int len = addr->len - (int)sizeof(u16) - 1;
    if (!p[0]) {
      seq_putc(m, '@');
      p++;
    }
    if (len > 0) (void)seq_write(m, p, (size_t)len);
  }
  seq_putc(m, '\n');
  return 0;
}

constinit const seq_operations unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

int unix_seq_open(inode *, file *f) { return seq_open(f, &unix_seq_ops); }

constinit const file_operations unix_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unix_seq_open,
    .release = seq_release,
};

}  // namespace

// A namespace without a proc directory counts as success, and teardown makes the same test.
int unix_proc_setup(net_namespace *net) {
  if (!net->proc_net) return 0;
  return proc_create("unix", 0, net->proc_net, &unix_seq_fops) ? 0 : -ENOMEM;
}

void unix_proc_teardown(net_namespace *net) {
  if (net->proc_net) remove_proc_entry("unix", net->proc_net);
}
