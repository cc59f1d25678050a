// PHY devices: identification over clause 22 and 45, creation and
// registration with the board fixups, driver matching and binding,
// attachment to a network device, and the generic drivers that run any PHY
// through the standard registers.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/of_platform.h>
#include <veska/phy.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>

namespace {

// Turns an address on an MDIO bus into a usable PHY: identifiers are read, a device is created and
// put in the bus's phy_map, and the driver core binds a driver through mdio_bus_match. Attaching
// joins the device to a network interface, binds a generic driver if none is bound, and takes a
// reference that phy_detach gives back. phy_connect_direct adds the state machine and interrupts
// on top, and phy_disconnect undoes this in reverse. The genphy functions serve as the generic
// driver's hooks and as fallbacks for drivers without their own.
LIST_HEAD(phy_fixup_list);
// Held while the fixups run as well as while the list changes, so a fixup's run function must not
// register another fixup.
DEFINE_MUTEX(phy_fixup_lock);

// Indexed by the interface constant, so the order must follow those constants and a new mode needs
// its name at the matching place.
const char *const phy_mode_names[] = {"",     "mii",      "gmii",      "sgmii",      "tbi",  "rev-mii",
                                      "rmii", "rgmii",    "rgmii-id",  "rgmii-rxid", "rgmii-txid",
                                      "rtbi", "smii",     "xgmii",     "moca",       "qsgmii"};

ssize_t phy_id_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}
ssize_t phy_interface_show(device *dev, device_attribute *, char *buf) {
  phy_device *phy = to_phy_device(dev);
  return sprintf(buf, "%s\n", phy->is_internal ? "internal" : phy_modes(phy->interface));
}
ssize_t phy_has_fixups_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", to_phy_device(dev)->has_fixups);
}

device_attribute dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
device_attribute dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
device_attribute dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
attribute *phy_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr, &dev_attr_phy_has_fixups.attr,
                              nullptr};
const attribute_group phy_dev_group = {.attrs = phy_dev_attrs};

// Called by the driver core when the last reference goes. Once device_initialize has run, a PHY
// must be released with put_device, not kfree.
void phy_device_release(device *dev) { kfree(to_phy_device(dev)); }

// 1 when the identifier's low 29 bits are all ones: nothing answered.
bool id_absent(u32 id) { return (id & 0x1fffffff) == 0x1fffffff; }

int get_phy_c45_devs_in_pkg(mii_bus *bus, int addr, int dev_addr, u32 *devs) {
  // A clause-45 address packs a flag, the device number and the register into one word: device 3,
  // register 6 gives MII_ADDR_C45 | 0x30006.
  u32 reg = MII_ADDR_C45 | (u32)dev_addr << 16;
  int hi = mdiobus_read(bus, addr, reg | 6);
  if (hi < 0) return -EIO;
  int lo = mdiobus_read(bus, addr, reg | 5);
  if (lo < 0) return -EIO;
  *devs = (u32)(hi & 0xffff) << 16 | (u32)(lo & 0xffff);
  return 0;
}

int get_phy_c45_ids(mii_bus *bus, int addr, u32 *phy_id, phy_c45_device_ids *ids) {
  u32 *devs = &ids->devices_in_package;
  // Asks one device after another until one gives a non-zero list of the devices in the package.
  for (int i = 1; i < 8 && *devs == 0; i++) {
    if (get_phy_c45_devs_in_pkg(bus, addr, i, devs) < 0) return -EIO;
    if ((*devs & 0x1fffffff) == 0x1fffffff) {
      // MMD i is absent: the vendor MMD 0 may still tell what is there.
      if (get_phy_c45_devs_in_pkg(bus, addr, 0, devs) < 0) return -EIO;
      // Nothing answered here either. This is not an error: the all-ones identifier makes
      // get_phy_device return null.
      if ((*devs & 0x1fffffff) == 0x1fffffff) {
        *phy_id = 0xffffffff;
        return 0;
      }
      break;
    }
  }
  // Reads an identifier only for devices 1 to 7 that the package list names. The others keep the
  // zero the caller put there.
  for (int i = 1; i < 8; i++) {
    if (!(*devs & (1u << i))) continue;
    u32 reg = MII_ADDR_C45 | (u32)i << 16;
    int hi = mdiobus_read(bus, addr, reg | MII_PHYSID1);
    if (hi < 0) return -EIO;
    int lo = mdiobus_read(bus, addr, reg | MII_PHYSID2);
    if (lo < 0) return -EIO;
    ids->device_ids[i] = (u32)(hi & 0xffff) << 16 | (u32)(lo & 0xffff);
  }
  *phy_id = 0;
  // Clause-45 PHYs carry zero as their single identifier, since mdio_bus_match compares the
  // entries of device_ids instead.
  return 0;
}

