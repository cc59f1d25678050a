// The out-of-memory killer: when reclaim cannot satisfy an allocation, a
// task is chosen by its memory footprint (adjusted by oom_score_adj) and
// killed so its memory comes back.
#pragma once
#include <veska/gfp.h>
#include <veska/mutex.h>
#include <veska/types.h>

struct zonelist;
struct task_struct;
struct notifier_block;

constexpr int OOM_SCORE_ADJ_MIN = -1000, OOM_SCORE_ADJ_MAX = 1000;

// A process that asked to be the first choice (swapoff unusing its area).
constexpr unsigned SIGNAL_OOM_ORIGIN = 0x00100000;

struct oom_request {
  zonelist *zonelist;
  const void *nodemask;  // always none here
  gfp_t gfp_mask;
  int order;  // -1: asked for by hand (SysRq), which never panics or aborts
};

// /proc/sys/vm settings.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// Held by callers around oom_select_and_kill.
extern mutex oom_mutex;

int register_oom_notifier(notifier_block *nb);
int unregister_oom_notifier(notifier_block *nb);
bool oom_select_and_kill(oom_request *req);
unsigned long oom_task_badness(task_struct *p, unsigned long totalpages);
void oom_kill_process(oom_request *req, task_struct *p, unsigned points, unsigned long totalpages,
                      const char *message);
void oom_mark_victim(task_struct *p);
void oom_clear_victim();
void oom_on_page_fault();
// The score reported for a chosen task: points per thousand of all memory.
unsigned oom_reported_score(unsigned long points, unsigned long totalpages);
// Live victims, for tests and the exit path.
int oom_victims_count();
