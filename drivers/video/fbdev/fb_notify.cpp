// One blocking chain for framebuffer events; nothing in the image
// subscribes, it is there for loadable display code.
#include <veska/fb.h>
#include <veska/notifier.h>

namespace {

constinit BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

}  // namespace

int fb_register_client(notifier_block *nb) { return blocking_notifier_chain_register(&fb_notifier_list, nb); }

int fb_unregister_client(notifier_block *nb) { return blocking_notifier_chain_unregister(&fb_notifier_list, nb); }

int fb_notifier_call_chain(unsigned long val, void *v) {
  return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
