// Kernel objects, sets and device events: names and paths, the last put's
// order (remove event, then deletion, then release), set search, event
// filtering, key overflow, action parsing, sequence numbers and the move
// event's old path. Events are seen through the self-test tap in the
// netlink wire format.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/sock.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

#include "uevent_tap.h"

namespace {

struct tracked {
  kobject kobj;
  int released;
  bool in_sysfs_at_release;
  int events_at_release;
};

void tracked_release(kobject *kobj) {
  tracked *t = container_of(kobj, tracked, kobj);
  t->released++;
  t->in_sysfs_at_release = kobj->state_in_sysfs;
  t->events_at_release = uevent_tap_count;
}

kobj_type tracked_ktype = {.release = tracked_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = nullptr,
                           .child_ns_type = nullptr, .namespace_ = nullptr};

int filter_result = 1;
int st_filter(kset *, kobject *) { return filter_result; }
int st_add_vars(kset *, kobject *, uevent_env *env) { return add_uevent_var(env, "STKEY=1"); }
constinit const kset_event_ops st_ops = {.filter = st_filter, .name = nullptr, .uevent = st_add_vars};

// A directory whose children carry network-namespace tags, and children
// tagged with the namespace their embedding record names.
void dynamic_kobj_release_for_test(kobject *kobj) { kfree(kobj); }
const kobj_ns_type_operations *ns_parent_child_ns(kobject *) { return &net_ns_type_operations; }
kobj_type ns_parent_ktype = {.release = dynamic_kobj_release_for_test, .sysfs_ops = &kobj_sysfs_ops,
                             .default_attrs = nullptr, .child_ns_type = ns_parent_child_ns, .namespace_ = nullptr};
struct tagged {
  kobject kobj;
  const void *ns;
};
void tagged_release(kobject *kobj) { kfree(container_of(kobj, tagged, kobj)); }
const void *tagged_ns(kobject *kobj) { return container_of(kobj, tagged, kobj)->ns; }
kobj_type tagged_ktype = {.release = tagged_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = nullptr,
                          .child_ns_type = nullptr, .namespace_ = tagged_ns};

}  // namespace

SELFTEST(kobject, names_and_paths) {
  quiet_uevent_helper quiet;
  kobject *a = kobject_create_and_add("a", nullptr);
  ASSERT_TRUE(a);
  kobject *b = kobject_create_and_add("b", a);
  kobject *c = kobject_create_and_add("c", b);
  char *path = kobject_get_path(c, GFP_KERNEL);
  EXPECT_STREQ(path, "/a/b/c");
  EXPECT_EQ(ksize(path) >= 7, true);
  kfree(path);
  // Names of every length up to past the short copy's 32 bytes, each under
  // one of 1 to 3 bytes: every alignment of each end of the copy.
  for (int len = 1; len <= 40; len++) {
    char name[48], want[64], put[64];
    for (int i = 0; i < len; i++) name[i] = (char)('A' + (i * 7 + len) % 26);
    name[len] = 0;
    kobject *n = kobject_create_and_add(name, len % 3 == 0 ? a : len % 3 == 1 ? b : c);
    ASSERT_TRUE(n);
    snprintf(want, sizeof want, "%s/%s", len % 3 == 0 ? "/a" : len % 3 == 1 ? "/a/b" : "/a/b/c", name);
    char *got = kobject_get_path(n, GFP_KERNEL);
    EXPECT_STREQ(got, want);
    kfree(got);
    memset(put, 'x', sizeof put);
    EXPECT_EQ(kobject_path_put(n, put, sizeof put), (int)strlen(want));
    EXPECT_STREQ(put, want);
    kobject_put(n);
  }
  kobject *s = kobject_create_and_add("a/b", a);
  EXPECT_STREQ(kobject_name(s), "a!b");
  // Formatted names change their '/' too; a name set again replaces the
  // first, and a "%s" of a first-page pointer is the formatter's "(null)".
  kobject *f = kobject_alloc_plain();
  ASSERT_TRUE(kobject_set_name(f, "%s", (const char *)8) == 0);
  EXPECT_STREQ(kobject_name(f), "(null)");
  ASSERT_TRUE(kobject_set_name(f, "/x/%d/", 12) == 0);
  EXPECT_STREQ(kobject_name(f), "!x!12!");
  EXPECT_EQ(ksize(kobject_name(f)) >= 7, true);
  kobject_put(f);
  // An empty name is refused.
  kobject *e = kobject_alloc_plain();
  EXPECT_EQ(kobject_add(e, a, "%s", ""), -EINVAL);
  kobject_put(e);
  kobject_put(s);
  kobject_put(c);
  kobject_put(b);
  kobject_put(a);
}

