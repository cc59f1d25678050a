// The end of start-up: the first two threads, and the init thread, which
// finishes start-up in process context and then becomes the first user
// program.
#include <veska/async.h>
#include <veska/random.h>
#include <veska/binfmts.h>
#include <veska/completion.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/gfp.h>
#include <veska/init.h>
#include <veska/kthread.h>
#include <veska/open.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/selftest.h>
#include <veska/umh.h>
#include <mips/pgtable.h>

int system_state;  // SYSTEM_BOOTING until the first program is started

// kthreadd exists: kernel threads can be created from here on.
static DECLARE_COMPLETION(kthreadd_ready);

namespace {

int init_run_program(const char *path) {
  init_argv[0] = path;
  return execve_kernel(path, init_argv, init_envp);
}

int init_try_program(const char *path) {
  int ret = init_run_program(path);
  if (ret && ret != -ENOENT)
    printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", path, ret);
  return ret;
}

// Whether the initial root file system holds the program.
bool rootfs_has(const char *path) { return sys_access((u32)(uintptr_t)path, 0) == 0; }

void __init init_thread_boot_setup() {
  wait_for_completion(&kthreadd_ready);
  // Allocations may sleep and do I/O from here on.
  gfp_allowed_mask = 0x3ffffff;

  initcalls_early_run();
  sched_late_init();
  driver_model_init();
  usermodehelper_enable();
  initcall_levels_run();
  random_int_seed_init();
  // Files the start-up closed (the unpacked archive's among them) are
  // released now, so the programs they hold can be executed.
  fput_flush_delayed();

  // Self-tests that need threads run here, where sleeping is allowed and
  // every component is registered.
  if (selftest_run_requested) selftest_run_requested();

  // The first program finds the console on descriptors 0, 1 and 2.
  if (sys_open((u32)(uintptr_t)"/dev/console", O_RDWR, 0) < 0)
    printk(KERN_ERR "Warning: unable to open an initial console.\n");
  (void)sys_dup(0);
  (void)sys_dup(0);

  if (!rdinit_command) rdinit_command = "/init";
  // Without the early-init program in the initial root the real root is
  // mounted over it.
  if (!rootfs_has(rdinit_command)) {
    rdinit_command = nullptr;
    root_prepare_and_mount();
  }
}

}  // namespace

int init_thread_main(void *) {
  init_thread_boot_setup();
  async_synchronize_full();  // asynchronous start-up work is finished
  mips_release_init_memory();
  system_state = SYSTEM_RUNNING;
  fput_flush_delayed();  // files released during start-up are gone first

  if (rdinit_command) {
    int ret = init_run_program(rdinit_command);
    if (!ret) return 0;
    printk(KERN_ERR "Failed to execute %s (error %d)\n", rdinit_command, ret);
  }
  if (init_command) {
    int ret = init_run_program(init_command);
    if (!ret) return 0;
    panic("Requested init %s failed (error %d).", init_command, ret);
  }
  if (!init_try_program("/etc/preinit") || !init_try_program("/sbin/init") || !init_try_program("/etc/init") ||
      !init_try_program("/bin/init") || !init_try_program("/bin/sh"))
    return 0;
  panic("No working init found.  Try passing init= option to kernel. "
        "See Veska Documentation/init.txt for guidance.");
}

void boot_spawn_first_threads() {
  // The init thread must get pid 1: it is forked first.
  long pid = kernel_thread_start(init_thread_main, nullptr, CLONE_FS);
  // Without the init thread nothing would ever run but the idle loop.
  if (pid < 0) panic("Could not start the init thread: %ld", pid);
  pid = kernel_thread_start(kthreadd_main, nullptr, CLONE_FS | CLONE_FILES);
  // Without the daemon no kernel thread can ever be made.
  if (pid < 0) panic("Could not start kthreadd: %ld", pid);
  {
    rcu_read_guard g;
    kthreadd_task = task_find_by_pid_ns((int)pid, &init_pid_ns);
  }
  complete(&kthreadd_ready);

  idle_task_boot_init(current);
  schedule_with_preempt_disabled();
  cpu_idle_loop();
}
