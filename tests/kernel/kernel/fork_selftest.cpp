// Process copy, exit and wait, credentials and the small process calls, in
// the running kernel.
#include <veska/completion.h>
#include <veska/cpumask.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/timer.h>

namespace {
// Entry point for copies that are expected to be refused, so its body should never run.
int noop_body(void *) { return 0; }

// Shared between a case and its child. Both fields must be set before the child starts, since it
// waits on go and then reads exit_value.
struct child_ctl {
  completion go;
  int exit_value;
};

// Blocks until the case completes go, which keeps the child alive for inspection. It leaves
// through sys_exit, so the return only satisfies the signature.
int waiting_child(void *arg) {
  child_ctl *c = (child_ctl *)arg;
  wait_for_completion(&c->go);
  sys_exit(c->exit_value);
  return 0;
}
}  // namespace

SELFTEST(fork, flag_combinations_refused) {
  int before = nr_threads;
  struct {
    unsigned long flags;
  } cases[] = {
      {CLONE_THREAD | CLONE_VM},                  // a thread needs shared handlers
      {CLONE_SIGHAND},                            // shared handlers need a shared space
      {CLONE_NEWNS | CLONE_FS},
      {CLONE_NEWUSER | CLONE_FS},
  };
  for (auto &c : cases) EXPECT_EQ(fork_task(c.flags, (unsigned long)noop_body, 0, 0, 0, 0), -EINVAL);
  // A refused copy must leave the thread count as it was.
  EXPECT_EQ(nr_threads, before);
}

SELFTEST(fork, wait_for_children) {
  // No children yet.
  EXPECT_EQ(kernel_wait4(-1, 0, 1 /* WNOHANG */, 0), -ECHILD);
  EXPECT_EQ(kernel_wait4(-1, 0, 0x10, 0), -EINVAL);  // not an option

  // Static, so the child never holds a pointer into this case's stack frame.
  static child_ctl ctl;
  init_completion(&ctl.go);
  ctl.exit_value = 300;
  long pid = kernel_thread_start(waiting_child, &ctl, SIGCHLD);
  ASSERT_TRUE(pid > 2);
  // The pointer stays usable because the child is blocked and cannot be reaped before the
  // completion below.
  task_struct *child = task_find_by_vpid((int)pid);
  ASSERT_TRUE(child != nullptr);
  EXPECT_TRUE(child->real_parent == current);
  EXPECT_EQ(child->exit_signal, SIGCHLD);
  EXPECT_EQ(child->tgid, (int)pid);

  // Alive: nothing to report yet.
  EXPECT_EQ(kernel_wait4((int)pid, 0, 1, 0), 0);
  // Another pid matches nothing.
  EXPECT_EQ(kernel_wait4(pid_max - 1, 0, 1, 0), -ECHILD);

  complete(&ctl.go);
  // Preset to a pattern no exit produces, so a status that was never stored shows up.
  u32 status = 0xdeadbeef;
  // Without WNOHANG this sleeps until the child exits, then reaps it; that is why the pid lookup
  // and the last wait find nothing. 300 is 0x12c, its low byte 0x2c (44) lands in bits 8 to 15,
  // and the zero low bits mean no signal.
  EXPECT_EQ(kernel_wait4((int)pid, (u32)(uintptr_t)&status, 0, 0), pid);
  // exit(300): the value keeps its low byte.
  EXPECT_EQ(status, 0x2c00u);
  EXPECT_EQ((status >> 8) & 0xff, 44u);
  EXPECT_TRUE(task_find_by_vpid((int)pid) == nullptr);
  EXPECT_EQ(kernel_wait4(-1, 0, 1, 0), -ECHILD);
}

SELFTEST(fork, thread_limit_from_memory) {
  unsigned long saved_pages = totalram_pages;
  int saved_max = max_threads;
  totalram_pages = 8192;  // 32 MiB
  max_threads_set(0x3fffffff);
  // The bound works out at one thread per 16 pages: 8192 / 16 = 512. Requests are clamped between
  // 20 and that bound.
  EXPECT_EQ(max_threads, 512);
  max_threads_set(100);
  EXPECT_EQ(max_threads, 100);
  max_threads_set(1000);  // cannot rise above the memory bound
  EXPECT_EQ(max_threads, 512);
  max_threads_set(3);
  EXPECT_EQ(max_threads, 20);
  // Put back by plain assignment, so the saved limit is not clamped again.
  totalram_pages = saved_pages;
  max_threads = saved_max;
}