SELFTEST(kobject, last_put_sends_remove_then_releases) {
  quiet_uevent_helper quiet;
  kset *set = kset_create_and_add("st_kset", &st_ops, nullptr);
  ASSERT_TRUE(set);
  tracked *t = (tracked *)kzalloc(sizeof(*t), GFP_KERNEL);
  t->kobj.kset = set;
  ASSERT_TRUE(kobject_init_and_add(&t->kobj, &tracked_ktype, nullptr, "obj") == 0);
  EXPECT_EQ(t->kobj.parent, &set->kobj);
  uevent_tap_start();
  EXPECT_EQ(kobject_uevent(&t->kobj, KOBJ_ADD), 0);
  EXPECT_EQ(uevent_tap_count, 1);
  kobject_put(&t->kobj);
  EXPECT_EQ(t->released, 1);
  EXPECT_FALSE(t->in_sysfs_at_release);
  // The "remove" went out before the release ran.
  EXPECT_EQ(t->events_at_release, 2);
  EXPECT_TRUE(uevent_tap_has(1, "ACTION=remove"));
  EXPECT_TRUE(uevent_tap_has(1, "DEVPATH=/st_kset/obj"));
  EXPECT_TRUE(uevent_tap_has(1, "SUBSYSTEM=st_kset"));
  uevent_tap_stop();
  kfree(t);
  kset_unregister(set);
}

SELFTEST(kobject, kset_find_by_name_returns_first) {
  quiet_uevent_helper quiet;
  kset *set = kset_create_and_add("st_find", nullptr, nullptr);
  ASSERT_TRUE(set);
  kobject *one = kobject_alloc_plain(), *two = kobject_alloc_plain();
  one->kset = set;
  two->kset = set;
  // Two members of one name cannot share a directory: the second lives under
  // another parent while still being a member of the set.
  kobject *elsewhere = kobject_create_and_add("st_find_elsewhere", nullptr);
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(kobject_add(one, nullptr, "twin") == 0);
  kobject *dup = kobject_alloc_plain();
  dup->kset = set;
  EXPECT_EQ(kobject_add(dup, nullptr, "twin"), -EEXIST);
  kobject_put(dup);
  ASSERT_TRUE(kobject_add(two, elsewhere, "twin") == 0);
  kobject *found = kset_find_by_name(set, "twin");
  EXPECT_EQ(found, one);
  kobject_put(found);
  EXPECT_EQ(kset_find_by_name(set, "none"), (kobject *)nullptr);
  // Names that start alike are told apart by the whole compare.
  static const char *const others[] = {"twi", "twins", "twig", "t", "Twin", ""};
  for (const char *other : others)
    EXPECT_EQ(kset_find_by_name(set, other), (kobject *)nullptr);
  kobject *tw = kobject_alloc_plain();
  tw->kset = set;
  ASSERT_TRUE(kobject_add(tw, nullptr, "twig") == 0);
  found = kset_find_by_name(set, "twig");
  EXPECT_EQ(found, tw);
  kobject_put(found);
  kobject_put(tw);
  kobject_put(two);
  kobject_put(one);
  kobject_put(elsewhere);
  kset_unregister(set);
}

