// The spanning tree's entry points: ports and bridges going up and down,
// the STP mode (in the kernel or in "/sbin/bridge-stp"), the bridge
// address and the setters for priorities, costs and times.
#include <veska/switchdev.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/string.h>
#include <veska/umh.h>
#include "br_private.h"

// Applies administrative and link events to the spanning tree. Disabling a port and changing the
// bridge's address or priority follow one pattern: note whether the bridge is root, change the
// data, run br_stp_configuration_update and then br_port_state_update, and call br_become_root if
// the bridge has just gained that role. The mode setter picks the user program or the kernel
// protocol and starts or stops timers to match. Times set here go to the bridge_* fields and reach
// the values in use only while this bridge is root.
const char *br_stp_program = "/sbin/bridge-stp";

namespace {

// The priority sits above the port number, so comparing two ids compares priorities first. The
// mask keeps a large port number from spilling into the priority bits.
port_id make_port_id(u8 priority, u16 port_no) {
  return (port_id)((unsigned)priority << BR_PORT_BITS | (port_no & ((1u << BR_PORT_BITS) - 1)));
}

// Blocks until the program exits. Zero makes br_stp_set_mode choose user mode; any other result, a
// failed launch included, leaves the protocol to the kernel.
int run_stp_program(const char *name, const char *what) {
  const char *argv[] = {br_stp_program, name, what, nullptr};
  const char *envp[] = {nullptr};
  return call_usermodehelper(br_stp_program, argv, envp, UMH_WAIT_PROC);
}

void become_root_if_new(br_bridge *br, bool was_root) {
  if (br_is_root(br) && !was_root) br_become_root(br);
}

}  // namespace

void br_port_init_stp(br_port *p) {
  p->port_id_ = make_port_id(p->priority, p->port_no);
  br_port_become_designated(p);
  br_port_set_state(p, BR_STATE_BLOCKING);
  p->topology_change_ack = 0;
  p->config_pending = 0;
  switchdev_attr attr = {};
  attr.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
  attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP | SWITCHDEV_F_DEFER;
  attr.u.ageing_time = (u32)p->br->ageing_time;
  int err = switchdev_port_attr_set(p->dev, &attr);
  // A device that cannot take an ageing time is no error, so -EOPNOTSUPP stays silent. Other
  // failures are logged and the port comes up regardless.
  if (err && err != -EOPNOTSUPP) netdev_err(p->dev, "failed to set HW ageing time\n");
}

void br_port_stp_enable(br_port *p) {
  br_port_init_stp(p);
  br_port_state_update(p->br);
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
}

void br_port_stp_disable(br_port *p) {
  br_bridge *br = p->br;
  // Must be read before the port changes, because the update below can make this bridge root and
  // become_root_if_new needs the earlier answer.
  bool was_root = br_is_root(br);
  br_port_become_designated(p);
  br_port_set_state(p, BR_STATE_DISABLED);
  p->topology_change_ack = 0;
  p->config_pending = 0;
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
  // These calls do not wait for a running handler, which may itself be waiting for the bridge
  // lock. A late message-age handler finds the port disabled and returns, and a late hold handler
  // finds config_pending clear.
  del_timer(&p->message_age_timer);
  del_timer(&p->forward_delay_timer);
  del_timer(&p->hold_timer);
  br_multicast_disable_port(p);
  br_fdb_delete_port_entries(br, p, 0, false);
  br_stp_configuration_update(br);
  br_port_state_update(br);
  become_root_if_new(br, was_root);
}

void br_stp_bridge_up(br_bridge *br) {
  br_lock_guard g(br);
  if (br->stp_enabled == BR_KERNEL_STP) mod_timer(&br->hello_timer, jiffies + br->hello_time);
  mod_timer(&br->gc_timer, jiffies + 10);
  br_config_generation(br);
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (netif_running(p->dev) && br_oper_up(p->dev)) br_port_stp_enable(p);
}

