// The sysctl directories of neighbour parameter sets:
// net/ipv4/neigh/<device> and net/ipv6/neigh/<device>, "default" for a
// table's own set. A write marks the value as set explicitly; a write to
// the default set reaches every device's set that was not.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_sysctl.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "neighbour_internal.h"

namespace {

// The true size of a full Ethernet frame's buffer: unres_qlen counts these.
int zero;
int int_max = 0x7fffffff;
// The largest packet count that still fits an int once neigh_proc_dointvec_unres_qlen has
// multiplied it back to bytes.
int unres_qlen_max = 0x7fffffff / SKB_TRUESIZE_ETH_FRAME;

// The rows below this one sit at the index of the value they hold; the extra rows follow. With 13
// values, gc_interval is row 16, the thresholds are rows 17 to 19 and ROWS is 20. The middle
// threshold has no constant and is reached as NEIGH_VAR_GC_THRESH1 + 1.
constexpr int NEIGH_VAR_UNRES_QLEN = NEIGH_VAR_DATA_MAX;  // row 13
constexpr int NEIGH_VAR_RETRANS_TIME_MS = NEIGH_VAR_DATA_MAX + 1;
constexpr int NEIGH_VAR_BASE_REACHABLE_TIME_MS = NEIGH_VAR_DATA_MAX + 2;
constexpr int NEIGH_VAR_GC_INTERVAL = NEIGH_VAR_DATA_MAX + 3;
constexpr int NEIGH_VAR_GC_THRESH1 = NEIGH_VAR_DATA_MAX + 4;
constexpr int NEIGH_VAR_GC_THRESH3 = NEIGH_VAR_DATA_MAX + 6;
constexpr int ROWS = NEIGH_VAR_GC_THRESH3 + 1;

struct neigh_sysctl_table {
  sysctl_table_header *sysctl_header;
  // The additional row stays zero from kzalloc and ends the table.
  sysctl_table neigh_vars[ROWS + 1];
};

// Which value a row holds: its offset in the set's array.
int value_index(sysctl_table *ctl, neigh_parms *p) { return (int)((int *)ctl->data - p->data); }

// Only the stored value is copied. A device's bit in data_state, set by an explicit write to that
// device's own row, shields its value from the default's.
void neigh_copy_dflt_parms(neigh_parms *dflt, int index) {
  neigh_table *tbl = dflt->tbl;
  neigh_parms *p;
  list_for_each_entry (p, &tbl->parms_list, list) {
    if (p != dflt && p->dev && !(p->data_state & (1u << index))) p->data[index] = dflt->data[index];
  }
}

// Needs the registered row: data must point into the set's array and extra2 must be the set
// itself. Reads change nothing, and neither does a row whose data lies outside the array.
void neigh_proc_update(sysctl_table *ctl, int write) {
  auto *p = (neigh_parms *)ctl->extra2;
  if (!write || !p) return;
  int index = value_index(ctl, p);
  if (index < 0 || index >= NEIGH_VAR_DATA_MAX) return;
  p->data_state |= 1u << index;
  if (!p->dev) neigh_copy_dflt_parms(p, index);
}

int with_range(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos, int *lo, int *hi) {
  // The registered row's extra2 holds the parameter set, which neigh_proc_update needs afterwards,
  // so the bounds go into a copy. The copy's data pointer is the same, so a write still lands in
  // the real value.
  sysctl_table tmp = *ctl;
  tmp.extra1 = lo;
  tmp.extra2 = hi;
  return proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
}

int neigh_proc_dointvec_zero_intmax(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int ret = with_range(ctl, write, buffer, lenp, ppos, &zero, &int_max);
  if (!ret) neigh_proc_update(ctl, write);
  return ret;
}

// Shows a byte limit as a packet count. If a frame counted 2000 bytes, a stored 65000 would read
// as 32, and writing 32 would store 64000. The conversion works on a local, so a rejected write
// leaves the stored limit alone.
int neigh_proc_dointvec_unres_qlen(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int size = *(int *)ctl->data / SKB_TRUESIZE_ETH_FRAME;
  sysctl_table tmp = *ctl;
  tmp.data = &size;
  tmp.extra1 = &zero;
  tmp.extra2 = &unres_qlen_max;
  int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
  if (write && !ret) {
    *(int *)ctl->data = size * SKB_TRUESIZE_ETH_FRAME;
    // Passes ctl, not tmp, whose data points at the local and whose extra2 is a bound.
    neigh_proc_update(ctl, write);
  }
  return ret;
}

}  // namespace

