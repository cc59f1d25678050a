// The component framework: a master device binds once every component
// device it needs has registered, and comes down when any one goes.
#pragma once
#include <veska/device.h>

struct component_ops {
  int (*bind)(device *comp, device *master, void *master_data);
  void (*unbind)(device *comp, device *master, void *master_data);
};

struct master;
struct component_match;

struct component_master_ops {
  int (*add_components)(device *dev, master *m);
  int (*bind)(device *master);
  void (*unbind)(device *master);
};

int component_add(device *dev, const component_ops *ops);
void component_del(device *dev, const component_ops *ops);
int component_bind_all(device *master, void *master_data);
void component_unbind_all(device *master, void *master_data);
int component_master_add(device *dev, const component_master_ops *ops);
int component_master_add_with_match(device *dev, const component_master_ops *ops, component_match *match);
void component_master_del(device *dev, const component_master_ops *ops);
void component_match_add(device *master, component_match **matchptr, int (*compare)(device *, void *),
                         void *compare_data);
// For an add_components operation: attaches the first free component
// accepted by compare. 0, or -ENXIO when there is none.
int component_master_add_child(master *m, int (*compare)(device *, void *), void *compare_data);
