// Backing devices: for memory management, the device that stores a file's
// pages: its readahead size, whether its dirty pages are counted and
// written back, its share of the dirty limits, its write bandwidth and
// congestion, and the write-back state the write-back workers act on.
//
// Registered devices are on one global list (changed with bottom halves
// off, walked under RCU). A device's list lock guards its inode lists and
// bandwidth fields; its work lock orders the registered bit against the
// queueing of its delayed work.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/kdev_t.h>
#include <veska/printk.h>
#include <veska/proportions.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

struct address_space;
struct backing_dev;
struct device;
struct inode;
struct zone;

// Capability bits.
constexpr unsigned BDI_CAP_NO_ACCT_DIRTY = 0x1, BDI_CAP_NO_WRITEBACK = 0x2, BDI_CAP_NO_ACCT_WB = 0x4,
                   BDI_CAP_STABLE_WRITES = 0x8, BDI_CAP_STRICTLIMIT = 0x10;
constexpr unsigned BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB;

// Write-back state bits.
constexpr unsigned WB_registered = 0, WB_writeback_running = 1, WB_has_dirty_io = 2;
// Congestion bits (index of the queue: 0 asynchronous, 1 synchronous).
constexpr unsigned WB_async_congested = 0, WB_sync_congested = 1;
constexpr int BLK_RW_ASYNC = 0, BLK_RW_SYNC = 1;

// The counters of a write-back state.
enum wb_stat_item { WB_RECLAIMABLE, WB_WRITEBACK, WB_DIRTIED, WB_WRITTEN, NR_WB_STAT_ITEMS };

// Initial bandwidths: 100 MiB/s in pages per second.
constexpr unsigned long INIT_BW = 25600;

struct bdi_wb_congested {
  unsigned long state;
  int refcnt;
};

struct bdi_wb_state {
  backing_dev *bdi;
  unsigned long state;
  unsigned long last_old_flush;
  list_head b_dirty, b_io, b_more_io, b_dirty_time;
  // Guards the inode lists and the bandwidth fields.
  spinlock_t list_lock;
  long stat[NR_WB_STAT_ITEMS];  // atomic
  bdi_wb_congested *congested;
  unsigned long bw_time_stamp;
  unsigned long dirtied_stamp;
  unsigned long written_stamp;
  unsigned long write_bandwidth;
  unsigned long avg_write_bandwidth;
  unsigned long dirty_ratelimit;
  unsigned long balanced_dirty_ratelimit;
  prop_local completions;
  int dirty_exceeded;
  spinlock_t work_lock;
  list_head work_list;
  delayed_work_item dwork;
  list_head bdi_node;
};

struct backing_dev {
  list_head bdi_list;
  unsigned long ra_pages;
  unsigned int capabilities;
  int (*congested_fn)(void *data, int bits);
  void *congested_data;
  const char *name;
  unsigned int min_ratio;
  unsigned int max_ratio, max_prop_frac;
  long tot_write_bandwidth;  // atomic
  bdi_wb_state wb;
  list_head wb_list;
  bdi_wb_congested *wb_congested;
  waitqueue_head wb_waitq;
  device *dev;
  device *owner;
  wheel_timer laptop_mode_wb_timer;
  void *debug_dir;
  void *debug_stats;
};

extern backing_dev noop_backing_dev_info;
extern workqueue *bdi_wq;
extern list_head bdi_list;

[[nodiscard]] int bdi_init(backing_dev *bdi);
[[nodiscard]] __printf(3, 4) int bdi_register(backing_dev *bdi, device *parent, const char *fmt, ...);
[[nodiscard]] int bdi_register_dev(backing_dev *bdi, dev_t dev);
[[nodiscard]] int bdi_register_owner(backing_dev *bdi, device *owner);
[[nodiscard]] int bdi_setup_and_register(backing_dev *bdi, const char *name);
void bdi_deregister(backing_dev *bdi);
void bdi_exit_writeback(backing_dev *bdi);
void bdi_destroy(backing_dev *bdi);
void set_wb_congested(bdi_wb_congested *congested, int sync);
void clear_wb_congested(bdi_wb_congested *congested, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(zone *z, int sync, long timeout);
void wb_schedule_delayed_wakeup(bdi_wb_state *wb);
[[nodiscard]] int bdi_set_min_ratio(backing_dev *bdi, unsigned int min_ratio);
[[nodiscard]] int bdi_set_max_ratio(backing_dev *bdi, unsigned int max_ratio);
// The "stats" text of a device (its debugfs file), into a page.
int bdi_stats_show(backing_dev *bdi, char *buf, size_t size);
// /proc/sys/vm/nr_pdflush_threads.
struct sysctl_table;
int nr_pdflush_threads_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

// A block device's own inode is backed by its disk's queue while open.
extern super_block *blockdev_superblock;
backing_dev *bdev_inode_backing_dev(const inode *ino);

// The device of an inode: its super block's, or the no-op device.
static inline backing_dev *inode_backing_dev(const inode *ino) {
  if (ino && ino->i_sb && ino->i_sb == blockdev_superblock) return bdev_inode_backing_dev(ino);
  if (!ino || !ino->i_sb || !ino->i_sb->s_bdi) return &noop_backing_dev_info;
  return (backing_dev *)ino->i_sb->s_bdi;
}
static inline backing_dev *mapping_backing_dev(const address_space *m) {
  return m ? inode_backing_dev(m->host) : &noop_backing_dev_info;
}
bool wb_congested(bdi_wb_state *wb, int cong_bits);

static inline void wb_stat_mod(bdi_wb_state *wb, wb_stat_item item, long delta) {
  __atomic_fetch_add(&wb->stat[item], delta, __ATOMIC_RELAXED);
}
static inline long wb_stat(const bdi_wb_state *wb, wb_stat_item item) {
  long v = __atomic_load_n(&wb->stat[item], __ATOMIC_RELAXED);
  return v < 0 ? 0 : v;
}
static inline bool bdi_cap_account_dirty(const backing_dev *bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_writeback_dirty(const backing_dev *bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_writeback(const backing_dev *bdi) {
  return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
bool mapping_cap_account_dirty(const address_space *m);
bool mapping_cap_writeback_dirty(const address_space *m);
