// Shared by the group, source-filter and report code of IGMP.
#pragma once
#include <veska/bottom_half.h>
#include <veska/igmp.h>
#include <veska/rtnetlink.h>
#include <veska/spinlock.h>

// A group's lock, bottom halves held off meanwhile.
static inline void igmp_group_lock(igmp_group *im) {
  local_bh_disable();
  spin_lock(&im->lock);
}
static inline void igmp_group_unlock(igmp_group *im) {
  spin_unlock(&im->lock);
  local_bh_enable();
}
struct [[nodiscard]] igmp_group_guard {
  igmp_group *im;
  explicit igmp_group_guard(igmp_group *g) : im(g) { igmp_group_lock(im); }
  ~igmp_group_guard() { igmp_group_unlock(im); }
  igmp_group_guard(const igmp_group_guard &) = delete;
  igmp_group_guard &operator=(const igmp_group_guard &) = delete;
};

// The device-level change event: schedules state-change reports (IGMPv3).
void igmp_change_event(in_device *in_dev);
// Frees a source list.
void igmp_free_sources(igmp_source *psf);
// Whether a source is in the group's reported source set now.
bool igmp_source_reported(const igmp_group *im, const igmp_source *psf);
// Drops a reference on a group record; the last frees it after a grace
// period.
void igmp_group_put(igmp_group *im);
