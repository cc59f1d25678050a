// /proc/sys: the registry of sysctl tables (headers linked into directories
// made on demand, with use counts so that a table can be unregistered while
// files on it are open) and its face in /proc.
//
// Locking: sysctl_lock guards every header's counters, every directory's
// tree and the unregistering pointers. It is dropped around allocations and
// while an unregistration waits for its users; code that dropped it
// searches again afterwards.
#include "internal.h"

#include <veska/bug.h>
#include <veska/completion.h>
#include <veska/sprintf.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sysctl.h>


namespace {

DEFINE_SPINLOCK(sysctl_lock);

// Shared by the base set and by sets made with sysctl_set_init. The empty second row ends the
// table: loops over tables stop at a null procname.
sysctl_table root_table[] = {{.procname = "", .mode = S_IFDIR | 0555}, {}};

// Results of sysctl_file_poll: nothing new, the value has changed since this file last looked, and
// the table is being unregistered.
constexpr unsigned POLL_DEFAULT = 0x45, POLL_CHANGED = 0x4b, POLL_GONE = 0x18;
constexpr size_t PATH_MAX_LEN = 4096;

}  // namespace

// The base set, built statically so that tables can be registered before any set-up call. Its
// directory starts with one registration that belongs to no walk, so the paired additions and
// drops of path walks do not bring it to zero.
sysctl_root sysctl_root_default = {
    .default_set = {.is_seen = nullptr,
                    .dir = {.header = {.table = root_table,
                                       .used = 0,
                                       .count = 1,
                                       .nreg = 1,
                                       .unregistering = nullptr,
                                       .ctl_table_arg = root_table,
                                       .root = &sysctl_root_default,
                                       .set = &sysctl_root_default.default_set,
                                       .parent = nullptr,
                                       .node = nullptr},
                            .root = RB_ROOT}},
    .lookup = nullptr,
    .permissions = nullptr,
};
// Recognised by its address, not its content. Registering it turns a directory into one that must
// stay empty.
sysctl_table sysctl_mount_marker[1] = {{}};

