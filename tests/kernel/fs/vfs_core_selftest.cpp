// The file layer's objects and caches: descriptor tables, the type
// registry, dentry and inode caches with their LRUs under the super
// block's shrinker, super blocks and mounts (busy refusal, freezing), and
// ramfs driven through its inode operations.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/ramfs.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/selftest.h>
#include <veska/rcupdate.h>
#include <veska/shrinker.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/task_work.h>
#include <veska/workqueue.h>
#include "tick_wait.h"
#include <mips/page.h>

namespace {

hashed_name qstr(const char *name) {
  hashed_name q;
  q.name = (const unsigned char *)name;
  q.len = (u32)strlen(name);
  q.hash = full_name_hash(name, q.len);
  return q;
}

// A name looked up the way the path walk does: the cache first, then the
// directory's lookup operation on a fresh dentry.
dentry *lookup_one(dentry *parent, const char *name) {
  hashed_name q = qstr(name);
  dentry *d = d_lookup(parent, &q);
  if (d) return d;
  d = d_alloc(parent, &q);
  if (!d) return (dentry *)ERR_PTR(-ENOMEM);
  dentry *r = parent->d_inode->i_op->lookup(parent->d_inode, d, 0);
  if (r) {
    dput(d);
    return r;
  }
  return d;
}

// Creates through the directory's inode operations, as the name calls do.
dentry *create_in(dentry *parent, const char *name, umode_t mode, dev_t dev = 0) {
  dentry *d = lookup_one(parent, name);
  if (IS_ERR(d)) return d;
  inode *dir = parent->d_inode;
  int err;
  mutex_lock(&dir->i_mutex);
  if (S_ISDIR(mode)) err = dir->i_op->mkdir(dir, d, mode & 07777);
  else if (S_ISREG(mode)) err = dir->i_op->create(dir, d, mode & 07777, true);
  else err = dir->i_op->mknod(dir, d, mode, dev);
  mutex_unlock(&dir->i_mutex);
  if (err) {
    dput(d);
    return (dentry *)ERR_PTR(err);
  }
  return d;
}

void unlink_in(dentry *parent, dentry *d) {
  inode *dir = parent->d_inode;
  mutex_guard g(&dir->i_mutex);
  if (d_is_dir(d)) (void)dir->i_op->rmdir(dir, d);
  else (void)dir->i_op->unlink(dir, d);
  d_delete(d);
}

// Releases queued by the self-test thread (a kernel thread until it
// executes a program) wait a tick on the system workqueue; let them run.
void run_deferred_releases() {
  task_works_run();
  fput_flush_delayed();
  (void)selftest_idle_until([] { return false; }, 3);
  local_irq_enable();
  flush_scheduled_work();
}

mnt *ramfs_instance(const char *options = nullptr) {
  file_system_type *t = get_fs_type("ramfs");
  if (!t) return (mnt *)ERR_PTR(-ENODEV);
  char buf[64] = "";
  if (options) strlcpy(buf, options, sizeof(buf));
  mnt *m = vfs_kern_mount(t, 0, "ramfs", options ? buf : nullptr);
  fs_type_put(t);
  return m;
}

file *open_on(mnt *m, dentry *d, fmode_t mode = FMODE_READ) {
  path p = {mntget(m), dget(d)};
  file *f = alloc_file(&p, mode, &ramfs_file_ops);
  if (IS_ERR(f)) path_put(&p);
  return f;
}

// A private, empty descriptor table for the test, swapped in and out.
struct scoped_files {
  files_table *saved;
  files_table *mine;
  scoped_files() : saved(current->files) {
    int err;
    mine = files_table_dup(&init_files, &err);
    if (mine) current->files = mine;
  }
  ~scoped_files() {
    current->files = saved;
    if (mine) files_table_put(mine);
    run_deferred_releases();
  }
  scoped_files(const scoped_files &) = delete;
  scoped_files &operator=(const scoped_files &) = delete;
};

int install_new(mnt *m, dentry *d, unsigned flags = 0) {
  file *f = open_on(m, d);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  int fd = get_unused_fd_flags(flags);
  if (fd < 0) {
    fput(f);
    return fd;
  }
  fd_install((unsigned)fd, f);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptor tables.

SELFTEST(vfs_fdtable, growth_lowest_free_and_cloexec) {
  // 257 open files and two table copies: a small board late in a full run
  // would go out of memory instead.
  if ((unsigned long)global_page_state(NR_FREE_PAGES) < 96) SELFTEST_SKIP("no memory for 257 open files");
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  dentry *d = create_in(m->mnt_root, "f", S_IFREG | 0644);
  ASSERT_TRUE(!IS_ERR(d));
  {
    scoped_files sf;
    ASSERT_TRUE(sf.mine != nullptr);
    files_table *t = current->files;
    EXPECT_EQ(t->fdt->max_fds, 32u);
    int fd = -1;
    for (int i = 0; i < 32; i++) fd = install_new(m, d);
    EXPECT_EQ(fd, 31);
    EXPECT_EQ(t->fdt->max_fds, 32u);  // the first 32 need nothing beyond the table
    EXPECT_EQ(install_new(m, d), 32);
    EXPECT_EQ(t->fdt->max_fds, 256u);
    for (int i = 33; i < 256; i++) fd = install_new(m, d);
    EXPECT_EQ(fd, 255);
    EXPECT_EQ(install_new(m, d), 256);
    EXPECT_EQ(t->fdt->max_fds, 512u);
    // Earlier slots survived both copies.
    file *f31 = fget(31);
    EXPECT_TRUE(f31 != nullptr);
    if (f31) fput(f31);

    // The hint moves down on close.
    EXPECT_EQ(fd_close_in(t, 0), 0);
    EXPECT_EQ(fd_close_in(t, 0), -EBADF);
    EXPECT_EQ(install_new(m, d), 0);

    // Close-on-exec bits above the first 32 are honoured too.
    EXPECT_EQ(fd_close_in(t, 40), 0);
    EXPECT_EQ(fd_close_in(t, 3), 0);
    EXPECT_EQ(install_new(m, d, O_CLOEXEC), 3);
    EXPECT_EQ(install_new(m, d, O_CLOEXEC), 40);
    EXPECT_TRUE(fd_get_close_on_exec(40));
    EXPECT_FALSE(fd_get_close_on_exec(41));
    files_close_on_exec(t);
    file *f = fget(40);
    EXPECT_TRUE(f == nullptr);
    f = fget(3);
    EXPECT_TRUE(f == nullptr);
    f = fget(41);
    EXPECT_TRUE(f != nullptr);
    if (f) fput(f);
  }
  dput(d);
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_fdtable, nofile_limit) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  unsigned long saved = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
  {
    scoped_files sf;
    ASSERT_TRUE(sf.mine != nullptr);
    int fd = -1;
    for (int i = 0; i < 64; i++) fd = install_new(m, m->mnt_root);
    EXPECT_EQ(fd, 63);
    EXPECT_EQ(install_new(m, m->mnt_root), -EMFILE);
    file *f = open_on(m, m->mnt_root);
    ASSERT_TRUE(!IS_ERR(f));
    EXPECT_EQ(fd_dup_from(64, f, 0), -EINVAL);
    fput(f);
  }
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved;
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_fdtable, dup_family) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  {
    scoped_files sf;
    ASSERT_TRUE(sf.mine != nullptr);
    int a = install_new(m, m->mnt_root);
    EXPECT_EQ(a, 0);
    int reserved = get_unused_fd_flags(0);  // reserved, never installed
    EXPECT_EQ(reserved, 1);
    unsigned long limit = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
    struct {
      unsigned oldfd, newfd;
      int flags;
      long want;
    } cases[] = {
        {0, 5, O_RDWR, -EINVAL},           // only O_CLOEXEC is a valid flag
        {0, 0, 0, -EINVAL},                // dup3 onto itself
        {0, (unsigned)limit, 0, -EBADF},   // beyond the limit: not -EMFILE
        {7, 5, 0, -EBADF},                 // nothing open at 7
        {0, 1, 0, -EBUSY},                 // reserved by another opener
        {0, 5, O_CLOEXEC, 5},
        {0, 100, 0, 100},                  // grows the table
    };
    for (auto &c : cases) EXPECT_EQ(sys_dup3(c.oldfd, c.newfd, c.flags), c.want);
    EXPECT_TRUE(fd_get_close_on_exec(5));
    EXPECT_EQ(current->files->fdt->max_fds, 256u);
    EXPECT_EQ(sys_dup2(0, 0), 0L);
    EXPECT_EQ(sys_dup2(9, 9), (long)-EBADF);
    EXPECT_EQ(sys_dup(0), 2L);  // lowest free; 1 is still reserved
    put_unused_fd((unsigned)reserved);
    EXPECT_EQ(sys_dup(0), 1L);
    file *f = fget(100);
    ASSERT_TRUE(f != nullptr);
    EXPECT_EQ(file_count(f), 6);  // five descriptors and this lookup
    fput(f);
    // Replacing closes what was there.
    EXPECT_EQ(sys_dup2(1, 100), 100L);
    f = fget(0);
    EXPECT_EQ(file_count(f), 6);
    fput(f);
  }
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_fdtable, fork_copy_and_lookups) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  {
    scoped_files sf;
    ASSERT_TRUE(sf.mine != nullptr);
    for (int i = 0; i <= 40; i++) (void)install_new(m, m->mnt_root);
    EXPECT_EQ(fd_close_in(current->files, 20), 0);
    int reserved = get_unused_fd_flags(0);
    EXPECT_EQ(reserved, 20);
    file *f = fget(40);
    ASSERT_TRUE(f != nullptr);
    int before = file_count(f);
    int err = 0;
    files_table *copy = files_table_dup(current->files, &err);
    ASSERT_TRUE(copy != nullptr);
    EXPECT_EQ(copy->fdt->max_fds, 256u);
    EXPECT_TRUE(copy->fdt->fd[40] == f);
    EXPECT_EQ(file_count(f), before + 1);
    // The sibling's reservation is not the child's.
    EXPECT_FALSE(test_bit(20, copy->fdt->open_fds));
    EXPECT_TRUE(test_bit(19, copy->fdt->open_fds));
    EXPECT_EQ(copy->next_fd, 0u);
    files_table_put(copy);
    run_deferred_releases();
    EXPECT_EQ(file_count(f), before);
    fput(f);
    put_unused_fd(20);

    // Path-only files: fget refuses them, the raw lookups take them.
    file *pf = open_on(m, m->mnt_root, FMODE_PATH);
    ASSERT_TRUE(!IS_ERR(pf));
    int fd = get_unused_fd_flags(0);
    fd_install((unsigned)fd, pf);
    EXPECT_TRUE(fget((unsigned)fd) == nullptr);
    file *raw = fget_raw((unsigned)fd);
    EXPECT_TRUE(raw == pf);
    if (raw) fput(raw);
    EXPECT_EQ(fd_handle_file(__fdget((unsigned)fd)), (file *)nullptr);
    // An unshared table lends its own reference: no flags in the handle.
    fd_handle h = fdget_pos(0);
    EXPECT_EQ(h & 3ul, 0ul);
    EXPECT_TRUE(fd_handle_file(h) != nullptr);
    fd_handle_put(h);
  }
  mntput(m);
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// The type registry.

