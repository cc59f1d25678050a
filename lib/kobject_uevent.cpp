// Device events: the key=value environment of an object's event, its
// sequence number, and its delivery to the event sockets (netlink
// protocol 15, group 1) and to the event helper. The self-test tap sees
// each event in the sockets' wire format too.
//
// Image only: the sending mutex sleeps.
#if !defined(VESKA_HOST)
#include <veska/kobject.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";

namespace {

// Serialises sequence numbers with sending, so listeners see events in order.
constinit DEFINE_MUTEX(uevent_sock_mutex);

constexpr const char *kobject_actions[KOBJ_MAX] = {"add", "remove", "change", "move", "online", "offline"};

// The wire format of the event sockets: "ACTION@DEVPATH", a NUL, then every
// key with its NUL.
// One event socket per namespace.
struct uevent_sock {
  list_head list;
  sock *sk;
};
LIST_HEAD(uevent_sock_list);

// The namespace operations that decide who hears an object's event: its
// own, or for an object without them, those of its set's parent.
const kobj_ns_type_operations *kobj_event_ns_ops(kobject *kobj) {
  const kobj_ns_type_operations *ops = kobject_ns_ops(kobj);
  if (!ops && kobj->kset && kobj->kset->kobj.parent) ops = kobject_ns_ops(kobj->kset->kobj.parent);
  if (!ops || !ops->netlink_ns || !kobj->ktype->namespace_) return nullptr;
  return ops;
}

// Non-zero keeps the event from a listener of another namespace.
int kobj_bcast_filter(sock *dsk, skbuff *, void *data) {
  kobject *kobj = (kobject *)data;
  return kobj_event_ns_ops(kobj)->netlink_ns(dsk) != kobj->ktype->namespace_(kobj);
}

// The event to every socket with listeners in group 1 from `first` on (the
// first with listeners); the last such socket's result. Congestion and the
// absence of listeners are not errors. A tagged object's event reaches only
// the listeners of its namespace.
noinline int uevent_broadcast_from(uevent_sock *first, kobject *kobj, const char *action_string,
                                   const char *devpath, const uevent_env *env) {
  int retval = 0;
  int filtered = kobj_event_ns_ops(kobj) && kobj->ktype->namespace_(kobj);
  for (uevent_sock *ue_sk = first; &ue_sk->list != &uevent_sock_list; ue_sk = list_next_entry(ue_sk, list)) {
    sock *uevent_sock = ue_sk->sk;
    if (ue_sk != first && !netlink_has_listeners(uevent_sock, 1)) continue;
    size_t len = strlen(action_string) + strlen(devpath) + 2;
    skbuff *skb = alloc_skb((unsigned)(len + env->buflen), GFP_KERNEL);
    if (!skb) {
      retval = -ENOMEM;
      continue;
    }
    char *scratch = (char *)skb_put(skb, (unsigned)len);
    sprintf(scratch, "%s@%s", action_string, devpath);
    memcpy(skb_put(skb, (unsigned)env->buflen), env->buf, (size_t)env->buflen);
    NETLINK_CB(skb) = {};
    NETLINK_CB(skb).dst_group = 1;
    retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL, filtered ? kobj_bcast_filter : nullptr,
                                        kobj);
    if (retval == -ENOBUFS || retval == -ESRCH) retval = 0;
  }
  return retval;
}

// Nearly always no socket has listeners: that answer is the listener tests
// alone, in the event's frame.
__always_inline int uevent_broadcast_netlink(kobject *kobj, const char *action_string, const char *devpath,
                             const uevent_env *env) {
  uevent_sock *ue_sk;
  list_for_each_entry (ue_sk, &uevent_sock_list, list)
    if (netlink_has_listeners(ue_sk->sk, 1)) return uevent_broadcast_from(ue_sk, kobj, action_string, devpath, env);
  return 0;
}

int uevent_net_init_op(net_namespace *net) { return uevent_net_init(net); }
void uevent_net_exit_op(net_namespace *net) { uevent_net_exit(net); }

pernet_ops uevent_net_ops = {
    .init = uevent_net_init_op,
    .exit = uevent_net_exit_op,
};