namespace {

sysctl_set *base_set() { return &sysctl_root_default.default_set; }

bool is_dir_entry(const sysctl_table *t) { return S_ISDIR(t->mode); }

// Nodes and table rows run in parallel: a node three places after header->node belongs to
// table[3].
sysctl_table *node_entry(const sysctl_node *n) { return &n->header->table[n - n->header->node]; }

// Byte order of a path component (`la` bytes, none of them zero) against an
// entry's name, a shorter name first, without measuring the entry's name.
int namecmp_z(const char *a, size_t la, const char *z) {
  // Equality over la bytes means that the entry has at least that many, so z[la] can be read.
  // "net" against "netfilter" ties over three bytes, finds 'f' and sorts first.
  int r = strncmp(a, z, la);
  if (r) return r;
  return z[la] ? -1 : 0;
}

// Finds an entry of dir by name; returns its header through *phead.
sysctl_table *sysctl_entry_find(sysctl_table_header **phead, sysctl_dir *dir, const char *name, size_t len) {
  // The order here must be the same as in insert_entry, or entries become unreachable. The caller
  // holds sysctl_lock, and must itself check whether the header found is being unregistered.
  rb_node *n = dir->root.top_node;
  while (n) {
    sysctl_node *sn = container_of(n, sysctl_node, node);
    sysctl_table *e = node_entry(sn);
    int r = namecmp_z(name, len, e->procname);
    if (r < 0) n = n->left;
    else if (r > 0) n = n->right;
    else {
      *phead = sn->header;
      return e;
    }
  }
  return nullptr;
}

// Links one row into the tree of head->parent, which must already be set. A name that exists gives
// -EEXIST and leaves the tree unchanged.
int insert_entry(sysctl_table_header *head, sysctl_table *entry) {
  sysctl_node *sn = &head->node[entry - head->table];
  rb_node **p = &head->parent->root.top_node, *parent = nullptr;
  const char *name = entry->procname;
  const int first = (unsigned char)name[0];
  while (*p) {
    sysctl_node *pn = container_of(*p, sysctl_node, node);
    const char *other = node_entry(pn)->procname;
    // strcmp's order: most siblings differ in their first byte already,
    // which then decides without the call.
    int r = first - (unsigned char)other[0];
    // Reached with equal first bytes. If both are zero the names are both empty and count as
    // duplicates, and the call is skipped so that nothing past the terminator is read.
    if (!r && first) r = strcmp(name + 1, other + 1);
    parent = *p;
    if (r < 0) p = &(*p)->left;
    else if (r > 0) p = &(*p)->right;
    else return -EEXIST;
  }
  rb_link_node(&sn->node, parent, p);
  rb_insert_color(&sn->node, &head->parent->root);
  return 0;
}

void erase_entry(sysctl_table_header *head, sysctl_table *entry) {
  sysctl_node *sn = &head->node[entry - head->table];
  rb_erase(&sn->node, &head->parent->root);
  RB_CLEAR_NODE(&sn->node);
}

// Prints the ancestors first, so the path reads from the root down. The lines are continuations of
// a message the caller has begun.
void sysctl_dir_print(sysctl_dir *dir) {
  if (dir->header.parent) sysctl_dir_print(dir->header.parent);
  printk(KERN_CONT "%s/", dir->header.table[0].procname);
}

void init_header(sysctl_table_header *head, sysctl_root *root, sysctl_set *set, sysctl_node *node,
                 sysctl_table *table) {
  head->table = table;
  head->ctl_table_arg = table;
  // Three counters with different jobs: used counts operations in progress, count counts holders
  // of the memory (the registration and each inode), and nreg counts registrations, which for a
  // directory include its child headers and the walks passing through it.
  head->used = 0;
  head->count = 1;
  head->nreg = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->node = node;
  // A tree node leads back to its table only through this header pointer. The root directory of a
  // set has no node, because it is not an entry of any other directory.
  if (node)
    for (sysctl_table *e = table; e->procname; e++, node++) {
      node->header = head;
      RB_CLEAR_NODE(&node->node);
      node->node.left = nullptr;
      node->node.right = nullptr;
    }
}

bool dir_permanently_empty(const sysctl_dir *dir) { return dir->header.table[0].child == sysctl_mount_marker; }

// Links a table's rows into dir, all or none. The caller holds sysctl_lock and a registration on
// dir.
int sysctl_header_insert(sysctl_dir *dir, sysctl_table_header *header) {
  bool marked = false;
  if (dir_permanently_empty(dir)) return -EROFS;
  if (header->table == sysctl_mount_marker) {
    // Only a directory without entries can be marked. The marker has no rows, so the loop below
    // then adds nothing.
    if (!RB_EMPTY_ROOT(&dir->root)) return -EINVAL;
    dir->header.table[0].child = sysctl_mount_marker;
    marked = true;
  }
  // The child holds a registration on its directory for as long as it is linked, so a directory
  // made on demand lasts until its last child leaves.
  dir->header.nreg++;
  header->parent = dir;
  for (sysctl_table *e = header->table; e->procname; e++) {
    if (insert_entry(header, e)) {
      printk(KERN_ERR "sysctl duplicate entry: ");
      sysctl_dir_print(header->parent);
      printk(KERN_CONT "/%s\n", e->procname);
      // Only the rows before e were linked; e itself never reached the tree and must not be
      // erased.
      for (sysctl_table *u = header->table; u < e; u++) erase_entry(header, u);
      if (marked) dir->header.table[0].child = nullptr;
      header->parent = nullptr;
      dir->header.nreg--;
      return -EEXIST;
    }
  }
  return 0;
}

void sysctl_header_erase(sysctl_table_header *head) {
  for (sysctl_table *e = head->table; e->procname; e++) erase_entry(head, e);
}

// Frees from the callback's address, which is the header's. This relies on the header standing at
// the start of its allocation, for a directory as well as for a plain table.
void sysctl_header_free_rcu(deferred_callback *cb) { kfree(cb); }

void sysctl_header_drop(sysctl_table_header *header) {
  // Called with sysctl_lock held.
  for (;;) {
    // Gives up one registration and goes further only when it was the last. The work then climbs:
    // removing the only table in a/b also removes b, and then a if nothing else is registered
    // there.
    if (--header->nreg) return;
    if (header->used) {
      completion wait;
      init_completion(&wait);
      // From here on new users are turned away, so used can only fall. The last one completes the
      // wait, which lives on this stack; the lock must be free for that user to get in.
      header->unregistering = &wait;
      spin_unlock(&sysctl_lock);
      wait_for_completion(&wait);
      spin_lock(&sysctl_lock);
    } else {
      // Marks the header as going when there is nobody to wait for. The value is not a real
      // completion, so code that completes a waiter tests for it first.
      header->unregistering = (completion *)-1;
    }
    // Read before the header may be handed over for freeing, since its memory then serves as the
    // callback record.
    sysctl_dir *parent = header->parent;
    // The entries leave the tree only after the last user has gone; a listing that dropped the
    // lock relies on its current node still being linked.
    if (parent) sysctl_header_erase(header);
    // Inodes may still hold the header. Then the last sysctl_header_put frees it.
    if (--header->count == 0) {
      static_assert(sizeof(sysctl_table_header) >= sizeof(deferred_callback));
      call_rcu_sched((deferred_callback *)header, sysctl_header_free_rcu);
    }
    if (!parent) return;
    header = &parent->header;
  }
}

sysctl_dir *sysctl_dir_new(sysctl_set *set, const char *name, size_t namelen) {
  // One block holds the directory, its only node, two table rows and the name, so one kfree
  // releases them all. The second row stays zero from kzalloc and ends the table.
  size_t size = sizeof(sysctl_dir) + sizeof(sysctl_node) + 2 * sizeof(sysctl_table) + namelen + 1;
  auto *dir = (sysctl_dir *)kzalloc(size, GFP_KERNEL);
  if (!dir) return nullptr;
  auto *node = (sysctl_node *)(dir + 1);
  auto *table = (sysctl_table *)(node + 1);
  char *copy = (char *)(table + 2);
  memcpy_short(copy, name, namelen);
  // The name usually points into a longer path and ends at a slash, so the copy needs its own
  // terminator.
  copy[namelen] = 0;
  table[0].procname = copy;
  table[0].mode = S_IFDIR | 0555;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  dir->root = RB_ROOT;
  return dir;
}

// A null result has two meanings: with *err at 0 the name is free, and with -ENOTDIR a file
// already has it.
sysctl_dir *sysctl_subdir_find(sysctl_dir *dir, const char *name, size_t len, int *err) {
  sysctl_table_header *head;
  sysctl_table *e = sysctl_entry_find(&head, dir, name, len);
  *err = 0;
  if (!e) return nullptr;
  if (!is_dir_entry(e)) {
    *err = -ENOTDIR;
    return nullptr;
  }
  // Valid only for directory entries, whose header is embedded in a sysctl_dir. sysctl_check_table
  // refuses a mode with type bits, so a registered table of files cannot pass for one.
  return container_of(head, sysctl_dir, header);
}

// Returns the subdirectory with a registration held for the walk, and
// drops the walk's registration on dir; null on failure.
sysctl_dir *sysctl_subdir_get(sysctl_dir *dir, const char *name, size_t len) {
  int err;
  sysctl_dir *sub = sysctl_subdir_find(dir, name, len, &err);
  sysctl_dir *made = nullptr;
  if (!sub && !err) {
    // The allocation may sleep. dir cannot vanish meanwhile, because the walk holds a registration
    // on it.
    spin_unlock(&sysctl_lock);
    made = sysctl_dir_new(dir->header.set, name, len);
    spin_lock(&sysctl_lock);
    err = -ENOMEM;
    if (made) {
      // Somebody else may have made the same directory while the lock was free. Theirs is then
      // used, and the unlinked copy can be freed directly.
      sub = sysctl_subdir_find(dir, name, len, &err);
      if (sub || err) {
        kfree(made);
        made = nullptr;
      } else {
        err = sysctl_header_insert(dir, &made->header);
        if (err) {
          kfree(made);
          made = nullptr;
        } else {
          sub = made;
        }
      }
    }
  }
  if (sub) {
    sub->header.nreg++;
  } else {
    printk(KERN_ERR "sysctl could not get directory: ");
    // The path must be printed before dir is dropped below, which may free it.
    sysctl_dir_print(dir);
    printk(KERN_CONT "/%*.*s %ld\n", (int)len, (int)len, name, (long)err);
  }
  sysctl_header_drop(&dir->header);
  // Gives up the registration that the directory was created with. A new one starts at 1, goes to
  // 2 for the walk above and returns to 1 here, so it disappears by itself if the walk adds
  // nothing to it.
  if (made) sysctl_header_drop(&made->header);
  return sub;
}

bool is_standard_handler(sysctl_handler h) {
  return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax || h == proc_dointvec_jiffies ||
         h == proc_dointvec_userhz_jiffies || h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
         h == proc_doulongvec_ms_jiffies_minmax;
}

__printf(3, 4) int sysctl_check_failed(const char *path, const sysctl_table *t, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Lets the caller's format and arguments be printed inside the message through %pV. The result
  // is fixed, so callers can store it as their error.
  nested_format vaf = {fmt, &args};
  printk(KERN_ERR "sysctl table check failed: %s/%s %pV\n", path, t->procname, &vaf);
  va_end(args);
  return -EINVAL;
}

// Goes on after a failure, so one attempt reports each problem in the table.
int sysctl_check_table(const char *path, sysctl_table *table) {
  int err = 0;
  for (sysctl_table *t = table; t->procname; t++) {
    // Tables with subdirectories have to be split first, as sysctl_register_leaves does.
    if (t->child) err = sysctl_check_failed(path, t, "Not a file");
    // An entry with data and a length passes whatever its handler: the
    // handler list is compared only for one without.
    if ((!t->data || !t->maxlen) && is_standard_handler(t->proc_handler)) {
      if (!t->data) err = sysctl_check_failed(path, t, "No data");
      if (!t->maxlen) err = sysctl_check_failed(path, t, "No maxlen");
    }
    if (!t->proc_handler) err = sysctl_check_failed(path, t, "No proc_handler");
    // Only read and write bits are allowed: 0644 passes, while 0755 loses its execute bits to the
    // mask, differs and is refused.
    if ((t->mode & 0666) != t->mode) err = sysctl_check_failed(path, t, "bogus .mode 0%o", t->mode);
  }
  return err;
}

}  // namespace