namespace {
file_system_type st_type_a = {.name = "vfsst", .fs_flags = 0, .mount = nullptr, .kill_sb = nullptr,
                              .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};
file_system_type st_type_b = {.name = "vfsst", .fs_flags = 0, .mount = nullptr, .kill_sb = nullptr,
                              .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};
file_system_type st_type_sub = {.name = "vfsstsub", .fs_flags = FS_HAS_SUBTYPE | FS_REQUIRES_DEV,
                                .mount = nullptr, .kill_sb = nullptr, .owner = nullptr, .next = nullptr,
                                .fs_supers = {nullptr}};
}  // namespace

SELFTEST(vfs_registry, register_lookup_and_listing) {
  EXPECT_EQ(register_filesystem(&st_type_a), 0);
  EXPECT_EQ(register_filesystem(&st_type_a), -EBUSY);
  EXPECT_EQ(register_filesystem(&st_type_b), -EBUSY);  // same name, other record
  EXPECT_EQ(register_filesystem(&st_type_sub), 0);
  EXPECT_EQ(register_filesystem(&ramfs_fs_type), -EBUSY);
  EXPECT_EQ(ramfs_register_once(), 0);

  EXPECT_TRUE(get_fs_type("vfsst") == &st_type_a);
  EXPECT_TRUE(get_fs_type("vfss") == nullptr);       // a proper prefix does not match
  EXPECT_TRUE(get_fs_type("vfsst.x") == nullptr);    // no subtypes
  EXPECT_TRUE(get_fs_type("vfsstsub.x") == &st_type_sub);
  EXPECT_TRUE(get_fs_type("nosuchfs") == nullptr);
  // Names that start alike, past either's end and short of it.
  EXPECT_TRUE(get_fs_type("vfsstsu") == nullptr);
  EXPECT_TRUE(get_fs_type("vfsstsubs") == nullptr);
  EXPECT_TRUE(get_fs_type("vfsstsub") == &st_type_sub);
  EXPECT_TRUE(get_fs_type("") == nullptr);
  EXPECT_TRUE(get_fs_type(".x") == nullptr);

  char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  ASSERT_TRUE(buf != nullptr);
  int n = filesystem_list_print(buf);
  EXPECT_EQ((size_t)n, strlen(buf));
  const char *rootfs = strstr(buf, "nodev\trootfs\n");
  const char *ramfs = strstr(buf, "nodev\tramfs\n");
  const char *a = strstr(buf, "nodev\tvfsst\n");
  const char *sub = strstr(buf, "\tvfsstsub\n");
  EXPECT_TRUE(rootfs && ramfs && a && sub);
  EXPECT_TRUE(rootfs < ramfs && ramfs < a && a < sub);  // registration order
  EXPECT_TRUE(sub && (sub == buf || sub[-1] == '\n'));  // needs a device: empty first column
  kfree(buf);

  EXPECT_EQ(unregister_filesystem(&st_type_a), 0);
  EXPECT_EQ(unregister_filesystem(&st_type_a), -EINVAL);
  EXPECT_TRUE(get_fs_type("vfsst") == nullptr);
  EXPECT_EQ(unregister_filesystem(&st_type_sub), 0);
}

// ---------------------------------------------------------------------------
// A disk-like fixture: its lookup finds inodes by number through the inode
// cache, so dentries and inodes can be pruned and found again.

namespace {

constexpr int LRU_FILES = 20;
int lru_kills;

dentry *lru_lookup(inode *dir, dentry *d, unsigned) {
  const char *n = d_name_str(d);
  inode *ino = nullptr;
  if (n[0] == 'f') {
    int idx = 0;
    for (const char *p = n + 1; *p >= '0' && *p <= '9'; p++) idx = idx * 10 + (*p - '0');
    if (idx < LRU_FILES) {
      ino = iget_locked(dir->i_sb, 100 + (unsigned long)idx);
      if (!ino) return (dentry *)ERR_PTR(-ENOMEM);
      if (ino->i_state & ISTATE_NEW) {
        ino->i_mode = S_IFREG | 0644;
        ino->i_size = idx;
        unlock_new_inode(ino);
      }
    }
  }
  return d_splice_alias(ino, d);
}

constinit const inode_operations lru_dir_iops = {.lookup = lru_lookup};

int lru_fill(super_block *sb, void *, int) {
  sb->s_magic = 0x4c5255;
  inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &lru_dir_iops;
  set_nlink(root, 2);
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry *lru_mount(file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, lru_fill);
}

void lru_kill(super_block *sb) {
  lru_kills++;
  kill_anon_super(sb);
}

file_system_type lru_type = {.name = "vfslru", .fs_flags = 0, .mount = lru_mount, .kill_sb = lru_kill,
                             .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

unsigned long shrink_sb(super_block *sb, unsigned long nr = 1000) {
  shrink_control sc = {GFP_KERNEL, nr, 0};
  return sb->s_shrink.scan_objects(&sb->s_shrink, &sc);
}

unsigned long sb_inodes(super_block *sb) {
  unsigned long n = 0;
  inode *i;
  list_for_each_entry(i, &sb->s_inodes, i_sb_list) n++;
  return n;
}

}  // namespace

SELFTEST(vfs_cache, prune_under_pressure_keeps_files_reachable) {
  run_deferred_releases();  // earlier tests' instances are gone before counting
  // What earlier tests left unused in other file systems' caches (device
  // files, the block devices' inodes) goes now, not inside the counted
  // pressure below: the drop stops once a round frees ten or fewer, so the
  // rounds go on here until one frees nothing.
  for (int round = 0; round < 32 && shrink_slab(GFP_KERNEL, 0, 1000, 1000) != 0; round++) {
  }
  rcu_barrier();
  long dentries0 = dentry_count(), inodes0 = inodes_count();
  mnt *m = vfs_kern_mount(&lru_type, 0, "vfslru", nullptr);
  ASSERT_TRUE(!IS_ERR(m));
  super_block *sb = m->mnt_sb;
  char name[8];
  for (int i = 0; i < LRU_FILES; i++) {
    snprintf(name, sizeof(name), "f%d", i);
    dentry *d = lookup_one(m->mnt_root, name);
    ASSERT_TRUE(!IS_ERR(d) && d->d_inode);
    dput(d);
  }
  // A missing name is cached as negative, too.
  dentry *neg = lookup_one(m->mnt_root, "nosuch");
  ASSERT_TRUE(!IS_ERR(neg));
  EXPECT_TRUE(neg->d_inode == nullptr);
  dput(neg);
  // The instance's root, the files and the negative entry.
  EXPECT_EQ(dentry_count() - dentries0, (long)LRU_FILES + 2);
  EXPECT_EQ(inodes_count() - inodes0, (long)LRU_FILES + 1);
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), (unsigned long)LRU_FILES + 1);
  shrink_control cc = {GFP_KERNEL, 0, 0};
  EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &cc), (unsigned long)LRU_FILES + 1);

  // A cached lookup hits: the same dentry and inode, no new records.
  dentry *again = lookup_one(m->mnt_root, "f3");
  ASSERT_TRUE(!IS_ERR(again));
  EXPECT_EQ(again->d_inode->i_ino, 103ul);
  EXPECT_EQ(dentry_count() - dentries0, (long)LRU_FILES + 2);

  // Allocations that may not enter file systems are refused at once.
  shrink_control noio = {GFP_ATOMIC, 1000, 0};
  EXPECT_EQ(sb->s_shrink.scan_objects(&sb->s_shrink, &noio), SHRINK_STOP);

  // A pass that visits each entry once only gives the referenced ones
  // another round; f3, in use again, leaves the LRU without dying.
  long live = dentry_count();
  EXPECT_EQ(shrink_sb(sb, LRU_FILES + 1), 1ul);
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), (unsigned long)LRU_FILES);
  EXPECT_EQ(dentry_count(), live);
  // Memory pressure: the registered shrinkers are asked, in proportion,
  // until a round frees next to nothing.
  slab_drop_caches();
  // Everything unused went.
  EXPECT_EQ(list_lru_count_one(&sb->s_dentry_lru, 0, nullptr), 0ul);
  EXPECT_EQ(list_lru_count_one(&sb->s_inode_lru, 0, nullptr), 0ul);
  // Of this file system only the root and f3 stay. (The counts are the
  // whole system's: the pressure may also take what other tests' late
  // releases left unused meanwhile, so they may fall below the baseline.)
  EXPECT_TRUE(dentry_count() - dentries0 <= 2L);
  EXPECT_TRUE(inodes_count() - inodes0 <= 2L);
  EXPECT_EQ(sb_inodes(sb), 2ul);
  EXPECT_EQ(again->d_lockref.count, 1);
  EXPECT_FALSE(again->d_flags & DCACHE_LRU_LIST);
  dput(again);
  EXPECT_TRUE(again->d_flags & DCACHE_LRU_LIST);  // back on the LRU when unused

  // The files stay reachable: lookups make them again from the file system.
  for (int i = 0; i < LRU_FILES; i += 7) {
    snprintf(name, sizeof(name), "f%d", i);
    dentry *d = lookup_one(m->mnt_root, name);
    ASSERT_TRUE(!IS_ERR(d) && d->d_inode);
    EXPECT_EQ(d->d_inode->i_ino, 100ul + (unsigned long)i);
    EXPECT_EQ(d->d_inode->i_size, (loff_t)i);
    dput(d);
  }
  int kills = lru_kills;
  mntput(m);
  run_deferred_releases();
  EXPECT_EQ(lru_kills, kills + 1);
  // Nothing of it is left behind.
  EXPECT_TRUE(dentry_count() <= dentries0);
  EXPECT_TRUE(inodes_count() <= inodes0);
}

