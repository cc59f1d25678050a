// Transport classes: a class with set-up, configure and remove operations
// run for every companion a matching container has for a device.
#include <veska/transport_class.h>
#include <veska/bug.h>

namespace {

int anon_transport_dummy_function(transport_class *, device *, device *) { return 0; }

transport_class *class_to_transport_class(class_ *cls) { return container_of(cls, transport_class, cls); }

int transport_setup_classdev(attribute_container *cont, device *dev, device *classdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->setup) tclass->setup(tclass, dev, classdev);
  return 0;
}

int transport_add_class_device(attribute_container *, device *, device *classdev) {
  if (!classdev) return 0;
  // The container's files and its statistics group are made by sysfs.
  return device_add(classdev);
}

int transport_configure(attribute_container *cont, device *dev, device *cdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->configure) tclass->configure(tclass, dev, cdev);
  return 0;
}

int transport_remove_classdev(attribute_container *cont, device *dev, device *classdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->remove) tclass->remove(tclass, dev, classdev);
  if (tclass->remove != anon_transport_dummy_function) device_del(classdev);
  return 0;
}

void transport_destroy_classdev(attribute_container *cont, device *, device *classdev) {
  transport_class *tclass = class_to_transport_class(cont->cls);
  if (tclass->remove != anon_transport_dummy_function) put_device(classdev);
}

}  // namespace

int transport_class_register(transport_class *tclass) { return class_register(&tclass->cls); }

void transport_class_unregister(transport_class *tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class *atc) {
  atc->container.cls = &atc->tclass.cls;
  atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
  int error = attribute_container_register(&atc->container);
  if (error) return error;
  atc->tclass.setup = anon_transport_dummy_function;
  atc->tclass.remove = anon_transport_dummy_function;
  return 0;
}

void anon_transport_class_unregister(anon_transport_class *atc) {
  // Companions left behind would point at a class that is going.
  BUG_ON(attribute_container_unregister(&atc->container) != 0);
}

void transport_setup_device(device *dev) { attribute_container_add_device(dev, transport_setup_classdev); }

void transport_add_device(device *dev) { attribute_container_device_trigger(dev, transport_add_class_device); }

void transport_configure_device(device *dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device *dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device *dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }
