// Netfilter logging: the registry of loggers per family and type, the
// logger each namespace binds per family, the line buffers loggers print
// through, and the nf_log files in /proc and /proc/sys.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/net_sysctl.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>
#include <mips/uaccess.h>

// The registry, read under RCU by the logging paths.
static const nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];
// Serialises changes to both the registry and every namespace's bindings; the packet paths never
// take it.
static DEFINE_MUTEX(nf_log_mutex);

// Acquire here pairs with the release in slot_set, so a reader that sees a logger also sees its
// contents.
static const nf_logger *slot_get(int pf, int type) { return __atomic_load_n(&loggers[pf][type], __ATOMIC_ACQUIRE); }
static void slot_set(int pf, int type, const nf_logger *l) { __atomic_store_n(&loggers[pf][type], l, __ATOMIC_RELEASE); }
static const nf_logger *bound(net_namespace *net, int pf) {
  return __atomic_load_n(&net->nf.nf_loggers[pf], __ATOMIC_ACQUIRE);
}
static void bind(net_namespace *net, int pf, const nf_logger *l) {
  __atomic_store_n(&net->nf.nf_loggers[pf], l, __ATOMIC_RELEASE);
}

// A logger matches a text that begins with its name, in any case.
static const nf_logger *__find_logger(int pf, const char *str) {
  for (int t = 0; t < NF_LOG_TYPE_MAX; t++) {
    const nf_logger *l = slot_get(pf, t);
    // Only the name's own length is compared, so a trailing newline after it does no harm. The
    // lowest type wins when several match.
    if (l && !strncasecmp(str, l->name, strlen(l->name))) return l;
  }
  return nullptr;
}

void nf_log_set(net_namespace *net, u8 pf, const nf_logger *logger) {
  if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO) return;
  mutex_guard g(&nf_log_mutex);
  // Sets a default only: an existing binding stays, unlike with nf_log_bind_pf, which replaces it.
  if (!bound(net, pf)) bind(net, pf, logger);
}

void nf_log_unset(net_namespace *net, const nf_logger *logger) {
  {
    mutex_guard g(&nf_log_mutex);
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
      if (bound(net, i) == logger) bind(net, i, nullptr);
  }
  // Waits out packets being logged through the old binding. It sleeps, so it runs after the mutex
  // is released.
  synchronize_rcu();
}

int nf_log_register(u8 pf, nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO) return -EINVAL;
  mutex_guard g(&nf_log_mutex);
  if (pf == NFPROTO_UNSPEC) {
    // Every family is checked before any slot is written, so a refusal leaves the registry as it
    // was.
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
      if (slot_get(i, logger->type)) return -EEXIST;
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) slot_set(i, logger->type, logger);
  } else {
    if (slot_get(pf, logger->type)) return -EEXIST;
    slot_set(pf, logger->type, logger);
  }
  return 0;
}

// Clears registry slots only. Bindings in the namespaces are cleared by nf_log_unset, and both
// must be done before a logger may go away.
void nf_log_unregister(nf_logger *logger) {
  {
    mutex_guard g(&nf_log_mutex);
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
      if (slot_get(i, logger->type) == logger) slot_set(i, logger->type, nullptr);
  }
  synchronize_rcu();
}

int nf_log_bind_pf(net_namespace *net, u8 pf, const nf_logger *logger) {
  if (pf >= NFPROTO_NUMPROTO) return -EINVAL;
  mutex_guard g(&nf_log_mutex);
  // Requires a registered logger of that name for the family, so a binding cannot be made before
  // registration.
  if (!__find_logger(pf, logger->name)) return -ENOENT;
  bind(net, pf, logger);
  return 0;
}

void nf_log_unbind_pf(net_namespace *net, u8 pf) {
  if (pf >= NFPROTO_NUMPROTO) return;
  mutex_guard g(&nf_log_mutex);
  bind(net, pf, nullptr);
}

void nf_logger_request_module(int pf, nf_log_type type) {
  if (!slot_get(pf, type)) (void)request_module("nf-logger-%u-%u", (unsigned)pf, (unsigned)type);
}

// Loggers are modules; the image has no module references to take, so a
// registered logger simply counts as held.
int nf_logger_find_get(int pf, nf_log_type type) {
  if (pf >= NFPROTO_NUMPROTO || type >= NF_LOG_TYPE_MAX) return -EINVAL;
  // Loading a module can sleep, so it comes before the RCU read section. The slot is then read
  // again, since loading may have failed.
  nf_logger_request_module(pf, type);
  rcu_read_guard g;
  return slot_get(pf, type) ? 0 : -ENOENT;
}

// The logger must stay registered from nf_logger_find_get until this call; an empty slot stops the
// system.
void nf_logger_put(int pf, nf_log_type type) { BUG_ON(slot_get(pf, type) == nullptr); }

