// The PHY state machine: a pass every second that starts and restarts
// autonegotiation, follows the link by polling or by interrupts, switches
// the carrier and tells the MAC; plus the ethtool, EEE and MII entry points.
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/netdevice.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include <veska/uaccess.h>

// Runs each link as a state in phydev->state, moved on by a delayed work item that queues itself
// again at the end of a pass. A PHY interrupt switches its line off and queues phy_change, which
// marks the link as changed and brings the next pass forward. phy_start_aneg, phy_error and the
// suspend and resume hooks may take phydev->lock themselves, so the pass gathers its decisions
// under the lock and calls them after releasing it. phy_ethtool_sset stores the requested settings
// in phydev and enters the machine through phy_start_aneg as well.
int phy_read_status(phy_device *phydev) { return phydev->drv->read_status(phydev); }

namespace {

constexpr unsigned long PHY_STATE_TIME = 100;  // ticks between passes
// Counted in passes of the state machine, not in ticks. The test is 0 == link_timeout--, so a
// counter set to 10 is seen as 10, 9, ... 0 and negotiation is restarted on the eleventh fruitless
// pass.
constexpr int PHY_AN_TIMEOUT = 10;

struct phy_setting {
  int speed, duplex;
  u32 setting;
};
// The order matters: fastest first, and full before half duplex at each speed. phy_find_valid
// walks forward from a starting index, so moving forward must mean falling back to a slower or
// lesser mode. One speed and duplex pair can have several rows, one for each medium.
constexpr phy_setting settings[] = {
    {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseKR_Full}, {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseKX4_Full},
    {SPEED_10000, DUPLEX_FULL, SUPPORTED_10000baseT_Full},  {SPEED_2500, DUPLEX_FULL, SUPPORTED_2500baseX_Full},
    {SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseKX_Full},   {SPEED_1000, DUPLEX_FULL, SUPPORTED_1000baseT_Full},
    {SPEED_1000, DUPLEX_HALF, SUPPORTED_1000baseT_Half},    {SPEED_100, DUPLEX_FULL, SUPPORTED_100baseT_Full},
    {SPEED_100, DUPLEX_HALF, SUPPORTED_100baseT_Half},      {SPEED_10, DUPLEX_FULL, SUPPORTED_10baseT_Full},
    {SPEED_10, DUPLEX_HALF, SUPPORTED_10baseT_Half},
};
constexpr unsigned MAX_NUM_SETTINGS = ARRAY_SIZE(settings);

// Returns the first row with this speed and duplex, or the last row, 10 half, when none matches.
// For 1000 full that is index 4, the 1000baseKX row, even on a copper PHY; phy_find_valid then
// moves on to the row the PHY really has.
unsigned phy_find_setting(int speed, int duplex) {
  unsigned idx = 0;
  while (idx < MAX_NUM_SETTINGS && (settings[idx].speed != speed || settings[idx].duplex != duplex)) idx++;
  return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// Returns the first row at or after idx whose bit is in features. With idx 4 and only
// 1000baseT_Full set it returns 5. When nothing fits it returns the last row although its bit is
// not set, so a caller that needs a true match has to test the result, as phy_init_eee does.
unsigned phy_find_valid(unsigned idx, u32 features) {
  while (idx < MAX_NUM_SETTINGS && !(settings[idx].setting & features)) idx++;
  return idx < MAX_NUM_SETTINGS ? idx : MAX_NUM_SETTINGS - 1;
}

// Replaces a forced speed and duplex by the nearest supported mode at or below it. A request for
// 100 half (index 8) on a PHY that lacks it but has 10 full ends at index 9, so 10 full is stored.
void phy_sanitize_settings(phy_device *phydev) {
  unsigned idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), phydev->supported);
  phydev->speed = settings[idx].speed;
  phydev->duplex = settings[idx].duplex;
}

int phy_aneg_done(phy_device *phydev) {
  if (phydev->drv->aneg_done) return phydev->drv->aneg_done(phydev);
  return genphy_aneg_done(phydev);
}


