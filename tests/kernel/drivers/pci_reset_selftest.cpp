// Resets of physical slots through a hot-plug controller's record, the slot
// as a function's reset method, the bus behind a bridge, and the bound
// driver's reset notification, on software buses whose functions have no
// other way to be reset.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/completion.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/module.h>
#include <veska/mutex.h>
#include <veska/pci.h>
#include <veska/selftest.h>
#include <veska/slab.h>

#include "../../drivers/pci/pci_regs.h"
#include "pci_sw_bus.h"
#include "pci_x_bus.h"

namespace {

constexpr u16 kVendor = 0x1234;

u16 command_of(pci_dev *d) {
  u16 cmd = 0;
  pci_read_config_word(d, PCI_COMMAND, &cmd);
  return cmd;
}

// --- a hot-plug controller record ---------------------------------------------------

// What the record's reset operation saw on each call.
struct slot_calls {
  int probes, resets;
  int answer;               // what the operation returns
  module *owner;            // its driver, whose count is looked at during the call
  int owner_refs;           // that count during the last call
  pci_dev *watched[3];      // functions whose state a reset looks at
  u16 command[3];           // their command registers during the last reset
  bool locked[3];           // configuration blocked and device lock held
} calls;

int test_reset_slot(hotplug_slot *, int probe) {
  calls.owner_refs = calls.owner ? module_refcount(calls.owner) : -1;
  if (probe) {
    calls.probes++;
    return 0;
  }
  calls.resets++;
  for (int i = 0; i < 3; i++) {
    pci_dev *d = calls.watched[i];
    if (!d) continue;
    calls.command[i] = command_of(d);
    calls.locked[i] = d->block_cfg_access && mutex_is_locked(&d->dev.mutex);
  }
  return calls.answer;
}

// A module record standing for the controller driver: live with its base
// count, or on its way out.
module *test_owner(module_state state) {
  auto *m = (module *)kzalloc(sizeof(module), GFP_KERNEL);
  if (!m) return nullptr;
  m->state = state;
  m->refcnt = 1;
  return m;
}

struct [[nodiscard]] owner_scope {
  module *live = test_owner(MODULE_STATE_LIVE), *going = test_owner(MODULE_STATE_GOING);
  owner_scope() = default;
  owner_scope(const owner_scope &) = delete;
  owner_scope &operator=(const owner_scope &) = delete;
  ~owner_scope() {
    kfree(live);
    kfree(going);
  }
};

SELFTEST(pci_reset, slot_reset_through_the_hotplug_record) {
  owner_scope owners;
  ASSERT_TRUE(owners.live && owners.going);
  sw_bus *b = sw_new(0xa0);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(0, 0), kVendor, 0x00a0, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = find(bus, PCI_DEVFN(0, 0));
  ASSERT_TRUE(d);
  // Without a slot nothing resets a plain function on a root bus.
  EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);
  EXPECT_EQ(pci_probe_reset_slot(nullptr), -ENOTTY);
  EXPECT_EQ(pci_reset_slot(nullptr), -ENOTTY);
  pci_slot *slot = pci_create_slot(bus, 0, "rs0", nullptr);
  ASSERT_TRUE(!IS_ERR(slot));
  ASSERT_TRUE(d->slot == slot);
  // A slot no controller claimed cannot be reset.
  EXPECT_EQ(pci_probe_reset_slot(slot), -ENOTTY);
  EXPECT_EQ(pci_try_reset_slot(slot), -ENOTTY);
  EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);

  hotplug_slot_ops ops = {.owner = owners.live, .reset_slot = test_reset_slot};
  hotplug_slot hp = {.ops = &ops, .slot = slot};
  slot->hotplug = &hp;
  calls = {};
  calls.owner = owners.live;
  calls.watched[0] = d;
  int writes = b->writes;
  EXPECT_EQ(pci_probe_reset_slot(slot), 0);
  EXPECT_EQ(calls.probes, 1);
  EXPECT_EQ(calls.owner_refs, 1);  // held during the call
  EXPECT_EQ(module_refcount(owners.live), 0);
  EXPECT_EQ(b->writes, writes);  // probing touches nothing
  // The function alone in its slot is reset through it.
  EXPECT_EQ(pci_probe_reset_function(d), 0);
  EXPECT_EQ(calls.probes, 2);

  // A reset finds the function saved, disabled and locked, and it comes back.
  ASSERT_TRUE(pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER) == 0);
  ASSERT_TRUE(pci_write_config_byte(d, PCI_INTERRUPT_LINE, 0x5a) == 0);
  EXPECT_EQ(pci_reset_slot(slot), 0);
  EXPECT_EQ(calls.resets, 1);
  EXPECT_EQ(calls.command[0], PCI_COMMAND_INTX_DISABLE);
  EXPECT_TRUE(calls.locked[0]);
  EXPECT_EQ(calls.owner_refs, 1);
  EXPECT_EQ(module_refcount(owners.live), 0);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  EXPECT_FALSE(d->block_cfg_access);
  EXPECT_FALSE(mutex_is_locked(&d->dev.mutex));
  // The function's own reset takes the same way, under its locks.
  calls.command[0] = 0;
  calls.locked[0] = false;
  EXPECT_EQ(pci_reset_function(d), 0);
  EXPECT_EQ(calls.resets, 2);
  EXPECT_EQ(calls.command[0], PCI_COMMAND_INTX_DISABLE);
  EXPECT_TRUE(calls.locked[0]);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  // The controller's error comes back, with the function restored.
  calls.answer = -EIO;
  EXPECT_EQ(pci_reset_slot(slot), -EIO);
  EXPECT_EQ(pci_reset_function(d), -EIO);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  calls.answer = 0;

  // The try form gives up on a function someone holds, and restores it.
  device_lock(&d->dev);
  int resets = calls.resets;
  EXPECT_EQ(pci_try_reset_slot(slot), -EAGAIN);
  EXPECT_EQ(pci_try_reset_function(d), -EAGAIN);
  EXPECT_EQ(calls.resets, resets);
  EXPECT_FALSE(d->block_cfg_access);
  device_unlock(&d->dev);
  EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
  EXPECT_EQ(pci_try_reset_slot(slot), 0);
  EXPECT_EQ(calls.resets, resets + 1);
  EXPECT_FALSE(mutex_is_locked(&d->dev.mutex));

  // No reset operation, an owner on its way out, a function that must not
  // see a bus reset: the slot is no way to reset it.
  struct {
    module *owner;
    int (*reset_slot)(hotplug_slot *, int);
    u32 dev_flags;
  } refused[] = {
      {owners.live, nullptr, 0},
      {owners.going, test_reset_slot, 0},
      {owners.live, test_reset_slot, PCI_DEV_FLAGS_NO_BUS_RESET},
  };
  for (auto &r : refused) {
    ops.owner = r.owner;
    ops.reset_slot = r.reset_slot;
    u32 flags = d->dev_flags;
    d->dev_flags |= r.dev_flags;
    int probes = calls.probes;
    resets = calls.resets;
    EXPECT_EQ(pci_probe_reset_slot(slot), -ENOTTY);
    EXPECT_EQ(pci_reset_slot(slot), -ENOTTY);
    EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);
    EXPECT_EQ(calls.probes, probes);
    EXPECT_EQ(calls.resets, resets);
    d->dev_flags = flags;
  }
  EXPECT_EQ(module_refcount(owners.going), 0);
  slot->hotplug = nullptr;
  pci_destroy_slot(slot);
  EXPECT_TRUE(d->slot == nullptr);
}

