// /proc/sys/kernel/random: the pool size, the entropy estimate, the wake-up
// thresholds, the reseed interval, this boot's identifier and a fresh UUID
// on every read.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/random.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/sysctl.h>

namespace {

int sysctl_poolsize = 4096;  // bits of the input pool
int min_read_thresh = 8, max_read_thresh = 1024;
int min_write_thresh = 0, max_write_thresh = 4096;

unsigned char sysctl_bootid[16];
DEFINE_SPINLOCK(bootid_lock);

// Shows the input pool's estimate in bits, the pool's count being kept in
// eighths of a bit.
int proc_do_entropy(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int entropy = random_entropy_avail();
  sysctl_table fake = *t;
  fake.data = &entropy;
  return proc_dointvec(&fake, write, ubuf, lenp, ppos);
}

// "boot_id" is made once and kept; "uuid" is new on every read.
int proc_do_uuid(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  unsigned char fresh[16];
  unsigned char *uuid = (unsigned char *)t->data;
  if (!uuid) {
    uuid = fresh;
    generate_random_uuid(uuid);
  } else {
    spin_lock_guard g(&bootid_lock);
    if (!uuid[8]) generate_random_uuid(uuid);
  }
  char buf[64];
  snprintf(buf, sizeof buf, "%pU", uuid);
  sysctl_table fake = *t;
  fake.data = buf;
  fake.maxlen = sizeof buf;
  return proc_dostring(&fake, write, ubuf, lenp, ppos);
}

sysctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_read_thresh, .extra2 = &max_read_thresh},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &min_write_thresh, .extra2 = &max_write_thresh},
    {.procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {}};

int random_sysctl_init() { return register_sysctl("kernel/random", random_table) ? 0 : -ENOMEM; }
device_initcall(random_sysctl_init);

}  // namespace