// Tells the MAC driver to reread speed, duplex and link from phydev. The state machine calls this
// with phydev->lock held, so the adjust_link handler must not take that lock.
void report(phy_device *phydev) {
  if (phydev->adjust_link && phydev->attached_dev) phydev->adjust_link(phydev->attached_dev);
}

void carrier(phy_device *phydev, bool on) {
  if (!phydev->attached_dev) return;
  if (on)
    netif_carrier_on(phydev->attached_dev);
  else
    netif_carrier_off(phydev->attached_dev);
}

// A driver without the hook counts as success, so polled PHYs pass through the interrupt paths
// without error.
int phy_clear_interrupt(phy_device *phydev) {
  return phydev->drv->ack_interrupt ? phydev->drv->ack_interrupt(phydev) : 0;
}

// The hook is given only phydev, so the wanted mode has to be stored in phydev->interrupts before
// the call.
int phy_config_interrupt(phy_device *phydev, u32 interrupts) {
  phydev->interrupts = interrupts;
  return phydev->drv->config_intr ? phydev->drv->config_intr(phydev) : 0;
}

// Halts the machine after a failed access. It takes phydev->lock, so it must not be called with
// the lock held. The next pass finds PHY_HALTED and, if the link was up, drops the carrier and
// suspends the PHY.
void phy_error(phy_device *phydev) {
  mutex_guard g(&phydev->lock);
  phydev->state = PHY_HALTED;
}

// Masks first and acknowledges second, so that no new event can be raised after the pending one is
// cleared. On failure the PHY is halted through phy_error, which means the caller must not hold
// phydev->lock.
int phy_disable_interrupts(phy_device *phydev) {
  int err = phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
  if (!err) err = phy_clear_interrupt(phydev);
  if (err) phy_error(phydev);
  return err;
}

bool real_irq(const phy_device *phydev) { return phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT; }

// Runs in hard interrupt context, where the sleeping MDIO accesses needed to acknowledge the PHY
// are not possible. It therefore only switches the line off and leaves the rest to phy_change. A
// halted PHY answers that the interrupt is not its own, which matters on a shared line.
irq_return_t phy_interrupt(int, void *phy_dat) {
  phy_device *phydev = (phy_device *)phy_dat;
  if (phydev->state == PHY_HALTED) return IRQ_RET_NONE;
  // The nosync form is required: disable_irq waits for running handlers to finish and would wait
  // here for this very handler.
  disable_irq_nosync((unsigned)phydev->irq);
  // Counts the disables not yet undone. phy_change takes one back when it enables the line, and
  // phy_stop_interrupts undoes those whose work was cancelled.
  __atomic_add_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
  queue_work(system_power_efficient_wq, &phydev->phy_queue);
  return IRQ_RET_HANDLED;
}

// EEE bits of the clause-45 registers to link-mode bits and back.
u32 mmd_eee_to_ethtool(u16 eee) {
  u32 r = 0;
  if (eee & 0x2) r |= SUPPORTED_100baseT_Full;
  if (eee & 0x4) r |= SUPPORTED_1000baseT_Full;
  if (eee & 0x8) r |= SUPPORTED_10000baseT_Full;
  if (eee & 0x10) r |= SUPPORTED_1000baseKX_Full;
  if (eee & 0x20) r |= SUPPORTED_10000baseKX4_Full;
  if (eee & 0x40) r |= SUPPORTED_10000baseKR_Full;
  return r;
}

// The inverse of mmd_eee_to_ethtool, with the same bit pairs. Modes without an EEE bit are
// dropped: 100baseT_Full, 1000baseT_Full and 10baseT_Full together give 0x2 | 0x4 = 0x6.
u16 ethtool_to_mmd_eee(u32 adv) {
  u16 r = 0;
  if (adv & SUPPORTED_100baseT_Full) r |= 0x2;
  if (adv & SUPPORTED_1000baseT_Full) r |= 0x4;
  if (adv & SUPPORTED_10000baseT_Full) r |= 0x8;
  if (adv & SUPPORTED_1000baseKX_Full) r |= 0x10;
  if (adv & SUPPORTED_10000baseKX4_Full) r |= 0x20;
  if (adv & SUPPORTED_10000baseKR_Full) r |= 0x40;
  return r;
}

