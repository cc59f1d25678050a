// The initial task: pid 0, the boot task that runs start-up and then
// becomes the idle task. Its record and the records it shares are static;
// its kernel stack and thread record are `init_thread_union`, placed by
// the linker script, which boot_entry already runs on.
#include <veska/cred.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <mips/bootinfo.h>

#define INIT_RLIMITS                                             \
  {                                                              \
    [RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY},               \
    [RLIMIT_FSIZE] = {RLIM_INFINITY, RLIM_INFINITY},             \
    [RLIMIT_DATA] = {RLIM_INFINITY, RLIM_INFINITY},              \
    [RLIMIT_STACK] = {8 * 1024 * 1024, RLIM_INFINITY},           \
    [RLIMIT_CORE] = {0, RLIM_INFINITY},                          \
    [RLIMIT_NOFILE] = {1024, 4096},                              \
    [RLIMIT_AS] = {RLIM_INFINITY, RLIM_INFINITY},                \
    [RLIMIT_RSS] = {RLIM_INFINITY, RLIM_INFINITY},               \
    [RLIMIT_NPROC] = {0, 0},                                     \
    [RLIMIT_MEMLOCK] = {64 * 1024, 64 * 1024},                   \
    [RLIMIT_LOCKS] = {RLIM_INFINITY, RLIM_INFINITY},             \
    [RLIMIT_SIGPENDING] = {0, 0},                                \
    [RLIMIT_MSGQUEUE] = {819200, 819200},                        \
    [RLIMIT_NICE] = {0, 0},                                      \
    [RLIMIT_RTPRIO] = {0, 0},                                    \
    [RLIMIT_RTTIME] = {RLIM_INFINITY, RLIM_INFINITY},            \
  }

extern signal_group init_signals;
extern sighand init_sighand;

#define LIST_SELF(name) \
  { &(name), &(name) }

constinit signal_group init_signals = {
    .sigcnt = 1,
    .live = 1,
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = {{}, LIST_SELF(init_signals.wait_chldexit.task_list)},
    .curr_target = &init_task,
    .shared_pending = {LIST_SELF(init_signals.shared_pending.list), {}},
    .posix_timers = LIST_SELF(init_signals.posix_timers),
    .cpu_timers = {LIST_SELF(init_signals.cpu_timers[0]), LIST_SELF(init_signals.cpu_timers[1]),
                   LIST_SELF(init_signals.cpu_timers[2])},
    .rlim = INIT_RLIMITS,
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

constinit sighand init_sighand = {
    .count = 1,
    .action = {},
    .signalfd_wqh = {{}, LIST_SELF(init_sighand.signalfd_wqh.task_list)},
};

constinit task_struct init_task = {
    .run_state = TASK_RUNNING,
    .stack = init_thread_union,
    .usage_count = 2,
    .task_flags = PF_KTHREAD,
    .eff_prio = DEFAULT_PRIO,
    .nice_prio = DEFAULT_PRIO,
    .base_prio = DEFAULT_PRIO,
    .sched_class = &fair_sched_class,
    .fair_entity = {.group_node = LIST_SELF(init_task.fair_entity.group_node)},
    .rt_entity = {.level_link = LIST_SELF(init_task.rt_entity.level_link), .rr_ticks_left = RR_TIMESLICE},
    .sched_policy = SCHED_NORMAL,
    .allowed_cpu_count = NR_CPUS,
    .allowed_cpus = {{1}},
    .tasks = LIST_SELF(init_task.tasks),
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_SELF(init_task.children),
    .sibling = LIST_SELF(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_SELF(init_task.ptraced),
    .ptrace_entry = LIST_SELF(init_task.ptrace_entry),
    .pids = {{{nullptr, nullptr}, &init_struct_pid}, {{nullptr, nullptr}, &init_struct_pid},
             {{nullptr, nullptr}, &init_struct_pid}},
    .thread_group = LIST_SELF(init_task.thread_group),
    .thread_node = {&init_signals.thread_head, &init_signals.thread_head},
    .cpu_timers = {LIST_SELF(init_task.cpu_timers[0]), LIST_SELF(init_task.cpu_timers[1]),
                   LIST_SELF(init_task.cpu_timers[2])},
    .real_cred = &cred_initial,
    .cred = &cred_initial,
    .comm = "idle",
    .sysvshm_list = LIST_SELF(init_task.sysvshm_list),
    .fs = &init_fs,
    .files = &init_files,
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {LIST_SELF(init_task.pending.list), {}},
    .pi_state_list = LIST_SELF(init_task.pi_state_list),
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
};

// Links the boot stack's thread record to init_task and the task to its
// pid records. The first step of start-up: `current` works from here on.
void init_task_boot_setup() {
  thread_info *ti = (thread_info *)init_thread_union;
  ti->task = &init_task;
  ti->addr_limit = KERNEL_ADDR_LIMIT;
  ti->cpu = 0;
  // The idle task holds its pid records for ever, so they never empty.
  for (int type = 0; type < PIDTYPE_MAX; type++) pid_attach(&init_task, (pid_type)type);
}

void boot_processor_id_setup() {}