SELFTEST(kobject, namespace_types) {
  quiet_uevent_helper quiet;
  kobj_ns_type_operations other = {};
  other.type = (kobj_ns_type)2;
  EXPECT_EQ(kobject_ns_ops_register(&other), -EINVAL);
  other.type = KOBJ_NS_TYPE_NONE;
  EXPECT_EQ(kobject_ns_ops_register(&other), -EINVAL);
  EXPECT_FALSE(kobject_ns_type_registered(KOBJ_NS_TYPE_NONE));
  // The network core registered the network namespace's table at start-up;
  // the slot takes no second one.
  EXPECT_TRUE(kobject_ns_type_registered(KOBJ_NS_TYPE_NET));
  other.type = KOBJ_NS_TYPE_NET;
  EXPECT_EQ(kobject_ns_ops_register(&other), -EBUSY);
  // Mounting needs system administration; the current namespace is held
  // (its passive count) until dropped.
  EXPECT_TRUE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET));
  {
    cred *c = prepare_creds();
    ASSERT_TRUE(c);
    cap_lower(c->cap_effective, CAP_SYS_ADMIN);
    const cred *old = override_creds(c);
    EXPECT_FALSE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET));
    revert_creds(old);
    put_cred(c);
  }
  int passive = init_net.passive;
  EXPECT_EQ(kobject_ns_grab_current(KOBJ_NS_TYPE_NET), (void *)&init_net);
  EXPECT_EQ(init_net.passive, passive + 1);
  kobject_ns_drop(KOBJ_NS_TYPE_NET, &init_net);
  EXPECT_EQ(init_net.passive, passive);
  // No other type has a table: nothing to grab, any task may mount.
  EXPECT_EQ(kobject_ns_grab_current(KOBJ_NS_TYPE_NONE), (void *)nullptr);
  EXPECT_TRUE(kobject_ns_may_mount(KOBJ_NS_TYPE_NONE));
}

SELFTEST(uevent, filter_and_key_limits) {
  quiet_uevent_helper quiet;
  kset *set = kset_create_and_add("st_ev", &st_ops, nullptr);
  ASSERT_TRUE(set);
  kobject *k = kobject_alloc_plain();
  k->kset = set;
  ASSERT_TRUE(kobject_add(k, nullptr, "k") == 0);
  uevent_tap_start();
  u64 before = uevent_seqnum;
  // A filtered event returns 0 and takes no number.
  filter_result = 0;
  EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
  filter_result = 1;
  EXPECT_EQ(uevent_seqnum, before);
  EXPECT_EQ(uevent_tap_count, 0);
  // Keys in order: the core's three, the caller's, the set's, SEQNUM.
  char extra[] = "EXTRA=x";
  char *envp[] = {extra, nullptr};
  EXPECT_EQ(kobject_uevent_env(k, KOBJ_CHANGE, envp), 0);
  EXPECT_EQ(uevent_seqnum, before + 1);
  char seq[32];
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)(before + 1));
  const char *want[] = {"ACTION=change", "DEVPATH=/st_ev/k", "SUBSYSTEM=st_ev", "EXTRA=x", "STKEY=1", seq};
  EXPECT_TRUE(uevent_tap_equals(0, "change@/st_ev/k", want, 6));
  // 28 extra keys make 33 with the set's and SEQNUM's: refused, nothing sent.
  char *many[30];
  for (int i = 0; i < 28; i++) many[i] = extra;
  many[28] = nullptr;
  EXPECT_EQ(kobject_uevent_env(k, KOBJ_CHANGE, many), -ENOMEM);
  EXPECT_EQ(uevent_tap_count, 1);
  // The path with its terminator, only where it fits.
  char path[9];
  EXPECT_EQ(kobject_path_put(k, path, 8), -ENOSPC);
  EXPECT_EQ(kobject_path_put(k, path, 9), 8);
  EXPECT_STREQ(path, "/st_ev/k");
  // A path longer than the text area is refused as a key that does not
  // fit: nothing sent, no number taken.
  char *name = (char *)kmalloc(2041, GFP_KERNEL);
  ASSERT_TRUE(name);
  memset(name, 'x', 2040);
  name[2040] = 0;
  kobject *deep = kobject_alloc_plain();
  deep->kset = set;
  ASSERT_TRUE(kobject_add(deep, nullptr, "%s", name) == 0);
  u64 seq_before = uevent_seqnum;
  EXPECT_EQ(kobject_uevent(deep, KOBJ_CHANGE), -ENOMEM);
  EXPECT_EQ(uevent_seqnum, seq_before);
  EXPECT_EQ(uevent_tap_count, 1);
  kobject_put(deep);
  // So is a caller's key that does not fit.
  char *bigkey[] = {name, nullptr};
  EXPECT_EQ(kobject_uevent_env(k, KOBJ_CHANGE, bigkey), -ENOMEM);
  EXPECT_EQ(uevent_seqnum, seq_before);
  EXPECT_EQ(uevent_tap_count, 1);
  kfree(name);
  uevent_tap_stop();
  kobject_put(k);
  kset_unregister(set);
}

