// Attribute containers: companion class devices for every device a
// container accepts. The attribute files themselves are made by sysfs;
// the companions, their lists and their life cycle are here.
#include <veska/transport_class.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/slab.h>

namespace {

// Ties a class device to each pair of a container and a device it matches. Adding a device walks
// the global container list and allocates one companion per match; removal and triggers walk the
// same list and pick companions by their parent pointer. The global mutex is held across these
// walks and the callbacks, so a callback must not call back into a function that takes it. A
// companion is freed by its class device's release, once the list, the iterators and other holders
// have dropped their references.
struct internal_container {
  klist_node node;
  attribute_container *cont;
  device classdev;
};

// A node on the klist holds a reference to its class device, so the structure around both stays
// valid while an iterator stands on it.
void internal_container_klist_get(klist_node *n) {
  get_device(&container_of(n, internal_container, node)->classdev);
}
void internal_container_klist_put(klist_node *n) {
  put_device(&container_of(n, internal_container, node)->classdev);
}

// Guards the container list while containers are walked and companions
// made or removed.
constinit DEFINE_MUTEX(attribute_container_mutex);
constinit list_head attribute_container_list = LIST_HEAD_INIT(attribute_container_list);

// Runs at the last reference. It returns the parent reference taken when the companion was made,
// which must happen before the memory holding the pointer is freed.
void attribute_container_release(device *classdev) {
  internal_container *ic = container_of(classdev, internal_container, classdev);
  put_device(classdev->parent);
  kfree(ic);
}

attribute_container *container_of_ic(device *classdev) {
  return container_of(classdev, internal_container, classdev)->cont;
}

}  // namespace

attribute_container *attribute_container_classdev_to_container(device *classdev) { return container_of_ic(classdev); }

int attribute_container_register(attribute_container *cont) {
  INIT_LIST_HEAD(&cont->node);
  klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
  mutex_guard g(&attribute_container_mutex);
  list_add_tail(&cont->node, &attribute_container_list);
  return 0;
}

// Refuses with -EBUSY while companions remain, leaving the container registered. The global mutex
// keeps attribute_container_add_device from adding one between the check and the removal.
int attribute_container_unregister(attribute_container *cont) {
  mutex_guard g(&attribute_container_mutex);
  {
    spin_lock_irqsave_guard lg(&cont->containers.k_lock);
    if (!list_empty(&cont->containers.k_list)) return -EBUSY;
  }
  list_del(&cont->node);
  return 0;
}

void attribute_container_add_device(device *dev, int (*fn)(attribute_container *, device *, device *)) {
  mutex_guard g(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    // Such containers get no companions; attribute_container_device_trigger still calls them, with
    // a null class device.
    if (attribute_container_no_classdevs(cont)) continue;
    if (!cont->match(cont, dev)) continue;
    internal_container *ic = (internal_container *)kzalloc(sizeof(*ic), GFP_KERNEL);
    // A failed allocation costs only this container's companion; the walk goes on with the others.
    if (!ic) {
      dev_err(dev, "failed to allocate class container\n");
      continue;
    }
    ic->cont = cont;
    device_initialize(&ic->classdev);
    ic->classdev.parent = get_device(dev);
    ic->classdev.class_ = cont->cls;
    cont->cls->dev_release = attribute_container_release;
    (void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
    // A callback replaces device_add, so making the class device visible is then its job.
    if (fn) fn(cont, dev, &ic->classdev);
    else (void)device_add(&ic->classdev);
    // Takes a second reference through the klist's get hook, besides the one from
    // device_initialize.
    klist_add_tail(&ic->node, &cont->containers);
  }
}

void attribute_container_create_device(device *dev, int (*fn)(attribute_container *, device *, device *)) {
  attribute_container_add_device(dev, fn);
}

void attribute_container_remove_device(device *dev, void (*fn)(attribute_container *, device *, device *)) {
  mutex_guard g(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (attribute_container_no_classdevs(cont)) continue;
    if (!cont->match(cont, dev)) continue;
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter)) {
      internal_container *ic = container_of(n, internal_container, node);
      if (dev != ic->classdev.parent) continue;
      // Deleting during the walk is allowed: the iterator still holds the node, so ic remains
      // valid for the call below.
      klist_del(&ic->node);
      if (fn) fn(cont, dev, &ic->classdev);
      else device_unregister(&ic->classdev);
    }
    klist_iter_exit(&iter);
  }
}

void attribute_container_device_trigger(device *dev, int (*fn)(attribute_container *, device *, device *)) {
  mutex_guard g(&attribute_container_mutex);
  attribute_container *cont;
  list_for_each_entry(cont, &attribute_container_list, node) {
    if (!cont->match(cont, dev)) continue;
    if (attribute_container_no_classdevs(cont)) {
      fn(cont, dev, nullptr);
      continue;
    }
    klist_iter iter;
    klist_iter_init(&cont->containers, &iter);
    while (klist_node *n = klist_next(&iter)) {
      internal_container *ic = container_of(n, internal_container, node);
      if (dev == ic->classdev.parent) fn(cont, dev, &ic->classdev);
    }
    klist_iter_exit(&iter);
  }
}

// Takes no global mutex and adds no reference to the result. The caller must make sure that the
// companion stays in place while it is used.
device *attribute_container_find_class_device(attribute_container *cont, device *dev) {
  device *cdev = nullptr;
  klist_iter iter;
  klist_iter_init(&cont->containers, &iter);
  while (klist_node *n = klist_next(&iter)) {
    internal_container *ic = container_of(n, internal_container, node);
    if (ic->classdev.parent == dev) {
      cdev = &ic->classdev;
      break;
    }
  }
  klist_iter_exit(&iter);
  return cdev;
}
