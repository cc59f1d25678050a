// The list of system-core operations and the shutdown walk over it.
#include <veska/init.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/syscore_ops.h>

namespace {

// Guards the list; the walkers hold it across the callbacks, so a callback
// must not register or unregister records.
constinit DEFINE_MUTEX(syscore_ops_lock);
constinit list_head syscore_ops_list = LIST_HEAD_INIT(syscore_ops_list);

}  // namespace

void register_syscore_ops(syscore_ops *ops) {
  mutex_guard g(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
}

void unregister_syscore_ops(syscore_ops *ops) {
  mutex_guard g(&syscore_ops_lock);
  list_del(&ops->node);
}

void syscore_shutdown_all() {
  mutex_guard g(&syscore_ops_lock);
  syscore_ops *ops;
  list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
    if (!ops->shutdown) continue;
    if (initcall_debug) pr_info("PM: Calling %pF\n", (void *)ops->shutdown);
    ops->shutdown();
  }
}