// Runs the matching fixups in the order of their registration and stops at the first failure. Both
// the bus name and the identifier must match, and either can be a wildcard. phy_device_register
// and phy_init_hw both call this, so a fixup must stand being run more than once on the same PHY.
int phy_scan_fixups(phy_device *phydev) {
  mutex_guard g(&phy_fixup_lock);
  phy_fixup *f;
  list_for_each_entry(f, &phy_fixup_list, list) {
    bool bus_ok = !strcmp(f->bus_id, phydev_name(phydev)) || !strcmp(f->bus_id, PHY_ANY_ID);
    // Only bits set in the mask count: uid 0x1230 with mask 0xfff0 matches identifier 0x1235,
    // because the XOR is 0x0005 and the mask removes it.
    bool uid_ok = f->phy_uid == PHY_ANY_UID || ((f->phy_uid ^ phydev->phy_id) & f->phy_uid_mask) == 0;
    if (!bus_ok || !uid_ok) continue;
    int err = f->run(phydev);
    if (err < 0) return err;
    phydev->has_fixups = true;
  }
  return 0;
}

// Binds the driver and prepares the PHY for attachment. phy_attach_direct also calls it directly
// for the generic drivers. The driver's own probe hook runs last, with phydev->lock held, and must
// not take the lock again.
int phy_probe(device *dev) {
  phy_device *phydev = to_phy_device(dev);
  phy_driver *drv = to_phy_driver(dev->driver);
  phydev->drv = drv;
  // A driver that cannot handle interrupts makes the PHY polled even if the board gave it a line.
  if (!(drv->flags & PHY_HAS_INTERRUPT) && phydev->irq != PHY_POLL && phydev->irq != PHY_IGNORE_INTERRUPT)
    phydev->irq = PHY_POLL;
  if (drv->flags & PHY_IS_INTERNAL) phydev->is_internal = true;
  mutex_guard g(&phydev->lock);
  phydev->supported = drv->features;
  u32 max_speed;
  if (dev->of_node && !of_property_read_u32(dev->of_node, "max-speed", &max_speed))
    (void)phy_set_max_speed(phydev, max_speed);
  // Set after the device tree limit, so that modes the limit removed are not advertised.
  phydev->advertising = phydev->supported;
  phydev->state = PHY_READY;
  return drv->probe ? drv->probe(phydev) : 0;
}

int phy_remove(device *dev) {
  phy_device *phydev = to_phy_device(dev);
  {
    mutex_guard g(&phydev->lock);
    phydev->state = PHY_DOWN;
  }
  if (phydev->drv && phydev->drv->remove) phydev->drv->remove(phydev);
  phydev->drv = nullptr;
  return 0;
}

// Starts from link up at 10G full and takes the link down if a device in the package fails to
// report it. With a device mask of 0x0a, devices 1 and 3 are asked.
int gen10g_read_status(phy_device *phydev) {
  phydev->link = 1;
  phydev->speed = SPEED_10000;
  phydev->duplex = DUPLEX_FULL;
  u32 mmd_mask = phydev->c45_ids.devices_in_package;
  for (int devad = 0; mmd_mask; devad++, mmd_mask >>= 1) {
    if (!(mmd_mask & 1)) continue;
    if (!phydev->is_c45) continue;
    u32 reg = MII_ADDR_C45 | (u32)devad << 16 | MII_BMSR;
    (void)phy_read(phydev, reg);
    // The link bit holds a past loss until it is read, so the first read is thrown away and the
    // second gives the present state.
    int v = phy_read(phydev, reg);
    if (v < 0 || !(v & BMSR_LSTATUS)) phydev->link = 0;
  }
  return 0;
}

// The generic 10G driver declares no features of its own, so the supported modes are set here
// rather than narrowed.
int gen10g_config_init(phy_device *phydev) {
  phydev->supported = phydev->advertising = SUPPORTED_10000baseT_Full;
  return 0;
}
// As a soft_reset hook this also keeps phy_init_hw from falling back to genphy_soft_reset.
int gen_nothing(phy_device *) { return 0; }

}  // namespace

const attribute_group *phy_dev_groups[] = {&phy_dev_group, nullptr};

const char *phy_modes(int interface) {
  if (interface < 0 || interface >= (int)ARRAY_SIZE(phy_mode_names)) return "unknown";
  return phy_mode_names[interface];
}

