// Dirty and write-back page state, page write-out, and the dirty limits
// with the throttling of tasks that dirty pages.
#pragma once
#include <veska/backing-dev.h>
#include <veska/fs.h>

// A write-out request.
enum writeback_sync_modes { WB_SYNC_NONE = 0, WB_SYNC_ALL = 1 };
struct writeback_request {
  long nr_to_write;    // budget, lowered per page written
  long pages_skipped;  // pages re-dirtied instead of written
  loff_t range_start;  // inclusive bytes; 0..LLONG_MAX is the whole file
  loff_t range_end;
  int sync_mode;
  unsigned for_kupdate : 1;
  unsigned for_background : 1;
  unsigned tagged_writepages : 1;
  unsigned for_reclaim : 1;
  unsigned range_cyclic : 1;
  unsigned for_sync : 1;
};
typedef int (*writepage_t)(page *p, writeback_request *wbc, void *data);

// Settings of /proc/sys/vm.
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern unsigned int dirty_expire_interval;
extern unsigned int dirty_writeback_interval;
extern int laptop_mode;
extern unsigned long ratelimit_pages;
// Seconds after which an inode dirty only in its times is written.
extern int dirtytime_expire_interval;
// Non-zero: every newly dirtied inode is logged.
extern int block_dump;
// Setting writes through their handlers (0 or -EINVAL).
[[nodiscard]] int dirty_ratio_set(long v);
[[nodiscard]] int dirty_bytes_set(unsigned long v);
[[nodiscard]] int dirty_background_ratio_set(long v);
[[nodiscard]] int dirty_background_bytes_set(unsigned long v);
struct sysctl_table;
int dirty_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int dirty_background_ratio_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

// Dirty and write-back transitions.
int set_page_dirty(page *p);
int set_page_dirty_lock(page *p);
int __set_page_dirty_nobuffers(page *p);
int set_page_dirty_flag_only(page *p);
void account_page_dirtied(page *p, address_space *m);
void account_page_redirty(page *p);
void account_page_cleaned_dirty(page *p, address_space *m);
int redirty_page_for_writepage(writeback_request *wbc, page *p);
int clear_page_dirty_for_io(page *p);
void cancel_dirty_page(page *p);
bool __test_set_page_writeback(page *p, bool keep_write);
static inline bool set_page_writeback(page *p) { return __test_set_page_writeback(p, false); }
bool page_writeback_clear(page *p);
void tag_pages_for_writeback(address_space *m, unsigned long start, unsigned long end);
[[nodiscard]] int write_cache_pages(address_space *m, writeback_request *wbc, writepage_t writepage, void *data);
[[nodiscard]] int generic_writepages(address_space *m, writeback_request *wbc);
[[nodiscard]] int mapping_do_writepages(address_space *m, writeback_request *wbc);
[[nodiscard]] int write_one_page(page *p, int wait);
void wait_for_stable_page(page *p);
bool mapping_tagged(address_space *m, int tag);

// The global write-back domain: each device's share of recent write
// completions (aged every 3 s by the period timer, which runs only while
// there are completions to age) and the hard dirty limit that follows the
// threshold.
struct wb_domain {
  prop_global completions;
  wheel_timer period_timer;
  unsigned long period_end;  // 0: the timer is stopped
  unsigned long dirty_limit;
  unsigned long dirty_limit_tstamp;
};
extern wb_domain global_wb_domain;

// Dirty limits and throttling.
void dirty_thresholds_global(unsigned long *pbackground, unsigned long *pdirty);
bool zone_dirty_within_limit(zone *z);
void balance_dirty_pages_ratelimited(address_space *m);
unsigned long wb_dirty_threshold(bdi_wb_state *wb, unsigned long thresh);
bool wb_above_background_threshold(bdi_wb_state *wb);
void wb_bandwidth_update(bdi_wb_state *wb, unsigned long start_time);
void wb_writeout_inc(bdi_wb_state *wb);
void reclaim_writeout_throttle(gfp_t gfp);
void laptop_mode_io_done(backing_dev *bdi);
void laptop_mode_sync_done();
void laptop_mode_timer_fire(unsigned long data);
void page_writeback_setup();
// The position ratio of the throttling loop (1024 = 1.0), for tests.
struct dirty_position {
  unsigned long dirty, thresh, bg_thresh, limit;  // global
  unsigned long wb_dirty, wb_thresh, wb_bg_thresh, avg_bw;
  bool strict;
};
long dirty_pos_ratio(const dirty_position *d);
// Pauses taken by the throttling loop since start-up (a self-test watches it).
extern unsigned long dirty_throttle_pauses;

// Reasons for write-back.
enum : int {
  WB_REASON_BACKGROUND = 0,
  WB_REASON_TRY_TO_FREE_PAGES = 1,
  WB_REASON_SYNC = 2,
  WB_REASON_PERIODIC = 3,
  WB_REASON_LAPTOP_TIMER = 4,
  WB_REASON_FREE_MORE_MEM = 5,
  WB_REASON_FORKER_THREAD = 7,
};

// One queued write-back request of a device's flusher.
struct writeback_work {
  long nr_pages;  // 0x7fffffff: all
  super_block *sb;  // none: every super block
  unsigned long *older_than_this;
  int sync_mode;
  unsigned tagged_writepages : 1;
  unsigned for_kupdate : 1;
  unsigned range_cyclic : 1;
  unsigned for_background : 1;
  unsigned for_sync : 1;
  unsigned auto_free : 1;  // freed by the flusher once done
  int reason;
  list_head list;
  int *done;  // the waiter's count, or none
};

// The flusher of a device's write-back state (its delayed work).
void wb_flusher_work(bdi_wb_state *wb);
void wb_wakeup_background(bdi_wb_state *wb);
void wb_queue_writeback_pages(bdi_wb_state *wb, long nr_pages, bool range_cyclic, int reason);
void wb_wake_all_flushers(long nr_pages, int reason);
void writeback_inodes_sb_nr(super_block *sb, long nr, int reason);
void writeback_inodes_sb(super_block *sb, int reason);
bool try_to_writeback_inodes_sb_nr(super_block *sb, long nr, int reason);
bool try_to_writeback_inodes_sb(super_block *sb, int reason);
void sync_inodes_sb(super_block *sb);
int sync_inode(inode *ino, writeback_request *wbc);
int sync_inode_metadata(inode *ino, int wait);
void inode_writeback_list_remove(inode *ino);
void inode_wait_writeback_done(inode *ino);
// vm.dirtytime_expire_seconds: a write reschedules the expiry pass at once.
int dirtytime_interval_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
