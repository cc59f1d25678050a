// The sysctl conversion handlers (text to and from strings, integer and
// long vectors, with optional bounds and time units) and the base tables
// under /proc/sys/kernel, vm and fs.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/rwsem.h>
#include <veska/cred.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/sysctl.h>
#include <veska/uaccess.h>

namespace {

u32 uaddr(const char *p) { return (u32)(uintptr_t)p; }

// --- strings ---------------------------------------------------------------------

int do_proc_dostring(char *data, int maxlen, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  if (!data || !maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  if (write) {
    // A write replaces the whole value; it ends at a newline or NUL.
    size_t len = 0;
    while (len < *lenp && len < (size_t)maxlen - 1) {
      char c;
      if (copy_from_user(&c, uaddr(ubuf) + (u32)len, 1)) return -EFAULT;
      if (c == 0 || c == '\n') break;
      data[len++] = c;
    }
    data[len] = 0;
  } else {
    size_t len = strnlen(data, (size_t)maxlen);
    if (len > *lenp) len = *lenp;
    if (len && copy_to_user(uaddr(ubuf), data, (u32)len)) return -EFAULT;
    if (len < *lenp) {
      if (copy_to_user(uaddr(ubuf) + (u32)len, "\n", 1)) return -EFAULT;
      len++;
    }
    *lenp = len;
  }
  *ppos += (loff_t)*lenp;
  return 0;
}

// --- integer vectors ------------------------------------------------------------------

constexpr size_t TMPBUFLEN = 22;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The user's text as a NUL-terminated kernel copy of at most a page.
char *copy_write_text(const char *ubuf, size_t len, int *err) {
  if (len > 4096 - 1) len = 4096 - 1;
  char *k = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!k) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (copy_from_user(k, uaddr(ubuf), (u32)len)) {
    kfree(k);
    *err = -EFAULT;
    return nullptr;
  }
  k[len] = 0;
  return k;
}

// Converts the value of one element between its stored form and a signed
// 64-bit text value; false for a value outside the element's rules.
struct vec_ops {
  size_t elem_size;
  bool (*to_text)(const void *elem, long long *out);
  bool (*from_text)(long long v, void *elem, const sysctl_table *t);
};

int do_proc_vec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos, const vec_ops &ops) {
  if (!t->data || !t->maxlen || !*lenp || (*ppos && !write)) {
    *lenp = 0;
    return 0;
  }
  size_t n = (size_t)t->maxlen / ops.elem_size;
  char *base = (char *)t->data;
  if (write) {
    int err = 0;
    char *text = copy_write_text(ubuf, *lenp, &err);
    if (!text) return err;
    char *p = text;
    size_t i = 0;
    err = 0;
    for (; i < n; i++) {
      while (*p && is_space(*p)) p++;
      if (!*p) break;
      char *end = p;
      while (*end && !is_space(*end)) end++;
      char save = *end;
      *end = 0;
      long long v;
      if (kstrtoll(p, 10, &v) || !ops.from_text(v, base + i * ops.elem_size, t)) {
        err = -EINVAL;
        break;
      }
      *end = save;
      p = end;
    }
    if (!err && i == 0) err = -EINVAL;
    kfree(text);
    if (err) return err;
  } else {
    char *out = (char *)kmalloc(n * TMPBUFLEN + 2, GFP_KERNEL);
    if (!out) return -ENOMEM;
    size_t len = 0;
    for (size_t i = 0; i < n; i++) {
      long long v;
      ops.to_text(base + i * ops.elem_size, &v);
      len += (size_t)snprintf(out + len, TMPBUFLEN + 1, "%s%lld", i ? "\t" : "", v);
    }
    out[len++] = '\n';
    if (len > *lenp) len = *lenp;
    int err = copy_to_user(uaddr(ubuf), out, (u32)len) ? -EFAULT : 0;
    kfree(out);
    if (err) return err;
    *lenp = len;
  }
  *ppos += (loff_t)*lenp;
  return 0;
}