void br_stp_bridge_down(br_bridge *br) {
  {
    br_lock_guard g(br);
    br_port *p;
    list_for_each_entry (p, &br->port_list, list)
      if (p->state != BR_STATE_DISABLED) br_port_stp_disable(p);
    br->topology_change = 0;
    br->topology_change_detected = 0;
  }
  // The lock has been dropped by now: del_timer_sync waits for a running handler, and the handlers
  // take that lock, so waiting with it held would deadlock.
  del_timer_sync(&br->hello_timer);
  del_timer_sync(&br->topology_change_timer);
  del_timer_sync(&br->tcn_timer);
  del_timer_sync(&br->gc_timer);
}

void br_stp_set_mode(br_bridge *br, u32 on) {
  ASSERT_RTNL();
  if (on && br->stp_enabled == BR_NO_STP) {
    // The program may sleep: the bridge lock is not held around it.
    int r = run_stp_program(br->dev->name, "start");
    br_lock_guard g(br);
    // While STP is off, br_set_forward_delay accepts any value. This call brings it into range
    // before the protocol uses it: a delay of 0 becomes 200 jiffies.
    br_set_forward_delay_locked(br, br->bridge_forward_delay);
    if (r == 0) {
      br->stp_enabled = BR_USER_STP;
      // In user mode the kernel sends no periodic hellos, and hello_timer_fire does not rearm
      // itself either.
      del_timer(&br->hello_timer);
      br_port *p;
      list_for_each_entry (p, &br->port_list, list)
        del_timer(&p->hold_timer);
    } else {
      br->stp_enabled = BR_KERNEL_STP;
      // Switched on while up: the root sends hellos from now on.
      if ((br->dev->flags & IFF_UP) && !timer_pending(&br->hello_timer))
        mod_timer(&br->hello_timer, jiffies + br->hello_time);
      br_port_state_update(br);
    }
  } else if (!on && br->stp_enabled != BR_NO_STP) {
    // Only user mode has a program to stop. Its return code is logged but does not prevent the
    // switch to no STP.
    if (br->stp_enabled == BR_USER_STP) {
      int r = run_stp_program(br->dev->name, "stop");
      pr_info("%s: userspace STP stopped, return code %d\n", br->dev->name, r);
      br_lock_guard g(br);
      mod_timer(&br->hello_timer, jiffies + br->hello_time);
      br_port *p;
      list_for_each_entry (p, &br->port_list, list)
        mod_timer(&p->hold_timer, round_jiffies(jiffies + 100));
      br->stp_enabled = BR_NO_STP;
      br_port_state_update(br);
      return;
    }
    br->stp_enabled = BR_NO_STP;
  }
}

void br_set_bridge_addr(br_bridge *br, const u8 *addr) {
  bool was_root = br_is_root(br);
  u8 oldaddr[6];
  // Saved before the overwrite, because the loop below finds the ports that name this bridge as
  // designated bridge or root by its old address.
  memcpy(oldaddr, br->bridge_id_.addr, 6);
  br_fdb_bridge_addr_changed(br, addr);
  memcpy(br->bridge_id_.addr, addr, 6);
  memcpy(br->dev->dev_addr, addr, 6);
  br_port *p;
  list_for_each_entry (p, &br->port_list, list) {
    if (ether_addr_equal(p->designated_bridge.addr, oldaddr)) memcpy(p->designated_bridge.addr, addr, 6);
    if (ether_addr_equal(p->designated_root.addr, oldaddr)) memcpy(p->designated_root.addr, addr, 6);
  }
  br_stp_configuration_update(br);
  br_port_state_update(br);
  become_root_if_new(br, was_root);
}

// Takes the lowest port address unless the bridge's address was set explicitly. Comparing best
// with zero compares pointers, so the first port is taken whatever its address, and without ports
// the all-zero address remains. Returns true only if the address changed.
bool br_pick_bridge_addr(br_bridge *br) {
  if (br->dev->addr_assign_type == NET_ADDR_SET) return false;
  static constexpr u8 zero[6] = {};
  const u8 *best = zero;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (best == zero || memcmp(p->dev->dev_addr, best, 6) < 0) best = p->dev->dev_addr;
  if (ether_addr_equal(br->bridge_id_.addr, best)) return false;
  br_set_bridge_addr(br, best);
  return true;
}