// Tries the device tree table first, then the driver's own match function, whose answer is final,
// and last the identifiers under the driver's mask. For clause 45 it is enough that one of devices
// 1 to 7 in the package matches.
int mdio_bus_match(device *dev, device_driver *drv) {
  phy_device *phydev = to_phy_device(dev);
  phy_driver *phydrv = to_phy_driver(drv);
  if (drv->of_match_table && of_match_device(drv->of_match_table, dev)) return 1;
  if (phydrv->match_phy_device) return phydrv->match_phy_device(phydev);
  if (!phydev->is_c45) return ((phydrv->phy_id ^ phydev->phy_id) & phydrv->phy_id_mask) == 0;
  for (int i = 1; i < 8; i++) {
    if (!(phydev->c45_ids.devices_in_package & (1u << i))) continue;
    if (((phydrv->phy_id ^ phydev->c45_ids.device_ids[i]) & phydrv->phy_id_mask) == 0) return 1;
  }
  return 0;
}

int phy_read(phy_device *phydev, u32 regnum) { return mdiobus_read(phydev->bus, phydev->addr, regnum); }
int phy_write(phy_device *phydev, u32 regnum, u16 val) { return mdiobus_write(phydev->bus, phydev->addr, regnum, val); }

// Creates the device without adding it to the bus; phy_device_register does that. Failure comes
// back as an error pointer, not null. The identifiers are copied, so ids may live on the caller's
// stack. Until it is registered, the device is given up with phy_device_free.
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids *ids) {
  phy_device *dev = (phy_device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  if (!dev) return (phy_device *)ERR_PTR(-ENOMEM);
  dev->dev.release = phy_device_release;
  dev->speed = 0;
  dev->duplex = -1;
  dev->pause = dev->asym_pause = 0;
  dev->link = 1;
  dev->interface = PHY_INTERFACE_MODE_GMII;
  dev->autoneg = 1;
  dev->is_c45 = is_c45;
  dev->addr = addr;
  dev->phy_id = phy_id;
  if (ids) dev->c45_ids = *ids;
  dev->bus = bus;
  dev->dev.parent = &bus->dev;
  dev->dev.bus = &mdio_bus_type;
  // A bus without an interrupt table leaves its PHYs polled.
  dev->irq = bus->irq ? bus->irq[addr] : PHY_POLL;
  dev_set_name(&dev->dev, "%s:%02x", bus->id, addr);
  dev->state = PHY_DOWN;
  mutex_init(&dev->lock);
  INIT_DELAYED_WORK(&dev->state_queue, phy_state_machine);
  extern void phy_change(work_item * work);  // phy.cpp
  INIT_WORK(&dev->phy_queue, phy_change);
  // Ask for a driver module matching the identifier, one '0'/'1' per bit.
  char bits[33];
  // The highest bit comes first: identifier 3 gives thirty '0' characters followed by "11". The
  // result of the module request is ignored, since a generic driver can still take the PHY when it
  // is attached.
  for (int i = 0; i < 32; i++) bits[i] = (phy_id >> (31 - i)) & 1 ? '1' : '0';
  bits[32] = 0;
  request_module("mdio:%s", bits);
  device_initialize(&dev->dev);
  return dev;
}

// Has three outcomes: a device, null when nothing answers at the address, and an error pointer
// when the bus access fails. Callers must tell the last two apart.
phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45) {
  phy_c45_device_ids c45_ids = {};
  u32 phy_id = 0;
  if (is_c45) {
    if (get_phy_c45_ids(bus, addr, &phy_id, &c45_ids)) return (phy_device *)ERR_PTR(-EIO);
  } else {
    int hi = mdiobus_read(bus, addr, MII_PHYSID1);
    if (hi < 0) return (phy_device *)ERR_PTR(-EIO);
    int lo = mdiobus_read(bus, addr, MII_PHYSID2);
    if (lo < 0) return (phy_device *)ERR_PTR(-EIO);
    phy_id = (u32)(hi & 0xffff) << 16 | (u32)(lo & 0xffff);
  }
  if (id_absent(phy_id)) return nullptr;
  return phy_device_create(bus, addr, phy_id, is_c45, &c45_ids);
}

int phy_device_register(phy_device *phydev) {
  mii_bus *bus = phydev->bus;
  if (bus->phy_map[phydev->addr]) return -EINVAL;
  // The slot is claimed before the fixups run and cleared again on both error paths. The PHY
  // itself is not freed on failure and still belongs to the caller.
  bus->phy_map[phydev->addr] = phydev;
  // Fixups come before device_add because adding the device can bind a driver at once. They
  // therefore run here without a driver.
  int err = phy_scan_fixups(phydev);
  if (err) {
    pr_err("libphy: PHY %d failed to initialize\n", phydev->addr);
    bus->phy_map[phydev->addr] = nullptr;
    return err;
  }
  err = device_add(&phydev->dev);
  if (err) {
    pr_err("libphy: PHY %d failed to add\n", phydev->addr);
    bus->phy_map[phydev->addr] = nullptr;
    return err;
  }
  return 0;
}

