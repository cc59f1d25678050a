// Link watch: carrier and dormant reports from drivers, often from
// interrupt handlers and in storms, become the device's operational state,
// qdisc activation and a state-change event, in process context and under
// the routing-netlink lock. Ordinary events coalesce to one run a second;
// stacked devices, team ports and devices whose qdiscs are being switched
// are handled at once.
#include <veska/bottom_half.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/sch_generic.h>
#include <veska/workqueue.h>

// An event marks its device pending, puts it on a shared list with a reference held, and schedules
// one delayed work item. The work takes the routing-netlink lock, moves the list aside and settles
// devices one by one, putting back those that can wait. A pending bit per device keeps it from
// being listed twice, and a global urgent bit keeps urgent runs from being requested twice. The
// list is only touched with interrupts off.
constexpr u8 IF_LINK_MODE_DORMANT = 1;

static LIST_HEAD(linkwatch_list);
static unsigned long linkwatch_next_time;
static unsigned long linkwatch_urgent_pending;  // bit 0
static void linkwatch_work_fn(work_item *);
static DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_work_fn);

static u8 linkwatch_target_state(const net_device *dev) {
  if (!netif_carrier_ok(dev)) return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
  return netif_dormant(dev) ? IF_OPER_DORMANT : IF_OPER_UP;
}

static void linkwatch_operstate_update(net_device *dev) {
  u8 operstate = linkwatch_target_state(dev);
  if (operstate == dev->operstate) return;
  bh_guard g;
  // In dormant link mode a ready link stops at dormant here; this function never raises such a
  // device to up.
  if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP) operstate = IF_OPER_DORMANT;
  dev->operstate = operstate;
}

void linkwatch_dev_init(net_device *dev) {
  if (!netif_carrier_ok(dev) || netif_dormant(dev)) linkwatch_operstate_update(dev);
}

static bool linkwatch_is_urgent(const net_device *dev) {
  if (!netif_running(dev)) return false;
  if (dev->ifindex != dev_get_iflink(dev)) return true;
  if (dev->priv_flags & IFF_TEAM_PORT) return true;
  if (!netif_carrier_ok(dev)) return false;
  // A queue whose active qdisc differs from its sleeping one still awaits activation.
  for (unsigned i = 0; i < dev->num_tx_queues; i++)
    if (dev->_tx[i].qdisc != dev->_tx[i].qdisc_sleeping) return true;
  return false;
}

static void linkwatch_schedule(bool urgent) {
  // Unsigned on purpose: with HZ 100 and next time 5000, jiffies 4970 gives a delay of 30, while
  // 5010 wraps to a huge value that the check against HZ turns into 0.
  unsigned long delay = linkwatch_next_time - jiffies;
  if (test_bit(0, &linkwatch_urgent_pending)) return;
  if (urgent) {
    if (test_and_set_bit(0, &linkwatch_urgent_pending)) return;
    delay = 0;
  } else if (delay > HZ) {
    delay = 0;
  }
  // The bit is tested again because an urgent event may have slipped in; only the mod variant
  // pulls forward work already queued.
  if (test_bit(0, &linkwatch_urgent_pending)) mod_delayed_work_on(WORK_ANY_CPU, system_wq, &linkwatch_work, 0);
  else queue_delayed_work_on(WORK_ANY_CPU, system_wq, &linkwatch_work, delay);
}

void linkwatch_fire_event(net_device *dev) {
  bool urgent = linkwatch_is_urgent(dev);
  if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
    irq_save_guard g;
    if (list_empty(&dev->link_watch_list)) {
      list_add_tail(&dev->link_watch_list, &linkwatch_list);
      dev_hold(dev, NETDEV_HOLD_LINKWATCH);
    }
  } else if (!urgent) {
    return;
  }
  linkwatch_schedule(urgent);
}

static void linkwatch_process_dev(net_device *dev) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Cleared before the state is read, so a later change queues the device again instead of being
  // lost.
  clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
  linkwatch_operstate_update(dev);
  if (dev->flags & IFF_UP) {
    if (netif_carrier_ok(dev)) dev_activate(dev);
    else dev_deactivate(dev);
    netdev_state_change(dev);
  }
  dev_put(dev, NETDEV_HOLD_LINKWATCH);
}

static void linkwatch_run_list(bool urgent_only) {
  if (!urgent_only) linkwatch_next_time = jiffies + HZ;
  else if (time_after(linkwatch_next_time, jiffies + HZ)) linkwatch_next_time = jiffies;
  // Cleared before the list is taken, so an urgent event arriving during the run can schedule
  // another.
  clear_bit(0, &linkwatch_urgent_pending);

  unsigned long flags;
  local_irq_save(flags);
  LIST_HEAD(wrk);
  list_splice_init(&linkwatch_list, &wrk);
  while (!list_empty(&wrk)) {
    net_device *dev = list_first_entry(&wrk, net_device, link_watch_list);
    list_del_init(&dev->link_watch_list);
    if (urgent_only && !linkwatch_is_urgent(dev)) {
      // A deferred device keeps its pending bit and its reference.
      list_add_tail(&dev->link_watch_list, &linkwatch_list);
      continue;
    }
    local_irq_restore(flags);
    linkwatch_process_dev(dev);
    local_irq_save(flags);
  }
  if (!list_empty(&linkwatch_list)) linkwatch_schedule(false);
  local_irq_restore(flags);
}

static void linkwatch_work_fn(work_item *) {
  rtnl_guard g;
  // Running before the second is over means an urgent request, so ordinary devices wait.
  linkwatch_run_list(time_after(linkwatch_next_time, jiffies));
}

void linkwatch_dev_forget(net_device *dev) {
  bool pending = false;
  {
    irq_save_guard g;
    if (!list_empty(&dev->link_watch_list)) {
      list_del_init(&dev->link_watch_list);
      pending = true;
    }
  }
  if (pending) linkwatch_process_dev(dev);
}

void linkwatch_run_all() { linkwatch_run_list(false); }