// Registers one flat table under a path such as net/ipv4, making missing directories. The table is
// referenced, not copied, so it must stay valid until it is unregistered. Returns null on any
// failure.
sysctl_table_header *sysctl_register_table_at(sysctl_set *set, const char *path, sysctl_table *table) {
  int nr = 0;
  for (sysctl_table *e = table; e->procname; e++) nr++;
  // Every field of the header and of its nodes is written by init_header:
  // nothing to clear first.
  auto *header = (sysctl_table_header *)kmalloc(sizeof(sysctl_table_header) + sizeof(sysctl_node) * nr, GFP_KERNEL);
  if (!header) return nullptr;
  init_header(header, set->dir.header.root, set, (sysctl_node *)(header + 1), table);
  if (sysctl_check_table(path, table)) goto fail;
  {
    spin_lock(&sysctl_lock);
    sysctl_dir *dir = &set->dir;
    // The walk's own registration on its current directory. sysctl_subdir_get moves it down one
    // level at a time.
    dir->header.nreg++;
    const char *name = path;
    while (dir && *name) {
      const char *next = strchr(name, '/');
      size_t len = next ? (size_t)(next - name) : strlen(name);
      // Empty components, as from a double or a trailing slash, are skipped.
      if (len) dir = sysctl_subdir_get(dir, name, len);
      name = next ? next + 1 : name + len;
    }
    // The failed step has already dropped the walk's registration, so only the lock is left to
    // release.
    if (!dir) {
      spin_unlock(&sysctl_lock);
      goto fail;
    }
    // On success the table has its own registration on dir, so the walk's can be dropped in both
    // cases.
    if (sysctl_header_insert(dir, header)) {
      sysctl_header_drop(&dir->header);
      spin_unlock(&sysctl_lock);
      goto fail;
    }
    sysctl_header_drop(&dir->header);
    spin_unlock(&sysctl_lock);
  }
  return header;
fail:
  kfree(header);
  dump_stack();
  return nullptr;
}