// Takes the device number before the register, while the functions it calls take the register
// first; the swap happens here. A driver may supply its own access method, and without a bound
// driver the standard indirect registers are used.
int read_mmd(phy_device *phydev, int devad, int reg) {
  if (phydev->drv && phydev->drv->read_mmd_indirect)
    return phydev->drv->read_mmd_indirect(phydev, reg, devad, phydev->addr);
  return phy_read_mmd_indirect(phydev, reg, devad, phydev->addr);
}

void write_mmd(phy_device *phydev, int devad, int reg, u32 val) {
  if (phydev->drv && phydev->drv->write_mmd_indirect)
    phydev->drv->write_mmd_indirect(phydev, reg, devad, phydev->addr, val);
  else
    phy_write_mmd_indirect(phydev, reg, devad, phydev->addr, val);
}

}  // namespace

// Takes phydev->lock, so the caller must not hold it. Partner abilities are cleared because they
// belong to the previous negotiation. A halted PHY is still configured but stays halted; otherwise
// the state becomes PHY_AN or PHY_FORCING with a fresh timeout.
int phy_start_aneg(phy_device *phydev) {
  mutex_guard g(&phydev->lock);
  if (!phydev->autoneg) phy_sanitize_settings(phydev);
  phydev->lp_advertising = 0;
  int err = phydev->drv->config_aneg(phydev);
  if (err < 0) return err;
  if (phydev->state != PHY_HALTED) {
    phydev->state = phydev->autoneg ? PHY_AN : PHY_FORCING;
    phydev->link_timeout = PHY_AN_TIMEOUT;
  }
  return err;
}

void phy_start_machine(phy_device *phydev) {
  queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, PHY_STATE_TIME);
}

// Cancels before taking the lock, because a running pass needs the lock to finish and waiting for
// it with the lock held would deadlock. The comparison with PHY_UP relies on the numeric order of
// the state constants: later states go back to PHY_UP, earlier ones are kept.
void phy_stop_machine(phy_device *phydev) {
  cancel_delayed_work_sync(&phydev->state_queue);
  mutex_guard g(&phydev->lock);
  if (phydev->state > PHY_UP) phydev->state = PHY_UP;
}

void phy_start(phy_device *phydev) {
  bool do_resume = false;
  {
    mutex_guard g(&phydev->lock);
    switch (phydev->state) {
      case PHY_STARTING:
        phydev->state = PHY_PENDING;
        break;
      case PHY_READY:
        phydev->state = PHY_UP;
        break;
      // Leaving the halted state clears old events before interrupts are enabled, so a stale one
      // does not fire at once. If either step fails the PHY stays halted and is not resumed.
      case PHY_HALTED: {
        int err = phy_clear_interrupt(phydev);
        if (err) break;
        err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
        if (err) break;
        phydev->state = PHY_RESUMING;
        do_resume = true;
        break;
      }
      default:
        break;
    }
  }
  // The resume hook runs after the lock is released, since genphy_resume takes phydev->lock
  // itself. If the hook fails, suspended keeps its value.
  if (do_resume && phydev->drv->resume && phydev->drv->resume(phydev) == 0) phydev->suspended = false;
  else if (do_resume && !phydev->drv->resume) phydev->suspended = false;
}

void phy_stop(phy_device *phydev) {
  mutex_guard g(&phydev->lock);
  if (phydev->state == PHY_HALTED) return;
  // Calls the two helpers directly instead of phy_disable_interrupts, whose error path takes
  // phydev->lock, already held here. Their results are ignored because the PHY is halted either
  // way.
  if (real_irq(phydev)) {
    (void)phy_config_interrupt(phydev, PHY_INTERRUPT_DISABLED);
    (void)phy_clear_interrupt(phydev);
  }
  // Only the state changes here. Dropping the carrier, telling the MAC and suspending the PHY are
  // left to the next pass.
  phydev->state = PHY_HALTED;
}