SELFTEST(vfs_cache, inode_cache_keeps_and_evicts) {
  mnt *m = vfs_kern_mount(&lru_type, 0, "vfslru", nullptr);
  ASSERT_TRUE(!IS_ERR(m));
  super_block *sb = m->mnt_sb;
  EXPECT_EQ(iunique(sb, 100), 101ul);
  EXPECT_EQ(iunique(sb, 100), 102ul);
  inode *i = iget_locked(sb, 103);
  ASSERT_TRUE(i != nullptr);
  EXPECT_TRUE(i->i_state & ISTATE_NEW);
  i->i_mode = S_IFREG;
  unlock_new_inode(i);
  EXPECT_EQ(iunique(sb, 100), 104ul);  // 103 is taken now
  iput(i);
  // Linked, hashed, active: kept with count 0 and found again.
  EXPECT_EQ(i->i_count, 0);
  EXPECT_TRUE(i->i_state & ISTATE_REFERENCED);
  inode *j = iget_locked(sb, 103);
  EXPECT_TRUE(j == i);
  EXPECT_FALSE(j->i_state & ISTATE_NEW);
  long before = inodes_count();
  clear_nlink(j);
  EXPECT_EQ(sb->s_remove_count, 1);
  iput(j);  // no links: evicted at once
  EXPECT_EQ(inodes_count(), before - 1);
  EXPECT_EQ(sb->s_remove_count, 0);
  inode *k = ilookup(sb, 103);
  EXPECT_TRUE(k == nullptr);

  // A bad inode fails every operation with -EIO and is unhashed.
  inode *b = iget_locked(sb, 200);
  ASSERT_TRUE(b != nullptr);
  make_bad_inode(b);
  EXPECT_TRUE(is_bad_inode(b));
  EXPECT_TRUE(hlist_unhashed(&b->i_hash));
  EXPECT_EQ(b->i_op->permission(b, 0), -EIO);
  EXPECT_EQ(b->i_fop->open(b, nullptr), -EIO);
  unlock_new_inode(b);
  iput(b);
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_cache, names_and_paths) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  // 39 bytes fit inline, 40 take a counted long name.
  char n39[40], n40[41];
  memset(n39, 'a', 39);
  n39[39] = 0;
  memset(n40, 'b', 40);
  n40[40] = 0;
  dentry *d39 = d_alloc_name(m->mnt_root, n39);
  dentry *d40 = d_alloc_name(m->mnt_root, n40);
  ASSERT_TRUE(d39 && d40);
  EXPECT_TRUE(d39->d_name.name == d39->d_iname);
  EXPECT_TRUE(d40->d_name.name != d40->d_iname);
  EXPECT_EQ(container_of((unsigned char *)d40->d_name.name, dentry_long_name, name[0])->count, 1);
  EXPECT_STREQ(d_name_str(d40), n40);
  dput(d39);
  dput(d40);

  dentry *dir = create_in(m->mnt_root, "dir", S_IFDIR | 0755);
  ASSERT_TRUE(!IS_ERR(dir));
  dentry *f = create_in(dir, "file", S_IFREG | 0644);
  ASSERT_TRUE(!IS_ERR(f));
  char buf[64];
  char *p = dentry_path_raw(f, buf, sizeof(buf));
  EXPECT_STREQ(p, "/dir/file");
  EXPECT_TRUE(dentry_is_subdir(f, m->mnt_root));
  EXPECT_FALSE(dentry_is_subdir(m->mnt_root, f));
  p = dentry_name_format(f, buf, sizeof(buf), "pipe:[%lu]", 42ul);
  EXPECT_STREQ(p, "pipe:[42]");
  char sixty_four[65];
  memset(sixty_four, 'x', 64);
  sixty_four[64] = 0;
  p = dentry_name_format(f, buf, sizeof(buf), "%s", sixty_four);
  EXPECT_EQ(PTR_ERR(p), (long)-ENAMETOOLONG);
  p = simple_dname(f, buf, sizeof(buf));
  EXPECT_STREQ(p, "/file (deleted)");
  // Still held elsewhere (an open file would): unlinking unhashes it.
  dget(f);
  unlink_in(dir, f);
  EXPECT_TRUE(d_unlinked(f));
  p = dentry_path_with_deleted(f, buf, sizeof(buf));
  EXPECT_STREQ(p, "/dir/file//deleted");
  dput(f);
  dput(f);
  unlink_in(m->mnt_root, dir);
  dput(dir);
  mntput(m);
  run_deferred_releases();
}

// Each filled slot of an operations table gives its flag, and nothing else.
namespace {
int ops_revalidate(dentry *, unsigned) { return 1; }
int ops_hash(const dentry *, hashed_name *) { return 0; }
int ops_compare(const dentry *, const dentry *, unsigned, const char *, const hashed_name *) { return 1; }
int ops_delete(const dentry *) { return 1; }
void ops_prune(dentry *) {}
inode *ops_select_inode(dentry *d, unsigned) { return d->d_inode; }
dentry *ops_real(dentry *d, inode *) { return d; }
}  // namespace