sysctl_table_header *register_sysctl(const char *path, sysctl_table *table) {
  return sysctl_register_table_at(base_set(), path, table);
}

namespace {

void put_links_and_free(sysctl_table_header **leaf, sysctl_table_header **start) {
  while (leaf > start) {
    sysctl_table_header *h = *--leaf;
    // Read first, because unregistering may free the header. The argument is either a split-off
    // copy or null, which kfree accepts.
    sysctl_table *arg = h->ctl_table_arg;
    unregister_sysctl_table(h);
    kfree(arg);
  }
}

// Registers a tree of tables as flat ones, one per directory that has files, and appends each
// header at *leaf. path is a shared buffer and pos its current end. On an error the headers made
// so far stay recorded, and the caller must undo them.
int sysctl_register_leaves(char *path, char *pos, sysctl_table_header ***leaf, sysctl_set *set, sysctl_table *table) {
  int nr_files = 0, nr_dirs = 0;
  for (sysctl_table *e = table; e->procname; e++) (e->child ? nr_dirs : nr_files)++;
  sysctl_table *files = table;
  if (nr_dirs && nr_files) {
    // A mixed table cannot be registered as it stands, so its file rows are copied. The extra
    // zeroed row ends the copy.
    files = (sysctl_table *)kzalloc(sizeof(sysctl_table) * (nr_files + 1), GFP_KERNEL);
    if (!files) return -ENOMEM;
    sysctl_table *n = files;
    for (sysctl_table *e = table; e->procname; e++)
      if (!e->child) *n++ = *e;
  }
  // A table with no rows at all is registered too, so that its directory exists. count_leaves
  // follows the same rule.
  if (nr_files || !nr_dirs) {
    sysctl_table_header *h = sysctl_register_table_at(set, path, files);
    if (!h) {
      if (files != table) kfree(files);
      return -ENOMEM;
    }
    // Records what must be freed on unregistration: the copy if there is one, and nothing if the
    // caller's own table was used.
    h->ctl_table_arg = files != table ? files : nullptr;
    *(*leaf)++ = h;
  }
  for (sysctl_table *e = table; e->procname; e++) {
    if (!e->child) continue;
    size_t len = strlen(e->procname);
    // Leaves room for the slash and the terminator.
    if ((size_t)(pos - path) + len + 2 >= PATH_MAX_LEN) return -ENAMETOOLONG;
    memcpy(pos, e->procname, len);
    pos[len] = '/';
    pos[len + 1] = 0;
    // The callee appends after the slash. Once it returns, the path is cut back at pos for the
    // next sibling.
    int err = sysctl_register_leaves(path, pos + len + 1, leaf, set, e->child);
    *pos = 0;
    if (err) return err;
  }
  return 0;
}

// Must give the number of headers that sysctl_register_leaves makes for the same table. Two files
// and one directory of files give 2; an empty table gives 1.
int count_leaves(sysctl_table *table) {
  int n = 0, files = 0;
  for (sysctl_table *e = table; e->procname; e++) {
    if (e->child) n += count_leaves(e->child);
    else files++;
  }
  return n + (files || !n ? 1 : 0);
}

}  // namespace