void phy_state_machine(work_item *work) {
  phy_device *phydev = container_of(to_delayed_work(work), phy_device, state_queue);
  bool needs_aneg = false, do_suspend = false;
  int err = 0;
  // Locked by hand rather than with a guard, because the lock has to be released before the
  // follow-up work at the end of the function.
  mutex_lock(&phydev->lock);
  if (phydev->drv->link_change_notify) phydev->drv->link_change_notify(phydev);
  switch (phydev->state) {
    case PHY_DOWN:
    case PHY_STARTING:
    case PHY_READY:
    case PHY_PENDING:
      break;
    // The state is not changed here: phy_start_aneg moves it to PHY_AN or PHY_FORCING once the
    // configuration has succeeded.
    case PHY_UP:
      needs_aneg = true;
      phydev->link_timeout = PHY_AN_TIMEOUT;
      break;
    case PHY_AN:
      err = phy_read_status(phydev);
      if (err < 0) break;
      if (!phydev->link) {
        phydev->state = PHY_NOLINK;
        carrier(phydev, false);
        report(phydev);
        break;
      }
      err = phy_aneg_done(phydev);
      if (err < 0) break;
      // phy_aneg_done gives a negative error, zero for not finished, or any positive value for
      // done. The positive value may stay in err, since only negative values count as failures at
      // the end.
      if (err > 0) {
        phydev->state = PHY_RUNNING;
        carrier(phydev, true);
        report(phydev);
      } else if (0 == phydev->link_timeout--) {
        needs_aneg = true;
      }
      break;
    case PHY_NOLINK:
      // With a working interrupt there is nothing to poll: phy_change moves the state to
      // PHY_CHANGELINK when the PHY signals.
      if (real_irq(phydev)) break;
      err = phy_read_status(phydev);
      if (err) break;
      if (phydev->link) {
        if (phydev->autoneg == 1) {
          err = phy_aneg_done(phydev);
          if (err < 0) break;
          // The link is up but negotiation is still running, so speed and duplex are not settled.
          // The carrier stays off until PHY_AN sees it complete.
          if (err == 0) {
            phydev->state = PHY_AN;
            phydev->link_timeout = PHY_AN_TIMEOUT;
            break;
          }
        }
        phydev->state = PHY_RUNNING;
        carrier(phydev, true);
        report(phydev);
      }
      break;
    case PHY_FORCING:
      // Only the link bit is refreshed. Speed and duplex were forced and need not be worked out
      // from the partner.
      err = genphy_update_link(phydev);
      if (err) break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        carrier(phydev, true);
      } else if (0 == phydev->link_timeout--) {
        needs_aneg = true;
      }
      report(phydev);
      break;
    case PHY_RUNNING:
      if (!real_irq(phydev)) {
        // phy_read_status overwrites phydev->link, so the old value is saved for the comparison. A
        // change only selects PHY_CHANGELINK; the carrier and the MAC are updated in the following
        // pass.
        int old_link = phydev->link;
        err = phy_read_status(phydev);
        if (err) break;
        if (old_link != phydev->link) phydev->state = PHY_CHANGELINK;
      }
      break;
    case PHY_CHANGELINK:
      err = phy_read_status(phydev);
      if (err) break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        carrier(phydev, true);
      } else {
        phydev->state = PHY_NOLINK;
        carrier(phydev, false);
      }
      report(phydev);
      if (real_irq(phydev)) err = phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
      break;
    case PHY_HALTED:
      // The link flag makes this run once. It is cleared here, so later passes over a halted PHY
      // do nothing.
      if (phydev->link) {
        phydev->link = 0;
        carrier(phydev, false);
        report(phydev);
        do_suspend = true;
      }
      break;
    case PHY_RESUMING:
      if (phydev->autoneg) {
        err = phy_aneg_done(phydev);
        if (err < 0) break;
        if (err == 0) {
          phydev->state = PHY_AN;
          phydev->link_timeout = PHY_AN_TIMEOUT;
          break;
        }
      }
      err = phy_read_status(phydev);
      if (err) break;
      if (phydev->link) {
        phydev->state = PHY_RUNNING;
        carrier(phydev, true);
      } else {
        phydev->state = PHY_NOLINK;
      }
      report(phydev);
      break;
  }
  // phy_start_aneg and phy_error take the lock, and so does a suspend hook such as genphy_suspend;
  // calling them any earlier would deadlock.
  mutex_unlock(&phydev->lock);
  if (needs_aneg)
    err = phy_start_aneg(phydev);
  else if (do_suspend)
    phy_suspend(phydev);
  if (err < 0) phy_error(phydev);
  // Queued in every state, halted included, so the machine keeps running until phy_stop_machine
  // cancels it.
  queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, PHY_STATE_TIME);
}