// Undoes the registration but keeps the memory; the reference is dropped separately with
// phy_device_free.
void phy_device_remove(phy_device *phydev) {
  device_del(&phydev->dev);
  phydev->bus->phy_map[phydev->addr] = nullptr;
}

void phy_device_free(phy_device *phydev) { put_device(&phydev->dev); }

phy_device *phy_find_first(mii_bus *bus) {
  for (int a = 0; a < PHY_MAX_ADDR; a++)
    if (bus->phy_map[a]) return bus->phy_map[a];
  return nullptr;
}

// Affects only PHYs scanned after this call. The bus name is copied and cut off if it does not fit
// the field.
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *)) {
  phy_fixup *f = (phy_fixup *)kzalloc(sizeof(*f), GFP_KERNEL);
  if (!f) return -ENOMEM;
  strlcpy(f->bus_id, bus_id, sizeof f->bus_id);
  f->phy_uid = phy_uid;
  f->phy_uid_mask = phy_uid_mask;
  f->run = run;
  mutex_guard g(&phy_fixup_lock);
  list_add_tail(&f->list, &phy_fixup_list);
  return 0;
}

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *)) {
  return phy_register_fixup(PHY_ANY_ID, phy_uid, phy_uid_mask, run);
}

// PHY_ANY_UID skips the identifier test, so the mask passed here has no effect.
int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *)) {
  return phy_register_fixup(bus_id, PHY_ANY_UID, 0xffffffff, run);
}

int phy_driver_register(phy_driver *new_driver) {
  new_driver->driver.name = new_driver->name;
  new_driver->driver.bus = &mdio_bus_type;
  new_driver->driver.probe = phy_probe;
  new_driver->driver.remove = phy_remove;
  // Registration can probe waiting devices at once, so the name, bus and hooks must be set before
  // it.
  int retval = driver_register(&new_driver->driver);
  if (retval) pr_err("libphy: %s: Error %d in registering driver\n", new_driver->name, retval);
  return retval;
}

// Registers all or none. If entry 2 fails, entries 1 and 0 are unregistered in that order and the
// error is returned.
int phy_drivers_register(phy_driver *new_driver, int n) {
  for (int i = 0; i < n; i++) {
    int ret = phy_driver_register(new_driver + i);
    if (ret) {
      while (i-- > 0) phy_driver_unregister(new_driver + i);
      return ret;
    }
  }
  return 0;
}

void phy_driver_unregister(phy_driver *drv) { driver_unregister(&drv->driver); }
void phy_drivers_unregister(phy_driver *drv, int n) {
  for (int i = 0; i < n; i++) phy_driver_unregister(drv + i);
}

// The order is reset, fixups, then the driver's setup, since a reset would wipe out what the
// fixups wrote. Without a driver or a config_init hook nothing is done at all, not even the reset.
int phy_init_hw(phy_device *phydev) {
  if (!phydev->drv || !phydev->drv->config_init) return 0;
  int ret = phydev->drv->soft_reset ? phydev->drv->soft_reset(phydev) : genphy_soft_reset(phydev);
  if (ret < 0) return ret;
  ret = phy_scan_fixups(phydev);
  if (ret < 0) return ret;
  return phydev->drv->config_init(phydev);
}

// A PHY armed for wake-on-LAN must keep its power, so the suspend is refused with -EBUSY. wol
// starts zeroed, so a driver without a get_wol hook counts as not armed. Call it without
// phydev->lock, which genphy_suspend takes.
int phy_suspend(phy_device *phydev) {
  ethtool_wolinfo wol = {};
  wol.cmd = 5;
  phy_ethtool_get_wol(phydev, &wol);
  if (wol.wolopts) return -EBUSY;
  if (phydev->drv && phydev->drv->suspend) {
    int ret = phydev->drv->suspend(phydev);
    if (ret) return ret;
  }
  phydev->suspended = true;
  return 0;
}

int phy_resume(phy_device *phydev) {
  if (phydev->drv && phydev->drv->resume) {
    int ret = phydev->drv->resume(phydev);
    if (ret) return ret;
  }
  phydev->suspended = false;
  return 0;
}

