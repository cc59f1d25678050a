// The component framework: a master binds once all its matched components
// are present, binds them in order, comes down when one goes and back up
// when it returns; a failing component bind unwinds the ones before it.
#include <veska/component.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>

#include "uevent_tap.h"
#include <veska/string.h>
#include <veska/sprintf.h>

namespace {

// Shared by the callbacks, which append to it, and the tests, which compare the whole string, so
// the order of calls is checked too. Nothing clears it automatically: a test sets log_[0] to 0
// before the steps it wants to trace.
char log_[128];
void log_add(const char *fmt, const char *s) {
  // Appending starts at the current terminator and snprintf gets only the room left, so a full log
  // is cut short, not overrun.
  size_t n = strlen(log_);
  snprintf(log_ + n, sizeof(log_) - n, fmt, s);
}

// Only the value 2 has an effect, making cmp-c fail; -1 means no failure. It outlives a test, so
// whoever sets it must put it back.
int failing_index = -1;

int comp_bind(device *comp, device *, void *) {
  // Logged before the result is decided, so a failing bind still leaves its "b:" entry.
  log_add("b:%s;", dev_name(comp));
  return !strcmp(dev_name(comp), "cmp-c") && failing_index == 2 ? -EIO : 0;
}
void comp_unbind(device *comp, device *, void *) { log_add("u:%s;", dev_name(comp)); }
constinit const component_ops comp_ops = {.bind = comp_bind, .unbind = comp_unbind};

int master_binds;
int master_bind(device *m) {
  // Counts attempts, including those where component_bind_all then fails.
  master_binds++;
  return component_bind_all(m, nullptr);
}
void master_unbind(device *m) {
  // Logged ahead of the unbinding, so the trace shows the master's entry before those of its
  // components.
  log_add("%s;", "master-down");
  component_unbind_all(m, nullptr);
}
constinit const component_master_ops master_ops = {.add_components = nullptr, .bind = master_bind,
                                                   .unbind = master_unbind};

int compare_name(device *dev, void *data) { return !strcmp(dev_name(dev), (const char *)data); }

// PLATFORM_DEVID_NONE keeps the device name free of an id suffix; compare_name and the expected
// logs rely on the exact name.
platform_device *mkdev(const char *name) {
  platform_device *p = platform_device_alloc(name, PLATFORM_DEVID_NONE);
  return platform_device_add(p) == 0 ? p : nullptr;
}

}  // namespace

SELFTEST(component, master_binds_when_all_present) {
  quiet_uevent_helper quiet;
  platform_device *m = mkdev("cmp-master"), *a = mkdev("cmp-a"), *b = mkdev("cmp-b"), *x = mkdev("cmp-x");
  ASSERT_TRUE(m && a && b && x);
  component_match *match = nullptr;
  component_match_add(&m->dev, &match, compare_name, (void *)"cmp-a");
  component_match_add(&m->dev, &match, compare_name, (void *)"cmp-b");
  log_[0] = 0;
  master_binds = 0;
  // Succeeds with no component present yet; the bind then happens inside the component_add that
  // completes the set.
  ASSERT_TRUE(component_master_add_with_match(&m->dev, &master_ops, match) == 0);
  // A component no master wants stays unattached.
  ASSERT_TRUE(component_add(&x->dev, &comp_ops) == 0);
  ASSERT_TRUE(component_add(&a->dev, &comp_ops) == 0);
  EXPECT_EQ(master_binds, 0);
  ASSERT_TRUE(component_add(&b->dev, &comp_ops) == 0);
  EXPECT_EQ(master_binds, 1);
  EXPECT_STREQ(log_, "b:cmp-a;b:cmp-b;");
  // Removing one takes the assembly down; adding it back brings it up.
  log_[0] = 0;
  component_del(&a->dev, &comp_ops);
  // cmp-b is unbound too, although only cmp-a left, and in reverse of the bind order.
  EXPECT_STREQ(log_, "master-down;u:cmp-b;u:cmp-a;");
  ASSERT_TRUE(component_add(&a->dev, &comp_ops) == 0);
  EXPECT_EQ(master_binds, 2);
  component_master_del(&m->dev, &master_ops);
  component_del(&a->dev, &comp_ops);
  component_del(&b->dev, &comp_ops);
  component_del(&x->dev, &comp_ops);
  platform_device_unregister(x);
  platform_device_unregister(b);
  platform_device_unregister(a);
  platform_device_unregister(m);
}

SELFTEST(component, failing_bind_unwinds_in_reverse) {
  quiet_uevent_helper quiet;
  platform_device *m = mkdev("cmp-master2"), *a = mkdev("cmp-a"), *b = mkdev("cmp-b"), *c = mkdev("cmp-c");
  ASSERT_TRUE(m && a && b && c);
  component_match *match = nullptr;
  const char *names[] = {"cmp-a", "cmp-b", "cmp-c"};
  for (const char *n : names) component_match_add(&m->dev, &match, compare_name, (void *)n);
  // With the components registered first, the bind runs inside the master's registration, so its
  // error comes back to this caller.
  ASSERT_TRUE(component_add(&a->dev, &comp_ops) == 0);
  ASSERT_TRUE(component_add(&b->dev, &comp_ops) == 0);
  ASSERT_TRUE(component_add(&c->dev, &comp_ops) == 0);
  log_[0] = 0;
  failing_index = 2;
  EXPECT_EQ(component_master_add_with_match(&m->dev, &master_ops, match), -EIO);
  failing_index = -1;
  // cmp-c has no "u:" entry because its own bind failed, and "master-down" is absent because
  // master_unbind is not run for a failed bind.
  EXPECT_STREQ(log_, "b:cmp-a;b:cmp-b;b:cmp-c;u:cmp-b;u:cmp-a;");
  component_del(&c->dev, &comp_ops);
  component_del(&b->dev, &comp_ops);
  component_del(&a->dev, &comp_ops);
  platform_device_unregister(c);
  platform_device_unregister(b);
  platform_device_unregister(a);
  platform_device_unregister(m);
}

SELFTEST(component, match_array_grows) {
  quiet_uevent_helper quiet;
  platform_device *m = mkdev("cmp-grow");
  ASSERT_TRUE(m);
  component_match *match = nullptr;
  for (int i = 0; i < 15; i++) component_match_add(&m->dev, &match, compare_name, (void *)"none");
  ASSERT_TRUE(!IS_ERR(match));
  // The array's header: capacity, then count.
  EXPECT_EQ(((size_t *)match)[0], 15u);
  // The sixteenth entry exceeds the capacity of 15, so the array grows by 16 to 31.
  component_match_add(&m->dev, &match, compare_name, (void *)"none");
  EXPECT_EQ(((size_t *)match)[0], 31u);
  EXPECT_EQ(((size_t *)match)[1], 16u);
  platform_device_unregister(m);
}