SELFTEST(vfs_cache, operation_flags_follow_the_filled_slots) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  static const struct {
    dentry_operations ops;
    unsigned flags;
  } cases[] = {
      {{}, 0},
      {{.d_revalidate = ops_revalidate}, DCACHE_OP_REVALIDATE},
      {{.d_weak_revalidate = ops_revalidate}, DCACHE_OP_WEAK_REVALIDATE},
      {{.d_hash = ops_hash}, DCACHE_OP_HASH},
      {{.d_compare = ops_compare}, DCACHE_OP_COMPARE},
      {{.d_delete = ops_delete}, DCACHE_OP_DELETE},
      {{.d_prune = ops_prune}, DCACHE_OP_PRUNE},
      {{.d_select_inode = ops_select_inode}, DCACHE_OP_SELECT_INODE},
      {{.d_real = ops_real}, DCACHE_OP_REAL},
      {{.d_revalidate = ops_revalidate,
        .d_weak_revalidate = ops_revalidate,
        .d_hash = ops_hash,
        .d_compare = ops_compare,
        .d_delete = ops_delete,
        .d_prune = ops_prune,
        .d_select_inode = ops_select_inode,
        .d_real = ops_real},
       DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_DELETE |
           DCACHE_OP_PRUNE | DCACHE_OP_SELECT_INODE | DCACHE_OP_REAL},
  };
  const unsigned all = cases[sizeof cases / sizeof cases[0] - 1].flags;
  for (const auto &c : cases) {
    int root_count = m->mnt_root->d_lockref.count;
    dentry *d = d_alloc_name(m->mnt_root, "opsflags");
    ASSERT_TRUE(d);
    // ramfs gives no default operations: a new dentry has none, and under
    // a parent only the access flag, a reference on the parent and a place
    // among its children.
    EXPECT_TRUE(d->d_op == nullptr);
    EXPECT_EQ(d->d_flags & all, 0u);
    EXPECT_EQ(d->d_flags, (unsigned)DCACHE_RCUACCESS);
    EXPECT_TRUE(d->d_parent == m->mnt_root);
    EXPECT_EQ(m->mnt_root->d_lockref.count, root_count + 1);
    EXPECT_TRUE(m->mnt_root->d_subdirs.next == &d->d_child);
    EXPECT_EQ(d->d_lockref.count, 1);
    unsigned other = d->d_flags;
    d_set_d_op(d, &c.ops);
    EXPECT_TRUE(d->d_op == &c.ops);
    EXPECT_EQ(d->d_flags, other | c.flags);
    // Back to none, so the release below calls nothing of the table.
    d->d_op = nullptr;
    d->d_flags = other;
    dput(d);
  }
  // Without a parent: its own root, no flags.
  hashed_name q = {};
  q.name = (const unsigned char *)"pseudo";
  q.len = 6;
  q.hash = full_name_hash("pseudo", 6);
  dentry *p = d_alloc_pseudo(m->mnt_sb, &q);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->d_parent == p);
  EXPECT_EQ(p->d_flags, 0u);
  EXPECT_EQ(p->d_lockref.count, 1);
  EXPECT_TRUE(list_empty(&p->d_child));
  EXPECT_STREQ((const char *)p->d_name.name, "pseudo");
  dput(p);
  mntput(m);
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// ramfs through its operations.

