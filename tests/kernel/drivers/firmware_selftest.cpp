// Firmware loading from the boot's RAM disk: the search order (the
// "firmware_class.path" directory first), an empty file refused, a missing
// file without the helper, the helper's time-out, and an image written
// through the helper device's "loading" and "data" files. The boot test
// supplies the files; without them the cases are skipped.
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/firmware.h>
#include <veska/fs.h>
#include <veska/kernfs.h>
#include <veska/open.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "uevent_tap.h"

namespace {

bool have_files() {
  file *f = filp_open("/lib/firmware/veska-fw.expect", O_RDONLY, 0);
  if (IS_ERR(f)) return false;
  filp_close(f, nullptr);
  return true;
}

platform_device *fw_device() {
  platform_device *p = platform_device_alloc("fw-test", PLATFORM_DEVID_NONE);
  return platform_device_add(p) == 0 ? p : nullptr;
}

}  // namespace

SELFTEST(firmware, search_order_and_refusals) {
  quiet_uevent_helper quiet;
  if (!have_files()) SELFTEST_SKIP("no firmware files in this boot");
  platform_device *p = fw_device();
  ASSERT_TRUE(p);
  const firmware *fw = nullptr, *expect = nullptr;
  ASSERT_TRUE(request_firmware_direct(&expect, "veska-fw.expect", &p->dev) == 0);
  EXPECT_EQ(request_firmware(&fw, "veska-fw.bin", &p->dev), 0);
  ASSERT_TRUE(fw);
  // The file of the first directory that has one.
  EXPECT_EQ(fw->size, expect->size);
  EXPECT_EQ(memcmp(fw->data, expect->data, fw->size), 0);
  // A second request shares the buffer.
  const firmware *again = nullptr;
  EXPECT_EQ(request_firmware(&again, "veska-fw.bin", &p->dev), 0);
  EXPECT_EQ(again->data, fw->data);
  release_firmware(again);
  release_firmware(fw);
  release_firmware(expect);
  // An empty file is refused; a missing one without the helper is -ENOENT.
  EXPECT_EQ(request_firmware_direct(&fw, "veska-empty.bin", &p->dev), -EINVAL);
  EXPECT_EQ(fw, (const firmware *)nullptr);
  EXPECT_EQ(request_firmware_direct(&fw, "veska-missing.bin", &p->dev), -ENOENT);
  EXPECT_EQ(firmware_pending_device("veska-missing.bin"), (device *)nullptr);
  EXPECT_EQ(request_firmware(&fw, "", &p->dev), -EINVAL);
  platform_device_unregister(p);
}

SELFTEST(firmware, helper_times_out) {
  quiet_uevent_helper quiet;
  if (!have_files()) SELFTEST_SKIP("no firmware files in this boot");
  platform_device *p = fw_device();
  ASSERT_TRUE(p);
  int saved = loading_timeout;
  loading_timeout = 1;
  uevent_tap_start();
  const firmware *fw = nullptr;
  EXPECT_EQ(request_firmware(&fw, "veska-late.bin", &p->dev), -EAGAIN);
  EXPECT_EQ(fw, (const firmware *)nullptr);
  // The helper device announced itself with the request's variables.
  EXPECT_TRUE(uevent_tap_has(0, "ACTION=add"));
  EXPECT_TRUE(uevent_tap_has(0, "DEVPATH=/devices/platform/fw-test/firmware/veska-late.bin"));
  EXPECT_TRUE(uevent_tap_has(0, "SUBSYSTEM=firmware"));
  EXPECT_TRUE(uevent_tap_has(0, "FIRMWARE=veska-late.bin"));
  EXPECT_TRUE(uevent_tap_has(0, "TIMEOUT=1"));
  EXPECT_TRUE(uevent_tap_has(0, "ASYNC=0"));
  uevent_tap_stop();
  loading_timeout = saved;
  EXPECT_EQ(firmware_timeout_store("-5\n", 3), 3);
  EXPECT_EQ(loading_timeout, 0);
  loading_timeout = saved;
  platform_device_unregister(p);
}

namespace {

const firmware *got_fw;
bool got_done;
void fw_cont(const firmware *fw, void *) {
  got_fw = fw;
  got_done = true;
}

}  // namespace

SELFTEST(firmware, helper_writes_image) {
  quiet_uevent_helper quiet;
  if (!have_files()) SELFTEST_SKIP("no firmware files in this boot");
  platform_device *p = fw_device();
  ASSERT_TRUE(p);
  got_done = false;
  ASSERT_TRUE(request_firmware_nowait(nullptr, true, "veska-user.bin", &p->dev, GFP_KERNEL, nullptr, fw_cont) == 0);
  device *d = nullptr;
  for (int i = 0; i < 200 && !(d = firmware_pending_device("veska-user.bin")); i++) msleep(10);
  ASSERT_TRUE(d);
  // The helper's files are in the request's directory.
  static const char *const files[] = {"loading", "data"};
  for (const char *name : files) {
    kernfs_node *kn = kernfs_find_and_get_ns(d->kobj.sd, name, nullptr);
    EXPECT_TRUE(kn != nullptr);
    if (kn) kernfs_put(kn);
  }
  char buf[8];
  firmware_loading_show(d, buf, sizeof(buf));
  EXPECT_STREQ(buf, "0\n");
  EXPECT_EQ(firmware_loading_store(d, "1\n", 2), 2);
  firmware_loading_show(d, buf, sizeof(buf));
  EXPECT_STREQ(buf, "1\n");
  // Two writes, the second across a page boundary.
  static char big[5000];
  memset(big, 'b', sizeof(big));
  EXPECT_EQ(firmware_data_write(d, "head", 0, 4), 4);
  EXPECT_EQ(firmware_data_write(d, big, 4, sizeof(big)), (ssize_t)sizeof(big));
  char back[8];
  EXPECT_EQ(firmware_data_read(d, back, 4094, 4), 4);
  EXPECT_EQ(back[0], 'b');
  EXPECT_EQ(firmware_loading_store(d, "0\n", 2), 2);
  // Finished: the data file takes nothing more.
  EXPECT_EQ(firmware_data_write(d, "x", 0, 1), -ENODEV);
  put_device(d);
  for (int i = 0; i < 200 && !got_done; i++) msleep(10);
  ASSERT_TRUE(got_done && got_fw);
  EXPECT_EQ(got_fw->size, 5004u);
  EXPECT_EQ(memcmp(got_fw->data, "headbbbb", 8), 0);
  EXPECT_EQ(got_fw->data[5003], 'b');
  release_firmware(got_fw);
  platform_device_unregister(p);
}