void phy_change(work_item *work) {
  phy_device *phydev = container_of(work, phy_device, phy_queue);
  // On a shared line another device may have raised the interrupt. The handler's disable is then
  // undone and the state left alone.
  if (phydev->drv->did_interrupt && !phydev->drv->did_interrupt(phydev)) {
    __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    enable_irq((unsigned)phydev->irq);
    return;
  }
  // On this failure the line stays disabled and counted in irq_disable until phy_stop_interrupts
  // balances it.
  if (phy_disable_interrupts(phydev)) return;
  {
    mutex_guard g(&phydev->lock);
    if (phydev->state == PHY_RUNNING || phydev->state == PHY_NOLINK) phydev->state = PHY_CHANGELINK;
  }
  __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
  enable_irq((unsigned)phydev->irq);
  // The PHY was masked above, so it has to be enabled again, unless it was halted in the meantime.
  if (phydev->state != PHY_HALTED && phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED)) {
    disable_irq((unsigned)phydev->irq);
    __atomic_add_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    phy_error(phydev);
    return;
  }
  // Replaces the waiting pass, up to PHY_STATE_TIME away, with an immediate one, so the change is
  // handled at once. The lock must not be held here, as the cancel waits for a running pass.
  cancel_delayed_work_sync(&phydev->state_queue);
  queue_delayed_work(system_power_efficient_wq, &phydev->state_queue, 0);
}

int phy_start_interrupts(phy_device *phydev) {
  // Reset before request_irq, because the handler can run and count as soon as it is installed.
  phydev->irq_disable = 0;
  if (request_irq((unsigned)phydev->irq, phy_interrupt, IRQ_REQ_SHARED, "phy_interrupt", phydev) < 0) {
    pr_warn("libphy: %s: Can't get IRQ %d (PHY)\n", phydev->bus->name, phydev->irq);
    // Failure to get the line is not an error: real_irq is now false and the state machine polls
    // instead.
    phydev->irq = PHY_POLL;
    return 0;
  }
  int err = phy_clear_interrupt(phydev);
  if (err < 0) return err;
  return phy_config_interrupt(phydev, PHY_INTERRUPT_ENABLED);
}

int phy_stop_interrupts(phy_device *phydev) {
  int err = phy_disable_interrupts(phydev);
  if (err) phy_error(phydev);
  // The order matters: once the handler is gone no new work can be queued, then the pending work
  // is cancelled or waited for, and only then is irq_disable final. Each remaining count is one
  // disable that phy_change did not undo, and a shared line would otherwise stay off for its other
  // users.
  free_irq((unsigned)phydev->irq, phydev);
  cancel_work_sync(&phydev->phy_queue);
  while (__atomic_load_n(&phydev->irq_disable, __ATOMIC_RELAXED) > 0) {
    __atomic_sub_fetch(&phydev->irq_disable, 1, __ATOMIC_RELAXED);
    enable_irq((unsigned)phydev->irq);
  }
  return err;
}

void phy_mac_interrupt(phy_device *phydev, int new_link) {
  cancel_work_sync(&phydev->phy_queue);
  phydev->link = new_link;
  schedule_work(&phydev->phy_queue);
}