SELFTEST(vfs_ramfs, create_lookup_and_remove) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  dentry *root = m->mnt_root;
  EXPECT_EQ(m->mnt_sb->s_magic, (unsigned long)RAMFS_MAGIC);
  EXPECT_EQ(root->d_inode->i_mode, (umode_t)(S_IFDIR | 0755));
  EXPECT_EQ(root->d_inode->i_nlink, 2u);

  // A missing name is a negative dentry that is not kept.
  dentry *neg = lookup_one(root, "a");
  ASSERT_TRUE(!IS_ERR(neg));
  EXPECT_TRUE(neg->d_inode == nullptr);
  EXPECT_FALSE(d_unhashed(neg));
  dput(neg);

  dentry *a = create_in(root, "a", S_IFREG | 0640);
  ASSERT_TRUE(!IS_ERR(a));
  EXPECT_TRUE(d_is_reg(a));
  EXPECT_EQ(a->d_inode->i_mode, (umode_t)(S_IFREG | 0640));
  EXPECT_EQ(a->d_lockref.count, 2);  // ours and the pin
  dentry *found = lookup_one(root, "a");
  EXPECT_TRUE(found == a);
  dput(found);

  dentry *sub = create_in(root, "sub", S_IFDIR | 0700);
  ASSERT_TRUE(!IS_ERR(sub));
  EXPECT_EQ(sub->d_inode->i_nlink, 2u);
  EXPECT_EQ(root->d_inode->i_nlink, 3u);
  dentry *inner = create_in(sub, "x", S_IFREG | 0600);
  ASSERT_TRUE(!IS_ERR(inner));
  {
    mutex_guard g(&root->d_inode->i_mutex);
    EXPECT_EQ(root->d_inode->i_op->rmdir(root->d_inode, sub), -ENOTEMPTY);
  }
  dentry *chr = create_in(root, "tty", S_IFCHR | 0600, MKDEV(5, 1));
  ASSERT_TRUE(!IS_ERR(chr));
  EXPECT_TRUE(S_ISCHR(chr->d_inode->i_mode));
  EXPECT_EQ(chr->d_inode->i_rdev, MKDEV(5, 1));
  dentry *fifo = create_in(root, "fifo", S_IFIFO | 0600);
  ASSERT_TRUE(!IS_ERR(fifo));
  EXPECT_EQ(d_entry_type(fifo), DCACHE_SPECIAL_TYPE);

  dentry *ln = lookup_one(root, "ln");
  ASSERT_TRUE(!IS_ERR(ln));
  {
    mutex_guard g(&root->d_inode->i_mutex);
    EXPECT_EQ(root->d_inode->i_op->symlink(root->d_inode, ln, "sub/x"), 0);
  }
  EXPECT_TRUE(d_is_symlink(ln));
  EXPECT_EQ(ln->d_inode->i_size, 5);
  void *cookie = nullptr;
  EXPECT_STREQ(ln->d_inode->i_op->follow_link(ln, &cookie), "sub/x");
  // The body is page 0 of the link's page cache; the cookie holds that page.
  EXPECT_EQ(ln->d_inode->i_mapping->nrpages, 1ul);
  EXPECT_TRUE(cookie == find_get_page(ln->d_inode->i_mapping, 0) && cookie);
  if (cookie) put_page((page *)cookie);
  ln->d_inode->i_op->put_link(ln->d_inode, cookie);
  // A body of a whole page less its NUL, through the same operations.
  dentry *longln = lookup_one(root, "long");
  ASSERT_TRUE(!IS_ERR(longln));
  static char body[PAGE_SIZE];
  memset(body, 'p', PAGE_SIZE - 1);
  body[PAGE_SIZE - 1] = 0;
  {
    mutex_guard g(&root->d_inode->i_mutex);
    EXPECT_EQ(root->d_inode->i_op->symlink(root->d_inode, longln, body), 0);
  }
  EXPECT_EQ(longln->d_inode->i_size, (loff_t)(PAGE_SIZE - 1));
  cookie = nullptr;
  const char *got = page_follow_link_light(longln, &cookie);
  EXPECT_TRUE(!IS_ERR(got) && strlen(got) == PAGE_SIZE - 1 && got[0] == 'p');
  if (!IS_ERR(got)) page_put_link(longln->d_inode, cookie);

  // A hard link shares the inode.
  dentry *hl = lookup_one(root, "hl");
  {
    mutex_guard g(&root->d_inode->i_mutex);
    EXPECT_EQ(root->d_inode->i_op->link(a, root->d_inode, hl), 0);
  }
  EXPECT_TRUE(hl->d_inode == a->d_inode);
  EXPECT_EQ(a->d_inode->i_nlink, 2u);

  unlink_in(sub, inner);
  dput(inner);
  unlink_in(root, sub);
  EXPECT_EQ(root->d_inode->i_nlink, 2u);
  dput(sub);
  dentry *names[] = {a, hl, chr, fifo, ln, longln};
  for (dentry *d : names) {
    unlink_in(root, d);
    dput(d);
  }
  EXPECT_TRUE(simple_empty(root));
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_ramfs, mount_options) {
  struct {
    const char *options;
    umode_t mode;
  } cases[] = {{"mode=1777", S_IFDIR | 01777}, {"mode=0700,size=10m", S_IFDIR | 0700},
               {",,mode=711,", S_IFDIR | 0711}, {"mode=8", S_IFDIR | 0755}, {nullptr, S_IFDIR | 0755}};
  for (auto &c : cases) {
    mnt *m = ramfs_instance(c.options);
    ASSERT_TRUE(!IS_ERR(m));
    EXPECT_EQ(m->mnt_root->d_inode->i_mode, c.mode);
    if (c.options) EXPECT_STREQ(m->mnt_sb->s_options, c.options);
    mntput(m);
  }
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// Super blocks and mounts.

SELFTEST(vfs_mount, busy_super_block_refuses_unmount) {
  path root;
  fs_get_root(current->fs, &root);
  dentry *dir = create_in(root.dentry, "vfs_busy", S_IFDIR | 0755);
  ASSERT_TRUE(!IS_ERR(dir));
  mnt *m = vfs_kern_mount(&lru_type, 0, "vfslru", nullptr);
  ASSERT_TRUE(!IS_ERR(m));
  path where = {mntget(root.mnt), dget(dir)};
  EXPECT_EQ(mount_add(m, &where, 0), 0);
  EXPECT_TRUE(m->mnt_ns == current_mnt_ns());
  EXPECT_TRUE(d_mountpoint(dir));
  path at = {root.mnt, dir};
  mnt *child = mnt_lookup_child(&at);
  EXPECT_TRUE(child == m);
  mntput(child);
  path_put(&where);

  // A second mount on the same spot of the same file system's root.
  path top = {m, m->mnt_root};
  mnt *again = vfs_kern_mount(&lru_type, 0, "vfslru", nullptr);
  ASSERT_TRUE(!IS_ERR(again));
  again->mnt_sb = m->mnt_sb;  // pretend it is the same instance
  path_get(&top);
  EXPECT_EQ(mount_add(again, &top, 0), -EBUSY);
  path_put(&top);
  again->mnt_sb = again->mnt_root->d_sb;
  mntput(again);

  // The tree holds the reference vfs_kern_mount gave; one more stands for
  // the unmounting caller's path. That much is not busy.
  mntget(m);
  EXPECT_EQ(may_umount_tree(m), 1);
  EXPECT_EQ(may_umount(m), 1);
  dentry *f = lookup_one(m->mnt_root, "f1");
  ASSERT_TRUE(!IS_ERR(f) && f->d_inode);
  file *open = open_on(m, f);
  ASSERT_TRUE(!IS_ERR(open));
  dput(f);
  EXPECT_EQ(may_umount_tree(m), 0);
  EXPECT_EQ(may_umount(m), 0);
  fput(open);
  run_deferred_releases();
  EXPECT_EQ(may_umount_tree(m), 1);

  int kills = lru_kills;
  mnt_tree_drop(m);
  EXPECT_TRUE(m->mnt_ns == nullptr);
  EXPECT_FALSE(d_mountpoint(dir));
  EXPECT_EQ(lru_kills, kills);  // we still hold it
  mntput(m);
  run_deferred_releases();
  EXPECT_EQ(lru_kills, kills + 1);

  unlink_in(root.dentry, dir);
  dput(dir);
  path_put(&root);
}

SELFTEST(vfs_mount, freeze_levels_and_write_access) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  super_block *sb = m->mnt_sb;
  EXPECT_EQ(thaw_super(sb), -EINVAL);
  EXPECT_EQ(mnt_want_write(m), 0);
  mnt_drop_write(m);
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(freeze_super(sb), -EBUSY);
  EXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
  EXPECT_EQ(thaw_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(__sb_start_write(sb, SB_FREEZE_WRITE, false), 1);
  __sb_end_write(sb, SB_FREEZE_WRITE);

  // A writer holds the mount: it cannot go read-only meanwhile.
  EXPECT_EQ(mnt_want_write(m), 0);
  EXPECT_EQ(mnt_make_readonly_switch(m, true), -EBUSY);
  mnt_drop_write(m);
  EXPECT_EQ(mnt_make_readonly_switch(m, true), 0);
  EXPECT_EQ(mnt_want_write(m), -EROFS);
  EXPECT_EQ(mnt_make_readonly_switch(m, false), 0);
  EXPECT_EQ(mnt_want_write(m), 0);
  mnt_drop_write(m);

  // Read-only remount is refused while a writer is counted.
  EXPECT_EQ(mnt_want_write(m), 0);
  down_write(&sb->s_umount);
  EXPECT_EQ(super_remount(sb, (int)MS_RDONLY, nullptr, false), -EBUSY);
  up_write(&sb->s_umount);
  mnt_drop_write(m);
  down_write(&sb->s_umount);
  EXPECT_EQ(super_remount(sb, (int)MS_RDONLY, nullptr, false), 0);
  up_write(&sb->s_umount);
  EXPECT_EQ(mnt_want_write(m), -EROFS);
  // A read-only super block freezes to the last level without waiting.
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_EQ(thaw_super(sb), 0);

  // The walkers see each live instance once: this one among ramfs's, the
  // initial root among all.
  struct seen_t {
    super_block *want;
    int hits, rootfs;
  } seen = {sb, 0, 0};
  auto count = [](super_block *s, void *arg) {
    seen_t *v = (seen_t *)arg;
    if (s == v->want) v->hits++;
    if (!strcmp(s->s_type->name, "rootfs")) v->rootfs++;
  };
  iterate_supers_type(&ramfs_fs_type, count, &seen);
  EXPECT_EQ(seen.hits, 1);
  EXPECT_EQ(seen.rootfs, 0);
  supers_for_each(count, &seen);
  EXPECT_EQ(seen.hits, 2);
  EXPECT_EQ(seen.rootfs, 1);
  EXPECT_TRUE(super_get_by_dev(sb->s_dev) == sb);
  drop_super(sb);
  EXPECT_TRUE(super_get_by_dev(0) == nullptr);

  dev_t dev;
  EXPECT_EQ(get_anon_bdev(&dev), 0);
  EXPECT_EQ(MAJOR(dev), 0u);
  free_anon_bdev(dev);
  dev_t dev2;
  EXPECT_EQ(get_anon_bdev(&dev2), 0);
  EXPECT_EQ(dev2, dev);  // freed numbers are reused lowest first
  free_anon_bdev(dev2);
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_mount, initial_root_and_fs_struct) {
  fs_struct *fs = current->fs;
  ASSERT_TRUE(fs && fs->root.mnt && fs->pwd.mnt);
  EXPECT_TRUE(path_equal(&fs->root, &fs->pwd));
  EXPECT_STREQ(fs->root.mnt->mnt_sb->s_type->name, "rootfs");
  EXPECT_TRUE(fs->root.dentry == fs->root.mnt->mnt_root);
  EXPECT_STREQ(d_name_str(fs->root.dentry), "/");
  EXPECT_TRUE(fs->root.mnt->mnt_flags & MF_LOCKED);
  EXPECT_TRUE(fs->root.mnt->mnt_ns == current_mnt_ns());
  EXPECT_EQ(current_mnt_ns()->seq, 2ull);
  EXPECT_EQ(fs->root.mnt->mnt_sb->s_magic, (unsigned long)RAMFS_MAGIC);
  EXPECT_EQ(current_umask(), 0022);
  // Setting the same directory again keeps the counts balanced.
  int before = fs->pwd.dentry->d_lockref.count;
  int mbefore = fs->pwd.mnt->mnt_count;
  path same = fs->pwd;
  fs_set_pwd(fs, &same);
  EXPECT_EQ(fs->pwd.dentry->d_lockref.count, before);
  EXPECT_EQ(fs->pwd.mnt->mnt_count, mbefore);
  // A copy holds its own references.
  fs_struct *copy = fs_struct_copy(fs);
  ASSERT_TRUE(copy != nullptr);
  EXPECT_EQ(copy->users, 1);
  EXPECT_EQ(fs->root.dentry->d_lockref.count, before + 2);
  fs_struct_free(copy);
  EXPECT_EQ(fs->root.dentry->d_lockref.count, before);
  char buf[32];
  path root;
  fs_get_root(fs, &root);
  char *p = d_path(&root, buf, sizeof(buf));
  EXPECT_STREQ(p, "/");

  // A private record, then the root moving under every task that used it.
  fs_struct *shared = current->fs;
  int users = shared->users;
  EXPECT_EQ(unshare_fs_struct(), 0);
  fs_struct *mine = current->fs;
  EXPECT_TRUE(mine != shared);
  EXPECT_EQ(shared->users, users - 1);
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  path newroot = {m, m->mnt_root};
  fs_set_pwd(mine, &root);
  int old_refs = root.dentry->d_lockref.count;
  int new_refs = m->mnt_root->d_lockref.count;
  fs_replace_root_everywhere(&root, &newroot);
  EXPECT_TRUE(path_equal(&mine->root, &newroot));
  EXPECT_TRUE(path_equal(&mine->pwd, &newroot));
  EXPECT_TRUE(path_equal(&shared->root, &newroot));  // the other tasks' record too
  EXPECT_TRUE(path_equal(&shared->pwd, &newroot));
  // One reference moved per replacement: four, two records of two each.
  EXPECT_EQ(m->mnt_root->d_lockref.count - new_refs, 4);
  EXPECT_EQ(old_refs - root.dentry->d_lockref.count, 4);
  fs_replace_root_everywhere(&newroot, &root);  // and back
  EXPECT_TRUE(path_equal(&shared->root, &root));
  EXPECT_EQ(m->mnt_root->d_lockref.count, new_refs);
  EXPECT_EQ(root.dentry->d_lockref.count, old_refs);
  {
    spin_lock_guard g(&current->alloc_lock);
    current->fs = shared;
    shared->users++;
  }
  fs_struct_free(mine);
  mntput(m);
  path_put(&root);
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// The descriptor and working-directory calls from a user program.

#include "usermode.h"

// Each call's v0 and a3 go to the results area, two words per call.
#define VFS_CALL(n) "syscall\n sw $2, " #n "*8($16)\n sw $7, " #n "*8+4($16)\n"
UM_PROGRAM(vfs_calls,
           "li $16, 0x400e00\n"
           "li $2, 4041\n li $4, 0\n" VFS_CALL(0)                                // dup(0)
           "li $2, 4063\n li $4, 0\n li $5, 9\n" VFS_CALL(1)                     // dup2(0, 9)
           "li $2, 4327\n li $4, 0\n li $5, 0\n li $6, 0\n" VFS_CALL(2)          // dup3(0, 0, 0)
           "li $2, 4327\n li $4, 30\n li $5, 31\n li $6, 0\n" VFS_CALL(3)        // dup3(30, 31, 0)
           "li $2, 4203\n li $4, 0x400c00\n li $5, 64\n" VFS_CALL(4)             // getcwd
           "li $2, 4203\n li $4, 0x400d00\n li $5, 1\n" VFS_CALL(5)
           "li $2, 4203\n li $4, 0x401000\n li $5, 64\n" VFS_CALL(6) UM_EXIT);

SELFTEST(vfs_fdtable, calls_from_user_mode) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  {
    scoped_files sf;
    ASSERT_TRUE(sf.mine != nullptr);
    EXPECT_EQ(install_new(m, m->mnt_root), 0);
    um_result r = um_run(UM_CODE(vfs_calls));
    ASSERT_TRUE(r.how == um_end::exited);
    struct {
      u32 want_v0, want_a3;
    } cases[] = {
        {1, 0},       // dup: the lowest free descriptor
        {9, 0},       // dup2 onto a free number
        {EINVAL, 1},  // dup3 onto itself
        {EBADF, 1},   // nothing open at 30
        {2, 0},       // getcwd: "/" and its NUL
        {ERANGE, 1},  // one byte is too small
        {EFAULT, 1},  // an unmapped buffer
    };
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
      EXPECT_EQ(*um_word(UM_BASE + 0xe00 + i * 8), cases[i].want_v0);
      EXPECT_EQ(*um_word(UM_BASE + 0xe00 + i * 8 + 4), cases[i].want_a3);
    }
    EXPECT_STREQ((const char *)um_word(UM_DATA), "/");
    file *f0 = fget(0), *f9 = fget(9);
    EXPECT_TRUE(f0 && f0 == f9);
    if (f0) fput(f0);
    if (f9) fput(f9);
  }
  mntput(m);
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// The library's buffers, transaction and attribute files, with kernel
// buffers standing in for user memory (the kernel's own reads do this).

#include <mips/thread_info.h>

namespace {
u64 attr_value;
int attr_get(void *, u64 *val) {
  *val = attr_value;
  return 0;
}
int attr_set(void *, u64 val) {
  attr_value = val;
  return 0;
}
}  // namespace

SELFTEST(vfs_libfs, buffers_transactions_and_attributes) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  char src[] = "hello";
  char dst[16] = {};
  loff_t pos = 0;
  EXPECT_EQ(simple_read_from_buffer(dst, 3, &pos, src, 5), 3);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(simple_read_from_buffer(dst + 3, 10, &pos, src, 5), 2);  // clipped
  EXPECT_EQ(memcmp(dst, "hello", 5), 0);
  EXPECT_EQ(simple_read_from_buffer(dst, 10, &pos, src, 5), 0);  // at the end
  pos = -1;
  EXPECT_EQ(simple_read_from_buffer(dst, 10, &pos, src, 5), -EINVAL);
  pos = 1;
  EXPECT_EQ(simple_write_to_buffer(dst, 4, &pos, "WXYZ", 4), 3);
  EXPECT_EQ(memcmp(dst, "hWXY", 4), 0);
  pos = 0;
  EXPECT_EQ(memory_read_from_buffer(dst, 8, &pos, "abc", 3), 3);

  file *f = file_alloc_empty();
  ASSERT_TRUE(!IS_ERR(f));
  char *req = (char *)kmalloc(4096, GFP_KERNEL);
  ASSERT_TRUE(req != nullptr);
  memset(req, 'r', 4096);
  EXPECT_EQ(PTR_ERR(simple_transaction_get(f, req, 4092)), (long)-EFBIG);
  char *data = simple_transaction_get(f, req, 4091);
  ASSERT_TRUE(!IS_ERR(data));
  EXPECT_EQ(data[4091], 0);  // always followed by a NUL
  EXPECT_EQ(PTR_ERR(simple_transaction_get(f, req, 1)), (long)-EBUSY);
  pos = 0;
  EXPECT_EQ(simple_transaction_read(f, dst, sizeof(dst), &pos), 0);  // no answer yet
  memcpy(data, "answer", 6);
  simple_transaction_set(f, 6);
  EXPECT_EQ(simple_transaction_read(f, dst, sizeof(dst), &pos), 6);
  EXPECT_EQ(memcmp(dst, "answer", 6), 0);
  EXPECT_EQ(simple_transaction_release(nullptr, f), 0);
  f->private_data = nullptr;
  kfree(req);

  simple_attr *attr = (simple_attr *)kzalloc(sizeof(*attr), GFP_KERNEL);
  ASSERT_TRUE(attr != nullptr);
  attr->get = attr_get;
  attr->set = attr_set;
  attr->fmt = "%llu\n";
  mutex_init(&attr->mutex);
  f->private_data = attr;
  EXPECT_EQ(simple_attr_write(f, "0x10", 4, &pos), 4);
  EXPECT_EQ(attr_value, 16ull);
  const char *digits = "123456789012345678901234567890";
  EXPECT_EQ(simple_attr_write(f, digits, 30, &pos), 30);
  EXPECT_EQ(attr_value, (u64)simple_strtoll("12345678901234567890123", nullptr, 0));  // 23 digits
  attr_value = 42;
  pos = 0;
  memset(dst, 0, sizeof(dst));
  EXPECT_EQ(simple_attr_read(f, dst, sizeof(dst), &pos), 3);
  EXPECT_STREQ(dst, "42\n");
  attr_value = 7;
  EXPECT_EQ(simple_attr_read(f, dst, sizeof(dst), &pos), 0);  // the same pass: cached text ends
  attr->get = nullptr;
  pos = 0;
  EXPECT_EQ(simple_attr_read(f, dst, sizeof(dst), &pos), -EACCES);
  EXPECT_EQ(simple_attr_release(nullptr, f), 0);
  f->private_data = nullptr;
  file_put_unopened(f);

  EXPECT_EQ(generic_check_addressable(10, 1ull << 34), 0);
  EXPECT_EQ(generic_check_addressable(10, 1ull << 35), -EFBIG);
  EXPECT_EQ(generic_check_addressable(8, 1), -EINVAL);
  EXPECT_EQ(generic_check_addressable(8, 0), 0);
}