// The last keys, SEQNUM and the helper's argument (the subsystem's name),
// are taken only where they fit with their terminators; the number is used
// either way.
SELFTEST(uevent, late_keys_need_room) {
  kset *set = kset_create_and_add("st_ev", &st_ops, nullptr);
  ASSERT_TRUE(set);
  kobject *k = kobject_alloc_plain();
  k->kset = set;
  ASSERT_TRUE(kobject_add(k, nullptr, "k") == 0);
  char *key = (char *)kmalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
  ASSERT_TRUE(key);
  // The caller's key that leaves `room` bytes after the keys before it.
  auto send = [&](int before, int room) {
    const int key_len = UEVENT_BUFFER_SIZE - room - before - 1;
    memcpy(key, "EXTRA=", 6);
    memset(key + 6, 'x', (size_t)(key_len - 6));
    key[key_len] = '\0';
    char *envp[] = {key, nullptr};
    return kobject_uevent_env(k, KOBJ_CHANGE, envp);
  };
  auto seq_len = [] {
    char seq[32];
    return snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)(uevent_seqnum + 1)) + 1;
  };
  // ACTION, DEVPATH, SUBSYSTEM and the set's STKEY with their terminators.
  const int core = 14 + 17 + 16 + 8;
  {
    quiet_uevent_helper quiet;
    for (int short_by = 1; short_by >= 0; short_by--) {
      u64 before = uevent_seqnum;
      EXPECT_EQ(send(core, seq_len() - short_by), short_by ? -ENOMEM : 0);
      EXPECT_EQ(uevent_seqnum, before + 1);
    }
  }
  // After SEQNUM, HOME and PATH: "st_ev" and its terminator need six bytes.
  ASSERT_TRUE(uevent_helper[0] != '\0');
  for (int room = 4; room <= 7; room++)
    EXPECT_EQ(send(core + seq_len() + 7 + 35, room), room < 6 ? -ENOMEM : 0);
  kfree(key);
  kobject_put(k);
  kset_unregister(set);
}

// The helper's request and the event's keys are one allocation: a refused
// request gives it back whole, so the next allocation of its size is the
// place the event took.
SELFTEST(uevent, refused_helper_frees_the_event) {
  ASSERT_TRUE(uevent_helper[0] != '\0');
  kset *set = kset_create_and_add("st_ev", &st_ops, nullptr);
  ASSERT_TRUE(set);
  kobject *k = kobject_alloc_plain();
  k->kset = set;
  ASSERT_TRUE(kobject_add(k, nullptr, "k") == 0);
  ASSERT_TRUE(usermodehelper_disable_depth(UMH_DISABLED) == 0);
  const size_t size = sizeof(uevent_env) + 64;
  void *place = kmalloc(size, GFP_KERNEL);
  ASSERT_TRUE(place);
  kfree(place);
  u64 before = uevent_seqnum;
  EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), -EBUSY);
  EXPECT_EQ(uevent_seqnum, before + 1);
  void *again = kmalloc(size, GFP_KERNEL);
  EXPECT_EQ(again, place);
  kfree(again);
  usermodehelper_enable();
  kobject_put(k);
  kset_unregister(set);
}

SELFTEST(uevent, add_var_overflow_adds_nothing) {
  quiet_uevent_helper quiet;
  uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  char *big = (char *)kmalloc(2100, GFP_KERNEL);
  memset(big, 'x', 2099);
  big[2099] = 0;
  EXPECT_EQ(add_uevent_var(env, "A=%s", "1"), 0);
  EXPECT_EQ(add_uevent_var(env, "B=%s", big), -ENOMEM);
  EXPECT_EQ(env->envp_idx, 1);
  EXPECT_EQ(env->buflen, 4);
  for (int i = 1; i < UEVENT_NUM_ENVP; i++) EXPECT_EQ(add_uevent_var(env, "K"), 0);
  EXPECT_EQ(add_uevent_var(env, "K"), -ENOMEM);
  EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
  kfree(big);
  kfree(env);
}

