// The device model: devices, buses, drivers and classes, and the managed
// resources tied to a device's binding. A device is embedded by its owner and
// freed only through its release operation when the last reference goes; the
// device's lock is taken after its parent's. docs/devmodel.md has the life
// cycles and the lock order.
#pragma once
#include <veska/compiler.h>
#include <veska/err.h>
#include <veska/gfp.h>
#include <veska/kdev_t.h>
#include <veska/klist.h>
#include <veska/kobject.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/types.h>

// Most of these types refer to each other through pointers, so they are declared before any of
// them is defined.
struct device;
struct sysfs_bin_attr;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;
struct bus_type;
struct class_;
struct device_node;
struct fwnode_handle;
struct module;
struct dma_coherent_mem;
struct of_match_entry;


// The generic attribute is embedded, so sysfs can handle the plain attribute while the callbacks
// receive the whole record. One show function can then serve several attributes by looking at
// which one it was given.
struct device_attribute {
  attribute attr;
  ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
  ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

// An attribute with a pointer to the variable it shows.
struct dev_ext_attribute {
  // Embedded so that a callback given the device_attribute can step out to this record and reach
  // var. The pointer is untyped: the variable behind it must have the type that the chosen show
  // and store functions expect.
  device_attribute attr;
  void *var;
};

// Describes one kind of device within a bus or class. The iterators further down can take such a
// type as a filter.
struct device_type {
  const char *name;
  const attribute_group **groups;
  int (*uevent)(device *dev, uevent_env *env);
  // Mode, uid and gid are outputs the callback may fill in. The class version of this callback can
  // adjust the mode but not the owner.
  char *(*devnode)(device *dev, u16 *mode, u32 *uid, u32 *gid);
  // One of three places a release operation can come from, beside the device's own field and the
  // class's dev_release. One of them has to exist, since the memory is given back through it.
  void (*release)(device *dev);
  const void *pm;
};

// The two wake-up flags are separate facts: what the hardware can do and what policy allows.
// device_may_wakeup needs both.
struct dev_pm_info {
  u32 power_state;
  u32 flags;  // only DEV_PM_EARLY_INIT is used
  bool can_wakeup;     // the device can signal a wake-up event
  bool should_wakeup;  // and it is allowed to wake the system
  void *subsys_data;
  void (*set_latency_tolerance)(device *dev, s32 value);
  void *qos;
};
constexpr u32 DEV_PM_EARLY_INIT = 1;

struct dev_pm_domain {
  int (*activate)(device *dev);
  void (*sync)(device *dev);
  void (*dismiss)(device *dev);
};

// The embedded kobject carries the reference count and the sysfs presence, so the device lives
// exactly as long as that kobject is referenced. The structure therefore must not be freed
// directly once it is initialized.
struct device {
  device *parent;
  device_private *p;
  kobject kobj;
  // While this is set, dev_name returns it in preference to the kobject's name, so it has to be
  // cleared once the kobject has its own name or a later rename would not show.
  const char *init_name;
  const device_type *type;
  // Held across probe, remove, shutdown, on/off-line and attach.
  struct mutex mutex;
  bus_type *bus;
  device_driver *driver;
  void *platform_data;
  // Belongs to the bound driver, which reaches it through dev_set_drvdata and dev_get_drvdata.
  void *driver_data;
  dev_pm_info power;
  dev_pm_domain *pm_domain;
  // A pointer, unlike the coherent mask below, so the storage belongs to whoever set up the device
  // and has to live as long as it does. Code must allow for null before reading through it.
  u64 *dma_mask;
  u64 coherent_dma_mask;
  unsigned long dma_pfn_offset;  // pages between CPU and bus addresses
  list_head dma_pools;
  dma_coherent_mem *dma_mem;
  device_node *of_node;
  fwnode_handle *fwnode;
  // The device number, which is also the key device_destroy uses to find a device of a class.
  dev_t devt;
  u32 id;
  // Guarded by masking interrupts (this is a uniprocessor system).
  list_head devres_head;
  klist_node knode_class;
  class_ *class_;
  const attribute_group **groups;
  void (*release)(device *dev);
  // These two bits share one memory location, so writing either rewrites both. Changes to them
  // need the same lock, or one update can undo the other.
  bool offline_disabled : 1;
  bool offline : 1;
};

// The core's own part of a device, allocated by device_add.
struct device_private {
  // The child list runs through the knode_parent of each child's own device_private. Walking it
  // therefore yields private records, and the device pointer at the end leads from there to the
  // device.
  klist klist_children;
  // A device sits on several lists at once, its parent's, its driver's and its bus's, and needs a
  // separate node for each. The class node is in struct device itself.
  klist_node knode_parent;
  klist_node knode_driver;
  klist_node knode_bus;
  list_head deferred_probe;  // on the pending or active list, under their mutex
  // This record is allocated apart from the device, so container_of cannot get from one to the
  // other and a back pointer is needed.
  device *device;
};

// Plain pointer arithmetic with no check of the kobject's kind. It is valid only for a kobject
// embedded in a device; one belonging to a driver or class gives a meaningless pointer.
static inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }
static inline const char *dev_name(const device *dev) {
  // Names given before registration show before the kobject has one.
  if (dev->init_name) return dev->init_name;
  return kobject_name(&dev->kobj);
}
// Takes no lock and no reference, so the caller must make sure the driver stays bound while it
// uses the result.
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline bool device_can_wakeup(const device *dev) { return dev->power.can_wakeup; }
// With can_wakeup false and should_wakeup true the result is false: permission alone does not make
// a device a wake-up source.
static inline bool device_may_wakeup(const device *dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
// Leaves should_wakeup as it was, so a device that loses the capability and gains it again has its
// earlier permission back.
static inline void device_set_wakeup_capable(device *dev, bool capable) { dev->power.can_wakeup = capable; }
// Does not test the capability. Enabling first and declaring the device capable afterwards works
// too, since the two are combined when read.
static inline void device_set_wakeup_enable(device *dev, bool enable) { dev->power.should_wakeup = enable; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
// Reports that the kobject is in sysfs. It says nothing about a driver being bound.
static inline bool device_is_registered(device *dev) { return dev->kobj.state_in_sysfs; }
static inline void dev_set_uevent_suppress(device *dev, bool val) { dev->kobj.uevent_suppress = val; }
// Can sleep, so it is not for interrupt context. When a parent's lock is needed as well, take the
// parent's first.
static inline void device_lock(device *dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex); }

// Bus notifier actions.
enum : unsigned long {
  // The numbers do not follow a device's life. In order of events it runs 1 add, 4 bind, 5 bound,
  // 6 unbind, 7 unbound, 2 delete, 3 removed, so handlers must compare for equality and not by
  // range.
  BUS_NOTIFY_ADD_DEVICE = 1,
  BUS_NOTIFY_DEL_DEVICE = 2,
  BUS_NOTIFY_REMOVED_DEVICE = 3,
  BUS_NOTIFY_BIND_DRIVER = 4,
  BUS_NOTIFY_BOUND_DRIVER = 5,
  BUS_NOTIFY_UNBIND_DRIVER = 6,
  BUS_NOTIFY_UNBOUND_DRIVER = 7,
};

// The constant description that a bus's owner supplies. The lists, locks and sets that change at
// run time are kept in subsys_private.
struct bus_type {
  const char *name;
  const char *dev_name;
  device *dev_root;
  device_attribute *dev_attrs;  // ended by an entry with no name
  const attribute_group **bus_groups;
  const attribute_group **dev_groups;
  const attribute_group **drv_groups;
  // Tells whether a driver suits a device, before any probe is attempted.
  int (*match)(device *dev, device_driver *drv);
  int (*uevent)(device *dev, uevent_env *env);
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*online)(device *dev);
  int (*offline)(device *dev);
  int (*suspend)(device *dev, u32 state);
  int (*resume)(device *dev);
  const void *pm;
  const void *iommu_ops;
  subsys_private *p;
  const void *lock_key;
};