// Registers a nested table below a list of path components. The result is either a plain header or
// a compound one, and unregister_sysctl_table takes both.
sysctl_table_header *sysctl_register_paths_in(sysctl_set *set, const sysctl_path *path, sysctl_table *table) {
  char *buf = (char *)kmalloc(PATH_MAX_LEN, GFP_KERNEL);
  if (!buf) return nullptr;
  char *pos = buf;
  *pos = 0;
  sysctl_table_header *header = nullptr;
  for (const sysctl_path *p = path; p && p->procname; p++) {
    size_t len = strlen(p->procname);
    if ((size_t)(pos - buf) + len + 2 >= PATH_MAX_LEN) goto out;
    memcpy(pos, p->procname, len);
    pos[len] = '/';
    pos += len + 1;
    *pos = 0;
  }
  // A chain of single directories becomes part of the path.
  while (table->procname && table->child && !table[1].procname) {
    size_t len = strlen(table->procname);
    if ((size_t)(pos - buf) + len + 2 >= PATH_MAX_LEN) goto out;
    memcpy(pos, table->procname, len);
    pos[len] = '/';
    pos += len + 1;
    *pos = 0;
    table = table->child;
  }
  {
    int nr = count_leaves(table);
    // After the folding above, one leaf means that the table holds files only or nothing, so it
    // can be registered directly without a compound header.
    if (nr == 1) {
      header = sysctl_register_table_at(set, buf, table);
      if (header) header->ctl_table_arg = table;
    } else {
      // The zeroed set marks this header as compound; plain ones always have a set. The leaf
      // pointers are stored right behind it.
      header = (sysctl_table_header *)kzalloc(sizeof(sysctl_table_header) + sizeof(void *) * nr, GFP_KERNEL);
      if (!header) goto out;
      auto **leaves = (sysctl_table_header **)(header + 1);
      sysctl_table_header **leaf = leaves;
      // Unregistration counts the leaves again from this table, so its rows and child pointers
      // must not change while it is registered.
      header->ctl_table_arg = table;
      if (sysctl_register_leaves(buf, pos, &leaf, set, table)) {
        // leaf points just past the last header that was made, so exactly the finished ones are
        // taken back.
        put_links_and_free(leaf, leaves);
        kfree(header);
        header = nullptr;
      }
    }
  }
out:
  kfree(buf);
  return header;
}

sysctl_table_header *register_sysctl_paths(const sysctl_path *path, sysctl_table *table) {
  return sysctl_register_paths_in(base_set(), path, table);
}

sysctl_table_header *register_sysctl_table(sysctl_table *table) {
  // The first row has no name, so the path loop ends at once and the table lands at the top of the
  // base set.
  static const sysctl_path null_path[] = {{}};
  return register_sysctl_paths(null_path, table);
}

// May sleep until running operations on the table end. It must not be called from a handler of the
// same table: sysctl_file_rw counts as a user while the handler runs, so the call would wait for
// itself.
void unregister_sysctl_table(sysctl_table_header *header) {
  if (!header) return;
  // A compound header has no set of its own: its leaves follow it.
  if (!header->set) {
    auto **leaves = (sysctl_table_header **)(header + 1);
    int nr = count_leaves(header->ctl_table_arg);
    for (int i = nr - 1; i >= 0; i--) {
      // Taken before the leaf is unregistered, which may free it. It is the split-off copy of the
      // files, or null.
      sysctl_table *arg = leaves[i]->ctl_table_arg;
      unregister_sysctl_table(leaves[i]);
      kfree(arg);
    }
    kfree(header);
    return;
  }
  spin_lock(&sysctl_lock);
  sysctl_header_drop(header);
  spin_unlock(&sysctl_lock);
}

// Gives back one hold on the header's memory, the counterpart of the count taken in
// sysctl_inode_make. An unregistered table is freed here if an inode outlived it.
void sysctl_header_put(sysctl_table_header *head) {
  spin_lock(&sysctl_lock);
  if (--head->count == 0) call_rcu_sched((deferred_callback *)head, sysctl_header_free_rcu);
  spin_unlock(&sysctl_lock);
}

void sysctl_poll_notify(sysctl_poll *poll) {
  if (!poll) return;
  // The counter must move before the wake-up, because a woken poller compares it with the value it
  // remembers.
  __atomic_fetch_add(&poll->event, 1, __ATOMIC_RELAXED);
  wake_up_interruptible(&poll->wait);
}

void sysctl_set_init(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  init_header(&set->dir.header, root, set, nullptr, root_table);
  set->dir.root = RB_ROOT;
}

// Frees nothing: it only warns if tables are still registered in a set that is going away.
void sysctl_set_retire(sysctl_set *set) { WARN_ON(!RB_EMPTY_ROOT(&set->dir.root)); }

void sysctl_root_register(sysctl_root *) {}

// --- the VFS face -------------------------------------------------------------------