// Two functions of one device share a slot: the slot resets both, but it is
// no way to reset one of them alone.
SELFTEST(pci_reset, slot_shared_by_two_functions) {
  owner_scope owners;
  ASSERT_TRUE(owners.live);
  sw_bus *b = sw_new(0xa1);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(1, 0), kVendor, 0x00a1, 0xff0000, 0x80);
  sw_add(PCI_DEVFN(1, 1), kVendor, 0x00a1, 0xff0000);
  sw_add(PCI_DEVFN(2, 0), kVendor, 0x00a2, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *f0 = find(bus, PCI_DEVFN(1, 0)), *f1 = find(bus, PCI_DEVFN(1, 1)), *other = find(bus, PCI_DEVFN(2, 0));
  ASSERT_TRUE(f0 && f1 && other);
  pci_slot *slot = pci_create_slot(bus, 1, "rs1", nullptr);
  ASSERT_TRUE(!IS_ERR(slot));
  EXPECT_TRUE(f0->slot == slot && f1->slot == slot && !other->slot);
  hotplug_slot_ops ops = {.owner = owners.live, .reset_slot = test_reset_slot};
  hotplug_slot hp = {.ops = &ops, .slot = slot};
  slot->hotplug = &hp;
  calls = {};
  calls.owner = owners.live;
  calls.watched[0] = f0;
  calls.watched[1] = f1;
  calls.watched[2] = other;
  EXPECT_EQ(pci_probe_reset_function(f0), -ENOTTY);
  EXPECT_EQ(pci_probe_reset_function(f1), -ENOTTY);
  EXPECT_EQ(calls.probes, 0);
  EXPECT_EQ(pci_probe_reset_slot(slot), 0);

  pci_dev *const all[] = {f0, f1, other};
  for (pci_dev *d : all) ASSERT_TRUE(pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY) == 0);
  EXPECT_EQ(pci_reset_slot(slot), 0);
  EXPECT_EQ(calls.resets, 1);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(calls.command[i], PCI_COMMAND_INTX_DISABLE);
    EXPECT_TRUE(calls.locked[i]);
  }
  // The function outside the slot was neither disabled nor locked.
  EXPECT_EQ(calls.command[2], PCI_COMMAND_MEMORY);
  EXPECT_FALSE(calls.locked[2]);
  for (pci_dev *d : all) EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY);

  // The second function busy: the first is unlocked again, both restored.
  device_lock(&f1->dev);
  EXPECT_EQ(pci_try_reset_slot(slot), -EAGAIN);
  device_unlock(&f1->dev);
  EXPECT_EQ(calls.resets, 1);
  for (int i = 0; i < 2; i++) {
    pci_dev *d = all[i];
    EXPECT_FALSE(d->block_cfg_access);
    EXPECT_FALSE(mutex_is_locked(&d->dev.mutex));
    EXPECT_EQ(command_of(d), PCI_COMMAND_MEMORY);
  }
  // Either function flagged against bus resets keeps the slot from one.
  f1->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
  EXPECT_EQ(pci_probe_reset_slot(slot), -ENOTTY);
  f1->dev_flags &= ~PCI_DEV_FLAGS_NO_BUS_RESET;
  EXPECT_EQ(module_refcount(owners.live), 0);
  slot->hotplug = nullptr;
  pci_destroy_slot(slot);
}