// The default is zero, so a driver that leaves the field out of its initializer gets it.
enum probe_type : int {
  PROBE_DEFAULT_STRATEGY = 0,
  PROBE_PREFER_ASYNCHRONOUS = 1,
  PROBE_FORCE_SYNCHRONOUS = 2,
};

// Supplied by the driver and normally static. Its sysfs object and device list are in
// driver_private, so the record itself needs no reference count.
struct device_driver {
  const char *name;
  bus_type *bus;
  module *owner;
  const char *mod_name;
  // Set it for a driver that must not be bound or unbound by hand from sysfs.
  bool suppress_bind_attrs;
  probe_type probe_type_;
  const of_match_entry *of_match_table;
  const void *acpi_match_table;
  int (*probe)(device *dev);
  int (*remove)(device *dev);
  void (*shutdown)(device *dev);
  int (*suspend)(device *dev, u32 state);
  int (*resume)(device *dev);
  const attribute_group **groups;
  const void *pm;
  driver_private *p;
};

// Shared by buses and classes, as both bus_type and class_ point at one. The bus and class_ back
// pointers tell which kind owns it, so code that handles both must check before following either.
struct subsys_private {
  kset subsys;
  kset *devices_kset;
  list_head interfaces;
  struct mutex mutex;  // "subsys mutex": the interface list, class membership
  kset *drivers_kset;
  klist klist_devices;
  klist klist_drivers;
  // A blocking chain: its callbacks may sleep, so it has to be called from process context.
  blocking_notifier_head bus_notifier;
  // Controls whether devices and drivers are matched automatically as they appear.
  // bus_set_autoprobe changes it.
  bool drivers_autoprobe : 1;
  bus_type *bus;
  kset glue_dirs;
  class_ *class_;
};