void phy_print_status(phy_device *phydev) {
  if (!phydev->attached_dev) return;
  if (!phydev->link) {
    netdev_info(phydev->attached_dev, "Link is Down\n");
    return;
  }
  const char *sp;
  switch (phydev->speed) {
    case SPEED_10: sp = "10Mbps"; break;
    case SPEED_100: sp = "100Mbps"; break;
    case SPEED_1000: sp = "1Gbps"; break;
    case SPEED_2500: sp = "2.5Gbps"; break;
    case SPEED_10000: sp = "10Gbps"; break;
    case SPEED_UNKNOWN: sp = "Unknown"; break;
    default: sp = "Unsupported (update phy)"; break;
  }
  netdev_info(phydev->attached_dev, "Link is Up - %s/%s - flow control %s\n", sp,
              phydev->duplex == DUPLEX_FULL ? "Full" : "Half", phydev->pause ? "rx/tx" : "off");
}

int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd) {
  cmd->supported = phydev->supported;
  cmd->advertising = phydev->advertising;
  cmd->lp_advertising = phydev->lp_advertising;
  ethtool_cmd_speed_set(cmd, (u32)phydev->speed);
  // The narrowing is visible to the caller: the initial duplex of -1 is reported as 0xff.
  cmd->duplex = (u8)phydev->duplex;
  cmd->port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? 4 : 2;
  cmd->phy_address = (u8)phydev->addr;
  cmd->transceiver = phydev->is_internal ? 0 : 1;
  cmd->autoneg = (u8)phydev->autoneg;
  cmd->eth_tp_mdix_ctrl = phydev->mdix;
  return 0;
}

// All checks come before the first write to phydev, so a refused request leaves the PHY's settings
// unchanged. Forced mode accepts 10, 100 and 1000 only, and phy_start_aneg may lower an accepted
// speed further to one the PHY supports.
int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd) {
  u32 speed = ethtool_cmd_speed(cmd);
  if (cmd->phy_address != phydev->addr) return -EINVAL;
  cmd->advertising &= phydev->supported;
  if (cmd->autoneg != 0 && cmd->autoneg != 1) return -EINVAL;
  if (cmd->autoneg == 1 && cmd->advertising == 0) return -EINVAL;
  if (cmd->autoneg == 0 && ((speed != SPEED_1000 && speed != SPEED_100 && speed != SPEED_10) ||
                            (cmd->duplex != DUPLEX_HALF && cmd->duplex != DUPLEX_FULL)))
    return -EINVAL;
  phydev->autoneg = cmd->autoneg;
  phydev->speed = (int)speed;
  phydev->advertising = cmd->advertising;
  if (cmd->autoneg == 1)
    phydev->advertising |= SUPPORTED_Autoneg;
  else
    phydev->advertising &= ~SUPPORTED_Autoneg;
  phydev->duplex = cmd->duplex;
  phydev->mdix = cmd->eth_tp_mdix_ctrl;
  return phy_start_aneg(phydev);
}

void phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  if (phydev->drv && phydev->drv->get_wol) phydev->drv->get_wol(phydev, wol);
}

int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo *wol) {
  if (phydev->drv && phydev->drv->set_wol) return phydev->drv->set_wol(phydev, wol);
  return -EOPNOTSUPP;
}

// Reaches a clause-45 register through two clause-22 registers. The first two writes select the
// device and register, and the second control write turns MII_MMD_DATA from address into contents.
// mdio_lock is held over all four accesses, because another access in between could change the
// selection. Here prtad is the register number and addr the PHY's bus address.
int phy_read_mmd_indirect(phy_device *phydev, int prtad, int devad, int addr) {
  mii_bus *bus = phydev->bus;
  mutex_guard g(&bus->mdio_lock);
  bus->write(bus, addr, MII_MMD_CTRL, (u16)devad);
  bus->write(bus, addr, MII_MMD_DATA, (u16)prtad);
  bus->write(bus, addr, MII_MMD_CTRL, (u16)(devad | 0x4000));
  return bus->read(bus, addr, MII_MMD_DATA);
}