// Keys come out exactly as the formatter writes them, whether the format
// takes the plain path (text, %s, %d, %i, %u, %llu) or the general one.
SELFTEST(uevent, keys_match_the_formatter) {
  quiet_uevent_helper quiet;
  uevent_env *env = (uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  ASSERT_TRUE(env);
  char want[64];
  struct {
    const char *fmt;
    const char *s;
    long long n;
  } cases[] = {
      {"HOME=/", nullptr, 0},          {"ACTION=%s", "add", 0},      {"%s", "DEVPATH=/devices/x", 0},
      {"MINOR=%u", nullptr, 4294967295ll}, {"IFINDEX=%d", nullptr, -2147483648ll}, {"N=%i", nullptr, 0},
      {"SEQNUM=%llu", nullptr, 12345678901234ll}, {"DEVMODE=%#o", nullptr, 0600}, {"E=%s", "", 0},
      {"%s=%s", "A", 0},
  };
  for (auto &c : cases) {
    int before = env->buflen;
    int ret;
    if (strstr(c.fmt, "%llu")) {
      ret = add_uevent_var(env, c.fmt, (unsigned long long)c.n);
      snprintf(want, sizeof want, c.fmt, (unsigned long long)c.n);
    } else if (strstr(c.fmt, "%s=%s")) {
      ret = add_uevent_var(env, c.fmt, c.s, c.s);
      snprintf(want, sizeof want, c.fmt, c.s, c.s);
    } else if (c.s || !strchr(c.fmt, '%')) {
      ret = add_uevent_var(env, c.fmt, c.s);
      snprintf(want, sizeof want, c.fmt, c.s);
    } else {
      ret = add_uevent_var(env, c.fmt, (int)c.n);
      snprintf(want, sizeof want, c.fmt, (int)c.n);
    }
    EXPECT_EQ(ret, 0);
    EXPECT_STREQ(&env->buf[before], want);
    EXPECT_EQ(env->buflen, before + (int)strlen(want) + 1);
  }
  kfree(env);
}

// The format-free keys give add_uevent_var's text, room and results: a run
// of values, and each at every fill of the text area's end.
SELFTEST(uevent, plain_keys_match_add_var) {
  quiet_uevent_helper quiet;
  uevent_env *a = (uevent_env *)kzalloc(sizeof(*a), GFP_KERNEL);
  uevent_env *b = (uevent_env *)kzalloc(sizeof(*b), GFP_KERNEL);
  ASSERT_TRUE(a && b);
  const char *strs[] = {"ttyS0", "", nullptr, (const char *)16};
  const u32 nums[] = {0, 7, 4294967295u};
  for (int fill = UEVENT_BUFFER_SIZE - 24; fill <= UEVENT_BUFFER_SIZE; fill++) {
    for (int k = 0; k < 7; k++) {
      memset(a, 0, sizeof(*a));
      memset(b, 0, sizeof(*b));
      a->buflen = b->buflen = fill;
      int ra, rb;
      if (k < 4) {
        ra = add_uevent_var(a, "DEVNAME=%s", strs[k]);
        rb = add_uevent_key_str(b, "DEVNAME=", strs[k]);
      } else {
        ra = add_uevent_var(a, "MINOR=%u", nums[k - 4]);
        rb = add_uevent_key_u32(b, "MINOR=", nums[k - 4]);
      }
      EXPECT_EQ(ra, rb);
      EXPECT_EQ(a->buflen, b->buflen);
      EXPECT_EQ(a->envp_idx, b->envp_idx);
      if (ra == 0) EXPECT_STREQ(b->envp[0], a->envp[0]);
      if (fill < UEVENT_BUFFER_SIZE) EXPECT_EQ(a->buf[fill], b->buf[fill]);
    }
  }
  // A full key table refuses both.
  a->envp_idx = b->envp_idx = UEVENT_NUM_ENVP;
  a->buflen = b->buflen = 0;
  EXPECT_EQ(add_uevent_key_str(b, "DEVNAME=", "x"), add_uevent_var(a, "DEVNAME=%s", "x"));
  EXPECT_EQ(add_uevent_key_u32(b, "MAJOR=", 1), add_uevent_var(a, "MAJOR=%u", 1u));
  EXPECT_EQ(b->buflen, 0);
  kfree(a);
  kfree(b);
}

SELFTEST(uevent, action_parse) {
  quiet_uevent_helper quiet;
  struct {
    const char *text;
    size_t len;
    int ret;
    kobject_action action;
  } cases[] = {
      {"change\n", 7, 0, KOBJ_CHANGE}, {"add", 3, 0, KOBJ_ADD},   {"offline", 8, 0, KOBJ_OFFLINE},
      {"chang", 5, -EINVAL, KOBJ_MAX}, {"changes", 7, -EINVAL, KOBJ_MAX}, {"", 0, -EINVAL, KOBJ_MAX},
      {"\n", 1, -EINVAL, KOBJ_MAX},
  };
  for (auto &c : cases) {
    kobject_action a = KOBJ_MAX;
    EXPECT_EQ(kobject_action_parse(c.text, c.len, &a), c.ret);
    EXPECT_EQ(a, c.action);
  }
}

SELFTEST(uevent, rename_sends_move_with_old_path) {
  quiet_uevent_helper quiet;
  kset *set = kset_create_and_add("st_mv", &st_ops, nullptr);
  ASSERT_TRUE(set);
  kobject *k = kobject_alloc_plain();
  k->kset = set;
  ASSERT_TRUE(kobject_add(k, nullptr, "old") == 0);
  uevent_tap_start();
  EXPECT_EQ(kobject_rename(k, "new"), 0);
  EXPECT_STREQ(kobject_name(k), "new");
  ASSERT_TRUE(uevent_tap_count == 1);
  char seq[32];
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);
  const char *want[] = {"ACTION=move", "DEVPATH=/st_mv/new", "SUBSYSTEM=st_mv", "DEVPATH_OLD=/st_mv/old",
                        "STKEY=1", seq};
  EXPECT_TRUE(uevent_tap_equals(0, "move@/st_mv/new", want, 6));
  uevent_tap_stop();
  // An object without a parent cannot be renamed.
  kobject *top = kobject_create_and_add("st_top", nullptr);
  EXPECT_EQ(kobject_rename(top, "x"), -EINVAL);
  kobject_put(top);
  kobject_put(k);
  kset_unregister(set);
}

