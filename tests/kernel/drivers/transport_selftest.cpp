// Attribute containers and transport classes: companions made for matching
// devices only, the transport operations run for each, a container with
// companions refusing to go, and the anonymous class making none.
#include <veska/errno.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>

#include "uevent_tap.h"
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/transport_class.h>

namespace {

// The counters are shared by the three operations below and are not reset between cases, so a case
// zeroes them before it counts. Each operation returns 0, so none of them reports a failure to the
// transport core.
int setups, configures, removes;
int tr_setup(transport_class *, device *, device *) { return ++setups, 0; }
int tr_configure(transport_class *, device *, device *) { return ++configures, 0; }
int tr_remove(transport_class *, device *, device *) { return ++removes, 0; }

transport_class st_transport = {.cls = {.name = "sttrans"}, .setup = tr_setup, .configure = tr_configure,
                                .remove = tr_remove};

// Only the first three characters count: "tr-0" and "tr-anon" match, "other-0" does not. Both
// containers use this test.
int match_tr(attribute_container *, device *dev) { return !strncmp(dev_name(dev), "tr-", 3); }

// The container points at the class embedded in st_transport, so the class has to outlive the
// container's registration.
transport_container st_tc = {.ac = {.node = {}, .containers = {}, .cls = &st_transport.cls, .grp = nullptr,
                                    .attrs = nullptr, .match = match_tr, .flags = 0},
                             .statistics = nullptr};

int anon_configures;
// Starts as a non-null pointer to no real device, so a null seen later must have been stored by
// anon_configure. It is compared, never dereferenced.
device *anon_cdev_seen = (device *)1;
int anon_configure(transport_class *, device *, device *cdev) {
  anon_cdev_seen = cdev;
  return ++anon_configures, 0;
}

anon_transport_class st_anon = {
    .tclass = {.cls = {.name = "stanon"}, .setup = nullptr, .configure = anon_configure, .remove = nullptr},
    .container = {.node = {}, .containers = {}, .cls = nullptr, .grp = nullptr, .attrs = nullptr,
                  .match = match_tr, .flags = 0}};

// With PLATFORM_DEVID_NONE the name gets no number appended, so match_tr and the expected path see
// exactly the name given here. Null means the add failed.
platform_device *mkdev(const char *name) {
  platform_device *p = platform_device_alloc(name, PLATFORM_DEVID_NONE);
  return platform_device_add(p) == 0 ? p : nullptr;
}

}  // namespace

SELFTEST(transport, companions_follow_the_device) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(transport_class_register(&st_transport) == 0);
  ASSERT_TRUE(attribute_container_register(&st_tc.ac) == 0);
  platform_device *yes = mkdev("tr-0"), *no = mkdev("other-0");
  ASSERT_TRUE(yes && no);
  setups = configures = removes = 0;
  transport_setup_device(&yes->dev);
  // The second device fails match_tr, so setups stays at 1.
  transport_setup_device(&no->dev);
  EXPECT_EQ(setups, 1);
  device *cdev = attribute_container_find_class_device(&st_tc.ac, &yes->dev);
  ASSERT_TRUE(cdev);
  EXPECT_EQ(attribute_container_find_class_device(&st_tc.ac, &no->dev), (device *)nullptr);
  EXPECT_EQ(attribute_container_classdev_to_container(cdev), &st_tc.ac);
  EXPECT_STREQ(dev_name(cdev), "tr-0");
  transport_add_device(&yes->dev);
  char *path = kobject_get_path(&cdev->kobj, GFP_KERNEL);
  // The companion repeats its parent's name: device directory, then class name, then the companion
  // itself.
  EXPECT_STREQ(path, "/devices/platform/tr-0/sttrans/tr-0");
  kfree(path);
  transport_configure_device(&yes->dev);
  EXPECT_EQ(configures, 1);
  // A container with companions stays.
  EXPECT_EQ(attribute_container_unregister(&st_tc.ac), -EBUSY);
  // Remove takes the companion out of sysfs but does not free it, so cdev may still be read until
  // the destroy call.
  transport_remove_device(&yes->dev);
  EXPECT_EQ(removes, 1);
  EXPECT_FALSE(cdev->kobj.state_in_sysfs);
  transport_destroy_device(&yes->dev);
  EXPECT_EQ(attribute_container_find_class_device(&st_tc.ac, &yes->dev), (device *)nullptr);
  // The same call that gave -EBUSY succeeds once the last companion is gone.
  EXPECT_EQ(attribute_container_unregister(&st_tc.ac), 0);
  platform_device_unregister(no);
  platform_device_unregister(yes);
  transport_class_unregister(&st_transport);
}

SELFTEST(transport, anonymous_class_makes_no_companions) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(transport_class_register(&st_anon.tclass) == 0);
  ASSERT_TRUE(anon_transport_class_register(&st_anon) == 0);
  platform_device *p = mkdev("tr-anon");
  ASSERT_TRUE(p);
  // The name passes match_tr, so a null lookup next comes from the class being anonymous and not
  // from a failed match.
  transport_setup_device(&p->dev);
  EXPECT_EQ(attribute_container_find_class_device(&st_anon.container, &p->dev), (device *)nullptr);
  anon_configures = 0;
  transport_configure_device(&p->dev);
  // The operation runs once, with no companion.
  EXPECT_EQ(anon_configures, 1);
  EXPECT_EQ(anon_cdev_seen, (device *)nullptr);
  transport_remove_device(&p->dev);
  transport_destroy_device(&p->dev);
  anon_transport_class_unregister(&st_anon);
  platform_device_unregister(p);
  transport_class_unregister(&st_anon.tclass);
}
