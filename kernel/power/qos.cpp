// Quality-of-service requests: four classes, each a value-sorted request
// list with its aggregate and notifier chain, and one misc device per class
// through which a user program holds a request for as long as it keeps the
// device open.
//
// Locking: class updates run with interrupts off; the notifier chain is
// called afterwards and may sleep. Requests are updated and removed from
// process context only, since they cancel their timeout item synchronously.
#include <veska/pm_qos.h>
#include <veska/bug.h>
#include <veska/debugfs.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kdev_t.h>
#include <veska/kstrtox.h>
#include <veska/miscdevice.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/uaccess.h>

namespace {

// Combines the requests of each class into one value and tells the class's notifiers when that
// value changes. In-kernel users call the add, update and remove functions directly; opening a
// class device adds a request, writing changes it and closing removes it through those same
// functions. All changes meet in update_target, which edits the list and caches the aggregate with
// interrupts off, then calls the chain. ensure_states must have run before a class is used, so the
// entry points that can come first call it themselves.
constexpr s32 PM_QOS_DEFAULT_VALUE = 2000000000;

// The aggregate is a cached result that pm_qos_request returns without walking the list, so each
// list change must refresh it.
struct pm_qos_class_state {
  plist_head requests;  // ascending value, equal values in insertion order
  s32 aggregate;
  s32 default_setting;
  s32 empty_value;
  pm_qos_kind kind;
  blocking_notifier_head *notify_chain;
};

struct pm_qos_class {
  pm_qos_class_state *class_state;
  misc_device misc_device;
  const char *name;
};

BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);
BLOCKING_NOTIFIER_HEAD(memory_bandwidth_notifier);

pm_qos_class_state cpu_dma_state, network_lat_state, network_tput_state, memory_bw_state;

ssize_t pm_qos_power_read(file *f, char *buf, size_t count, loff_t *pos);
ssize_t pm_qos_power_write(file *f, const char *buf, size_t count, loff_t *pos);
int pm_qos_power_open(inode *ino, file *f);
int pm_qos_power_release(inode *ino, file *f);

constinit const file_operations pm_qos_power_fops = {
    .llseek = noop_llseek,
    .read = pm_qos_power_read,
    .write = pm_qos_power_write,
    .open = pm_qos_power_open,
    .release = pm_qos_power_release,
};

// Indexed by class number. Entry 0 has no state, so loops start at PM_QOS_CPU_DMA_LATENCY and
// callers must not pass 0.
pm_qos_class classes[PM_QOS_NUM_CLASSES] = {
    {},
    {&cpu_dma_state, {}, "cpu_dma_latency"},
    {&network_lat_state, {}, "network_latency"},
    {&network_tput_state, {}, "network_throughput"},
    {&memory_bw_state, {}, "memory_bandwidth"},
};

void class_state_init(pm_qos_class_state *c, s32 dflt, pm_qos_kind kind, blocking_notifier_head *chain) {
  plist_head_init(&c->requests);
  c->aggregate = c->default_setting = c->empty_value = dflt;
  c->kind = kind;
  c->notify_chain = chain;
}

// Set up before anything can add a request, including early drivers.
bool states_ready;
// Must do its work only once: a second initialisation would empty lists that already hold
// requests.
void ensure_states() {
  if (states_ready) return;
  states_ready = true;
  // In a minimum class the large default gives way to any smaller request. The maximum and sum
  // classes default to 0, which adds nothing to a sum and gives way to any positive maximum.
  class_state_init(&cpu_dma_state, PM_QOS_DEFAULT_VALUE, PM_QOS_MIN, &cpu_dma_lat_notifier);
  class_state_init(&network_lat_state, PM_QOS_DEFAULT_VALUE, PM_QOS_MIN, &network_lat_notifier);
  class_state_init(&network_tput_state, 0, PM_QOS_MAX, &network_throughput_notifier);
  class_state_init(&memory_bw_state, 0, PM_QOS_SUM, &memory_bandwidth_notifier);
}

// The ascending order puts the minimum first and the maximum last, so only the sum needs a walk.
// Requests of 10, 50 and 200 give 10, 200 or 260, depending on the kind. Callers keep interrupts
// off so that the list can't change meanwhile.
s32 compute_aggregate(pm_qos_class_state *c) {
  if (plist_head_empty(&c->requests)) return c->empty_value;
  switch (c->kind) {
    case PM_QOS_MIN:
      return plist_first(&c->requests)->priority;
    case PM_QOS_MAX:
      return plist_last(&c->requests)->priority;
    case PM_QOS_SUM: {
      s32 sum = 0;
      plist_node *n;
      plist_for_each(n, &c->requests) sum += n->priority;
      return sum;
    }
  }
  BUG();
}

enum pm_qos_action { PM_QOS_ADD, PM_QOS_UPDATE, PM_QOS_REMOVE };