bool int_to_text(const void *e, long long *out) {
  *out = *(const int *)e;
  return true;
}
bool int_from_text(long long v, void *e, const sysctl_table *) {
  if (v < -0x80000000ll || v > 0x7fffffffll) return false;
  *(int *)e = (int)v;
  return true;
}
bool int_minmax_from_text(long long v, void *e, const sysctl_table *t) {
  if (t->extra1 && v < *(const int *)t->extra1) return false;
  if (t->extra2 && v > *(const int *)t->extra2) return false;
  return int_from_text(v, e, t);
}
bool jiffies_to_text(const void *e, long long *out) {
  *out = *(const int *)e / HZ;
  return true;
}
bool jiffies_from_text(long long v, void *e, const sysctl_table *) {
  if (v < 0 || v > 0x7fffffffll / HZ) return false;
  *(int *)e = (int)(v * HZ);
  return true;
}
bool userhz_to_text(const void *e, long long *out) {
  *out = jiffies_to_clock_t(*(const int *)e);
  return true;
}
bool userhz_from_text(long long v, void *e, const sysctl_table *) {
  if (v < 0 || v > 0x7fffffffll) return false;
  *(int *)e = (int)clock_t_to_jiffies((unsigned long)v);
  return true;
}
bool ms_to_text(const void *e, long long *out) {
  *out = jiffies_to_msecs((unsigned long)*(const int *)e);
  return true;
}
bool ms_from_text(long long v, void *e, const sysctl_table *) {
  if (v < 0 || v > 0x7fffffffll) return false;
  *(int *)e = (int)msecs_to_jiffies((unsigned)v);
  return true;
}
bool ulong_to_text(const void *e, long long *out) {
  *out = (long long)*(const unsigned long *)e;
  return true;
}
bool ulong_minmax_from_text(long long v, void *e, const sysctl_table *t) {
  if (v < 0 || v > 0xffffffffll) return false;
  if (t->extra1 && (unsigned long)v < *(const unsigned long *)t->extra1) return false;
  if (t->extra2 && (unsigned long)v > *(const unsigned long *)t->extra2) return false;
  *(unsigned long *)e = (unsigned long)v;
  return true;
}
bool ulong_ms_to_text(const void *e, long long *out) {
  *out = jiffies_to_msecs(*(const unsigned long *)e);
  return true;
}
bool ulong_ms_from_text(long long v, void *e, const sysctl_table *t) {
  if (v < 0 || v > 0xffffffffll) return false;
  unsigned long j = msecs_to_jiffies((unsigned)v);
  if (t->extra1 && j < *(const unsigned long *)t->extra1) return false;
  if (t->extra2 && j > *(const unsigned long *)t->extra2) return false;
  *(unsigned long *)e = j;
  return true;
}

constinit const vec_ops int_ops = {sizeof(int), int_to_text, int_from_text};
constinit const vec_ops int_minmax_ops = {sizeof(int), int_to_text, int_minmax_from_text};
constinit const vec_ops jiffies_ops = {sizeof(int), jiffies_to_text, jiffies_from_text};
constinit const vec_ops userhz_ops = {sizeof(int), userhz_to_text, userhz_from_text};
constinit const vec_ops ms_ops = {sizeof(int), ms_to_text, ms_from_text};
constinit const vec_ops ulong_minmax_ops = {sizeof(unsigned long), ulong_to_text, ulong_minmax_from_text};
constinit const vec_ops ulong_ms_ops = {sizeof(unsigned long), ulong_ms_to_text, ulong_ms_from_text};

}  // namespace

int proc_dostring(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_dostring((char *)t->data, t->maxlen, write, ubuf, lenp, ppos);
}
int proc_dointvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, int_ops);
}
int proc_dointvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, int_minmax_ops);
}
int proc_dointvec_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, jiffies_ops);
}
int proc_dointvec_userhz_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, userhz_ops);
}
int proc_dointvec_ms_jiffies(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, ms_ops);
}
int proc_doulongvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, ulong_minmax_ops);
}
int proc_doulongvec_ms_jiffies_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return do_proc_vec(t, write, ubuf, lenp, ppos, ulong_ms_ops);
}

// --- base tables -------------------------------------------------------------------

namespace {

sysctl_poll hostname_poll = {0, __WAITQUEUE_HEAD_INITIALIZER(hostname_poll.wait)};
sysctl_poll domainname_poll = {0, __WAITQUEUE_HEAD_INITIALIZER(domainname_poll.wait)};

// The names of the UTS namespace: read and written under uts_sem through a
// copy, so a reader never sees half of a write.
int proc_do_uts_string(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  char tmp[UTS_FIELD_LEN];
  sysctl_table copy = *t;
  copy.data = tmp;
  {
    rwsem_read_guard g(&uts_sem);
    memcpy(tmp, t->data, sizeof(tmp));
  }
  int r = proc_dostring(&copy, write, ubuf, lenp, ppos);
  if (write && !r) {
    {
      rwsem_write_guard g(&uts_sem);
      memcpy(t->data, tmp, sizeof(tmp));
    }
    sysctl_poll_notify(t->poll);
  }
  return r;
}

int ngroups_max_value = NGROUPS_MAX;
int overflow_min = 0, overflow_max = 65534;

sysctl_table kernel_rows[] = {
    {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = UTS_FIELD_LEN, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = UTS_FIELD_LEN, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "version", .data = init_uts_ns.name.version, .maxlen = UTS_FIELD_LEN, .mode = 0444,
     .proc_handler = proc_do_uts_string},
    {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = UTS_FIELD_LEN, .mode = 0644,
     .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
    {.procname = "domainname", .data = init_uts_ns.name.domainname, .maxlen = UTS_FIELD_LEN, .mode = 0644,
     .proc_handler = proc_do_uts_string, .poll = &domainname_poll},
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &overflow_min, .extra2 = &overflow_max},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &overflow_min, .extra2 = &overflow_max},
    {.procname = "ngroups_max", .data = &ngroups_max_value, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {}};

int zero = 0, two = 2;

sysctl_table fs_rows[] = {
    {.procname = "suid_dumpable", .data = &suid_dumpable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {}};

}  // namespace

void sysctl_base_tables_register() {
  (void)register_sysctl("kernel", kernel_rows);
  (void)register_sysctl("fs", fs_rows);
}
