// PCF857x I2C expanders: 8 or 16 quasi-bidirectional lines. A 1 in the
// latch releases a pin to its weak pull-up (an input), a 0 drives it low;
// a read returns every pin's level. The chip's open-drain INT line tells
// of an input change; its handler runs in a thread because reading the
// levels sleeps on the bus.
#include <veska/platform_data/pcf857x.h>

#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/i2c.h>
#include <veska/init.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/mutex.h>
#include <veska/of.h>
#include <veska/of_platform.h>

namespace {

// Output changes go through a cached copy of the latch, because reading the chip returns pin
// levels and not what was written; each change edits one bit under the lock and sends the whole
// word. Probe chooses the write and read functions by chip width, so the callbacks need not know
// whether there are 8 or 16 lines. On an interrupt, the thread compares fresh levels with the last
// known ones and raises a nested interrupt for each enabled line that changed.
struct pcf857x {
  gpiochip chip;
  i2c_client *client;
  // Guards out, status and irq_enabled, and orders latch writes.
  struct mutex lock;
  // The word last meant for the latch. Bits above the chip's width may be set; the write functions
  // cut them off.
  unsigned out;
  // Levels seen at the last interrupt, the reference for finding changes.
  unsigned status;
  // The parent interrupt used for wake requests; 0 when there is none or once it has refused a
  // request.
  unsigned irq_parent;
  unsigned irq_enabled;
  int (*write)(i2c_client *client, unsigned data);
  int (*read)(i2c_client *client);
};

pcf857x *to_pcf(gpiochip *gc) { return container_of(gc, pcf857x, chip); }

// The number is the line count: probe copies it to ngpio and picks the transfer width from it. The
// empty name ends the table.
constinit const i2c_id_entry pcf857x_id[] = {
    {"pcf8574", 8}, {"pcf8574a", 8}, {"pca8574", 8}, {"pca9670", 8}, {"pca9672", 8},
    {"pca9674", 8}, {"pcf8575", 16}, {"pca8575", 16}, {"pca9671", 16}, {"pca9673", 16},
    {"pca9675", 16}, {"max7328", 8}, {"max7329", 8}, {"tca9554", 8}, {"", 0},
};

constinit const of_match_entry pcf857x_of_table[] = {
    {"", "", "nxp,pcf8574", nullptr},   {"", "", "nxp,pcf8574a", nullptr}, {"", "", "nxp,pca8574", nullptr},
    {"", "", "nxp,pca9670", nullptr},   {"", "", "nxp,pca9672", nullptr},  {"", "", "nxp,pca9674", nullptr},
    {"", "", "nxp,pcf8575", nullptr},   {"", "", "nxp,pca8575", nullptr},  {"", "", "nxp,pca9671", nullptr},
    {"", "", "nxp,pca9673", nullptr},   {"", "", "nxp,pca9675", nullptr},  {"", "", "maxim,max7328", nullptr},
    {"", "", "maxim,max7329", nullptr}, {"", "", "ti,tca9554", nullptr},   {"", "", "", nullptr},
};

int i2c_write_le8(i2c_client *client, unsigned data) { return i2c_smbus_write_byte(client, (u8)data); }
int i2c_read_le8(i2c_client *client) { return i2c_smbus_read_byte(client); }

int i2c_write_le16(i2c_client *client, unsigned word) {
  char buf[2] = {(char)(word & 0xff), (char)(word >> 8)};
  int status = i2c_master_send(client, buf, 2);
  // i2c_master_send returns the number of bytes sent, while the callbacks return 0 for success.
  return status < 0 ? status : 0;
}

int i2c_read_le16(i2c_client *client) {
  u8 buf[2];
  int status = i2c_master_recv(client, (char *)buf, 2);
  if (status < 0) return status;
  // Bytes 0x34, 0x12 become 0x1234. The result is at most 0xffff, so it cannot be mistaken for a
  // negative error.
  return (buf[1] << 8) | buf[0];
}

int pcf857x_input(gpiochip *chip, unsigned offset) {
  pcf857x *gpio = to_pcf(chip);
  mutex_guard g(&gpio->lock);
  // The cache changes before the transfer, so after a failed write it still holds the request, and
  // the next write sends it along.
  gpio->out |= 1u << offset;
  return gpio->write(gpio->client, gpio->out);
}

int pcf857x_get(gpiochip *chip, unsigned offset) {
  pcf857x *gpio = to_pcf(chip);
  int value = gpio->read(gpio->client);
  return value < 0 ? 0 : (value & (1 << offset));
}

int pcf857x_output(gpiochip *chip, unsigned offset, int value) {
  pcf857x *gpio = to_pcf(chip);
  unsigned bit = 1u << offset;
  mutex_guard g(&gpio->lock);
  if (value)
    gpio->out |= bit;
  else
    gpio->out &= ~bit;
  return gpio->write(gpio->client, gpio->out);
}

// The set callback returns nothing, so a bus error is dropped here.
void pcf857x_set(gpiochip *chip, unsigned offset, int value) { (void)pcf857x_output(chip, offset, value); }

irq_return_t pcf857x_irq(int, void *data) {
  pcf857x *gpio = (pcf857x *)data;
  int levels = gpio->read(gpio->client);
  unsigned change;
  {
    mutex_guard g(&gpio->lock);
    // An error leaves the last known levels: nothing is reported.
    unsigned now = levels < 0 ? gpio->status : (unsigned)levels;
    change = (gpio->status ^ now) & gpio->irq_enabled;
    gpio->status = now;
  }
  // This runs after the lock is released: a line's handler may drive a pin or disable an
  // interrupt, and both take the same mutex.
  for (unsigned i = 0; i < gpio->chip.ngpio; i++)
    if (change & (1u << i)) handle_nested_irq(irq_find_mapping(gpio->chip.irqdomain, i));
  return IRQ_RET_HANDLED;
}

pcf857x *irq_pcf(irq_data *data) { return to_pcf((gpiochip *)irq_data_get_irq_chip_data(data)); }

int pcf857x_irq_set_wake(irq_data *data, unsigned int on) {
  pcf857x *gpio = irq_pcf(data);
  int error = 0;
  if (gpio->irq_parent) {
    error = irq_set_irq_wake(gpio->irq_parent, on);
    // A parent that refuses is forgotten, so later wake requests return 0 without asking it again.
    if (error) gpio->irq_parent = 0;
  }
  return error;
}

// Enable and disable take no lock themselves: the interrupt core calls them between irq_bus_lock
// and irq_bus_sync_unlock, which hold the mutex.
void pcf857x_irq_enable(irq_data *data) { irq_pcf(data)->irq_enabled |= 1u << data->hwirq; }
void pcf857x_irq_disable(irq_data *data) { irq_pcf(data)->irq_enabled &= ~(1u << data->hwirq); }
// Acknowledge, mask and unmask do nothing; lines are filtered in software through irq_enabled.
void pcf857x_irq_noop(irq_data *) {}
void pcf857x_irq_bus_lock(irq_data *data) { mutex_lock(&irq_pcf(data)->lock); }
void pcf857x_irq_bus_sync_unlock(irq_data *data) { mutex_unlock(&irq_pcf(data)->lock); }

// Not const: the GPIO core fills in its resource operations.
constinit irq_chip pcf857x_irq_chip = {
    .name = "pcf857x",
    .irq_enable = pcf857x_irq_enable,
    .irq_disable = pcf857x_irq_disable,
    .irq_ack = pcf857x_irq_noop,
    .irq_mask = pcf857x_irq_noop,
    .irq_unmask = pcf857x_irq_noop,
    .irq_set_wake = pcf857x_irq_set_wake,
    .irq_bus_lock = pcf857x_irq_bus_lock,
    .irq_bus_sync_unlock = pcf857x_irq_bus_sync_unlock,
};

int pcf857x_probe(i2c_client *client, const i2c_id_entry *id) {
  pcf857x_platform_data *pdata = (pcf857x_platform_data *)dev_get_platdata(&client->dev);
  device_node *np = client->dev.of_node;
  unsigned n_latch = 0;
  int status;
  if (np) {
    u32 v;
    // If the property cannot be read, n_latch stays 0 and all lines are taken as released.
    if (!of_property_read_u32(np, "lines-initial-states", &v)) n_latch = v;
  } else if (pdata) {
    n_latch = pdata->n_latch;
  }
  pcf857x *gpio = (pcf857x *)devm_kzalloc(&client->dev, sizeof *gpio, GFP_KERNEL);
  if (!gpio) return -ENOMEM;
  mutex_init(&gpio->lock);
  gpio->chip.base = pdata ? (int)pdata->gpio_base : -1;
  gpio->chip.can_sleep = true;
  gpio->chip.dev = &client->dev;
  gpio->chip.owner = client->dev.driver->owner;
  gpio->chip.get = pcf857x_get;
  gpio->chip.set = pcf857x_set;
  gpio->chip.direction_input = pcf857x_input;
  gpio->chip.direction_output = pcf857x_output;
  gpio->chip.ngpio = (u16)id->driver_data;

  if (gpio->chip.ngpio == 8) {
    gpio->write = i2c_write_le8;
    gpio->read = i2c_read_le8;
    // The first read also checks that the chip answers before anything is registered; its value is
    // not kept.
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_BYTE)) status = -EIO;
    else status = i2c_smbus_read_byte(client);
  } else if (gpio->chip.ngpio == 16) {
    gpio->write = i2c_write_le16;
    gpio->read = i2c_read_le16;
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_I2C)) status = -EIO;
    else status = i2c_read_le16(client);
  } else {
    status = -EINVAL;
  }
  if (status < 0) return status;
  gpio->chip.label = client->name;
  gpio->client = client;
  i2c_set_clientdata(client, gpio);
  // The latch is not written: what the chip holds from power-on (all ones)
  // or from the boot loader is assumed, less the lines said to start low.
  gpio->out = ~n_latch;
  gpio->status = gpio->out;
  status = gpiochip_add(&gpio->chip);
  if (status < 0) return status;
  if (client->irq) {
    // The domain has to exist before the handler is requested, because pcf857x_irq looks up its
    // mappings.
    status = gpiochip_irqchip_add(&gpio->chip, &pcf857x_irq_chip, 0, handle_level_irq, IRQ_TYPE_NONE);
    if (status) {
      dev_err(&client->dev, "cannot add irqchip\n");
      gpiochip_remove(&gpio->chip);
      return status;
    }
    // There is no hard handler, so ONESHOT is required: it keeps the parent masked until the
    // thread has finished.
    status = devm_request_threaded_irq(&client->dev, (unsigned)client->irq, nullptr, pcf857x_irq,
                                       IRQ_REQ_ONESHOT | IRQ_TYPE_EDGE_FALLING | IRQ_REQ_SHARED,
                                       dev_name(&client->dev), gpio);
    if (status) {
      gpiochip_irqchip_remove(&gpio->chip);
      gpiochip_remove(&gpio->chip);
      return status;
    }
    // With a null handler this call links nothing; pcf857x_irq already serves the parent.
    gpiochip_set_chained_irqchip(&gpio->chip, &pcf857x_irq_chip, client->irq, nullptr);
    gpio->irq_parent = (unsigned)client->irq;
  }
  if (pdata && pdata->setup) {
    status = pdata->setup(client, gpio->chip.base, gpio->chip.ngpio, pdata->context);
    // A failing setup hook is only logged, and the chip stays registered.
    if (status < 0) dev_warn(&client->dev, "setup --> %d\n", status);
  }
  dev_info(&client->dev, "probed\n");
  return 0;
}

