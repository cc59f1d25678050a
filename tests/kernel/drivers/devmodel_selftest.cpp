// The device model on a test bus: hierarchy and naming, match and probe,
// managed resources released newest first (on a failed probe, at unbind,
// and by groups), deferred probing retried on "deferwq", bind and unbind by
// name, a device that outlives its deletion while referenced, classes with
// glue directories and interfaces, the platform bus (naming, resources,
// matching, driver_override, modalias), device events of a platform and a
// class device, device messages, and the cpu subsystem.
#include <veska/cpu.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/kernfs.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "uevent_tap.h"

namespace {

// --- a test bus with recorded probes --------------------------------------

char trace[256];
// Appends at the current end of trace, so the buffer reads as a log of calls. snprintf gets the
// space left, so a long log is cut short but stays terminated. fmt must hold exactly one %s.
void note(const char *fmt, const char *name) {
  size_t len = strlen(trace);
  snprintf(trace + len, sizeof(trace) - len, fmt, name);
}

// A prefix match lets one device fit several drivers: "bux0" matches both "bu" and "bux". The bind
// tests rely on this, so new driver names must not begin another test's device names by accident.
int stbus_match(device *dev, device_driver *drv) {
  // A device matches a driver whose name begins its own.
  return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}

// The "st" stem names devices that come without a name. p starts out null, and stbus_ready reads
// it to tell whether registration has been done.
bus_type stbus = {.name = "stbus", .dev_name = "st", .dev_root = nullptr, .dev_attrs = nullptr,
                  .bus_groups = nullptr, .dev_groups = nullptr, .drv_groups = nullptr, .match = stbus_match,
                  .uevent = nullptr, .probe = nullptr, .remove = nullptr, .shutdown = nullptr,
                  .online = nullptr, .offline = nullptr, .suspend = nullptr, .resume = nullptr, .pm = nullptr,
                  .iommu_ops = nullptr, .p = nullptr, .lock_key = nullptr};

// Whichever test runs first registers the bus; later ones find p set and reuse it. No test
// unregisters it, so each test must remove its own devices and drivers.
bool stbus_ready() {
  if (stbus.p) return true;
  return bus_register(&stbus) == 0;
}

// Runs on across tests, since reset_counts leaves it alone. A test must compare it with an earlier
// reading or a lower bound.
int released_devices;
void st_device_release(device *dev) {
  released_devices++;
  kfree(dev);
}

// Hands back an initialized but not yet added device with one reference held by the caller.
// device_unregister drops that reference after an add; put_device does so when the device was
// never added. The last drop frees the memory through st_device_release.
device *st_device(const char *name, device *parent) {
  device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  device_initialize(dev);
  dev->bus = &stbus;
  dev->parent = parent;
  dev->release = st_device_release;
  // A null name leaves the device unnamed, so that device_add has to build a name from the bus
  // stem. Passing the name through "%s" keeps a percent sign in it from being read as a format.
  if (name) (void)dev_set_name(dev, "%s", name);
  return dev;
}

// Managed resources that record their release order.
char released[16];
// Both the count of releases and the next free slot in released. It stops at 15 so that the
// terminator written after each tag still fits the 16 bytes.
int nreleased;
void record_release(device *, void *res) {
  if (nreleased < 15) released[nreleased++] = *(char *)res;
  released[nreleased] = 0;
}

// The record's payload is the one tag byte, which record_release copies into released when the
// record goes. After devres_add the device owns the record.
void add_tagged(device *dev, char tag) {
  char *res = (char *)devres_alloc(record_release, 1, GFP_KERNEL);
  *res = tag;
  devres_add(dev, res);
}

// What st_probe returns. reset_counts puts it back to 0, so a test that wants a failure must set
// it after the reset.
int probe_result;
int probe_calls;
int remove_calls;
// The value of nreleased when st_remove last ran; 0 means that no managed resource had gone yet.
int remove_saw_released;

// The three resources are added before the result is returned, so a failing probe leaves something
// to unwind. Newest first then reads "CBA" in released.
int st_probe(device *dev) {
  probe_calls++;
  note("probe %s;", dev_name(dev));
  add_tagged(dev, 'A');
  add_tagged(dev, 'B');
  add_tagged(dev, 'C');
  return probe_result;
}

int st_remove(device *dev) {
  remove_calls++;
  // Managed resources go after remove, not before.
  remove_saw_released = nreleased;
  note("remove %s;", dev_name(dev));
  return 0;
}

// Returns the driver by value, and the tests register the address of their own local copy. That
// copy must be unregistered before the test returns, or the bus would keep a pointer into a dead
// stack frame.
device_driver st_driver(const char *name, int (*probe)(device *)) {
  device_driver d = {};
  d.name = name;
  d.bus = &stbus;
  d.probe = probe;
  d.remove = st_remove;
  return d;
}

// Starts a fresh recording, also between the steps of one test. It sets probe_result to success
// but leaves released_devices and the counters of the later tests untouched.
void reset_counts() {
  trace[0] = 0;
  released[0] = 0;
  nreleased = 0;
  probe_calls = remove_calls = 0;
  probe_result = 0;
}

}  // namespace