namespace {

// Starts an operation on a table. Until the matching sysctl_header_unuse, unregistration waits, so
// the table and its data stay usable.
int sysctl_header_grab(sysctl_table_header *head) {
  spin_lock_guard g(&sysctl_lock);
  if (head->unregistering) return -ENOENT;
  head->used++;
  return 0;
}

void sysctl_header_unuse(sysctl_table_header *head) {
  spin_lock_guard g(&sysctl_lock);
  // The last user wakes the unregistering thread. The value -1 means that no thread is waiting.
  if (!--head->used && head->unregistering && head->unregistering != (completion *)-1) complete(head->unregistering);
}

void sysctl_header_finish(sysctl_table_header *head) {
  if (head) sysctl_header_unuse(head);
}

sysctl_table_header *sysctl_inode_header_grab(inode *ino) {
  sysctl_table_header *head = PROC_I(ino)->sysctl;
  // The inode of /proc/sys itself has no header of its own, so the base directory stands in. A
  // successful result must be given back with sysctl_header_finish.
  if (!head) head = &sysctl_root_default.default_set.dir.header;
  int err = sysctl_header_grab(head);
  return err ? ERR_PTR(err) : head;
}

sysctl_dir *header_dir(sysctl_table_header *head, sysctl_table *entry) {
  (void)entry;
  return container_of(head, sysctl_dir, header);
}

int sysctl_inode_permission(inode *ino, int mask);
int sysctl_inode_setattr(dentry *d, inode_attr_change *attr);
int sysctl_inode_getattr(mnt *m, dentry *d, inode_stat *stat);
dentry *sysctl_dir_lookup(inode *dir, dentry *d, unsigned int flags);
int sysctl_dir_iterate(file *f, dir_iter_ctx *ctx);
ssize_t sysctl_file_read(file *f, char *ubuf, size_t count, loff_t *ppos);
ssize_t sysctl_file_write(file *f, const char *ubuf, size_t count, loff_t *ppos);
unsigned int sysctl_file_poll(file *f, poll_table *pt);
int sysctl_file_open(inode *ino, file *f);
int sysctl_dentry_revalidate(dentry *d, unsigned int flags);
int sysctl_dentry_delete(const dentry *d);
int sysctl_dentry_compare(const dentry *parent, const dentry *d, unsigned int len, const char *str,
                          const hashed_name *name);

constinit const inode_operations sysctl_dir_inode_ops = {
    .lookup = sysctl_dir_lookup,
    .permission = sysctl_inode_permission,
    .setattr = sysctl_inode_setattr,
    .getattr = sysctl_inode_getattr,
};
constinit const inode_operations sysctl_file_inode_ops = {
    .permission = sysctl_inode_permission,
    .setattr = sysctl_inode_setattr,
    .getattr = sysctl_inode_getattr,
};
constinit const file_operations sysctl_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = sysctl_dir_iterate,
};
constinit const file_operations sysctl_file_ops = {
    .llseek = default_llseek,
    .read = sysctl_file_read,
    .write = sysctl_file_write,
    .poll = sysctl_file_poll,
    .open = sysctl_file_open,
};
constinit const dentry_operations sysctl_dentry_ops = {
    .d_revalidate = sysctl_dentry_revalidate,
    .d_compare = sysctl_dentry_compare,
    .d_delete = sysctl_dentry_delete,
};

inode *sysctl_inode_make(super_block *sb, sysctl_table_header *head, sysctl_table *entry) {
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  {
    spin_lock_guard g(&sysctl_lock);
    // The inode's own hold on the memory. It outlasts the use count that callers have during this
    // call, so a cached inode can still test unregistering after the table is gone.
    head->count++;
  }
  proc_inode_info *ei = PROC_I(ino);
  ei->sysctl = head;
  ei->sysctl_entry = entry;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  ino->i_mode = entry->mode;
  if (!S_ISDIR(entry->mode)) {
    // File rows carry only permission bits, so the type is added here; directory rows already have
    // theirs.
    ino->i_mode |= S_IFREG;
    ino->i_op = &sysctl_file_inode_ops;
    ino->i_fop = &sysctl_file_ops;
  } else {
    ino->i_op = &sysctl_dir_inode_ops;
    ino->i_fop = &sysctl_dir_file_ops;
    // The cast to a directory is valid only in this branch, where the header is known to be
    // embedded in one.
    if (dir_permanently_empty(header_dir(head, entry))) inode_make_empty_dir(ino);
  }
  return ino;
}

sysctl_dir *inode_dir(inode *ino, sysctl_table_header *head) {
  (void)ino;
  return container_of(head, sysctl_dir, header);
}

dentry *sysctl_dir_lookup(inode *dir, dentry *d, unsigned int) {
  sysctl_table_header *head = sysctl_inode_header_grab(dir);
  if (IS_ERR(head)) return (dentry *)head;
  sysctl_dir *cdir = inode_dir(dir, head);
  sysctl_table_header *h = nullptr;
  sysctl_table *e;
  dentry *err = ERR_PTR(-ENOENT);
  {
    spin_lock_guard g(&sysctl_lock);
    e = sysctl_entry_find(&h, cdir, (const char *)d->d_name.name, d->d_name.len);
    if (e && h->unregistering) e = nullptr;
    // Taken under the same lock as the search, so the table cannot go away while the inode is
    // made, which may sleep.
    if (e) h->used++;
  }
  if (e) {
    inode *ino = sysctl_inode_make(dir->i_sb, h, e);
    if (!ino) {
      err = ERR_PTR(-ENOMEM);
    } else {
      // The operations must be set before d_add makes the entry visible, or a walk could use it
      // without the checks on unregistering and visibility.
      d_set_d_op(d, &sysctl_dentry_ops);
      d_add(d, ino);
      err = nullptr;
    }
    sysctl_header_finish(h);
  }
  sysctl_header_finish(head);
  return err;
}

