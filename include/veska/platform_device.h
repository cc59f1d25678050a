// The platform bus: devices that are neither discovered nor enumerated (the
// SoC's blocks and the board's fixed parts), named from a name and an
// instance number, with resources claimed in the I/O trees when added.
#pragma once
#include <veska/device.h>
#include <veska/ioport.h>

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr int PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
  char name[PLATFORM_NAME_SIZE];
  unsigned long driver_data;
};

struct mfd_cell;

struct platform_device {
  const char *name;
  int id;
  bool id_auto;
  device dev;
  u32 num_resources;
  resource *resource_;
  const platform_device_id *id_entry;
  char *driver_override;
  mfd_cell *mfd_cell_;
};

struct platform_driver {
  int (*probe)(platform_device *pdev);
  int (*remove)(platform_device *pdev);
  void (*shutdown)(platform_device *pdev);
  int (*suspend)(platform_device *pdev, u32 state);
  int (*resume)(platform_device *pdev);
  device_driver driver;
  const platform_device_id *id_table;
  bool prevent_deferred_probe;
};

struct platform_device_info {
  device *parent;
  fwnode_handle *fwnode;
  const char *name;
  int id;
  const resource *res;
  unsigned int num_res;
  const void *data;
  size_t size_data;
  u64 dma_mask;
};

extern device platform_bus;
extern bus_type platform_bus_type;

static inline platform_device *to_platform_device(device *dev) { return container_of(dev, platform_device, dev); }
static inline platform_driver *to_platform_driver(device_driver *drv) {
  return container_of(drv, platform_driver, driver);
}
static inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
[[nodiscard]] int platform_device_add_data(platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(platform_device *pdev);
[[nodiscard]] int platform_device_register(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
platform_device *platform_device_register_full(const platform_device_info *pdevinfo);
int platform_add_devices(platform_device **devs, int num);

resource *platform_get_resource(platform_device *dev, unsigned int type, unsigned int num);
resource *platform_get_resource_byname(platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(platform_device *dev, unsigned int num);
int platform_get_irq_byname(platform_device *dev, const char *name);

[[nodiscard]] int __platform_driver_register(platform_driver *drv, module *owner);
#define platform_driver_register(drv) __platform_driver_register((drv), nullptr)
void platform_driver_unregister(platform_driver *drv);
int __platform_register_drivers(platform_driver *const *drivers, unsigned int count, module *owner);
void platform_unregister_drivers(platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(platform_driver *drv, int (*probe)(platform_device *), module *module);
platform_device *__platform_create_bundle(platform_driver *driver, int (*probe)(platform_device *),
                                          const resource *res, unsigned int n_res, const void *data,
                                          size_t size, module *module);

// The "modalias" and "driver_override" files' contents.
ssize_t platform_modalias_show(device *dev, char *buf, size_t size);
ssize_t platform_driver_override_show(device *dev, char *buf, size_t size);
ssize_t platform_driver_override_store(device *dev, const char *buf, size_t count);

// Drivers needed before the driver model runs. The record is registered
// from the driver's early option (named after its class); the option's
// text may pick the driver ("name"), an instance ("name.3") and pass it
// options after a comma, copied into buffer.
struct early_platform_driver {
  const char *class_str;
  platform_driver *pdrv;
  list_head list;
  int requested_id;  // -1 any, -2 none asked, -3 unparsable
  char *buffer;
  int bufsize;
};

int early_platform_driver_register(early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(platform_device **devs, int num);
void early_platform_driver_register_all(const char *class_str);
// Probes up to nr_probe early devices of the class; the number probed.
int early_platform_driver_probe(const char *class_str, int nr_probe, int user_only);
// Empties the early lists; the platform bus does this as it starts.
void early_platform_cleanup();

