// The seven spanning-tree timers: hello, topology-change notice, topology
// change and ageing on the bridge; forward delay, hold and message age on
// each port. Handlers run in the timer softirq and take the bridge lock.
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/sprintf.h>
#include "br_private.h"

namespace {

// Runs the time-driven side of the spanning tree and binds each timer to its handler. A handler
// gets its bridge or port as an unsigned long. Those that send frames or move ports check the
// state under the bridge lock, since a timer may have fired just before it was deleted or the port
// was disabled. The hello and notice timers rearm themselves while their conditions hold.
void hello_timer_fire(unsigned long arg) {
  br_bridge *br = (br_bridge *)arg;
  br_lock_guard g(br);
  if (br->dev->flags & IFF_UP) {
    br_config_generation(br);
    if (br->stp_enabled != BR_USER_STP) mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
  }
}

void tcn_timer_fire(unsigned long arg) {
  br_bridge *br = (br_bridge *)arg;
  br_lock_guard g(br);
  // The repetition ends by itself: once the bridge is root or down, the timer is not rearmed.
  if (!br_is_root(br) && (br->dev->flags & IFF_UP)) {
    br_send_tcn_to_root(br);
    mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
  }
}

void tc_timer_fire(unsigned long arg) {
  br_bridge *br = (br_bridge *)arg;
  br_lock_guard g(br);
  br->topology_change_detected = 0;
  br->topology_change = 0;
}

void msg_age_timer_fire(unsigned long arg) {
  br_port *p = (br_port *)arg;
  br_bridge *br = p->br;
  if (p->state == BR_STATE_DISABLED) return;
  const bridge_id *id = &p->designated_bridge;
  pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, (unsigned)p->port_no, p->dev->name,
          id->prio[0], id->prio[1], id->addr);
  br_lock_guard g(br);
  // The first test ran without the lock, so the port may have been disabled in the meantime.
  if (p->state == BR_STATE_DISABLED) return;
  bool was_root = br_is_root(br);
  br_port_become_designated(p);
  br_stp_configuration_update(br);
  br_port_state_update(br);
  if (br_is_root(br) && !was_root) br_become_root(br);
}

void fwd_delay_timer_fire(unsigned long arg) {
  br_port *p = (br_port *)arg;
  br_bridge *br = p->br;
  br_lock_guard g(br);
  if (p->state == BR_STATE_LISTENING) {
    br_port_set_state(p, BR_STATE_LEARNING);
    // Learning lasts a further forward_delay before the port forwards: 1500 jiffies are 15 s.
    mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
  } else if (p->state == BR_STATE_LEARNING) {
    br_port_set_state(p, BR_STATE_FORWARDING);
    if (br_is_designated_for_some_port(br)) br_topology_change_detect(br);
    netif_carrier_on(br->dev);
  }
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
}

void hold_timer_fire(unsigned long arg) {
  br_port *p = (br_port *)arg;
  br_lock_guard g(p->br);
  // Sends the configuration that was held back while the hold timer was running, if there is one.
  if (p->config_pending) br_send_config_for_port(p);
}

}  // namespace

void br_bridge_timers_init(br_bridge *br) {
  unsigned long d = (unsigned long)br;
  setup_timer(&br->hello_timer, hello_timer_fire, d);
  setup_timer(&br->tcn_timer, tcn_timer_fire, d);
  setup_timer(&br->topology_change_timer, tc_timer_fire, d);
  setup_timer(&br->gc_timer, br_fdb_gc, d);
}

void br_port_timers_init(br_port *p) {
  unsigned long d = (unsigned long)p;
  setup_timer(&p->message_age_timer, msg_age_timer_fire, d);
  setup_timer(&p->forward_delay_timer, fwd_delay_timer_fire, d);
  setup_timer(&p->hold_timer, hold_timer_fire, d);
}

// The signed difference stays correct when jiffies wraps around. A pending timer that is 3 jiffies
// overdue gives -3 and is reported as 0, not as a huge unsigned number.
unsigned long br_timer_remaining(const wheel_timer *timer) {
  if (!timer_pending(timer)) return 0;
  long left = (long)(timer->expires - jiffies);
  return left > 0 ? (unsigned long)left : 0;
}

// Writes 4 digits, a dot, 12 digits and a newline, 18 characters in all, so buf needs at least 19
// bytes with the terminator.
int br_format_bridge_id(char *buf, const bridge_id *id) {
  const u8 *a = id->addr;
  return sprintf(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], a[0], a[1], a[2], a[3], a[4],
                 a[5]);
}
