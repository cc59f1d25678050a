// What a task shares and what it holds of others: unshare of the
// descriptor table and the directory record, the program file of an
// address space from exec to exit, and who may reach another task's
// address space.
#include <veska/completion.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/signal.h>
#include <veska/binfmts.h>
#include <veska/irqflags.h>
#include <mips/mmu_context.h>
#include "um_syscall.h"
#include "vfs_test.h"

namespace {

struct unshare_ctl {
  completion unshared, opened;
  files_table *parent_files;
  fs_struct *parent_fs;
  const char *dir;
  int fd;  // opened by the parent after the child's unshare
  long r_files, r_again, r_fs, r_chdir, r_bad, r_newns, r_newuser;
  files_table *displaced;
  bool table_private, table_kept, fs_private, fs_kept_on_refusal;
  long fstat_after;
};

int unsharing_child(void *arg) {
  unshare_ctl *c = (unshare_ctl *)arg;
  kernel_buffers kb;
  // Both were inherited shared.
  c->table_private = current->files != c->parent_files;
  c->r_files = sys_unshare(CLONE_FILES);
  c->table_private = !c->table_private && current->files != c->parent_files;
  // A private table stays as it is.
  files_table *mine = current->files;
  c->r_again = sys_unshare(CLONE_FILES);
  c->table_kept = current->files == mine;
  // Refused requests change nothing: the directory record stays shared.
  c->r_bad = sys_unshare(CLONE_PTRACE);
  c->r_newuser = sys_unshare(CLONE_NEWUSER);
  c->r_newns = sys_unshare(CLONE_NEWNS | CLONE_NEWUTS);
  c->fs_kept_on_refusal = current->fs == c->parent_fs;
  c->r_fs = sys_unshare(CLONE_FS);
  c->fs_private = current->fs != c->parent_fs;
  c->r_chdir = sys_chdir(U(c->dir));
  complete(&c->unshared);
  wait_for_completion(&c->opened);
  user_stat64 st;
  c->fstat_after = sys_fstat64((unsigned)c->fd, U(&st));
  sys_exit(0);
  return 0;
}

int sharing_child(void *arg) {
  unshare_ctl *c = (unshare_ctl *)arg;
  files_table *old = nullptr;
  c->r_files = files_unshare_current(&old);
  c->displaced = old;
  c->table_private = current->files != c->parent_files;
  if (old) files_table_put(old);
  // Nothing left to unshare.
  c->r_again = files_unshare_current(&old);
  c->table_kept = old == nullptr;
  sys_exit(0);
  return 0;
}

// A big-endian MIPS program: one loadable segment holding the header and
// code that waits for signals forever.
constexpr u32 PROG_BASE = 0x00400000;
constexpr unsigned CODE_OFF = 52 + 32;
constexpr u32 pause_loop[] = {
    0x24020fbd,  // li v0, 4029 (pause)
    0x0000000c,  // syscall
    0x1000fffd,  // b back to the li
    0x00000000,  // nop
};

void put32(unsigned char *p, u32 v) {
  p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}
void put16(unsigned char *p, u32 v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }

long write_pause_program(const char *name) {
  static unsigned char elf[CODE_OFF + sizeof pause_loop];
  memset(elf, 0, sizeof elf);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  memcpy(elf, ident, sizeof ident);
  put16(elf + 16, 2);  // ET_EXEC
  put16(elf + 18, 8);  // EM_MIPS
  put32(elf + 20, 1);
  put32(elf + 24, PROG_BASE + CODE_OFF);
  put32(elf + 28, 52);
  put16(elf + 40, 52);
  put16(elf + 42, 32);
  put16(elf + 44, 1);
  unsigned char *ph = elf + 52;
  put32(ph, 1);  // PT_LOAD
  put32(ph + 8, PROG_BASE);
  put32(ph + 12, PROG_BASE);
  put32(ph + 16, sizeof elf);
  put32(ph + 20, sizeof elf);
  put32(ph + 24, 5);  // read, execute
  put32(ph + 28, 0x1000);
  for (unsigned i = 0; i < sizeof pause_loop / 4; i++) put32(elf + CODE_OFF + 4 * i, pause_loop[i]);
  long fd = sys_open(U(name), O_CREAT | O_WRONLY | O_TRUNC, 0755);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(elf), sizeof elf);
  sys_close((unsigned)fd);
  // A kernel thread's last reference is released later; the writer must
  // be gone before the file can run.
  fput_flush_delayed();
  return n == (long)sizeof elf ? 0 : -EIO;
}