// Holds the driver's kobject and the list of devices bound to it. That list links devices through
// knode_driver in device_private, so its entries too lead to a device by way of the private
// record.
struct driver_private {
  kobject kobj;
  klist klist_devices;
  klist_node knode_bus;
  kobject *mkobj;
  device_driver *driver;
};

struct bus_attribute {
  attribute attr;
  ssize_t (*show)(bus_type *bus, char *buf);
  ssize_t (*store)(bus_type *bus, const char *buf, size_t count);
};

struct driver_attribute {
  attribute attr;
  ssize_t (*show)(device_driver *driver, char *buf);
  ssize_t (*store)(device_driver *driver, const char *buf, size_t count);
};

// Lets code act on every device of a subsystem, those already there and those that come later. The
// node goes on the subsystem's interfaces list under its mutex, so the record must stay in place
// until it is unregistered.
struct subsys_interface {
  const char *name;
  bus_type *subsys;
  list_head node;
  int (*add_dev)(device *dev, subsys_interface *sif);
  void (*remove_dev)(device *dev, subsys_interface *sif);
};

// Keeps a position in a klist together with a type filter. The klist iterator pins the entry it
// stands on, which is why a walk left early still has to be ended with subsys_dev_iter_exit.
struct subsys_dev_iter {
  klist_iter ki;
  const device_type *type;
};

// `class` is a C++ keyword: the record and the device's field carry an
// underscore, every operation keeps its name.
struct class_attribute;
// Two release callbacks with different subjects: class_release is for the class record itself,
// dev_release for devices of the class that bring no release of their own.
struct class_ {
  const char *name;
  module *owner;
  class_attribute *class_attrs;  // ended by an entry with no name
  const attribute_group **dev_groups;
  kobject *dev_kobj;
  int (*dev_uevent)(device *dev, uevent_env *env);
  char *(*devnode)(device *dev, u16 *mode);
  void (*class_release)(class_ *cls);
  void (*dev_release)(device *dev);
  int (*suspend)(device *dev, u32 state);
  int (*resume)(device *dev);
  // Used together with namespace_ below: this describes the kind of namespace, and the callback
  // names the one a given device belongs to.
  const kobj_ns_type_operations *ns_type;
  const void *(*namespace_)(device *dev);
  const void *pm;
  subsys_private *p;
};

