// The out-of-memory killer. Every candidate is scored by its resident
// pages, swap entries and page tables, shifted by its oom_score_adj; the
// best one (or the hungriest of its children) is killed and marked as a
// victim, which lets it use the reserves on its way out. While a victim
// lives, later requests kill nothing more: one kill is in flight at a time.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/notifier.h>
#include <veska/oom.h>
#include <veska/swapfile.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/timer.h>
#include <veska/wait.h>

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

DEFINE_MUTEX(oom_mutex);

namespace {

int oom_victims;  // atomic
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);

enum oom_scan_t { OOM_SCAN_CONTINUE, OOM_SCAN_ABORT, OOM_SCAN_SELECT, OOM_SCAN_OK };

// The choice made by a scan that found a victim already dying.
task_struct *const OOM_WAIT = (task_struct *)-1l;
constexpr unsigned long ORIGIN_POINTS = 0xffffffffu;

inline bool is_global_init(const task_struct *p) { return p->tgid == 1; }
inline bool oom_unkillable_task(const task_struct *p) {
  return is_global_init(p) || (p->task_flags & PF_KTHREAD);
}
inline bool is_sysrq_oom(const oom_request *req) { return req->order == -1; }
inline bool task_is_victim(const task_struct *p) { return thread_flag_test(task_thread_info(p), TIF_MEMDIE); }

// Exiting on its own: its memory comes back without a kill.
inline bool task_will_free_mem(const task_struct *p) {
  return (p->task_flags & PF_EXITING) && !(p->signal->flags & SIGNAL_GROUP_COREDUMP);
}

// A thread of p's group that still has its address space. One processor
// and no preemption: it cannot lose it while we do not sleep.
task_struct *find_task_mm(task_struct *p) {
  task_struct *t;
  for_each_thread_of(p, t) if (t->mm) return t;
  return nullptr;
}

unsigned long total_pages() { return totalram_pages + (unsigned long)swap_total_slots; }

inline unsigned long pages_kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

void dump_tasks() {
  printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
  irq_save_guard g;
  task_struct *p;
  for_each_process(p) {
    if (oom_unkillable_task(p)) continue;
    task_struct *t = find_task_mm(p);
    if (!t) continue;
    mm_struct *mm = t->mm;
    printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", t->pid, (int)t->real_cred->uid,
           t->tgid, mm->total_vm, get_mm_rss(mm), mm->nr_ptes, 0l, (unsigned long)mm->rss_stat[MM_SWAPENTS],
           t->signal->oom_score_adj, t->comm);
  }
}

void oom_dump_header(oom_request *req) {
  printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm,
         req->gfp_mask, req->order, current->signal->oom_score_adj);
  dump_stack();
  show_memory_summary(1);
  if (sysctl_oom_dump_tasks) dump_tasks();
}

oom_scan_t oom_scan_thread(oom_request *req, task_struct *p) {
  if (oom_unkillable_task(p)) return OOM_SCAN_CONTINUE;
  // A victim is still on its way out: wait for it rather than kill more.
  if (task_is_victim(p) && !is_sysrq_oom(req)) return OOM_SCAN_ABORT;
  if (!p->mm) return OOM_SCAN_CONTINUE;
  if (p->signal->flags & SIGNAL_OOM_ORIGIN) return OOM_SCAN_SELECT;
  if (task_will_free_mem(p) && !is_sysrq_oom(req)) return OOM_SCAN_ABORT;
  return OOM_SCAN_OK;
}

// The chosen thread with a reference, OOM_WAIT, or none.
task_struct *select_bad_process(oom_request *req, unsigned long *ppoints, unsigned long totalpages) {
  task_struct *chosen = nullptr;
  unsigned long chosen_points = 0;
  irq_save_guard g;
  task_struct *proc, *p;
  for_each_process(proc) {
    for_each_thread_of(proc, p) {
      switch (oom_scan_thread(req, p)) {
        case OOM_SCAN_SELECT:
          chosen = p;
          chosen_points = ORIGIN_POINTS;
          continue;
        case OOM_SCAN_CONTINUE:
          continue;
        case OOM_SCAN_ABORT:
          return OOM_WAIT;
        case OOM_SCAN_OK:
          break;
      }
      unsigned long points = oom_task_badness(p, totalpages);
      if (!points || points < chosen_points) continue;
      // Equal scores: a group leader found first stays the choice.
      if (points == chosen_points && thread_group_leader(chosen)) continue;
      chosen = p;
      chosen_points = points;
    }
  }
  if (chosen) get_task_struct(chosen);
  *ppoints = chosen_points;
  return chosen;
}

void check_panic_on_oom(oom_request *req) {
  if (!sysctl_panic_on_oom || is_sysrq_oom(req)) return;
  oom_dump_header(req);
  panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

}  // namespace

int register_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(notifier_block *nb) { return blocking_notifier_chain_unregister(&oom_notify_list, nb); }

unsigned long oom_task_badness(task_struct *p, unsigned long totalpages) {
  if (oom_unkillable_task(p)) return 0;
  task_struct *t = find_task_mm(p);
  if (!t) return 0;
  long adj = t->signal->oom_score_adj;
  if (adj == OOM_SCORE_ADJ_MIN) return 0;
  mm_struct *mm = t->mm;
  long points = (long)get_mm_rss(mm) + mm->rss_stat[MM_SWAPENTS] + mm->nr_ptes;
  // Privileged tasks are usually the ones the system needs: a small bonus.
  if (task_has_capability(p, nullptr, CAP_SYS_ADMIN)) points -= points * 3 / 100;
  points += adj * (long)(totalpages / 1000);
  return points > 0 ? (unsigned long)points : 1;
}