int phy_set_max_speed(phy_device *phydev, u32 max_speed) {
  u32 features = SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;
  int ret = 0;
  // The cases add up by falling through: a limit of 100 allows the 100 and 10 modes, a limit of
  // 1000 all three speeds.
  switch (max_speed) {
    case SPEED_1000:
      features |= SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
      [[fallthrough]];
    case SPEED_100:
      features |= SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full;
      [[fallthrough]];
    case SPEED_10:
      features |= SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full;
      break;
    default:
      ret = -ENOTSUPP;
  }
  phydev->supported &= features;
  if (ret) {
    phydev->supported &= SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;
    return ret;
  }
  phydev->advertising = phydev->supported;
  return 0;
}

int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, int interface) {
  device *d = &phydev->dev;
  // This reference lasts as long as the attachment. phy_detach drops it, and so does each error
  // path here that does not go through phy_detach.
  get_device(d);
  if (!d->driver) {
    phy_driver *gen = phydev->is_c45 ? &genphy_driver[1] : &genphy_driver[0];
    d->driver = &gen->driver;
    // The probe function is called directly, so the generic drivers must have been registered
    // first: phy_driver_register is what fills in this pointer.
    int err = gen->driver.probe(d);
    if (err >= 0) err = device_bind_driver(d);
    if (err) {
      d->driver = nullptr;
      put_device(d);
      return err;
    }
  }
  if (phydev->attached_dev) {
    netdev_err(dev, "PHY already attached\n");
    put_device(d);
    return -EBUSY;
  }
  // Everything from here on is undone by phy_detach. Flags and interface are stored before
  // phy_init_hw, so the driver's setup can use them.
  phydev->attached_dev = dev;
  dev->phydev = phydev;
  phydev->dev_flags = flags;
  phydev->interface = interface;
  phydev->state = PHY_READY;
  int err = phy_init_hw(phydev);
  if (err) {
    phy_detach(phydev);
    return err;
  }
  phy_resume(phydev);
  return 0;
}

phy_device *phy_attach(net_device *dev, const char *bus_id, int interface) {
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return (phy_device *)ERR_PTR(-ENODEV);
  }
  phy_device *phydev = to_phy_device(d);
  // phy_attach_direct takes its own reference, so the one from the lookup can be dropped whether
  // or not it succeeds.
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  put_device(d);
  return rc ? (phy_device *)ERR_PTR(rc) : phydev;
}

int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), int interface) {
  int rc = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
  if (rc) return rc;
  // Set before the machine starts, so no pass can miss the handler. The state is still PHY_READY,
  // in which passes do nothing with the link until phy_start is called.
  phydev->adjust_link = handler;
  phy_start_machine(phydev);
  if (phydev->irq > 0) phy_start_interrupts(phydev);
  return 0;
}

phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), int interface) {
  device *d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
  if (!d) {
    pr_err("libphy: PHY %s not found\n", bus_id);
    return (phy_device *)ERR_PTR(-ENODEV);
  }
  phy_device *phydev = to_phy_device(d);
  int rc = phy_connect_direct(dev, phydev, handler, interface);
  put_device(d);
  return rc ? (phy_device *)ERR_PTR(rc) : phydev;
}

// Interrupts stop first because phy_change queues the state work again and could revive a machine
// already stopped. The handler is cleared only when no pass can be calling it.
void phy_disconnect(phy_device *phydev) {
  if (phydev->irq > 0) phy_stop_interrupts(phydev);
  phy_stop_machine(phydev);
  phydev->adjust_link = nullptr;
  phy_detach(phydev);
}

void phy_detach(phy_device *phydev) {
  if (phydev->drv && phydev->drv->detach) phydev->drv->detach(phydev);
  if (phydev->attached_dev) phydev->attached_dev->phydev = nullptr;
  phydev->attached_dev = nullptr;
  phy_suspend(phydev);
  // A generic driver was bound only for this attachment. Releasing it lets a specific driver bind
  // later.
  if (phydev->dev.driver == &genphy_driver[0].driver || phydev->dev.driver == &genphy_driver[1].driver)
    device_release_driver(&phydev->dev);
  // Comes last, since dropping the final reference frees phydev.
  put_device(&phydev->dev);
}

// Writes the whole control register with BMCR_ANENABLE clear, which turns negotiation off. 100
// full gives BMCR_SPEED100 | BMCR_FULLDPLX; speed 10 sets no speed bit.
int genphy_setup_forced(phy_device *phydev) {
  phydev->pause = phydev->asym_pause = 0;
  int ctl = 0;
  if (phydev->speed == SPEED_1000)
    ctl |= BMCR_SPEED1000;
  else if (phydev->speed == SPEED_100)
    ctl |= BMCR_SPEED100;
  if (phydev->duplex == DUPLEX_FULL) ctl |= BMCR_FULLDPLX;
  return phy_write(phydev, MII_BMCR, (u16)ctl);
}

