// User-mode helpers: a request queued on the unbound workqueue, whose
// worker forks a kernel thread that becomes the program by exec. The caller
// chooses to wait for nothing, for the exec, or for the program's end.
//
// The request's completion pointer is exchanged atomically between the
// waiting caller and the helper, so exactly one of them frees the request.
#include <veska/binfmts.h>
#include <veska/capability.h>
#include <veska/completion.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/irqflags.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysctl.h>
#include <veska/umh.h>
#include <veska/wait.h>

char modprobe_path[256] = "/sbin/modprobe";
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;

namespace {

// Guards the two capability limits against a concurrent sysctl write.
constinit DEFINE_SPINLOCK(umh_sysctl_lock);
DECLARE_RWSEM(umhelper_sem);
int usermodehelper_disabled = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
int running_helpers;  // atomic
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
int kmod_concurrent;  // atomic
int kmod_loop_msg;

void call_usermodehelper_freeinfo(usermodehelper_request *info) {
  if (info->cleanup) info->cleanup(info);
  kfree(info);
}

void helper_lock() { __atomic_fetch_add(&running_helpers, 1, __ATOMIC_ACQ_REL); }
// Only a disable waits for the count: the queue is nearly always empty.
// The count's store is ordered before the look at the queue, as the
// waiter's joining the queue is before its look at the count.
void helper_unlock() {
  if (__atomic_sub_fetch(&running_helpers, 1, __ATOMIC_SEQ_CST) == 0 && waitqueue_active(&running_helpers_waitq))
    wake_up(&running_helpers_waitq);
}

void umh_complete(usermodehelper_request *info) {
  completion *comp = __atomic_exchange_n(&info->complete, (completion *)nullptr, __ATOMIC_ACQ_REL);
  // No waiter: either it was never there or it gave up; the request is ours.
  if (comp)
    complete(comp);
  else
    call_usermodehelper_freeinfo(info);
}

int call_usermodehelper_exec_async(void *data) {
  usermodehelper_request *info = (usermodehelper_request *)data;
  // Default handling of every signal and a normal priority for the program.
  for (k_sigaction &ka : current->sighand->action) {
    ka.sa_handler = SIG_DFL;
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
  set_user_nice(current, 0);
  int retval = -ENOMEM;
  cred *c = prepare_kernel_cred(current);
  if (c) {
    {
      spin_lock_guard g(&umh_sysctl_lock);
      c->cap_bset = cap_intersect(usermodehelper_bset, c->cap_bset);
      c->cap_inheritable = cap_intersect(usermodehelper_inheritable, c->cap_inheritable);
    }
    retval = info->init ? info->init(info, c) : 0;
    if (retval) {
      abort_creds(c);
    } else {
      (void)commit_creds(c);
      retval = execve_kernel(info->path, info->argv, info->envp);
    }
  }
  info->retval = retval;
  if (!(info->wait & UMH_WAIT_PROC)) umh_complete(info);
  if (!retval) return 0;  // the thread is the program now
  do_exit(0);
}

void call_usermodehelper_exec_sync(usermodehelper_request *info) {
  // A worker ignores SIGCHLD, which would reap the child before the wait
  // below could see its status.
  k_sigaction *chld = &current->sighand->action[SIGCHLD - 1];
  chld->sa_handler = SIG_DFL;
  long pid = kernel_thread_start(call_usermodehelper_exec_async, info, SIGCHLD);
  if (pid < 0) {
    info->retval = (int)pid;
  } else {
    int status = -ECHILD;
    (void)kernel_wait4((int)pid, (u32)(uintptr_t)&status, 0, 0);
    if (status) info->retval = status;
  }
  chld->sa_handler = SIG_IGN;
  umh_complete(info);
}

// Whether the program is certainly missing: the exec would fail with the
// error stored in *err, whatever credentials the helper ends up with. A
// request with an init callback always gets its thread, since the callback
// may have effects of its own.
// The cheap form of the question for the common case: the path's first
// component is not in the root directory of an in-memory file system,
// whose every entry keeps its dentry hashed while it exists (there is no
// store behind the cache that a lookup could read). The walk could only
// end with -ENOENT; anything else (a relative path, a dentry of that name,
// a mount on the root, another kind of root, no search right) is left to
// the full lookup. No lock is needed: a name being made is hashed from the
// lookup that starts its creation on, and the cache's lookup retries
// across renames, so a miss is what a lookup a moment earlier would have
// seen.
bool umh_root_lacks_first_component(const char *name) {
  if (name[0] != '/') return false;
  while (*name == '/') name++;
  const char *end = name;
  while (*end && *end != '/') end++;
  size_t len = (size_t)(end - name);
  if (!len || len > NAME_MAX || (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.')))) return false;
  path root;
  fs_get_root(current->fs, &root);
  dentry *dir = root.dentry;
  inode *ino = dir->d_inode;
  bool missing = false;
  if (!d_mountpoint(dir) && ino && S_ISDIR(ino->i_mode) && ino->i_op && ino->i_op->lookup == simple_lookup &&
      inode_permission(ino, MAY_EXEC) == 0) {
    hashed_name n = {(u32)len, 0, (const unsigned char *)name};
    dentry *found = d_hash_and_lookup(dir, &n);
    if (!found) missing = true;
    else if (!IS_ERR(found)) dput(found);
  }
  path_put(&root);
  return missing;
}

bool umh_program_missing(const usermodehelper_request *info, int *err) {
  if (info->init) return false;
  if (umh_root_lacks_first_component(info->path)) {
    *err = -ENOENT;
    return true;
  }
  path p;
  int ret = kern_path(info->path, LOOKUP_FOLLOW, &p);
  if (!ret) {
    path_put(&p);
    return false;
  }
  if (ret != -ENOENT && ret != -ENOTDIR) return false;
  *err = ret;
  return true;
}

void call_usermodehelper_exec_work(work_item *work) {
  usermodehelper_request *info = container_of(work, usermodehelper_request, work);
  // The device-event helper is requested for every event, long before a
  // root file system that could hold it exists: a thread that can only
  // fail its exec is not forked, and the request ends with that failure
  // just as the thread would have ended it (its exit status would be 0).
  int missing;
  if (umh_program_missing(info, &missing)) {
    info->retval = missing;
    umh_complete(info);
    return;
  }
  if (info->wait & UMH_WAIT_PROC) {
    call_usermodehelper_exec_sync(info);
    return;
  }
  // A child of kthreadd, which reaps it.
  long pid = kernel_thread_start(call_usermodehelper_exec_async, info, CLONE_PARENT | SIGCHLD);
  if (pid < 0) {
    info->retval = (int)pid;
    umh_complete(info);
  }
}

}  // namespace

void call_usermodehelper_fill(usermodehelper_request *info, const char *path, const char *const *argv,
                              const char *const *envp, int (*init)(usermodehelper_request *, cred *),
                              void (*cleanup)(usermodehelper_request *), void *data) {
  // Every field is written here (the zeroed ones with zero): nothing to
  // clear first.
  INIT_WORK(&info->work, call_usermodehelper_exec_work);
  info->complete = nullptr;
  info->wait = 0;
  info->retval = 0;
  info->path = path;
  info->argv = argv;
  info->envp = envp;
  info->init = init;
  info->cleanup = cleanup;
  info->data = data;
}

usermodehelper_request *call_usermodehelper_setup(const char *path, const char *const *argv, const char *const *envp,
                                                  gfp_t gfp_mask, int (*init)(usermodehelper_request *, cred *),
                                                  void (*cleanup)(usermodehelper_request *), void *data) {
  usermodehelper_request *info = (usermodehelper_request *)kmalloc(sizeof *info, gfp_mask);
  if (info) call_usermodehelper_fill(info, path, argv, envp, init, cleanup, data);
  return info;
}

int call_usermodehelper_exec(usermodehelper_request *info, int wait) {
  DECLARE_COMPLETION_ONSTACK(done);
  if (!info->path || !info->path[0]) {
    call_usermodehelper_freeinfo(info);
    return -EINVAL;
  }
  helper_lock();
  int retval = 0;
  if (READ_ONCE(usermodehelper_disabled)) {
    retval = -EBUSY;
    call_usermodehelper_freeinfo(info);
    helper_unlock();
    return retval;
  }
  // A program the root cannot hold ends the request here, with the result
  // the worker would give it: the device-event helper is asked for on
  // every event, long before a root that could hold it exists. The caller
  // must see the workers' root (every kernel thread shares it) and be able
  // to sleep (a dentry found is put).
  if (current->fs == &init_fs && !info->init && preempt_count() == 0 && !irqs_disabled() &&
      umh_root_lacks_first_component(info->path)) {
    call_usermodehelper_freeinfo(info);
    helper_unlock();
    return wait == UMH_NO_WAIT ? 0 : -ENOENT;
  }
  info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
  info->wait = wait;
  queue_work(system_unbound_wq, &info->work);
  if (wait == UMH_NO_WAIT) {
    helper_unlock();
    return 0;
  }
  if (wait & UMH_KILLABLE) {
    retval = wait_for_completion_killable(&done);
    if (retval) {
      // Still there: the helper frees the request when it is done.
      if (__atomic_exchange_n(&info->complete, (completion *)nullptr, __ATOMIC_ACQ_REL)) {
        helper_unlock();
        return retval;
      }
      wait_for_completion(&done);
    }
  } else {
    wait_for_completion(&done);
  }
  retval = info->retval;
  call_usermodehelper_freeinfo(info);
  helper_unlock();
  return retval;
}

int call_usermodehelper(const char *path, const char *const *argv, const char *const *envp, int wait) {
  gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
  usermodehelper_request *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
  if (!info) return -ENOMEM;
  return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock() {
  int ret = 0;
  down_read(&umhelper_sem);
  for (;;) {
    int state = READ_ONCE(usermodehelper_disabled);
    if (state == UMH_ENABLED) break;
    if (state == UMH_DISABLED) {
      ret = -EAGAIN;
      break;
    }
    up_read(&umhelper_sem);
    ret = wait_event_interruptible(usermodehelper_disabled_waitq,
                                   READ_ONCE(usermodehelper_disabled) != UMH_FREEZING);
    if (ret) return ret;
    down_read(&umhelper_sem);
  }
  if (ret) up_read(&umhelper_sem);
  return ret;
}

long usermodehelper_read_lock_wait(long timeout) {
  if (timeout < 0) return -EINVAL;
  down_read(&umhelper_sem);
  while (READ_ONCE(usermodehelper_disabled) != UMH_ENABLED) {
    up_read(&umhelper_sem);
    timeout = wait_event_timeout(usermodehelper_disabled_waitq, READ_ONCE(usermodehelper_disabled) == UMH_ENABLED,
                                 timeout);
    if (!timeout) return 0;
    down_read(&umhelper_sem);
  }
  return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void usermodehelper_set_disabled(umh_disable_depth depth) {
  rwsem_write_guard g(&umhelper_sem);
  WRITE_ONCE(usermodehelper_disabled, (int)depth);
  wake_up(&usermodehelper_disabled_waitq);
}

int usermodehelper_disable_depth(int depth) {
  if (!depth) return -EINVAL;
  {
    rwsem_write_guard g(&umhelper_sem);
    WRITE_ONCE(usermodehelper_disabled, depth);
  }
  long left = wait_event_timeout(running_helpers_waitq, __atomic_load_n(&running_helpers, __ATOMIC_ACQUIRE) == 0,
                                 500);
  if (left) return 0;
  usermodehelper_enable();
  return -EAGAIN;
}

namespace {
void free_modprobe_argv(usermodehelper_request *info) {
  kfree((void *)info->argv[3]);
  kfree((void *)info->argv);
}
const char *const modprobe_envp[] = {"HOME=/", "TERM=veska", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", nullptr};
}  // namespace

int __request_module(bool wait, const char *fmt, ...) {
  if (!modprobe_path[0]) return 0;
  char module_name[60];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(module_name, sizeof module_name, fmt, args);
  va_end(args);
  if (n >= (int)sizeof module_name) return -ENAMETOOLONG;

  int max = max_threads / 2 < 50 ? max_threads / 2 : 50;
  if (__atomic_add_fetch(&kmod_concurrent, 1, __ATOMIC_ACQ_REL) > max) {
    if (kmod_loop_msg < 5) {
      kmod_loop_msg++;
      printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
    }
    __atomic_sub_fetch(&kmod_concurrent, 1, __ATOMIC_ACQ_REL);
    return -ENOMEM;
  }
  int ret = -ENOMEM;
  const char **argv = (const char **)kmalloc(5 * sizeof(char *), GFP_KERNEL);
  char *name = (char *)kmalloc((size_t)n + 1, GFP_KERNEL);
  if (argv && name) {
    memcpy(name, module_name, (size_t)n + 1);
    argv[0] = modprobe_path;
    argv[1] = "-q";
    argv[2] = "--";
    argv[3] = name;
    argv[4] = nullptr;
    usermodehelper_request *info =
        call_usermodehelper_setup(modprobe_path, argv, modprobe_envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (info) {
      ret = call_usermodehelper_exec(info, (wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC) | UMH_KILLABLE);
      argv = nullptr;
      name = nullptr;
    }
  }
  kfree(argv);
  kfree(name);
  __atomic_sub_fetch(&kmod_concurrent, 1, __ATOMIC_ACQ_REL);
  return ret;
}

// kernel/usermodehelper/bset and inheritable: the set as two words, least
// significant first. A write can only take capabilities away, and only a
// caller that could load modules and change capability sets may do it.
int proc_cap_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE))) return -EPERM;
  kernel_cap_t *limit = (kernel_cap_t *)t->data;
  unsigned long words[2];
  {
    spin_lock_guard g(&umh_sysctl_lock);
    words[0] = limit->cap[0];
    words[1] = limit->cap[1];
  }
  sysctl_table copy = *t;
  copy.data = words;
  copy.maxlen = sizeof words;
  copy.extra1 = copy.extra2 = nullptr;
  int err = proc_doulongvec_minmax(&copy, write, ubuf, lenp, ppos);
  if (err < 0 || !write) return err;
  kernel_cap_t written = {{(u32)words[0], (u32)words[1]}};
  spin_lock_guard g(&umh_sysctl_lock);
  *limit = cap_intersect(*limit, written);
  return 0;
}
