// The registries behind /proc, /proc/sys and debugfs from the kernel's side:
// entry names and child order, duplicates and permanently empty
// directories, removal that drains users and releases open files, sysctl
// table checks, directories made and removed on demand, the handlers'
// range checks, and debugfs value files read and written through their
// operations with kernel buffers (the self-test's address limit admits
// them).
#include <veska/debugfs.h>
#include <veska/dcache.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/pid.h>
#include <veska/proc_fs.h>
#include <veska/rbtree.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/timer_list.h>

namespace {

const char *nth_child(proc_dir_entry *dir, int n) {
  rb_node *node = rb_first(&dir->subdir);
  while (node && n--) node = rb_next(node);
  return node ? container_of(node, proc_dir_entry, subdir_node)->name : nullptr;
}

int releases;
ssize_t t_read(file *, char *, size_t, loff_t *) { return 7; }
int t_release(inode *, file *) {
  releases++;
  return 0;
}
constinit const file_operations t_fops = {.read = t_read, .release = t_release};

}  // namespace

SELFTEST(procfs, entry_names_and_order) {
  // Numbers belong to the process directories; leading zeros and values
  // past 32 bits do not count as numbers.
  EXPECT_FALSE(proc_mkdir("123", nullptr));
  EXPECT_FALSE(proc_mkdir("0", nullptr));
  const char *names[] = {"0123", "00", "4294967295"};
  for (const char *n : names) {
    EXPECT_TRUE(proc_mkdir(n, nullptr));
    remove_proc_entry(n, nullptr);
  }
  proc_dir_entry *t = proc_mkdir("veska_t", nullptr);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->low_ino >= 0xF0000000u);
  char name[257];
  memset(name, 'n', 256);
  name[256] = 0;
  EXPECT_FALSE(proc_mkdir(name, t));
  name[255] = 0;
  EXPECT_TRUE(proc_mkdir(name, t));
  EXPECT_FALSE(proc_mkdir("", t));
  EXPECT_FALSE(proc_mkdir("nosuch/b", t));
  // Shorter names first, then bytes.
  EXPECT_TRUE(proc_mkdir("ac", t));
  EXPECT_TRUE(proc_mkdir("b", t));
  EXPECT_TRUE(proc_mkdir("ab", t));
  EXPECT_STREQ(nth_child(t, 0), "b");
  EXPECT_STREQ(nth_child(t, 1), "ab");
  EXPECT_STREQ(nth_child(t, 2), "ac");
  u32 nlink = t->nlink;
  EXPECT_EQ(nlink, 2u + 4);
  EXPECT_TRUE(proc_create("dup", 0, t, &t_fops));
  EXPECT_FALSE(proc_mkdir("dup", t));
  EXPECT_EQ(t->nlink, nlink);  // the failed directory gave its count back
  EXPECT_FALSE(proc_create("fs/nfsd/x", 0, nullptr, &t_fops));
  // A regular file gets 0444 without permission bits; links copy targets.
  proc_dir_entry *f = proc_create("f", 0, t, &t_fops);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->mode, (umode_t)(S_IFREG | 0444));
  proc_dir_entry *l = proc_symlink("l", t, "f");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size, 1);
  EXPECT_EQ(remove_proc_subtree("veska_t", nullptr), 0);
  EXPECT_EQ(remove_proc_subtree("veska_t", nullptr), -ENOENT);
}

