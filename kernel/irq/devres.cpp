// Managed interrupt requests: freed when the device loses its driver.
#include <veska/device.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/interrupt.h>

namespace {

// Ties an interrupt request to a device by storing the irq and dev_id pair in a devres record,
// whose release callback calls free_irq. The request functions add the record only after the
// request succeeds, and devm_free_irq finds it again by comparing both fields.
struct irq_devres {
  unsigned int irq;
  void *dev_id;
};

void devm_irq_release(device *, void *res) {
  irq_devres *this_ = (irq_devres *)res;
  free_irq(this_->irq, this_->dev_id);
}

int devm_irq_match(device *, void *res, void *data) {
  irq_devres *this_ = (irq_devres *)res, *match = (irq_devres *)data;
  return this_->irq == match->irq && this_->dev_id == match->dev_id;
}

}  // namespace

int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              u32 irqflags, const char *devname, void *dev_id) {
  // Allocated before the request, so running out of memory leaves no interrupt to give back.
  irq_devres *dr = (irq_devres *)devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id);
  if (rc) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return 0;
}

int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler, u32 irqflags,
                                 const char *devname, void *dev_id) {
  irq_devres *dr = (irq_devres *)devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL);
  if (!dr) return -ENOMEM;
  int rc = request_any_context_irq(irq, handler, irqflags, devname, dev_id);
  // Only negative values are failures here; a positive one says which kind of context was chosen
  // and is passed on to the caller.
  if (rc < 0) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return rc;
}

void devm_free_irq(device *dev, unsigned int irq, void *dev_id) {
  irq_devres match_data = {irq, dev_id};
  // The record is removed before the interrupt is freed by hand; if it stayed, the device's
  // cleanup would free the same pair a second time.
  WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match_data));
  free_irq(irq, dev_id);
}