// Returns 1 when the aggregate changed and notifiers were called, otherwise 0. For a removal the
// value has no effect.
int update_target(pm_qos_class_state *c, plist_node *node, pm_qos_action action, s32 value) {
  s32 prev, curr;
  {
    irq_save_guard g;
    // The old and new aggregates are taken in the same interrupts-off section as the change, so
    // the comparison reflects this change alone.
    prev = compute_aggregate(c);
    s32 new_value = value == PM_QOS_USE_DEFAULT ? c->default_setting : value;
    switch (action) {
      case PM_QOS_REMOVE:
        plist_remove(node, &c->requests);
        break;
      case PM_QOS_UPDATE:
        // The node is keyed by its value, so it must leave the list and be inserted again to keep
        // the order.
        plist_remove(node, &c->requests);
        [[fallthrough]];
      case PM_QOS_ADD:
        plist_node_init(node, new_value);
        plist_insert(node, &c->requests);
        break;
    }
    curr = compute_aggregate(c);
    c->aggregate = curr;
  }
  // In a minimum class with requests 20 and 50, moving 50 to 80 leaves the aggregate at 20 and no
  // notifier runs; moving it to 10 calls them with 10.
  if (curr == prev) return 0;
  blocking_notifier_call_chain(c->notify_chain, (unsigned long)curr, nullptr);
  return 1;
}

// Runs when a request's delayed item fires and puts the request back to the class default. The
// request stays on the list.
void pm_qos_work_fn(work_item *work) {
  auto *req = container_of(to_delayed_work(work), struct pm_qos_request, timeout_item);
  if (req->node.priority == PM_QOS_USE_DEFAULT) return;
  update_target(classes[req->pm_qos_class].class_state, &req->node, PM_QOS_UPDATE, PM_QOS_USE_DEFAULT);
}

// The minors are dynamic and known only after misc_register, so the class is found by comparing
// them. -1 means no match.
int find_class_by_minor(int minor) {
  for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
    if (classes[i].misc_device.minor == minor) return i;
  return -1;
}

// The new request starts at the class default, so opening the device alone leaves the aggregate as
// it was until a value is written.
int pm_qos_power_open(inode *ino, file *f) {
  int cls = find_class_by_minor((int)MINOR(ino->i_rdev));
  if (cls < 0) return -EPERM;
  auto *req = (struct pm_qos_request *)kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL);
  if (!req) return -ENOMEM;
  pm_qos_add_request(req, cls, PM_QOS_USE_DEFAULT);
  f->private_data = req;
  return 0;
}

int pm_qos_power_release(inode *, file *f) {
  auto *req = (struct pm_qos_request *)f->private_data;
  // The request must be off the class list before its memory is freed.
  pm_qos_remove_request(req);
  kfree(req);
  return 0;
}

ssize_t pm_qos_power_read(file *f, char *buf, size_t count, loff_t *pos) {
  auto *req = (struct pm_qos_request *)f->private_data;
  if (!req || !pm_qos_request_active(req)) return -EINVAL;
  s32 value;
  {
    irq_save_guard g;
    // This is the value of the whole class, not the one this file has requested.
    value = compute_aggregate(classes[req->pm_qos_class].class_state);
  }
  // The 4-byte value, read at the file position.
  if (*pos < 0 || *pos >= 4) return 0;
  // A first read of 4 bytes returns the whole value and moves the position to 4, where the next
  // read returns 0 for end of file. With count 2 it takes two reads.
  size_t n = 4 - (size_t)*pos;
  if (n > count) n = count;
  if (copy_to_user((u32)(uintptr_t)buf, (const char *)&value + *pos, (u32)n)) return -EFAULT;
  *pos += (loff_t)n;
  return (ssize_t)n;
}

ssize_t pm_qos_power_write(file *f, const char *buf, size_t count, loff_t *) {
  s32 value;
  // Exactly four bytes are taken as a binary s32, even if they are characters, so "100\n" is not
  // parsed as text. Other lengths are hexadecimal text: "64\n" sets 100.
  if (count == sizeof(s32)) {
    if (copy_from_user(&value, (u32)(uintptr_t)buf, sizeof value)) return -EFAULT;
  } else {
    int v;
    int err = kstrtoint_from_user((u32)(uintptr_t)buf, count, 16, &v);
    if (err) return err;
    value = v;
  }
  pm_qos_update_request((struct pm_qos_request *)f->private_data, value);
  return (ssize_t)count;
}

int pm_qos_dbg_open(inode *ino, file *f) { return single_open(f, pm_qos_dbg_show_requests, ino->i_private); }

constinit const file_operations pm_qos_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = pm_qos_dbg_open,
    .release = single_release,
};

