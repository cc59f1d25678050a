// Attribute containers and transport classes: every device a container's
// match accepts gets a companion class device (same name, the device as
// parent) in the container's class; transport classes add set-up,
// configure and remove operations that follow the device's life.
#pragma once
#include <veska/device.h>
#include <veska/klist.h>

struct attribute_container {
  list_head node;
  klist containers;  // companion records; the hooks count the companions
  class_ *cls;
  const attribute_group *grp;
  device_attribute **attrs;  // ended by none; a container has this or grp
  int (*match)(attribute_container *cont, device *dev);
  unsigned long flags;
};

constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;

static inline bool attribute_container_no_classdevs(const attribute_container *atc) {
  return atc->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

int attribute_container_register(attribute_container *cont);
[[nodiscard]] int attribute_container_unregister(attribute_container *cont);
void attribute_container_create_device(device *dev, int (*fn)(attribute_container *, device *, device *));
void attribute_container_add_device(device *dev, int (*fn)(attribute_container *, device *, device *));
void attribute_container_remove_device(device *dev, void (*fn)(attribute_container *, device *, device *));
void attribute_container_device_trigger(device *dev, int (*fn)(attribute_container *, device *, device *));
attribute_container *attribute_container_classdev_to_container(device *classdev);
device *attribute_container_find_class_device(attribute_container *cont, device *dev);

struct transport_class {
  class_ cls;
  int (*setup)(transport_class *tclass, device *dev, device *cdev);
  int (*configure)(transport_class *tclass, device *dev, device *cdev);
  int (*remove)(transport_class *tclass, device *dev, device *cdev);
};

struct anon_transport_class {
  transport_class tclass;
  attribute_container container;
};

struct transport_container {
  attribute_container ac;
  const attribute_group *statistics;
};

[[nodiscard]] int transport_class_register(transport_class *tclass);
void transport_class_unregister(transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(anon_transport_class *atc);
void anon_transport_class_unregister(anon_transport_class *atc);
void transport_setup_device(device *dev);
void transport_add_device(device *dev);
void transport_configure_device(device *dev);
void transport_remove_device(device *dev);
void transport_destroy_device(device *dev);