// Builds a parent with two children to check names, paths and walking order, then checks a refused
// add. The children are unregistered before the parent they hang from.
SELFTEST(devmodel, hierarchy_and_names) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  device *parent = st_device("np-parent", nullptr);
  ASSERT_TRUE(device_add(parent) == 0);
  // Unnamed devices on a bus with a stem take "%s%u" from it and their id.
  device *child = st_device(nullptr, parent);
  // The id must be set before device_add, which builds the name from it: stem "st" and id 7 give
  // "st7".
  child->id = 7;
  ASSERT_TRUE(device_add(child) == 0);
  EXPECT_STREQ(dev_name(child), "st7");
  char *path = kobject_get_path(&child->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/np-parent/st7");
  kfree(path);
  device *child2 = st_device("np-second", parent);
  ASSERT_TRUE(device_add(child2) == 0);
  // Children in order of addition, and in reverse.
  char order[64] = "";
  // Returning 0 lets the walk go on to the next child. The text goes to the caller's buffer
  // through data, so the lambda captures nothing and converts to a plain function pointer.
  auto append = [](device *d, void *data) {
    strcat((char *)data, dev_name(d));
    strcat((char *)data, ",");
    return 0;
  };
  device_for_each_child(parent, order, append);
  EXPECT_STREQ(order, "st7,np-second,");
  order[0] = 0;
  device_for_each_child_reverse(parent, order, append);
  EXPECT_STREQ(order, "np-second,st7,");
  // A device with neither name nor stem is refused and leaves nothing.
  device *anon = (device *)kzalloc(sizeof(*anon), GFP_KERNEL);
  device_initialize(anon);
  anon->release = st_device_release;
  // anon has no bus, hence no stem to fall back on. The checks after this make sure that the
  // failed add left neither a sysfs entry nor private data.
  EXPECT_EQ(device_add(anon), -EINVAL);
  EXPECT_FALSE(anon->kobj.state_in_sysfs);
  EXPECT_EQ(anon->p, (device_private *)nullptr);
  // The add failed, so the first reference is still the caller's. Dropping it runs the release
  // function, which makes this the first of the four releases counted below.
  put_device(anon);
  device_unregister(child2);
  device_unregister(child);
  device_unregister(parent);
  // This test accounts for four releases: anon, child2, child and parent. The counter may already
  // hold releases from earlier tests, hence a lower bound and not equality.
  EXPECT_EQ(released_devices >= 4, true);
}

// Takes one device through three outcomes of the same probe: an error, a silent rejection and a
// bind. released shows after each how the managed resources went.
SELFTEST(devmodel, probe_failure_unwinds_managed_resources) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  device_driver drv = st_driver("pf", st_probe);
  probe_result = -EINVAL;
  // The driver is registered first, so the device_add below finds it and probes at once.
  ASSERT_TRUE(driver_register(&drv) == 0);
  device *dev = st_device("pf0", nullptr);
  // A failing probe does not fail the add: the device is registered and merely stays without a
  // driver.
  ASSERT_TRUE(device_add(dev) == 0);
  EXPECT_EQ(probe_calls, 1);
  EXPECT_EQ(dev->driver, (device_driver *)nullptr);
  // Released newest first, each once.
  EXPECT_STREQ(released, "CBA");
  EXPECT_TRUE(list_empty(&dev->devres_head));
  // A silent rejection tries the next driver and releases the same way.
  reset_counts();
  // Must follow reset_counts, which would otherwise put the result back to 0 and let the device
  // bind.
  probe_result = -ENXIO;
  // device_attach reports 0 when no driver took the device and 1 when one did; the probe's own
  // error is not passed on.
  EXPECT_EQ(device_attach(dev), 0);
  EXPECT_STREQ(released, "CBA");
  // Bound: unbinding calls remove first, then releases newest first.
  reset_counts();
  probe_result = 0;
  EXPECT_EQ(device_attach(dev), 1);
  EXPECT_EQ(dev->driver, &drv);
  // While the device is bound its managed resources stay, so nothing may have been recorded yet.
  EXPECT_EQ(nreleased, 0);
  device_release_driver(dev);
  EXPECT_EQ(remove_calls, 1);
  EXPECT_EQ(remove_saw_released, 0);
  EXPECT_STREQ(released, "CBA");
  device_unregister(dev);
  driver_unregister(&drv);
}

// The order of the tags in released shows what each group call takes. The string grows through the
// test and is never reset, so each expectation repeats the earlier letters.
SELFTEST(devmodel, managed_resource_groups) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  device *dev = st_device("grp0", nullptr);
  ASSERT_TRUE(device_add(dev) == 0);
  add_tagged(dev, 'A');
  void *g = devres_open_group(dev, nullptr, GFP_KERNEL);
  ASSERT_TRUE(g);
  add_tagged(dev, 'B');
  add_tagged(dev, 'C');
  devres_close_group(dev, g);
  add_tagged(dev, 'D');
  // The result counts resources and not the group's own markers: B and C make 2. A came before the
  // group and D after its close, so both stay.
  EXPECT_EQ(devres_release_group(dev, g), 2);
  EXPECT_STREQ(released, "CB");
  // An open group takes everything after its opening, nested groups too.
  void *outer = devres_open_group(dev, nullptr, GFP_KERNEL);
  add_tagged(dev, 'E');
  void *inner = devres_open_group(dev, nullptr, GFP_KERNEL);
  add_tagged(dev, 'F');
  (void)inner;
  // inner was never closed, yet it goes with outer. F is newer than E, so "FE" is added to the
  // record and the count is again 2.
  EXPECT_EQ(devres_release_group(dev, outer), 2);
  EXPECT_STREQ(released, "CBFE");
  // A removed group leaves its resources on the device.
  void *kept = devres_open_group(dev, nullptr, GFP_KERNEL);
  add_tagged(dev, 'G');
  devres_close_group(dev, kept);
  devres_remove_group(dev, kept);
  // Left on the device are A, D and G. Newest first they go as G, D, A, which completes "CBFEGDA".
  EXPECT_EQ(devres_release_all(dev), 3);
  EXPECT_STREQ(released, "CBFEGDA");
  // devres_get hands back the existing record; devm_kfree refuses foreign memory.
  char *first = (char *)devres_alloc(record_release, 1, GFP_KERNEL);
  *first = 'X';
  devres_add(dev, first);
  char *second = (char *)devres_alloc(record_release, 1, GFP_KERNEL);
  // With a null match function the release function alone identifies a record. The release of
  // everything above left no older record of that kind, so first is the one found.
  EXPECT_EQ(devres_get(dev, second, nullptr, nullptr), (void *)first);
  void *managed = devm_kmalloc(dev, 24, GFP_KERNEL | __GFP_ZERO);
  // Index 23 is the last of the 24 bytes, so this checks that zeroing reaches the end of the
  // block.
  EXPECT_EQ(((u8 *)managed)[23], 0);
  EXPECT_EQ((uintptr_t)managed % 8, 0u);
  void *foreign = kmalloc(16, GFP_KERNEL);
  // foreign did not come from a managed allocation, so the call must leave it alone. If it freed
  // the block, the kfree on the next line would free it a second time.
  devm_kfree(dev, foreign);
  kfree(foreign);
  // Frees the block early and takes it off the device, so the unregister below does not release it
  // again.
  devm_kfree(dev, managed);
  char *s = devm_kasprintf(dev, GFP_KERNEL, "%s-%d", "dm", 3);
  EXPECT_STREQ(s, "dm-3");
  unsigned long pages = devm_get_free_pages(dev, GFP_KERNEL, 1);
  EXPECT_NE(pages, 0ul);
  devm_free_pages(dev, pages);
  int action_runs = 0;
  // The action gets a pointer to a local variable, so the device must be unregistered before this
  // function returns.
  ASSERT_TRUE(devm_add_action(dev, [](void *p) { ++*(int *)p; }, &action_runs) == 0);
  // The device never had a driver, yet deleting it still runs the managed releases, the action
  // among them.
  device_unregister(dev);
  EXPECT_EQ(action_runs, 1);
}

namespace {

// Deferred probing: "dfa" waits until a "dfb" device is bound.
bool dfb_bound;
// Not cleared by reset_counts. The counts 1 and 2 expected below start from its initial zero.
int dfa_probes;
// Defers for as long as dfb_bound is false, so its outcome depends on whether dfb_probe has run.
int dfa_probe(device *) {
  dfa_probes++;
  return dfb_bound ? 0 : -EPROBE_DEFER;
}
int dfb_probe(device *) {
  dfb_bound = true;
  return 0;
}

}  // namespace

// Shows that a deferred device is retried without being asked for once another device binds, and
// that deferral by name and deletion both keep the pending list right.
SELFTEST(devmodel, deferred_probe_retried_after_another_bind) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  device_driver da = st_driver("dfa", dfa_probe);
  device_driver db = st_driver("dfb", dfb_probe);
  ASSERT_TRUE(driver_register(&da) == 0);
  ASSERT_TRUE(driver_register(&db) == 0);
  device *a = st_device("dfa0", nullptr);
  ASSERT_TRUE(device_add(a) == 0);
  EXPECT_EQ(dfa_probes, 1);
  EXPECT_EQ(a->driver, (device_driver *)nullptr);
  EXPECT_TRUE(driver_deferred_probe_pending(a));
  // Binding b triggers the retry of a on "deferwq".
  device *b = st_device("dfb0", nullptr);
  ASSERT_TRUE(device_add(b) == 0);
  // The retry runs on another thread, so the test polls, for 100 rounds of 10 ms or about a second
  // at most. The loop ends as soon as a driver shows up.
  for (int i = 0; i < 100 && !a->driver; i++) msleep(10);
  EXPECT_EQ(a->driver, &da);
  // One deferred probe and one retry; a higher count would mean that the device was probed again
  // without need.
  EXPECT_EQ(dfa_probes, 2);
  EXPECT_FALSE(driver_deferred_probe_pending(a));
  // A bind by name of a deferring device: -ENODEV and onto the pending list.
  dfb_bound = false;
  device_release_driver(a);
  // The length 5 counts the newline, which must not become part of the name looked up. The caller
  // sees -ENODEV and not the probe's -EPROBE_DEFER.
  EXPECT_EQ(driver_bind(&da, "dfa0\n", 5), -ENODEV);
  EXPECT_TRUE(driver_deferred_probe_pending(a));
  // Deleting the device takes it off the list.
  device_unregister(a);
  device_unregister(b);
  driver_unregister(&da);
  driver_unregister(&db);
}

// Both drivers match "bux0", so the result shows which one a call picks: the one named, or the
// first that fits.
SELFTEST(devmodel, bind_unbind_by_name) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  device_driver one = st_driver("bu", st_probe);
  device_driver other = st_driver("bux", st_probe);
  ASSERT_TRUE(driver_register(&one) == 0);
  ASSERT_TRUE(driver_register(&other) == 0);
  // A second driver of the same name is refused.
  device_driver dup = st_driver("bu", st_probe);
  EXPECT_EQ(driver_register(&dup), -EBUSY);
  // With automatic probing off, adding the device binds nothing and the calls by name can be seen
  // alone. The switch is for the whole bus, which other tests share, so it is turned on again
  // below.
  bus_set_autoprobe(&stbus, false);
  device *dev = st_device("bux0", nullptr);
  ASSERT_TRUE(device_add(dev) == 0);
  EXPECT_EQ(probe_calls, 0);
  EXPECT_EQ(driver_bind(&one, "nosuch", 6), -ENODEV);
  // Success returns the number of bytes taken, as a sysfs write does: "bux0" and the newline make
  // 5.
  EXPECT_EQ(driver_bind(&other, "bux0\n", 5), 5);
  EXPECT_EQ(dev->driver, &other);
  // Already bound, or bound to another driver: -ENODEV, nothing changes.
  EXPECT_EQ(driver_bind(&one, "bux0", 4), -ENODEV);
  // An unbind goes through only for the driver that holds the device, so asking through one must
  // not detach other.
  EXPECT_EQ(driver_unbind(&one, "bux0", 4), -ENODEV);
  EXPECT_EQ(dev->driver, &other);
  EXPECT_EQ(driver_unbind(&other, "bux0", 4), 4);
  EXPECT_EQ(dev->driver, (device_driver *)nullptr);
  EXPECT_EQ(bus_drivers_probe(&stbus, "bux0\n", 5), 5);
  // This call names no driver, so matching decides. "bu" is a prefix of "bux0" as well and was
  // registered before "bux", so one gets the device this time.
  EXPECT_EQ(dev->driver, &one);
  EXPECT_EQ(bus_drivers_probe(&stbus, "nosuch", 6), -ENODEV);
  bus_set_autoprobe(&stbus, true);
  device_unregister(dev);
  driver_unregister(&other);
  driver_unregister(&one);
}