noinline void uevent_tap_send(const char *action_string, const char *devpath, const uevent_env *env) {
  size_t len = strlen(action_string) + strlen(devpath) + 2;
  char *packet = (char *)kmalloc(len + env->buflen, GFP_KERNEL);
  if (!packet) return;
  sprintf(packet, "%s@%s", action_string, devpath);
  memcpy(packet + len, env->buf, env->buflen);
  uevent_selftest_tap(packet, len + env->buflen);
  kfree(packet);
}

// Only the self-tests listen here: the test of the tap is the event's own.
__always_inline void uevent_tap(const char *action_string, const char *devpath, const uevent_env *env) {
  if (uevent_selftest_tap) uevent_tap_send(action_string, devpath, env);
}

noinline int uevent_argv_no_room() {
  WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
  return -ENOMEM;
}

// The helper's argument, the subsystem's name, copied in the pass that
// finds its end, where it fits with its terminator.
__always_inline int init_uevent_argv(uevent_env *env, const char *subsystem) {
  int room = (int)sizeof(env->buf) - env->buflen;
  if (room <= 0) return uevent_argv_no_room();
  char *start = env->buf + env->buflen, *o = start, *last = start + room - 1;
  for (; *subsystem; subsystem++) {
    if (o == last) return uevent_argv_no_room();
    *o++ = *subsystem;
  }
  *o = '\0';
  env->argv[0] = uevent_helper;
  env->argv[1] = start;
  env->argv[2] = nullptr;
  env->buflen += (int)(o - start + 1);
  return 0;
}

// The helper's request and the event's environment in one allocation, the
// request first: whoever frees the request (the helper when it is done, or
// the refusal of a disabled helper) frees the environment with it.
struct uevent_request {
  usermodehelper_request info;
  uevent_env env;
};

// Whether the object lives in the initial namespace, the only one the helper hears of.
bool kobj_usermode_filter(kobject *kobj) {
  const kobj_ns_type_operations *ops = kobject_ns_ops(kobj);
  if (ops) {
    const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
    const void *ns = kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
    if (ns) return ns != init_ns;
  }
  return false;
}

}  // namespace

int kobject_action_parse(const char *buf, size_t count, kobject_action *type) {
  size_t count_first = count;
  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0')) count_first--;
  if (!count_first) return -EINVAL;
  for (int action = 0; action < KOBJ_MAX; action++) {
    if (strncmp(kobject_actions[action], buf, count_first) != 0) continue;
    if (kobject_actions[action][count_first] != '\0') continue;
    *type = (kobject_action)action;
    return 0;
  }
  return -EINVAL;
}

