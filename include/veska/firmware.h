// Firmware images for drivers: read from the root file system's firmware
// directories, else (when the request allows it) written by a user-space
// helper through a "firmware" class device. Loaded images are shared by
// name while referenced.
#pragma once
#include <veska/device.h>

struct firmware_buf;
struct page;

struct firmware {
  size_t size;
  const u8 *data;
  page **pages;
  void *priv;  // the firmware_buf holding the image
};

// Request options.
constexpr unsigned int FW_OPT_UEVENT = 1u << 0;
constexpr unsigned int FW_OPT_NOWAIT = 1u << 1;
constexpr unsigned int FW_OPT_USERHELPER = 1u << 2;
constexpr unsigned int FW_OPT_NO_WARN = 1u << 3;

[[nodiscard]] int request_firmware(const firmware **fw, const char *name, device *device);
[[nodiscard]] int request_firmware_direct(const firmware **fw, const char *name, device *device);
[[nodiscard]] int request_firmware_nowait(module *module, bool uevent, const char *name, device *device, gfp_t gfp,
                                          void *context, void (*cont)(const firmware *fw, void *context));
void release_firmware(const firmware *fw);

// The loading timeout in seconds (the class's "timeout" file); 0 waits
// without limit.
extern int loading_timeout;
ssize_t firmware_timeout_store(const char *buf, size_t count);
// The helper device's "loading" and "data" files.
ssize_t firmware_loading_show(device *dev, char *buf, size_t size);
ssize_t firmware_loading_store(device *dev, const char *buf, size_t count);
ssize_t firmware_data_read(device *dev, char *buffer, loff_t offset, size_t count);
ssize_t firmware_data_write(device *dev, const char *buffer, loff_t offset, size_t count);
// The helper devices waiting for user space, for the self-tests.
device *firmware_pending_device(const char *name);
