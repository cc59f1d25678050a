// Quality-of-service requests: limits that drivers and user programs state
// (CPU wake-up latency, network latency and throughput, memory bandwidth).
// Each class keeps its requests sorted by value and one aggregate, the
// minimum, maximum or sum of them; a change of the aggregate is announced
// on the class's notifier chain.
//
//   struct pm_qos_request req = {};
//   pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 100);
//   ...
//   pm_qos_remove_request(&req);
#pragma once
#include <veska/notifier.h>
#include <veska/plist.h>
#include <veska/types.h>
#include <veska/workqueue.h>

enum : int {
  PM_QOS_RESERVED = 0,
  PM_QOS_CPU_DMA_LATENCY = 1,
  PM_QOS_NETWORK_LATENCY = 2,
  PM_QOS_NETWORK_THROUGHPUT = 3,
  PM_QOS_MEMORY_BANDWIDTH = 4,
  PM_QOS_NUM_CLASSES = 5,
};
constexpr s32 PM_QOS_USE_DEFAULT = -1;

enum pm_qos_kind : int { PM_QOS_MAX = 1, PM_QOS_MIN = 2, PM_QOS_SUM = 3 };

// Embedded in its user; zeroed when removed.
struct pm_qos_request {
  plist_node node;  // priority: the requested value
  int pm_qos_class;  // 1..4; 0 while not added
  delayed_work_item timeout_item;  // resets the request to the default
};

// The class's aggregate. The function shares the record's name, so the
// record is spelled `struct pm_qos_request` where both are visible.
s32 pm_qos_request(int pm_qos_class);
static inline bool pm_qos_request_active(const struct pm_qos_request *req) { return req->pm_qos_class != 0; }
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 value);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, notifier_block *nb);
int pm_qos_remove_notifier(int pm_qos_class, notifier_block *nb);
// The text of a class's debugfs file (the class record is the file's data).
struct seq_file;
int pm_qos_dbg_show_requests(seq_file *s, void *unused);