// --- the driver's reset notification -------------------------------------------------

struct notice {
  bool prepare;
  bool saved;   // the function's state was saved at the time
  u16 command;  // its command register then
};
notice notices[4];
int nnotices;

void test_reset_notify(pci_dev *dev, bool prepare) {
  if (nnotices < 4) notices[nnotices] = {prepare, (bool)dev->state_saved, command_of(dev)};
  nnotices++;
}

const pci_error_handlers notify_handlers = {.reset_notify = test_reset_notify};
const pci_device_id notify_ids[] = {{kVendor, 0x00a3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                    {kVendor, 0x00a9, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
                                    {0, 0, 0, 0, 0, 0, 0}};

int notify_probe(pci_dev *, const pci_device_id *) { return 0; }

pci_driver notify_driver = {.node = {}, .name = "pci-reset-notify", .id_table = notify_ids, .probe = notify_probe,
                            .remove = nullptr, .suspend = nullptr, .suspend_late = nullptr,
                            .resume_early = nullptr, .resume = nullptr, .shutdown = nullptr,
                            .sriov_configure = nullptr, .err_handler = &notify_handlers, .driver = {},
                            .dynids = {}};

SELFTEST(pci_reset, bound_driver_is_told_before_and_after) {
  owner_scope owners;
  ASSERT_TRUE(owners.live);
  sw_bus *b = sw_new(0xa2);
  ASSERT_TRUE(b);
  sw_scope scope(b);
  sw_add(PCI_DEVFN(0, 0), kVendor, 0x00a3, 0xff0000);
  pci_bus *bus = scope.bus = sw_scan(b);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  pci_dev *d = find(bus, PCI_DEVFN(0, 0));
  ASSERT_TRUE(d);
  ASSERT_TRUE(pci_register_driver(&notify_driver) == 0);
  EXPECT_TRUE(d->driver == &notify_driver);
  pci_slot *slot = pci_create_slot(bus, 0, "rs2", nullptr);
  ASSERT_TRUE(!IS_ERR(slot));
  hotplug_slot_ops ops = {.owner = owners.live, .reset_slot = test_reset_slot};
  hotplug_slot hp = {.ops = &ops, .slot = slot};
  slot->hotplug = &hp;
  calls = {};
  ASSERT_TRUE(pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY) == 0);

  // A probe is no reset: the driver hears nothing.
  nnotices = 0;
  EXPECT_EQ(pci_probe_reset_function(d), 0);
  EXPECT_EQ(pci_probe_reset_slot(slot), 0);
  EXPECT_EQ(nnotices, 0);
  // Told before its function is saved and disabled, and after it is back;
  // the same for a busy function the try forms gave up on.
  int (*const forms[])(pci_dev *, pci_slot *) = {
      [](pci_dev *dev, pci_slot *) { return pci_reset_function(dev); },
      [](pci_dev *, pci_slot *s) { return pci_reset_slot(s); },
      [](pci_dev *dev, pci_slot *) { return pci_try_reset_function(dev); },
      [](pci_dev *, pci_slot *s) { return pci_try_reset_slot(s); },
  };
  for (int i = 0; i < 4; i++) {
    bool busy = i >= 2;
    nnotices = 0;
    if (busy) device_lock(&d->dev);
    EXPECT_EQ(forms[i](d, slot), busy ? -EAGAIN : 0);
    if (busy) device_unlock(&d->dev);
    EXPECT_EQ(nnotices, 2);
    EXPECT_TRUE(notices[0].prepare);
    EXPECT_FALSE(notices[0].saved);
    EXPECT_EQ(notices[0].command, PCI_COMMAND_MEMORY);
    EXPECT_FALSE(notices[1].prepare);
    EXPECT_EQ(notices[1].command, PCI_COMMAND_MEMORY);  // restored first
  }
  // Without a driver the function is reset all the same.
  device_release_driver(&d->dev);
  nnotices = 0;
  EXPECT_EQ(pci_reset_function(d), 0);
  EXPECT_EQ(nnotices, 0);
  pci_unregister_driver(&notify_driver);
  slot->hotplug = nullptr;
  pci_destroy_slot(slot);
}


// The function alone behind a bridge is reset with its bus: a pulse of the
// bridge's secondary-bus reset bit and a second for the bus to come back.
SELFTEST(pci_reset, bus_behind_a_bridge_and_its_driver) {
  xbus *b = x_new(0xa3);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &br = xadd(b, 0, 0, kVendor, 0x00a8, 4);
  br.cfg[0x0e] = 1;
  w32(br, 8, 0x060400u << 8);
  xfn &ep = xadd(b, 1, 0, kVendor, 0x00a9, 0);
  ep.busnr = 1;
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_bus_add_devices(bus);
  pci_dev *bridge = xdev(bus, 0);
  ASSERT_TRUE(bridge && bridge->subordinate);
  pci_bus *child = bridge->subordinate;
  pci_dev *d = xdev(child, 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(pci_register_driver(&notify_driver) == 0);
  EXPECT_TRUE(d->driver == &notify_driver);
  ASSERT_TRUE(pci_write_config_word(d, PCI_COMMAND, PCI_COMMAND_MEMORY) == 0);
  EXPECT_EQ(pci_probe_reset_function(d), 0);
  EXPECT_EQ(pci_probe_reset_bus(child), 0);
  EXPECT_EQ(pci_probe_reset_bus(bus), -ENOTTY);  // a root bus has no bridge

  // Through the function and through its bus: told before and after, the
  // bridge's bit 6 set then cleared, a second's wait.
  int (*const forms[])(pci_dev *) = {
      [](pci_dev *dev) { return pci_reset_function(dev); },
      [](pci_dev *dev) { return pci_reset_bus(dev->bus); },
  };
  for (auto form : forms) {
    nnotices = 0;
    int from = b->nlog;
    unsigned long before = jiffies;
    EXPECT_EQ(form(d), 0);
    EXPECT_TRUE(jiffies - before >= msecs_to_jiffies(1000));
    int set = logged_write(b, from, PCI_BRIDGE_CONTROL);
    ASSERT_TRUE(set >= 0);
    EXPECT_EQ(b->log[set].val & PCI_BRIDGE_CTL_BUS_RESET, (u32)PCI_BRIDGE_CTL_BUS_RESET);
    int clear = logged_write(b, set + 1, PCI_BRIDGE_CONTROL);
    ASSERT_TRUE(clear > set);
    EXPECT_EQ(b->log[clear].val & PCI_BRIDGE_CTL_BUS_RESET, 0u);
    EXPECT_EQ(nnotices, 2);
    EXPECT_TRUE(notices[0].prepare);
    EXPECT_EQ(notices[0].command, PCI_COMMAND_MEMORY);
    EXPECT_FALSE(notices[1].prepare);
    EXPECT_EQ(notices[1].command, PCI_COMMAND_MEMORY);
  }
  // A busy function: no pulse, but the driver still hears both halves.
  device_lock(&d->dev);
  nnotices = 0;
  int from = b->nlog;
  EXPECT_EQ(pci_try_reset_bus(child), -EAGAIN);
  device_unlock(&d->dev);
  EXPECT_EQ(logged_write(b, from, PCI_BRIDGE_CONTROL), -1);
  EXPECT_EQ(nnotices, 2);
  EXPECT_EQ(r16(ep, PCI_COMMAND), PCI_COMMAND_MEMORY);
  // A function that must not see a bus reset keeps its bus from one.
  d->dev_flags |= PCI_DEV_FLAGS_NO_BUS_RESET;
  EXPECT_EQ(pci_probe_reset_bus(child), -ENOTTY);
  EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);
  d->dev_flags &= ~PCI_DEV_FLAGS_NO_BUS_RESET;
  pci_unregister_driver(&notify_driver);
}

// Two functions of one device behind a bridge: resetting the bus would
// reset both, so neither has a reset of its own; the bus still has one.
SELFTEST(pci_reset, two_functions_behind_a_bridge_have_no_method) {
  xbus *b = x_new(0xa7);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &br = xadd(b, 0, 0, kVendor, 0x00aa, 4);
  br.cfg[0x0e] = 1;
  w32(br, 8, 0x060400u << 8);
  xfn &f0 = xadd(b, 1, PCI_DEVFN(0, 0), kVendor, 0x00ab, 0);
  f0.busnr = 1;
  f0.cfg[0x0e] = 0x80;
  xadd(b, 2, PCI_DEVFN(0, 1), kVendor, 0x00ab, 0).busnr = 1;
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *bridge = xdev(bus, 0);
  ASSERT_TRUE(bridge && bridge->subordinate);
  for (unsigned fn = 0; fn < 2; fn++) {
    pci_dev *d = xdev(bridge->subordinate, PCI_DEVFN(0, fn));
    ASSERT_TRUE(d);
    EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);
  }
  EXPECT_EQ(pci_probe_reset_bus(bridge->subordinate), 0);
}