static void nf_log_vcall(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                         const net_device *out, const nf_loginfo *li, const nf_logger *logger, const char *fmt,
                         va_list args) {
  if (!logger) return;
  // Longer prefixes are cut to 127 characters and still terminated.
  char prefix[128];
  vsnprintf(prefix, sizeof(prefix), fmt, args);
  logger->logfn(net, pf, hooknum, skb, in, out, li, prefix);
}

void nf_log_packet(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                   const net_device *out, const nf_loginfo *li, const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO) return;
  rcu_read_guard g;
  // With li the registry slot of that type is used, whatever the namespace has bound; without it
  // the binding decides. A type out of range gives no logger and nothing is logged.
  const nf_logger *logger =
      li ? (li->type < NF_LOG_TYPE_MAX ? slot_get(pf, li->type) : nullptr) : bound(net, pf);
  va_list args;
  va_start(args, fmt);
  nf_log_vcall(net, pf, hooknum, skb, in, out, li, logger, fmt, args);
  va_end(args);
}

void nf_log_trace(net_namespace *net, u8 pf, unsigned hooknum, const skbuff *skb, const net_device *in,
                  const net_device *out, const nf_loginfo *li, const char *fmt, ...) {
  if (pf >= NFPROTO_NUMPROTO) return;
  rcu_read_guard g;
  va_list args;
  va_start(args, fmt);
  nf_log_vcall(net, pf, hooknum, skb, in, out, li, bound(net, pf), fmt, args);
  va_end(args);
}

// Serves when a line buffer cannot be allocated; users take turns.
static nf_log_buf emergency;
static int emergency_taken;  // atomic

nf_log_buf *nf_log_buf_open() {
  auto *m = (nf_log_buf *)kmalloc(sizeof(nf_log_buf), GFP_ATOMIC);
  if (!m) {
    // Bottom halves stay off until nf_log_buf_close. Otherwise one could interrupt the holder on
    // this processor and spin for a buffer that is never given back. The holder must therefore not
    // sleep and must always close.
    local_bh_disable();
    while (__atomic_exchange_n(&emergency_taken, 1, __ATOMIC_ACQUIRE)) __asm__ volatile("" ::: "memory");
    m = &emergency;
  }
  m->count = 0;
  return m;
}

int nf_log_buf_add(nf_log_buf *m, const char *fmt, ...) {
  if (m->count < NF_LOG_S_SIZE) {
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(m->buf + m->count, NF_LOG_S_SIZE - m->count, fmt, args);
    va_end(args);
    // vsnprintf returns the length the text would have had. With 10 bytes left, a text of 9 fits
    // beside its terminator, while one of 10 is cut and counts as overflow.
    if (m->count + (unsigned)len < NF_LOG_S_SIZE) {
      m->count += (unsigned)len;
      return 0;
    }
  }
  // Marks the buffer full, so every later add fails too; what was printed so far is kept.
  m->count = NF_LOG_S_SIZE;
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_ERR "netfilter please increase S_SIZE\n");
  }
  return -1;
}

void nf_log_buf_close(nf_log_buf *m) {
  // After an overflow count equals NF_LOG_S_SIZE, so buf needs at least one byte beyond that size.
  m->buf[m->count] = 0;
  printk("%s\n", m->buf);
  if (m == &emergency) {
    // Release makes this user's writes visible before the next one takes the buffer; only then may
    // bottom halves run.
    __atomic_store_n(&emergency_taken, 0, __ATOMIC_RELEASE);
    local_bh_enable();
  } else {
    kfree(m);
  }
}

// /proc/net/netfilter/nf_log: one line per family, the bound logger and
// the registered ones.
static void *seq_start(seq_file *, loff_t *pos) {
  // Taken even when the position is past the end, because seq_stop runs in that case as well and
  // unlocks.
  mutex_lock(&nf_log_mutex);
  return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

static void *seq_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  // The position itself is the iterator: seq_show reads the family number through this pointer.
  return *pos < NFPROTO_NUMPROTO ? pos : nullptr;
}

static void seq_stop(seq_file *, void *) { mutex_unlock(&nf_log_mutex); }

static int seq_show(seq_file *s, void *v) {
  long long pf = *(loff_t *)v;
  net_namespace *net = &init_net;
  const nf_logger *logger = bound(net, (int)pf);
  if (logger) seq_printf(s, "%2lld %s (", pf, logger->name);
  else seq_printf(s, "%2lld NONE (", pf);
  bool first = true;
  for (int t = 0; t < NF_LOG_TYPE_MAX; t++) {
    const nf_logger *l = slot_get((int)pf, t);
    if (!l) continue;
    // With loggers a and b registered for family 2 and a bound, the line reads " 2 a (a,b)".
    seq_printf(s, first ? "%s" : ",%s", l->name);
    first = false;
  }
  seq_puts(s, ")\n");
  return 0;
}

