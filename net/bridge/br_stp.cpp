// The 802.1D spanning-tree state machine: root and designated port
// selection, port state selection, topology changes and received BPDUs.
// Everything here runs under the bridge lock.
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include "br_private.h"

// Computes the spanning tree from what each port last heard or claimed. A received configuration
// message is recorded on its port, br_stp_configuration_update then picks the root port and the
// designated ports, and br_port_state_update moves port states to match. The designated_* fields
// of each port, compared with the bridge's own ID, root and cost, carry the result from one step
// to the next, so the order matters. Topology changes go out as a flag when this bridge is root
// and as a notice through the root port otherwise.
const char *const br_port_state_names[5] = {"disabled", "listening", "learning", "forwarding", "blocking"};

namespace {

// Byte order equals numeric order because the priority comes first, most significant byte first.
// Priority 0x7000 sorts before 0x8000 whatever the addresses; equal priorities fall back to the
// address. The lower ID is the better one.
int id_cmp(const bridge_id *a, const bridge_id *b) { return memcmp(a, b, 8); }

// Tells whether p beats the best candidate so far, where root_port is 0 for none or the number of
// a listed port. The order is root ID, total cost, sending bridge, sending port, own port ID. With
// the same root, designated cost 10 plus path cost 4 gives 14 and beats 0 plus 19.
bool should_become_root_port(const br_port *p, u16 root_port) {
  const br_bridge *br = p->br;
  if (br_port_is_designated(p)) return false;
  // A port offers a path to a root only if that root is strictly better than this bridge;
  // otherwise the bridge itself should be root.
  if (id_cmp(&br->bridge_id_, &p->designated_root) <= 0) return false;
  if (!root_port) return true;
  const br_port *rp = br_port_by_number(br, root_port);
  int t = id_cmp(&p->designated_root, &rp->designated_root);
  if (t < 0) return true;
  if (t > 0) return false;
  u32 pc = p->designated_cost + p->path_cost, rc = rp->designated_cost + rp->path_cost;
  if (pc < rc) return true;
  if (pc > rc) return false;
  t = id_cmp(&p->designated_bridge, &rp->designated_bridge);
  if (t < 0) return true;
  if (t > 0) return false;
  if (p->designated_port < rp->designated_port) return true;
  if (p->designated_port > rp->designated_port) return false;
  return p->port_id_ < rp->port_id_;
}

// Keeps a BR_ROOT_BLOCK port out of the election by putting it in listening. If the root it heard
// of differs from the bridge's choice, designated_port_selection then makes it designated, and
// make_forwarding leaves it in listening because it is not blocking.
void root_port_block(br_bridge *br, br_port *p) {
  pr_notice("%s: port %u(%s) tried to become root port (blocked)", br->dev->name, (unsigned)p->port_no,
            p->dev->name);
  br_port_set_state(p, BR_STATE_LISTENING);
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
  if (br->forward_delay > 0) mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void root_selection(br_bridge *br) {
  u16 root_port = 0;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list) {
    if (p->state == BR_STATE_DISABLED || !should_become_root_port(p, root_port)) continue;
    if (p->flags & BR_ROOT_BLOCK) root_port_block(br, p);
    else root_port = p->port_no;
  }
  br->root_port = root_port;
  // Number 0 means that no port leads to a better root, so the bridge takes the role itself at
  // cost 0.
  if (!root_port) {
    br->designated_root = br->bridge_id_;
    br->root_path_cost = 0;
  } else {
    p = br_port_by_number(br, root_port);
    br->designated_root = p->designated_root;
    br->root_path_cost = p->designated_cost + p->path_cost;
  }
}

// Needs the root and cost that root_selection has just stored. A record naming another root loses
// at once. With the same root the lower cost wins, so a bridge at cost 19 takes over from a
// recorded 38; ties go to the lower bridge ID, then the lower port ID. The root port with a
// nonzero path cost stays out, since the bridge's cost is then above its designated cost.
bool should_become_designated(const br_port *p) {
  const br_bridge *br = p->br;
  if (br_port_is_designated(p)) return true;
  if (id_cmp(&p->designated_root, &br->designated_root)) return true;
  if (br->root_path_cost < p->designated_cost) return true;
  if (br->root_path_cost > p->designated_cost) return false;
  int t = id_cmp(&br->bridge_id_, &p->designated_bridge);
  if (t < 0) return true;
  if (t > 0) return false;
  return p->port_id_ < p->designated_port;
}

void designated_port_selection(br_bridge *br) {
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (p->state != BR_STATE_DISABLED && should_become_designated(p)) br_port_become_designated(p);
}

void make_forwarding(br_port *p) {
  br_bridge *br = p->br;
  // A port already on its way keeps its state and its running timer; otherwise each update would
  // restart the delay.
  if (p->state != BR_STATE_BLOCKING) return;
  if (br->stp_enabled == BR_NO_STP || br->forward_delay == 0) {
    br_port_set_state(p, BR_STATE_FORWARDING);
    br_topology_change_detect(br);
    del_timer(&p->forward_delay_timer);
  } else if (br->stp_enabled == BR_KERNEL_STP) {
    br_port_set_state(p, BR_STATE_LISTENING);
  } else {
    br_port_set_state(p, BR_STATE_LEARNING);
  }
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
  if (br->forward_delay != 0) mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void make_blocking(br_port *p) {
  if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING) return;
  // Tested before the state is overwritten. Addresses are learned only in these two states, so a
  // listening port can be blocked without a topology change.
  if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING) br_topology_change_detect(p->br);
  br_port_set_state(p, BR_STATE_BLOCKING);
  br_port_log_state(p);
  br_port_link_notify(RTM_NEWLINK, p);
  del_timer(&p->forward_delay_timer);
}