SELFTEST(procfs, removal_drains_and_leaks) {
  proc_dir_entry *t = proc_mkdir("veska_t", nullptr);
  ASSERT_TRUE(t);
  proc_dir_entry *full = proc_mkdir("full", t);
  ASSERT_TRUE(full);
  EXPECT_TRUE(proc_mkdir("child", full));
  u32 before = t->nlink;
  remove_proc_entry("full", t);  // warns and leaks the child
  EXPECT_EQ(t->nlink, before - 1);

  // An open file of an owner with a release is released once, by the
  // remover; afterwards its operations fail and close does nothing more.
  proc_dir_entry *de = proc_create("f", 0, t, &t_fops);
  ASSERT_TRUE(de);
  super_block *sb = init_pid_ns.proc_mnt->mnt_sb;
  proc_entry_get(de);
  inode *ino = proc_inode_get(sb, de);
  ASSERT_TRUE(ino);
  EXPECT_EQ((const void *)ino->i_fop, (const void *)&proc_guarded_file_ops);
  static file fl;
  memset(&fl, 0, sizeof fl);
  fl.f_inode = ino;
  releases = 0;
  EXPECT_EQ(ino->i_fop->open(ino, &fl), 0);
  loff_t pos = 0;
  char buf[8];
  EXPECT_EQ(ino->i_fop->read(&fl, buf, sizeof buf, &pos), 7);
  EXPECT_EQ(ino->i_fop->poll(&fl, nullptr), 0x45u);
  EXPECT_EQ(ino->i_fop->mmap(&fl, nullptr), -EIO);
  remove_proc_entry("f", t);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(ino->i_fop->read(&fl, buf, sizeof buf, &pos), -EIO);
  EXPECT_EQ(ino->i_fop->llseek(&fl, 0, 0), -EINVAL);
  EXPECT_FALSE(proc_entry_use(de));
  EXPECT_EQ(ino->i_fop->release(ino, &fl), 0);
  EXPECT_EQ(releases, 1);
  iput(ino);
  proc_remove(t);
}

namespace {

int ival = 5, one = 1, ten = 10;
sysctl_table bogus_mode[] = {{.procname = "bar", .data = &ival, .maxlen = sizeof(int), .mode = 0755,
                              .proc_handler = proc_dointvec},
                             {}};
sysctl_table no_data[] = {{.procname = "nodata", .mode = 0644, .proc_handler = proc_dointvec}, {}};
sysctl_table dup_ostype[] = {{.procname = "ostype", .data = &ival, .maxlen = sizeof(int), .mode = 0444,
                              .proc_handler = proc_dointvec},
                             {}};
sysctl_table empty[] = {{}};
sysctl_table bounded[] = {{.procname = "bounded", .data = &ival, .maxlen = sizeof(int), .mode = 0644,
                           .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &ten},
                          {}};
sysctl_table nested_leaf[] = {{.procname = "x", .data = &ival, .maxlen = sizeof(int), .mode = 0644,
                               .proc_handler = proc_dointvec},
                              {}};
sysctl_table nested_mid[] = {{.procname = "mid", .mode = 0555, .child = nested_leaf},
                             {.procname = "y", .data = &ival, .maxlen = sizeof(int), .mode = 0644,
                              .proc_handler = proc_dointvec},
                             {}};
sysctl_table nested_top[] = {{.procname = "veska_n", .mode = 0555, .child = nested_mid}, {}};

sysctl_dir *base_dir() { return &sysctl_root_default.default_set.dir; }

sysctl_dir *find_dir(sysctl_dir *dir, const char *name) {
  for (rb_node *n = rb_first(&dir->root); n; n = rb_next(n)) {
    sysctl_node *sn = container_of(n, sysctl_node, node);
    sysctl_table *e = &sn->header->table[sn - sn->header->node];
    if (!strcmp(e->procname, name)) return S_ISDIR(e->mode) ? container_of(sn->header, sysctl_dir, header) : nullptr;
  }
  return nullptr;
}

int rw(sysctl_table *t, int write, char *buf, size_t len) {
  loff_t pos = 0;
  size_t l = len;
  int r = t->proc_handler(t, write, buf, &l, &pos);
  return r ? r : (int)l;
}

}  // namespace

