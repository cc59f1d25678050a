// Clients beyond board descriptions and the device tree: drivers scanning
// an adapter for their chips, callers trying a list of addresses, and user
// space writing "new_device" and "delete_device"; and the clock-pulse
// recovery of a bus a slave holds busy.
#include "i2c-core.h"

#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/kstrtox.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

// --- detection ---------------------------------------------------------------------

namespace {

// Creates I2C clients that no board description names, and frees a bus whose SDA is held low.
// i2c_detect walks a driver's address list and lets its detect callback identify each chip, while
// i2c_new_probed_device settles on the first address that answers. The sysfs handlers create and
// remove clients by hand, and remove only those on the adapter's userspace_clients list, which its
// mutex guards. Recovery is separate: i2c_recover_bus calls the adapter's own method, for which
// the two generic functions here can serve.
int i2c_detect_address(i2c_client *temp_client, i2c_client_driver *driver) {
  i2c_adapter *adapter = temp_client->adapter;
  int addr = temp_client->addr;
  int err = i2c_check_7bit_addr_validity_strict((unsigned short)addr);
  if (err) {
    dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
    return err;
  }
  if (i2c_check_addr_busy(adapter, addr)) return 0;
  if (!i2c_default_probe(adapter, (unsigned short)addr)) return 0;

  i2c_board_info info = {};
  info.addr = (u16)addr;
  err = driver->detect(temp_client, &info);
  if (err) return err == -ENODEV ? 0 : err;

  if (info.type[0] == '\0') {
    dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
    return 0;
  }
  if (adapter->class_ & I2C_CLASS_DEPRECATED)
    dev_warn(&adapter->dev,
             "This adapter will soon drop class based instantiation of devices. Please make sure client 0x%02x "
             "gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices' for details.\n",
             info.addr);
  i2c_client *client = i2c_new_device(adapter, &info);
  if (client)
    list_add_tail(&client->detected, &driver->clients);
  else
    dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
  return 0;
}

}  // namespace

int i2c_detect(i2c_adapter *adapter, i2c_client_driver *driver) {
  const unsigned short *address_list = driver->address_list;
  if (!driver->detect || !address_list) return 0;
  // Only an adapter with no other class bit is skipped here. One that combines the deprecated flag
  // with a matching class is still scanned, with a warning for each device found.
  if (adapter->class_ == I2C_CLASS_DEPRECATED) return 0;
  if (!(adapter->class_ & driver->class_)) return 0;
  // A scratch client that is never registered; it only carries the adapter and the current address
  // to the detect callback.
  i2c_client *temp_client = (i2c_client *)kzalloc(sizeof *temp_client, GFP_KERNEL);
  if (!temp_client) return -ENOMEM;
  temp_client->adapter = adapter;
  int err = 0;
  for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
    temp_client->addr = address_list[i];
    err = i2c_detect_address(temp_client, driver);
    // An error ends the whole scan, an invalid address included. Busy, silent or unrecognised
    // addresses return 0 and the scan goes on.
    if (err) break;
  }
  kfree(temp_client);
  return err;
}

// The list must end with I2C_CLIENT_END. The caller's info is changed only when an address
// answers; null means that none did or that creating the device failed.
i2c_client *i2c_new_probed_device(i2c_adapter *adap, i2c_board_info *info, const unsigned short *addr_list,
                                  int (*probe)(i2c_adapter *adap, unsigned short addr)) {
  if (!probe) probe = i2c_default_probe;
  int i;
  for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
    if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
      dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
      continue;
    }
    // An address already in use is passed over without being probed, so its owner sees no stray
    // traffic.
    if (i2c_check_addr_busy(adap, addr_list[i])) continue;
    if (probe(adap, addr_list[i])) break;
  }
  if (addr_list[i] == I2C_CLIENT_END) {
    return nullptr;
  }
  info->addr = addr_list[i];
  return i2c_new_device(adap, info);
}

// --- user space ------------------------------------------------------------------------

namespace {

// Reads one address as "%hi" followed by nothing but an optional newline.
int i2c_parse_address(device *dev, const char *file, const char *text, unsigned short *addr) {
  short value;
  char end;
  // The extra %c shows what follows the number: "0x50" gives 1, "0x50" with a newline gives 2 and
  // is accepted, and "0x50 x" gives 2 with a blank and is refused.
  int res = sscanf(text, "%hi%c", &value, &end);
  if (res < 1) {
    dev_err(dev, "%s: Can't parse I2C address\n", file);
    return -EINVAL;
  }
  if (res > 1 && end != '\n') {
    dev_err(dev, "%s: Extra parameters\n", file);
    return -EINVAL;
  }
  *addr = (unsigned short)value;
  return 0;
}

}  // namespace