struct exec_ctl {
  completion execed;
  const char *path;
  int exec_ret;
  file *exe;  // the new program's file, as the task itself saw it
};

// Becomes an ordinary user (1000:1000, no capabilities), then runs the
// program.
int exec_child(void *arg) {
  exec_ctl *c = (exec_ctl *)arg;
  cred *n = prepare_creds();
  if (n) {
    n->uid = n->euid = n->suid = n->fsuid = 1000;
    n->gid = n->egid = n->sgid = n->fsgid = 1000;
    n->cap_effective = n->cap_permitted = n->cap_inheritable = n->cap_ambient = CAP_EMPTY_SET;
    (void)commit_creds(n);
  }
  const char *const argv[] = {c->path, nullptr};
  const char *const envp[] = {nullptr};
  c->exec_ret = n ? execve_kernel(c->path, argv, envp) : -ENOMEM;
  if (!c->exec_ret) c->exe = get_task_exe_file(current);
  complete(&c->execed);
  if (c->exec_ret) sys_exit(1);
  return 0;  // into the program
}

// Having waited for a program's end, the runner borrows its address
// space until its next switch: back onto the kernel's own directory, as
// later cases expect of a runner that never ran a program.
void leave_borrowed_mm() {
  mm_struct *borrowed;
  {
    irq_save_guard g;
    borrowed = current->active_mm;
    if (!borrowed || current->mm) return;
    current->active_mm = nullptr;
    mips_switch_context(&borrowed->context, &init_mm_context);
  }
  mmdrop(borrowed);
}

}  // namespace