SELFTEST(procfs, sysctl_registration) {
  EXPECT_FALSE(register_sysctl("kernel/foo", bogus_mode));
  EXPECT_FALSE(register_sysctl("veska_t", no_data));
  EXPECT_FALSE(find_dir(find_dir(base_dir(), "kernel"), "foo"));  // a failed registration leaves no directory
  EXPECT_FALSE(register_sysctl("kernel", dup_ostype));
  EXPECT_TRUE(find_dir(base_dir(), "kernel"));
  // An empty table makes its path exist for as long as it is registered.
  sysctl_table_header *h = register_sysctl("veska_a/b", empty);
  ASSERT_TRUE(h);
  EXPECT_TRUE(find_dir(find_dir(base_dir(), "veska_a"), "b"));
  unregister_sysctl_table(h);
  EXPECT_FALSE(find_dir(base_dir(), "veska_a"));
  unregister_sysctl_table(nullptr);
  // Empty components are skipped.
  h = register_sysctl("veska_a//b/", bounded);
  ASSERT_TRUE(h);
  sysctl_dir *b = find_dir(find_dir(base_dir(), "veska_a"), "b");
  EXPECT_TRUE(b);
  char text[16] = "7\n";
  EXPECT_EQ(rw(bounded, 1, text, 2), 2);
  EXPECT_EQ(ival, 7);
  strcpy(text, "11");
  EXPECT_EQ(rw(bounded, 1, text, 2), -EINVAL);
  strcpy(text, "0");
  EXPECT_EQ(rw(bounded, 1, text, 1), -EINVAL);
  EXPECT_EQ(ival, 7);
  memset(text, 0, sizeof text);
  EXPECT_EQ(rw(bounded, 0, text, sizeof text), 2);
  EXPECT_STREQ(text, "7\n");
  unregister_sysctl_table(h);
  EXPECT_FALSE(find_dir(base_dir(), "veska_a"));
  // A nested table with files and directories: one chain joined into the
  // path, a copied file table, a leaf per directory.
  h = register_sysctl_table(nested_top);
  ASSERT_TRUE(h);
  sysctl_dir *n = find_dir(base_dir(), "veska_n");
  EXPECT_TRUE(n && find_dir(n, "mid"));
  unregister_sysctl_table(h);
  EXPECT_FALSE(find_dir(base_dir(), "veska_n"));
}