// ---------------------------------------------------------------------------
// ramfs contents and directory reading.

#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/stat.h>
#include <veska/uio.h>

namespace {

void truncate_to(inode *ino, dentry *d, loff_t size) {
  inode_attr_change ia = {};
  ia.ia_valid = ATTR_SIZE;
  ia.ia_size = size;
  mutex_guard g(&ino->i_mutex);
  (void)ino->i_op->setattr(d, &ia);
}

ssize_t kio(file *f, int dir, void *buf, size_t len, loff_t pos) {
  kvec v = {buf, len};
  iov_iter it;
  iov_iter_kvec(&it, dir | ITER_KVEC, &v, 1, len);
  io_control_block cb;
  init_io_control_block(&cb, f);
  cb.ki_pos = pos;
  return dir == WRITE ? f->f_op->write_iter(&cb, &it) : f->f_op->read_iter(&cb, &it);
}

struct name_list {
  dir_iter_ctx ctx;
  char names[8][16];
  unsigned types[8];
  int n;
  int limit;
};

int collect(dir_iter_ctx *ctx, const char *name, int len, loff_t, u64, unsigned type) {
  name_list *l = container_of(ctx, name_list, ctx);
  if (l->n >= l->limit) return 1;
  memcpy(l->names[l->n], name, (size_t)len);
  l->names[l->n][len] = 0;
  l->types[l->n] = type;
  l->n++;
  return 0;
}

}  // namespace

SELFTEST(vfs_ramfs, file_contents_holes_and_truncation) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  dentry *d = create_in(m->mnt_root, "data", S_IFREG | 0644);
  ASSERT_TRUE(!IS_ERR(d));
  file *f = open_on(m, d, FMODE_READ | FMODE_WRITE);
  ASSERT_TRUE(!IS_ERR(f));
  inode *ino = d->d_inode;
  EXPECT_EQ(kio(f, WRITE, (void *)"hello", 5, 0), 5);
  EXPECT_EQ(ino->i_size, 5);
  // Past the end: the gap reads as zeros, across a page boundary.
  EXPECT_EQ(kio(f, WRITE, (void *)"tail", 4, 8190), 4);
  EXPECT_EQ(kio(f, WRITE, (void *)"far", 3, 5 * 4096), 3);
  EXPECT_EQ(ino->i_data.nrpages, 4ul);  // the hole between holds none
  truncate_to(ino, d, 8194);
  EXPECT_EQ(ino->i_size, 8194);
  EXPECT_EQ(ino->i_data.nrpages, 3ul);  // pages 0, 1 and 2; nothing between
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(kio(f, READ, buf, 8, 0), 8);
  EXPECT_EQ(memcmp(buf, "hello\0\0\0", 8), 0);
  EXPECT_EQ(kio(f, READ, buf, 16, 8188), 6);  // stops at the size
  EXPECT_EQ(memcmp(buf, "\0\0tail", 6), 0);
  EXPECT_EQ(kio(f, READ, buf, 16, 9000), 0);
  inode_stat st;
  EXPECT_EQ(ino->i_op->getattr(m, d, &st), 0);
  EXPECT_EQ(st.size, 8194);
  EXPECT_EQ(st.blocks, 24ull);  // three pages in 512-byte units

  // Appending writes go to the end whatever the position says.
  f->f_flags |= O_APPEND;
  EXPECT_EQ(kio(f, WRITE, (void *)"!", 1, 0), 1);
  EXPECT_EQ(ino->i_size, 8195);
  f->f_flags &= ~O_APPEND;

  // Shrinking drops the pages beyond and zeroes the cut tail; growing
  // again reads zeros there.
  inode_attr_change ia = {};
  ia.ia_valid = ATTR_SIZE;
  ia.ia_size = 3;
  {
    mutex_guard g(&ino->i_mutex);
    EXPECT_EQ(ino->i_op->setattr(d, &ia), 0);
  }
  EXPECT_EQ(ino->i_size, 3);
  EXPECT_EQ(ino->i_data.nrpages, 1ul);
  ia.ia_size = 6;
  {
    mutex_guard g(&ino->i_mutex);
    EXPECT_EQ(ino->i_op->setattr(d, &ia), 0);
  }
  EXPECT_EQ(kio(f, READ, buf, 16, 0), 6);
  EXPECT_EQ(memcmp(buf, "hel\0\0\0", 6), 0);

  fs_stats sfs = {};
  EXPECT_EQ(m->mnt_sb->s_op->statfs(m->mnt_root, &sfs), 0);
  EXPECT_EQ(sfs.f_type, (u32)RAMFS_MAGIC);
  EXPECT_EQ(sfs.f_bsize, 4096u);
  EXPECT_EQ(sfs.f_namelen, 255u);
  EXPECT_EQ(sfs.f_blocks, 0ull);

  fput(f);
  unlink_in(m->mnt_root, d);
  dput(d);
  run_deferred_releases();
  mntput(m);
  run_deferred_releases();
}