void br_set_bridge_priority(br_bridge *br, u16 prio) {
  br_lock_guard g(br);
  bool was_root = br_is_root(br);
  br_port *p;
  list_for_each_entry (p, &br->port_list, list) {
    if (p->state != BR_STATE_DISABLED && br_port_is_designated(p)) {
      p->designated_bridge.prio[0] = (u8)(prio >> 8);
      p->designated_bridge.prio[1] = (u8)prio;
    }
  }
  br->bridge_id_.prio[0] = (u8)(prio >> 8);
  br->bridge_id_.prio[1] = (u8)prio;
  br_stp_configuration_update(br);
  br_port_state_update(br);
  become_root_if_new(br, was_root);
}

int br_set_port_priority(br_port *p, unsigned long prio) {
  if (prio > (1u << (16 - BR_PORT_BITS)) - 1) return -ERANGE;
  port_id new_id = make_port_id((u8)prio, p->port_no);
  if (br_port_is_designated(p)) p->designated_port = new_id;
  p->port_id_ = new_id;
  p->priority = (u8)prio;
  // If the port's segment is already served by this bridge through another port, a lowered id can
  // now win, and this port takes over as designated.
  if (!memcmp(&p->br->bridge_id_, &p->designated_bridge, 8) && p->port_id_ < p->designated_port) {
    br_port_become_designated(p);
    br_port_state_update(p->br);
  }
  return 0;
}

int br_set_port_path_cost(br_port *p, unsigned long cost) {
  if (cost < 1 || cost > 65535) return -ERANGE;
  p->flags |= BR_ADMIN_COST;
  p->path_cost = (u32)cost;
  br_stp_configuration_update(p->br);
  br_port_state_update(p->br);
  return 0;
}

int br_set_hello_time(br_bridge *br, unsigned long t) {
  // At 100 jiffies a second this allows 1 to 10 s. On a bridge that is not root only
  // bridge_hello_time changes, and the hello_time in use stays as it was.
  if (t < 100 || t > 1000) return -ERANGE;
  br_lock_guard g(br);
  br->bridge_hello_time = t;
  if (br_is_root(br)) br->hello_time = t;
  return 0;
}

int br_set_max_age(br_bridge *br, unsigned long t) {
  // Allows 6 to 40 s.
  if (t < 600 || t > 4000) return -ERANGE;
  br_lock_guard g(br);
  br->bridge_max_age = t;
  if (br_is_root(br)) br->max_age = t;
  return 0;
}

// Clamps where br_set_forward_delay refuses: 100 becomes 200 and 5000 becomes 3000. It takes no
// lock itself; br_stp_set_mode calls it with the bridge lock held.
void br_set_forward_delay_locked(br_bridge *br, unsigned long t) {
  if (t < 200) t = 200;
  if (t > 3000) t = 3000;
  br->bridge_forward_delay = t;
  if (br_is_root(br)) br->forward_delay = t;
}

int br_set_forward_delay(br_bridge *br, unsigned long t) {
  br_lock_guard g(br);
  // The range of 2 to 30 s binds only while STP is on. The test is made under the lock, next to
  // the store it guards.
  if (br->stp_enabled != BR_NO_STP && (t < 200 || t > 3000)) return -ERANGE;
  br->bridge_forward_delay = t;
  if (br_is_root(br)) br->forward_delay = t;
  return 0;
}

int br_set_ageing_time(br_bridge *br, unsigned long t) {
  br->ageing_time = t;
  // Only a running bridge ages (opening starts the timer): a timer queued
  // on a bridge that is down, or not even registered yet, would outlive a
  // record that is freed without being stopped.
  if (netif_running(br->dev)) mod_timer(&br->gc_timer, jiffies);
  return 0;
}