namespace {

sysctl_table trio[] = {{.procname = "m", .data = &ival, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
                       {.procname = "a", .data = &ival, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
                       {.procname = "z", .data = &ival, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
                       {}};
sysctl_table trio_dup[] = {{.procname = "b", .data = &ival, .maxlen = sizeof(int), .mode = 0644,
                            .proc_handler = proc_dointvec},
                           {.procname = "z", .data = &ival, .maxlen = sizeof(int), .mode = 0644,
                            .proc_handler = proc_dointvec},
                           {}};

// The next allocation of a table's header of n entries most likely reuses
// this object, left full of 0xa5.
void poison_header_size(int n) {
  size_t size = sizeof(sysctl_table_header) + sizeof(sysctl_node) * n;
  void *p = kmalloc(size, GFP_KERNEL);
  if (!p) return;
  memset(p, 0xa5, size);
  kfree(p);
}

// The names of a directory's entries in tree order, each with its header's
// table behind it.
void dir_names(sysctl_dir *dir, char *out) {
  for (rb_node *n = rb_first(&dir->root); n; n = rb_next(n)) {
    sysctl_node *sn = container_of(n, sysctl_node, node);
    *out++ = sn->header->table[sn - sn->header->node].procname[0];
  }
  *out = 0;
}

}  // namespace

// A table's header is allocated without being cleared: registration over
// used memory must give every field and tree link its value.
SELFTEST(procfs, sysctl_header_over_used_memory) {
  poison_header_size(3);
  sysctl_table_header *h = register_sysctl("veska_p", trio);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->used, 0);
  EXPECT_EQ(h->count, 1);
  EXPECT_EQ(h->nreg, 1);
  EXPECT_FALSE(h->unregistering);
  EXPECT_EQ(h->ctl_table_arg, trio);
  EXPECT_EQ(h->table, trio);
  sysctl_dir *d = find_dir(base_dir(), "veska_p");
  ASSERT_TRUE(d);
  EXPECT_EQ(h->parent, d);
  char names[8];
  dir_names(d, names);
  EXPECT_STREQ(names, "amz");
  // A second table that fails on its last entry takes its first one back
  // out, over used memory too.
  poison_header_size(2);
  EXPECT_FALSE(register_sysctl("veska_p", trio_dup));
  dir_names(d, names);
  EXPECT_STREQ(names, "amz");
  for (int i = 0; i < 3; i++) EXPECT_FALSE(RB_EMPTY_NODE(&h->node[i].node));
  unregister_sysctl_table(h);
  EXPECT_FALSE(find_dir(base_dir(), "veska_p"));
}

SELFTEST(procfs, debugfs_values) {
  dentry *dir = debugfs_create_dir("veska_t", nullptr);
  ASSERT_TRUE(dir);
  EXPECT_FALSE(debugfs_create_dir("veska_t", nullptr));
  static u8 byte = 200;
  static u32 word;
  static int counter = -5;
  static bool flag;
  static u32 arr[3] = {1, 2, 3};
  dentry *files[] = {
      debugfs_create_u8("u8", 0644, dir, &byte),     debugfs_create_x8("x8", 0644, dir, &byte),
      debugfs_create_u32("u32", 0644, dir, &word),   debugfs_create_atomic_t("atomic", 0644, dir, &counter),
      debugfs_create_bool("bool", 0644, dir, &flag), debugfs_create_u32_array("array", 0444, dir, arr, 3),
      debugfs_create_u32("ro", 0444, dir, &word),    debugfs_create_file("plain", 0644, dir, nullptr, nullptr),
  };
  for (dentry *d : files) ASSERT_TRUE(d);
  struct {
    int file;
    const char *write;
    const char *read;
  } cases[] = {
      {0, nullptr, "200\n"}, {1, nullptr, "0xc8\n"}, {1, "0x1ff", "0xff\n"}, {2, "-1", "4294967295\n"},
      {3, nullptr, "-5\n"},  {4, nullptr, "N\n"},    {4, "on", "Y\n"},       {4, "maybe", "Y\n"},
      {4, "n", "N\n"},       {5, nullptr, "1 2 3\n"}, {7, "anything", ""},
  };
  static file fl;
  char buf[32];
  for (auto &c : cases) {
    inode *ino = d_inode(files[c.file]);
    memset(&fl, 0, sizeof fl);
    fl.f_inode = ino;
    ASSERT_TRUE(ino->i_fop->open(ino, &fl) == 0);
    if (c.write) {
      loff_t pos = 0;
      EXPECT_EQ(ino->i_fop->write(&fl, c.write, strlen(c.write), &pos), (ssize_t)strlen(c.write));
    }
    if (ino->i_fop->release) ino->i_fop->release(ino, &fl);
    memset(&fl, 0, sizeof fl);
    fl.f_inode = ino;
    ASSERT_TRUE(ino->i_fop->open(ino, &fl) == 0);
    loff_t pos = 0;
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(ino->i_fop->read(&fl, buf, sizeof buf - 1, &pos), (ssize_t)strlen(c.read));
    EXPECT_STREQ(buf, c.read);
    if (ino->i_fop->release) ino->i_fop->release(ino, &fl);
  }
  // A read-only value file refuses writes.
  inode *ro = d_inode(files[6]);
  memset(&fl, 0, sizeof fl);
  fl.f_inode = ro;
  ASSERT_TRUE(ro->i_fop->open(ro, &fl) == 0);
  loff_t pos = 0;
  EXPECT_EQ(ro->i_fop->write(&fl, "1", 1, &pos), -EACCES);
  ro->i_fop->release(ro, &fl);
  // A non-empty directory stays with debugfs_remove; the recursive removal
  // takes everything.
  debugfs_remove(dir);
  EXPECT_TRUE(d_inode(dir) != nullptr);
  debugfs_remove_recursive(dir);
  dir = debugfs_create_dir("veska_t", nullptr);
  EXPECT_TRUE(dir);
  debugfs_remove(dir);
}

namespace {
int pair[2], jif;
sysctl_table pair_row = {.procname = "pair", .data = pair, .maxlen = sizeof(pair), .mode = 0644,
                         .proc_handler = proc_dointvec};
sysctl_table jif_row = {.procname = "jif", .data = &jif, .maxlen = sizeof(int), .mode = 0644,
                        .proc_handler = proc_dointvec_jiffies};
char str_data[8];
sysctl_table str_row = {.procname = "str", .data = str_data, .maxlen = sizeof(str_data), .mode = 0644,
                        .proc_handler = proc_dostring};
}  // namespace

SELFTEST(procfs, sysctl_handlers) {
  struct {
    const char *text;
    int result, first, second;
  } writes[] = {
      {"1 2 3", 4, 1, 2},   {"0x10", 4, 16, 2}, {"010", 3, 8, 2},    {"12abc", -EINVAL, 8, 2},
      {"-", -EINVAL, 8, 2}, {"-7\t9\n", 5, -7, 9}, {"2147483648", -EINVAL, -7, 9},
  };
  for (auto &w : writes) {
    char buf[16];
    strcpy(buf, w.text);
    EXPECT_EQ(rw(&pair_row, 1, buf, strlen(buf)), w.result);
    EXPECT_EQ(pair[0], w.first);
    EXPECT_EQ(pair[1], w.second);
  }
  char out[32] = {};
  EXPECT_EQ(rw(&pair_row, 0, out, sizeof out), 5);
  EXPECT_STREQ(out, "-7\t9\n");
  loff_t pos = 3;
  size_t len = sizeof out;
  EXPECT_EQ(proc_dointvec(&pair_row, 0, out, &len, &pos), 0);
  EXPECT_EQ(len, 0u);  // a read at a non-zero position gives nothing
  char five[] = "5";
  EXPECT_EQ(rw(&jif_row, 1, five, 1), 1);
  EXPECT_EQ(jif, 500);
  memset(out, 0, sizeof out);
  EXPECT_EQ(rw(&jif_row, 0, out, sizeof out), 2);
  EXPECT_STREQ(out, "5\n");
  // Strings are cut at the maximum less one and end at a newline.
  char longer[] = "abcdefghij\n";
  EXPECT_EQ(rw(&str_row, 1, longer, strlen(longer)), (int)strlen(longer));
  EXPECT_STREQ(str_data, "abcdefg");
}

namespace {
u64 fake_cycles;
u64 read_fake(const cycle_counter *) { return fake_cycles; }
}  // namespace

SELFTEST(procfs, time_conversions_and_timer_report) {
  struct {
    s32 t;
    int off;
    long year;
    int mon, mday, hour, min, sec, wday, yday;
  } cases[] = {
      {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
      {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},
      {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},
      {1800, -3600, 69, 11, 31, 23, 30, 0, 3, 364},
  };
  for (auto &c : cases) {
    tm r;
    time_to_tm(c.t, c.off, &r);
    EXPECT_EQ(r.tm_year, c.year);
    EXPECT_EQ(r.tm_mon, c.mon);
    EXPECT_EQ(r.tm_mday, c.mday);
    EXPECT_EQ(r.tm_hour, c.hour);
    EXPECT_EQ(r.tm_min, c.min);
    EXPECT_EQ(r.tm_sec, c.sec);
    EXPECT_EQ(r.tm_wday, c.wday);
    EXPECT_EQ(r.tm_yday, c.yday);
  }
  // A 16-bit counter at 4 ns per cycle: a wrap is absorbed by the mask, and
  // a stamp before the last read gives an earlier time.
  static const cycle_counter cc = {read_fake, 0xffff, 4 << 8, 8};
  time_counter tc;
  fake_cycles = 0xfff0;
  timecounter_init(&tc, &cc, 1000);
  fake_cycles = 0x0010;
  EXPECT_EQ(timecounter_read(&tc), 1000u + 0x20 * 4);
  EXPECT_EQ(timecounter_cyc2time(&tc, 0x0008), 1000u + 0x18 * 4);
  EXPECT_EQ(timecounter_cyc2time(&tc, 0x0018), 1000u + 0x28 * 4);
  timer_list_dump();
}