int genphy_restart_aneg(phy_device *phydev) {
  int ctl = phy_read(phydev, MII_BMCR);
  if (ctl < 0) return ctl;
  ctl |= BMCR_ANENABLE | BMCR_ANRESTART;
  // An isolated PHY is cut off from the MAC, so the bit is cleared along with the restart.
  ctl &= ~BMCR_ISOLATE;
  return phy_write(phydev, MII_BMCR, (u16)ctl);
}

namespace {

// Returns 1 when the advertised modes changed, 0 when the registers already held them, or a
// negative error. genphy_config_aneg uses this to avoid a needless restart. Register bits outside
// the masks are preserved.
int genphy_config_advert(phy_device *phydev) {
  phydev->advertising &= phydev->supported;
  u32 advertise = phydev->advertising;
  int changed = 0;
  int oldadv = phy_read(phydev, MII_ADVERTISE);
  if (oldadv < 0) return oldadv;
  int adv = oldadv & ~(ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL | 0x200 |
                       ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
  if (advertise & SUPPORTED_10baseT_Half) adv |= ADVERTISE_10HALF;
  if (advertise & SUPPORTED_10baseT_Full) adv |= ADVERTISE_10FULL;
  if (advertise & SUPPORTED_100baseT_Half) adv |= ADVERTISE_100HALF;
  if (advertise & SUPPORTED_100baseT_Full) adv |= ADVERTISE_100FULL;
  if (advertise & SUPPORTED_Pause) adv |= ADVERTISE_PAUSE_CAP;
  if (advertise & SUPPORTED_Asym_Pause) adv |= ADVERTISE_PAUSE_ASYM;
  if (adv != oldadv) {
    int err = phy_write(phydev, MII_ADVERTISE, (u16)adv);
    if (err < 0) return err;
    changed = 1;
  }
  int bmsr = phy_read(phydev, MII_BMSR);
  if (bmsr < 0) return bmsr;
  // Without extended status the PHY has no gigabit registers, so the work ends here.
  if (!(bmsr & BMSR_ESTATEN)) return changed;
  oldadv = phy_read(phydev, MII_CTRL1000);
  if (oldadv < 0) return oldadv;
  adv = oldadv & ~(ADVERTISE_1000FULL | ADVERTISE_1000HALF);
  if (phydev->supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
    if (advertise & SUPPORTED_1000baseT_Half) adv |= ADVERTISE_1000HALF;
    if (advertise & SUPPORTED_1000baseT_Full) adv |= ADVERTISE_1000FULL;
  }
  if (adv != oldadv) changed = 1;
  int err = phy_write(phydev, MII_CTRL1000, (u16)adv);
  if (err < 0) return err;
  return changed;
}

}  // namespace

int genphy_config_aneg(phy_device *phydev) {
  if (!phydev->autoneg) return genphy_setup_forced(phydev);
  int result = genphy_config_advert(phydev);
  if (result < 0) return result;
  // With nothing new to advertise, a restart would only interrupt a working link. It is still
  // needed when negotiation is switched off or the PHY is isolated.
  if (result == 0) {
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl < 0) return ctl;
    if (!(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE)) result = 1;
  }
  if (result > 0) result = genphy_restart_aneg(phydev);
  return result;
}

// The result is the status bit itself, so done means positive, not 1.
int genphy_aneg_done(phy_device *phydev) {
  int retval = phy_read(phydev, MII_BMSR);
  return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE);
}

int genphy_update_link(phy_device *phydev) {
  if (phydev->drv && phydev->drv->update_link) return phydev->drv->update_link(phydev);
  int status = phy_read(phydev, MII_BMSR);
  if (status < 0) return status;
  // The link bit stays low after a loss until it is read. The first read clears that memory and
  // the second shows the link as it is now.
  status = phy_read(phydev, MII_BMSR);
  if (status < 0) return status;
  phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
  return 0;
}