struct class_attribute {
  attribute attr;
  ssize_t (*show)(class_ *cls, class_attribute *attr, char *buf);
  ssize_t (*store)(class_ *cls, class_attribute *attr, const char *buf, size_t count);
};

// Pairs with show_class_attr_string, which receives the embedded class_attribute and steps out to
// str. That function must not be used with a plain class_attribute.
struct class_attribute_string {
  class_attribute attr;
  const char *str;
};

// The class counterpart of subsys_interface, with the same lifetime rule: class_ must be set
// before registering, and the record stays linked until it is unregistered.
struct class_interface {
  list_head node;
  class_ *class_;
  int (*add_dev)(device *dev, class_interface *intf);
  void (*remove_dev)(device *dev, class_interface *intf);
};

struct class_dev_iter {
  klist_iter ki;
  const device_type *type;
};

struct class_compat {
  kobject *kobj;
};

// The core's sets and directories, made by driver_model_init.
extern kset *devices_kset;
extern kset *bus_kset;
extern kset *class_kset;
extern kset *system_kset;
extern kobject *dev_kobj;
extern kobject *sysfs_dev_char_kobj;
extern kobject *sysfs_dev_block_kobj;
extern kobject *firmware_kobj;
extern void (*platform_notify)(device *dev);
extern void (*platform_notify_remove)(device *dev);

// Device core.
void device_initialize(device *dev);
// Expects a device that went through device_initialize. If it fails, the caller still holds the
// initial reference and must drop it with put_device instead of freeing the memory, so that the
// release operation runs.
[[nodiscard]] int device_add(device *dev);
// Does device_initialize and device_add in one call, so neither may be called for the same device
// beforehand. On failure the reference is dropped with put_device as well.
[[nodiscard]] int device_register(device *dev);
// Undoes device_add but leaves the caller's reference, so the structure stays usable until
// put_device. device_unregister does both steps.
void device_del(device *dev);
void device_unregister(device *dev);
// Returns its argument, so taking a reference can be combined with storing the pointer. Each
// successful call needs a matching put_device.
device *get_device(device *dev);
void put_device(device *dev);
// The name is a format: text that comes from elsewhere belongs behind "%s", since a percent sign
// in it would be read as a conversion. The result matters because building the name can run out of
// memory.
__printf(2, 3) int dev_set_name(device *dev, const char *fmt, ...);
__printf(5, 6) device *device_create(class_ *cls, device *parent, dev_t devt, void *drvdata, const char *fmt, ...);
// The zero in the attribute means that the format is checked but the arguments are not, as a
// va_list hides them from the compiler.
__printf(5, 0) device *device_create_vargs(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                           const char *fmt, va_list args);
__printf(6, 7) device *device_create_with_groups(class_ *cls, device *parent, dev_t devt, void *drvdata,
                                                 const attribute_group **groups, const char *fmt, ...);