// Expects a name, one blank and an address, such as "eeprom 0x50". Returning count tells the
// writer that all input was consumed.
ssize_t i2c_sysfs_new_device(device *dev, device_attribute *, const char *buf, size_t count) {
  i2c_adapter *adap = to_i2c_adapter(dev);
  i2c_board_info info = {};
  const char *blank = strchr(buf, ' ');
  if (!blank) {
    dev_err(dev, "%s: Missing parameters\n", "new_device");
    return -EINVAL;
  }
  // Leaves room for the terminating zero, which the cleared info provides because memcpy does not
  // copy one.
  if (blank - buf > I2C_NAME_SIZE - 1) {
    dev_err(dev, "%s: Invalid device name\n", "new_device");
    return -EINVAL;
  }
  memcpy(info.type, buf, (size_t)(blank - buf));
  unsigned short addr;
  int res = i2c_parse_address(dev, "new_device", blank + 1, &addr);
  if (res) return res;
  // Flags arrive as offsets added to the address. The whole offset is compared, so an address that
  // shares just some of its bits is not taken for ten-bit.
  if ((addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
    addr &= ~I2C_ADDR_OFFSET_TEN_BIT;
    info.flags |= I2C_CLIENT_TEN;
  }
  if (addr & I2C_ADDR_OFFSET_SLAVE) {
    addr &= ~I2C_ADDR_OFFSET_SLAVE;
    info.flags |= I2C_CLIENT_SLAVE;
  }
  info.addr = addr;
  i2c_client *client = i2c_new_device(adap, &info);
  if (!client) return -EINVAL;
  // Only clients put on this list can be removed through delete_device.
  mutex_lock(&adap->userspace_clients_lock);
  list_add_tail(&client->detected, &adap->userspace_clients);
  mutex_unlock(&adap->userspace_clients_lock);
  dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
  return (ssize_t)count;
}

ssize_t i2c_sysfs_delete_device(device *dev, device_attribute *, const char *buf, size_t count) {
  i2c_adapter *adap = to_i2c_adapter(dev);
  unsigned short addr;
  int res = i2c_parse_address(dev, "delete_device", buf, &addr);
  if (res) return res;
  ssize_t ret = -ENOENT;
  mutex_lock(&adap->userspace_clients_lock);
  i2c_client *client, *next;
  list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
    // Compares the address with its flag offsets put back, so the user must write the same number
    // that was given to new_device.
    if (i2c_encode_flags_to_addr(client) == addr) {
      dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
      // Unlinked before unregistering, since the client may be gone afterwards; for the same
      // reason the message is printed first. The lock is held throughout, so two writers cannot
      // remove the same client.
      list_del(&client->detected);
      i2c_unregister_device(client);
      ret = (ssize_t)count;
      break;
    }
  }
  mutex_unlock(&adap->userspace_clients_lock);
  if (ret < 0) dev_err(dev, "%s: Can't find device in list\n", "delete_device");
  return ret;
}

// --- recovery ----------------------------------------------------------------------------

namespace {

constexpr int RECOVERY_NDELAY = 5000;  // ns per half clock
constexpr int RECOVERY_CLK_CNT = 9;

}  // namespace

// Returns 0 when SDA was seen high or all pulses were sent, so 0 alone does not prove that the bus
// is free. The descriptor must supply set_scl and get_scl; get_sda and the prepare hooks are
// optional.
int i2c_generic_scl_recovery(i2c_adapter *adap) {
  i2c_recovery_desc *bri = adap->bus_recovery_info;
  int i = 0, val = 1, ret = 0;
  if (bri->prepare_recovery) bri->prepare_recovery(adap);
  bri->set_scl(adap, val);
  ndelay(RECOVERY_NDELAY);
  // A slave in the middle of a byte lets SDA go once it has clocked out
  // its remaining bits; nine pulses cover a whole byte and its acknowledge.
  while (i++ < RECOVERY_CLK_CNT * 2) {
    // Lines are checked only in the high half of the clock. The 18 half steps start from high and
    // alternate low and high, so nine full pulses end with SCL high again.
    if (val) {
      if (bri->get_sda && bri->get_sda(adap)) break;
      // A clock that stays low after being released is held by something else, and further pulses
      // could not get through.
      if (!bri->get_scl(adap)) {
        dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
        ret = -EBUSY;
        break;
      }
    }
    val = !val;
    bri->set_scl(adap, val);
    ndelay(RECOVERY_NDELAY);
  }
  if (bri->unprepare_recovery) bri->unprepare_recovery(adap);
  return ret;
}

int i2c_generic_gpio_recovery(i2c_adapter *adap) {
  i2c_recovery_desc *bri = adap->bus_recovery_info;
  // Open drain and initially high, so claiming the pin does not itself pull the clock low.
  int ret = gpio_request_one((unsigned)bri->scl_gpio, GPIOF_OPEN_DRAIN | GPIOF_OUT_INIT_HIGH, "i2c-scl");
  if (ret) {
    dev_warn(&adap->dev, "Can't get SCL gpio: %d\n", bri->scl_gpio);
    return ret;
  }
  if (bri->get_sda && gpio_request_one((unsigned)bri->sda_gpio, GPIOF_IN, "i2c-sda")) {
    dev_warn(&adap->dev, "Can't get SDA gpio: %d. Not using SDA polling\n", bri->sda_gpio);
    // Clearing the callback stops the polling and also records that there is no SDA pin to free
    // below. It stays cleared in the descriptor, so later recoveries go without polling too.
    bri->get_sda = nullptr;
  }
  ret = i2c_generic_scl_recovery(adap);
  if (bri->get_sda) gpio_free((unsigned)bri->sda_gpio);
  gpio_free((unsigned)bri->scl_gpio);
  return ret;
}

// An adapter without a recovery descriptor gets -EOPNOTSUPP; one that has a descriptor must have
// recover_bus set.
int i2c_recover_bus(i2c_adapter *adap) {
  if (!adap->bus_recovery_info) return -EOPNOTSUPP;
  return adap->bus_recovery_info->recover_bus(adap);
}
