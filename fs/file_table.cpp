// Open-file records: allocation under the system-wide limit, ready files
// for in-kernel creators, and the deferred final release.
#include <veska/filelock.h>
#include <veska/cdev.h>
#include <veska/dcache.h>
#include <veska/eventpoll.h>
#include <veska/file.h>
#include <veska/fsnotify.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mount.h>
#include <veska/pid.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sysctl.h>
#include <veska/task_work.h>
#include <veska/workqueue.h>

files_stat_struct files_stat = {0, 0, 8192};

namespace {

kmem_cache *filp_cachep;
// Changed only by allocation and final release, both in process context:
// on this one processor a plain read is exact.
s64 nr_files;
// The count at the last "file-max" message, so that a stream of refusals
// at a steady count logs once.
long last_reported_files;

LLIST_HEAD(delayed_fput_list);

void file_free_rcu(deferred_callback *head) {
  file *f = container_of(head, file, f_release_link);
  put_cred(f->f_cred);
  kmem_cache_free(filp_cachep, f);
}

void file_free(file *f) {
  nr_files--;
  call_rcu_sched(&f->f_release_link, file_free_rcu);
}

void fput_final(file *f) {
  dentry *d = f->f_path.dentry;
  mnt *m = f->f_path.mnt;
  inode *ino = f->f_inode;

  if (d && ino) fsnotify_close(f);
  if (!list_empty(&f->f_ep_links)) eventpoll_forget_file(f);
  if (ino && !(f->f_mode & FMODE_PATH)) locks_file_release(f);
  if ((f->f_flags & FASYNC) && f->f_op && f->f_op->fasync) f->f_op->fasync(-1, f, 0);
  if (f->f_op && f->f_op->release) (void)f->f_op->release(ino, f);
  // The open switch left the file holding a reference on the device record.
  if (ino && S_ISCHR(ino->i_mode) && ino->i_cdev && !(f->f_mode & FMODE_PATH))
    cdev_ref_put(static_cast<cdev *>(ino->i_cdev));
  if (f->f_owner.pid) put_pid(f->f_owner.pid);
  if (f->f_mode & FMODE_WRITER) {
    __atomic_fetch_sub(&ino->i_writecount, 1, __ATOMIC_RELAXED);
    mnt_writer_leave(m);
  }
  f->f_path.dentry = nullptr;
  f->f_path.mnt = nullptr;
  f->f_inode = nullptr;
  file_free(f);
  dput(d);
  mntput(m);
}

void fput_task_work(deferred_callback *work) { fput_final(container_of(work, file, f_release_link)); }

void delayed_fput(work_item *) {
  llist_node *node = llist_del_all(&delayed_fput_list);
  while (node) {
    llist_node *next = llist_next(node);
    fput_final(llist_entry(node, file, f_llist));
    node = next;
  }
}

DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

}  // namespace

void __init files_cache_init() {
  filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  nr_files = 0;
}

void __init files_max_init() {
  // About a tenth of the memory not yet in use, one file per KiB.
  u32 total = (u32)totalram_pages;
  u32 free_pages = (u32)global_page_state(NR_FREE_PAGES);
  u32 reserve = (total - free_pages) * 3 / 2;
  if (reserve > total - 1) reserve = total - 1;
  unsigned long n = ((unsigned long)(total - reserve) * (PAGE_SIZE / 1024)) / 10;
  files_stat.max_files = n > 8192 ? n : 8192;
}

unsigned long get_max_files() { return files_stat.max_files; }
long files_nr_open() { return (long)nr_files; }

file *file_alloc_empty() {
  if ((u64)(nr_files < 0 ? 0 : nr_files) >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
    long now = (long)(nr_files < 0 ? 0 : nr_files);
    if (now > last_reported_files) {
      pr_info("VFS: file-max limit %lu reached\n", get_max_files());
      last_reported_files = now;
    }
    return (file *)ERR_PTR(-ENFILE);
  }
  file *f = (file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
  if (!f) return (file *)ERR_PTR(-ENOMEM);
  nr_files++;
  f->f_cred = get_cred(current_cred());
  f->f_count = 1;
  __mutex_init(&f->f_pos_lock, "&f->f_pos_lock", nullptr);
  INIT_LIST_HEAD(&f->f_ep_links);
  INIT_LIST_HEAD(&f->f_tfile_llink);
  return f;
}

file *alloc_file(const path *p, fmode_t mode, const file_operations *fop) {
  file *f = file_alloc_empty();
  if (IS_ERR(f)) return f;
  f->f_path = *p;
  f->f_inode = p->dentry->d_inode;
  f->f_mapping = f->f_inode->i_mapping;
  if ((mode & FMODE_READ) && (fop->read || fop->read_iter)) mode |= FMODE_CAN_READ;
  if ((mode & FMODE_WRITE) && (fop->write || fop->write_iter)) mode |= FMODE_CAN_WRITE;
  f->f_mode = mode;
  f->f_op = fop;
  return f;
}

void fput(file *f) {
  if (__atomic_sub_fetch(&f->f_count, 1, __ATOMIC_ACQ_REL) != 0) return;
  task_struct *task = current;
  if (!in_interrupt() && !(task->task_flags & PF_KTHREAD)) {
    f->f_release_link.function = fput_task_work;
    if (task_work_queue(task, &f->f_release_link, true) == 0) return;
    // Past its exit's task-work run: the delayed list still releases it.
  }
  if (llist_add(&f->f_llist, &delayed_fput_list)) schedule_delayed_work(&delayed_fput_work, 1);
}

void fput_flush_delayed() { delayed_fput(nullptr); }

void file_put_unopened(file *f) {
  if (__atomic_sub_fetch(&f->f_count, 1, __ATOMIC_ACQ_REL) == 0) file_free(f);
}

// fs/file-nr: the open files (refreshed at each read), 0 free ones and the
// maximum.
int file_nr_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  files_stat.nr_files = (unsigned long)(nr_files < 0 ? 0 : nr_files);
  return proc_doulongvec_minmax(t, write, ubuf, lenp, ppos);
}