// --- the power-management reset and blocked user access -----------------------------

// An endpoint with a power-management capability after its PCI Express one,
// no-soft-reset clear, and function-level reset only when asked for.
xfn &pm_endpoint(xbus *b, u16 device, bool flr) {
  xfn &f = xadd(b, 0, 0, kVendor, device, 0);
  f.cfg[PCIE + 1] = 0x50;
  f.cfg[0x50] = PCI_CAP_ID_PM;
  w16(f, 0x52, 3);  // version 3, no D1 or D2
  if (flr) w32(f, PCIE + 4, PCI_EXP_DEVCAP_FLR);
  return f;
}

// Without function-level reset the function goes through D3hot and back,
// which only a function in D0 may do.
SELFTEST(pci_reset, pm_reset_needs_the_function_in_d0) {
  xbus *b = x_new(0xa8);
  ASSERT_TRUE(b);
  x_scope scope(b);
  xfn &f = pm_endpoint(b, 0x00b0, false);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d && d->pm_cap == 0x50);
  EXPECT_EQ(pci_probe_reset_function(d), 0);
  d->current_state = PCI_D3hot;
  EXPECT_EQ(__pci_reset_function_locked(d), -EINVAL);
  EXPECT_EQ(r16(f, 0x54) & 3, 0);  // nothing written
  d->current_state = PCI_D0;
  int from = b->nlog;
  unsigned long start = jiffies;
  EXPECT_EQ(__pci_reset_function_locked(d), 0);
  EXPECT_TRUE(jiffies - start >= 2 * msecs_to_jiffies(d->d3_delay));
  int to_d3 = logged_write(b, from, 0x54);
  ASSERT_TRUE(to_d3 >= 0);
  EXPECT_EQ(b->log[to_d3].val & 3, 3u);
  int to_d0 = logged_write(b, to_d3 + 1, 0x54);
  ASSERT_TRUE(to_d0 >= 0);
  EXPECT_EQ(b->log[to_d0].val & 3, 0u);
  // With no-soft-reset set the method does not apply, and nothing else does.
  w16(f, 0x54, 0x0008);
  EXPECT_EQ(pci_probe_reset_function(d), -ENOTTY);
}