SELFTEST(fork, small_calls) {
  unsigned long saved = default_dump_filter;
  char v[] = "0x33";
  EXPECT_EQ(coredump_filter_setup(v), 1);
  // The parsed mask is stored two bits up: 0x33 << 2 = 0xcc.
  EXPECT_EQ(default_dump_filter, 0xccul);
  default_dump_filter = saved;

  unsigned int pers = current->personality;
  // 0xffffffff only queries: it returns the current personality and changes nothing.
  EXPECT_EQ(sys_personality(0xffffffff), (long)pers);
  EXPECT_EQ(current->personality, pers);

  // Command 0 returns the mask of supported commands, here just command 1. Nonzero flags and
  // unknown commands are refused.
  EXPECT_EQ(sys_membarrier(0, 0), 1);
  EXPECT_EQ(sys_membarrier(1, 0), 0);
  EXPECT_EQ(sys_membarrier(1, 1), -EINVAL);
  EXPECT_EQ(sys_membarrier(2, 0), -EINVAL);

  // Going offline keeps a CPU active.
  cpu_mask_set_online(0, false);
  EXPECT_FALSE(cpu_online(0));
  EXPECT_TRUE(cpu_active(0));
  cpu_mask_set_online(0, true);
  EXPECT_TRUE(cpu_online(0));
}

SELFTEST(fork, credentials_copy_on_write) {
  const cred *old = current_cred();
  cred *c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(c != old);
  EXPECT_EQ(c->usage, 1);
  EXPECT_TRUE(c->user == old->user && c->group_info == old->group_info);

  // Groups are kept sorted as unsigned values.
  group_set *gs = groups_alloc(3);
  ASSERT_TRUE(gs != nullptr);
  GROUP_AT(gs, 0) = 5;
  GROUP_AT(gs, 1) = 3;
  // As a signed value this would be negative and sort first, so it tells the two orderings apart.
  GROUP_AT(gs, 2) = 0x80000001u;
  set_groups(c, gs);
  // Drops the allocation's reference; the set is read through c from here on, which holds its own.
  put_group_info(gs);
  EXPECT_EQ(GROUP_AT(c->group_info, 0), 3u);
  EXPECT_EQ(GROUP_AT(c->group_info, 1), 5u);
  EXPECT_EQ(GROUP_AT(c->group_info, 2), 0x80000001u);

  // Acting with the new identity for a while; the objective one stays.
  const cred *saved = override_creds(c);
  EXPECT_TRUE(in_group_p(0x80000001u));
  EXPECT_TRUE(in_group_p(0));  // the filesystem gid
  EXPECT_FALSE(in_group_p(4));
  EXPECT_TRUE(current->real_cred == old);
  revert_creds(saved);
  EXPECT_TRUE(current_cred() == old);
  EXPECT_FALSE(in_group_p(0x80000001u));
  // Only after the revert, as the task was still acting with c until then.
  abort_creds(c);

  // Blocks: up to 32 inline, then a page per 1024.
  struct {
    int n, blocks;
    bool inline_block;
  } sizes[] = {{0, 1, true}, {32, 1, true}, {33, 1, false}, {1024, 1, false}, {1025, 2, false}};
  for (auto &s : sizes) {
    group_set *g = groups_alloc(s.n);
    ASSERT_TRUE(g != nullptr);
    EXPECT_EQ(g->nblocks, s.blocks);
    EXPECT_EQ(g->blocks[0] == g->small_block, s.inline_block);
    put_group_info(g);
  }
  // A missing set contains no group, not even 0.
  EXPECT_TRUE(group_set_search(nullptr, 0) == false);
}

SELFTEST(fork, uid_records) {
  uid_record *a = uid_record_alloc(1000);
  ASSERT_TRUE(a != nullptr);
  uid_record *b = uid_record_alloc(1000);
  // A second request for the same uid shares the record and counts one more holder.
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a->count, 2);
  EXPECT_TRUE(uid_record_alloc(1000 + 128) != a);  // another user
  uid_record_put(uid_record_find(1000 + 128));
  uid_record_put(uid_record_find(1000 + 128));
  uid_record_put(b);
  uid_record_put(a);
  // The two puts took the count from 2 to 0, which removed the record from lookup.
  EXPECT_TRUE(uid_record_find(1000) == nullptr);
  uid_record *root = uid_record_find(0);
  EXPECT_TRUE(root == &root_user);
  uid_record_put(root);
}