void record_config_information(br_port *p, const br_config_bpdu *bpdu) {
  p->designated_root = bpdu->root;
  p->designated_cost = (u32)bpdu->root_path_cost;
  p->designated_bridge = bpdu->bridge_id_;
  p->designated_port = bpdu->port;
  // Backdated by the age the message already had, so that br_send_config_for_port can pass on the
  // total age. With message_age 100 and max_age 2000 the record lasts 1900 more jiffies, and a
  // message sent 50 jiffies from now carries 50 + 100 + 1 = 151.
  p->designated_age = jiffies - (unsigned long)bpdu->message_age;
  mod_timer(&p->message_age_timer, jiffies + (unsigned long)(bpdu->max_age - bpdu->message_age));
}

// Adopts the root's timing. The bridge_* fields keep this bridge's own settings, which
// br_become_root restores. A set topology_change also makes br_hold_time use forward_delay instead
// of ageing_time.
void record_config_timeout_values(br_bridge *br, const br_config_bpdu *bpdu) {
  br->max_age = (unsigned long)bpdu->max_age;
  br->hello_time = (unsigned long)bpdu->hello_time;
  br->forward_delay = (unsigned long)bpdu->forward_delay;
  br->topology_change = bpdu->topology_change;
}

bool supersedes_port_info(const br_port *p, const br_config_bpdu *bpdu) {
  int t = id_cmp(&bpdu->root, &p->designated_root);
  if (t < 0) return true;
  if (t > 0) return false;
  if ((u32)bpdu->root_path_cost < p->designated_cost) return true;
  if ((u32)bpdu->root_path_cost > p->designated_cost) return false;
  t = id_cmp(&bpdu->bridge_id_, &p->designated_bridge);
  if (t < 0) return true;
  if (t > 0) return false;
  // Equal information from another bridge is accepted, so its repeated messages keep restarting
  // the message age timer. If the message is this bridge's own, heard on one of its ports, the
  // lower port ID decides.
  if (id_cmp(&bpdu->bridge_id_, &p->br->bridge_id_)) return true;
  return bpdu->port <= p->designated_port;
}

}  // namespace