struct user_read {
  pci_dev *dev;
  bool saw_block;       // the read was issued while the reset held the function
  bool done_unblocked;  // and came back only once it had let go
  u32 value;
  int rc;
  completion done;
};

int user_reader(void *data) {
  auto *u = (user_read *)data;
  for (int i = 0; i < 200 && !u->dev->block_cfg_access; i++) msleep(1);
  u->saw_block = u->dev->block_cfg_access;
  u->rc = pci_user_read_config_dword(u->dev, 0, &u->value);
  u->done_unblocked = !u->dev->block_cfg_access;
  complete(&u->done);
  return 0;
}

// A program's read of the configuration space issued during a function-level
// reset sleeps until the reset is over, then completes.
SELFTEST(pci_reset, user_config_read_waits_for_the_reset) {
  xbus *b = x_new(0xa9);
  ASSERT_TRUE(b);
  x_scope scope(b);
  pm_endpoint(b, 0x00b1, true);
  pci_bus *bus = scope.bus = x_scan(b);
  ASSERT_TRUE(bus);
  pci_dev *d = xdev(bus, 0);
  ASSERT_TRUE(d);
  static user_read u;
  u = {};
  u.dev = d;
  init_completion(&u.done);
  task_struct *t = kthread_run(user_reader, &u, "pci_user_read");
  ASSERT_TRUE(!IS_ERR(t));
  EXPECT_EQ(pci_reset_function(d), 0);
  wait_for_completion(&u.done);
  EXPECT_TRUE(u.saw_block);
  EXPECT_TRUE(u.done_unblocked);
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(u.value, 0x00b1u << 16 | kVendor);
}

}  // namespace
