// Managed resource nodes and regions: released when the device loses its
// driver.
#include <veska/devm_io.h>
#include <veska/bug.h>
#include <veska/errno.h>

namespace {

// Ties claimed resources to a device. Each request allocates a node, makes the claim, and adds the
// node to the device only once the claim has succeeded. The release callbacks undo a claim from
// what its node stores, and the match callbacks let an early release find that node by the same
// contents.
void devm_resource_release(device *, void *ptr) { release_resource(*(resource **)ptr); }
int devm_resource_match(device *, void *res, void *data) { return *(resource **)res == data; }

// Keeps the claim's arguments, not the resource it returned: __release_region looks the region up
// by them.
struct region_devres {
  resource *parent;
  resource_size_t start;
  resource_size_t n;
};

void devm_region_release(device *, void *res) {
  region_devres *this_ = (region_devres *)res;
  __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device *, void *res, void *match_data) {
  region_devres *this_ = (region_devres *)res, *match = (region_devres *)match_data;
  return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

int devm_request_resource(device *dev, resource *root, resource *new_) {
  // Allocated before the claim, so a lack of memory leaves nothing to undo.
  resource **ptr = (resource **)devres_alloc(devm_resource_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  *ptr = new_;
  resource *conflict = resource_request_conflict(root, new_);
  if (conflict) {
    dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_, conflict->name, conflict);
    devres_free(ptr);
    return -EBUSY;
  }
  devres_add(dev, ptr);
  return 0;
}

void devm_release_resource(device *dev, resource *new_) {
  // devres_release also runs the release callback, so this gives the resource back; it warns when
  // no node holds new_.
  WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_));
}

resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name) {
  region_devres *dr = (region_devres *)devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL);
  if (!dr) return nullptr;
  dr->parent = parent;
  dr->start = start;
  dr->n = n;
  resource *res = __request_region(parent, start, n, name, 0);
  if (res) devres_add(dev, dr);
  else devres_free(dr);
  return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n) {
  region_devres match_data = {parent, start, n};
  // Released by hand, because devres_destroy frees the node without running its callback.
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}