SELFTEST(devmodel, reference_outlives_deletion) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  // The counter carries over from other tests, so this reading is the base for the checks below.
  int before = released_devices;
  device *dev = st_device("held0", nullptr);
  ASSERT_TRUE(device_add(dev) == 0);
  // The device now has two references. device_unregister drops the first, and this one keeps the
  // memory and the name alive until put_device.
  device *ref = get_device(dev);
  device_unregister(dev);
  EXPECT_EQ(released_devices, before);
  EXPECT_FALSE(device_is_registered(ref));
  EXPECT_STREQ(dev_name(ref), "held0");
  // A deleted device cannot be probed.
  device_driver drv = st_driver("held", st_probe);
  // drv was never registered; it is handed straight to the probe call, which must refuse because
  // the device is no longer registered.
  EXPECT_EQ(driver_probe_device(&drv, ref), -ENODEV);
  put_device(ref);
  EXPECT_EQ(released_devices, before + 1);
}

namespace {

// Has one slot more than the seven actions expected, so a surplus action shows up as a count of 8.
// Later ones are dropped by the bounds check in st_notifier.
int notify_seen[8];
int notify_n;
// Stores the action code in order of arrival and returns 0.
int st_notifier(notifier_block *, unsigned long action, void *) {
  if (notify_n < 8) notify_seen[notify_n++] = (int)action;
  return 0;
}

}  // namespace

SELFTEST(devmodel, bus_notifier_actions) {
  quiet_uevent_helper quiet;
  ASSERT_TRUE(stbus_ready());
  reset_counts();
  notifier_block nb = {.notifier_call = st_notifier, .next = nullptr, .priority = 0};
  notify_n = 0;
  // Registered before the driver and the device, so that the record starts with the first action
  // of either. The exact count of seven leaves no room for one caused by registering the driver
  // itself.
  ASSERT_TRUE(bus_register_notifier(&stbus, &nb) == 0);
  device_driver drv = st_driver("nt", st_probe);
  ASSERT_TRUE(driver_register(&drv) == 0);
  device *dev = st_device("nt0", nullptr);
  ASSERT_TRUE(device_add(dev) == 0);
  // The device is still bound here, so the one call takes it through both unbinding and deletion.
  device_unregister(dev);
  (void)bus_unregister_notifier(&stbus, &nb);
  driver_unregister(&drv);
  // The codes in order of arrival, for one device that is added, bound, unbound and deleted. A
  // change in the order of these steps fails the test even if all seven still arrive.
  int want[] = {1, 4, 5, 2, 6, 7, 3};
  EXPECT_EQ(notify_n, 7);
  for (int i = 0; i < 7; i++) EXPECT_EQ(notify_seen[i], want[i]);
}

namespace {

int intf_adds, intf_removes;
// Returns 1, 2 and 3 in turn. The test expects registration to succeed and to reach all three
// devices, so a nonzero result must not stop the walk.
int intf_add(device *, class_interface *) { return ++intf_adds; }
void intf_remove(device *, class_interface *) { intf_removes++; }
// Accepts whatever it is offered, so a search with it returns the first device after the start.
int match_any(device *, const void *) { return 1; }

}  // namespace