bool br_is_root(const br_bridge *br) { return !id_cmp(&br->bridge_id_, &br->designated_root); }

bool br_port_is_designated(const br_port *p) {
  return !id_cmp(&p->designated_bridge, &p->br->bridge_id_) && p->designated_port == p->port_id_;
}

// Looser than br_port_is_designated: a port whose record names a different port of this bridge
// counts too.
bool br_is_designated_for_some_port(const br_bridge *br) {
  const br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (p->state != BR_STATE_DISABLED && !id_cmp(&p->designated_bridge, &br->bridge_id_)) return true;
  return false;
}

// Walks the list under RCU or the bridge lock. Returns null for an unknown number, including a
// root_port of 0 when no port has that number.
br_port *br_port_by_number(const br_bridge *br, u16 port_no) {
  br_port *p;
  list_for_each_entry_rcu (p, &br->port_list, list)
    if (p->port_no == port_no) return p;
  return nullptr;
}

void br_port_log_state(const br_port *p) {
  pr_info("%s: port %u(%s) entered %s state\n", p->br->dev->name, (unsigned)p->port_no, p->dev->name,
          br_port_state_names[p->state]);
}

// Stores the state only; logging, the link message and timers are left to the caller.
void br_port_set_state(br_port *p, u8 state) {
  // Switch chips would be told here; without an offload layer every port
  // is a software port.
  p->state = state;
}

// Copies the bridge's present root and cost, so it must run again when they change.
// designated_port_selection does this for ports that are already designated as well.
void br_port_become_designated(br_port *p) {
  br_bridge *br = p->br;
  p->designated_root = br->designated_root;
  p->designated_cost = br->root_path_cost;
  p->designated_bridge = br->bridge_id_;
  p->designated_port = p->port_id_;
}

void br_stp_configuration_update(br_bridge *br) {
  root_selection(br);
  designated_port_selection(br);
}

void br_port_state_update(br_bridge *br) {
  unsigned forwarding = 0;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list) {
    if (p->state == BR_STATE_DISABLED) continue;
    // With user-space STP the port states are not chosen here; snooping and carrier below still
    // follow them.
    if (br->stp_enabled != BR_USER_STP) {
      if (p->port_no == br->root_port) {
        p->config_pending = 0;
        p->topology_change_ack = 0;
        make_forwarding(p);
      } else if (br_port_is_designated(p)) {
        // A designated port is the source of information on its segment, so no received record is
        // left to expire.
        del_timer(&p->message_age_timer);
        make_forwarding(p);
      } else {
        p->config_pending = 0;
        p->topology_change_ack = 0;
        make_blocking(p);
      }
    }
    if (p->state != BR_STATE_BLOCKING) br_multicast_enable_port(p);
    if (p->state == BR_STATE_FORWARDING) ++forwarding;
  }
  // The bridge has carrier exactly while at least one port forwards.
  if (forwarding) netif_carrier_on(br->dev);
  else netif_carrier_off(br->dev);
}

void br_topology_change_detect(br_bridge *br) {
  if (br->stp_enabled != BR_KERNEL_STP) return;
  bool isroot = br_is_root(br);
  pr_info("%s: topology change detected, %s\n", br->dev->name, isroot ? "propagating" : "sending tcn bpdu");
  if (isroot) {
    br->topology_change = 1;
    mod_timer(&br->topology_change_timer, jiffies + br->bridge_forward_delay + br->bridge_max_age);
  } else if (!br->topology_change_detected) {
    br_send_tcn_to_root(br);
    mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
  }
  br->topology_change_detected = 1;
}

void br_send_tcn_to_root(br_bridge *br) {
  br_port *p = br_port_by_number(br, br->root_port);
  if (!p) {
    pr_notice("%s: root port %u not found for topology notice\n", br->dev->name, (unsigned)br->root_port);
    return;
  }
  br_bpdu_send_tcn(p);
}