// Works out speed and duplex from what both sides advertise when negotiating, and reads them back
// from the control register when forced. An error part way leaves phydev partly updated, so
// callers must check the result before using the fields.
int genphy_read_status(phy_device *phydev) {
  int err = genphy_update_link(phydev);
  if (err) return err;
  phydev->lp_advertising = 0;
  if (phydev->autoneg) {
    int common_gb = 0;
    if (phydev->supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
      int lpagb = phy_read(phydev, MII_STAT1000);
      if (lpagb < 0) return lpagb;
      int adv = phy_read(phydev, MII_CTRL1000);
      if (adv < 0) return adv;
      if (lpagb & LPA_1000HALF) phydev->lp_advertising |= SUPPORTED_1000baseT_Half;
      if (lpagb & LPA_1000FULL) phydev->lp_advertising |= SUPPORTED_1000baseT_Full;
      // The partner's gigabit bits sit two places above our own, so the shift lines them up: our
      // 1000 full, 0x0200, becomes 0x0800 and meets LPA_1000FULL.
      common_gb = lpagb & (adv << 2);
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0) return lpa;
    if (lpa & LPA_LPACK) phydev->lp_advertising |= SUPPORTED_Autoneg;
    if (lpa & ADVERTISE_10HALF) phydev->lp_advertising |= SUPPORTED_10baseT_Half;
    if (lpa & ADVERTISE_10FULL) phydev->lp_advertising |= SUPPORTED_10baseT_Full;
    if (lpa & ADVERTISE_100HALF) phydev->lp_advertising |= SUPPORTED_100baseT_Half;
    if (lpa & ADVERTISE_100FULL) phydev->lp_advertising |= SUPPORTED_100baseT_Full;
    if (lpa & ADVERTISE_PAUSE_CAP) phydev->lp_advertising |= SUPPORTED_Pause;
    if (lpa & ADVERTISE_PAUSE_ASYM) phydev->lp_advertising |= SUPPORTED_Asym_Pause;
    int adv = phy_read(phydev, MII_ADVERTISE);
    if (adv < 0) return adv;
    int common = lpa & adv;
    // The slowest mode is the default and the fastest common one replaces it: gigabit first, then
    // 100, then 10. If the two sides share nothing, 10 half remains.
    phydev->speed = SPEED_10;
    phydev->duplex = DUPLEX_HALF;
    phydev->pause = phydev->asym_pause = 0;
    if (common_gb & (LPA_1000FULL | LPA_1000HALF)) {
      phydev->speed = SPEED_1000;
      if (common_gb & LPA_1000FULL) phydev->duplex = DUPLEX_FULL;
    } else if (common & (ADVERTISE_100FULL | ADVERTISE_100HALF)) {
      phydev->speed = SPEED_100;
      if (common & ADVERTISE_100FULL) phydev->duplex = DUPLEX_FULL;
    } else if (common & ADVERTISE_10FULL) {
      phydev->duplex = DUPLEX_FULL;
    }
    // Pause frames exist only on full duplex links, so at half duplex both flags stay zero.
    if (phydev->duplex == DUPLEX_FULL) {
      phydev->pause = (lpa & ADVERTISE_PAUSE_CAP) ? 1 : 0;
      phydev->asym_pause = (lpa & ADVERTISE_PAUSE_ASYM) ? 1 : 0;
    }
  } else {
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0) return bmcr;
    phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    phydev->speed = (bmcr & BMCR_SPEED1000) ? SPEED_1000 : (bmcr & BMCR_SPEED100) ? SPEED_100 : SPEED_10;
    phydev->pause = phydev->asym_pause = 0;
  }
  return 0;
}

int genphy_soft_reset(phy_device *phydev) {
  int ret = phy_write(phydev, MII_BMCR, BMCR_RESET);
  if (ret < 0) return ret;
  // The PHY clears the reset bit itself when it is done. Twelve polls of 50 ms allow about 600 ms
  // before -ETIMEDOUT, and one more millisecond lets the PHY settle.
  for (int retries = 12; retries > 0; retries--) {
    msleep(50);
    ret = phy_read(phydev, MII_BMCR);
    if (ret < 0) return ret;
    if (!(ret & BMCR_RESET)) {
      msleep(1);
      return 0;
    }
  }
  return -ETIMEDOUT;
}

int genphy_config_init(phy_device *phydev) {
  u32 features = SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC;
  int val = phy_read(phydev, MII_BMSR);
  if (val < 0) return val;
  if (val & BMSR_ANEGCAPABLE) features |= SUPPORTED_Autoneg;
  if (val & BMSR_100FULL) features |= SUPPORTED_100baseT_Full;
  if (val & BMSR_100HALF) features |= SUPPORTED_100baseT_Half;
  if (val & BMSR_10FULL) features |= SUPPORTED_10baseT_Full;
  if (val & BMSR_10HALF) features |= SUPPORTED_10baseT_Half;
  if (val & BMSR_ESTATEN) {
    val = phy_read(phydev, MII_ESTATUS);
    if (val < 0) return val;
    if (val & ESTATUS_1000_TFULL) features |= SUPPORTED_1000baseT_Full;
    if (val & ESTATUS_1000_THALF) features |= SUPPORTED_1000baseT_Half;
  }
  // Abilities read from the PHY only narrow the masks, so limits set earlier, such as max-speed,
  // survive.
  phydev->supported &= features;
  phydev->advertising &= features;
  return 0;
}