// Finds the device by number, so it suits devices created with a number unique in their class. A
// device without one is better removed through its pointer with device_unregister.
void device_destroy(class_ *cls, dev_t devt);
device *__root_device_register(const char *name, module *owner);
#define root_device_register(name) __root_device_register((name), nullptr)
void root_device_unregister(device *root);
[[nodiscard]] int device_rename(device *dev, const char *new_name);
enum dpm_order : int { DPM_ORDER_NONE = 0, DPM_ORDER_DEV_AFTER_PARENT = 1, DPM_ORDER_PARENT_BEFORE_DEV = 2, DPM_ORDER_DEV_LAST = 3 };
[[nodiscard]] int device_move(device *dev, device *new_parent, dpm_order order);
const char *dev_driver_string(const device *dev);
// Stops at the first nonzero result of fn and returns it; zero means every child was visited.
// Callers use this to pass errors out or to end a search.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
// The device found comes with a reference that the caller must drop with put_device.
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);
// A device attribute file; warns when the mode promises an operation the
// attribute lacks.
[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
// From within the attribute's own store: whether it removed the file.
bool device_remove_file_self(device *dev, const device_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, const sysfs_bin_attr *attr);
void device_remove_bin_file(device *dev, const sysfs_bin_attr *attr);
// Files in /sys/bus/NAME and in a driver's directory.
[[nodiscard]] int bus_create_file(bus_type *bus, bus_attribute *attr);
void bus_remove_file(bus_type *bus, bus_attribute *attr);
[[nodiscard]] int driver_create_file(device_driver *drv, const driver_attribute *attr);
void driver_remove_file(device_driver *drv, const driver_attribute *attr);
int device_online(device *dev);
int device_offline(device *dev);
void device_shutdown_all();
// Moves the device to the end of the devices set: it is shut down first.
void devices_kset_move_last(device *dev);

// Buses.
[[nodiscard]] int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
int bus_register_notifier(bus_type *bus, notifier_block *nb);
int bus_unregister_notifier(bus_type *bus, notifier_block *nb);
kset *bus_get_kset(bus_type *bus);
klist *bus_get_device_klist(bus_type *bus);
// With a start device the walk begins after it, with null at the first one. A nonzero result from
// fn ends the walk and is returned.
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
// Takes a reference on the device it returns. To look for further matches pass the previous one as
// start, and drop its reference afterwards.
device *bus_find_device(bus_type *bus, device *start, void *data, int (*match)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data));
int bus_rescan_devices(bus_type *bus);
int device_reprobe(device *dev);
void bus_sort_breadthfirst(bus_type *bus, int (*compare)(const device *a, const device *b));
// The calls go in the order init, next until it returns null, exit. The exit is needed even after
// a break, to let go of the entry the iterator holds.
void subsys_dev_iter_init(subsys_dev_iter *iter, bus_type *subsys, device *start, const device_type *type);
device *subsys_dev_iter_next(subsys_dev_iter *iter);
void subsys_dev_iter_exit(subsys_dev_iter *iter);
// The hint is tried first, which saves the search when ids are looked up in sequence.
device *subsys_find_device_by_id(bus_type *bus, unsigned int id, device *hint);
int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);
// Places the subsystem's root device under /sys/devices/system, whereas the virtual form below
// uses /sys/devices/virtual.
int subsys_system_register(bus_type *subsys, const attribute_group **groups);
int subsys_virtual_register(bus_type *subsys, const attribute_group **groups);
// These three are steps of adding and deleting a device and not calls for drivers: a device joins
// its bus first, is offered to drivers next, and leaves the bus when deleted.
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
// The bus's drivers_autoprobe switch and the drivers_probe, bind and unbind
// writes: the sysfs files call these.
void bus_set_autoprobe(bus_type *bus, bool on);
ssize_t bus_drivers_probe(bus_type *bus, const char *name, size_t count);
ssize_t driver_bind(device_driver *drv, const char *name, size_t count);
ssize_t driver_unbind(device_driver *drv, const char *name, size_t count);

// Drivers.
[[nodiscard]] int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
device_driver *driver_find(const char *name, bus_type *bus);
int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data));

// Binding.
int driver_probe_device(device_driver *drv, device *dev);
// Tries one driver on all devices of its bus. device_attach is the mirror image, trying all
// drivers of the bus on one device.
int driver_attach(device_driver *drv);
int device_attach(device *dev);
void device_initial_probe(device *dev);
// Completes a binding without calling any probe, so the caller must have set the device's driver
// field first.
int device_bind_driver(device *dev);
// Takes the device's lock itself; calling it with that lock held would deadlock.
void device_release_driver(device *dev);
void driver_detach(device_driver *drv);
void wait_for_device_probe();
int driver_probe_busy();
// Gives waiting devices another try. It is worth calling after a successful binding, which may
// have supplied what another device's probe was missing.
void driver_deferred_probe_trigger();
void driver_deferred_probe_del(device *dev);
// Whether the device waits on a deferred-probe list.
bool driver_deferred_probe_pending(device *dev);