int pcf857x_remove(i2c_client *client) {
  pcf857x_platform_data *pdata = (pcf857x_platform_data *)dev_get_platdata(&client->dev);
  pcf857x *gpio = (pcf857x *)i2c_get_clientdata(client);
  int status = 0;
  // The teardown hook runs while the chip is still registered, so board code can still use the
  // lines.
  if (pdata && pdata->teardown) {
    status = pdata->teardown(client, gpio->chip.base, gpio->chip.ngpio, pdata->context);
    if (status < 0) {
      dev_err(&client->dev, "%s --> %d\n", "teardown", status);
      return status;
    }
  }
  gpiochip_remove(&gpio->chip);
  return status;
}

i2c_client_driver pcf857x_driver = {
    .class_ = 0,
    .attach_adapter = nullptr,
    .probe = pcf857x_probe,
    .remove = pcf857x_remove,
    .shutdown = nullptr,
    .alert = nullptr,
    .command = nullptr,
    .driver = {.name = "pcf857x", .of_match_table = pcf857x_of_table},
    .id_table = pcf857x_id,
    .detect = nullptr,
    .address_list = nullptr,
    .clients = {},
};

int __init pcf857x_init() { return i2c_add_driver(&pcf857x_driver); }

}  // namespace

subsys_initcall(pcf857x_init);