int neigh_proc_dointvec(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (!ret) neigh_proc_update(ctl, write);
  return ret;
}

int neigh_proc_dointvec_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
  if (!ret) neigh_proc_update(ctl, write);
  return ret;
}

int neigh_proc_dointvec_userhz_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
  if (!ret) neigh_proc_update(ctl, write);
  return ret;
}

int neigh_proc_dointvec_ms_jiffies(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
  if (!ret) neigh_proc_update(ctl, write);
  return ret;
}

// Serves two rows that share one value and differ in unit, so the row's name picks the conversion.
// After a write only this set's reachable_time is drawn again; sets that merely inherited the
// value get theirs in neigh_periodic_work.
static int neigh_proc_base_reachable_time(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  auto *p = (neigh_parms *)ctl->extra2;
  int ret;
  if (strcmp(ctl->procname, "base_reachable_time") == 0) ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
  else if (strcmp(ctl->procname, "base_reachable_time_ms") == 0)
    ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
  else ret = -1;
  // The reachable time follows a new base at once.
  if (write && ret == 0)
    p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, NEIGH_VAR_BASE_REACHABLE_TIME));
  return ret;
}

// The order matters: neigh_sysctl_register uses the NEIGH_VAR_ constants as row numbers too.
// Several names may share a value in different units, as retrans_time and retrans_time_ms do. A
// value of -1 means the data pointer comes from the table, not from the set's array.
static const struct {
  const char *name;
  int value;
  sysctl_handler handler;
} rows[ROWS] = {
    {"mcast_solicit", NEIGH_VAR_MCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"ucast_solicit", NEIGH_VAR_UCAST_PROBES, neigh_proc_dointvec_zero_intmax},
    {"app_solicit", NEIGH_VAR_APP_PROBES, neigh_proc_dointvec_zero_intmax},
    {"mcast_resolicit", NEIGH_VAR_MCAST_REPROBES, neigh_proc_dointvec_zero_intmax},
    {"retrans_time", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_userhz_jiffies},
    {"base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_jiffies},
    {"delay_first_probe_time", NEIGH_VAR_DELAY_PROBE_TIME, neigh_proc_dointvec_jiffies},
    {"gc_stale_time", NEIGH_VAR_GC_STALETIME, neigh_proc_dointvec_jiffies},
    {"unres_qlen_bytes", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_zero_intmax},
    {"proxy_qlen", NEIGH_VAR_PROXY_QLEN, neigh_proc_dointvec_zero_intmax},
    {"anycast_delay", NEIGH_VAR_ANYCAST_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"proxy_delay", NEIGH_VAR_PROXY_DELAY, neigh_proc_dointvec_userhz_jiffies},
    {"locktime", NEIGH_VAR_LOCKTIME, neigh_proc_dointvec_userhz_jiffies},
    {"unres_qlen", NEIGH_VAR_QUEUE_LEN_BYTES, neigh_proc_dointvec_unres_qlen},
    {"retrans_time_ms", NEIGH_VAR_RETRANS_TIME, neigh_proc_dointvec_ms_jiffies},
    {"base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME, neigh_proc_dointvec_ms_jiffies},
    {"gc_interval", -1, proc_dointvec_jiffies},
    {"gc_thresh1", -1, nullptr},
    {"gc_thresh2", -1, nullptr},
    {"gc_thresh3", -1, nullptr},
};

// A null dev registers the table's own set as "default", with the collection rows added. On
// failure the rows are freed and p->sysctl_table is left as it was.
int neigh_sysctl_register(net_device *dev, neigh_parms *p, sysctl_handler handler) {
  const char *p_name;
  switch (p->tbl->family) {
    case AF_INET: p_name = "ipv4"; break;
    case AF_INET6: p_name = "ipv6"; break;
    // Only the two address families have neighbour directories.
    default: BUG();
  }
  auto *t = (neigh_sysctl_table *)kzalloc(sizeof(neigh_sysctl_table), GFP_KERNEL);
  if (!t) return -ENOBUFS;
  // A device gets rows 0 to 15 only; the zeroed row after them ends its table.
  int nrows = dev ? NEIGH_VAR_BASE_REACHABLE_TIME_MS + 1 : ROWS;
  for (int i = 0; i < nrows; i++) {
    sysctl_table &e = t->neigh_vars[i];
    e.procname = rows[i].name;
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.proc_handler = rows[i].handler;
    e.extra1 = dev;
    e.extra2 = p;
    if (rows[i].value >= 0) e.data = &p->data[rows[i].value];
  }
  if (!dev) {
    neigh_table *tbl = p->tbl;
    t->neigh_vars[NEIGH_VAR_GC_INTERVAL].data = &tbl->gc_interval;
    t->neigh_vars[NEIGH_VAR_GC_THRESH1].data = &tbl->gc_thresh1;
    t->neigh_vars[NEIGH_VAR_GC_THRESH1 + 1].data = &tbl->gc_thresh2;
    t->neigh_vars[NEIGH_VAR_GC_THRESH3].data = &tbl->gc_thresh3;
    // These rows go straight to proc_dointvec_minmax, which reads extra1 and extra2 as bounds, so
    // the device and set stored above must be replaced.
    for (int i = NEIGH_VAR_GC_THRESH1; i <= NEIGH_VAR_GC_THRESH3; i++) {
      t->neigh_vars[i].proc_handler = proc_dointvec_minmax;
      t->neigh_vars[i].extra1 = &zero;
      t->neigh_vars[i].extra2 = &int_max;
    }
    t->neigh_vars[NEIGH_VAR_GC_INTERVAL].extra1 = nullptr;
    t->neigh_vars[NEIGH_VAR_GC_INTERVAL].extra2 = nullptr;
  }
  // The protocol's handler takes over both units of both times. neigh_proc_base_reachable_time is
  // then not installed, so drawing a new reachable_time at once is left to that handler.
  if (handler) {
    t->neigh_vars[NEIGH_VAR_RETRANS_TIME].proc_handler = handler;
    t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = handler;
    t->neigh_vars[NEIGH_VAR_RETRANS_TIME_MS].proc_handler = handler;
    t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = handler;
  } else {
    t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_proc_base_reachable_time;
    t->neigh_vars[NEIGH_VAR_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_base_reachable_time;
  }
  (void)NEIGH_VAR_UNRES_QLEN;
  char path[64];
  snprintf(path, sizeof(path), "net/%s/neigh/%s", p_name, dev ? dev->name : "default");
  // The registration refers to the rows in t, which therefore live until neigh_sysctl_unregister.
  t->sysctl_header = register_net_sysctl(&init_net, path, t->neigh_vars);
  if (!t->sysctl_header) {
    kfree(t);
    return -ENOBUFS;
  }
  p->sysctl_table = t;
  return 0;
}

void neigh_sysctl_unregister(neigh_parms *p) {
  auto *t = (neigh_sysctl_table *)p->sysctl_table;
  if (!t) return;
  // Cleared first, so a repeated call returns at once. The rows are freed only after the
  // unregistration that still uses them.
  p->sysctl_table = nullptr;
  unregister_net_sysctl_table(t->sysctl_header);
  kfree(t);
}