// Three devices join one class, one without a parent and two below the same parent. Their paths,
// the class interface's counts and the list of glue directories are then checked as they leave.
SELFTEST(devmodel, classes_glue_dirs_and_interfaces) {
  quiet_uevent_helper quiet;
  class_ *cls = class_create(nullptr, "stclass");
  ASSERT_TRUE(!IS_ERR(cls));
  char *path = kobject_get_path(&cls->p->subsys.kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/class/stclass");
  kfree(path);
  // Without a parent: /sys/devices/virtual/CLASS/NAME.
  device *v = device_create(cls, nullptr, MKDEV(240, 1), nullptr, "stv%d", 1);
  ASSERT_TRUE(!IS_ERR(v));
  path = kobject_get_path(&v->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/virtual/stclass/stv1");
  kfree(path);
  // Two members under one parent share one glue directory.
  ASSERT_TRUE(stbus_ready());
  device *parent = st_device("glue-parent", nullptr);
  ASSERT_TRUE(device_add(parent) == 0);
  device *m1 = device_create(cls, parent, 0, nullptr, "m1");
  device *m2 = device_create(cls, parent, 0, nullptr, "m2");
  ASSERT_TRUE(!IS_ERR(m1) && !IS_ERR(m2));
  EXPECT_EQ(m1->kobj.parent, m2->kobj.parent);
  path = kobject_get_path(&m2->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/glue-parent/stclass/m2");
  kfree(path);
  // Borrowed without a reference, so it must not be followed once m1 and m2 are both gone.
  kobject *glue = m1->kobj.parent;
  // Iteration and search after a start device.
  EXPECT_EQ(class_find_device(cls, v, nullptr, match_any), m1);
  put_device(m1);
  class_interface intf = {.node = {}, .class_ = cls, .add_dev = intf_add, .remove_dev = intf_remove};
  intf_adds = intf_removes = 0;
  ASSERT_TRUE(class_interface_register(&intf) == 0);
  // The interface is registered after the devices and is still told of each existing member: v, m1
  // and m2.
  EXPECT_EQ(intf_adds, 3);
  device_destroy(cls, MKDEV(240, 1));
  // Destroying v reports one removal. Unregistering the interface then reports the two devices
  // still in the class, which makes 3.
  EXPECT_EQ(intf_removes, 1);
  class_interface_unregister(&intf);
  EXPECT_EQ(intf_removes, 3);
  kset *glue_dirs = &cls->p->glue_dirs;
  EXPECT_EQ(glue_dirs->list.next, &glue->entry);
  device_unregister(m1);
  // m2 still uses the directory, so it must outlast m1.
  EXPECT_EQ(glue_dirs->list.next, &glue->entry);
  device_unregister(m2);
  // The glue directory went with its last device.
  EXPECT_TRUE(list_empty(&glue_dirs->list));
  device_unregister(parent);
  class_destroy(cls);
  // Callers may pass on what a failed class_create gave them, so an error pointer has to be
  // accepted here.
  class_destroy((class_ *)ERR_PTR(-ENOMEM));
}

// The "MAJOR:MINOR" link in /sys/dev/char is named as "%u:%u" prints the
// numbers, up to the widest major and minor, and goes with its device.
SELFTEST(devmodel, dev_char_links_are_named_by_number) {
  quiet_uevent_helper quiet;
  class_ *cls = class_create(nullptr, "stdevt");
  ASSERT_TRUE(!IS_ERR(cls));
  const dev_t numbers[] = {MKDEV(1, 0), MKDEV(240, 1), MKDEV(10, 100000), MKDEV(4095, MINORMASK)};
  for (dev_t devt : numbers) {
    // Sixteen bytes are enough: "4095:" takes five, a 32-bit minor ten digits at most, and the
    // terminator one.
    char want[16];
    snprintf(want, sizeof want, "%u:%u", MAJOR(devt), MINOR(devt));
    device *d = device_create(cls, nullptr, devt, nullptr, "stdevt%u", MINOR(devt));
    ASSERT_TRUE(!IS_ERR(d));
    // The lookup returns the node with a reference, which kernfs_put gives back. A node still held
    // could not show that the link goes with the device.
    kernfs_node *kn = kernfs_find_and_get_ns(sysfs_dev_char_kobj->sd, want, nullptr);
    EXPECT_TRUE(kn != nullptr);
    // The link must point at the device's own directory node, not merely exist under the right
    // name.
    if (kn) EXPECT_EQ(kn->symlink.target_kn, d->kobj.sd);
    kernfs_put(kn);
    device_destroy(cls, devt);
    kn = kernfs_find_and_get_ns(sysfs_dev_char_kobj->sd, want, nullptr);
    EXPECT_TRUE(kn == nullptr);
    kernfs_put(kn);
  }
  class_destroy(cls);
}

namespace {

// Platform drivers recording what bound.
const platform_device_id st_ids[] = {{"stp-listed", 0}, {"", 0}};
// Logs the device's full name, so trace shows which devices were bound and in what order.
int pd_probe(platform_device *pdev) {
  note("%s;", dev_name(&pdev->dev));
  return 0;
}
// Its name differs from the entry in its id table, which lets the test tell a match by table from
// one by name.
platform_driver pd_table = {.probe = pd_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                            .resume = nullptr, .driver = {.name = "stp-table"}, .id_table = st_ids,
                            .prevent_deferred_probe = false};
platform_driver pd_named = {.probe = pd_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                            .resume = nullptr, .driver = {.name = "stp-named"}, .id_table = nullptr,
                            .prevent_deferred_probe = false};

}  // namespace

// An id of none gives the bare name, a number gives ".0", and an automatic id gives a number
// followed by ".auto".
SELFTEST(platform, naming_and_auto_ids) {
  quiet_uevent_helper quiet;
  platform_device *a = platform_device_alloc("stp-x", PLATFORM_DEVID_NONE);
  platform_device *b = platform_device_alloc("stp-x", 0);
  platform_device *c = platform_device_alloc("stp-auto", PLATFORM_DEVID_AUTO);
  platform_device *d = platform_device_alloc("stp-auto", PLATFORM_DEVID_AUTO);
  ASSERT_TRUE(platform_device_add(a) == 0);
  ASSERT_TRUE(platform_device_add(b) == 0);
  ASSERT_TRUE(platform_device_add(c) == 0);
  ASSERT_TRUE(platform_device_add(d) == 0);
  EXPECT_STREQ(dev_name(&a->dev), "stp-x");
  EXPECT_STREQ(dev_name(&b->dev), "stp-x.0");
  EXPECT_STREQ(dev_name(&c->dev), "stp-auto.0.auto");
  EXPECT_STREQ(dev_name(&d->dev), "stp-auto.1.auto");
  char *path = kobject_get_path(&a->dev.kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/platform/stp-x");
  kfree(path);
  // Gives automatic number 0 back while d still holds 1. The next device therefore gets 0 again
  // and not 2.
  platform_device_unregister(c);
  platform_device *e = platform_device_alloc("stp-auto", PLATFORM_DEVID_AUTO);
  ASSERT_TRUE(platform_device_add(e) == 0);
  EXPECT_STREQ(dev_name(&e->dev), "stp-auto.0.auto");
  platform_device_unregister(e);
  platform_device_unregister(d);
  platform_device_unregister(b);
  platform_device_unregister(a);
}

SELFTEST(platform, resources_claimed_and_looked_up) {
  quiet_uevent_helper quiet;
  // The interrupt sits between the two memory ranges on purpose, so an index into the array and an
  // index within one type differ.
  resource res[] = {
      {.start = 0x1ff00000, .end = 0x1ff000ff, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = 5, .end = 5, .name = nullptr, .flags = IORESOURCE_IRQ},
      {.start = 0x1ff01000, .end = 0x1ff010ff, .name = "regs2", .flags = IORESOURCE_MEM},
  };
  // The size 3 covers "pd" and its terminator, so the platform data can be compared as a string
  // below.
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "stp-res", .id = 3, .res = res,
                               .num_res = 3, .data = "pd", .size_data = 3, .dma_mask = 0xffffffffull};
  platform_device *p = platform_device_register_full(&info);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_STREQ((const char *)dev_get_platdata(&p->dev), "pd");
  // dma_mask is a pointer and coherent_dma_mask a value; the one mask in info must reach both.
  EXPECT_EQ(*p->dev.dma_mask, 0xffffffffull);
  EXPECT_EQ(p->dev.coherent_dma_mask, 0xffffffffull);
  resource *irq = platform_get_resource(p, IORESOURCE_IRQ, 0);
  ASSERT_TRUE(irq);
  // Unnamed resources take the device's name.
  EXPECT_STREQ(irq->name, "stp-res.3");
  EXPECT_EQ(platform_get_irq(p, 0), 5);
  EXPECT_EQ(platform_get_irq(p, 1), -ENXIO);
  // Indexes count within a type: memory index 1 is the third entry of the array, because the
  // interrupt is passed over.
  EXPECT_EQ(platform_get_resource(p, IORESOURCE_MEM, 1)->start, 0x1ff01000u);
  EXPECT_EQ(platform_get_resource_byname(p, IORESOURCE_MEM, "regs2")->start, 0x1ff01000u);
  // A resource gets a parent when it is claimed in the resource tree, so a non-null parent shows
  // that the add claimed it.
  EXPECT_TRUE(platform_get_resource(p, IORESOURCE_MEM, 0)->parent != nullptr);
  // An overlapping memory range: -EBUSY, and what was claimed goes back.
  resource clash[] = {
      {.start = 0x1ff02000, .end = 0x1ff020ff, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = 0x1ff00080, .end = 0x1ff0017f, .name = nullptr, .flags = IORESOURCE_MEM},
  };
  platform_device *q = platform_device_alloc("stp-clash", PLATFORM_DEVID_AUTO);
  ASSERT_TRUE(platform_device_add_resources(q, clash, 2) == 0);
  // The second range, 0x1ff00080 to 0x1ff0017f, meets the 0x1ff00000 to 0x1ff000ff held by p in
  // its upper half. The first range is free and is claimed before the clash is found.
  EXPECT_EQ(platform_device_add(q), -EBUSY);
  EXPECT_EQ(q->resource_[0].parent, (resource *)nullptr);
  // The automatic number taken for the failed add is given back, so the id reads as it did before.
  EXPECT_EQ(q->id, PLATFORM_DEVID_AUTO);
  // q was never added, so its reference is dropped with a put and not with an unregister.
  platform_device_put(q);
  platform_device_unregister(p);
  EXPECT_EQ(res[0].parent, (resource *)nullptr);
}

// Both drivers are registered before the devices, so each add is matched and probed at once, and
// trace records the bindings in the order of the adds.
SELFTEST(platform, matching_and_driver_override) {
  quiet_uevent_helper quiet;
  trace[0] = 0;
  ASSERT_TRUE(platform_driver_register(&pd_table) == 0);
  ASSERT_TRUE(platform_driver_register(&pd_named) == 0);
  platform_device *listed = platform_device_alloc("stp-listed", PLATFORM_DEVID_NONE);
  // The driver's own name does not match when it has an id table.
  platform_device *own = platform_device_alloc("stp-table", PLATFORM_DEVID_NONE);
  platform_device *named = platform_device_alloc("stp-named", 1);
  platform_device *over = platform_device_alloc("stp-listed", 9);
  // Overridden: only the driver of that name, though the table matches.
  EXPECT_EQ(platform_driver_override_store(&over->dev, "stp-named\n", 10), 10);
  EXPECT_STREQ(over->driver_override, "stp-named");
  char buf[64];
  platform_driver_override_show(&over->dev, buf, sizeof(buf));
  EXPECT_STREQ(buf, "stp-named\n");
  ASSERT_TRUE(platform_device_add(listed) == 0);
  ASSERT_TRUE(platform_device_add(own) == 0);
  ASSERT_TRUE(platform_device_add(named) == 0);
  ASSERT_TRUE(platform_device_add(over) == 0);
  // "stp-table" is absent, so own was not bound. The last entry alone does not tell which driver
  // took over; the check of its driver below does.
  EXPECT_STREQ(trace, "stp-listed;stp-named.1;stp-listed.9;");
  EXPECT_EQ(listed->id_entry, &st_ids[0]);
  EXPECT_EQ(own->dev.driver, (device_driver *)nullptr);
  EXPECT_EQ(over->dev.driver, &pd_named.driver);
  // The alias comes from the device's plain name: neither the id 9 nor the override appears in it.
  platform_modalias_show(&over->dev, buf, sizeof(buf));
  EXPECT_STREQ(buf, "platform:stp-listed\n");
  // An empty line clears the override.
  EXPECT_EQ(platform_driver_override_store(&over->dev, "\n", 1), 1);
  EXPECT_EQ(over->driver_override, (char *)nullptr);
  // The length alone must lead to the refusal. buf has 64 bytes, so a read of 4097 before the
  // check would run past its end.
  EXPECT_EQ(platform_driver_override_store(&over->dev, buf, 4097), -EINVAL);
  platform_device_unregister(over);
  platform_device_unregister(named);
  platform_device_unregister(own);
  platform_device_unregister(listed);
  platform_driver_unregister(&pd_named);
  platform_driver_unregister(&pd_table);
}

namespace {

// No device named "stp-absent" is created, so this serves as a valid probe argument and is not
// expected to run.
int never_probe(platform_device *) { return 0; }
platform_driver pd_absent = {.probe = nullptr, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                             .resume = nullptr, .driver = {.name = "stp-absent"}, .id_table = nullptr,
                             .prevent_deferred_probe = false};

// Asks for a deferral each time; the driver's prevent_deferred_probe flag decides what becomes of
// it.
int defer_probe(platform_device *) { return -EPROBE_DEFER; }
platform_driver pd_nodefer = {.probe = defer_probe, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr,
                              .resume = nullptr, .driver = {.name = "stp-nodefer"}, .id_table = nullptr,
                              .prevent_deferred_probe = true};

}  // namespace

SELFTEST(platform, probe_once_and_refused_deferral) {
  quiet_uevent_helper quiet;
  // No device present: -ENODEV and no driver left registered.
  EXPECT_EQ(__platform_driver_probe(&pd_absent, never_probe, nullptr), -ENODEV);
  // The failed call must also have taken the driver off the bus again, as a lookup by name shows.
  EXPECT_EQ(driver_find("stp-absent", &platform_bus_type), (device_driver *)nullptr);
  // A driver that may not defer gets -ENXIO instead: no retry later.
  ASSERT_TRUE(platform_driver_register(&pd_nodefer) == 0);
  platform_device *p = platform_device_alloc("stp-nodefer", PLATFORM_DEVID_NONE);
  // The add succeeds although the probe asked to be deferred. The device stays unbound and must
  // not wait on the pending list.
  ASSERT_TRUE(platform_device_add(p) == 0);
  EXPECT_FALSE(driver_deferred_probe_pending(&p->dev));
  platform_device_unregister(p);
  platform_driver_unregister(&pd_nodefer);
}

namespace {

int st_dev_uevent(device *, uevent_env *env) { return add_uevent_var(env, "STCLASS=1"); }
// Sets just the mode, which shows up as DEVMODE=0600. Returning null leaves the node's name to be
// taken from the device's name.
char *st_devnode(device *, u16 *mode) {
  *mode = 0600;
  return nullptr;
}

}  // namespace

// Compares whole events with the tap running. Each part stops the tap before its devices are
// removed, so their remove events are not recorded.
SELFTEST(devmodel, uevent_of_platform_and_class_devices) {
  quiet_uevent_helper quiet;
  platform_device *p = platform_device_alloc("stp-ev", 2);
  uevent_tap_start();
  ASSERT_TRUE(platform_device_add(p) == 0);
  ASSERT_TRUE(uevent_tap_count == 1);
  char seq[32];
  // uevent_seqnum holds the number of the last event, so it must be read before another is sent.
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);
  const char *pwant[] = {"ACTION=add", "DEVPATH=/devices/platform/stp-ev.2", "SUBSYSTEM=platform",
                         "MODALIAS=platform:stp-ev", seq};
  EXPECT_TRUE(uevent_tap_equals(0, "add@/devices/platform/stp-ev.2", pwant, 5));
  // The "uevent" file shows the device's own variables.
  char buf[256];
  // ACTION, DEVPATH, SUBSYSTEM and SEQNUM belong to a single event and are left out here.
  device_uevent_show(&p->dev, buf, sizeof(buf));
  EXPECT_STREQ(buf, "MODALIAS=platform:stp-ev\n");
  // Writing an action word replays it; an unknown word sends nothing.
  EXPECT_EQ(device_uevent_store(&p->dev, "change\n", 7), 7);
  // Even the unknown word returns its full length, so the count of recorded events is what tells
  // the two cases apart.
  EXPECT_EQ(device_uevent_store(&p->dev, "bogus", 5), 5);
  EXPECT_EQ(uevent_tap_count, 2);
  EXPECT_TRUE(uevent_tap_has(1, "ACTION=change"));
  uevent_tap_stop();
  platform_device_unregister(p);

  class_ *cls = class_create(nullptr, "stevc");
  ASSERT_TRUE(!IS_ERR(cls));
  // Both hooks must be in place before the device is created, because the add event is built
  // during device_create.
  cls->dev_uevent = st_dev_uevent;
  cls->devnode = st_devnode;
  uevent_tap_start();
  // The "!" stands for a slash, which a sysfs name cannot hold: DEVPATH keeps "a!b" while DEVNAME
  // becomes "a/b".
  device *d = device_create(cls, nullptr, MKDEV(241, 3), nullptr, "a!b");
  ASSERT_TRUE(!IS_ERR(d));
  ASSERT_TRUE(uevent_tap_count == 1);
  snprintf(seq, sizeof(seq), "SEQNUM=%llu", (unsigned long long)uevent_seqnum);
  const char *cwant[] = {"ACTION=add", "DEVPATH=/devices/virtual/stevc/a!b", "SUBSYSTEM=stevc", "MAJOR=241",
                         "MINOR=3", "DEVNAME=a/b", "DEVMODE=0600", "STCLASS=1", seq};
  EXPECT_TRUE(uevent_tap_equals(0, "add@/devices/virtual/stevc/a!b", cwant, 9));
  device_dev_show(d, buf, sizeof(buf));
  EXPECT_STREQ(buf, "241:3\n");
  // A device with neither bus nor class, and a glue directory, send nothing.
  device *plain = (device *)kzalloc(sizeof(*plain), GFP_KERNEL);
  device_initialize(plain);
  plain->release = st_device_release;
  (void)dev_set_name(plain, "st-plain");
  int before = uevent_tap_count;
  ASSERT_TRUE(device_add(plain) == 0);
  ASSERT_TRUE(stbus_ready());
  device *gp = st_device("ev-parent", nullptr);
  ASSERT_TRUE(device_add(gp) == 0);
  // Taken again because gp is on a bus and its add may send an event of its own. From here one
  // more is expected, for the member and not for the glue directory made along with it.
  before = uevent_tap_count;
  device *member = device_create(cls, gp, 0, nullptr, "evm");
  EXPECT_EQ(uevent_tap_count, before + 1);
  EXPECT_TRUE(uevent_tap_has(before, "DEVPATH=/devices/ev-parent/stevc/evm"));
  // The call reports success although the event is held back, so the unchanged count is the real
  // check.
  EXPECT_EQ(kobject_uevent(member->kobj.parent, KOBJ_CHANGE), 0);
  EXPECT_EQ(uevent_tap_count, before + 1);
  uevent_tap_stop();
  device_unregister(member);
  device_unregister(gp);
  device_unregister(plain);
  device_unregister(d);
  class_destroy(cls);
}

SELFTEST(devmodel, device_messages) {
  quiet_uevent_helper quiet;
  platform_device *p = platform_device_alloc("stp-msg", PLATFORM_DEVID_NONE);
  ASSERT_TRUE(platform_device_add(p) == 0);
  EXPECT_EQ(dev_err(&p->dev, "hello %d\n", 7) > 0, true);
  // Messages without a device must work too and still report a length above zero.
  EXPECT_EQ(dev_err(nullptr, "no device\n") > 0, true);
  // No driver is bound, so the bus name stands in for the driver's name.
  EXPECT_STREQ(dev_driver_string(&p->dev), "platform");
  platform_device_unregister(p);
}

SELFTEST(devmodel, start_up_tree_and_cpu0) {
  quiet_uevent_helper quiet;
  char *path = kobject_get_path(&platform_bus.kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/platform");
  kfree(path);
  kobject *k;
  const char *names[] = {"platform", "cpu", "container"};
  for (const char *n : names) {
    k = kset_find_by_name(bus_kset, n);
    // The lookup returns a reference, given back by the put that follows.
    EXPECT_TRUE(k != nullptr);
    kobject_put(k);
  }
  // cpu0 is borrowed: the test takes no reference and gives none back.
  device *cpu0 = get_cpu_device(0);
  ASSERT_TRUE(cpu0);
  EXPECT_STREQ(dev_name(cpu0), "cpu0");
  path = kobject_get_path(&cpu0->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/system/cpu/cpu0");
  kfree(path);
  // The test expects a machine with a single CPU; a second one would fail here.
  EXPECT_EQ(get_cpu_device(1), (device *)nullptr);
  EXPECT_EQ(cpu0->driver, (device_driver *)nullptr);
  EXPECT_TRUE(cpu0->offline_disabled);
  EXPECT_FALSE(cpu_is_hotpluggable(0));
  // The default architecture hooks report no cache levels: no "cache".
  EXPECT_EQ(get_cpu_cache_device(0), (device *)nullptr);
  path = kobject_get_path(sysfs_dev_char_kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/dev/char");
  kfree(path);
}

namespace {

int st_online(device *) { return 0; }
int st_offline(device *) { return 0; }
// Having both an online and an offline hook lets the devices of this bus change state. The "sys"
// stem and the ids give the names sys0, sys1 and sys2.
bus_type stsys = {.name = "stsys", .dev_name = "sys", .dev_root = nullptr, .dev_attrs = nullptr,
                  .bus_groups = nullptr, .dev_groups = nullptr, .drv_groups = nullptr, .match = nullptr,
                  .uevent = nullptr, .probe = nullptr, .remove = nullptr, .shutdown = nullptr,
                  .online = st_online, .offline = st_offline, .suspend = nullptr, .resume = nullptr,
                  .pm = nullptr, .iommu_ops = nullptr, .p = nullptr, .lock_key = nullptr};

int sif_adds, sif_removes;
// The comma expression counts the call but returns 0, unlike intf_add.
int sif_add(device *, subsys_interface *) { return ++sif_adds, 0; }
void sif_remove(device *, subsys_interface *) { sif_removes++; }

// A negative result puts a first. Equal ids also give 1, so the order is well defined just for
// distinct ids, such as the 0, 1 and 2 used here.
int by_id_desc(const device *a, const device *b) { return a->id > b->id ? -1 : 1; }

// The device has no name of its own and relies on the bus stem and its id. With a null parent,
// device_add puts it under the subsystem's root device.
device *sys_device(unsigned int id, device *parent) {
  device *dev = (device *)kzalloc(sizeof(*dev), GFP_KERNEL);
  device_initialize(dev);
  dev->bus = &stsys;
  dev->id = id;
  dev->parent = parent;
  dev->release = st_device_release;
  return dev;
}

}  // namespace

SELFTEST(devmodel, subsystem_walks_and_online_state) {
  quiet_uevent_helper quiet;
  // Registered once and kept, as p shows on a later run. The root device read next exists from
  // this registration on.
  if (!stsys.p) ASSERT_TRUE(subsys_virtual_register(&stsys, nullptr) == 0);
  char *path = kobject_get_path(&stsys.dev_root->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/virtual/stsys");
  kfree(path);
  device *d[3];
  for (unsigned int i = 0; i < 3; i++) {
    // The third device becomes a child of the first, which the off-line checks below need.
    d[i] = sys_device(i, i == 2 ? d[0] : nullptr);
    ASSERT_TRUE(device_add(d[i]) == 0);
  }
  // Devices without a parent sit under the subsystem's root.
  EXPECT_EQ(d[1]->kobj.parent, &stsys.dev_root->kobj);
  subsys_interface sif = {.name = "st", .subsys = &stsys, .node = {}, .add_dev = sif_add, .remove_dev = sif_remove};
  sif_adds = sif_removes = 0;
  ASSERT_TRUE(subsys_interface_register(&sif) == 0);
  EXPECT_EQ(sif_adds, 3);
  // The hint's successor is tried first.
  device *found = subsys_find_device_by_id(&stsys, 1, d[0]);
  EXPECT_EQ(found, d[1]);
  put_device(found);
  // The hint d[2] is the last device, so no successor has id 0, and the search has to fall back to
  // the whole list.
  found = subsys_find_device_by_id(&stsys, 0, d[2]);
  EXPECT_EQ(found, d[0]);
  put_device(found);
  // A child still on-line keeps its parent from going off-line.
  EXPECT_EQ(device_offline(d[0]), -EBUSY);
  EXPECT_FALSE(d[0]->offline);
  EXPECT_EQ(device_offline(d[2]), 0);
  // A result of 1 means that the device was already in the state asked for; 0 means that it
  // changed.
  EXPECT_EQ(device_offline(d[2]), 1);
  EXPECT_EQ(device_offline(d[0]), 0);
  EXPECT_EQ(device_online(d[0]), 0);
  EXPECT_EQ(device_online(d[0]), 1);
  d[1]->offline_disabled = true;
  EXPECT_EQ(device_offline(d[1]), -EPERM);
  // Sorting with a comparison that puts higher ids first.
  bus_sort_breadthfirst(&stsys, by_id_desc);
  char order[16] = "";
  (void)bus_for_each_dev(&stsys, nullptr, order, [](device *dev, void *data) {
    // Appends one digit per device, which works for ids 0 to 9.
    size_t n = strlen((char *)data);
    ((char *)data)[n] = (char)('0' + dev->id);
    ((char *)data)[n + 1] = 0;
    return 0;
  });
  EXPECT_STREQ(order, "210");
  // Moved last: the devices set's order, which shutdown walks backwards.
  ASSERT_TRUE(device_move(d[1], d[0], DPM_ORDER_DEV_LAST) == 0);
  EXPECT_EQ(d[1]->parent, d[0]);
  // The tail of the set is the place that "last" means. A shutdown walking backwards thus meets
  // the moved child before its new parent.
  EXPECT_EQ(devices_kset->list.prev, &d[1]->kobj.entry);
  path = kobject_get_path(&d[1]->kobj, GFP_KERNEL);
  EXPECT_STREQ(path, "/devices/virtual/stsys/sys0/sys1");
  kfree(path);
  // The devices are still present, so unregistering the interface reports all three removals
  // before they are deleted.
  subsys_interface_unregister(&sif);
  EXPECT_EQ(sif_removes, 3);
  device_unregister(d[2]);
  // Since the move d[1] is a child of d[0] like d[2], so both go before their parent.
  device_unregister(d[1]);
  device_unregister(d[0]);
}