void phy_write_mmd_indirect(phy_device *phydev, int prtad, int devad, int addr, u32 data) {
  mii_bus *bus = phydev->bus;
  mutex_guard g(&bus->mdio_lock);
  bus->write(bus, addr, MII_MMD_CTRL, (u16)devad);
  bus->write(bus, addr, MII_MMD_DATA, (u16)prtad);
  bus->write(bus, addr, MII_MMD_CTRL, (u16)(devad | 0x4000));
  bus->write(bus, addr, MII_MMD_DATA, (u16)data);
}

// Returns at the first failed read, so data may be partly filled when the result is negative.
int phy_ethtool_get_eee(phy_device *phydev, ethtool_eee *data) {
  int val = read_mmd(phydev, 3, 20);
  if (val < 0) return val;
  data->supported = mmd_eee_to_ethtool((u16)val);
  val = read_mmd(phydev, 7, 60);
  if (val < 0) return val;
  data->advertised = mmd_eee_to_ethtool((u16)val);
  val = read_mmd(phydev, 7, 61);
  if (val < 0) return val;
  data->lp_advertised = mmd_eee_to_ethtool((u16)val);
  return 0;
}

int phy_ethtool_set_eee(phy_device *phydev, ethtool_eee *data) {
  write_mmd(phydev, 7, 60, ethtool_to_mmd_eee(data->advertised));
  return 0;
}

int phy_get_eee_err(phy_device *phydev) { return read_mmd(phydev, 3, 22); }

int phy_init_eee(phy_device *phydev, bool clk_stop_enable) {
  if (phydev->duplex != DUPLEX_FULL) return -EPROTONOSUPPORT;
  int iface = phydev->interface;
  // The range test needs the RGMII constants to be consecutive. Internal PHYs pass whatever their
  // interface is.
  bool ok_iface = iface == PHY_INTERFACE_MODE_MII || iface == PHY_INTERFACE_MODE_GMII ||
                  (iface >= PHY_INTERFACE_MODE_RGMII && iface <= PHY_INTERFACE_MODE_RGMII_TXID);
  if (!ok_iface && !phydev->is_internal) return -EPROTONOSUPPORT;
  int status = phy_read_status(phydev);
  if (status) return status;
  int cap = read_mmd(phydev, 3, 20);
  // A read error and an empty ability register are treated alike: EEE is not available.
  if (cap <= 0) return -EPROTONOSUPPORT;
  u32 cap32 = mmd_eee_to_ethtool((u16)cap);
  if (!cap32) return -EPROTONOSUPPORT;
  int lp = read_mmd(phydev, 7, 61);
  if (lp <= 0) return -EPROTONOSUPPORT;
  int adv = read_mmd(phydev, 7, 60);
  if (adv <= 0) return -EPROTONOSUPPORT;
  u32 common = mmd_eee_to_ethtool((u16)adv) & mmd_eee_to_ethtool((u16)lp);
  unsigned idx = phy_find_valid(phy_find_setting(phydev->speed, phydev->duplex), common);
  // phy_find_valid may have moved on to a slower mode or fallen back to the last row, so the
  // result is checked. At 1000 full with only 100baseT_Full in common it returns index 7, whose
  // speed of 100 differs from 1000, and EEE is refused.
  if (settings[idx].speed != phydev->speed || settings[idx].duplex != phydev->duplex ||
      !(settings[idx].setting & common))
    return -EPROTONOSUPPORT;
  if (clk_stop_enable) {
    int val = read_mmd(phydev, 3, 0);
    if (val < 0) return val;
    write_mmd(phydev, 3, 0, (u32)val | 0x400);
  }
  return 0;
}