static constinit const seq_operations nflog_seq_ops = {
    .start = seq_start, .stop = seq_stop, .next = seq_next, .show = seq_show};

static int nflog_open(inode *, file *f) { return seq_open(f, &nflog_seq_ops); }

static constinit const file_operations nflog_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = nflog_open, .release = seq_release};

// net/netfilter/nf_log/<family>: the bound logger's name, or "NONE".
static constexpr int NFLOGGER_NAME_LEN = 64;
// Two digits and a terminator each. All namespaces share these names, and each set-up rewrites the
// same text.
static char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The extra entry stays zero and ends the table.
static sysctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

static int nf_log_proc_dostring(sysctl_table *table, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int pf = (int)(uintptr_t)table->extra1;
  auto *net = (net_namespace *)table->extra2;
  char buf[NFLOGGER_NAME_LEN + 1];
  if (write) {
    size_t size = *lenp;
    // Leaves the last byte of buf free for the terminator.
    if (size > NFLOGGER_NAME_LEN) size = NFLOGGER_NAME_LEN;
    if (copy_from_user(buf, (u32)(uintptr_t)ubuf, (u32)size)) return -EFAULT;
    buf[size] = 0;
    if (!strcmp(buf, "NONE")) {
      // Takes nf_log_mutex itself, so it has to run before the guard below.
      nf_log_unbind_pf(net, (u8)pf);
      return 0;
    }
    mutex_guard g(&nf_log_mutex);
    const nf_logger *logger = __find_logger(pf, buf);
    if (!logger) return -ENOENT;
    bind(net, pf, logger);
    return 0;
  }
  {
    mutex_guard g(&nf_log_mutex);
    const nf_logger *logger = bound(net, pf);
    strscpy(buf, logger ? logger->name : "NONE", sizeof(buf));
  }
  // proc_dostring prints from table->data, so a copy of the entry is pointed at the local text.
  // The shared entry stays untouched for concurrent readers.
  sysctl_table tmp = *table;
  tmp.data = buf;
  tmp.maxlen = sizeof(buf);
  return proc_dostring(&tmp, write, ubuf, lenp, ppos);
}

static int netfilter_log_net_init(net_namespace *net) {
  proc_dir_entry *pde = nullptr;
  // Without a netfilter directory in /proc the file is skipped, and the sysctl entries are still
  // made.
  if (net->nf.proc_netfilter) {
    pde = proc_create("nf_log", 0444, net->nf.proc_netfilter, &nflog_file_ops);
    if (!pde) return -ENOMEM;
  }
  sysctl_table *table = nf_log_sysctl_table;
  if (net != &init_net) {
    // Each entry carries its namespace in extra2, so every namespace but the first needs its own
    // table.
    table = (sysctl_table *)kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL);
    if (!table) goto err_alloc;
  }
  for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
    snprintf_name_number(nf_log_sysctl_fnames[i], sizeof(nf_log_sysctl_fnames[i]), "", i);
    // The handler finds its family in extra1 and its namespace in extra2; data stays null because
    // it builds the text itself.
    table[i] = sysctl_table{.procname = nf_log_sysctl_fnames[i], .data = nullptr, .maxlen = NFLOGGER_NAME_LEN,
                            .mode = 0644, .child = nullptr, .proc_handler = nf_log_proc_dostring, .poll = nullptr,
                            .extra1 = (void *)(uintptr_t)i, .extra2 = net};
  }
  net->nf.nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
  if (!net->nf.nf_log_dir_header) goto err_reg;
  return 0;
err_reg:
  // The initial namespace uses the static table, which must not be freed.
  if (table != nf_log_sysctl_table) kfree(table);
err_alloc:
  if (pde) remove_proc_entry("nf_log", net->nf.proc_netfilter);
  return -ENOMEM;
}

static void netfilter_log_net_exit(net_namespace *net) {
  // Fetched first, since the header is no longer valid once unregistered; the table is freed only
  // after nothing can reach it.
  sysctl_table *table = net->nf.nf_log_dir_header->ctl_table_arg;
  unregister_net_sysctl_table(net->nf.nf_log_dir_header);
  if (table && table != nf_log_sysctl_table) kfree(table);
  if (net->nf.proc_netfilter) remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

static pernet_ops nf_log_net_ops = {
    .list = {},
    .init = netfilter_log_net_init,
    .exit = netfilter_log_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

// Has to be registered after the hook core's own namespace operations, whose init creates the
// directory that nf_log goes into.
int netfilter_log_init() { return register_pernet_subsys(&nf_log_net_ops); }