namespace {

// Appends `len` bytes of `src` at out[n...], as far as `space` allows, and
// returns the new length.
int uevent_put(char *out, int space, int n, const char *src, size_t len) {
  if (n < space) memcpy(out + n, src, (size_t)(space - n) < len ? (size_t)(space - n) : len);
  return n + (int)len;
}

int uevent_put_decimal(char *out, int space, int n, u64 v) {
  char digits[20];
  int k = (int)sizeof digits;
  if (v >> 32) {
    do {
      digits[--k] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
  } else {
    u32 w = (u32)v;
    do {
      digits[--k] = (char)('0' + w % 10);
      w /= 10;
    } while (w);
  }
  return uevent_put(out, space, n, digits + k, sizeof digits - (size_t)k);
}

// The keys of an event are literal text with plain %s, %d, %i, %u and %llu
// conversions nearly always: those are put together here, as vsnprintf
// would (the same text, terminator and returned length), in runs copied
// whole rather than through its general machinery. -1 for any other
// format (a string in the first page included), which then goes to vsnprintf.
int uevent_format_plain(char *out, int space, const char *fmt, va_list args) {
  int n = 0;
  for (const char *p = fmt; *p;) {
    if (*p != '%') {
      const char *run = p;
      while (*p && *p != '%') p++;
      n = uevent_put(out, space, n, run, (size_t)(p - run));
      continue;
    }
    switch (*++p) {
    case 's': {
      const char *str = va_arg(args, const char *);
      if ((uintptr_t)str < 4096) return -1;  // the formatter prints "(null)"
      n = uevent_put(out, space, n, str, strlen(str));
      break;
    }
    case 'd':
    case 'i': {
      int v = va_arg(args, int);
      if (v < 0) n = uevent_put(out, space, n, "-", 1);
      n = uevent_put_decimal(out, space, n, v < 0 ? -(u32)v : (u32)v);
      break;
    }
    case 'u': n = uevent_put_decimal(out, space, n, va_arg(args, unsigned)); break;
    case 'l':
      if (p[1] != 'l' || p[2] != 'u') return -1;
      p += 2;
      n = uevent_put_decimal(out, space, n, va_arg(args, unsigned long long));
      break;
    default: return -1;
    }
    p++;
  }
  if (space > 0) out[n < space ? n : space - 1] = '\0';
  return n;
}

noinline int uevent_too_many_keys() {
  WARN(1, "add_uevent_var: too many keys\n");
  return -ENOMEM;
}

// Nothing is added: the key's first byte ends the text again.
noinline int uevent_no_room(char *out) {
  out[0] = '\0';
  WARN(1, "add_uevent_var: buffer size too small\n");
  return -ENOMEM;
}

// A key made of a fixed prefix and a string value (or just the prefix),
// added without going through a format: the keys every event has. The
// same limits and results as add_uevent_var. Inline, so that the prefix's
// length is known where it is copied; the value is copied in the pass
// that finds its end.
__always_inline int add_uevent_key(uevent_env *env, const char *prefix, size_t prefix_len, const char *value) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) return uevent_too_many_keys();
  size_t space = sizeof(env->buf) - (size_t)env->buflen;
  char *out = &env->buf[env->buflen];
  if (prefix_len >= space) return uevent_no_room(out);
  __builtin_memcpy(out, prefix, prefix_len);
  char *p = out + prefix_len;
  char *last = out + space - 1;  // the terminator's last possible place
  if (value)
    for (; *value; value++) {
      if (p == last) return uevent_no_room(out);
      *p++ = *value;
    }
  *p = '\0';
  env->envp[env->envp_idx++] = out;
  env->buflen += (int)(p - out + 1);
  return 0;
}

template <size_t N>
__always_inline int add_uevent_key(uevent_env *env, const char (&prefix)[N], const char *value = nullptr) {
  return add_uevent_key(env, prefix, N - 1, value);
}