// Emits one entry, making its dentry and inode if they are not cached, so that a listing shows the
// inode number a lookup would then find. It allocates and takes sysctl_lock in sysctl_inode_make,
// so it must run without that lock. False stops the listing.
bool sysctl_dir_fill_one(file *f, dir_iter_ctx *ctx, sysctl_table_header *head, sysctl_table *entry) {
  dentry *dir = f->f_path.dentry;
  hashed_name q = HASHED_NAME_INIT(entry->procname, strlen(entry->procname));
  q.hash = full_name_hash(q.name, q.len);
  dentry *child = d_lookup(dir, &q);
  if (!child) {
    child = d_alloc(dir, &q);
    if (!child) return false;
    inode *ino = sysctl_inode_make(dir->d_sb, head, entry);
    if (!ino) {
      dput(child);
      return false;
    }
    d_set_d_op(child, &sysctl_dentry_ops);
    d_add(child, ino);
  }
  u64 ino_nr = d_inode(child)->i_ino;
  // The file type in the top mode bits equals the DT_ value: S_IFDIR gives 4 and S_IFREG gives 8.
  unsigned type = d_inode(child)->i_mode >> 12;
  dput(child);
  return dir_emit(ctx, q.name ? (const char *)q.name : "", (int)q.len, ino_nr, type);
}

int sysctl_dir_iterate(file *f, dir_iter_ctx *ctx) {
  sysctl_table_header *head = sysctl_inode_header_grab(file_inode(f));
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  sysctl_dir *dir = inode_dir(file_inode(f), head);
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) goto done;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(f->f_path.dentry->d_parent)->i_ino, DT_DIR)) goto done;
    ctx->pos = 2;
  }
  {
    // Entries are numbered from 2 in name order, after the two dots. With ctx->pos at 4, entries 2
    // and 3 are skipped and the next one is emitted. The numbers shift if tables come or go
    // between calls.
    loff_t running = 2;
    spin_lock(&sysctl_lock);
    for (rb_node *n = rb_first(&dir->root); n;) {
      sysctl_node *sn = container_of(n, sysctl_node, node);
      sysctl_table_header *h = sn->header;
      if (h->unregistering) {
        n = rb_next(n);
        continue;
      }
      sysctl_table *e = node_entry(sn);
      loff_t here = running++;
      if (here < ctx->pos) {
        n = rb_next(n);
        continue;
      }
      // Keeps this node in the tree while the lock is dropped, since erasing waits for users. That
      // is why the next node is fetched before the use is given back.
      h->used++;
      spin_unlock(&sysctl_lock);
      bool ok = sysctl_dir_fill_one(f, ctx, h, e);
      spin_lock(&sysctl_lock);
      n = rb_next(n);
      // Done by hand because the lock is already held; sysctl_header_unuse would try to take it
      // again.
      if (!--h->used && h->unregistering && h->unregistering != (completion *)-1) complete(h->unregistering);
      if (!ok) break;
      // Moves on only after a success, so an entry that did not fit is offered again by the next
      // call.
      ctx->pos = running;
    }
    spin_unlock(&sysctl_lock);
  }
done:
  sysctl_header_finish(head);
  return 0;
}

int sysctl_mode_test(umode_t mode, int mask) {
  unsigned m = mode;
  // Root gets the owner bits and no more. With 0644 root tests against 6 and others against 4, so
  // a write (2) passes for root and gives -EACCES for them. A file without write bits refuses root
  // too.
  if (current_cred()->euid == 0) m >>= 6;
  else if (in_egroup_p(0)) m >>= 3;
  return ((unsigned)mask & 7 & ~m) ? -EACCES : 0;
}

umode_t entry_mode(sysctl_table_header *head, sysctl_table *entry) {
  // A root with its own hook decides the mode alone, and the table's value is then not consulted.
  if (head->root && head->root->permissions) return (umode_t)head->root->permissions(head, entry);
  return entry->mode;
}

int sysctl_inode_permission(inode *ino, int mask) {
  if ((mask & MAY_EXEC) && S_ISREG(ino->i_mode)) return -EACCES;
  sysctl_table_header *head = sysctl_inode_header_grab(ino);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  sysctl_table *entry = PROC_I(ino)->sysctl_entry;
  int err;
  // Only the inode of /proc/sys itself has no entry. It can be read and searched but not written.
  if (!entry) err = (mask & MAY_WRITE) ? -EACCES : 0;
  else err = sysctl_mode_test(entry_mode(head, entry), mask & ~MAY_NOT_BLOCK);
  sysctl_header_finish(head);
  return err;
}

int sysctl_inode_setattr(dentry *d, inode_attr_change *attr) {
  inode *ino = d_inode(d);
  // Mode and ownership come from the table and cannot be changed through the file system.
  if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID)) return -EPERM;
  int err = inode_change_ok(ino, attr);
  if (err) return err;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, 7);
  return 0;
}