void br_send_config_for_port(br_port *p) {
  br_bridge *br = p->br;
  // Limits the sending rate: while the hold timer runs, the request is only remembered in
  // config_pending.
  if (timer_pending(&p->hold_timer)) {
    p->config_pending = 1;
    return;
  }
  br_config_bpdu bpdu = {};
  bpdu.topology_change = br->topology_change;
  bpdu.topology_change_ack = p->topology_change_ack;
  bpdu.root = br->designated_root;
  bpdu.root_path_cost = (int)br->root_path_cost;
  bpdu.bridge_id_ = br->bridge_id_;
  bpdu.port = p->port_id_;
  if (br_is_root(br)) {
    bpdu.message_age = 0;
  } else {
    br_port *root = br_port_by_number(br, br->root_port);
    // The added 1 makes the age grow at every bridge, even when the message is passed on at once.
    bpdu.message_age = root ? (int)(jiffies - root->designated_age) + 1 : 0;
  }
  bpdu.max_age = (int)br->max_age;
  bpdu.hello_time = (int)br->hello_time;
  bpdu.forward_delay = (int)br->forward_delay;
  // Information that has reached its maximum age is not spread. The pending and acknowledge flags
  // then stay set.
  if (bpdu.message_age < bpdu.max_age) {
    br_bpdu_send_config(p, &bpdu);
    p->topology_change_ack = 0;
    p->config_pending = 0;
    if (br->stp_enabled == BR_KERNEL_STP) mod_timer(&p->hold_timer, round_jiffies(jiffies + 100));
  }
}

void br_config_generation(br_bridge *br) {
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (p->state != BR_STATE_DISABLED && br_port_is_designated(p)) br_send_config_for_port(p);
}

// Expects designated_root to be this bridge's ID already, because br_topology_change_detect tests
// it to choose between the flag and a notice.
void br_become_root(br_bridge *br) {
  br->max_age = br->bridge_max_age;
  br->hello_time = br->bridge_hello_time;
  br->forward_delay = br->bridge_forward_delay;
  br_topology_change_detect(br);
  del_timer(&br->tcn_timer);
  if (br->dev->flags & IFF_UP) {
    br_config_generation(br);
    mod_timer(&br->hello_timer, jiffies + br->hello_time);
  }
}

void br_stp_recv_config(br_port *p, const br_config_bpdu *bpdu) {
  br_bridge *br = p->br;
  // Must be read before the update below, which may change designated_root.
  bool was_root = br_is_root(br);
  if (supersedes_port_info(p, bpdu)) {
    record_config_information(p, bpdu);
    br_stp_configuration_update(br);
    br_port_state_update(br);
    if (!br_is_root(br) && was_root) {
      // A bridge that is no longer root stops originating hellos and instead passes on what
      // arrives at its root port. A change still being announced is now reported to the new root.
      del_timer(&br->hello_timer);
      if (br->topology_change_detected) {
        del_timer(&br->topology_change_timer);
        br_send_tcn_to_root(br);
        mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
      }
    }
    if (p->port_no == br->root_port) {
      record_config_timeout_values(br, bpdu);
      br_config_generation(br);
      if (bpdu->topology_change_ack) {
        br->topology_change_detected = 0;
        del_timer(&br->tcn_timer);
      }
    }
  } else if (br_port_is_designated(p)) {
    // The sender knows less than this bridge, so it is answered with the better information.
    br_send_config_for_port(p);
  }
}

void br_stp_recv_tcn(br_port *p) {
  br_bridge *br = p->br;
  if (!br_port_is_designated(p)) return;
  pr_info("%s: port %u(%s) received tcn bpdu\n", br->dev->name, (unsigned)p->port_no, p->dev->name);
  br_topology_change_detect(br);
  // Set before sending so that the message carries it. If the hold timer delays the message, the
  // flag waits with it.
  p->topology_change_ack = 1;
  br_send_config_for_port(p);
}