// Classes.
[[nodiscard]] int __class_register(class_ *cls, const void *key);
// For a class record the caller owns, paired with class_unregister. Records made by class_create
// are allocated and go through class_destroy instead.
#define class_register(cls) __class_register((cls), nullptr)
void class_unregister(class_ *cls);
class_ *__class_create(module *owner, const char *name, const void *key);
#define class_create(owner, name) __class_create((owner), (name), nullptr)
void class_destroy(class_ *cls);
ssize_t show_class_attr_string(class_ *cls, class_attribute *attr, char *buf);
// Follows the same protocol as the subsystem iterator: init, next until null, then exit in every
// case.
void class_dev_iter_init(class_dev_iter *iter, class_ *cls, device *start, const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(class_ *cls, device *start, void *data, int (*fn)(device *dev, void *data));
// Unlike the bus search, the match data is const here, so a match function written for one does
// not fit the other. The result carries a reference.
device *class_find_device(class_ *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data));
int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
// A link in the compatibility directory to the device and, with
// device_link, the device's "device" link to that one.
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);
[[nodiscard]] int class_create_file_ns(class_ *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(class_ *cls, const class_attribute *attr, const void *ns);

// Device events, node names and messages.
int dev_uevent_filter(kset *kset, kobject *kobj);
int dev_uevent(kset *kset, kobject *kobj, uevent_env *env);
// The name may be built in allocated memory, in which case tmp holds the pointer to free. Free tmp
// after using the name, not the returned pointer, which may belong to the device.
const char *device_get_devnode(device *dev, u16 *mode, u32 *uid, u32 *gid, const char **tmp);
// The "uevent" and "dev" files' contents.
ssize_t device_uevent_show(device *dev, char *buf, size_t size);
ssize_t device_uevent_store(device *dev, const char *buf, size_t count);
ssize_t device_dev_show(device *dev, char *buf, size_t size);
// Takes the level as a number, while dev_printk below takes it as the usual KERN_ prefix string.
__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) int dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) int _dev_info(const device *dev, const char *fmt, ...);
// The ## drops the comma when there are no arguments: dev_info(d, "up") becomes _dev_info((d),
// "up").
#define dev_info(dev, fmt, ...) _dev_info((dev), fmt, ##__VA_ARGS__)
// This and the five functions after it reach their variable through dev_ext_attribute, so the
// attribute must be embedded in one. The type in the name has to match the variable: an int behind
// the ulong pair would be accessed beyond its end.
ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t size);

// Managed resources.
typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);
// Returns the caller's part of the record, which is not yet tied to a device. Until devres_add
// hands it over, an error path has to give it back with devres_free.
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
#define devres_alloc(release, size, gfp) devres_alloc_node((release), (size), (gfp), -1)
void devres_free(void *res);
// From here the device owns the resource. Releases run in the reverse order of adding, so a
// resource may rely on those added before it.
void devres_add(device *dev, void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Finds a matching resource or adds the new one, in one step. If a match exists the new one is
// freed, so the caller must go on with the returned pointer and not with new_res.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
// The three removers differ in what they leave to do: remove hands the resource back to the
// caller, destroy frees it without calling its release function, and release calls that function
// and then frees it.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *dev, void *res, void *data), void *data);
// Marks the start of a group so that a setup in several steps can be undone as a whole. With a
// null id the returned pointer serves as the id for the later group calls.
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
// Forgets the group but keeps its resources on the device, for a setup that succeeded.
// devres_release_group frees the resources as well, for one that failed.
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
int devres_release_all(device *dev);
// On failure the action is neither recorded nor run, so the caller has to do the cleanup itself.
[[nodiscard]] int devm_add_action(device *dev, void (*action)(void *data), void *data);
// Both the function and the data identify the entry, so they must equal the pair given to
// devm_add_action. The action is not run.
void devm_remove_action(device *dev, void (*action)(void *data), void *data);
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
// Only for memory from the devm allocators. A plain kfree would leave the device's record behind,
// and the memory would be freed a second time at unbinding.
void devm_kfree(device *dev, void *p);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
__printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);
// The order is a power of two: 0 gives one page, 2 gives four. devm_free_pages needs just the
// address, as the order is kept with the resource.
unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);

// Start-up: the top of the device hierarchy and the built-in buses.
void driver_model_init();