int sysctl_inode_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  sysctl_table_header *head = sysctl_inode_header_grab(ino);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  generic_fillattr(ino, stat);
  // The permission bits are taken from the table at each call, so a later change there shows up;
  // the file type stays the inode's.
  if (sysctl_table *e = PROC_I(ino)->sysctl_entry) stat->mode = (umode_t)((stat->mode & S_IFMT) | e->mode);
  sysctl_header_finish(head);
  return 0;
}

ssize_t sysctl_file_rw(file *f, char *ubuf, size_t count, loff_t *ppos, int write) {
  inode *ino = file_inode(f);
  sysctl_table_header *head = sysctl_inode_header_grab(ino);
  if (IS_ERR(head)) return PTR_ERR(head);
  sysctl_table *entry = PROC_I(ino)->sysctl_entry;
  ssize_t err = -EPERM;
  // Access is checked again at each read and write, so a file opened earlier by root does not
  // carry that right to a caller without it.
  if (!sysctl_mode_test(entry_mode(head, entry), write ? MAY_WRITE : MAY_READ)) {
    err = -EINVAL;
    if (entry->proc_handler) {
      // The handler gets the size in res and changes it to what it handled: for a count of 100 and
      // a 6-byte value, res becomes 6 and is returned. A non-zero handler result is returned as it
      // is.
      size_t res = count;
      err = entry->proc_handler(entry, write, ubuf, &res, ppos);
      if (!err) err = (ssize_t)res;
    }
  }
  sysctl_header_finish(head);
  return err;
}

ssize_t sysctl_file_read(file *f, char *ubuf, size_t count, loff_t *ppos) { return sysctl_file_rw(f, ubuf, count, ppos, 0); }
ssize_t sysctl_file_write(file *f, const char *ubuf, size_t count, loff_t *ppos) {
  return sysctl_file_rw(f, (char *)ubuf, count, ppos, 1);
}

int sysctl_file_open(inode *ino, file *f) {
  sysctl_table_header *head = sysctl_inode_header_grab(ino);
  if (IS_ERR(head)) return (int)PTR_ERR(head);
  sysctl_table *entry = PROC_I(ino)->sysctl_entry;
  // Remembers the event counter as it is at open, so poll reports only later changes. The pointer
  // field holds the number itself, not an address.
  if (entry->poll) f->private_data = (void *)(uintptr_t)__atomic_load_n(&entry->poll->event, __ATOMIC_RELAXED);
  sysctl_header_finish(head);
  return 0;
}

unsigned int sysctl_file_poll(file *f, poll_table *pt) {
  inode *ino = file_inode(f);
  sysctl_table_header *head = sysctl_inode_header_grab(ino);
  if (IS_ERR(head)) return POLL_GONE;
  sysctl_table *entry = PROC_I(ino)->sysctl_entry;
  unsigned ret = POLL_DEFAULT;
  if (entry->proc_handler && entry->poll) {
    // Joins the wait queue before reading the counter, so a change that comes in between still
    // wakes the caller.
    poll_wait(f, &entry->poll->wait, pt);
    uintptr_t ev = (uintptr_t)__atomic_load_n(&entry->poll->event, __ATOMIC_RELAXED);
    if (ev != (uintptr_t)f->private_data) {
      // Each open file keeps its own value, so a change is reported once to each of them.
      f->private_data = (void *)ev;
      ret = POLL_CHANGED;
    }
  }
  sysctl_header_finish(head);
  return ret;
}

bool header_unregistering(const inode *ino) {
  sysctl_table_header *h = PROC_I(ino)->sysctl;
  return h && h->unregistering;
}

int sysctl_dentry_revalidate(dentry *d, unsigned int flags) {
  // Asks for the lookup to be repeated outside RCU mode before the inode is examined.
  if (flags & LOOKUP_RCU) return -ECHILD;
  return !header_unregistering(d_inode(d));
}

// A non-zero result has the dentry dropped at its last put and not cached, so names of tables
// being unregistered do not linger.
int sysctl_dentry_delete(const dentry *d) { return header_unregistering(d_inode(d)); }

int sysctl_dentry_compare(const dentry *, const dentry *d, unsigned int len, const char *str,
                          const hashed_name *name) {
  // Can run during a lockless walk while the dentry is changing, so the inode is loaded once and a
  // null one counts as no match. Here 0 means equal and 1 different.
  inode *ino = __atomic_load_n(&d->d_inode, __ATOMIC_ACQUIRE);
  if (!ino || len != name->len || memcmp(str, name->name, len)) return 1;
  sysctl_table_header *h = PROC_I(ino)->sysctl;
  if (!h || h->unregistering) return 1;
  // Two sets may hold the same name in one directory. The hook hides the cached entry whose set
  // the caller may not see, so the search goes on to another.
  if (h->set && h->set->is_seen && !h->set->is_seen(h->set)) return 1;
  return 0;
}

}  // namespace

void proc_sys_setup(proc_dir_entry *sys) {
  sys->proc_iops = &sysctl_dir_inode_ops;
  sys->proc_fops = &sysctl_dir_file_ops;
  sys->nlink = 0;
  // Comes last, when /proc/sys already has the operations that show the tables.
  sysctl_base_tables_register();
}