SELFTEST(task_share, unshare_files_and_fs) {
  kernel_buffers kb;
  vfs_scratch s("unshare");
  ASSERT_TRUE(s.ok);
  static unshare_ctl c;
  c = unshare_ctl{};
  init_completion(&c.unshared);
  init_completion(&c.opened);
  c.parent_files = current->files;
  c.parent_fs = current->fs;
  c.dir = s.base;
  path pwd_before;
  fs_get_pwd(current->fs, &pwd_before);
  long pid = kernel_thread_start(unsharing_child, &c, CLONE_FILES | CLONE_FS | SIGCHLD);
  ASSERT_TRUE(pid > 0);
  wait_for_completion(&c.unshared);
  EXPECT_EQ(c.r_files, 0);
  EXPECT_TRUE(c.table_private);
  EXPECT_EQ(c.r_again, 0);
  EXPECT_TRUE(c.table_kept);
  EXPECT_EQ(c.r_bad, -EINVAL);
  EXPECT_EQ(c.r_newuser, -EINVAL);
  EXPECT_EQ(c.r_newns, -EINVAL);  // only the initial UTS namespace exists
  EXPECT_TRUE(c.fs_kept_on_refusal);
  EXPECT_EQ(c.r_fs, 0);
  EXPECT_TRUE(c.fs_private);
  EXPECT_EQ(c.r_chdir, 0);
  // The child's chdir moved only its own working directory.
  path pwd_now;
  fs_get_pwd(current->fs, &pwd_now);
  EXPECT_TRUE(path_equal(&pwd_now, &pwd_before));
  path_put(&pwd_now);
  path_put(&pwd_before);
  // A descriptor opened here now is not in the child's table.
  long fd = sys_open(U(s.base), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  c.fd = (int)fd;
  complete(&c.opened);
  u32 status = ~0u;
  EXPECT_EQ(kernel_wait4((int)pid, U(&status), 0, 0), pid);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(c.fstat_after, -EBADF);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

SELFTEST(task_share, files_unshare_current_hands_back_the_old_table) {
  static unshare_ctl c;
  c = unshare_ctl{};
  c.parent_files = current->files;
  int before = __atomic_load_n(&current->files->count, __ATOMIC_RELAXED);
  long pid = kernel_thread_start(sharing_child, &c, CLONE_FILES | SIGCHLD);
  ASSERT_TRUE(pid > 0);
  u32 status = ~0u;
  EXPECT_EQ(kernel_wait4((int)pid, U(&status), 0, 0), pid);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(c.r_files, 0);
  EXPECT_TRUE(c.displaced == c.parent_files);
  EXPECT_TRUE(c.table_private);
  EXPECT_EQ(c.r_again, 0);
  EXPECT_TRUE(c.table_kept);
  // The shared reference went back with the displaced table.
  EXPECT_EQ(__atomic_load_n(&current->files->count, __ATOMIC_RELAXED), before);
}

SELFTEST(task_share, exe_file_and_address_space_access) {
  kernel_buffers kb;
  vfs_scratch s("exe_file");
  ASSERT_TRUE(s.ok);
  sys_chmod(U(s.base), 0755);
  const char *prog = s.p("pause");
  ASSERT_TRUE(write_pause_program(prog) == 0);
  // Kernel threads run no program file.
  task_struct *kthreadd = task_find_by_vpid(2);
  if (kthreadd) EXPECT_TRUE(get_task_exe_file(kthreadd) == nullptr);

  static exec_ctl c;
  c = exec_ctl{};
  init_completion(&c.execed);
  c.path = prog;
  long pid = kernel_thread_start(exec_child, &c, SIGCHLD);
  ASSERT_TRUE(pid > 0);
  wait_for_completion(&c.execed);
  EXPECT_EQ(c.exec_ret, 0);
  ASSERT_TRUE(c.exec_ret == 0);
  ASSERT_TRUE(c.exe != nullptr);
  EXPECT_EQ((u64)c.exe->f_inode->i_ino, ino_of(prog));
  task_struct *t = task_find_by_vpid((int)pid);
  ASSERT_TRUE(t != nullptr);
  file *f = get_task_exe_file(t);
  EXPECT_TRUE(f == c.exe);
  if (f) fput(f);

  constexpr unsigned READ = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
  // Root may; the same user may; another user may not.
  mm_struct *mm = task_mm_access(t, READ);
  EXPECT_TRUE(!IS_ERR(mm) && mm == t->mm);
  if (mm && !IS_ERR(mm)) mmput(mm);
  {
    as_user u(1000, 1000);
    mm = task_mm_access(t, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS);
    EXPECT_TRUE(!IS_ERR(mm) && mm == t->mm);
    if (mm && !IS_ERR(mm)) mmput(mm);
  }
  {
    as_user u(2000, 2000);
    mm = task_mm_access(t, READ);
    EXPECT_TRUE(IS_ERR(mm) && PTR_ERR(mm) == -EACCES);
    EXPECT_FALSE(ptrace_access_allowed(t, READ));
    // One's own address space needs no permission.
    mm_struct *own = task_mm_access(current, READ);
    EXPECT_TRUE(!IS_ERR(own));
    if (own && !IS_ERR(own)) mmput(own);
  }

  send_sig(SIGKILL, t, 1);
  u32 status = 0;
  EXPECT_EQ(kernel_wait4((int)pid, U(&status), 0, 0), pid);
  EXPECT_EQ(status & 0x7f, (u32)SIGKILL);
  // The exit dropped the address space's reference: ours is the last.
  EXPECT_EQ(__atomic_load_n(&c.exe->f_count, __ATOMIC_RELAXED), 1);
  fput(c.exe);
  leave_borrowed_mm();
}

SELFTEST(task_share, unshare_from_user_mode) {
  // Through the system-call table: refusals that change nothing.
  const um_case cases[] = {
      {"a flag unshare does not know", 4303, {CLONE_PTRACE}, -EINVAL},
      {"a new user namespace", 4303, {CLONE_NEWUSER}, -EINVAL},
      {"nothing asked", 4303, {0}, 0},
  };
  UM_CHECK_CASES(cases);
}