// An event socket hears a tagged object's events only when the object is
// of the socket's namespace; untagged objects reach every listener.
SELFTEST(uevent, listeners_hear_only_their_namespace) {
  quiet_uevent_helper quiet;
  socket *s;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, &s) == 0);
  sockaddr_nl a = {AF_NETLINK, 0, 0, 1};
  ASSERT_TRUE(kernel_bind(s, (sockaddr *)&a, sizeof a) == 0);
  kset *set = kset_create_and_add("st_ns", nullptr, nullptr);
  ASSERT_TRUE(set);
  kobject *dir = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
  ASSERT_TRUE(dir);
  kobject_init(dir, &ns_parent_ktype);
  dir->kset = set;
  ASSERT_TRUE(kobject_add(dir, nullptr, "dir") == 0);
  EXPECT_TRUE(dir->sd->flags & KERNFS_NS);
  static int other_ns;
  tagged *mine = (tagged *)kzalloc(sizeof(tagged), GFP_KERNEL);
  tagged *theirs = (tagged *)kzalloc(sizeof(tagged), GFP_KERNEL);
  ASSERT_TRUE(mine && theirs);
  mine->ns = &init_net;
  theirs->ns = &other_ns;
  kobject_init(&mine->kobj, &tagged_ktype);
  kobject_init(&theirs->kobj, &tagged_ktype);
  mine->kobj.kset = theirs->kobj.kset = set;
  // The same name twice: each namespace has its own entry.
  ASSERT_TRUE(kobject_add(&mine->kobj, dir, "x") == 0);
  ASSERT_TRUE(kobject_add(&theirs->kobj, dir, "x") == 0);
  EXPECT_EQ(kobject_ns_tag(&theirs->kobj), (const void *)&other_ns);
  skb_queue *q = &s->sk->sk_receive_queue;
  unsigned before = skb_queue_len(q);
  EXPECT_EQ(kobject_uevent(&theirs->kobj, KOBJ_CHANGE), 0);
  EXPECT_EQ(skb_queue_len(q), before);
  EXPECT_EQ(kobject_uevent(&mine->kobj, KOBJ_CHANGE), 0);
  EXPECT_EQ(skb_queue_len(q), before + 1);
  EXPECT_EQ(kobject_uevent(dir, KOBJ_CHANGE), 0);
  EXPECT_EQ(skb_queue_len(q), before + 2);
  kobject_put(&theirs->kobj);
  kobject_put(&mine->kobj);
  kobject_put(dir);
  kset_unregister(set);
  sock_release(s);
}