// "DEVPATH=" and the object's path written in place (the path's own text is
// the key's value, which the event's header and the listeners' copy name
// too): -ENOENT when an object on the way up has no name, the limits and
// results of add_uevent_var otherwise.
int add_uevent_devpath(uevent_env *env, kobject *kobj, const char **devpath) {
  static const char prefix[] = "DEVPATH=";
  constexpr size_t prefix_len = sizeof(prefix) - 1;
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    if (!kobject_path_put(kobj, nullptr, 0)) return -ENOENT;
    WARN(1, "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  size_t space = sizeof(env->buf) - (size_t)env->buflen;
  char *out = &env->buf[env->buflen];
  int len = space > prefix_len ? kobject_path_put(kobj, out + prefix_len, space - prefix_len)
                               : kobject_path_put(kobj, nullptr, 0);
  if (!len) return -ENOENT;
  if (len < 0) {
    out[0] = '\0';
    WARN(1, "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  // Eight bytes of known text: stores in place, not a call.
  __builtin_memcpy(out, prefix, prefix_len);
  env->envp[env->envp_idx++] = out;
  env->buflen += (int)(prefix_len + (size_t)len + 1);
  *devpath = out + prefix_len;
  return 0;
}

}  // namespace

int add_uevent_var(uevent_env *env, const char *format, ...) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) {
    WARN(1, "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  char *out = &env->buf[env->buflen];
  int space = (int)sizeof(env->buf) - env->buflen;
  va_list args, plain;
  va_start(args, format);
  va_copy(plain, args);
  int len = uevent_format_plain(out, space, format, plain);
  va_end(plain);
  if (len < 0) len = vsnprintf(out, (size_t)space, format, args);
  va_end(args);
  if (len >= (int)sizeof(env->buf) - env->buflen) {
    // Nothing was added: the fill length stays where it was.
    env->buf[env->buflen] = '\0';
    WARN(1, "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  env->buflen += len + 1;
  return 0;
}

namespace {

// SEQNUM's key without room for the longest number: through the key's
// checked copy.
noinline int add_uevent_seqnum_checked(uevent_env *env, u64 seqnum) {
  char digits[21];
  *decimal_put(digits, seqnum) = '\0';
  return add_uevent_key(env, "SEQNUM=", digits);
}

// "SEQNUM=" and the number, the key "SEQNUM=%llu" gives, without the format.
// With room for the longest number the digits go straight into the text,
// in the event's frame.
__always_inline int add_uevent_seqnum(uevent_env *env, u64 seqnum) {
  static const char prefix[] = "SEQNUM=";
  constexpr size_t longest = sizeof(prefix) - 1 + 20 + 1;
  size_t space = sizeof(env->buf) - (size_t)env->buflen;
  if (likely(env->envp_idx < UEVENT_NUM_ENVP && space >= longest)) {
    char *out = &env->buf[env->buflen];
    __builtin_memcpy(out, prefix, sizeof(prefix) - 1);
    char *end = decimal_put(out + sizeof(prefix) - 1, seqnum);
    *end = '\0';
    env->envp[env->envp_idx++] = out;
    env->buflen += (int)(end - out + 1);
    return 0;
  }
  return add_uevent_seqnum_checked(env, seqnum);
}

}  // namespace

namespace {

// add_uevent_key for a prefix whose length is not known where it is
// copied: the prefix and then the value copied as their ends are found,
// with the same room and results (a key fits with its terminator in what
// is left of the text area).
int add_uevent_key_bytes(uevent_env *env, const char *prefix, const char *value) {
  if (env->envp_idx >= UEVENT_NUM_ENVP) return uevent_too_many_keys();
  size_t space = sizeof(env->buf) - (size_t)env->buflen;
  char *out = &env->buf[env->buflen];
  if (!space) return uevent_no_room(out);
  char *p = out, *last = out + space - 1;
  for (; *prefix; prefix++) {
    if (p == last) return uevent_no_room(out);
    *p++ = *prefix;
  }
  for (; *value; value++) {
    if (p == last) return uevent_no_room(out);
    *p++ = *value;
  }
  *p = '\0';
  env->envp[env->envp_idx++] = out;
  env->buflen += (int)(p - out + 1);
  return 0;
}

}  // namespace

int add_uevent_key_str(uevent_env *env, const char *prefix, const char *value) {
  // The formatter's text for a pointer into the first page.
  if ((uintptr_t)value < 4096) value = "(null)";
  return add_uevent_key_bytes(env, prefix, value);
}

int add_uevent_key_u32(uevent_env *env, const char *prefix, u32 value) {
  char digits[11];
  *decimal_put32(digits, value) = '\0';
  return add_uevent_key_bytes(env, prefix, digits);
}

int kobject_uevent_env(kobject *kobj, kobject_action action, char *envp_ext[]) {
  const char *action_string = kobject_actions[action];
  kobject *top_kobj = kobj;
  while (!top_kobj->kset && top_kobj->parent) top_kobj = top_kobj->parent;
  if (!top_kobj->kset) return -EINVAL;
  kset *kset = top_kobj->kset;
  const kset_event_ops *uevent_ops = kset->uevent_ops;

  if (kobj->uevent_suppress) return 0;
  if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) return 0;
  const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj) : kobject_name(&kset->kobj);
  if (!subsystem) return 0;

  // Nothing is cleared: every key ends in its own terminator and is read
  // only up to the key count, the helper's arguments are written with it,
  // and the key table's terminator is written for the helper (clearing the
  // two kilobytes of text cost more than filling in the event, and the 36
  // words of tables and counts more than the three stores).
  uevent_request *req = (uevent_request *)kmalloc(sizeof(*req), GFP_KERNEL);
  if (!req) return -ENOMEM;
  uevent_env *env = &req->env;
  env->envp_idx = 0;
  env->buflen = 0;
  int retval = 0;
  const char *devpath;
  retval = add_uevent_key(env, "ACTION=", action_string);
  if (retval) goto exit;
  retval = add_uevent_devpath(env, kobj, &devpath);
  if (retval) goto exit;
  retval = add_uevent_key(env, "SUBSYSTEM=", subsystem);
  if (retval) goto exit;
  if (envp_ext) {
    for (int i = 0; envp_ext[i]; i++) {
      retval = add_uevent_key(env, "", envp_ext[i]);
      if (retval) goto exit;
    }
  }
  if (uevent_ops && uevent_ops->uevent) {
    retval = uevent_ops->uevent(kset, kobj, env);
    if (retval) goto exit;
  }
  if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
  else if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;

  {
    mutex_guard g(&uevent_sock_mutex);
    // The number stays used even when the key does not fit.
    retval = add_uevent_seqnum(env, ++uevent_seqnum);
    if (retval) goto exit;
    uevent_tap(action_string, devpath, env);
    retval = uevent_broadcast_netlink(kobj, action_string, devpath, env);
  }
  // The helper runs with full privileges: its path is only ever set by
  // root (the files that change it are root-only).
  if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
    retval = add_uevent_key(env, "HOME=/");
    if (retval) goto exit;
    retval = add_uevent_key(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    if (retval) goto exit;
    retval = init_uevent_argv(env, subsystem);
    if (retval) goto exit;
    // A table filled by its 32 keys has no room for one.
    if (env->envp_idx < UEVENT_NUM_ENVP) env->envp[env->envp_idx] = nullptr;
    call_usermodehelper_fill(&req->info, env->argv[0], env->argv, env->envp, nullptr, nullptr, env);
    // The request owns the environment now.
    return call_usermodehelper_exec(&req->info, UMH_NO_WAIT);
  }
exit:
  kfree(req);
  return retval;
}

int kobject_uevent(kobject *kobj, kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

u64 uevent_next_seqnum() {
  mutex_guard g(&uevent_sock_mutex);
  return ++uevent_seqnum;
}

int broadcast_uevent(skbuff *skb, u32 pid, u32 group, gfp_t allocation) {
  int ret = 0;
  mutex_guard g(&uevent_sock_mutex);
  uevent_sock *ue_sk;
  list_for_each_entry (ue_sk, &uevent_sock_list, list) {
    skbuff *skb2 = skb_clone(skb, allocation);
    // A copy that cannot be made ends the round without an error.
    if (!skb2) break;
    ret = netlink_broadcast(ue_sk->sk, skb2, pid, group, allocation);
    if (ret) break;
  }
  consume_skb(skb);
  return ret;
}

int uevent_net_init(net_namespace *net) {
  netlink_kernel_cfg cfg = {};
  cfg.groups = 1;
  cfg.flags = NL_CFG_F_NONROOT_RECV;
  uevent_sock *ue_sk = (uevent_sock *)kzalloc(sizeof(uevent_sock), GFP_KERNEL);
  if (!ue_sk) return -ENOMEM;
  ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
  if (!ue_sk->sk) {
    pr_err("kobject_uevent: unable to create netlink socket!\n");
    kfree(ue_sk);
    return -ENODEV;
  }
  mutex_guard g(&uevent_sock_mutex);
  list_add_tail(&ue_sk->list, &uevent_sock_list);
  return 0;
}

void uevent_net_exit(net_namespace *) {
  uevent_sock *ue_sk = nullptr, *it;
  {
    mutex_guard g(&uevent_sock_mutex);
    list_for_each_entry (it, &uevent_sock_list, list) {
      ue_sk = it;
      list_del(&ue_sk->list);
      break;
    }
  }
  if (!ue_sk) return;
  netlink_kernel_release(ue_sk->sk);
  kfree(ue_sk);
}

namespace {
int __init uevent_init() { return register_pernet_subsys(&uevent_net_ops); }
postcore_initcall(uevent_init);
}  // namespace
#endif
