// The component framework. One mutex serialises registration, bring-up and
// take-down; the master's and components' operations run under it.
#include <veska/component.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/slab.h>
#include <veska/string.h>

struct component_match_entry {
  void *data;
  int (*compare)(device *, void *);
};

struct component_match {
  size_t alloc;
  size_t num;
  component_match_entry compare[];
};

struct master {
  list_head node;
  list_head components;
  bool bound;
  const component_master_ops *ops;
  device *dev;
  component_match *match;
};

namespace {

struct component {
  list_head node;
  list_head master_node;
  master *master_;
  bool bound;
  const component_ops *ops;
  device *dev;
};

constinit DEFINE_MUTEX(component_mutex);
constinit list_head component_list = LIST_HEAD_INIT(component_list);
constinit list_head masters = LIST_HEAD_INIT(masters);

master *__master_find(device *dev, const component_master_ops *ops) {
  master *m;
  list_for_each_entry(m, &masters, node) {
    if (m->dev == dev && (!ops || m->ops == ops)) return m;
  }
  return nullptr;
}

// Attaches c to m (unless already) and returns 0.
int component_attach(master *m, component *c) {
  if (!c->master_) {
    c->master_ = m;
    list_add_tail(&c->master_node, &m->components);
  }
  return 0;
}

void master_remove_components(master *m) {
  while (!list_empty(&m->components)) {
    component *c = list_first_entry(&m->components, component, master_node);
    // Each component on the list belongs to this master.
    WARN_ON(c->master_ != m);
    list_del(&c->master_node);
    c->master_ = nullptr;
  }
}

int find_components(master *m) {
  component_match *match = m->match;
  if (!match) return m->ops->add_components(m->dev, m);
  for (size_t i = 0; i < match->num; i++) {
    int ret = component_master_add_child(m, match->compare[i].compare, match->compare[i].data);
    if (ret) return ret;
  }
  return 0;
}

int try_to_bring_up_master(master *m, component *c) {
  if (m->bound) return 0;
  if (find_components(m)) {
    master_remove_components(m);
    return 0;
  }
  if (c && c->master_ != m) {
    master_remove_components(m);
    return 0;
  }
  if (!devres_open_group(m->dev, nullptr, GFP_KERNEL)) {
    master_remove_components(m);
    return -ENOMEM;
  }
  int ret = m->ops->bind(m->dev);
  if (ret < 0) {
    devres_release_group(m->dev, nullptr);
    dev_info(m->dev, "master bind failed: %d\n", ret);
    master_remove_components(m);
    return ret;
  }
  m->bound = true;
  return 1;
}

int try_to_bring_up_masters(component *c) {
  int ret = 0;
  master *m;
  list_for_each_entry(m, &masters, node) {
    if (!m->bound) {
      ret = try_to_bring_up_master(m, c);
      if (ret != 0) break;
    }
  }
  return ret;
}

void take_down_master(master *m) {
  if (m->bound) {
    m->ops->unbind(m->dev);
    devres_release_group(m->dev, nullptr);
    m->bound = false;
  }
  master_remove_components(m);
}

void devm_component_match_release(device *, void *) {}

int match_is(device *, void *res, void *data) { return res == data; }

// A match array of exactly `num` slots holding the old one's entries; the
// old array leaves the device's resources.
component_match *component_match_realloc(device *dev, component_match *match, size_t num) {
  if (match && match->alloc == num) return match;
  component_match *new_ = (component_match *)devres_alloc(
      devm_component_match_release, sizeof(*new_) + sizeof(component_match_entry) * num, GFP_KERNEL);
  if (!new_) return (component_match *)ERR_PTR(-ENOMEM);
  if (match) {
    new_->num = match->num < num ? match->num : num;
    memcpy(new_->compare, match->compare, sizeof(component_match_entry) * new_->num);
    devres_destroy(dev, devm_component_match_release, match_is, match);
  }
  new_->alloc = num;
  devres_add(dev, new_);
  return new_;
}

void component_unbind(component *c, master *m, void *data) {
  WARN_ON(!c->bound);
  c->ops->unbind(c->dev, m->dev, data);
  c->bound = false;
  devres_release_group(c->dev, c);
}

int component_bind(component *c, master *m, void *data) {
  if (!devres_open_group(m->dev, nullptr, GFP_KERNEL)) return -ENOMEM;
  if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
    devres_release_group(m->dev, nullptr);
    return -ENOMEM;
  }
  int ret = c->ops->bind(c->dev, m->dev, data);
  if (!ret) {
    c->bound = true;
    // The component's resources go at its unbind; the master's stay.
    devres_close_group(c->dev, nullptr);
    devres_remove_group(m->dev, nullptr);
    dev_info(m->dev, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
  } else {
    devres_release_group(c->dev, nullptr);
    devres_release_group(m->dev, nullptr);
    dev_err(m->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
  }
  return ret;
}

}  // namespace

int component_master_add_child(master *m, int (*compare)(device *, void *), void *compare_data) {
  component *c;
  list_for_each_entry(c, &component_list, node) {
    if (c->master_ && c->master_ != m) continue;
    if (compare(c->dev, compare_data)) return component_attach(m, c);
  }
  return -ENXIO;
}

void component_match_add(device *dev, component_match **matchptr, int (*compare)(device *, void *),
                         void *compare_data) {
  component_match *match = *matchptr;
  if (IS_ERR(match)) return;
  if (!match || match->num == match->alloc) {
    size_t new_size = match ? match->alloc + 16 : 15;
    match = component_match_realloc(dev, match, new_size);
    *matchptr = match;
    if (IS_ERR(match)) return;
  }
  match->compare[match->num].compare = compare;
  match->compare[match->num].data = compare_data;
  match->num++;
}

int component_master_add_with_match(device *dev, const component_master_ops *ops, component_match *match) {
  if (ops->add_components && match) return -EINVAL;
  if (match) {
    if (IS_ERR(match)) return (int)PTR_ERR(match);
    match = component_match_realloc(dev, match, match->num);
    if (IS_ERR(match)) return (int)PTR_ERR(match);
  }
  master *m = (master *)kzalloc(sizeof(*m), GFP_KERNEL);
  if (!m) return -ENOMEM;
  m->dev = dev;
  m->ops = ops;
  m->match = match;
  INIT_LIST_HEAD(&m->components);
  mutex_guard g(&component_mutex);
  list_add(&m->node, &masters);
  int ret = try_to_bring_up_master(m, nullptr);
  if (ret < 0) {
    list_del(&m->node);
    kfree(m);
    return ret;
  }
  return 0;
}

int component_master_add(device *dev, const component_master_ops *ops) {
  return component_master_add_with_match(dev, ops, nullptr);
}

void component_master_del(device *dev, const component_master_ops *ops) {
  mutex_guard g(&component_mutex);
  master *m = __master_find(dev, ops);
  if (m) {
    take_down_master(m);
    list_del(&m->node);
    kfree(m);
  }
}

int component_bind_all(device *master_dev, void *data) {
  WARN_ON(!mutex_is_locked(&component_mutex));
  master *m = __master_find(master_dev, nullptr);
  if (!m) return -EINVAL;
  component *c;
  int ret = 0;
  list_for_each_entry(c, &m->components, master_node) {
    ret = component_bind(c, m, data);
    if (ret) break;
  }
  if (ret) {
    // Unbind those before the failing one, newest first.
    for (list_head *pos = c->master_node.prev; pos != &m->components; pos = pos->prev)
      component_unbind(container_of(pos, component, master_node), m, data);
  }
  return ret;
}

void component_unbind_all(device *master_dev, void *data) {
  WARN_ON(!mutex_is_locked(&component_mutex));
  master *m = __master_find(master_dev, nullptr);
  if (!m) return;
  component *c;
  list_for_each_entry_reverse(c, &m->components, master_node) component_unbind(c, m, data);
}

int component_add(device *dev, const component_ops *ops) {
  component *c = (component *)kzalloc(sizeof(*c), GFP_KERNEL);
  if (!c) return -ENOMEM;
  c->ops = ops;
  c->dev = dev;
  mutex_guard g(&component_mutex);
  list_add_tail(&c->node, &component_list);
  int ret = try_to_bring_up_masters(c);
  if (ret < 0) {
    list_del(&c->node);
    kfree(c);
    return ret;
  }
  return 0;
}

void component_del(device *dev, const component_ops *ops) {
  component *c = nullptr, *it;
  {
    mutex_guard g(&component_mutex);
    list_for_each_entry(it, &component_list, node) {
      if (it->dev == dev && it->ops == ops) {
        list_del(&it->node);
        c = it;
        break;
      }
    }
    if (c && c->master_) take_down_master(c->master_);
  }
  WARN_ON(!c);
  kfree(c);
}