int pm_qos_power_init() {
  ensure_states();
  int ret = 0;
  // Without the directory the class files are left out, nothing else.
  dentry *d = debugfs_create_dir("pm_qos", nullptr);
  for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
    misc_device *m = &classes[i].misc_device;
    m->minor = MISC_DYNAMIC_MINOR;
    m->name = classes[i].name;
    m->fops = &pm_qos_power_fops;
    if (d) (void)debugfs_create_file(classes[i].name, 0444, d, &classes[i], &pm_qos_debug_fops);
    // The first failure ends the loop and is returned; classes registered before it keep their
    // devices.
    ret = misc_register(m);
    if (ret < 0) {
      printk(KERN_ERR "pm_qos_param: %s setup failed\n", classes[i].name);
      break;
    }
  }
  return ret;
}
late_initcall(pm_qos_power_init);

}  // namespace

// One line per request in list order, then the class's summary.
int pm_qos_dbg_show_requests(seq_file *s, void *) {
  auto *cls = (pm_qos_class *)s->private_;
  if (IS_ERR_OR_NULL(cls)) {
    printk(KERN_ERR "%s: bad qos param!\n", __func__);
    return -EINVAL;
  }
  pm_qos_class_state *c = cls->class_state;
  if (!c) {
    printk(KERN_ERR "%s: Bad constraints on qos?\n", __func__);
    return -EINVAL;
  }
  // Held until the return, so the lines and the summary describe the same list.
  irq_save_guard g;
  if (plist_head_empty(&c->requests)) {
    seq_puts(s, "Empty!\n");
    return 0;
  }
  int total = 0, active = 0;
  plist_node *n;
  plist_for_each(n, &c->requests) {
    // Told by value alone, so a request explicitly set to the default also shows as "Default". A
    // minimum class with 50 and 2000000000 ends with Value=50, active=1 / total=2.
    bool dflt = n->priority == c->default_setting;
    if (!dflt) active++;
    seq_printf(s, "%d: %d: %s\n", ++total, n->priority, dflt ? "Default" : "Active");
  }
  const char *kind = "Unknown";
  switch (c->kind) {
    case PM_QOS_MAX: kind = "Maximum"; break;
    case PM_QOS_MIN: kind = "Minimum"; break;
    case PM_QOS_SUM: kind = "Sum"; break;
  }
  seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", kind, c->aggregate, active, total);
  return 0;
}

// The class number is not checked: it must be one of the classes that have a state.
s32 pm_qos_request(int pm_qos_class) {
  ensure_states();
  return classes[pm_qos_class].class_state->aggregate;
}

// The record must stay in place until it is removed, because the class list links to the node
// inside it. Adding an active request again only logs an error.
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value) {
  if (!req) return;
  if (pm_qos_request_active(req)) {
    printk(KERN_ERR "kernel/power/qos: pm_qos_add_request() called for already added request\n");
    return;
  }
  ensure_states();
  req->pm_qos_class = pm_qos_class;
  // Prepared here even if no timeout is ever set, because update and remove cancel this item
  // unconditionally.
  INIT_DELAYED_WORK(&req->timeout_item, pm_qos_work_fn);
  update_target(classes[pm_qos_class].class_state, &req->node, PM_QOS_ADD, value);
}

void pm_qos_update_request(struct pm_qos_request *req, s32 value) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    printk(KERN_ERR "kernel/power/qos: pm_qos_update_request() called for unknown object\n");
    return;
  }
  (void)cancel_delayed_work_sync(&req->timeout_item);
  // The cancel above comes first, so that an expiring timeout can't put the default back over the
  // new value. An unchanged value skips the list work, but its timeout is cancelled all the same.
  if (value != req->node.priority)
    update_target(classes[req->pm_qos_class].class_state, &req->node, PM_QOS_UPDATE, value);
}

void pm_qos_remove_request(struct pm_qos_request *req) {
  if (!req) return;
  if (!pm_qos_request_active(req)) {
    printk(KERN_ERR "kernel/power/qos: pm_qos_remove_request() called for unknown object\n");
    return;
  }
  (void)cancel_delayed_work_sync(&req->timeout_item);
  // The timeout handler uses both the request and its node, so it has to be finished before the
  // node leaves the list and the record is cleared.
  update_target(classes[req->pm_qos_class].class_state, &req->node, PM_QOS_REMOVE, PM_QOS_DEFAULT_VALUE);
  // Clearing the record brings it back to the state that pm_qos_power_open starts from, so it can
  // be added again.
  memset(req, 0, sizeof *req);
}

int pm_qos_add_notifier(int pm_qos_class, notifier_block *nb) {
  // The chain pointer is filled in by ensure_states, and a notifier may be registered before any
  // request exists.
  ensure_states();
  return blocking_notifier_chain_register(classes[pm_qos_class].class_state->notify_chain, nb);
}

int pm_qos_remove_notifier(int pm_qos_class, notifier_block *nb) {
  return blocking_notifier_chain_unregister(classes[pm_qos_class].class_state->notify_chain, nb);
}