// Takes phydev->lock, so the caller must not hold it. The other control bits are kept, which lets
// genphy_resume restore operation by clearing the power-down bit alone.
int genphy_suspend(phy_device *phydev) {
  mutex_guard g(&phydev->lock);
  int value = phy_read(phydev, MII_BMCR);
  phy_write(phydev, MII_BMCR, (u16)(value | BMCR_PDOWN));
  return 0;
}

int genphy_resume(phy_device *phydev) {
  mutex_guard g(&phydev->lock);
  int value = phy_read(phydev, MII_BMCR);
  phy_write(phydev, MII_BMCR, (u16)(value & ~BMCR_PDOWN));
  return 0;
}

// Entry 0 runs clause-22 PHYs and entry 1 clause-45 ones, and phy_attach_direct picks by index, so
// the order must stay. The all-ones identifier is one that get_phy_device treats as absent, so
// entry 0 is reached by that direct choice and not by ordinary matching.
phy_driver genphy_driver[2] = {
    {
        .phy_id = 0xffffffff,
        .name = "Generic PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0xfff,
        .soft_reset = gen_nothing,
        .config_init = genphy_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = genphy_config_aneg,
        .aneg_done = genphy_aneg_done,
        .read_status = genphy_read_status,
    },
    {
        .phy_id = 0xffffffff,
        .name = "Generic 10G PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0,
        .soft_reset = gen_nothing,
        .config_init = gen10g_config_init,
        .config_aneg = gen_nothing,
        .read_status = gen10g_read_status,
    },
};

// Has to run before a PHY without its own driver is attached, because phy_attach_direct calls the
// probe pointer that registration sets.
int phy_generic_drivers_init() { return phy_drivers_register(genphy_driver, 2); }

// Device-tree helpers: the bus with its children as PHYs, and PHYs by node.
int of_mdiobus_register(mii_bus *mdio, device_node *np) {
  // Only the addresses the tree names are scanned.
  mdio->phy_mask = ~0u;
  mdio->dev.of_node = np;
  device_node *child;
  bool any = false;
  if (np) {
    for_each_available_child_of_node(np, child) {
      u32 addr;
      if (!of_property_read_u32(child, "reg", &addr) && addr < PHY_MAX_ADDR) {
        // A set bit means skip. A child with reg 3 clears bit 3, turning 0xffffffff into
        // 0xfffffff7. The range check above keeps the shift below the width of the word.
        mdio->phy_mask &= ~(1u << addr);
        any = true;
      }
    }
  }
  if (!any) mdio->phy_mask = 0;  // nothing named: scan them all
  return mdiobus_register(mdio);
}

namespace {
int of_phy_match(device *dev, void *data) { return dev->of_node == data; }
}  // namespace

// The returned PHY carries a reference from the bus lookup, which the caller must drop with
// put_device.
phy_device *of_phy_find_device(device_node *phy_np) {
  if (!phy_np) return nullptr;
  device *d = bus_find_device(&mdio_bus_type, nullptr, phy_np, of_phy_match);
  return d ? to_phy_device(d) : nullptr;
}

phy_device *of_phy_connect(net_device *dev, device_node *phy_np, void (*hndlr)(net_device *), u32 flags,
                           int iface) {
  phy_device *phy = of_phy_find_device(phy_np);
  if (!phy) return nullptr;
  // Stored before connecting, since phy_connect_direct passes on the flags it finds in the PHY.
  phy->dev_flags = flags;
  int ret = phy_connect_direct(dev, phy, hndlr, iface);
  // Drops only the lookup reference. A successful connection holds its own until phy_disconnect.
  put_device(&phy->dev);
  return ret ? nullptr : phy;
}

// Attaches without starting the state machine or interrupts. A missing PHY and a failed attachment
// both give null, so the error code is not passed on.
phy_device *of_phy_attach(net_device *dev, device_node *phy_np, u32 flags, int iface) {
  phy_device *phy = of_phy_find_device(phy_np);
  if (!phy) return nullptr;
  int ret = phy_attach_direct(dev, phy, flags, iface);
  put_device(&phy->dev);
  return ret ? nullptr : phy;
}
