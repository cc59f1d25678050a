// What the I2C core's files share: the core mutex and number map, address
// rules, the busy check, and the detection and user-space calls.
#pragma once
#include <veska/i2c.h>
#include <veska/idr.h>
#include <veska/mutex.h>

// Guards i2c_adapter_idr; serialises driver/adapter notification.
extern struct mutex core_lock;
extern idr i2c_adapter_idr;

static inline u16 i2c_encode_flags_to_addr(const i2c_client *client) {
  u16 addr = client->addr;
  if (client->flags & I2C_CLIENT_TEN) addr |= I2C_ADDR_OFFSET_TEN_BIT;
  if (client->flags & I2C_CLIENT_SLAVE) addr |= I2C_ADDR_OFFSET_SLAVE;
  return addr;
}

int i2c_check_addr_validity(unsigned addr, unsigned short flags);
int i2c_check_7bit_addr_validity_strict(unsigned short addr);
// -EBUSY when a client on the bus (or a parent or child bus) has the
// encoded address.
int i2c_check_addr_busy(i2c_adapter *adapter, int addr);

// The detection pass of one driver over one adapter.
int i2c_detect(i2c_adapter *adapter, i2c_client_driver *driver);

// Writes of the adapter's "new_device" and "delete_device" files.
ssize_t i2c_sysfs_new_device(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t i2c_sysfs_delete_device(device *dev, device_attribute *attr, const char *buf, size_t count);