int phy_ethtool_ioctl(phy_device *phydev, u32 useraddr) {
  u32 cmd;
  if (copy_from_user(&cmd, useraddr, sizeof(cmd))) return -EFAULT;
  switch (cmd) {
    case 1: {  // get settings
      ethtool_cmd ecmd;
      // phy_ethtool_gset fills only some of the fields, while the whole structure is copied to
      // user space.
      memset(&ecmd, 0, sizeof(ecmd));
      ecmd.cmd = 1;
      (void)phy_ethtool_gset(phydev, &ecmd);
      if (copy_to_user(useraddr, &ecmd, sizeof(ecmd))) return -EFAULT;
      return 0;
    }
    case 2: {  // set settings
      ethtool_cmd ecmd;
      if (copy_from_user(&ecmd, useraddr, sizeof(ecmd))) return -EFAULT;
      return phy_ethtool_sset(phydev, &ecmd);
    }
    case 9: {  // restart autonegotiation, when it is on
      int val = phy_read(phydev, 0);
      if (val < 0) return val;
      if (!(val & 0x1000)) return -EINVAL;
      return phy_write(phydev, 0, (u16)(val | 0x200)) < 0 ? -EIO : 0;
    }
    case 10: {  // get link
      int val = phy_read(phydev, 1);
      ethtool_value edata = {10, 0};
      // A failed read is reported as link down, not as an error.
      edata.data = val >= 0 && (val & 0x4) ? 1 : 0;
      if (copy_to_user(useraddr, &edata, sizeof(edata))) return -EFAULT;
      return 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}

int phy_mii_ioctl(phy_device *phydev, void *ifr, int cmd) {
  // The MII data lies 16 bytes into the request structure and is changed in place, so results go
  // back through the same memory.
  mii_ioctl_data *mii = (mii_ioctl_data *)((char *)ifr + 16);
  u16 val = mii->val_in;
  bool change_autoneg = false;
  switch (cmd) {
    case SIOCGMIIPHY:
      mii->phy_id = (u16)phydev->addr;
      [[fallthrough]];
    case SIOCGMIIREG:
      mii->val_out = (u16)mdiobus_read(phydev->bus, mii->phy_id, mii->reg_num);
      return 0;
    case SIOCSMIIREG:
      // Writes to this PHY are mirrored into phydev, so that the state machine agrees with what
      // user space puts in the registers. Writes to other addresses on the bus go straight
      // through.
      if (mii->phy_id == phydev->addr) {
        switch (mii->reg_num) {
          case MII_BMCR:
            if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
              if (phydev->autoneg == 1) change_autoneg = true;
              phydev->autoneg = 0;
              phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
              phydev->speed = (val & BMCR_SPEED1000) ? SPEED_1000 : (val & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
            } else {
              if (phydev->autoneg == 0) change_autoneg = true;
              phydev->autoneg = 1;
            }
            break;
          case MII_ADVERTISE: {
            u32 adv = 0;
            if (val & ADVERTISE_10HALF) adv |= SUPPORTED_10baseT_Half;
            if (val & ADVERTISE_10FULL) adv |= SUPPORTED_10baseT_Full;
            if (val & ADVERTISE_100HALF) adv |= SUPPORTED_100baseT_Half;
            if (val & ADVERTISE_100FULL) adv |= SUPPORTED_100baseT_Full;
            if (val & ADVERTISE_PAUSE_CAP) adv |= SUPPORTED_Pause;
            if (val & ADVERTISE_PAUSE_ASYM) adv |= SUPPORTED_Asym_Pause;
            phydev->advertising = adv;
            change_autoneg = true;
            break;
          }
          default:
            break;
        }
      }
      mdiobus_write(phydev->bus, mii->phy_id, mii->reg_num, val);
      // A reset loses the configuration, so the PHY is set up again, fixups included.
      if (mii->phy_id == phydev->addr && mii->reg_num == MII_BMCR && (val & BMCR_RESET)) return phy_init_hw(phydev);
      if (change_autoneg) return phy_start_aneg(phydev);
      return 0;
    case 0x89b0:
      if (phydev->drv->hwtstamp) return phydev->drv->hwtstamp(phydev, ifr);
      return -EOPNOTSUPP;
    default:
      return -EOPNOTSUPP;
  }
}
