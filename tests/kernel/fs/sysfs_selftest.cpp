// kernfs and sysfs through the VFS: the node tree and its rules, attribute
// reads and writes with their page bounds, groups, binary attributes,
// links, removal under an open file, and /sys/devices/platform.
#include <veska/async.h>
#include <veska/dcache.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fsnotify.h>
#include <veska/fs.h>
#include <veska/kdev_t.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/moduleparam.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/platform_device.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/sprintf.h>
#include <veska/workqueue.h>
#include <mips/page.h>
#include <mips/uaccess.h>
#include "uevent_tap.h"

#include "mm_scope.h"
#include "vfs_test.h"
#include "sysfs_mount.h"

namespace {

// ---------------------------------------------------------------------------
// The kernfs tree on its own.

SELFTEST(kernfs, names_order_and_namespace_rule) {
  kernfs_tree_root *root = kernfs_tree_create(nullptr, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *top = root->kn;
  EXPECT_EQ(top->ino, 1u);
  EXPECT_EQ((unsigned)top->mode, 0x416du);
  // Hashes never take the readdir positions of ".", ".." and the end.
  const char *names[] = {"", "a", "b", "devices", "platform", "x", "kernel"};
  for (const char *n : names) {
    unsigned h = kernfs_hash_of_name(n, nullptr);
    EXPECT_TRUE(h >= 2 && h < 0x7fffffffu);
  }
  EXPECT_EQ(kernfs_hash_of_name("", nullptr), 2u);
  // The formula character by character, signed bytes included, against the
  // table the kernel steps through.
  auto by_formula = [](const char *n, const void *ns) {
    u32 h = 0;
    for (const char *p = n; *p; p++) {
      s32 c = (s32)(signed char)*p;
      h = (h + ((u32)c << 4) + ((u32)c >> 4)) * 11u;
    }
    h ^= ((u32)(uintptr_t)ns * 0x9e370001u) >> 1;
    h &= 0x7fffffffu;
    return h < 2 ? h + 2 : h == 0x7fffffffu ? 0x7ffffffeu : h;
  };
  static int some_tag;
  const char *mixed[] = {"object_size", "\x7f\x80\xff", "caf\xc3\xa9", "kmalloc-8192", "\x01"};
  for (const char *n : mixed) {
    EXPECT_EQ(kernfs_hash_of_name(n, nullptr), by_formula(n, nullptr));
    EXPECT_EQ(kernfs_hash_of_name(n, &some_tag), by_formula(n, &some_tag));
  }

  kernfs_node *a = kernfs_dir_create(top, "a", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(a));
  kernfs_node *dup = kernfs_dir_create(top, "a", 0755, nullptr, nullptr);
  EXPECT_EQ(PTR_ERR(dup), -EEXIST);
  EXPECT_EQ(kernfs_child_find(top, "a", nullptr), a);
  EXPECT_EQ(top->dir.subdirs, 1ul);

  // A tag under an untagged directory, and no tag under a tagged one.
  static int tag1, tag2;
  kernfs_node *bad = kernfs_dir_create(a, "t", 0755, nullptr, &tag1);
  EXPECT_EQ(PTR_ERR(bad), -EINVAL);
  kernfs_node *nsdir = kernfs_dir_create(top, "net", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(nsdir));
  kernfs_dir_ns_enable(nsdir);
  EXPECT_EQ(PTR_ERR(kernfs_dir_create(nsdir, "lo", 0755, nullptr, nullptr)), -EINVAL);
  kernfs_node *lo1 = kernfs_dir_create(nsdir, "lo", 0755, nullptr, &tag1);
  kernfs_node *lo2 = kernfs_dir_create(nsdir, "lo", 0755, nullptr, &tag2);
  EXPECT_TRUE(!IS_ERR(lo1) && !IS_ERR(lo2));
  EXPECT_EQ(kernfs_child_find(nsdir, "lo", &tag2), lo2);
  // A move keeps the rule: a tagged child renamed without a tag is refused
  // and stays where it was; with its tag it moves.
  EXPECT_EQ(kernfs_node_move(lo1, nsdir, "eth0", nullptr), -EINVAL);
  EXPECT_EQ(kernfs_child_find(nsdir, "lo", &tag1), lo1);
  EXPECT_EQ(kernfs_node_move(lo1, nsdir, "eth0", &tag1), 0);
  EXPECT_EQ(kernfs_child_find(nsdir, "eth0", &tag1), lo1);
  EXPECT_EQ(kernfs_child_find(nsdir, "eth0", &tag2), (kernfs_node *)nullptr);

  // Paths: the root is "/", a buffer one byte short gives nothing.
  char buf[16];
  EXPECT_STREQ(kernfs_path(top, buf, sizeof buf), "/");
  EXPECT_STREQ(kernfs_path(a, buf, sizeof buf), "/a");
  EXPECT_TRUE(kernfs_path(a, buf, 2) == nullptr);
  EXPECT_EQ(buf[0], '\0');

  // Moves: to where it is is a no-op, a root cannot move, a duplicate is refused.
  EXPECT_EQ(kernfs_node_move(a, top, "a", nullptr), 0);
  EXPECT_EQ(kernfs_node_move(top, top, "r", nullptr), -EINVAL);
  EXPECT_EQ(kernfs_node_move(a, top, "net", nullptr), -EEXIST);
  EXPECT_EQ(kernfs_node_move(a, top, "b", nullptr), 0);
  EXPECT_STREQ(kernfs_path(a, buf, sizeof buf), "/b");

  // A permanently empty directory takes no children.
  kernfs_node *empty = kernfs_empty_dir_create(top, "empty");
  ASSERT_TRUE(!IS_ERR(empty));
  EXPECT_EQ(PTR_ERR(kernfs_dir_create(empty, "c", 0755, nullptr, nullptr)), -ENOENT);

  // Removal: children first, then the node; a second removal does nothing.
  kernfs_get(a);
  kernfs_node_remove(a);
  EXPECT_TRUE(a->active < 0);
  EXPECT_EQ(kernfs_child_find(top, "b", nullptr), (kernfs_node *)nullptr);
  EXPECT_EQ(PTR_ERR(kernfs_dir_create(a, "late", 0755, nullptr, nullptr)), -ENOENT);
  kernfs_node_remove(a);
  kernfs_put(a);
  EXPECT_EQ(kernfs_remove_child(top, "nothing", nullptr), -ENOENT);
  EXPECT_EQ(top->dir.subdirs, 2ul);
  kernfs_tree_destroy(root);
}

// Inode numbers are the lowest free ones from 1 up: a refused node and a
// removed one give theirs back to the next node, across the allocator's
// chunk boundary too.
SELFTEST(kernfs, inode_numbers_lowest_free) {
  kernfs_tree_root *root = kernfs_tree_create(nullptr, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *top = root->kn;
  EXPECT_EQ(top->ino, 1u);
  kernfs_node *a = kernfs_dir_create(top, "a", 0755, nullptr, nullptr);
  kernfs_node *b = kernfs_dir_create(top, "b", 0755, nullptr, nullptr);
  kernfs_node *c = kernfs_dir_create(top, "c", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  EXPECT_TRUE(a->ino == 2 && b->ino == 3 && c->ino == 4);
  EXPECT_EQ(PTR_ERR(kernfs_dir_create(top, "b", 0755, nullptr, nullptr)), -EEXIST);
  kernfs_node *d = kernfs_dir_create(top, "d", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(d->ino, 5u);
  kernfs_node_remove(b);
  kernfs_node_remove(a);
  kernfs_node *e = kernfs_dir_create(top, "e", 0755, nullptr, nullptr);
  kernfs_node *f = kernfs_dir_create(top, "f", 0755, nullptr, nullptr);
  kernfs_node *g = kernfs_dir_create(top, "g", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(e) && !IS_ERR(f) && !IS_ERR(g));
  EXPECT_TRUE(e->ino == 2 && f->ino == 3 && g->ino == 6);

  // Up to 1,000: numbers 991, 992 and 993 lie on both sides of a chunk edge.
  kernfs_node *many = kernfs_dir_create(top, "many", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(many));
  EXPECT_EQ(many->ino, 7u);
  kernfs_node *kn10 = nullptr;
  bool consecutive = true;
  char name[16];
  for (unsigned ino = 8; ino <= 1000; ino++) {
    snprintf(name, sizeof name, "n%u", ino);
    kernfs_node *kn = kernfs_dir_create(many, name, 0755, nullptr, nullptr);
    if (IS_ERR(kn) || kn->ino != ino) consecutive = false;
    if (ino == 10) kn10 = kn;
  }
  EXPECT_TRUE(consecutive);
  ASSERT_TRUE(kn10 && !IS_ERR(kn10));
  kernfs_node_remove(kn10);
  kernfs_node *back = kernfs_dir_create(top, "back", 0755, nullptr, nullptr);
  kernfs_node *next = kernfs_dir_create(top, "next", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(back) && !IS_ERR(next));
  EXPECT_TRUE(back->ino == 10 && next->ino == 1001);
  kernfs_tree_destroy(root);
}

SELFTEST(kernfs, active_references_and_self_removal) {
  kernfs_tree_root *root = kernfs_tree_create(nullptr, KERNFS_TREE_CREATE_DEACTIVATED, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *d = kernfs_dir_create(root->kn, "d", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  // Not active until the owner activates it.
  EXPECT_TRUE(kernfs_active_get(d) == nullptr);
  kernfs_subtree_activate(root->kn);
  EXPECT_EQ(kernfs_active_get(d), d);
  // The caller's own active reference does not keep its removal waiting.
  kernfs_get(d);
  EXPECT_TRUE(kernfs_node_remove_self(d));
  EXPECT_EQ(d->active, KN_DEACTIVATED_BIAS + 1);
  kernfs_active_put(d);
  EXPECT_EQ(d->active, KN_DEACTIVATED_BIAS);
  EXPECT_TRUE(kernfs_active_get(d) == nullptr);
  kernfs_put(d);
  kernfs_tree_destroy(root);
}

// A constant name's hash is kept by its address: names whose addresses share
// a place in what is kept (512 and 1,024 bytes apart: three for its two
// entries), the same name under two tags, names in writable memory whose
// addresses come back with other text, and two names of one hash, which the
// sibling tree orders by their text, must each get the hash of their own
// text and tag.
SELFTEST(kernfs, kept_name_hashes_and_equal_hashes) {
  static const struct {
    char a[512];
    char b[512];
    char c[16];
  } names = {"alpha", "beta", "gamma"};
  kernfs_tree_root *root = kernfs_tree_create(nullptr, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *dirs[2];
  dirs[0] = kernfs_dir_create(root->kn, "d0", 0755, nullptr, nullptr);
  dirs[1] = kernfs_dir_create(root->kn, "d1", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(dirs[0]) && !IS_ERR(dirs[1]));
  const char *texts[] = {names.a, names.b, names.c};
  for (int round = 0; round < 2; round++)
    for (kernfs_node *d : dirs)
      for (const char *t : texts) {
        kernfs_node *kn = kernfs_dir_create(d, t, 0755, nullptr, nullptr);
        ASSERT_TRUE(!IS_ERR(kn) || round == 1);
        if (round == 1) {
          EXPECT_EQ(PTR_ERR(kn), -EEXIST);
          kn = kernfs_child_find(d, t, nullptr);
        }
        ASSERT_TRUE(kn != nullptr && !IS_ERR(kn));
        EXPECT_TRUE(kn->name == t);
        EXPECT_EQ(kn->hash, kernfs_hash_of_name(t, nullptr));
      }

  // Two names of one place, the older one asked for again after the newer
  // one: its kept hash must still be its own, or the second link would not
  // meet the first.
  kernfs_node *pair = kernfs_dir_create(root->kn, "pair", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(pair));
  kernfs_node *pb = kernfs_dir_create(pair, names.b, 0755, nullptr, nullptr);
  kernfs_node *pc = kernfs_dir_create(pair, names.c, 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(pb) && !IS_ERR(pc));
  EXPECT_EQ(PTR_ERR(kernfs_dir_create(pair, names.b, 0755, nullptr, nullptr)), -EEXIST);
  EXPECT_EQ(kernfs_child_find(pair, names.b, nullptr), pb);
  EXPECT_EQ(kernfs_child_find(pair, names.c, nullptr), pc);
  EXPECT_EQ(pb->hash, kernfs_hash_of_name("beta", nullptr));

  static int tag1, tag2;
  kernfs_node *nsdir = kernfs_dir_create(root->kn, "net", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(nsdir));
  kernfs_dir_ns_enable(nsdir);
  kernfs_node *t1 = kernfs_dir_create(nsdir, names.a, 0755, nullptr, &tag1);
  kernfs_node *t2 = kernfs_dir_create(nsdir, names.a, 0755, nullptr, &tag2);
  ASSERT_TRUE(!IS_ERR(t1) && !IS_ERR(t2));
  EXPECT_EQ(t1->hash, kernfs_hash_of_name("alpha", &tag1));
  EXPECT_EQ(t2->hash, kernfs_hash_of_name("alpha", &tag2));
  EXPECT_EQ(kernfs_child_find(nsdir, "alpha", &tag2), t2);

  // A name in writable memory is copied; once freed, the copy's place comes
  // back with the next name of its size.
  char text[8];
  const char *words[] = {"delta", "omega", "sigma"};
  for (const char *w : words) {
    strcpy(text, w);
    kernfs_node *kn = kernfs_dir_create(dirs[0], text, 0755, nullptr, nullptr);
    ASSERT_TRUE(!IS_ERR(kn));
    EXPECT_EQ(kn->hash, kernfs_hash_of_name(w, nullptr));
    EXPECT_EQ(kernfs_child_find(dirs[0], w, nullptr), kn);
    kernfs_node_remove(kn);
  }

  // "A_" and "BT" share their hash: both are linked, each found by its text,
  // and each refused a second time.
  EXPECT_EQ(kernfs_hash_of_name("A_", nullptr), kernfs_hash_of_name("BT", nullptr));
  const char *same[] = {"A_", "BT"};
  kernfs_node *by_text[2];
  for (int i = 0; i < 2; i++) {
    by_text[i] = kernfs_dir_create(dirs[1], same[i], 0755, nullptr, nullptr);
    ASSERT_TRUE(!IS_ERR(by_text[i]));
  }
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(kernfs_child_find(dirs[1], same[i], nullptr), by_text[i]);
    EXPECT_EQ(PTR_ERR(kernfs_dir_create(dirs[1], same[i], 0755, nullptr, nullptr)), -EEXIST);
  }
  kernfs_tree_destroy(root);
}

int run_show(seq_file *, void *) { return 0; }
int run_mmap(kernfs_open_handle *, vm_area_struct *) { return -ENODEV; }

// A run of files is what kernfs_file_create makes of the same entries one
// after another: the same operations, kind and flags, mode, size, private
// data and inode numbers in order, the parent holding one reference a file.
// It stops before an entry with a mode bit outside the mask, and at a name
// already there, which leaves that file unmade, its number free and no
// reference behind; a directory that takes no files gets none.
SELFTEST(kernfs, file_runs_match_single_files) {
  static const kernfs_file_ops plain_ops = {.seq_show = run_show};
  static const kernfs_file_ops mapped_ops = {.mmap = run_mmap};
  const kernfs_file_ops *const ops[2] = {&plain_ops, &mapped_ops};
  static const kernfs_file_head a = {"a", 0644}, b = {"b", 0444 | 0x1000}, c = {"c", 0200}, wide = {"w", 0777},
                                d = {"d", 0400};
  const kernfs_file_head *const first[] = {&a, &b, &c, nullptr};
  kernfs_tree_root *root = kernfs_tree_create(nullptr, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *one = kernfs_dir_create(root->kn, "one", 0755, nullptr, nullptr);
  kernfs_node *run = kernfs_dir_create(root->kn, "run", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(one) && !IS_ERR(run));
  for (const kernfs_file_head *const *e = first; *e; e++) {
    kernfs_node *kn = kernfs_file_create(one, (*e)->name, (*e)->mode & 0777, 1234, ops[((*e)->mode & 0x1000) ? 1 : 0],
                                         (void *)*e, nullptr);
    ASSERT_TRUE(!IS_ERR(kn));
  }
  int count = run->count;
  unsigned next_ino = kernfs_child_find(one, "c", nullptr)->ino + 1;
  int err = 1;
  EXPECT_EQ(kernfs_file_run_create(run, first, 0x11b4, 0x1000, ops, 1234, &err), 3);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(run->count, count + 3);
  for (unsigned i = 0; first[i]; i++) {
    kernfs_node *alone = kernfs_child_find(one, first[i]->name, nullptr);
    kernfs_node *in_run = kernfs_child_find(run, first[i]->name, nullptr);
    ASSERT_TRUE(alone != nullptr && in_run != nullptr);
    EXPECT_TRUE(in_run->attr.ops == alone->attr.ops && in_run->attr.size == alone->attr.size);
    EXPECT_EQ((unsigned)in_run->flags, (unsigned)alone->flags);
    EXPECT_EQ((unsigned)in_run->mode, (unsigned)alone->mode);
    EXPECT_TRUE(in_run->priv == first[i] && in_run->parent == run && in_run->hash == alone->hash);
    EXPECT_EQ(in_run->ino, next_ino + i);
    EXPECT_EQ(kernfs_active_get(in_run), in_run);
    kernfs_active_put(in_run);
  }
  EXPECT_TRUE(kernfs_child_find(run, "b", nullptr)->attr.ops == &mapped_ops);

  // Up to the wide mode, then on from past it; a null first entry makes none.
  const kernfs_file_head *const stops[] = {&d, &wide, &wide, nullptr};
  EXPECT_EQ(kernfs_file_run_create(run, stops, 0x11b4, 0x1000, ops, 1234, &err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(kernfs_file_run_create(run, stops + 1, 0x11b4, 0x1000, ops, 1234, &err), 0);
  EXPECT_EQ(kernfs_file_run_create(run, stops + 3, 0x11b4, 0x1000, ops, 1234, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(kernfs_child_find(run, "w", nullptr) == nullptr);
  EXPECT_EQ(run->count, count + 4);

  // A name already there ends the run: what came before stays.
  static const kernfs_file_head e = {"e", 0444}, f = {"f", 0444};
  const kernfs_file_head *const dup[] = {&e, &a, &f, nullptr};
  EXPECT_EQ(kernfs_file_run_create(run, dup, 0x11b4, 0x1000, ops, 1234, &err), 1);
  EXPECT_EQ(err, -EEXIST);
  EXPECT_EQ(run->count, count + 5);
  EXPECT_TRUE(kernfs_child_find(run, "e", nullptr) != nullptr && kernfs_child_find(run, "f", nullptr) == nullptr);
  kernfs_node *after = kernfs_dir_create(root->kn, "after", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(after));
  EXPECT_EQ(after->ino, kernfs_child_find(run, "e", nullptr)->ino + 1);

  // Refused whole by an empty directory and a tagged one.
  kernfs_node *empty = kernfs_empty_dir_create(root->kn, "empty");
  kernfs_node *tagged = kernfs_dir_create(root->kn, "tagged", 0755, nullptr, nullptr);
  ASSERT_TRUE(!IS_ERR(empty) && !IS_ERR(tagged));
  kernfs_dir_ns_enable(tagged);
  int empty_count = empty->count;
  EXPECT_EQ(kernfs_file_run_create(empty, first, 0x11b4, 0x1000, ops, 1234, &err), 0);
  EXPECT_EQ(err, -ENOENT);
  EXPECT_EQ(empty->count, empty_count);
  EXPECT_EQ(kernfs_file_run_create(tagged, first, 0x11b4, 0x1000, ops, 1234, &err), 0);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_TRUE(empty->dir.children.top_node == nullptr && tagged->dir.children.top_node == nullptr);

  // Every file goes with its directory, and with it the references.
  kernfs_get(run);
  kernfs_node_remove(run);
  EXPECT_EQ(run->count, 1);
  kernfs_put(run);
  kernfs_tree_destroy(root);

  // A tree made deactivated: the files wait for the activation.
  root = kernfs_tree_create(nullptr, KERNFS_TREE_CREATE_DEACTIVATED, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  EXPECT_EQ(kernfs_file_run_create(root->kn, first, 0x11b4, 0x1000, ops, 1234, &err), 3);
  kernfs_node *late = kernfs_child_find(root->kn, "b", nullptr);
  ASSERT_TRUE(late != nullptr);
  EXPECT_TRUE(kernfs_active_get(late) == nullptr);
  kernfs_subtree_activate(root->kn);
  EXPECT_EQ(kernfs_active_get(late), late);
  kernfs_active_put(late);
  kernfs_tree_destroy(root);
}

// The inode numbers' allocator notes the chunk of the latest number; when
// every number of that chunk is given back the chunk goes, and the next
// number must come from a chunk the allocator holds, not the noted one.
SELFTEST(kernfs, inode_numbers_after_a_chunk_goes) {
  kernfs_tree_root *root = kernfs_tree_create(nullptr, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(root));
  kernfs_node *top = root->kn;
  char name[16];
  kernfs_node *in_second[8];
  for (unsigned ino = 2; ino < IDA_BITMAP_BITS + 8; ino++) {
    snprintf(name, sizeof name, "n%u", ino);
    kernfs_node *kn = kernfs_dir_create(top, name, 0755, nullptr, nullptr);
    ASSERT_TRUE(!IS_ERR(kn));
    EXPECT_EQ(kn->ino, ino);
    if (ino >= IDA_BITMAP_BITS) in_second[ino - IDA_BITMAP_BITS] = kn;
  }
  for (kernfs_node *kn : in_second) kernfs_node_remove(kn);
  EXPECT_TRUE(root->ino_ida.idr.top->slots[1] == nullptr);
  for (unsigned i = 0; i < 3; i++) {
    snprintf(name, sizeof name, "again%u", i);
    kernfs_node *kn = kernfs_dir_create(top, name, 0755, nullptr, nullptr);
    ASSERT_TRUE(!IS_ERR(kn));
    EXPECT_EQ(kn->ino, IDA_BITMAP_BITS + i);
  }
  auto *chunk = (ida_bitmap_chunk *)root->ino_ida.idr.top->slots[1];
  ASSERT_TRUE(chunk != nullptr);
  EXPECT_EQ(chunk->busy, 3l);
  EXPECT_EQ(chunk->bitmap[0], 7ul);
  kernfs_tree_destroy(root);
}

// ---------------------------------------------------------------------------
// sysfs, seen through a mount at /sys (sysfs_mount.h).

// The cached names of /sys go with each case, so that later cases that
// count the caches' records start from what the boot left.
void sysfs_forget_cached() {
  path p;
  if (kern_path("/sys", LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p)) return;
  super_block *sb = p.dentry->d_sb;
  path_put(&p);
  shrink_dcache_sb(sb);
}

// The test object's files.
int store_calls;
char stored[8192];
size_t stored_len;
ssize_t big_show_len = 4;

ssize_t value_show(kobject *, kobj_attribute *, char *buf) {
  memcpy(buf, "v42\n", 4);
  return 4;
}
ssize_t big_show(kobject *, kobj_attribute *, char *buf) {
  memset(buf, 'x', PAGE_SIZE);
  return big_show_len;
}
ssize_t value_store(kobject *, kobj_attribute *, const char *buf, size_t count) {
  store_calls++;
  memcpy(stored, buf, count);
  stored[count] = '\0';
  stored_len = count;
  return (ssize_t)count;
}

kobj_attribute value_attr = {{"value", 0644}, value_show, value_store};
kobj_attribute big_attr = {{"big", 0444}, big_show, nullptr};
kobj_attribute hidden_attr = {{"hidden", 0444}, value_show, nullptr};
kobj_attribute wide_attr = {{"wide", 0777}, value_show, nullptr};
attribute *test_default_attrs[] = {&value_attr.attr, nullptr};

void test_kobj_release(kobject *kobj) { kfree(kobj); }
kobj_type test_ktype = {.release = test_kobj_release, .sysfs_ops = &kobj_sysfs_ops,
                        .default_attrs = test_default_attrs, .child_ns_type = nullptr, .namespace_ = nullptr};

kobject *test_kobj_create(const char *name, kobject *parent) {
  kobject *k = (kobject *)kzalloc(sizeof(*k), GFP_KERNEL);
  if (!k) return nullptr;
  kobject_init(k, &test_ktype);
  if (kobject_add(k, parent, "%s", name)) {
    kobject_put(k);
    return nullptr;
  }
  return k;
}

ssize_t read_file(const char *name, char *buf, size_t len, loff_t pos = 0) {
  file *f = filp_open(name, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = vfs_read(f, buf, len, &pos);
  fput(f);
  fput_flush_delayed();
  return n;
}

ssize_t write_file(const char *name, const char *buf, size_t len, loff_t pos = 0) {
  file *f = filp_open(name, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t n = vfs_write(f, buf, len, &pos);
  fput(f);
  fput_flush_delayed();
  return n;
}

struct list_ctx {
  dir_iter_ctx ctx;
  char names[512];
  size_t used;
};

int list_actor(dir_iter_ctx *c, const char *name, int len, loff_t, u64, unsigned) {
  list_ctx *l = container_of(c, list_ctx, ctx);
  if (l->used + (size_t)len + 2 >= sizeof l->names) return -EINVAL;
  memcpy(l->names + l->used, name, (size_t)len);
  l->used += (size_t)len;
  l->names[l->used++] = ' ';
  l->names[l->used] = '\0';
  return 0;
}

// Every name of a directory, space-separated, "." and ".." first.
int list_dir(const char *name, list_ctx *l) {
  l->ctx.actor = list_actor;
  l->ctx.pos = 0;
  l->used = 0;
  l->names[0] = '\0';
  file *f = filp_open(name, O_RDONLY | O_DIRECTORY, 0);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  int err = iterate_dir(f, &l->ctx);
  fput(f);
  fput_flush_delayed();
  return err;
}

bool has_word(const char *list, const char *word) {
  size_t n = strlen(word);
  for (const char *p = list; *p;) {
    const char *e = strchr(p, ' ');
    if (!e) e = p + strlen(p);
    if ((size_t)(e - p) == n && !memcmp(p, word, n)) return true;
    p = *e ? e + 1 : e;
  }
  return false;
}

SELFTEST(sysfs, attribute_reads_and_writes) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  kobject *k = test_kobj_create("veska_test", nullptr);
  ASSERT_TRUE(k != nullptr);
  ASSERT_TRUE(sysfs_create_file(k, &big_attr.attr) == 0);
  char *buf = (char *)kzalloc(8192, GFP_KERNEL);
  ASSERT_TRUE(buf != nullptr);

  EXPECT_EQ(read_file("/sys/veska_test/value", buf, 100), 4);
  EXPECT_TRUE(!memcmp(buf, "v42\n", 4));
  // Past the end of a 4-byte value there is nothing.
  EXPECT_EQ(read_file("/sys/veska_test/value", buf, 100, 10), 0);
  // A show that claims a page or more is cut to a page less one byte.
  big_show_len = 4096;
  EXPECT_EQ(read_file("/sys/veska_test/big", buf, 8192), 4095);
  big_show_len = 5000;
  EXPECT_EQ(read_file("/sys/veska_test/big", buf, 8192), 4095);
  big_show_len = -EIO;
  EXPECT_EQ(read_file("/sys/veska_test/big", buf, 8192), -EIO);
  big_show_len = 4;

  // An empty write does not reach store; the position is ignored; more
  // than a page is cut to one.
  store_calls = 0;
  EXPECT_EQ(write_file("/sys/veska_test/value", "abc", 0), 0);
  EXPECT_EQ(store_calls, 0);
  EXPECT_EQ(write_file("/sys/veska_test/value", "abc", 3, 100), 3);
  EXPECT_EQ(store_calls, 1);
  EXPECT_STREQ(stored, "abc");
  memset(buf, 'w', 5000);
  EXPECT_EQ(write_file("/sys/veska_test/value", buf, 5000), 4096);
  EXPECT_EQ(stored_len, 4096u);
  // A file without store refuses writers at open.
  EXPECT_EQ(write_file("/sys/veska_test/big", "1", 1), -EACCES);

  // Notifications queued before the work runs count as one event.
  {
    file *nf = filp_open("/sys/veska_test/value", O_RDONLY, 0);
    ASSERT_TRUE(!IS_ERR(nf));
    kernfs_node *vkn = kernfs_find_and_get_ns(k->sd, "value", nullptr);
    ASSERT_TRUE(vkn != nullptr);
    int event0 = vkn->attr.open->event;
    sysfs_notify(k, nullptr, "value");
    sysfs_notify(k, nullptr, "value");
    flush_scheduled_work();
    EXPECT_EQ(vkn->attr.open->event, event0 + 1);
    kernfs_put(vkn);
    fput(nf);
    fput_flush_delayed();
  }

  // A second file of one name is refused.
  EXPECT_EQ(sysfs_create_file(k, &big_attr.attr), -EEXIST);

  list_ctx *l = (list_ctx *)kzalloc(sizeof(*l), GFP_KERNEL);
  ASSERT_TRUE(l != nullptr);
  EXPECT_EQ(list_dir("/sys/veska_test", l), 0);
  EXPECT_TRUE(has_word(l->names, ".") && has_word(l->names, "..") && has_word(l->names, "value") &&
              has_word(l->names, "big"));

  // The object's removal while its file is open: the next read fails with
  // ENODEV, and the handle's release is still sound.
  file *f = filp_open("/sys/veska_test/value", O_RDONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  loff_t pos = 0;
  EXPECT_EQ(vfs_read(f, buf, 100, &pos), 4);
  kobject_del(k);
  pos = 0;
  EXPECT_EQ(vfs_read(f, buf, 100, &pos), -ENODEV);
  fput(f);
  fput_flush_delayed();
  path p;
  EXPECT_EQ(kern_path("/sys/veska_test", 0, &p), -ENOENT);
  kobject_put(k);
  kfree(l);
  kfree(buf);
  sysfs_forget_cached();
}

u16 group_visible(kobject *, attribute *attr, int) {
  if (attr == &hidden_attr.attr) return 0;
  return attr->mode;
}

attribute *group_attrs[] = {&hidden_attr.attr, &wide_attr.attr, &big_attr.attr, nullptr};

kobj_attribute early_attr = {{"early", 0644 | SYSFS_PREALLOC}, value_show, value_store};
kobj_attribute late_attr = {{"late", 0444}, value_show, nullptr};
attribute *same_attrs[] = {&early_attr.attr, &late_attr.attr, &big_attr.attr, nullptr};
attribute_group same_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                              .attrs = same_attrs, .bin_attrs = nullptr};
attribute_group test_group = {.name = "grp", .is_visible = group_visible, .is_bin_visible = nullptr,
                              .attrs = group_attrs, .bin_attrs = nullptr};

char bin_data[16];
ssize_t bin_read(file *, kobject *, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  memcpy(buf, bin_data + off, count);
  return (ssize_t)count;
}
ssize_t bin_write(file *, kobject *, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  memcpy(bin_data + off, buf, count);
  return (ssize_t)count;
}
sysfs_bin_attr test_bin = {{"blob", 0644}, 16, nullptr, bin_read, bin_write, nullptr};

// ---------------------------------------------------------------------------
// Polling an attribute and mapping a binary one.

// A poll table that hangs one counting waiter on the queue poll names.
struct poll_probe {
  poll_table pt;
  waitqueue_head *head;
  wait_queue_entry entry;
  int wakes;
};
int poll_probe_wake(wait_queue_entry *e, unsigned, int, void *) {
  container_of(e, poll_probe, entry)->wakes++;
  return 0;
}
void poll_probe_queue(file *, waitqueue_head *head, poll_table *pt) {
  poll_probe *p = container_of(pt, poll_probe, pt);
  if (p->head) return;
  p->head = head;
  init_waitqueue_func_entry(&p->entry, poll_probe_wake);
  add_wait_queue(head, &p->entry);
}

unsigned poll_now(file *f) { return f->f_op->poll(f, nullptr); }

SELFTEST(sysfs, attribute_poll_after_notify) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  kobject *k = test_kobj_create("veska_poll", nullptr);
  ASSERT_TRUE(k != nullptr);
  file *f = filp_open("/sys/veska_poll/value", O_RDONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  char buf[16];
  loff_t pos = 0;
  EXPECT_EQ(vfs_read(f, buf, sizeof buf, &pos), 4);
  poll_probe probe = {};
  probe.pt.qproc = poll_probe_queue;
  EXPECT_EQ(f->f_op->poll(f, &probe.pt), 0x45u);
  ASSERT_TRUE(probe.head != nullptr);
  // A change wakes the poller once and shows as error and priority until
  // the file is read again from the start.
  sysfs_notify(k, nullptr, "value");
  flush_scheduled_work();
  EXPECT_EQ(probe.wakes, 1);
  EXPECT_EQ(poll_now(f), (unsigned)(POLLIN | POLLRDNORM | POLLOUT | POLLERR | POLLPRI));
  EXPECT_EQ(poll_now(f), 0x4fu);
  pos = 0;
  EXPECT_EQ(vfs_read(f, buf, sizeof buf, &pos), 4);
  EXPECT_EQ(poll_now(f), 0x45u);
  remove_wait_queue(probe.head, &probe.entry);
  // Watchers of the file and of its directory hear of the change too.
  {
    kernel_buffers g;
    long ifd = sys_inotify_init1(O_NONBLOCK);
    ASSERT_TRUE(ifd >= 0);
    long wd_file = sys_inotify_add_watch((int)ifd, U("/sys/veska_poll/value"), FSN_MODIFY);
    long wd_dir = sys_inotify_add_watch((int)ifd, U("/sys/veska_poll"), FSN_MODIFY);
    EXPECT_TRUE(wd_file > 0 && wd_dir > 0 && wd_file != wd_dir);
    sysfs_notify(k, nullptr, "value");
    flush_scheduled_work();
    u32 ev[32] = {};
    long n = sys_read((unsigned)ifd, U(ev), sizeof ev);
    bool file_heard = false, dir_heard = false;
    // Records: watch, mask, cookie, name length, then the padded name.
    for (long at = 0; n > 0 && at + 16 <= n; at += 16 + (long)ev[at / 4 + 3]) {
      const u32 *r = ev + at / 4;
      if ((long)r[0] == wd_file && r[1] == FSN_MODIFY && r[3] == 0) file_heard = true;
      if ((long)r[0] == wd_dir && r[1] == FSN_MODIFY && r[3] && !strcmp((const char *)(r + 4), "value"))
        dir_heard = true;
    }
    EXPECT_TRUE(file_heard);
    EXPECT_TRUE(dir_heard);
    EXPECT_EQ(sys_close((unsigned)ifd), 0);
  }
  // A removed attribute reads as changed, so a poller wakes and finds it gone.
  kobject_del(k);
  EXPECT_EQ(poll_now(f), 0x4fu);
  fput(f);
  fput_flush_delayed();
  kobject_put(k);
  sysfs_forget_cached();
}

// The owner's mapping: one page of its own, counting the calls that reach it.
page *map_page;
int map_faults, map_opens, map_mkwrites;
int map_fault(vm_area_struct *, vm_fault_request *req) {
  map_faults++;
  get_page(map_page);
  req->result_page = map_page;
  return 0;
}
void map_open(vm_area_struct *) { map_opens++; }
int map_mkwrite(vm_area_struct *, vm_fault_request *) { return map_mkwrites++, VM_FAULT_NOPAGE; }
constinit const vm_ops map_vm_ops = {.open = map_open, .fault = map_fault, .page_mkwrite = map_mkwrite};
int map_mmap(file *, kobject *, sysfs_bin_attr *, vm_area_struct *vma) {
  vma->vm_ops = &map_vm_ops;
  return 0;
}
sysfs_bin_attr map_bin = {{"mapped", 0600}, PAGE_SIZE, nullptr, nullptr, nullptr, map_mmap};

u32 peek_user(unsigned long addr) {
  u32 v = 0;
  return copy_from_user(&v, (u32)addr, 4) ? 0xfa17fa17u : v;
}

SELFTEST(sysfs, binary_attribute_mapping) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  map_page = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(map_page != nullptr);
  *(u32 *)page_address(map_page) = 0x5eed1234;
  map_faults = map_opens = map_mkwrites = 0;
  kobject *k = test_kobj_create("veska_map", nullptr);
  ASSERT_TRUE(k != nullptr);
  ASSERT_TRUE(sysfs_create_bin_file(k, &map_bin) == 0);
  ASSERT_TRUE(sysfs_create_bin_file(k, &test_bin) == 0);
  file *f = filp_open("/sys/veska_map/mapped", O_RDWR, 0);
  file *plain = filp_open("/sys/veska_map/blob", O_RDWR, 0);
  ASSERT_TRUE(!IS_ERR(f) && !IS_ERR(plain));
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm != nullptr);
  {
    mm_scope s(mm);
    constexpr unsigned long at = 0x10000000;
    // A binary attribute without mmap cannot be mapped.
    EXPECT_EQ(vm_mmap(plain, at, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), (unsigned long)-ENODEV);
    EXPECT_EQ(vm_mmap(f, at, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), at);
    vm_area_struct *vma = find_vma(mm, at);
    ASSERT_TRUE(vma != nullptr && vma->vm_start == at);
    // kernfs stands between the mapping and the owner.
    EXPECT_TRUE(vma->vm_ops != nullptr && vma->vm_ops != &map_vm_ops);
    EXPECT_EQ(peek_user(at), 0x5eed1234u);
    EXPECT_EQ(map_faults, 1);
    vma->vm_ops->open(vma);
    EXPECT_EQ(map_opens, 1);
    vm_fault_request req = {};
    EXPECT_EQ(vma->vm_ops->page_mkwrite(vma, &req), VM_FAULT_NOPAGE);
    EXPECT_EQ(map_mkwrites, 1);
    u32 word;
    EXPECT_EQ(vma->vm_ops->access(vma, at, &word, 4, 0), -EINVAL);  // the owner has none
    // Removal takes the page out of the mapping; later faults get a bus
    // error without reaching the owner, and the handle maps no more.
    kobject_del(k);
    EXPECT_EQ(peek_user(at), 0xfa17fa17u);
    EXPECT_EQ(map_faults, 1);
    vma->vm_ops->open(vma);
    EXPECT_EQ(map_opens, 1);
    EXPECT_EQ(vma->vm_ops->page_mkwrite(vma, &req), VM_FAULT_SIGBUS);
    EXPECT_EQ(map_mkwrites, 1);
    EXPECT_EQ(vm_mmap(f, at + PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), (unsigned long)-ENODEV);
  }
  mmput(mm);
  fput(plain);
  fput(f);
  fput_flush_delayed();
  kobject_put(k);
  EXPECT_EQ(page_count(map_page), 1);
  __free_pages(map_page, 0);
  sysfs_forget_cached();
}

SELFTEST(sysfs, groups_binary_files_and_links) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  kobject *k = test_kobj_create("veska_grp", nullptr);
  kobject *child = k ? test_kobj_create("child", k) : nullptr;
  ASSERT_TRUE(k != nullptr && child != nullptr);
  EXPECT_EQ(sysfs_create_group(k, &test_group), 0);
  path p;
  EXPECT_EQ(kern_path("/sys/veska_grp/grp/hidden", 0, &p), -ENOENT);
  ASSERT_TRUE(kern_path("/sys/veska_grp/grp/wide", 0, &p) == 0);
  EXPECT_EQ((unsigned)(d_inode(p.dentry)->i_mode & 07777), 0664u);
  path_put(&p);
  sysfs_remove_group(k, &test_group);
  EXPECT_EQ(kern_path("/sys/veska_grp/grp", 0, &p), -ENOENT);
  attribute_group bare = {.name = "bare", .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = nullptr,
                          .bin_attrs = nullptr};
  EXPECT_EQ(sysfs_create_group(k, &bare), -EINVAL);

  // A group's files are what sysfs_create_file makes of the same attributes
  // (operations, kind and flags, mode, size), buffered at open or not, and a
  // name already there is refused.
  kobject *one_by_one = test_kobj_create("veska_files", nullptr);
  ASSERT_TRUE(one_by_one != nullptr);
  EXPECT_EQ(sysfs_create_group(child, &same_group), 0);
  for (attribute **a = same_attrs; *a; a++) {
    EXPECT_EQ(sysfs_create_file(one_by_one, *a), 0);
    kernfs_node *in_group = kernfs_find_and_get_ns(child->sd, (*a)->name, nullptr);
    kernfs_node *alone = kernfs_find_and_get_ns(one_by_one->sd, (*a)->name, nullptr);
    ASSERT_TRUE(in_group != nullptr && alone != nullptr);
    EXPECT_TRUE(in_group->attr.ops == alone->attr.ops);
    EXPECT_EQ(in_group->attr.ops->prealloc, (bool)((*a)->mode & SYSFS_PREALLOC));
    EXPECT_EQ((unsigned)in_group->flags, (unsigned)alone->flags);
    EXPECT_EQ((unsigned)in_group->mode, (unsigned)alone->mode);
    EXPECT_TRUE(in_group->attr.size == alone->attr.size && in_group->priv == *a);
    kernfs_put(in_group);
    kernfs_put(alone);
  }
  char text[16];
  EXPECT_EQ(read_file("/sys/veska_grp/child/early", text, sizeof text), 4);
  EXPECT_TRUE(!memcmp(text, "v42\n", 4));
  EXPECT_EQ(sysfs_create_group(child, &same_group), -EEXIST);
  sysfs_remove_group(child, &same_group);
  kobject_del(one_by_one);
  kobject_put(one_by_one);

  // A binary file of 16 bytes: reads stop at its end, writes past it fail.
  char buf[128];
  memcpy(bin_data, "0123456789abcdef", 16);
  ASSERT_TRUE(sysfs_create_bin_file(k, &test_bin) == 0);
  EXPECT_EQ(read_file("/sys/veska_grp/blob", buf, 100, 10), 6);
  EXPECT_TRUE(!memcmp(buf, "abcdef", 6));
  EXPECT_EQ(write_file("/sys/veska_grp/blob", "zz", 2, 16), -EFBIG);
  EXPECT_EQ(write_file("/sys/veska_grp/blob", "zzzz", 4, 14), 2);
  EXPECT_TRUE(!memcmp(bin_data + 14, "zz", 2));

  // Links: relative to the link's directory, resolving through the VFS.
  EXPECT_EQ(sysfs_create_link(child, k, "up"), 0);
  EXPECT_EQ(sysfs_create_link(nullptr, child, "veska_child_link"), 0);
  ASSERT_TRUE(kern_path("/sys/veska_grp/child/up", LOOKUP_FOLLOW, &p) == 0);
  EXPECT_EQ(p.dentry->d_fsdata, (void *)k->sd);
  path_put(&p);
  ASSERT_TRUE(kern_path("/sys/veska_child_link", 0, &p) == 0);
  dentry *ld = p.dentry;
  void *cookie = nullptr;
  const char *target = d_inode(ld)->i_op->follow_link(ld, &cookie);
  EXPECT_STREQ(IS_ERR(target) ? "" : target, "veska_grp/child");
  if (!IS_ERR(target)) d_inode(ld)->i_op->put_link(d_inode(ld), cookie);
  path_put(&p);
  ASSERT_TRUE(kern_path("/sys/veska_grp/child/up", 0, &p) == 0);
  ld = p.dentry;
  target = d_inode(ld)->i_op->follow_link(ld, &cookie);
  EXPECT_STREQ(IS_ERR(target) ? "" : target, "../../veska_grp");
  if (!IS_ERR(target)) d_inode(ld)->i_op->put_link(d_inode(ld), cookie);
  path_put(&p);
  kobject unlisted = {};
  EXPECT_EQ(sysfs_create_link(k, &unlisted, "nowhere"), -ENOENT);
  EXPECT_EQ(sysfs_create_link(&unlisted, k, "nowhere"), -EFAULT);
  sysfs_remove_link(nullptr, "veska_child_link");
  EXPECT_EQ(kern_path("/sys/veska_child_link", 0, &p), -ENOENT);

  // Rename and move follow the objects.
  EXPECT_EQ(kobject_rename(child, "kid"), 0);
  ASSERT_TRUE(kern_path("/sys/veska_grp/kid/value", 0, &p) == 0);
  path_put(&p);
  EXPECT_EQ(kobject_move(child, nullptr), 0);
  ASSERT_TRUE(kern_path("/sys/kid/value", 0, &p) == 0);
  path_put(&p);

  kobject_del(child);
  kobject_put(child);
  kobject_del(k);
  kobject_put(k);
  sysfs_forget_cached();
}

ssize_t label_show(device *dev, device_attribute *, char *buf) {
  size_t n = strlen(dev_name(dev));
  memcpy(buf, dev_name(dev), n);
  buf[n] = '\n';
  return (ssize_t)n + 1;
}
device_attribute label_attr = {{"label", 0444}, label_show, nullptr};
attribute *label_attrs[] = {&label_attr.attr, nullptr};
attribute_group label_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                               .attrs = label_attrs, .bin_attrs = nullptr};
const attribute_group *label_groups[] = {&label_group, nullptr};

int sysfs_test_probe(platform_device *) { return 0; }
platform_driver sysfs_test_driver = {.probe = sysfs_test_probe, .remove = nullptr, .shutdown = nullptr,
                                     .suspend = nullptr, .resume = nullptr, .driver = {.name = "veska-sysfs"},
                                     .id_table = nullptr, .prevent_deferred_probe = false};

SELFTEST(sysfs, devices_platform_is_shown) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  list_ctx *l = (list_ctx *)kzalloc(sizeof(*l), GFP_KERNEL);
  ASSERT_TRUE(l != nullptr);
  EXPECT_EQ(list_dir("/sys", l), 0);
  EXPECT_TRUE(has_word(l->names, "devices"));
  EXPECT_TRUE(has_word(l->names, "bus"));
  EXPECT_EQ(list_dir("/sys/devices", l), 0);
  EXPECT_TRUE(has_word(l->names, "platform"));
  // A registered platform device gets its directory, and loses it again.
  platform_device *pdev = platform_device_alloc("veska-sysfs", 3);
  ASSERT_TRUE(pdev != nullptr);
  pdev->dev.groups = label_groups;
  ASSERT_TRUE(platform_device_add(pdev) == 0);
  char buf[32] = {};
  EXPECT_EQ(read_file("/sys/devices/platform/veska-sysfs.3/label", buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "veska-sysfs.3\n");
  EXPECT_EQ(list_dir("/sys/devices/platform", l), 0);
  printk(KERN_INFO "sysfs: /sys/devices/platform: %s\n", l->names);
  EXPECT_TRUE(has_word(l->names, "veska-sysfs.3"));
  // The bus lists it, it names its bus, and a bound driver and the device
  // link to each other.
  path p;
  ASSERT_TRUE(kern_path("/sys/bus/platform/devices/veska-sysfs.3", LOOKUP_FOLLOW, &p) == 0);
  EXPECT_EQ(p.dentry->d_fsdata, (void *)pdev->dev.kobj.sd);
  path_put(&p);
  ASSERT_TRUE(kern_path("/sys/devices/platform/veska-sysfs.3/subsystem", LOOKUP_FOLLOW, &p) == 0);
  EXPECT_EQ(p.dentry->d_fsdata, (void *)pdev->dev.bus->p->subsys.kobj.sd);
  path_put(&p);
  ASSERT_TRUE(platform_driver_register(&sysfs_test_driver) == 0);
  EXPECT_EQ(kern_path("/sys/devices/platform/veska-sysfs.3/driver", LOOKUP_FOLLOW, &p), 0);
  if (!IS_ERR_OR_NULL(p.dentry)) {
    EXPECT_EQ(p.dentry->d_fsdata, (void *)sysfs_test_driver.driver.p->kobj.sd);
    path_put(&p);
  }
  EXPECT_EQ(kern_path("/sys/bus/platform/drivers/veska-sysfs/veska-sysfs.3", LOOKUP_FOLLOW, &p), 0);
  if (!IS_ERR_OR_NULL(p.dentry)) path_put(&p);
  platform_driver_unregister(&sysfs_test_driver);
  EXPECT_EQ(kern_path("/sys/devices/platform/veska-sysfs.3/driver", 0, &p), -ENOENT);
  platform_device_unregister(pdev);
  EXPECT_EQ(list_dir("/sys/devices/platform", l), 0);
  EXPECT_FALSE(has_word(l->names, "veska-sysfs.3"));
  kfree(l);
  sysfs_forget_cached();
}

// A bus whose devices can go off-line, for the "online" file.
int online_calls, offline_calls;
int files_bus_online(device *) { return online_calls++, 0; }
int files_bus_offline(device *) { return offline_calls++, 0; }
int files_bus_match(device *, device_driver *) { return 1; }
bus_type files_bus = {.name = "veska-files", .match = files_bus_match, .online = files_bus_online,
                      .offline = files_bus_offline};

bool probed_async;
int async_probe(platform_device *) {
  probed_async = async_current_is_entry();
  return 0;
}
platform_driver async_test_driver = {.probe = async_probe, .remove = nullptr, .shutdown = nullptr,
                                     .suspend = nullptr, .resume = nullptr,
                                     .driver = {.name = "veska-async", .probe_type_ = PROBE_PREFER_ASYNCHRONOUS},
                                     .id_table = nullptr, .prevent_deferred_probe = false};

ssize_t version_show(class_ *, class_attribute *, char *buf) {
  memcpy(buf, "7\n", 2);
  return 2;
}
class_attribute attrs_class_attrs[] = {{{"version", 0444}, version_show, nullptr}, {{nullptr, 0}, nullptr, nullptr}};
class_ attrs_class = {.name = "veska-attrs", .class_attrs = attrs_class_attrs};

bool is_link_to(const char *name, kobject *target) {
  path p;
  if (kern_path(name, LOOKUP_FOLLOW, &p)) return false;
  bool ok = p.dentry->d_fsdata == (void *)target->sd;
  path_put(&p);
  return ok;
}

bool contains(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

SELFTEST(sysfs, device_bus_and_driver_files) {
  // No hotplug helper runs for the many events: its workers would outlive
  // the case.
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  char buf[256] = {};
  platform_device *pdev = platform_device_alloc("veska-files", 1);
  ASSERT_TRUE(pdev && platform_device_add(pdev) == 0);
  EXPECT_TRUE(read_file("/sys/devices/platform/veska-files.1/uevent", buf, sizeof buf - 1) > 0);
  EXPECT_TRUE(contains(buf, "MODALIAS=platform:veska-files\n"));
  // No device number: no "dev" file.
  EXPECT_EQ(read_file("/sys/devices/platform/veska-files.1/dev", buf, sizeof buf), -ENOENT);

  // A class device with a number: its "dev" file, the class links and the
  // /sys/dev/char link.
  class_ *cls = class_create(nullptr, "veska-files");
  ASSERT_TRUE(!IS_ERR(cls));
  device *cdev = device_create(cls, &pdev->dev, MKDEV(240, 5), nullptr, "vfile%d", 0);
  path p;
  ASSERT_TRUE(!IS_ERR(cdev));
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(read_file("/sys/class/veska-files/vfile0/dev", buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "240:5\n");
  EXPECT_TRUE(is_link_to("/sys/dev/char/240:5", &cdev->kobj));
  EXPECT_TRUE(is_link_to("/sys/class/veska-files/vfile0/subsystem", &cls->p->subsys.kobj));
  EXPECT_TRUE(is_link_to("/sys/class/veska-files/vfile0/device", &pdev->dev.kobj));
  // A compatibility directory: a failed "device" link (the class device
  // has one) leaves nothing behind; the platform device takes both links.
  class_compat *compat = class_compat_register("veska-compat");
  ASSERT_TRUE(compat);
  EXPECT_EQ(class_compat_create_link(compat, cdev, &pdev->dev), -EEXIST);
  EXPECT_EQ(kern_path("/sys/class/veska-compat/vfile0", 0, &p), -ENOENT);
  EXPECT_EQ(class_compat_create_link(compat, &pdev->dev, cdev), 0);
  EXPECT_TRUE(is_link_to("/sys/class/veska-compat/veska-files.1", &pdev->dev.kobj));
  EXPECT_TRUE(is_link_to("/sys/devices/platform/veska-files.1/device", &cdev->kobj));
  class_compat_remove_link(compat, &pdev->dev, cdev);
  EXPECT_EQ(kern_path("/sys/devices/platform/veska-files.1/device", 0, &p), -ENOENT);
  class_compat_unregister(compat);
  // Class attributes are made with the class.
  EXPECT_EQ(__class_register(&attrs_class, nullptr), 0);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(read_file("/sys/class/veska-attrs/version", buf, sizeof buf - 1), 2);
  EXPECT_STREQ(buf, "7\n");
  class_unregister(&attrs_class);
  device_destroy(cls, MKDEV(240, 5));
  EXPECT_EQ(kern_path("/sys/dev/char/240:5", 0, &p), -ENOENT);
  EXPECT_EQ(kern_path("/sys/class/veska-files/vfile0", 0, &p), -ENOENT);
  class_destroy(cls);

  // With autoprobe off a new driver binds nothing until asked to.
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(read_file("/sys/bus/platform/drivers_autoprobe", buf, sizeof buf - 1), 2);
  EXPECT_STREQ(buf, "1\n");
  EXPECT_EQ(write_file("/sys/bus/platform/drivers_autoprobe", "0\n", 2), 2);
  sysfs_test_driver.driver.name = "veska-files";
  ASSERT_TRUE(platform_driver_register(&sysfs_test_driver) == 0);
  EXPECT_EQ(pdev->dev.driver, (device_driver *)nullptr);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers_probe", "nothing\n", 8), -ENODEV);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers_probe", "veska-files.1\n", 14), 14);
  EXPECT_EQ(pdev->dev.driver, &sysfs_test_driver.driver);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/bind", "veska-files.1", 13), -ENODEV);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/unbind", "veska-files.1", 13), 13);
  EXPECT_EQ(pdev->dev.driver, (device_driver *)nullptr);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/unbind", "veska-files.1", 13), -ENODEV);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/bind", "nothing", 7), -ENODEV);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/bind", "veska-files.1\n", 14), 14);
  EXPECT_EQ(pdev->dev.driver, &sysfs_test_driver.driver);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers_autoprobe", "1", 1), 1);
  // Unknown event words are ignored; known ones are sent.
  EXPECT_EQ(write_file("/sys/bus/platform/uevent", "bogus", 5), 5);
  EXPECT_EQ(write_file("/sys/bus/platform/drivers/veska-files/uevent", "change", 6), 6);
  platform_driver_unregister(&sysfs_test_driver);
  sysfs_test_driver.driver.name = "veska-sysfs";
  platform_device_unregister(pdev);

  // A built-in driver with a module name links with that module's directory.
  static platform_driver modl_driver = {.probe = sysfs_test_probe, .remove = nullptr, .shutdown = nullptr,
                                        .suspend = nullptr, .resume = nullptr,
                                        .driver = {.name = "veska-modl", .mod_name = "printk"}, .id_table = nullptr,
                                        .prevent_deferred_probe = false};
  ASSERT_TRUE(platform_driver_register(&modl_driver) == 0);
  kobject *printk_mod = module_kobject_find("printk");
  ASSERT_TRUE(printk_mod);
  EXPECT_TRUE(is_link_to("/sys/bus/platform/drivers/veska-modl/module", printk_mod));
  EXPECT_TRUE(is_link_to("/sys/module/printk/drivers/platform:veska-modl", &modl_driver.driver.p->kobj));
  platform_driver_unregister(&modl_driver);
  EXPECT_EQ(kern_path("/sys/module/printk/drivers/platform:veska-modl", 0, &p), -ENOENT);
  kobject_put(printk_mod);

  // The "online" file, on a bus that can take devices off-line.
  ASSERT_TRUE(bus_register(&files_bus) == 0);
  device *odev = (device *)kzalloc(sizeof(*odev), GFP_KERNEL);
  ASSERT_TRUE(odev);
  device_initialize(odev);
  odev->bus = &files_bus;
  odev->release = [](device *d) { kfree(d); };
  ASSERT_TRUE(dev_set_name(odev, "odev") == 0 && device_add(odev) == 0);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(read_file("/sys/bus/veska-files/devices/odev/online", buf, sizeof buf - 1), 2);
  EXPECT_STREQ(buf, "1\n");
  EXPECT_EQ(write_file("/sys/bus/veska-files/devices/odev/online", "0", 1), 1);
  EXPECT_EQ(offline_calls, 1);
  EXPECT_TRUE(odev->offline);
  EXPECT_EQ(write_file("/sys/bus/veska-files/devices/odev/online", "maybe", 5), -EINVAL);
  EXPECT_EQ(write_file("/sys/bus/veska-files/devices/odev/online", "1", 1), 1);
  EXPECT_EQ(online_calls, 1);
  device_unregister(odev);
  bus_unregister(&files_bus);

  // A driver that prefers asynchronous probing is offered the device from
  // an asynchronous call.
  platform_device *adev = platform_device_alloc("veska-async", PLATFORM_DEVID_NONE);
  ASSERT_TRUE(adev && platform_device_add(adev) == 0);
  ASSERT_TRUE(platform_driver_register(&async_test_driver) == 0);
  wait_for_device_probe();
  EXPECT_EQ(adev->dev.driver, &async_test_driver.driver);
  EXPECT_TRUE(probed_async);
  platform_driver_unregister(&async_test_driver);
  platform_device_unregister(adev);
  sysfs_forget_cached();
}

}  // namespace
