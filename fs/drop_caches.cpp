// vm.drop_caches: a write throws away what the kernel can rebuild on
// demand. Bit 0 drops the clean, unmapped page cache of every file system,
// bit 1 shrinks the reclaimable slab caches (dentries and inodes among
// them), bit 2 silences the report for the rest of the run. Dirty and
// mapped pages stay; nothing is written back first.
#include <veska/fs.h>
#include <veska/irqflags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/shrinker.h>
#include <veska/spinlock.h>
#include <veska/swap.h>
#include <veska/sysctl.h>

int sysctl_drop_caches;

namespace {

bool drop_caches_quiet;

}  // namespace

// Each inode with pages is pinned while its mapping is trimmed, so the
// walk can drop the list lock; the previous pin is let go only then, when
// the walk's place no longer depends on it.
void sb_drop_clean_pages(super_block *sb) {
  inode *toput = nullptr;
  spin_lock(&sb->s_inode_list_lock);
  inode *ino;
  list_for_each_entry(ino, &sb->s_inodes, i_sb_list) {
    if ((ino->i_state & ISTATE_NEW) || !ino->i_mapping->nrpages) continue;
    if (!igrab(ino)) continue;
    spin_unlock(&sb->s_inode_list_lock);
    (void)invalidate_mapping_pages(ino->i_mapping, 0, ~0ul);
    if (toput) iput(toput);
    toput = ino;
    cond_resched();
    spin_lock(&sb->s_inode_list_lock);
  }
  spin_unlock(&sb->s_inode_list_lock);
  if (toput) iput(toput);
}

int drop_caches_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int err = proc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (err || !write) return err;
  if (sysctl_drop_caches & 1) {
    // Pages still waiting in this processor's batch hold a reference that
    // would keep them in the cache.
    lru_add_drain_local();
    supers_for_each([](super_block *sb, void *) { sb_drop_clean_pages(sb); }, nullptr);
  }
  if (sysctl_drop_caches & 2) slab_drop_caches();
  if (!drop_caches_quiet)
    printk(KERN_INFO "%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
  if (sysctl_drop_caches & 4) drop_caches_quiet = true;
  return 0;
}