// Widened before the multiplication: a chosen task's points times 1000 do
// not fit 32 bits once a process asked to be chosen first (its points are
// all ones) or memory passes four million pages.
unsigned oom_reported_score(unsigned long points, unsigned long totalpages) {
  if (!totalpages) return 0;
  return (unsigned)((u64)points * 1000 / totalpages);
}

void oom_mark_victim(task_struct *p) {
  if (thread_flag_test(task_thread_info(p), TIF_MEMDIE)) return;
  thread_flag_set(task_thread_info(p), TIF_MEMDIE);
  __atomic_add_fetch(&oom_victims, 1, __ATOMIC_RELAXED);
}

void oom_clear_victim() {
  if (!thread_flag_test_and_clear(current_thread_info(), TIF_MEMDIE)) return;
  if (!__atomic_sub_fetch(&oom_victims, 1, __ATOMIC_RELAXED)) wake_up_all(&oom_victims_wait);
}

int oom_victims_count() { return __atomic_load_n(&oom_victims, __ATOMIC_RELAXED); }

void oom_kill_process(oom_request *req, task_struct *p, unsigned points, unsigned long totalpages,
                      const char *message) {
  static DEFINE_RATELIMIT_WINDOW(oom_rs, 5 * HZ, 10);
  // Already on its way out: let it have the reserves to get there.
  if (find_task_mm(p) && task_will_free_mem(p)) {
    oom_mark_victim(p);
    put_task_struct(p);
    return;
  }
  if (___ratelimit(&oom_rs, "oom_kill_process")) oom_dump_header(req);
  printk(KERN_ERR "%s: Kill process %d (%s) score %u or sacrifice child\n", message, task_pid_nr(p), p->comm,
         points);

  task_struct *victim = p;
  mm_struct *mm;
  {
    irq_save_guard g;
    // A child with its own memory that scores higher goes instead: less
    // work is lost than with the parent.
    unsigned long victim_points = 0;
    mm_struct *pmm = find_task_mm(p) ? find_task_mm(p)->mm : nullptr;
    task_struct *t;
    for_each_thread_of(p, t) {
      task_struct *child;
      list_for_each_entry(child, &t->children, sibling) {
        task_struct *cm = find_task_mm(child);
        if (cm && cm->mm == pmm) continue;
        unsigned long child_points = oom_task_badness(child, totalpages);
        if (child_points > victim_points) {
          put_task_struct(victim);
          victim = child;
          victim_points = child_points;
          get_task_struct(victim);
        }
      }
    }
    task_struct *vt = find_task_mm(victim);
    if (!vt) {
      put_task_struct(victim);
      return;
    }
    if (vt != victim) {
      get_task_struct(vt);
      put_task_struct(victim);
      victim = vt;
    }
    mm = victim->mm;
    mmgrab(mm);
  }

  (void)signal_send_info(SIGKILL, SEND_SIG_FORCED, victim, true);
  oom_mark_victim(victim);
  printk(KERN_ERR "Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", task_pid_nr(victim),
         victim->comm, pages_kb(mm->total_vm), pages_kb((unsigned long)mm->rss_stat[MM_ANONPAGES]),
         pages_kb((unsigned long)mm->rss_stat[MM_FILEPAGES]));

  // Others sharing the memory would keep it alive: they go too, unless
  // they may never be killed.
  {
    irq_save_guard g;
    task_struct *q;
    for_each_process(q) {
      task_struct *qt = find_task_mm(q);
      if (!qt || qt->mm != mm) continue;
      if (q->tgid == victim->tgid) continue;
      if (q->task_flags & PF_KTHREAD) continue;
      if (is_global_init(q)) continue;
      if (q->signal->oom_score_adj == OOM_SCORE_ADJ_MIN) continue;
      (void)signal_send_info(SIGKILL, SEND_SIG_FORCED, q, true);
    }
  }
  mmdrop(mm);
  put_task_struct(victim);
}

bool oom_select_and_kill(oom_request *req) {
  unsigned long freed = 0;
  (void)blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
  if (freed > 0) return true;

  // Dying already: it only needs the reserves to finish.
  if (current->mm && (fatal_signal_pending(current) || task_will_free_mem(current))) {
    oom_mark_victim(current);
    return true;
  }

  unsigned long totalpages = total_pages();
  req->nodemask = nullptr;
  check_panic_on_oom(req);

  if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
      current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
    get_task_struct(current);
    oom_kill_process(req, current, 0, totalpages, "Out of memory (oom_kill_allocating_task)");
    return true;
  }

  unsigned long points = 0;
  task_struct *p = select_bad_process(req, &points, totalpages);
  if (!p && !is_sysrq_oom(req)) {
    oom_dump_header(req);
    panic("Out of memory and no killable processes...\n");
  }
  if (p && p != OOM_WAIT) {
    oom_kill_process(req, p, oom_reported_score(points, totalpages), totalpages, "Out of memory");
    // Give the victim a moment to exit before anyone tries again.
    (void)schedule_timeout_killable(1);
  }
  return true;
}

void oom_on_page_fault() {
  oom_request req = {nullptr, nullptr, 0, 0};
  if (!mutex_trylock(&oom_mutex)) return;
  // Nothing done while this thread is a victim would leave it faulting
  // for ever.
  WARN_ON(!oom_select_and_kill(&req) && test_thread_flag(TIF_MEMDIE));
  mutex_unlock(&oom_mutex);
}