SELFTEST(vfs_ramfs, directory_reading_with_cursor) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  dentry *root = m->mnt_root;
  const char *names[] = {"one", "two", "three", "four"};
  dentry *ds[4];
  for (int i = 0; i < 4; i++) {
    ds[i] = create_in(root, names[i], (i == 1 ? S_IFDIR : S_IFREG) | 0644);
    ASSERT_TRUE(!IS_ERR(ds[i]));
  }
  dentry *neg = lookup_one(root, "missing");  // negative: never listed
  path p = {mntget(m), dget(root)};
  file *f = alloc_file(&p, FMODE_READ | FMODE_LSEEK, root->d_inode->i_fop);
  ASSERT_TRUE(!IS_ERR(f));

  EXPECT_EQ(root->d_inode->i_fop->open(root->d_inode, f), 0);

  name_list l = {};
  l.ctx.actor = collect;
  l.limit = 3;
  EXPECT_EQ(f->f_op->iterate(f, &l.ctx), 0);
  EXPECT_EQ(l.n, 3);
  EXPECT_STREQ(l.names[0], ".");
  EXPECT_STREQ(l.names[1], "..");
  EXPECT_EQ(l.types[0], (unsigned)DT_DIR);
  char first[16];
  strlcpy(first, l.names[2], sizeof(first));
  // A child removed between two reads: the rest continues after the cursor.
  int removed = -1;
  for (int i = 0; i < 4; i++)
    if (strcmp(names[i], first) != 0 && removed < 0) removed = i;
  unlink_in(root, ds[removed]);
  l.limit = 8;
  EXPECT_EQ(f->f_op->iterate(f, &l.ctx), 0);
  EXPECT_EQ(l.n, 5);  // ".", "..", first, then the two left
  for (int i = 2; i < l.n; i++) {
    EXPECT_TRUE(strcmp(l.names[i], names[removed]) != 0);
    EXPECT_TRUE(strcmp(l.names[i], "missing") != 0);
    for (int j = 2; j < i; j++) EXPECT_TRUE(strcmp(l.names[i], l.names[j]) != 0);
  }
  // A seek to 3 starts at the second real child.
  EXPECT_EQ(f->f_op->llseek(f, 3, 0), 3);
  name_list l2 = {};
  l2.ctx.actor = collect;
  l2.ctx.pos = 3;
  l2.limit = 8;
  EXPECT_EQ(f->f_op->iterate(f, &l2.ctx), 0);
  EXPECT_EQ(l2.n, 2);
  EXPECT_STREQ(l2.names[0], l.names[3]);
  EXPECT_EQ(f->f_op->llseek(f, -1, 0), -EINVAL);
  fput(f);
  dput(neg);
  for (int i = 0; i < 4; i++) {
    if (i != removed) unlink_in(root, ds[i]);
    dput(ds[i]);
  }
  run_deferred_releases();
  mntput(m);
  run_deferred_releases();
}

// ---------------------------------------------------------------------------
// The open-file limit.

#include <veska/cred.h>

SELFTEST(vfs_files, limit_refuses_unprivileged_and_logs_on_growth) {
  run_deferred_releases();
  unsigned long saved_max = files_stat.max_files;
  file *held = file_alloc_empty();  // a count above the last report's
  ASSERT_TRUE(!IS_ERR(held));
  files_stat.max_files = (unsigned long)files_nr_open();  // exactly at the limit
  cred *c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  c->cap_effective = CAP_EMPTY_SET;
  const cred *old = override_creds(c);
  // A steady count at the limit: refused twice, reported once.
  EXPECT_EQ(PTR_ERR(file_alloc_empty()), (long)-ENFILE);
  EXPECT_EQ(PTR_ERR(file_alloc_empty()), (long)-ENFILE);
  revert_creds(old);
  // The administrator is never refused; the count grows by one.
  file *f = file_alloc_empty();
  EXPECT_TRUE(!IS_ERR(f));
  old = override_creds(c);
  EXPECT_EQ(PTR_ERR(file_alloc_empty()), (long)-ENFILE);  // reported again
  revert_creds(old);
  put_cred(c);
  if (!IS_ERR(f)) file_put_unopened(f);
  file_put_unopened(held);
  files_stat.max_files = saved_max;
  EXPECT_EQ(get_max_files(), saved_max);
  // A tenth of the memory free at start-up, a file per KiB, never below the
  // floor: up to about 80 MiB the floor stands.
  EXPECT_TRUE(saved_max >= 8192ul);
  if (totalram_pages <= (64ul << 20) / PAGE_SIZE) EXPECT_EQ(saved_max, 8192ul);
}

// ---------------------------------------------------------------------------
// Table-filled single instances, pseudo mounts and pinned internal mounts.

namespace {

constinit const file_operations st_tree_fops = {};
const simple_tree_entry st_tree_files[] = {
    {nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"two", &st_tree_fops, 0640}, {"three", &st_tree_fops, 0400}, {"", nullptr, 0}};

int st_tree_fill(super_block *sb, void *, int) { return simple_fill_super(sb, 0x7472, st_tree_files); }
dentry *st_tree_mount(file_system_type *t, int flags, const char *, void *data) {
  return mount_single(t, flags, data, st_tree_fill);
}
file_system_type st_tree_type = {.name = "vfssttree", .fs_flags = 0, .mount = st_tree_mount,
                                 .kill_sb = kill_litter_super, .owner = nullptr, .next = nullptr,
                                 .fs_supers = {nullptr}};

dentry *st_pseudo_mount(file_system_type *t, int, const char *, void *) {
  return mount_pseudo(t, "stpseudo:", nullptr, &simple_dentry_operations, 0x5053);
}
file_system_type st_pseudo_type = {.name = "vfsstpseudo", .fs_flags = 0, .mount = st_pseudo_mount,
                                   .kill_sb = kill_anon_super, .owner = nullptr, .next = nullptr,
                                   .fs_supers = {nullptr}};

}  // namespace

SELFTEST(vfs_libfs, table_fill_single_pseudo_and_pins) {
  mnt *a = vfs_kern_mount(&st_tree_type, 0, "t", nullptr);
  ASSERT_TRUE(!IS_ERR(a));
  dentry *two = lookup_one(a->mnt_root, "two");
  ASSERT_TRUE(!IS_ERR(two) && two->d_inode);
  EXPECT_EQ(two->d_inode->i_ino, 2ul);  // the array index
  EXPECT_EQ(two->d_inode->i_mode, (umode_t)(S_IFREG | 0640));
  EXPECT_TRUE(two->d_inode->i_fop == &st_tree_fops);
  dput(two);
  EXPECT_EQ(a->mnt_root->d_inode->i_ino, 1ul);
  EXPECT_EQ(a->mnt_sb->s_magic, 0x7472ul);
  // One instance only: a second mount gets the same tree.
  mnt *b = vfs_kern_mount(&st_tree_type, 0, "t", nullptr);
  ASSERT_TRUE(!IS_ERR(b));
  EXPECT_TRUE(b->mnt_sb == a->mnt_sb && b->mnt_root == a->mnt_root);
  mntput(b);
  mntput(a);
  run_deferred_releases();

  // A pseudo instance: an unhashed root named as asked, not for user mounts.
  mnt *pm = nullptr;
  int pins = 0;
  EXPECT_EQ(simple_pin_fs(&st_pseudo_type, &pm, &pins), 0);
  ASSERT_TRUE(pm != nullptr);
  mnt *first = pm;
  EXPECT_EQ(simple_pin_fs(&st_pseudo_type, &pm, &pins), 0);
  EXPECT_TRUE(pm == first);
  EXPECT_EQ(pins, 2);
  EXPECT_TRUE(pm->mnt_flags & MF_INTERNAL);
  super_block *psb = pm->mnt_sb;
  EXPECT_STREQ(d_name_str(psb->s_root), "stpseudo:");
  EXPECT_TRUE(d_unhashed(psb->s_root));
  EXPECT_TRUE(psb->s_flags & SBF_NOUSER);
  EXPECT_EQ(psb->s_root->d_inode->i_mode, (umode_t)(S_IFDIR | 0600));
  EXPECT_TRUE(psb->s_d_op == &simple_dentry_operations);
  simple_release_fs(&pm, &pins);
  EXPECT_TRUE(pm == first);
  simple_release_fs(&pm, &pins);
  EXPECT_TRUE(pm == nullptr);
  EXPECT_EQ(pins, 0);
  run_deferred_releases();
  // The instance went with the last pin: a new pin makes a new one.
  EXPECT_EQ(simple_pin_fs(&st_pseudo_type, &pm, &pins), 0);
  EXPECT_TRUE(pm != nullptr);
  simple_release_fs(&pm, &pins);
  run_deferred_releases();

  // Anonymous inodes and empty directories.
  mnt *r = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(r));
  inode *an = alloc_anon_inode(r->mnt_sb);
  ASSERT_TRUE(!IS_ERR(an));
  EXPECT_EQ(an->i_mode, (umode_t)0600);
  EXPECT_EQ(an->i_state & ISTATE_DIRTY, ISTATE_DIRTY);
  EXPECT_TRUE(list_empty(&an->i_sb_list));
  iput(an);
  inode *ed = new_inode(r->mnt_sb);
  ASSERT_TRUE(ed != nullptr);
  inode_make_empty_dir(ed);
  EXPECT_TRUE(inode_is_empty_dir(ed));
  EXPECT_EQ(ed->i_mode, (umode_t)(S_IFDIR | 0555));
  EXPECT_EQ(PTR_ERR(ed->i_op->lookup(ed, nullptr, 0)), (long)-ENOENT);
  EXPECT_EQ(ed->i_op->setattr(nullptr, nullptr), -EPERM);
  iput(ed);
  mntput(r);
  run_deferred_releases();
}

SELFTEST(vfs_mount, detached_subtree_releases_its_children) {
  path root;
  fs_get_root(current->fs, &root);
  dentry *dir = create_in(root.dentry, "vfs_tree", S_IFDIR | 0755);
  ASSERT_TRUE(!IS_ERR(dir));
  mnt *a = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(a));
  path where = {mntget(root.mnt), dget(dir)};
  EXPECT_EQ(mount_add(a, &where, 0), 0);
  path_put(&where);
  dentry *sub = create_in(a->mnt_root, "sub", S_IFDIR | 0755);
  ASSERT_TRUE(!IS_ERR(sub));
  mnt *b = vfs_kern_mount(&lru_type, 0, "vfslru", nullptr);
  ASSERT_TRUE(!IS_ERR(b));
  path at = {mntget(a), dget(sub)};
  EXPECT_EQ(mount_add(b, &at, 0), 0);
  path_put(&at);
  EXPECT_TRUE(b->mnt_parent == a);
  EXPECT_EQ(may_umount_tree(a), 1);

  // The directory under the tree goes away: everything mounted there
  // leaves the namespace. b is left hung on a, which is going as well; no
  // one holds a, so its release (deferred, from this kernel thread) lets
  // b go with it.
  int kills = lru_kills;
  mountpoint_detach_all(dir);
  EXPECT_TRUE(a->mnt_ns == nullptr && b->mnt_ns == nullptr);
  EXPECT_TRUE(a->mnt_flags & MF_DOOMED);
  EXPECT_FALSE(d_mountpoint(dir));
  EXPECT_EQ(lru_kills, kills);
  dput(sub);
  run_deferred_releases();
  EXPECT_EQ(lru_kills, kills + 1);
  unlink_in(root.dentry, dir);
  dput(dir);
  path_put(&root);
}

SELFTEST(vfs_cache, moves_names_and_splices) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  dentry *root = m->mnt_root;
  char l1[48], l2[48];
  memset(l1, 'p', 45);
  l1[45] = 0;
  memset(l2, 'q', 44);
  l2[44] = 0;
  dentry *a = create_in(root, l1, S_IFREG | 0600);
  dentry *b = create_in(root, l2, S_IFREG | 0600);
  dentry *c = create_in(root, "short", S_IFREG | 0600);
  ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
  auto long_count = [](dentry *d) { return container_of((unsigned char *)d->d_name.name, dentry_long_name, name[0])->count; };

  // Exchanging an inline name with a long one: the long name moves over,
  // the inline one is copied with its NUL.
  dentry_exchange(a, c);
  EXPECT_STREQ(d_name_str(a), "short");
  EXPECT_TRUE(a->d_name.name == a->d_iname);
  EXPECT_STREQ(d_name_str(c), l1);
  EXPECT_EQ(long_count(c), 1);
  hashed_name q = qstr("short");
  dentry *found = d_lookup(root, &q);
  EXPECT_TRUE(found == a);
  dput(found);
  dentry_exchange(a, c);  // back
  EXPECT_STREQ(d_name_str(a), l1);

  // A move onto a long-named target shares the target's name.
  unlink_in(root, b);  // the target's name is free again
  d_move(a, b);
  EXPECT_TRUE(a->d_name.name == b->d_name.name);
  EXPECT_EQ(long_count(a), 2);
  EXPECT_TRUE(d_unhashed(b));
  q = qstr(l2);
  found = d_lookup(root, &q);
  EXPECT_TRUE(found == a);
  dput(found);
  dput(b);  // the old long name of a went after a grace period; b's is a's now
  EXPECT_EQ(long_count(a), 1);

  // Splices: a directory inode whose alias is an ancestor is a loop.
  dentry *dir = create_in(root, "dir", S_IFDIR | 0700);
  ASSERT_TRUE(!IS_ERR(dir));
  dentry *inside = d_alloc_name(dir, "loop");
  ASSERT_TRUE(inside != nullptr);
  dentry *res = d_splice_alias(igrab(dir->d_inode), inside);
  EXPECT_EQ(PTR_ERR(res), (long)-ELOOP);
  EXPECT_TRUE(d_unhashed(inside));
  dput(inside);
  // A directory found again under another name moves its one alias there.
  dentry *other = d_alloc_name(root, "moved");
  ASSERT_TRUE(other != nullptr);
  dentry *sub = create_in(dir, "sub", S_IFDIR | 0700);
  ASSERT_TRUE(!IS_ERR(sub));
  res = d_splice_alias(igrab(sub->d_inode), other);
  EXPECT_TRUE(res == sub);
  EXPECT_STREQ(d_name_str(sub), "moved");
  EXPECT_TRUE(sub->d_parent == root);
  dput(res);
  dput(other);
  // Anything else is attached and hashed in place.
  dentry *plain = d_alloc_name(root, "plain");
  res = d_splice_alias(igrab(c->d_inode), plain);
  EXPECT_TRUE(res == nullptr);
  EXPECT_TRUE(plain->d_inode == c->d_inode && !d_unhashed(plain));
  d_drop(plain);
  dput(plain);
  // A root made for an inode found without its path, then found again.
  dentry *anon = d_obtain_alias(igrab(c->d_inode));
  EXPECT_TRUE(anon == c);  // the existing alias, not a new root
  if (!IS_ERR(anon)) dput(anon);
  EXPECT_EQ(PTR_ERR(d_obtain_alias(nullptr)), (long)-ESTALE);

  // The rootfs type mounts once only.
  file_system_type *t = get_fs_type("rootfs");
  ASSERT_TRUE(t != nullptr);
  EXPECT_EQ(PTR_ERR(vfs_kern_mount(t, 0, "rootfs", nullptr)), (long)-ENODEV);
  fs_type_put(t);

  // Remove what is left, the moved directory through its new name.
  unlink_in(sub->d_parent, sub);
  dput(sub);
  unlink_in(root, dir);
  dput(dir);
  unlink_in(root, a);
  dput(a);
  unlink_in(root, c);
  dput(c);
  mntput(m);
  run_deferred_releases();
}

namespace {
int st_releases;
int st_release(inode *, file *) {
  st_releases++;
  return -EIO;  // ignored: a release cannot stop the release
}
constinit const file_operations st_release_fops = {.release = st_release};
}  // namespace

SELFTEST(vfs_files, last_put_from_a_kernel_thread_waits_a_tick) {
  mnt *m = ramfs_instance();
  ASSERT_TRUE(!IS_ERR(m));
  run_deferred_releases();
  fput_flush_delayed();  // an empty list: nothing happens
  ASSERT_TRUE(current->task_flags & PF_KTHREAD);
  st_releases = 0;
  long open_before = files_nr_open();
  for (int i = 0; i < 3; i++) {
    path p = {mntget(m), dget(m->mnt_root)};
    file *f = alloc_file(&p, FMODE_READ, &st_release_fops);
    ASSERT_TRUE(!IS_ERR(f));
    EXPECT_FALSE(f->f_mode & FMODE_CAN_READ);  // no read operation
    fput(f);
  }
  // Not in the dropping context: the work item runs a tick later.
  EXPECT_EQ(st_releases, 0);
  EXPECT_EQ(files_nr_open(), open_before + 3);
  EXPECT_TRUE(selftest_idle_until([] { return st_releases == 3; }, 5));
  local_irq_enable();
  EXPECT_EQ(st_releases, 3);
  run_deferred_releases();
  EXPECT_EQ(files_nr_open(), open_before);
  mntput(m);
  run_deferred_releases();
}
